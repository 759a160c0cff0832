/*
 * Opens one SQLite file and turns each database operation into a task for a single worker thread.
 * A public method moves or copies its arguments into a lambda and hands it to
 * enqueueWithLockRetry; on the worker the lambda calls row helpers, and its return value or
 * exception settles the future. Operations that must change several rows together open a
 * transaction inside the lambda, so a rerun after BUSY repeats it whole. The constructor has to
 * finish the connection before the worker exists, and the destructor takes them down in the
 * opposite order.
 */
#include "services/store/localDatabase.h"

#include "core/logging.h"
#include "core/sha256.h"
#include "services/store/blobJobRows.h"
#include "services/store/libraryRows.h"
#include "services/store/localDatabaseMigrations.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
void writeGlobalRow(const SQLiteConnection& c, const std::string& key, const std::string& value)
{
    const auto statement =
        prepareStatement(c, "INSERT OR REPLACE INTO global_settings (key, value) VALUES (?, ?)");
    bindText(statement, 1, key);
    bindText(statement, 2, value);
    statement.step();
}

// The row's existence decides, not its text: a stored "" comes back as a present, empty string,
// and nullopt means there is no row.
std::optional<std::string> readGlobalRow(const SQLiteConnection& c, const std::string& key)
{
    const auto statement = prepareWithText(c, "SELECT value FROM global_settings WHERE key = ?", key);
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    // Columns count from 0, whereas the bound parameters above count from 1.
    return columnText(statement, 0);
}

// Deleting a key that has no row matches nothing and still succeeds, so callers need not look
// first.
void clearGlobalRow(const SQLiteConnection& c, const std::string& key)
{
    prepareWithText(c, "DELETE FROM global_settings WHERE key = ?", key).step();
}

// Opens no transaction itself: every caller holds one, which is what makes the list take effect as
// a whole. Order matters when a key appears twice: writing "a" to a key and then clearing it
// leaves the key absent.
void applyGlobalChanges(const SQLiteConnection& c, const LocalDatabase::GlobalChanges& changes)
{
    for (const auto& change : changes)
    {
        if (change.value)
            writeGlobalRow(c, change.key, *change.value);
        else
            clearGlobalRow(c, change.key);
    }
}

// True when this user's own regular file has any group or other permission bit. Mode 0644 masked
// with 0077 leaves 0044, so it counts as open; 0600 leaves 0. Files of another owner are passed
// over, since chmod on them would normally be refused.
bool isOpenToOthers(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// The database holds the session and the library: its account's alone.
// SQLite makes its journals with the database file's mode, so once the file
// is 0600 they are too. Only paths are used here, never a descriptor of the
// file: closing one would drop the locks of this process's other connections
// to it. A file left open to others (by the umask, or an older version) is
// closed silently: the data folder's own tightening is what the log reports,
// and opening a database logs nothing.
void keepDatabaseFilesPrivate(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) == 0 && isOpenToOthers(info))
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    // A journal that already exists keeps the mode it was created with, so tightening the database
    // file alone would not change it.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
    {
        const std::string journal = path + suffix;
        // lstat looks at the name itself: a symbolic link is not a regular file and is left alone,
        // where stat would describe its target and chmod would then change that.
        if (::lstat(journal.c_str(), &info) == 0 && isOpenToOthers(info))
            ::chmod(journal.c_str(), S_IRUSR | S_IWUSR);
    }
}

// The path must exist, because canonical throws otherwise; the constructor therefore calls this
// only after SQLite has opened or created the file.
std::string deriveDatabaseId(const std::string& pathUtf8)
{
    const std::string canonical = std::filesystem::canonical(std::filesystem::path(pathUtf8)).string();
    const auto digest = qdx::core::sha256(canonical.data(), canonical.size());
    // Four bytes at two digits each, plus the terminating zero. The %02x keeps leading zeros, so
    // bytes 0a ff 00 1c give "0aff001c" and the length is always eight.
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", digest[28], digest[29], digest[30], digest[31]);
    return hex;
}
} // namespace

LocalDatabase::LocalDatabase(const std::string& pathUtf8, RetryPacing retryPacing)
    : pacing(std::move(retryPacing))
{
    const int result =
        sqlite3_open_v2(pathUtf8.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK)
    {
        // Without a handle SQLite could not even allocate one.
        std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
        // The message was copied first because sqlite3_errmsg points into memory the connection
        // owns. SQLite may hand out a handle even when opening fails, so it is closed here;
        // closing a null handle does nothing.
        sqlite3_close(handle);
        throw SQLError("Failed to open database (" + pathUtf8 + "): " + message);
    }
    keepDatabaseFilesPrivate(pathUtf8);
    // A constructor that throws never gets its destructor run, so from here on any failure must
    // close the raw handle itself before passing the exception on.
    try
    {
        // The largest text or blob this connection stores or reads: a row
        // changed from outside cannot make a read allocate without bound.
        sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, maxValueBytes);
        connection.emplace(handle);
        statements = std::make_unique<StatementCache>(handle);
        id = deriveDatabaseId(pathUtf8);
        queue = std::make_unique<qdx::core::SerializedTaskQueue>("LocalDatabase");
    }
    catch (...)
    {
        sqlite3_close(handle);
        throw;
    }
}

LocalDatabase::~LocalDatabase()
{
    {
        // The flag changes under the mutex so that it cannot slip in between the worker's check of
        // it and the start of its wait; the notification would then be missed and the pause would
        // run its full length.
        std::lock_guard lock(stopMutex);
        stopping = true;
    }
    stopCondition.notify_all();
    // Comes before everything the tasks use is taken down: once the queue is gone, no other thread
    // touches the statements or the handle.
    queue.reset();
    // sqlite3_close answers SQLITE_BUSY while prepared statements remain, so the cached ones have
    // to be finalized before it.
    statements.reset();
    // Every statement is finalized by its owner, so the close cannot be refused.
    if (sqlite3_close(handle) != SQLITE_OK)
        LOG_WARNING("Failed to close the database: " << sqlite3_errmsg(handle));
}

// Runs on the worker, between two attempts of enqueueWithLockRetry. Its "Shutting down" exception
// is raised inside that loop's catch block, so it leaves the loop and fails the future rather than
// starting another attempt.
void LocalDatabase::pauseBeforeRetry(std::int64_t delayMs)
{
    const int drawn = pacing.random ? pacing.random() : std::rand();
    // Random spacing keeps two processes that collided from retrying in step. A delay of 5 gives 2
    // to 6 ms, one of 10 gives 5 to 14 ms. A delay of zero skips the remainder, which would
    // otherwise divide by zero.
    const std::chrono::milliseconds pause(delayMs > 0 ? drawn % delayMs + delayMs / 2 : 0);
    if (pacing.sleep)
    {
        // Called without the mutex held, so teardown can set the flag meanwhile; the check below
        // notices it once the sleep returns.
        pacing.sleep(pause);
    }
    else
    {
        std::unique_lock lock(stopMutex);
        // The predicate covers a stop that was set before the wait began, as well as spurious
        // wake-ups.
        stopCondition.wait_for(lock, pause, [this] { return stopping; });
    }
    // Both branches end here. The lock of the default wait went out of scope with its block, so
    // taking the same mutex again cannot deadlock.
    std::lock_guard lock(stopMutex);
    if (stopping)
        throw std::runtime_error("Shutting down");
}

future::detail::Future<void> LocalDatabase::runMigrations()
{
    // With 10 and 5 an operation runs at most 11 times. The delays double from 5 to 2560 ms, so
    // with std::rand the pauses add up to between about 2.6 and 7.7 seconds, besides the time
    // spent in the attempts themselves.
    return enqueueWithLockRetry([](const SQLiteConnection& c) { migrateLocalDatabase(c); }, 10, 5);
}

//==============================================================================
future::detail::Future<std::string> LocalDatabase::setGlobal(std::string key, std::string value)
{
    return enqueueWithLockRetry(
        [key = std::move(key), value = std::move(value)](const SQLiteConnection& c)
        {
            writeGlobalRow(c, key, value);
            // The lambda is not mutable, so its captures are const and this returns a copy; the
            // captured value stays intact for a rerun.
            return value;
        },
        10, 5);
}

future::detail::Future<std::optional<std::string>> LocalDatabase::getGlobal(std::string key)
{
    return enqueueWithLockRetry(
        [key = std::move(key)](const SQLiteConnection& c) { return readGlobalRow(c, key); }, 10, 5);
}

future::detail::Future<std::string> LocalDatabase::setGlobalIfAbsent(std::string key, std::string value,
                                                                     std::optional<std::string> replacing)
{
    return enqueueWithLockRetry(
        [key = std::move(key), value = std::move(value), replacing = std::move(replacing)](const SQLiteConnection& c)
        {
            // IMMEDIATE: the write lock is taken before the read, so no other
            // process can store the key between this read and the write.
            SQLiteTransaction transaction(c.handle(), SQLiteTransaction::Immediate);
            auto stored = readGlobalRow(c, key);
            // With replacing unset, a present value never equals it and is kept. If "a" is stored
            // and value is "b", the result is "a"; with replacing "a" it is "b"; with no row it is
            // "b" either way.
            if (!stored || stored == replacing)
            {
                writeGlobalRow(c, key, value);
                stored = value;
            }
            // Commits even when nothing was written, which ends the transaction and gives up the
            // write lock.
            transaction.commit();
            return *stored;
        },
        10, 5);
}

future::detail::Future<void> LocalDatabase::clearGlobal(std::string key)
{
    return enqueueWithLockRetry(
        [key = std::move(key)](const SQLiteConnection& c) { clearGlobalRow(c, key); }, 10, 5);
}

future::detail::Future<void> LocalDatabase::changeGlobals(GlobalChanges changes)
{
    return enqueueWithLockRetry(
        [changes = std::move(changes)](const SQLiteConnection& c)
        {
            // Taking the write lock up front means a competing writer is met here, before the
            // first change, and not halfway through the list.
            SQLiteTransaction transaction(c.handle(), SQLiteTransaction::Immediate);
            applyGlobalChanges(c, changes);
            transaction.commit();
        },
        10, 5);
}

//==============================================================================
// Every operation below copies its arguments into the task, and every run of
// a task starts from those copies: a write that met BUSY after it had written
// (and so advanced) a record runs again on the record as the caller passed it.

future::detail::Future<Blob> LocalDatabase::insertLocalBlob(const Blob& blob)
{
    return enqueueWithLockRetry(
        [blob](const SQLiteConnection& c)
        {
            // The flag says whether the hash is also recorded as held by the backend: false here,
            // true in insertRemoteBlobs.
            writeBlobRow(c, blob, false);
            return blob;
        },
        10, 5);
}

future::detail::Future<std::vector<Blob>> LocalDatabase::insertRemoteBlobs(std::vector<Blob> blobs)
{
    return enqueueWithLockRetry(
        [blobs = std::move(blobs)](const SQLiteConnection& c)
        {
            // No transaction spans the loop. If the third record meets BUSY, the first two may
            // already be stored; the rerun writes them again, which only replaces rows of the same
            // hash.
            for (const auto& blob : blobs)
                writeBlobRow(c, blob, true);
            return blobs;
        },
        10, 5);
}

future::detail::Future<void> LocalDatabase::markBlobRemoteValid(std::string contentHash)
{
    return enqueueWithLockRetry([contentHash = std::move(contentHash)](const SQLiteConnection& c)
                                { markBlobRemoteValidRow(c, contentHash); },
                                10, 5);
}

future::detail::Future<bool> LocalDatabase::isBlobRemoteValid(std::string contentHash)
{
    return enqueueWithLockRetry([contentHash = std::move(contentHash)](const SQLiteConnection& c)
                                { return isBlobRemoteValidRow(c, contentHash); },
                                10, 5);
}

future::detail::Future<std::optional<Blob>> LocalDatabase::tryGetBlob(std::string contentHash)
{
    return enqueueWithLockRetry([contentHash = std::move(contentHash)](const SQLiteConnection& c)
                                { return readBlobRow(c, contentHash); },
                                10, 5);
}

future::detail::Future<Blob> LocalDatabase::getBlob(std::string contentHash)
{
    return enqueueWithLockRetry(
        [contentHash = std::move(contentHash)](const SQLiteConnection& c)
        {
            auto blob = readBlobRow(c, contentHash);
            // Not an SQLBusyError, so the retry loop lets it through and the future fails at once.
            // tryGetBlob is the variant for callers to whom absence is normal.
            if (!blob)
                throw std::runtime_error("Blob not found: " + contentHash);
            return std::move(*blob);
        },
        10, 5);
}

future::detail::Future<CaptureJob> LocalDatabase::createOrUpdateCaptureJob(const CaptureJob& job)
{
    return enqueueWithLockRetry(
        [job](const SQLiteConnection& c)
        {
            // The writer advances the counter in the record it is given, so it works on a fresh
            // copy: a job passed with counter 3 enters every run with 3 and resolves with 4.
            auto written = job;
            writeJobRow(c, written);
            return written;
        },
        10, 5);
}

future::detail::Future<std::optional<CaptureJob>> LocalDatabase::getCaptureJob(const qdx::core::UUID& id)
{
    // Here id is the parameter, which hides the member holding the database's identifier. It is
    // captured by value because the caller's reference may be gone when the task runs.
    return enqueueWithLockRetry([id](const SQLiteConnection& c) { return readJobRow(c, id); }, 10, 5);
}

future::detail::Future<std::vector<CaptureJob>> LocalDatabase::getCaptureJobs(const qdx::core::UUID& userId)
{
    return enqueueWithLockRetry([userId](const SQLiteConnection& c) { return readUserJobRows(c, userId); },
                                10, 5);
}

//==============================================================================
future::detail::Future<std::optional<LibraryItem>> LocalDatabase::tryGetLibraryItem(const qdx::core::UUID& id)
{
    return enqueueWithLockRetry([id](const SQLiteConnection& c) { return readLibraryItemRow(c, id); }, 10, 5);
}

future::detail::Future<LibraryItem> LocalDatabase::getLibraryItem(const qdx::core::UUID& id)
{
    return enqueueWithLockRetry(
        [id](const SQLiteConnection& c)
        {
            auto item = readLibraryItemRow(c, id);
            if (!item)
                throw std::runtime_error("LibraryItem not found: " + id.toString());
            return std::move(*item);
        },
        10, 5);
}

future::detail::Future<LibraryItem> LocalDatabase::createOrUpdateLibraryItem(const LibraryItem& item)
{
    return enqueueWithLockRetry(
        [item](const SQLiteConnection& c)
        {
            auto written = item;
            writeLibraryItemRow(c, written);
            return written;
        },
        10, 5);
}

future::detail::Future<std::optional<LibraryItemRevision>>
LocalDatabase::tryGetLibraryItemRevision(const qdx::core::UUID& id)
{
    return enqueueWithLockRetry([id](const SQLiteConnection& c) { return readLibraryItemRevisionRow(c, id); },
                                10, 5);
}

// LocalContentLoader starts from this future, and its continuation queues getLibraryItem from the
// worker thread. Such a continuation must chain futures and not block on one: the task it waited
// for could not start until it returned.
future::detail::Future<LibraryItemRevision> LocalDatabase::getLibraryItemRevision(const qdx::core::UUID& id)
{
    return enqueueWithLockRetry(
        [id](const SQLiteConnection& c)
        {
            auto revision = readLibraryItemRevisionRow(c, id);
            if (!revision)
                throw std::runtime_error("LibraryItemRevision not found: " + id.toString());
            return std::move(*revision);
        },
        10, 5);
}

future::detail::Future<LibraryItemRevision>
LocalDatabase::createOrUpdateLibraryItemRevision(const LibraryItemRevision& revision)
{
    return enqueueWithLockRetry(
        [revision](const SQLiteConnection& c)
        {
            auto written = revision;
            // The same writer runs here with no transaction around it and in bulkUpdate inside
            // one, so it has to work in both settings.
            writeLibraryItemRevisionRow(c, written);
            return written;
        },
        10, 5);
}

future::detail::Future<std::optional<UserLibraryRoot>>
LocalDatabase::getUserLibraryRoot(const qdx::core::UUID& userId)
{
    return enqueueWithLockRetry([userId](const SQLiteConnection& c) { return readLocalUserRow(c, userId); },
                                10, 5);
}

//==============================================================================
future::detail::Future<LocalDatabase::BulkFetchResult> LocalDatabase::bulkFetch(BulkFetch request)
{
    return enqueueWithLockRetry(
        [request = std::move(request)](const SQLiteConnection& c)
        {
            // Local to the run, so a rerun after BUSY starts empty and does not return earlier
            // finds twice.
            BulkFetchResult result;
            // Missing hashes leave no gap: asking for three with the second absent gives two
            // blobs. Callers must match results by hash or id, not by position.
            for (const auto& hash : request.blobHashes)
                if (auto blob = readBlobRow(c, hash))
                    result.blobs.push_back(std::move(*blob));
            for (const auto& id : request.itemIds)
                if (auto item = readLibraryItemRow(c, id))
                    result.items.push_back(std::move(*item));
            for (const auto& id : request.revisionIds)
                if (auto revision = readLibraryItemRevisionRow(c, id))
                    result.revisions.push_back(std::move(*revision));
            for (const auto& id : request.userIds)
                if (auto root = readLocalUserRow(c, id))
                    result.userRoots.push_back(std::move(*root));
            return result;
        },
        10, 5);
}

future::detail::Future<void> LocalDatabase::bulkUpdate(BulkUpdate update)
{
    // Mutable because the writers change the counters inside the captured records; that saves
    // copying the whole update for each run, at the price of restoring them below.
    return enqueueWithLockRetry(
        [update = std::move(update)](const SQLiteConnection& c) mutable
        {
            // The writers advance the counters of the records they write. A
            // rerun after BUSY must start from the counters as passed, not from
            // those of a run that was rolled back.
            std::vector<std::uint32_t> passed;
            passed.reserve(update.items.size() + update.revisions.size() + update.userRoots.size());
            // Saving and restoring both go through this one visitor, so the order is the same and
            // the nth saved number returns to the nth record. A new kind of record with a counter
            // must be added here and to the reserve above.
            const auto eachCounter = [&](auto&& visit)
            {
                for (auto& item : update.items)
                    visit(item.versionCounter);
                for (auto& revision : update.revisions)
                    visit(revision.versionCounter);
                for (auto& root : update.userRoots)
                    visit(root.versionCounter);
            };
            eachCounter([&](std::uint32_t counter) { passed.push_back(counter); });
            try
            {
                // Deferred takes no lock at the start; the first write asks for it. BUSY can
                // therefore surface at a record or at the commit, which is why both lie inside the
                // try.
                SQLiteTransaction transaction(c.handle(), SQLiteTransaction::Deferred);
                for (const auto& blob : update.blobs)
                    writeBlobRow(c, blob, false);
                for (auto& item : update.items)
                    writeLibraryItemRow(c, item);
                for (auto& revision : update.revisions)
                    writeLibraryItemRevisionRow(c, revision);
                for (auto& root : update.userRoots)
                    writeLocalUserRow(c, root);
                transaction.commit();
            }
            catch (...)
            {
                // The transaction object is already destroyed here, so only the records in memory
                // need undoing. Counters 3, 0 and 7 may stand at 4, 1 and 7 when the third write
                // fails; they go back to 3, 0 and 7. Otherwise the rerun would look for counter 4
                // where 3 is still stored and report a conflict.
                auto next = passed.begin();
                eachCounter([&](std::uint32_t& counter) { counter = *next++; });
                // Rethrows the same exception, so the retry loop still recognises an SQLBusyError
                // and other errors reach the future unchanged.
                throw;
            }
        },
        10, 5);
}

//==============================================================================
future::detail::Future<void> LocalDatabase::insertAnalyticsGeneralEvent(AnalyticsEvent event)
{
    return enqueueWithLockRetry(
        [event = std::move(event)](const SQLiteConnection& c) { insertAnalyticsEventRow(c, event); }, 10, 5);
}

future::detail::Future<void> LocalDatabase::addToAnalyticsCounter(LibraryItemAnalyticsEntry entry)
{
    return enqueueWithLockRetry(
        [entry = std::move(entry)](const SQLiteConnection& c) { addToAnalyticsCounterRow(c, entry); }, 10, 5);
}

// The result serves twice: as the content of a report and, passed back to removeGatheredAnalytics,
// as the list of what to delete. Events stored between the two calls are not in it and so survive.
future::detail::Future<GatheredAnalytics> LocalDatabase::gatherAnalytics()
{
    return enqueueWithLockRetry([](const SQLiteConnection& c) { return gatherAnalyticsRows(c); }, 10, 5);
}

future::detail::Future<void> LocalDatabase::removeGatheredAnalytics(GatheredAnalytics gathered,
                                                                    GlobalChanges alongside)
{
    return enqueueWithLockRetry(
        [gathered = std::move(gathered), alongside = std::move(alongside)](const SQLiteConnection& c)
        {
            // Deletion and global changes stand or fall together: were the rows removed without
            // the new period being stored, or the reverse, a restart would find usage data and
            // period out of step.
            SQLiteTransaction transaction(c.handle(), SQLiteTransaction::Immediate);
            deleteGatheredAnalyticsRows(c, gathered);
            applyGlobalChanges(c, alongside);
            transaction.commit();
        },
        10, 5);
}

future::detail::Future<void> LocalDatabase::clearAnalytics(GlobalChanges alongside)
{
    return enqueueWithLockRetry(
        [alongside = std::move(alongside)](const SQLiteConnection& c)
        {
            // Unlike removeGatheredAnalytics, this deletes whatever is stored when the task runs,
            // including events added after the last gather.
            SQLiteTransaction transaction(c.handle(), SQLiteTransaction::Immediate);
            deleteAllAnalyticsRows(c);
            applyGlobalChanges(c, alongside);
            transaction.commit();
        },
        10, 5);
}

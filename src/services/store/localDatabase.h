#pragma once

// LocalDatabase: the one service through which the program reads and writes
// its SQLite file. It owns the connection and runs every operation as a task on
// its own worker ("LocalDatabase"), so the connection is only ever used by that
// one thread and the tasks of this process never overlap. Any thread may call
// the operations: each copies its arguments into a task and returns a future at
// once; the future settles on the worker, where continuations then run.
//
// Other processes (the standalone program, plug-ins in other hosts) open the
// same file. SQLite's file locks, its busy time-out of one second and the busy
// retry below are the only coordination between them; the journal mode and
// synchronous setting are SQLite's defaults, the same in every deliverable.
//
// The statements that operations prepare are compiled once and reused while
// the service lives (statementCache.h); callers see no difference.
//
// Teardown stops the worker (a running operation finishes; the ones still
// queued fail with "Shutting down", and so does one that is waiting to be
// retried), then closes the connection.

#include "core/future.h"
#include "core/taskQueue.h"
#include "services/backend/blob.h"
#include "services/backend/libraryRecords.h"
#include "services/store/analyticsStorage.h"
#include "services/store/captureJob.h"
#include "services/store/sqlite.h"
#include "services/store/statementCache.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class LocalDatabase
{
public:
    // How the busy retry spaces its runs (sqlite.h); here the default sleep
    // is one that teardown cuts short. Both are called on the worker only.
    using RetryPacing = ::RetryPacing;

    // Opens (creating when missing) the file read-write and applies the
    // connection settings. Raises SQLError "Failed to open database (<path>):
    // <SQLite's message>" when it cannot be opened, what the settings raise, and
    // the file system's error ("canonical") when the path cannot be resolved;
    // the connection is closed before the exception leaves.
    explicit LocalDatabase(const std::string& pathUtf8, RetryPacing pacing = {});

    // No text or byte string larger than this is stored or read: binding one
    // fails with "Failed to bind ...: string or blob too big", reading a
    // stored one with "SQLError:string or blob too big".
    static constexpr int maxValueBytes = 64 * 1024 * 1024;
    ~LocalDatabase();

    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    // Eight lower-case hexadecimal digits: the last four bytes of the SHA-256 of
    // the file's canonical path. It names where the file lives, not what it
    // holds: two paths to one file give one identifier, a copy another.
    const std::string& databaseId() const { return id; }

    // Brings the schema up to date (migrateLocalDatabase) as a task of the
    // worker, with the busy retry, so that two processes starting at once both
    // succeed. The service container queues it first and waits for it.
    future::detail::Future<void> runMigrations();

    // Queues operation(connection) with the busy retry: when it raises
    // SQLBusyError it runs again from the start, at most maxRetries more times,
    // after a sleep (RetryPacing) whose delay starts at initialDelayMs and
    // doubles; then the future fails with "Operation failed too many times with
    // SQLBusyError". Every other exception fails the future at once. What a
    // BUSY run wrote before it failed stays written unless a transaction of the
    // operation rolls it back. Every operation of the service passes 10 and 5.
    template <typename F> auto enqueueWithLockRetry(F&& operation, int maxRetries, int initialDelayMs)
    {
        static_assert(std::is_invocable_v<F&, const SQLiteConnection&>,
                      "an operation takes the connection it runs on");
        return queue->enqueueWithFuture(
            [this, operation = std::forward<F>(operation), maxRetries, initialDelayMs]() mutable
            {
                int remaining = maxRetries;
                std::int64_t delay = initialDelayMs;
                for (;;)
                {
                    try
                    {
                        const StatementCache::Scope cached(*statements);
                        return operation(static_cast<const SQLiteConnection&>(*connection));
                    }
                    catch (const SQLBusyError&)
                    {
                        if (remaining <= 0)
                            throw std::runtime_error("Operation failed too many times with SQLBusyError");
                        --remaining;
                        pauseBeforeRetry(delay);
                        delay = std::min<std::int64_t>(delay * 2, maxRetryDelayMs);
                    }
                }
            });
    }

    // Settings globals: a key-to-text table for what must survive a restart.
    // setGlobal resolves with the value written; getGlobal with the value, or
    // absent when the key was never written or was cleared (a value of ""
    // is present and empty); clearGlobal of a missing key succeeds.
    //
    // The keys in use, with their owners:
    //   userAuthToken, userId, userName, loginAppVersion  the stored session (UserManager)
    //   debugServer       the backend address a log-in chose (UserManager)
    //   installationId    this installation's random identifier, made once (UserManager);
    //                     with databaseId() it names this replica of the library's folders
    //   currentAnalyticsPeriod  the usage period being counted (Analytics)
    future::detail::Future<std::string> setGlobal(std::string key, std::string value);
    future::detail::Future<std::optional<std::string>> getGlobal(std::string key);
    future::detail::Future<void> clearGlobal(std::string key);

    // Stores value unless the key already has a row, and resolves with what
    // the key then holds: the stored value or the new one. The read and the
    // write are one transaction, so of callers that race on a new key (in
    // this process or others) every one resolves with the value of whichever
    // stored first. replacing: a stored value equal to it counts as absent and
    // is overwritten, so that a bad value is mended once, and a caller that
    // comes second takes the mended value instead of mending it again.
    future::detail::Future<std::string> setGlobalIfAbsent(std::string key, std::string value,
                                                          std::optional<std::string> replacing = std::nullopt);

    // One change of a global: a value writes it, none clears it.
    struct GlobalChange
    {
        std::string key;
        std::optional<std::string> value;
    };
    using GlobalChanges = std::vector<GlobalChange>;

    // Several globals written and cleared in one transaction, in the order
    // given: a reader (another process too) sees all of them or none.
    future::detail::Future<void> changeGlobals(GlobalChanges changes);

    //==========================================================================
    // Blob records and what the backend is known to hold. Every run of an
    // operation starts again from its first record.
    // Stores the record (replacing one with the same hash) and resolves with it.
    future::detail::Future<Blob> insertLocalBlob(const Blob& blob);
    // The records fetched from the backend: each stored and recorded as held by
    // the backend. Resolves with the same records in the same order.
    future::detail::Future<std::vector<Blob>> insertRemoteBlobs(std::vector<Blob> blobs);
    future::detail::Future<void> markBlobRemoteValid(std::string contentHash);
    // True once the hash was recorded as held by the backend, with or without a
    // blob record.
    future::detail::Future<bool> isBlobRemoteValid(std::string contentHash);
    future::detail::Future<std::optional<Blob>> tryGetBlob(std::string contentHash);
    // Fails with "Blob not found: <hash>".
    future::detail::Future<Blob> getBlob(std::string contentHash);

    //==========================================================================
    // Capture jobs, under the same optimistic write as library records.
    future::detail::Future<CaptureJob> createOrUpdateCaptureJob(const CaptureJob& job);
    future::detail::Future<std::optional<CaptureJob>> getCaptureJob(const qdx::core::UUID& id);
    // The user's jobs that are not hidden; cancelled ones are listed.
    future::detail::Future<std::vector<CaptureJob>> getCaptureJobs(const qdx::core::UUID& userId);

    //==========================================================================
    // Library items, revisions and the users' library roots. Writers take the
    // record as last read: counter 0 stores a new record (its id taken already
    // fails with OCCRetryTransactionException), any other counter updates the
    // stored record only while its counter still has that value (else
    // OCCRetryTransactionException). They resolve with the record as stored,
    // its counter advanced by 1; creator and creation time are never changed
    // by an update. Every run of a write, a rerun after BUSY included, starts
    // from the record as passed.
    future::detail::Future<std::optional<LibraryItem>> tryGetLibraryItem(const qdx::core::UUID& id);
    // Fails with "LibraryItem not found: <id>".
    future::detail::Future<LibraryItem> getLibraryItem(const qdx::core::UUID& id);
    future::detail::Future<LibraryItem> createOrUpdateLibraryItem(const LibraryItem& item);

    future::detail::Future<std::optional<LibraryItemRevision>>
    tryGetLibraryItemRevision(const qdx::core::UUID& id);
    // Fails with "LibraryItemRevision not found: <id>".
    future::detail::Future<LibraryItemRevision> getLibraryItemRevision(const qdx::core::UUID& id);
    // The row and its references are written as one unit.
    future::detail::Future<LibraryItemRevision>
    createOrUpdateLibraryItemRevision(const LibraryItemRevision& revision);

    future::detail::Future<std::optional<UserLibraryRoot>> getUserLibraryRoot(const qdx::core::UUID& userId);

    //==========================================================================
    // Whole sets of records in one task each.
    struct BulkFetch
    {
        std::vector<std::string> blobHashes = {};
        std::vector<qdx::core::UUID> itemIds = {};
        std::vector<qdx::core::UUID> revisionIds = {};
        std::vector<qdx::core::UUID> userIds = {}; // whose library roots are wanted
    };

    // The records found, in request order: what is not stored is left out, and
    // what was asked for twice comes twice.
    struct BulkFetchResult
    {
        std::vector<Blob> blobs = {};
        std::vector<LibraryItem> items = {};
        std::vector<LibraryItemRevision> revisions = {};
        std::vector<UserLibraryRoot> userRoots = {};
    };

    struct BulkUpdate
    {
        std::vector<Blob> blobs = {}; // stored without being recorded as held by the backend
        std::vector<LibraryItem> items = {};
        std::vector<LibraryItemRevision> revisions = {};
        std::vector<UserLibraryRoot> userRoots = {};
    };

    // One lookup after another, in no transaction: another process may write
    // between them. Fails whole, with no partial result.
    future::detail::Future<BulkFetchResult> bulkFetch(BulkFetch request);

    // One transaction, in the order blobs, items, revisions, user roots; the
    // blob rows are replaced, every other record is under the optimistic write
    // rule. A conflict at any record rolls
    // back everything the update wrote and fails with
    // OCCRetryTransactionException. A rerun after BUSY (at a later record or
    // at COMMIT) starts again from the records as passed, so it can succeed by
    // itself. Callers that want the new counters read the records again.
    future::detail::Future<void> bulkUpdate(BulkUpdate update);

    //==========================================================================
    // Usage data for the daily analytics report (analyticsStorage.h).
    using GatheredAnalytics = ::GatheredAnalytics;
    future::detail::Future<void> insertAnalyticsGeneralEvent(AnalyticsEvent event);
    // entry.value is the amount to add.
    future::detail::Future<void> addToAnalyticsCounter(LibraryItemAnalyticsEntry entry);
    future::detail::Future<GatheredAnalytics> gatherAnalytics();
    // After a successful report: takes away exactly what that gather returned,
    // in one transaction with the global changes (the next period); whatever
    // was stored since stays.
    future::detail::Future<void> removeGatheredAnalytics(GatheredAnalytics gathered,
                                                         GlobalChanges alongside = {});
    // Empties both tables, for a period that is discarded, in one
    // transaction with the global changes.
    future::detail::Future<void> clearAnalytics(GlobalChanges alongside = {});

private:
    static constexpr std::int64_t maxRetryDelayMs = 1 << 20;

    // Sleeps before a retry; raises "Shutting down" once teardown has begun.
    void pauseBeforeRetry(std::int64_t delayMs);

    sqlite3* handle = nullptr;
    std::optional<SQLiteConnection> connection;
    // Used by the worker only; emptied before the connection is closed.
    std::unique_ptr<StatementCache> statements;
    std::string id;
    RetryPacing pacing;

    std::mutex stopMutex;
    std::condition_variable stopCondition;
    bool stopping = false;

    // Last: the worker starts once everything it uses exists.
    std::unique_ptr<qdx::core::SerializedTaskQueue> queue;
};

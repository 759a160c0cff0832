#include "services/store/blobStore.h"

#include "core/logging.h"
#include "core/privateFiles.h"
#include "core/tempFiles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using future::detail::Future;

namespace
{

using qdx::core::Descriptor;

constexpr const char* tempSuffix = ".tmp";
constexpr const char* blobSuffix = ".blob";
constexpr const char* downloadSuffix = ".download";
constexpr const char* shuttingDown = "Shutting down";

std::string makeBlobPath(const std::string& root, const std::string& bucketId, const std::string& contentHash,
                         bool downloading)
{
    checkBucketId(bucketId);
    checkContentHash(contentHash);
    auto path = root + "/" + bucketId + "/" + contentHash + blobSuffix;
    if (downloading)
        path += downloadSuffix;
    return path;
}

template <typename T> Future<T> failedFuture(std::exception_ptr error)
{
    auto [promise, future] = future::detail::makePromise<T>();
    promise.reject(std::move(error));
    return std::move(future);
}

// Whether a regular file (not a link to one, not a folder) is at the path. A
// missing path, or one through something that is no folder, is no file; any
// other failure to look is an error.
bool isRegularFileAt(const std::string& path)
{
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return false;
    if (error)
        throw fs::filesystem_error("status", path, error);
    return status.type() == fs::file_type::regular;
}

// Blob folders are this account's alone (presets, models and recordings of
// the user's). One found open to others is closed, with one line.
void makeBlobFolder(const std::string& folder)
{
    if (qdx::core::makePrivateFolder(folder))
        LOG_INFO("BlobStore: " << folder << " was open to other accounts; made private");
}

// A temporary file left by a failed finalisation: removed when it is still
// a regular file at its path (never whatever else may be there).
void removeTempFileIfThere(const std::string& path) noexcept
{
    try
    {
        if (isRegularFileAt(path))
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    catch (...)
    {
    }
}

bool endsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isIdentifier(const std::string& text)
{
    return text.size() == 36 && qdx::core::parseUUID(text).toString() == text;
}

// "<identifier>.tmp" as makeTempPath names them, "<hash>.blob.download" and
// "<hash>.blob.download.<identifier>" as downloads name theirs.
bool isOwnLeftoverName(const std::string& name)
{
    const std::string downloadTail = std::string(blobSuffix) + downloadSuffix;
    if (name.size() == 64 + downloadTail.size() + 1 + 36 && name[64 + downloadTail.size()] == '.' &&
        name.compare(64, downloadTail.size(), downloadTail) == 0)
        return isValidContentHash(std::string_view(name).substr(0, 64)) &&
               isIdentifier(name.substr(64 + downloadTail.size() + 1));
    if (name.size() == 64 + downloadTail.size() && endsWith(name, downloadTail))
        return isValidContentHash(std::string_view(name).substr(0, 64));
    if (name.size() == 36 + std::string_view(tempSuffix).size() && endsWith(name, tempSuffix))
    {
        const auto identifier = name.substr(0, 36);
        return qdx::core::parseUUID(identifier).toString() == identifier;
    }
    return false;
}
// Only what was asked for, under plain names, is stored: an answer may not
// replace other records or name paths outside the store.
std::vector<Blob> acceptedRecords(std::vector<Blob> answer, const std::vector<std::string>& asked)
{
    std::vector<Blob> accepted;
    std::size_t dropped = 0;
    for (auto& blob : answer)
    {
        if (std::find(asked.begin(), asked.end(), blob.contentHash) != asked.end() &&
            isValidBucketId(blob.bucketId))
            accepted.push_back(std::move(blob));
        else
            ++dropped;
    }
    if (dropped > 0)
        LOG_WARNING("BlobStore: ignored " << dropped
                                          << " blob records of the backend's answer that were not asked for "
                                             "or have invalid names");
    return accepted;
}
} // namespace

//==============================================================================
BlobStore::BlobStore(const std::shared_ptr<LocalDatabase>& db,
                     const std::shared_ptr<backendAPI::BackendAPI>& api, const std::string& root,
                     const qdx::core::RsaPublicKey& key)
    : database(db), backend(api), rootPath(root), publicKey(key)
{
    removeLeftovers();
    std::unique_lock lock(storeMutex);
    armPump(lock);
}

BlobStore::~BlobStore()
{
    {
        std::unique_lock lock(storeMutex);
        running = false;
        // The pump runs a last time and stays off; waiting fetches look again
        // while their downloads are still listed, and wait once more.
        wakers.notifyAll(lock);
        while (!downloads.empty())
            failDownload(downloads.front().contentHash, shuttingDown);
        while (!uploads.empty())
            failUpload(uploads.front().contentHash, shuttingDown);
        // Nothing will wake them again: a fetch still waiting fails instead
        // of waiting for ever.
        wakers.failAll(lock, std::make_exception_ptr(std::runtime_error(shuttingDown)));
    }
    pendingTasks.cancelAll();
}

void BlobStore::removeLeftovers()
{
    std::error_code error;
    const auto rootStatus = fs::symlink_status(rootPath, error);
    if (rootStatus.type() != fs::file_type::directory)
        return;
    const auto cutoff = fs::file_time_type::clock::now() - leftoverAge;
    for (fs::directory_iterator bucket(rootPath, error), end; !error && bucket != end;
         bucket.increment(error))
    {
        std::error_code bucketError;
        if (!bucket->is_directory(bucketError) || bucket->is_symlink(bucketError))
            continue;
        for (fs::directory_iterator file(bucket->path(), bucketError), last; !bucketError && file != last;
             file.increment(bucketError))
        {
            const auto name = file->path().filename().string();
            std::error_code fileError;
            if (!isOwnLeftoverName(name) || !file->is_regular_file(fileError) || file->is_symlink(fileError))
                continue;
            const auto written = file->last_write_time(fileError);
            if (fileError || written >= cutoff)
                continue;
            if (!fs::remove(file->path(), fileError) && fileError)
                LOG_WARNING("BlobStore: cannot remove leftover " << file->path().string() << ": "
                                                                 << fileError.message());
        }
        if (bucketError)
            LOG_WARNING("BlobStore: cannot look for leftovers in " << bucket->path().string() << ": "
                                                                   << bucketError.message());
    }
    if (error)
        LOG_WARNING("BlobStore: cannot look for leftovers in " << rootPath << ": " << error.message());
}

std::string BlobStore::blobPath(const std::string& bucketId, const std::string& contentHash,
                                bool downloading) const
{
    return makeBlobPath(rootPath, bucketId, contentHash, downloading);
}

std::string BlobStore::makeTempPath(const std::string& bucketId)
{
    checkBucketId(bucketId);
    std::string identifier;
    {
        std::lock_guard lock(storeMutex);
        identifier = idGenerator.generate().toString();
    }
    return rootPath + "/" + bucketId + "/" + identifier + tempSuffix;
}

BlobStore::ReservedBlob BlobStore::reserveBlob(const std::string& bucketId)
{
    auto tempPath = makeTempPath(bucketId);
    makeBlobFolder(rootPath);
    makeBlobFolder(rootPath + "/" + bucketId);
    return {bucketId, std::move(tempPath)};
}

future::detail::Future<Blob> BlobStore::finalizeReservedBlob(ReservedBlob&& reserved,
                                                             const std::string& contentType)
{
    auto registration = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTasks, nullptr);
    const ReservedBlob blob = std::move(reserved);
    if (!isValidBucketId(blob.bucketId))
        return failedFuture<Blob>(std::make_exception_ptr(std::runtime_error("Invalid bucket id")))
            .finally([registration] {});

    auto stored =
        computeHashOverFileAsync(blob.tempPath)
            .then(
                // `this`, not the database: see getBlobs. The registration keeps the store.
                [this, blob, contentType](const FileHash& hash) -> Future<Blob>
                {
                    // On the worker: the file goes under its hash before the record is looked at.
                    LocalDataTempRef temp(blob.tempPath);
                    moveIntoPlace(temp, makeBlobPath(rootPath, blob.bucketId, hash.first, false));
                    return database->tryGetBlob(hash.first)
                        .then(
                            [this, bucketId = blob.bucketId, contentType,
                             hash](std::optional<Blob> existing) -> Future<Blob>
                            {
                                const auto size = static_cast<std::int64_t>(hash.second);
                                if (!existing)
                                    return database->insertLocalBlob(
                                        Blob{hash.first, bucketId, contentType, size, std::nullopt});
                                if (existing->bucketId != bucketId)
                                    throw std::runtime_error("Blob already exists in another bucket");
                                if (existing->contentType != contentType)
                                    LOG_WARNING("Blob " << hash.first << " already exists with content type "
                                                        << existing->contentType
                                                        << " but was finalized with content type "
                                                        << contentType);
                                else if (existing->sizeBytes != size)
                                    throw std::runtime_error("Blob already exists with another size");
                                return future::detail::makeResolvedFuture(std::move(*existing));
                            });
                });
    // Once moved, nothing is at the temporary path any more: this only takes
    // away a file that failed before its move.
    return stored
        .transformError([tempPath = blob.tempPath](const std::exception_ptr&)
                        { removeTempFileIfThere(tempPath); })
        .finally([registration] {});
}

future::detail::Future<bool> BlobStore::isBlobDownloaded(const std::string& contentHash)
{
    if (!isValidContentHash(contentHash))
        return failedFuture<bool>(std::make_exception_ptr(std::runtime_error("Invalid content hash")));
    return database->tryGetBlob(contentHash)
        .then(
            [root = rootPath](std::optional<Blob> blob) {
                return blob && isRegularFileAt(makeBlobPath(root, blob->bucketId, blob->contentHash, false));
            });
}

//==============================================================================
future::detail::Future<std::vector<Blob>> BlobStore::getBlobs(std::vector<std::string> contentHashes)
{
    if (!std::all_of(contentHashes.begin(), contentHashes.end(),
                     [](const std::string& hash) { return isValidContentHash(hash); }))
        return failedFuture<std::vector<Blob>>(
            std::make_exception_ptr(std::runtime_error("Invalid content hash")));

    LocalDatabase::BulkFetch request;
    request.blobHashes = contentHashes;
    // The store, not its services, is captured: a continuation is destroyed
    // on the thread that settled its input, and one that held the database's
    // last reference would destroy the database on its own worker. The store
    // outlives its lookups (the fetches and transfers that make them are
    // registered; other callers keep it alive).
    return database->bulkFetch(std::move(request))
        .then(
            [this, wanted = std::move(contentHashes)](
                LocalDatabase::BulkFetchResult local) -> Future<std::vector<Blob>>
            {
                auto missing = wanted;
                for (const auto& found : local.blobs)
                    std::erase(missing, found.contentHash);
                if (missing.empty())
                    return future::detail::makeResolvedFuture(std::move(local.blobs));
                if (!backend->isConnected())
                    throw std::runtime_error("Blob not found in local DB, and not connected to server.");

                backendAPI::FetchRequest remote;
                remote.blob = missing;
                return backend->bulkFetch(std::move(remote))
                    .then(
                        [this, missing, found = std::move(local.blobs)](backendAPI::FetchResponse answer)
                        {
                            auto accepted = acceptedRecords(std::move(answer.blob), missing);
                            return database->insertRemoteBlobs(std::move(accepted))
                                .then(
                                    [found](std::vector<Blob> stored)
                                    {
                                        auto all = found;
                                        all.insert(all.end(), std::make_move_iterator(stored.begin()),
                                                   std::make_move_iterator(stored.end()));
                                        return all;
                                    });
                        });
            });
}

future::detail::Future<Blob> BlobStore::getBlob(const std::string& contentHash)
{
    return getBlobs({contentHash})
        .then(
            [](std::vector<Blob> blobs)
            {
                if (blobs.empty())
                    throw std::runtime_error("Blob not found");
                return std::move(blobs.front());
            });
}

future::detail::Future<BlobStore::FileHash> BlobStore::computeHashOverFileAsync(const std::string& path)
{
    return taskQueue.enqueueWithFuture([path] { return computeFileHash(path); });
}

LocalDataRef BlobStore::moveIntoPlace(LocalDataTempRef& temp, const std::string& finalPath)
{
    // The caller made the file with whatever mode its umask gave: the blob
    // is this account's alone. Synced first: after a crash the name holds
    // the whole file or nothing.
    qdx::core::syncFile(temp.path, true);
    auto placed = qdx::core::moveTempFileIntoPlace(temp, finalPath);
    // The rename itself lives in the folder.
    qdx::core::syncFolder(fs::path(finalPath).parent_path().string());
    return placed;
}

//==============================================================================
// Transfers.

BlobStore::TransferEntry* BlobStore::findTransfer(TransferList& list, const std::string& contentHash)
{
    for (auto& entry : list)
        if (entry.contentHash == contentHash)
            return &entry;
    return nullptr;
}

namespace
{
BlobStore::TransferEntry& findOrAdd(BlobStore::TransferList& list, const std::string& contentHash)
{
    if (auto* found = BlobStore::findTransfer(list, contentHash))
        return *found;
    auto [promise, future] = future::detail::makePromise<void>();
    list.push_back(BlobStore::TransferEntry{contentHash, 0.0f, false, std::move(promise), std::move(future)});
    return list.back();
}

// Removes the entry of the hash and hands back its promise, so that it is
// settled after the list is consistent again.
std::optional<future::detail::Promise<void>> takeEntry(BlobStore::TransferList& list,
                                                       const std::string& contentHash)
{
    auto* entry = BlobStore::findTransfer(list, contentHash);
    if (entry == nullptr)
        return std::nullopt;
    auto promise = std::move(entry->promise);
    // Download entries' futures are taken by nobody, and an upload's callers
    // hold forks: the entry's own must not count as a failure nobody saw.
    entry->future.catchError([](const std::exception_ptr&) {});
    list.erase(list.begin() + (entry - list.data()));
    return promise;
}

float fractionOf(std::uint64_t done, std::uint64_t total)
{
    // An unknown total (0) gives no fraction: progress stays where it starts.
    if (total == 0)
        return 0.0f;
    return static_cast<float>(done) / static_cast<float>(total);
}

std::size_t startedCount(const BlobStore::TransferList& list)
{
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const auto& entry) { return entry.started; }));
}
} // namespace

BlobStore::TransferEntry& BlobStore::findOrAddDownload(const std::string& contentHash)
{
    return findOrAdd(downloads, contentHash);
}

BlobStore::TransferEntry& BlobStore::findOrAddUpload(const std::string& contentHash)
{
    return findOrAdd(uploads, contentHash);
}

void BlobStore::queueDownload(const std::string& contentHash)
{
    checkContentHash(contentHash);
    std::unique_lock lock(storeMutex);
    findOrAddDownload(contentHash);
    wakers.notifyAll(lock);
}

future::detail::Future<void> BlobStore::queueUpload(const std::string& contentHash)
{
    checkContentHash(contentHash);
    std::unique_lock lock(storeMutex);
    auto& entry = findOrAddUpload(contentHash);
    auto [kept, returned] = entry.future.fork();
    entry.future = std::move(kept);
    wakers.notifyAll(lock);
    return std::move(returned);
}

void BlobStore::armPump(std::unique_lock<std::mutex>&)
{
    wakers.wait().then([this] { runTransferPump(); });
}

void BlobStore::runTransferPump()
{
    using Registration = std::shared_ptr<qdx::core::PendingTaskList::ScopedTask>;
    std::vector<std::pair<std::string, Registration>> toDownload, toUpload;
    {
        std::unique_lock lock(storeMutex);
        // Started entries stay listed until their transfer ends, so the
        // started counts are the transfers in progress.
        auto startFrom = [this](TransferList& list, std::size_t limit, auto& started)
        {
            for (auto& entry : list)
            {
                if (startedCount(list) >= limit)
                    break;
                if (entry.started)
                    continue;
                entry.started = true;
                started.emplace_back(entry.contentHash,
                                     std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTasks, nullptr));
            }
        };
        startFrom(downloads, downloadLimit, toDownload);
        startFrom(uploads, uploadLimit, toUpload);
        if (running)
            armPump(lock);
    }
    // Outside the mutex: a record lookup that settles at once runs the end
    // steps on this thread, and they take the mutex.
    for (auto& [hash, registration] : toDownload)
        startDownload(hash, std::move(registration));
    for (auto& [hash, registration] : toUpload)
        startUpload(hash, std::move(registration));
}

void BlobStore::startDownload(const std::string& contentHash,
                              std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> registration)
{
    getBlob(contentHash)
        .then(
            [this, contentHash](Blob record)
            {
                // A file of this download's own: another process (the standalone
                // program and the plug-ins share the folder) may be downloading
                // the same blob.
                std::string target = blobPath(record.bucketId, contentHash, true);
                {
                    std::lock_guard lock(storeMutex);
                    target += '.';
                    target += idGenerator.generate().toString();
                }
                makeBlobFolder(rootPath);
                makeBlobFolder(fs::path(target).parent_path().string());
                const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(record.sizeBytes, 0));
                // More bytes than the blob has cannot be its content: the
                // client stops such a body at once.
                return backend
                    ->downloadFile(backendAPI::blobDataPath(record.bucketId, contentHash),
                                   LocalDataTempRef(target),
                                   [this, contentHash](std::uint64_t done, std::uint64_t total)
                                   { return downloadProgress(contentHash, done, total); },
                                   size)
                    .then([record](LocalDataTempRef file)
                          { return std::make_shared<std::pair<Blob, LocalDataTempRef>>(record, std::move(file)); });
            })
        .then(
            [this](std::shared_ptr<std::pair<Blob, LocalDataTempRef>> downloaded)
            {
                // Hashed on the worker, never under the mutex: a cut, stopped or
                // damaged body must not become the content of its hash.
                const auto path = downloaded->second.path;
                return computeHashOverFileAsync(path).then(
                    [downloaded](const FileHash& hash)
                    {
                        const auto& record = downloaded->first;
                        if (hash.first != record.contentHash ||
                            static_cast<std::int64_t>(hash.second) != record.sizeBytes)
                        {
                            std::error_code ignored;
                            fs::remove(downloaded->second.path, ignored);
                            throw std::runtime_error("Downloaded content does not match its hash");
                        }
                        return downloaded;
                    });
            })
        .then(
            [this, contentHash](std::shared_ptr<std::pair<Blob, LocalDataTempRef>> checked)
            {
                const auto finalPath = blobPath(checked->first.bucketId, contentHash, false);
                {
                    // The file is in place before its entry leaves the list, and
                    // both before the wake-up: a waking fetch finds the file or
                    // neither file nor entry.
                    std::unique_lock lock(storeMutex);
                    try
                    {
                        qdx::core::moveTempFileIntoPlace(checked->second, finalPath);
                    }
                    catch (...)
                    {
                        std::error_code ignored;
                        fs::remove(checked->second.path, ignored);
                        throw;
                    }
                    completeDownload(contentHash);
                    wakers.notifyAll(lock);
                }
                // The downloaded file was synced by the client; the rename lives in the folder.
                try
                {
                    qdx::core::syncFolder(fs::path(finalPath).parent_path().string());
                }
                catch (const std::exception& e)
                {
                    LOG_WARNING("BlobStore: " << e.what());
                }
            })
        .catchError(
            // The last link holds the registration: it ends after the success
            // or the failure step has run, and the destruction waits for it.
            [this, contentHash, registration](std::exception_ptr error)
            {
                std::unique_lock lock(storeMutex);
                failDownload(contentHash, future::detail::exceptionMessage(error));
                wakers.notifyAll(lock);
            });
}

void BlobStore::startUpload(const std::string& contentHash,
                            std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> registration)
{
    getBlob(contentHash)
        .then(
            [this, contentHash](Blob record)
            {
                LocalDataRef file{blobPath(record.bucketId, contentHash, false)};
                return backend->uploadBlob(record, file,
                                           [this, contentHash](std::uint64_t done, std::uint64_t total)
                                           { return uploadProgress(contentHash, done, total); });
            })
        .then(
            [this, contentHash](const LocalDataRef&)
            {
                std::unique_lock lock(storeMutex);
                completeUpload(contentHash);
                wakers.notifyAll(lock);
            })
        .catchError(
            [this, contentHash, registration](std::exception_ptr error)
            {
                std::unique_lock lock(storeMutex);
                failUpload(contentHash, future::detail::exceptionMessage(error));
                wakers.notifyAll(lock);
            });
}

void BlobStore::completeDownload(const std::string& contentHash)
{
    if (auto promise = takeEntry(downloads, contentHash))
        promise->resolve();
}

void BlobStore::failDownload(const std::string& contentHash, const std::string& message)
{
    LOG_ERROR("Blob " << contentHash << " failed to download: " << message);
    if (auto promise = takeEntry(downloads, contentHash))
        promise->reject(std::make_exception_ptr(std::runtime_error(message)));
}

void BlobStore::completeUpload(const std::string& contentHash)
{
    // Not awaited: the upload stands even if this record is written late or not at all.
    database->markBlobRemoteValid(contentHash);
    if (auto promise = takeEntry(uploads, contentHash))
        promise->resolve();
}

void BlobStore::failUpload(const std::string& contentHash, const std::string& message)
{
    if (auto promise = takeEntry(uploads, contentHash))
        promise->reject(std::make_exception_ptr(std::runtime_error(message)));
}

bool BlobStore::downloadProgress(const std::string& contentHash, std::uint64_t done, std::uint64_t total)
{
    std::lock_guard lock(storeMutex);
    auto* entry = findTransfer(downloads, contentHash);
    if (entry == nullptr)
        return false;
    entry->progress = fractionOf(done, total);
    return true;
}

bool BlobStore::uploadProgress(const std::string& contentHash, std::uint64_t done, std::uint64_t total)
{
    std::lock_guard lock(storeMutex);
    auto* entry = findTransfer(uploads, contentHash);
    if (entry == nullptr)
        return false;
    entry->progress = fractionOf(done, total);
    return true;
}

//==============================================================================
// Fetch.

future::detail::Future<LocalDataRef> BlobStore::fetch(const std::string& contentHash)
{
    return fetchMultipleAsync({contentHash})
        .then(
            [](std::vector<Future<LocalDataRef>> files) -> Future<LocalDataRef>
            {
                if (files.empty())
                    throw std::runtime_error("Blob not found");
                return std::move(files.front());
            });
}

future::detail::Future<std::vector<future::detail::Future<LocalDataRef>>>
BlobStore::fetchMultipleAsync(std::vector<std::string> contentHashes)
{
    return pendingTasks(getBlobs(std::move(contentHashes))
                            .then(
                                [this](std::vector<Blob> records)
                                {
                                    std::vector<Future<LocalDataRef>> files;
                                    files.reserve(records.size());
                                    for (const auto& record : records)
                                        files.push_back(fetchOne(record, false));
                                    return files;
                                }));
}

future::detail::Future<std::vector<LocalDataRef>> BlobStore::fetchMultiple(std::vector<std::string> contentHashes)
{
    return fetchMultipleAsync(std::move(contentHashes))
        .then([](std::vector<Future<LocalDataRef>> files) { return future::detail::joinAll(std::move(files)); });
}

future::detail::Future<LocalDataRef> BlobStore::fetchOne(const Blob& record, bool afterQueue)
{
    const auto path = blobPath(record.bucketId, record.contentHash, false);
    std::unique_lock lock(storeMutex);
    if (isRegularFileAt(path))
        return future::detail::makeResolvedFuture(LocalDataRef{path});
    if (findTransfer(downloads, record.contentHash) != nullptr)
    {
        if (!running)
            return failedFuture<LocalDataRef>(std::make_exception_ptr(std::runtime_error(shuttingDown)));
        // Registered, so the store outlives the look that the wake-up runs;
        // at destruction the waiter is failed and the registration dropped.
        auto registration = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTasks, nullptr);
        return wakers.wait().then([this, record, afterQueue, registration]
                                  { return fetchOne(record, afterQueue); });
    }
    // The blob's own outcomes fail its future only; what throws above (the
    // existence test) fails a first pass as a whole.
    if (afterQueue)
        return failedFuture<LocalDataRef>(std::make_exception_ptr(std::runtime_error("Blob was not downloaded")));
    if (!running)
        return failedFuture<LocalDataRef>(std::make_exception_ptr(std::runtime_error(shuttingDown)));
    findOrAddDownload(record.contentHash);
    wakers.notifyAll(lock);
    lock.unlock();
    return fetchOne(record, true);
}

//==============================================================================
// Refresh and verification.

namespace
{
enum class Verdict
{
    Invalid,
    Valid,
    MissingSignature,
};
} // namespace

future::detail::Future<void> BlobStore::tryRefreshFromRemote(std::vector<std::string> contentHashes)
{
    if (!std::all_of(contentHashes.begin(), contentHashes.end(),
                     [](const std::string& hash) { return isValidContentHash(hash); }))
        return failedFuture<void>(std::make_exception_ptr(std::runtime_error("Invalid content hash")));
    if (!backend->isConnected())
    {
        LOG_WARNING("API not available, cannot refresh blobs");
        return future::detail::makeResolvedFuture();
    }
    backendAPI::FetchRequest request;
    request.blob = contentHashes;
    return backend->bulkFetch(std::move(request))
        .then(
            [this, hashes = std::move(contentHashes)](backendAPI::FetchResponse answer)
            {
                return database->insertRemoteBlobs(acceptedRecords(std::move(answer.blob), hashes))
                    .then([this, hashes](const std::vector<Blob>&) { return fetchMultiple(hashes); })
                    .then([](const std::vector<LocalDataRef>&) {});
            });
}

future::detail::Future<bool> BlobStore::verifyBlob(const std::string& contentHash, bool allowUnsigned,
                                                   bool refreshIfUnsigned)
{
    auto verdict = taskQueue.enqueueWithFuture(
        [this, contentHash, allowUnsigned, refreshIfUnsigned]
        {
            // Waits on the worker: the database never waits for this thread.
            const Blob record = database->getBlob(contentHash).wait();
            const auto fileHash =
                computeFileHash(makeBlobPath(rootPath, record.bucketId, record.contentHash, false)).first;
            if (record.signatureData)
            {
                // The signature covers both hashes, so a file that is not the
                // record's content fails here without a comparison of its own.
                const auto message = blobSignedMessage(record.contentHash, fileHash);
                const auto digest = qdx::core::sha256(message.data(), message.size());
                std::array<std::uint8_t, qdx::core::rsaSignatureSize> encoded{};
                return qdx::core::rsaPublicKeyOperation(publicKey, *record.signatureData, encoded) &&
                               qdx::core::checkPkcs1Sha256Encoding(encoded, digest)
                           ? Verdict::Valid
                           : Verdict::Invalid;
            }
            if (!allowUnsigned)
                return refreshIfUnsigned ? Verdict::MissingSignature : Verdict::Invalid;
            return fileHash == record.contentHash ? Verdict::Valid : Verdict::Invalid;
        });
    return verdict.then(
        [this, contentHash, allowUnsigned](Verdict result) -> Future<bool>
        {
            if (result != Verdict::MissingSignature)
                return future::detail::makeResolvedFuture(result == Verdict::Valid);
            LOG_WARNING("Blob " << contentHash
                                << " is missing a required signature, attempting to refresh from server");
            // Once only: a record still unsigned after the refresh is invalid.
            return tryRefreshFromRemote({contentHash})
                .then([this, contentHash, allowUnsigned] { return verifyBlob(contentHash, allowUnsigned, false); });
        });
}

std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        throw std::runtime_error("Odd-sized hex string");
    const auto nibble = [](char c) -> std::uint8_t
    {
        if (c >= '0' && c <= '9')
            return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::runtime_error("Invalid character in hex string");
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    return bytes;
}

namespace
{
// A DER OCTET STRING: tag, definite length (short form up to 127, else 0x80
// plus the count of length bytes, most significant first), content.
void appendOctetString(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& content)
{
    out.push_back(0x04);
    const auto length = content.size();
    if (length <= 127)
        out.push_back(static_cast<std::uint8_t>(length));
    else
    {
        std::vector<std::uint8_t> lengthBytes;
        for (auto rest = length; rest > 0; rest >>= 8)
            lengthBytes.insert(lengthBytes.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | lengthBytes.size()));
        out.insert(out.end(), lengthBytes.begin(), lengthBytes.end());
    }
    out.insert(out.end(), content.begin(), content.end());
}
} // namespace

std::vector<std::uint8_t> blobSignedMessage(const std::string& recordHashHex, const std::string& fileHashHex)
{
    std::vector<std::uint8_t> message;
    appendOctetString(message, fromHex(recordHashHex));
    message.insert(message.end(), {0x02, 0x01, 0x00});
    appendOctetString(message, fromHex(fileHashHex));
    return message;
}

//==============================================================================
BlobStore::FileHash computeFileHash(const std::string& path, std::size_t readBytes)
{
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info
    {
    };
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error("Failed to open file");

    qdx::core::Sha256Context hash;
    std::vector<unsigned char> chunk(std::max<std::size_t>(readBytes, 1));
    std::uint64_t total = 0;
    while (const std::size_t n = qdx::core::readSome(file.fd, chunk.data(), chunk.size(), path))
    {
        hash.update(chunk.data(), n);
        total += n;
    }
    return {toHexLower(hash.finish()), total};
}

std::string toHexLower(const qdx::core::Sha256Digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const auto byte : digest)
    {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

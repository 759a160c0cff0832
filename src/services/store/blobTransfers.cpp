// The blob store's transfers: the pump that starts queued downloads and
// uploads within their limits, the transfers themselves, and fetch, which
// queues a download and waits for it.

#include "services/store/blobStore.h"

#include "core/logging.h"
#include "core/privateFiles.h"
#include "core/tempFiles.h"
#include "services/store/blobStoreInternal.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
using future::detail::Future;
using namespace blobStoreInternal;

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
    list.push_back(
        BlobStore::TransferEntry{contentHash, 0.0f, false, std::move(promise), std::move(future), AsyncWakeList{}});
    return list.back();
}

// Removes the entry of the hash and hands back its promise, so that it is
// settled after the list is consistent again, and moves its waiting fetches
// onto `waiters`, to be woken once the caller may release the mutex.
std::optional<future::detail::Promise<void>> takeEntry(BlobStore::TransferList& list,
                                                       const std::string& contentHash, AsyncWakeList& waiters)
{
    auto* entry = BlobStore::findTransfer(list, contentHash);
    if (entry == nullptr)
        return std::nullopt;
    auto promise = std::move(entry->promise);
    waiters.takeFrom(entry->fetchWaiters);
    // Download entries' futures are taken by nobody, and an upload's callers
    // hold forks: the entry's own must not count as a failure nobody saw.
    entry->future.catchError([](const std::exception_ptr&) {});
    list.erase(list.begin() + (entry - list.data()));
    return promise;
}

// The entry's progress as done of total; false when the hash has no entry
// (its transfer ended or failed), which stops the transfer. The caller holds
// the store's mutex.
bool recordProgress(BlobStore::TransferList& list, const std::string& contentHash, std::uint64_t done,
                    std::uint64_t total)
{
    auto* entry = BlobStore::findTransfer(list, contentHash);
    if (entry == nullptr)
        return false;
    // An unknown total (0) gives no fraction: progress stays where it starts.
    entry->progress = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
    return true;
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
            // Counted once: the pump runs at every change of a list that may
            // hold thousands of queued entries.
            auto inProgress = startedCount(list);
            for (auto& entry : list)
            {
                if (inProgress >= limit)
                    break;
                if (entry.started)
                    continue;
                entry.started = true;
                ++inProgress;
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
                // The client hashes the bytes as they arrive and keeps the
                // file only when they are the record's content: a cut,
                // stopped, damaged or longer body never becomes the content of
                // its hash, and the file is not read a second time.
                return backend
                    ->downloadFile(backendAPI::blobDataPath(record.bucketId, contentHash),
                                   LocalDataTempRef(target),
                                   [this, contentHash](std::uint64_t done, std::uint64_t total)
                                   { return downloadProgress(contentHash, done, total); },
                                   size, backendAPI::ExpectedContent{contentHash, size})
                    .then(
                        [record](LocalDataTempRef file)
                        {
                            // No content has a negative size.
                            if (record.sizeBytes < 0)
                            {
                                std::error_code ignored;
                                fs::remove(file.path, ignored);
                                throw std::runtime_error("Downloaded content does not match its hash");
                            }
                            return std::make_shared<std::pair<Blob, LocalDataTempRef>>(record, std::move(file));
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
                    AsyncWakeList waiters;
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
                    completeDownload(contentHash, waiters);
                    wakers.notifyAll(lock);
                    waiters.notifyAll(lock);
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
                AsyncWakeList waiters;
                failDownload(contentHash, future::detail::exceptionMessage(error), waiters);
                wakers.notifyAll(lock);
                waiters.notifyAll(lock);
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

void BlobStore::completeDownload(const std::string& contentHash, AsyncWakeList& waiters)
{
    if (auto promise = takeEntry(downloads, contentHash, waiters))
        promise->resolve();
}

void BlobStore::failDownload(const std::string& contentHash, const std::string& message, AsyncWakeList& waiters)
{
    LOG_ERROR("Blob " << contentHash << " failed to download: " << message);
    if (auto promise = takeEntry(downloads, contentHash, waiters))
        promise->reject(std::make_exception_ptr(std::runtime_error(message)));
}

// Uploads have no waiting fetches: their wake lists stay empty.
void BlobStore::completeUpload(const std::string& contentHash)
{
    // Not awaited: the upload stands even if this record is written late or not at all.
    database->markBlobRemoteValid(contentHash);
    AsyncWakeList none;
    if (auto promise = takeEntry(uploads, contentHash, none))
        promise->resolve();
}

void BlobStore::failUpload(const std::string& contentHash, const std::string& message)
{
    AsyncWakeList none;
    if (auto promise = takeEntry(uploads, contentHash, none))
        promise->reject(std::make_exception_ptr(std::runtime_error(message)));
}

bool BlobStore::downloadProgress(const std::string& contentHash, std::uint64_t done, std::uint64_t total)
{
    std::lock_guard lock(storeMutex);
    return recordProgress(downloads, contentHash, done, total);
}

bool BlobStore::uploadProgress(const std::string& contentHash, std::uint64_t done, std::uint64_t total)
{
    std::lock_guard lock(storeMutex);
    return recordProgress(uploads, contentHash, done, total);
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
    ++fetchLooks;
    if (isRegularFileAt(path))
        return future::detail::makeResolvedFuture(LocalDataRef{path});
    if (!running)
        return failedFuture<LocalDataRef>(std::make_exception_ptr(std::runtime_error(shuttingDown)));
    if (auto* download = findTransfer(downloads, record.contentHash))
    {
        // Woken only when this download leaves the list: thousands of waiting
        // fetches must not all look again at every other transfer's end.
        // Registered, so the store outlives the look that the wake-up runs;
        // at destruction every entry is failed, which wakes the waiter.
        auto registration = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTasks, nullptr);
        return download->fetchWaiters.wait().then([this, record, afterQueue, registration]
                                                  { return fetchOne(record, afterQueue); });
    }
    // The blob's own outcomes fail its future only; what throws above (the
    // existence test) fails a first pass as a whole.
    if (afterQueue)
        return failedFuture<LocalDataRef>(std::make_exception_ptr(std::runtime_error("Blob was not downloaded")));
    findOrAddDownload(record.contentHash);
    wakers.notifyAll(lock);
    lock.unlock();
    return fetchOne(record, true);
}

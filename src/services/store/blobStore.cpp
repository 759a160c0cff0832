// The blob store's files, reservations and records; the transfers live in
// blobTransfers.cpp, refresh and verification in blobVerify.cpp.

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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using future::detail::Future;
using namespace blobStoreInternal;

namespace blobStoreInternal
{

// Both names are checked before they are joined, so one that the checks refuse never becomes part
// of a path. A finished blob is <root>/<bucket>/<hash> plus blobSuffix; a file still being
// downloaded carries downloadSuffix after that, so the two never share a name.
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

bool isRegularFileAt(const std::string& path)
{
    std::error_code error;
    // Links are not followed, so a link to a regular file gives false.
    const auto status = fs::symlink_status(path, error);
    // Tested before the error code, which can be set for a missing file too. Absence is a plain
    // false, while another failure, such as denied access, throws and is not mistaken for an
    // absent blob.
    if (status.type() == fs::file_type::not_found)
        return false;
    if (error)
        throw fs::filesystem_error("status", path, error);
    return status.type() == fs::file_type::regular;
}

void makeBlobFolder(const std::string& folder)
{
    if (qdx::core::makePrivateFolder(folder))
        LOG_INFO("BlobStore: " << folder << " was open to other accounts; made private");
}

// Keeps the records whose hash was asked for and whose bucket id is valid, since that id becomes a
// folder name in makeBlobPath. Asked for A and B, an answer of A and C gives A alone and a dropped
// count of 1. A hash missing from the answer is no error here, so the result can be shorter than
// the request, or empty.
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

} // namespace blobStoreInternal

namespace
{

using qdx::core::Descriptor;

// A temporary file left by a failed finalisation: removed when it is still
// a regular file at its path (never whatever else may be there).
void removeTempFileIfThere(const std::string& path) noexcept
{
    // isRegularFileAt can throw, and this runs while another error is being passed on. Swallowing
    // the exception keeps that first error as the one the caller sees.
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
    // The size test goes first: for a text shorter than the suffix the subtraction would wrap
    // around.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isIdentifier(const std::string& text)
{
    // The round trip settles it: a text that parseUUID cannot read, or reads from another
    // spelling, does not print back as itself.
    return text.size() == 36 && qdx::core::parseUUID(text).toString() == text;
}

// "<identifier>.tmp" as makeTempPath names them, "<hash>.blob.download" and
// "<hash>.blob.download.<identifier>" as downloads name theirs.
bool isOwnLeftoverName(const std::string& name)
{
    // 64 is the length of a SHA-256 hash in hex and 36 that of an identifier. With the 14
    // characters of ".blob.download" the longest form has 64 + 14 + 1 + 36 = 115, and its dot sits
    // at index 78. The exact length is tested before any indexing, so the index and the substr
    // calls stay in range.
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
} // namespace

//==============================================================================
BlobStore::BlobStore(const std::shared_ptr<LocalDatabase>& db,
                     const std::shared_ptr<backendAPI::BackendAPI>& api, const std::string& root,
                     const qdx::core::RsaPublicKey& key)
    : database(db), backend(api), rootPath(root), publicKey(key)
{
    // Done before the pump is armed, so the scan does not run alongside this store's own
    // transfers.
    removeLeftovers();
    std::unique_lock lock(storeMutex);
    armPump(lock);
}

BlobStore::~BlobStore()
{
    {
        std::unique_lock lock(storeMutex);
        // Set before anyone is woken: notifyAll lets go of the mutex while continuations run, and
        // they must already find the store stopping.
        running = false;
        // The pump runs a last time and stays off.
        wakers.notifyAll(lock);
        // Failing every download wakes the fetches waiting for it; they look
        // again, see the store stopping and fail with "Shutting down".
        AsyncWakeList waitingFetches;
        // The front is taken afresh on each pass because failing a transfer changes the list. Both
        // loops end only because failDownload and failUpload take the entry they are given off its
        // list.
        while (!downloads.empty())
            failDownload(downloads.front().contentHash, shuttingDown, waitingFetches);
        while (!uploads.empty())
            failUpload(uploads.front().contentHash, shuttingDown);
        // Held back until both lists are empty. The mutex is released here, and a fetch woken
        // earlier could have looked at lists that were only partly failed.
        waitingFetches.notifyAll(lock);
        // Nothing will wake it again: a waiter still listed fails instead of
        // waiting for ever.
        wakers.failAll(lock, std::make_exception_ptr(std::runtime_error(shuttingDown)));
    }
    // Called after the lock's scope has ended, so a task that needs the store mutex to finish can
    // get it.
    pendingTasks.cancelAll();
}

// Deletes stale temporary and download files in the bucket folders, one level below the root. A
// file goes only if its name is one the store gives, it is a regular file and no link, and its
// last write lies before the cutoff. The age limit spares a file that another process may still be
// writing. File system errors lead to a warning at most, so they do not stop the constructor.
void BlobStore::removeLeftovers()
{
    std::error_code error;
    const auto rootStatus = fs::symlink_status(rootPath, error);
    // The root may not exist yet, as reserveBlob is what makes it; then there is nothing to clear.
    if (rootStatus.type() != fs::file_type::directory)
        return;
    const auto cutoff = fs::file_time_type::clock::now() - leftoverAge;
    // Written out because the ++ of a range-for throws on failure, while increment reports through
    // the error code and ends the loop.
    for (fs::directory_iterator bucket(rootPath, error), end; !error && bucket != end;
         bucket.increment(error))
    {
        // Each bucket has its own error code, so one unreadable folder does not end the walk over
        // the others. is_directory follows links, hence the separate is_symlink test.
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
            // The error has to be tested as well: when the time cannot be read, last_write_time
            // returns the smallest possible time, which would pass for older than any cutoff.
            if (fileError || written >= cutoff)
                continue;
            // remove gives false without an error when the file is already gone, so only a real
            // failure is logged.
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
        // The lock covers only the shared generator. Callers must not hold the store mutex, which
        // is not recursive.
        std::lock_guard lock(storeMutex);
        identifier = idGenerator.generate().toString();
    }
    return rootPath + "/" + bucketId + "/" + identifier + tempSuffix;
}

BlobStore::ReservedBlob BlobStore::reserveBlob(const std::string& bucketId)
{
    // Comes first because makeTempPath checks the bucket id, so a refused id leaves no folder
    // behind. The file itself is not made here: the caller writes it at the temporary path and
    // then passes the reservation to finalizeReservedBlob.
    auto tempPath = makeTempPath(bucketId);
    makeBlobFolder(rootPath);
    makeBlobFolder(rootPath + "/" + bucketId);
    return {bucketId, std::move(tempPath)};
}

future::detail::Future<Blob> BlobStore::finalizeReservedBlob(ReservedBlob&& reserved,
                                                             const std::string& contentType)
{
    // Registers the work before it starts. The empty lambdas given to finally exist only to hold
    // this pointer until the future settles.
    auto registration = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTasks, nullptr);
    const ReservedBlob blob = std::move(reserved);
    if (!isValidBucketId(blob.bucketId))
        return failedFuture<Blob>(std::make_exception_ptr(std::runtime_error("Invalid bucket id")))
            .finally([registration] {});

    // Three steps in a fixed order: hash the file, move it to the name the hash gives, then look
    // for or insert the record. With the file placed first, a failure in between leaves a file
    // without a record, not a new record without its file.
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
                                // Content finalised before already has a record, found by hash
                                // alone. One from another bucket is refused. Otherwise the stored
                                // record is returned unchanged, so its content type can differ
                                // from the one passed in.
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
    // True takes both the record and the file, since the record names the bucket the path needs.
    // An unknown hash therefore gives false, whereas a malformed one has already failed above.
    return database->tryGetBlob(contentHash)
        .then(
            [root = rootPath](std::optional<Blob> blob) {
                return blob && isRegularFileAt(makeBlobPath(root, blob->bucketId, blob->contentHash, false));
            });
}

//==============================================================================
future::detail::Future<std::vector<Blob>> BlobStore::getBlobs(std::vector<std::string> contentHashes)
{
    // One malformed hash fails the whole call before any lookup is made.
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
                // Asked for A, B and C with A and B stored, only C is left for the backend.
                // std::erase removes every copy, so a hash asked for twice and found once is not
                // missing.
                auto missing = wanted;
                for (const auto& found : local.blobs)
                    std::erase(missing, found.contentHash);
                if (missing.empty())
                    return future::detail::makeResolvedFuture(std::move(local.blobs));
                // Offline, one missing hash fails the whole call; the records found locally are
                // not returned on their own.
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
                                        // The captured vector is const in this lambda, so it is
                                        // copied before the rest is appended. Local records come
                                        // first and fetched ones after them, whatever order was
                                        // asked for, and a hash the backend did not supply is
                                        // simply absent.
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
                // getBlobs does not treat an absent hash as an error once the backend has
                // answered, so the empty result is turned into one here.
                if (blobs.empty())
                    throw std::runtime_error("Blob not found");
                return std::move(blobs.front());
            });
}

future::detail::Future<BlobStore::FileHash> BlobStore::computeHashOverFileAsync(const std::string& path)
{
    // The path is captured by value, as the caller's string may be gone by the time the task runs.
    return taskQueue.enqueueWithFuture([path] { return computeFileHash(path); });
}

// Returns only after both the file and its folder are synced, so the record that
// finalizeReservedBlob looks up or inserts next concerns a file already on disk under its final
// name.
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
BlobStore::FileHash computeFileHash(const std::string& path, std::size_t readBytes)
{
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info
    {
    };
    // The check is made on the open descriptor, not on the path, so the file examined is the file
    // read. The type test matters because a folder can be opened read-only too.
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error("Failed to open file");

    qdx::core::Sha256Context hash;
    // At least one byte: a zero-length read returns 0, which the loop below takes for the end of
    // the file, and any file would then hash as empty.
    std::vector<unsigned char> chunk(std::max<std::size_t>(readBytes, 1));
    std::uint64_t total = 0;
    while (const std::size_t n = qdx::core::readSome(file.fd, chunk.data(), chunk.size(), path))
    {
        hash.update(chunk.data(), n);
        // Counted from the bytes hashed and not taken from the file's status, so size and hash
        // describe the same data even if the file changes meanwhile.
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
        // High half first: the byte 0xA7 becomes "a7". The 32 bytes of a SHA-256 digest give the
        // 64 characters that isOwnLeftoverName counts on.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

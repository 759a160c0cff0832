#include "services/store/blobStore.h"

#include "core/logging.h"
#include "core/tempFiles.h"

#include <algorithm>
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
constexpr const char* tempSuffix = ".tmp";
constexpr const char* blobSuffix = ".blob";
constexpr const char* downloadSuffix = ".download";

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

// Closes a descriptor on every way out.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Asks the system to put the file's (or folder's) content on disk.
void syncPath(const std::string& path, int flags)
{
    Descriptor opened;
    opened.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (opened.fd < 0 || ::fsync(opened.fd) != 0)
        throw std::system_error(errno, std::generic_category(), "sync " + path);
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

// "<identifier>.tmp" as makeTempPath names them, and "<hash>.blob.download".
bool isOwnLeftoverName(const std::string& name)
{
    const std::string downloadTail = std::string(blobSuffix) + downloadSuffix;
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
                     const std::shared_ptr<backendAPI::BackendAPI>& api, const std::string& root)
    : database(db), backend(api), rootPath(root)
{
    removeLeftovers();
}

BlobStore::~BlobStore()
{
    {
        std::lock_guard lock(storeMutex);
        running = false;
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
    fs::create_directories(rootPath + "/" + bucketId);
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
                [db = database, root = rootPath, blob, contentType](const FileHash& hash) -> Future<Blob>
                {
                    // On the worker: the file goes under its hash before the record is looked at.
                    LocalDataTempRef temp(blob.tempPath);
                    moveIntoPlace(temp, makeBlobPath(root, blob.bucketId, hash.first, false));
                    return db->tryGetBlob(hash.first)
                        .then(
                            [db, bucketId = blob.bucketId, contentType,
                             hash](std::optional<Blob> existing) -> Future<Blob>
                            {
                                const auto size = static_cast<std::int64_t>(hash.second);
                                if (!existing)
                                    return db->insertLocalBlob(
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
    // The services, not the store, are captured: a lookup still running when
    // the store goes has what it needs.
    return database->bulkFetch(std::move(request))
        .then(
            [db = database, api = backend, wanted = std::move(contentHashes)](
                LocalDatabase::BulkFetchResult local) -> Future<std::vector<Blob>>
            {
                auto missing = wanted;
                for (const auto& found : local.blobs)
                    std::erase(missing, found.contentHash);
                if (missing.empty())
                    return future::detail::makeResolvedFuture(std::move(local.blobs));
                if (!api->isConnected())
                    throw std::runtime_error("Blob not found in local DB, and not connected to server.");

                backendAPI::FetchRequest remote;
                remote.blob = missing;
                return api->bulkFetch(std::move(remote))
                    .then(
                        [db, missing, found = std::move(local.blobs)](backendAPI::FetchResponse answer)
                        {
                            // Only what was asked for, under plain names, is stored: an answer
                            // may not replace other records or name paths outside the store.
                            std::vector<Blob> accepted;
                            std::size_t dropped = 0;
                            for (auto& blob : answer.blob)
                            {
                                const bool asked = std::find(missing.begin(), missing.end(),
                                                             blob.contentHash) != missing.end();
                                if (asked && isValidBucketId(blob.bucketId))
                                    accepted.push_back(std::move(blob));
                                else
                                    ++dropped;
                            }
                            if (dropped > 0)
                                LOG_WARNING("BlobStore: ignored "
                                            << dropped
                                            << " blob records of the backend's answer that "
                                               "were not asked for or have invalid names");
                            return db->insertRemoteBlobs(std::move(accepted))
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
    // Synced first: after a crash the name holds the whole file or nothing.
    syncPath(temp.path, 0);
    auto placed = qdx::core::moveTempFileIntoPlace(temp, finalPath);
    // The rename itself lives in the folder.
    syncPath(fs::path(finalPath).parent_path().string(), O_DIRECTORY);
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
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error("Failed to open file");

    qdx::core::Sha256Context hash;
    std::vector<unsigned char> chunk(std::max<std::size_t>(readBytes, 1));
    std::uint64_t total = 0;
    for (;;)
    {
        const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "read " + path);
        }
        if (n == 0)
            break;
        hash.update(chunk.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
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

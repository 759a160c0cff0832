#include "services/store/localContentLoader.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <tuple>

using future::detail::Future;

LocalContentLoader::LocalContentLoader(std::shared_ptr<LocalDatabase> db, std::shared_ptr<BlobStore> store)
    : database(std::move(db)), blobStore(std::move(store))
{
}

LocalContentLoader::~LocalContentLoader()
{
    pendingTasks.cancelAll();
}

Future<ContentLoader::ItemData> LocalContentLoader::getDataForItemRevision(const qdx::core::UUID& revisionId)
{
    // The loader, not its services, is captured: it outlives the steps (its
    // destruction waits for the registration), and a continuation destroyed
    // on the database's thread must never hold the database's last reference.
    return pendingTasks(database->getLibraryItemRevision(revisionId)
                            .then(
                                [this](LibraryItemRevision revision)
                                {
                                    auto file = blobStore->fetch(revision.dataHash);
                                    auto item = database->getLibraryItem(revision.item);
                                    return future::detail::joinAll(std::move(file), std::move(item))
                                        .then(
                                            [revision](std::tuple<LocalDataRef, LibraryItem> joined)
                                            {
                                                return ItemData{std::move(std::get<1>(joined)), revision,
                                                                std::move(std::get<0>(joined))};
                                            });
                                }));
}

Future<LocalDataRef> LocalContentLoader::fetchBlob(const std::string& contentHash)
{
    return pendingTasks(blobStore->fetch(contentHash));
}

Future<std::string> LocalContentLoader::loadTextForBlob(const std::string& hash)
{
    return pendingTasks(
        blobStore->fetch(hash).then([](const LocalDataRef& file) { return readLocalDataText(file); }));
}

Future<Blob> LocalContentLoader::createTextBlob(const std::string& bucketId, const std::string& contentType,
                                                const std::string& text)
{
    auto reserved = blobStore->reserveBlob(bucketId);
    // A short write (full disk, quota) must not be finalised under the hash
    // of what happened to reach the file: the count and both the writes and
    // the close are checked, and a failed file is taken away.
    std::FILE* file = std::fopen(reserved.tempPath.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("Failed to open file for writing: " + reserved.tempPath);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !flushed || !closed)
    {
        std::error_code ignored;
        std::filesystem::remove(reserved.tempPath, ignored);
        throw std::runtime_error("Failed to write file: " + reserved.tempPath);
    }
    return blobStore->finalizeReservedBlob(std::move(reserved), contentType);
}

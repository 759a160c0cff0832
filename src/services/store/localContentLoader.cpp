#include "services/store/localContentLoader.h"

#include "core/privateFiles.h"

#include <optional>
#include <stdexcept>
#include <system_error>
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
    // of what happened to reach the file: a file not written whole is
    // removed as the error leaves.
    {
        std::optional<qdx::core::ExclusiveFile> file;
        try
        {
            file.emplace(reserved.tempPath);
            file->write(text);
            file->keep();
        }
        catch (const std::system_error&)
        {
            throw std::runtime_error((file ? "Failed to write file: " : "Failed to open file for writing: ") +
                                     reserved.tempPath);
        }
    }
    return blobStore->finalizeReservedBlob(std::move(reserved), contentType);
}

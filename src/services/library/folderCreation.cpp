#include "services/library/folderCreation.h"

#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/localDatabase.h"

#include <stdexcept>

namespace fd = future::detail;
using qdx::core::UUID;

fd::Future<LibraryItemRevision> Library::createFolder(const std::string& name, const std::vector<UUID>& revisionIds,
                                                      LibraryItem::Type type)
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    const UUID user = *userId;

    LibraryItem item;
    item.id = idGenerator.generate();
    item.versionCounter = 0;
    item.createdBy = user;
    item.updatedBy = user;
    item.createdAt = now();
    item.updatedAt = item.createdAt;
    item.type = type;
    item.hidden = false;

    // The rest waits for the item row: a folder revision never names an
    // item that is not stored.
    return database->createOrUpdateLibraryItem(item).then(
        [this, guard = lifetime.ref(), name, revisionIds, user](LibraryItem&& stored)
        {
            return guard(
                [&]
                {
                    const auto folder =
                        newFolderData(name, revisionIds, makeReplicaName(stored.id), [this] { return now(); });
                    return saveFolderData(contentLoader, database, folder, idGenerator, user, stored);
                });
        });
}

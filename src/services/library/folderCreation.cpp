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

    return database->createOrUpdateLibraryItem(item).then(
        [this, guard = lifetime.ref(), name, revisionIds, user,
         replicaName = replicaId ? std::optional(item.id.toString() + "@" + *replicaId) : std::nullopt](LibraryItem&& stored)
        {
            return guard(
                [&]
                {
                    if (!replicaName)
                        throw std::runtime_error("Replica ID not set");
                    const auto folder = newFolderData(name, revisionIds, *replicaName, [this] { return now(); });
                    return saveFolderData(contentLoader, database, folder, idGenerator, user, stored);
                });
        });
}

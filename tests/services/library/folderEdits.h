#pragma once

// Folder edits made the way an installation makes them, below the library's
// own operations: load a folder revision, change its data with a generator
// under the installation's replica name, save a new revision, and rewrite
// the folders above it. For states that the tests need on one side or the
// other (a second installation's edits, a factory folder's new revision).

#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/library/folderData.h"
#include "services/library/libraryTransfer.h"
#include "services/store/contentLoader.h"
#include "services/store/localDatabase.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace libraryTest
{

using FolderChange = std::function<void(FolderData&, DotGenerator&)>;

struct FolderEditor
{
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<ContentLoader> contentLoader;
    qdx::core::UUID user;
    std::string site; // the installation's replica id
    qdx::core::UUIDv7Generator ids{};

    FolderData load(const qdx::core::UUID& revisionId)
    {
        return loadFolderData(contentLoader, database->getLibraryItemRevision(revisionId).wait()).wait();
    }

    // A new revision of item (which the editing user must own) holding
    // folder changed by change, under the item's replica name.
    LibraryItemRevision save(FolderData folder, const LibraryItem& item, const FolderChange& change)
    {
        DotGenerator generator{folder.dotContext, item.id.toString() + "@" + site};
        change(folder, generator);
        folder.dotContext = generator.context;
        return saveFolderData(contentLoader, database, folder, ids, user, item).wait();
    }

    // A new revision of the folder revision's own item.
    LibraryItemRevision edit(const qdx::core::UUID& revisionId, const FolderChange& change)
    {
        const auto revision = database->getLibraryItemRevision(revisionId).wait();
        const auto item = database->getLibraryItem(revision.item).wait();
        return save(loadFolderData(contentLoader, revision).wait(), item, change);
    }

    // The change at the folder the path names from root, then new revisions
    // of every folder above it, each entry on the way referring to its
    // child's new revision. Returns the new root revision.
    LibraryItemRevision editAt(const qdx::core::UUID& root, const LibraryPath& path, const FolderChange& change,
                               std::size_t depth = 0)
    {
        if (depth == path.size())
            return edit(root, change);
        const auto folder = load(root);
        const auto entry = std::find_if(folder.entries.begin(), folder.entries.end(),
                                        [&](const FolderEntry& e) { return e.key == path[depth]; });
        if (entry == folder.entries.end())
            throw std::runtime_error("folder edit: no entry on the path");
        const auto child = editAt(entry->revisionId, path, change, depth + 1);
        return edit(root, [&](FolderData& f, DotGenerator& g) { replaceEntry(f, g, path[depth], child.id); });
    }

    // The local user root moved to the revision (created when absent).
    void setRoot(const qdx::core::UUID& revision)
    {
        const auto stored = database->getUserLibraryRoot(user).wait();
        database->bulkUpdate({.userRoots = {{user, stored ? stored->versionCounter : 0u, revision}}}).wait();
    }

    std::optional<qdx::core::UUID> root()
    {
        const auto stored = database->getUserLibraryRoot(user).wait();
        return stored ? stored->rootItemRevision : std::nullopt;
    }
};

// Changes, for tables of edits.
inline FolderChange insertAtEnd(std::vector<qdx::core::UUID> revisions)
{
    return [revisions](FolderData& f, DotGenerator& g) { insertEntries(f, g, InsertTarget{}, revisions); };
}
inline FolderChange insertBefore(Dot anchor, std::vector<qdx::core::UUID> revisions)
{
    return [anchor, revisions](FolderData& f, DotGenerator& g)
    { insertEntries(f, g, InsertTarget{{}, anchor, LibraryInsertLocation::Before}, revisions); };
}
inline FolderChange rename(std::string name)
{
    return [name](FolderData& f, DotGenerator& g) { setNameAndDescription(f, g, name, std::nullopt); };
}

} // namespace libraryTest

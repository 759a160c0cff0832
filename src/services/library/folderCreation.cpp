/*
 * Creates folders and edits the entries that folders hold, giving items new revisions on the way.
 * Edits of an entry are queued through enqueueOperation, then run as a callback of runFolderEdit,
 * which hands over the folder's working FolderData and a DotGenerator to draw changes from.
 * changeInfo, publish and unpublish share reviseEntryItem: it finds the entry, has a callback
 * build and store the next revision, and re-points the entry at it. Storing comes before
 * re-pointing, so a folder names a revision only once it has been stored. The root folder has no
 * parent entry, so changeInfo sends it through runRootEdit instead.
 */
#include "services/library/folderCreation.h"

#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/localDatabase.h"

#include <algorithm>
#include <stdexcept>

namespace fd = future::detail;
using qdx::core::UUID;

// Writes the item row, then builds the first document and saves it in the continuation. The user
// check throws straight from the call, before there is a future to carry the error. Nothing here
// goes through enqueueOperation, so newFolder can wait for the result inside its own queued
// operation.
fd::Future<LibraryItemRevision> Library::createFolder(const std::string& name, const std::vector<UUID>& revisionIds,
                                                      LibraryItem::Type type)
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    // Copied now, so the continuation saves under the user who was checked here even if userId
    // changes before it runs.
    const UUID user = *userId;

    LibraryItem item;
    item.id = idGenerator.generate();
    item.versionCounter = 0;
    item.createdBy = user;
    item.updatedBy = user;
    item.createdAt = now();
    // Copied rather than read from the clock again, so a new item has exactly equal creation and
    // update times.
    item.updatedAt = item.createdAt;
    item.type = type;
    item.hidden = false;

    // The rest waits for the item row: a folder revision never names an
    // item that is not stored.
    return database->createOrUpdateLibraryItem(item).then(
        [this, guard = lifetime.ref(), name, revisionIds, user](LibraryItem&& stored)
        {
            // The inner lambda borrows the captures and the stored row by reference, so it has to
            // run before this continuation returns.
            return guard(
                [&]
                {
                    // The replica name comes from the stored item's id, and the name register
                    // reads the Library's own clock instead of newFolderData's default. With two
                    // revision ids the document holds the name at (0, 1) and entries keyed (0, 2)
                    // and (0, 3).
                    const auto folder =
                        newFolderData(name, revisionIds, makeReplicaName(stored.id), [this] { return now(); });
                    return saveFolderData(contentLoader, database, folder, idGenerator, user, stored);
                });
        });
}

//==============================================================================
// Edits of folders and of the items in them.

namespace
{
bool creationIsFolderType(LibraryItem::Type type)
{
    return type == LibraryItem::Type::Root || type == LibraryItem::Type::Folder;
}

// Publishing and unpublishing are for the user's own items, never folders;
// `verb` names which in the refusal.
void checkPublishable(const LibraryItem& item, const std::optional<UUID>& userId, const std::string& verb)
{
    // Must stay ahead of the owner comparison, which dereferences userId.
    if (!userId)
        throw std::runtime_error("User ID not set");
    if (item.createdBy != *userId)
        throw std::runtime_error("Cannot " + verb + " item created by another user");
    // With the verb "publish" the refusal reads "Can only publish items, not folders"; Root is
    // refused as well as Folder.
    if (creationIsFolderType(item.type))
        throw std::runtime_error("Can only " + verb + " items, not folders");
}

LibraryPath creationChildPath(const LibraryPath& folder, const Dot& key)
{
    LibraryPath path = folder;
    path.push_back(key);
    return path;
}
} // namespace

// Creates an empty folder and inserts its first revision as one entry, then gives back the path of
// that entry. For After with path {a, b}, the folder edited is {a}, the new entry goes behind b,
// and the result is {a, new key}.
fd::Future<LibraryPath> Library::newFolder(const LibraryPath& path, const std::string& name,
                                           LibraryInsertLocation location)
{
    return enqueueOperation(
        [this, path, name, location]
        {
            // Worked out inside the operation, so the "Invalid library path" error for an empty
            // path with Before or After is raised there and not at the call.
            const InsertTarget target = makeInsertTarget(path, location);
            // Filled in by the edit callback through a reference. It is assigned, not appended to,
            // so if the edit runs again the path of the last run stands.
            LibraryPath created;
            runFolderEdit({target.folderPath, std::nullopt,
                           [&](FolderData& folder, DotGenerator& generator)
                           {
                               // Only once the walk has reached the folder: a
                               // path that leads nowhere creates nothing.
                               const auto first = createFolder(name, {}, LibraryItem::Type::Folder).wait();
                               const auto keys = insertEntries(folder, generator, target, {first.id});
                               // One revision id went in, so insertEntries gave exactly one key
                               // and front() is valid.
                               created = creationChildPath(target.folderPath, keys.front());
                           }});
            return created;
        });
}

// The last key of the path names the entry and the rest its folder. Whether the entry is still
// there is not checked in the callback: setEntryProperties writes properties for a key with no
// entry too.
fd::Future<void> Library::setFolderEntryProperties(const LibraryPath& path, bool isProtected,
                                                   const std::optional<std::string>& systemName)
{
    return enqueueOperation(
        [this, path, isProtected, systemName]
        {
            const auto split = splitLibraryPath(path);
            const Dot key = split.second;
            runFolderEdit({split.first, std::nullopt, [&](FolderData& folder, DotGenerator& generator) {
                               setEntryProperties(folder, generator, key, isProtected, systemName,
                                                  [this] { return now(); });
                           }});
        });
}

// Makes and stores the next revision of an item, but leaves the folder that holds it alone;
// re-pointing the entry or the root is up to the caller. The sign-in and owner checks come before
// either branch writes anything.
LibraryItemRevision Library::modifyItem(const LibraryItemRevision& revision, const std::string& name,
                                        const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    const auto item = database->getLibraryItem(revision.item).wait();
    if (!userId)
        throw std::runtime_error("User ID not set");
    if (item.createdBy != *userId)
        throw std::runtime_error("Cannot modify item created by another user");

    if (!creationIsFolderType(item.type))
    {
        // Metadata is replaced as a whole, not merged: passing none leaves the new revision
        // without any.
        auto next = prepareNewRevision(revision, item);
        next.name = name;
        next.metadata = metadata;
        return database->createOrUpdateLibraryItemRevision(next).wait();
    }

    // A folder's name, description and tags live in its document; its
    // revision is made from that, so default parameters have no place there.
    auto folder = loadFolderData(contentLoader, revision).wait();
    // The generator works on a copy of the folder's context, so the dots drawn below are missing
    // from the folder until the copy is assigned back before saving.
    DotGenerator generator{folder.dotContext, makeReplicaName(item.id)};
    const RegisterClock clock = [this] { return now(); };
    // A missing description is still a write: the register is stamped anew and holds no text,
    // which clears the earlier description.
    setNameAndDescription(folder, generator, name, metadata ? metadata->description : std::nullopt, clock);
    // Absent tags mean "no tags", not "leave as they are", so a caller changing just the name must
    // pass the current tags along.
    if (metadata && metadata->tags)
        setTags(folder, generator, *metadata->tags);
    else
        removeAllTags(folder, generator);
    // Has to precede the save. Otherwise the document would hold a name dot its own context does
    // not contain, which FolderData::checkIntegrity rejects.
    folder.dotContext = generator.context;
    return saveFolderData(contentLoader, database, folder, idGenerator, *userId, item).wait();
}

// Gives the item behind one entry a new revision. The callback receives the current revision and
// must return one that it has already stored, since with storeTwice false nothing here stores it.
// The entry keeps its key and place, so the path stays usable afterwards.
LibraryItemRevision
Library::reviseEntryItem(const LibraryPath& path,
                         const std::function<LibraryItemRevision(const LibraryItemRevision&)>& make,
                         bool storeTwice)
{
    const auto split = splitLibraryPath(path);
    const Dot key = split.second;
    // Lives outside the edit so that it can be returned; a repeated run overwrites it, leaving the
    // revision the last run put in the folder.
    LibraryItemRevision made;
    runFolderEdit({split.first, key,
                   [&](FolderData& folder, DotGenerator& generator)
                   {
                       if (!userId)
                           throw std::runtime_error("User ID not set");
                       const auto entry = std::find_if(folder.entries.begin(), folder.entries.end(),
                                                       [&](const FolderEntry& e) { return e.key == key; });
                       // An entry that has gone would leave the new revision
                       // named by no folder, and the caller nothing to go on.
                       if (entry == folder.entries.end())
                           throw std::runtime_error("Entry not found in folder");
                       // Read from the entry inside the edit, so the new revision builds on what
                       // the folder names at that moment and not on something the caller saw
                       // earlier.
                       const auto current = getItemRevision(entry->revisionId, true).wait();
                       made = make(current);
                       // Writes the revision the callback has stored once more, under the same id.
                       // publish and unpublish ask for this, changeInfo does not.
                       if (storeTwice)
                           database->createOrUpdateLibraryItemRevision(made).wait();
                       replaceEntry(folder, generator, key, made.id);
                   }});
    return made;
}

// Path and root cases share one callback around modifyItem, so both get the same owner check and
// the same treatment of folders. They differ in what is re-pointed afterwards: an entry of the
// parent folder, or the root.
fd::Future<LibraryItemRevision>
Library::changeInfo(const LibraryPath& path, const std::string& name,
                    const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    return enqueueOperation(
        [this, path, name, metadata]
        {
            // Borrows the operation's own copies of name and metadata, which works because both
            // uses finish before the operation returns.
            auto make = [&](const LibraryItemRevision& current)
            { return modifyItem(current, name, metadata); };
            if (!path.empty())
                return reviseEntryItem(path, make, false);

            // The root folder itself: no folder holds it, so there is no walk,
            // no protection and no entry to re-point.
            LibraryItemRevision made;
            runRootEdit(
                [&](const UUID& root)
                {
                    made = make(getItemRevision(root, true).wait());
                    // The id handed back is that of the new root revision, the counterpart of
                    // replaceEntry in the other branch.
                    return made.id;
                });
            return made;
        });
}

// Stores a published revision with the given name and metadata, and points the entry at it. The
// item row is read again inside the edit because ownership and type are kept there, not in the
// revision.
fd::Future<LibraryItemRevision> Library::publish(const LibraryPath& path, const std::string& name,
                                                 const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    return enqueueOperation(
        [this, path, name, metadata]
        {
            return reviseEntryItem(
                path,
                [&](const LibraryItemRevision& current)
                {
                    const auto item = database->getLibraryItem(current.item).wait();
                    // Runs before the next revision is prepared, so a refusal leaves the database
                    // and the folder untouched.
                    checkPublishable(item, userId, "publish");
                    auto next = prepareNewRevision(current, item);
                    next.name = name;
                    next.published = true;
                    next.metadata = metadata;
                    return database->createOrUpdateLibraryItemRevision(next).wait();
                },
                true);
        });
}

// Unlike publish, takes no name or metadata: beyond what prepareNewRevision sets, the published
// flag is all that is changed. The item gets a further revision; the one that was published is not
// edited.
fd::Future<LibraryItemRevision> Library::unpublish(const LibraryPath& path)
{
    return enqueueOperation(
        [this, path]
        {
            return reviseEntryItem(
                path,
                [&](const LibraryItemRevision& current)
                {
                    const auto item = database->getLibraryItem(current.item).wait();
                    checkPublishable(item, userId, "unpublish");
                    auto next = prepareNewRevision(current, item);
                    next.published = false;
                    return database->createOrUpdateLibraryItemRevision(next).wait();
                },
                true);
        });
}

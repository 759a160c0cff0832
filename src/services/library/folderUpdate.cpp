/*
 * Library edits are applied by rewriting the chain of folders from the user's root down to the
 * edited one and then pointing the user's root record at the new chain. Each public operation
 * queues a closure that turns its paths into a FolderEdit; runFolderEdit hands it to
 * updateFolderAlongPath, which descends by reading, applies the change in the deepest folder and
 * saves new revisions on the way back up. The root record is written last, under the counter read
 * before the descent, so a competing commit makes the whole edit run again. Edit callbacks must
 * therefore tolerate being called more than once.
 */
#include "services/library/folderUpdate.h"

#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/contentLoader.h"
#include "services/store/localDatabase.h"

#include <set>
#include <stdexcept>

using qdx::core::UUID;

namespace
{
bool updateIsFolderType(LibraryItem::Type type)
{
    return type == LibraryItem::Type::Root || type == LibraryItem::Type::Folder;
}

// Returns a pointer into folder.entries, or null when no entry has the key. The pointer must be
// used before the entries are changed.
const FolderEntry* updateFindEntry(const FolderData& folder, const Dot& key)
{
    for (const auto& entry : folder.entries)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

// The loader a folder save writes through: reports the document's blob write
// and, once that is stored, the revision write that follows it, so that the
// write order of an edit can be observed and broken at each step.
class FolderUpdateWriteLoader final : public ContentLoader
{
public:
    using Note = std::function<void(bool blobStored)>;

    // The wrapped loader is held by reference and must outlive this object; the note is held by
    // value.
    FolderUpdateWriteLoader(ContentLoader& loader, Note noteIn) : inner(loader), note(std::move(noteIn)) {}

    future::detail::Future<ItemData> getDataForItemRevision(const UUID& revisionId) override
    {
        return inner.getDataForItemRevision(revisionId);
    }
    future::detail::Future<LocalDataRef> fetchBlob(const std::string& contentHash) override
    {
        return inner.fetchBlob(contentHash);
    }
    future::detail::Future<std::string> loadTextForBlob(const std::string& hash) override
    {
        return inner.loadTextForBlob(hash);
    }
    future::detail::Future<Blob> createTextBlob(const std::string& bucketId, const std::string& contentType,
                                                const std::string& text) override
    {
        // Called before the inner write starts, so a note that throws here leaves the blob
        // unwritten.
        note(false);
        return inner.createTextBlob(bucketId, contentType, text)
            .then(
                [note = note](Blob&& blob)
                {
                    // Reached only once the inner write has delivered its blob. The note is
                    // captured by copy, so this step does not depend on the wrapper still
                    // existing.
                    note(true);
                    return std::move(blob);
                });
    }

private:
    ContentLoader& inner;
    Note note;
};
} // namespace

//==============================================================================
// The pipeline.

std::string Library::makeReplicaName(const UUID& itemId) const
{
    if (!replicaId)
        throw std::runtime_error("Replica ID not set");
    // The name joins item and installation, so two folders edited on one installation count their
    // dots under different replicas. A forked folder gets a new name too, because its id is
    // replaced before this is called.
    return itemId.toString() + "@" + *replicaId;
}

// Copies the given revision, including the item it belongs to, and gives the copy a fresh id,
// counter, author and times. Nothing is stored here. Items of other users are refused.
LibraryItemRevision Library::prepareNewRevision(const LibraryItemRevision& revision, const LibraryItem& item)
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    if (item.createdBy != *userId)
        throw std::runtime_error("Tried to prepare a new revision of item created by another user");
    LibraryItemRevision next = revision;
    next.id = idGenerator.generate();
    next.versionCounter = 0;
    next.createdBy = next.updatedBy = *userId;
    next.createdAt = next.updatedAt = now();
    return next;
}

// Returns true when the item was turned into a fork. Only the passed object is changed; storing it
// is left to the caller, which must do so before a revision refers to the new id.
bool Library::prepareFolderItem(LibraryItem& item, bool mayFork)
{
    if (!updateIsFolderType(item.type))
        throw std::runtime_error("Library path contains a non-folder item");
    if (!userId)
        throw std::runtime_error("User ID not set");
    // The user's own folder keeps its id, counter and times, and its next revision is added to the
    // same item.
    if (item.createdBy == *userId)
        return false;
    // The caller allows a fork for the root and for a child whose key has a system name in its
    // parent. Other foreign folders stop the edit here, before anything has been written.
    if (!mayFork)
        throw std::runtime_error("Cannot modify folder created by another user");
    // The fork takes the foreign folder's place in its parent; the foreign
    // item and its revisions stay as they are.
    item.id = idGenerator.generate();
    item.versionCounter = 0;
    item.createdBy = item.updatedBy = *userId;
    item.createdAt = item.updatedAt = now();
    item.hidden = false;
    return true;
}

void Library::setUserRootRevision(const std::optional<UUID>& rootRevision)
{
    withOCCRetry(
        [&]
        {
            if (!userId)
                throw std::runtime_error("User ID not set");
            // Read again in every attempt, so that a retry writes under the current counter. A
            // user without a record starts with counter 0 and no root.
            const auto found = database->bulkFetch({.userIds = {*userId}}).wait();
            UserLibraryRoot record =
                found.userRoots.empty() ? UserLibraryRoot{*userId, 0, std::nullopt} : found.userRoots.front();
            record.rootItemRevision = rootRevision;
            database->bulkUpdate({.userRoots = {record}}).wait();
            reloadRoot();
        },
        retryPacing());
    // Outside the retried part: listeners hear of the change once, however many attempts it took,
    // and not at all if an exception ends the retries.
    signalRootChanged();
}

// One attempt at an edit. The new folder revisions are stored by rewrite before the root record
// names them, so if the last write fails the old root stays in force and the new revisions are
// merely unreferenced.
void Library::modifyUserRoot(const std::function<UUID(const UUID&)>& rewrite)
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    auto record = database->getUserLibraryRoot(*userId).wait();
    if (!record)
        throw std::runtime_error("User not found in local database");
    if (!record->rootItemRevision)
        throw std::runtime_error("Root not set for user");
    record->rootItemRevision = rewrite(*record->rootItemRevision);
    beforeEditWrite(EditWrite::UserRoot);
    // Under the counter read above: a root stored in between by anybody else
    // fails this with OCCRetryTransactionException, and the edit reruns.
    database->bulkUpdate({.userRoots = {*record}}).wait();
    reloadRoot();
}

// Returns the id of the new revision for the folder at this depth. For the path {a, b}, depth 0 is
// the root, depth 1 the folder at a and depth 2 the folder at b, where the change is applied. Then
// b is saved, a is saved with its entry for b replaced, and the root is saved with its entry for a
// replaced: three new revisions, the root's id being returned last.
UUID Library::updateFolderAlongPath(const UUID& revisionId, std::uint32_t depth, bool mayFork,
                                    const FolderEdit& edit)
{
    const auto revision = getItemRevision(revisionId, true).wait();
    auto item = database->getLibraryItem(revision.item).wait();
    // Must come before the generator is made, since a fork changes item.id and the replica name is
    // built from it.
    const bool forked = prepareFolderItem(item, mayFork);
    auto folder = loadFolderData(contentLoader, revision).wait();
    DotGenerator generator{folder.dotContext, makeReplicaName(item.id)};

    // An empty folder path is equal to depth 0 at once, so the edit applies to the root itself.
    if (depth == edit.folderPath.size())
    {
        // Checked against the state just loaded, so an entry that became protected since an
        // earlier attempt is still refused. Edits that only insert pass no guarded key.
        if (edit.guardedKey && folder.isProtected(*edit.guardedKey))
            throw std::runtime_error("Cannot modify protected item");
        edit.change(folder, generator);
    }
    else
    {
        const Dot& key = edit.folderPath[depth];
        const FolderEntry* child = updateFindEntry(folder, key);
        // Nothing has been written yet: writes happen on the way back up.
        if (!child)
            throw std::runtime_error("Library path not found");
        // The child's right to fork is decided by this folder, which knows whether the key has a
        // system name. The child pointer is last used here, before replaceEntry changes the
        // entries.
        const UUID childRevision =
            updateFolderAlongPath(child->revisionId, depth + 1, folder.hasSystemName(key), edit);
        replaceEntry(folder, generator, key, childRevision);
    }
    // The generator worked on its own context. Without copying it back, the folder would be saved
    // with dots its context does not contain.
    folder.dotContext = generator.context;

    if (forked)
    {
        // A fork's item is stored ahead of its first revision, which refers to it. The stored item
        // is taken back, so the save below continues from the record as the database now holds it.
        beforeEditWrite(EditWrite::ForkItem);
        item = database->createOrUpdateLibraryItem(item).wait();
    }
    if (!userId)
        throw std::runtime_error("User ID not set");
    // The wrapper reports false ahead of the blob write and true between the blob and the
    // revision, which become the two edit steps passed to beforeEditWrite.
    auto loader = std::make_shared<FolderUpdateWriteLoader>(
        *contentLoader, [this, guard = lifetime.ref()](bool blobStored)
        { guard([&] { beforeEditWrite(blobStored ? EditWrite::FolderRevision : EditWrite::FolderBlob); }); });
    return saveFolderData(loader, database, folder, idGenerator, *userId, item).wait().id;
}

void Library::bindForTests(std::optional<UUID> user, std::optional<std::string> replica)
{
    // Passing nullopt for either value makes the operations that need it throw, as when it has not
    // been set.
    userId = std::move(user);
    replicaId = std::move(replica);
}

void Library::runRootEdit(const std::function<UUID(const UUID&)>& rewrite)
{
    // The rewrite is called again from the current root after a counter conflict, so it must not
    // carry results over from a failed attempt. The signal follows the commit.
    withOCCRetry([&] { modifyUserRoot(rewrite); }, retryPacing());
    signalRootChanged();
}

void Library::runFolderEdit(const FolderEdit& edit)
{
    // The root is entered with permission to fork, so a user whose root belongs to somebody else
    // gets an own copy on the first edit.
    runRootEdit([&](const UUID& root) { return updateFolderAlongPath(root, 0, true, edit); });
}

//==============================================================================
// The entry operations.

namespace
{
// Every id stored locally, else "Library item revision not found": a folder
// naming a revision this database lacks could never be uploaded, and every
// later sync would fail on it.
void updateRequireStored(LocalDatabase& database, const std::vector<UUID>& ids)
{
    if (ids.empty())
        return;
    // Sets make repeated ids harmless: for {a, a, b} both sides become {a, b}, where comparing the
    // number of rows with the number of ids would fail.
    const std::set<UUID> wanted(ids.begin(), ids.end());
    const auto found =
        database.bulkFetch({.revisionIds = std::vector<UUID>(wanted.begin(), wanted.end())}).wait();
    std::set<UUID> stored;
    for (const auto& revision : found.revisions)
        stored.insert(revision.id);
    if (stored != wanted)
        throw std::runtime_error("Library item revision not found");
}

LibraryPath updateChildPath(const LibraryPath& folder, const Dot& key)
{
    LibraryPath path;
    path.reserve(folder.size() + 1);
    path.assign(folder.begin(), folder.end());
    path.push_back(key);
    return path;
}

// Throws where updateFindEntry returns null. The reference points into folder.entries and is
// subject to the same limit on its use.
const FolderEntry& updateRequireEntry(const FolderData& folder, const Dot& key)
{
    const FolderEntry* entry = updateFindEntry(folder, key);
    if (!entry)
        throw std::runtime_error("Entry not found in folder");
    return *entry;
}
} // namespace

std::vector<LibraryPath> Library::insertMultipleNow(const LibraryPath& path,
                                                    const std::vector<UUID>& revisionIds,
                                                    LibraryInsertLocation location)
{
    // The target and the stored revisions are checked once, ahead of the retried edit; the folders
    // themselves are loaded again in each attempt.
    const InsertTarget target = makeInsertTarget(path, location);
    updateRequireStored(*database, revisionIds);
    std::vector<LibraryPath> paths;
    runFolderEdit({target.folderPath, std::nullopt,
                   [&](FolderData& folder, DotGenerator& generator)
                   {
                       // A rerun would otherwise append to the paths of the failed attempt: two
                       // ids and one conflict would give four paths, two of them with keys that
                       // were never committed.
                       paths.clear();
                       for (const auto& key : insertEntries(folder, generator, target, revisionIds))
                           paths.push_back(updateChildPath(target.folderPath, key));
                   }});
    return paths;
}

future::detail::Future<std::vector<LibraryPath>> Library::insertMultiple(const LibraryPath& path,
                                                                         const std::vector<UUID>& revisionIds,
                                                                         LibraryInsertLocation location)
{
    // The arguments are captured by value, because the closure may run after the caller's
    // references have gone.
    return enqueueOperation([this, path, revisionIds, location]
                            { return insertMultipleNow(path, revisionIds, location); });
}

future::detail::Future<LibraryPath> Library::insert(const LibraryPath& path, const UUID& revisionId,
                                                    LibraryInsertLocation location)
{
    return enqueueOperation([this, path, revisionId, location]
                            { return insertMultipleNow(path, {revisionId}, location).front(); });
}

future::detail::Future<void> Library::replace(const LibraryPath& path, const UUID& revisionId)
{
    return enqueueOperation(
        [this, path, revisionId]
        {
            // The path {a, b, c} splits into the folder {a, b} and the key c; the edit descends to
            // that folder and guards c.
            const auto split = splitLibraryPath(path);
            const LibraryPath& folderPath = split.first;
            const Dot key = split.second;
            updateRequireStored(*database, {revisionId});
            runFolderEdit({folderPath, key,
                           [&](FolderData& folder, DotGenerator& generator)
                           {
                               // Replacing an entry that has gone would leave the
                               // caller's new revision reachable from nowhere.
                               updateRequireEntry(folder, key);
                               replaceEntry(folder, generator, key, revisionId);
                           }});
        });
}

future::detail::Future<void> Library::remove(const LibraryPath& path)
{
    return enqueueOperation(
        [this, path]
        {
            const auto split = splitLibraryPath(path);
            const LibraryPath& folderPath = split.first;
            const Dot key = split.second;
            // Unlike in replace, the entry is not required to be present before the call.
            runFolderEdit({folderPath, key, [key](FolderData& folder, DotGenerator& generator) {
                               removeEntry(folder, generator, key);
                           }});
        });
}

future::detail::Future<void> Library::move(const LibraryPath& from, const LibraryPath& to,
                                           LibraryInsertLocation location)
{
    // Within one folder a move is a single edit. Between folders it is two commits, the insertion
    // first and the removal second, so an interruption between them leaves the entry in both
    // folders instead of losing it.
    return enqueueOperation(
        [this, from, to, location]
        {
            const auto split = splitLibraryPath(from);
            const LibraryPath& sourcePath = split.first;
            const Dot key = split.second;
            getEntryForPathNow(from, false);
            const InsertTarget target = makeInsertTarget(to, location);
            if (!userId)
                throw std::runtime_error("User ID not set");
            // Refuses moving {a} into {a} or into {a, b}. Inserting there would save a new
            // revision of a, the very entry being moved, and the removal below would then find it
            // changed.
            if (libraryPathStartsWith(target.folderPath, from))
                throw std::runtime_error("Cannot move folder into itself");

            if (sourcePath == target.folderPath)
            {
                runFolderEdit({sourcePath, key,
                               [&](FolderData& folder, DotGenerator& generator)
                               {
                                   updateRequireEntry(folder, key);
                                   moveEntry(folder, generator, key, target);
                               }});
                return;
            }

            // The moved entry as the source folder stores it under the root
            // this run starts from: the tree may not show what another
            // process committed since it was loaded.
            UUID movedRevision;
            runRootEdit(
                [&](const UUID& root)
                {
                    UUID folderRevision = root;
                    // Walks down by reading only, and ends at the source folder or by throwing. An
                    // empty source path stops at the root in the first round.
                    for (std::size_t depth = 0;; ++depth)
                    {
                        const auto revision = getItemRevision(folderRevision, true).wait();
                        const auto item = database->getLibraryItem(revision.item).wait();
                        if (!updateIsFolderType(item.type))
                            throw std::runtime_error("Library path contains a non-folder item");
                        const auto folder = loadFolderData(contentLoader, revision).wait();
                        if (depth == sourcePath.size())
                        {
                            // The insertion below has no guarded key, so the check is made here.
                            // Otherwise a protected entry would be copied to the target first and
                            // only its removal refused.
                            if (folder.isProtected(key))
                                throw std::runtime_error("Cannot modify protected item");
                            // Assigned anew in each attempt, so after the commit it holds the
                            // revision that was actually inserted. The removal below compares
                            // against it.
                            movedRevision = updateRequireEntry(folder, key).revisionId;
                            break;
                        }
                        const FolderEntry* child = updateFindEntry(folder, sourcePath[depth]);
                        if (!child)
                            throw std::runtime_error("Library path not found");
                        folderRevision = child->revisionId;
                    }
                    // Starts from the same root the moved revision was read from, so a commit by
                    // anybody else in between fails the counter check and both steps run again.
                    return updateFolderAlongPath(
                        root, 0, true,
                        {target.folderPath, std::nullopt, [&](FolderData& folder, DotGenerator& generator) {
                             insertEntries(folder, generator, target, {movedRevision});
                         }});
                });
            betweenMoveCommits();

            // The source entry goes only while it still shows the revision
            // that was moved; a newer one stays, in both folders, rather than
            // become reachable from nowhere.
            runFolderEdit({sourcePath, key,
                           [&](FolderData& folder, DotGenerator& generator)
                           {
                               // The root has been read again by now. The insertion cannot have
                               // altered this entry, since targets inside it were refused above,
                               // so a different revision means another change.
                               const FolderEntry* entry = updateFindEntry(folder, key);
                               // Thrown inside the deepest folder, before any write of this second
                               // edit; the insertion already committed stays. An entry that has
                               // gone is no conflict and passes on to removeEntry.
                               if (entry && entry->revisionId != movedRevision)
                                   throw std::runtime_error("Entry changed while being moved");
                               removeEntry(folder, generator, key);
                           }});
        });
}

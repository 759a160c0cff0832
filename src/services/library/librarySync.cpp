/*
 * Brings the user's local library and the backend's copy together by reading, merging and
 * rewriting root revisions. Each synchronisation checks the user id, shows its progress through a
 * scope object and runs one attempt function under withOCCRetry, so an attempt has to be
 * repeatable from its first line. Within an attempt the steps wait for their futures one after
 * another: records and blobs move first, root records are written after them. Reconciliation works
 * on revisions already in the local database and descends the folder tree by handing itself to the
 * folder merge as a callback.
 */
#include "services/library/librarySync.h"

#include "core/logging.h"
#include "services/backend/backendAPI.h"
#include "services/library/folderMerge.h"
#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/localDatabase.h"

#include <stdexcept>

namespace fd = future::detail;
using qdx::core::UUID;

fd::Future<void> bulkUpdateRemote(const std::shared_ptr<backendAPI::BackendAPI>& api,
                                  const backendAPI::UpdateRequest& request)
{
    // The handler throws only for a 409. Returning without a throw, as it does for every other
    // error, leaves the original error in place.
    return api->bulkUpdate(request).transformError(
        [](const std::exception_ptr& error)
        {
            try
            {
                std::rethrow_exception(error);
            }
            catch (const backendAPI::HTTPException& e)
            {
                if (e.httpStatus == 409)
                    throw OCCRetryTransactionException();
            }
            catch (...)
            {
            }
        });
}

namespace
{
// syncProgress is present for as long as one of the synchronisations runs,
// and goes however it ends.
class SyncProgressScope
{
public:
    explicit SyncProgressScope(const std::function<void(const std::function<void(Library::ServiceState&)>&)>& update)
        : updateState(update)
    {
        updateState([](Library::ServiceState& s) { s.syncProgress = Library::SyncProgress{0, 0, 0}; });
    }
    ~SyncProgressScope()
    {
        updateState([](Library::ServiceState& s) { s.syncProgress.reset(); });
    }
    // A copy would clear syncProgress on its own destruction, while the synchronisation is still
    // running.
    SyncProgressScope(const SyncProgressScope&) = delete;
    SyncProgressScope& operator=(const SyncProgressScope&) = delete;

private:
    // Held by value: callers pass a lambda, so the constructor's parameter refers to a temporary
    // std::function that is gone long before the destructor needs it.
    std::function<void(const std::function<void(Library::ServiceState&)>&)> updateState;
};

bool isFolderItem(const LibraryItem& item)
{
    return item.type == LibraryItem::Type::Root || item.type == LibraryItem::Type::Folder;
}

// Last writer wins: the later updatedAt, then the byte-greater id.
const LibraryItemRevision& laterRevision(const LibraryItemRevision& local, const LibraryItemRevision& remote)
{
    // The choice does not depend on which side is called local, so two installations reconciling
    // the same pair agree: with equal times and ids a < b, b wins whether it comes in as local or
    // as remote.
    if (local.updatedAt.milliseconds != remote.updatedAt.milliseconds)
        return local.updatedAt.milliseconds > remote.updatedAt.milliseconds ? local : remote;
    return remote.id < local.id ? local : remote;
}
} // namespace

//==============================================================================
UUID Library::reconcileRevisions(const UUID& localId, const UUID& remoteId, const UUID& user)
{
    if (localId == remoteId)
        return localId;
    const auto local = database->tryGetLibraryItemRevision(localId).wait();
    if (!local)
        throw std::runtime_error("Local library item revision not found");
    // Nothing is fetched here. mergeRoots downloads the remote root with its dependencies
    // beforehand, so a revision absent at this point is an error.
    const auto remote = database->tryGetLibraryItemRevision(remoteId).wait();
    if (!remote)
        throw std::runtime_error("Remote library item revision not found locally");
    // Equal content hashes leave nothing to merge, so no revision is stored and the local id
    // stays.
    if (local->dataHash == remote->dataHash)
        return localId;

    const auto localItem = database->tryGetLibraryItem(local->item).wait();
    if (!localItem)
        throw std::runtime_error("Local library item not found");
    const auto remoteItem = database->tryGetLibraryItem(remote->item).wait();
    if (!remoteItem)
        throw std::runtime_error("Remote library item not found locally");

    if (localItem->type != remoteItem->type)
    {
        LOG_WARNING("Tried to merge revisions with different item types: " << localId.toString() << " "
                                                                            << remoteId.toString());
        return laterRevision(*local, *remote).id;
    }
    if (!isFolderItem(*localItem))
        return laterRevision(*local, *remote).id;

    // A merged state is a new revision, which only an item of the user's can
    // take; two foreign folders (the factory's on both sides) are not merged.
    const LibraryItem* owner = localItem->createdBy == user    ? &*localItem
                               : remoteItem->createdBy == user ? &*remoteItem
                                                               : nullptr;
    if (owner == nullptr)
        return laterRevision(*local, *remote).id;

    const auto localFolder = loadFolderData(contentLoader, *local).wait();
    const auto remoteFolder = loadFolderData(contentLoader, *remote).wait();
    // Only concurrent edits go on to a merge. Where one side already contains the other's changes
    // its id is returned as it is, so repeated synchronisation does not pile up new revisions.
    switch (FolderData::compareCausality(localFolder, remoteFolder))
    {
    case Causality::Equal:
    case Causality::LocalDominates:
        return localId;
    case Causality::RemoteDominates:
        return remoteId;
    case Causality::Concurrent:
        break;
    }
    // The callback reconciles a child changed on both sides and waits for it, so a merged child is
    // stored before the parent that will refer to it is saved below. An exception from any level
    // ends the whole reconciliation.
    const auto merged = FolderData::merge(localFolder, remoteFolder,
                                          [this, &user](const UUID& localChild, const UUID& remoteChild)
                                          { return reconcileRevisions(localChild, remoteChild, user); });
    const auto saved = saveFolderData(contentLoader, database, merged, idGenerator, user, *owner).wait();
    const auto stored = database->createOrUpdateLibraryItemRevision(saved).wait();
    atSyncPoint(SyncPoint::MergedRevisionStored);
    return stored.id;
}

//==============================================================================
UserLibraryRoot Library::getLocalUserRoot(const UUID& user)
{
    auto found = database->bulkFetch({.userIds = {user}}).wait();
    // A user without a record gets a root with counter 0 and no revision, the same answer
    // getRemoteUserRoot gives, so callers handle both sides alike.
    if (found.userRoots.empty())
        return UserLibraryRoot{user, 0, std::nullopt};
    return found.userRoots.front();
}

UserLibraryRoot Library::getRemoteUserRoot(const UUID& user)
{
    backendAPI::FetchRequest request;
    request.userLibraryRoot = {user};
    auto reply = api->bulkFetch(std::move(request)).wait();
    // Somebody else's root must never become this user's.
    auto roots = keepRequestedRecords(std::move(reply.userLibraryRoot), {user}, "user root");
    if (roots.empty())
        return UserLibraryRoot{user, 0, std::nullopt};
    return roots.front();
}

std::optional<UUID> Library::mergeRoots(const std::optional<UUID>& localRoot, const std::optional<UUID>& remoteRoot,
                                        const UUID& user, Tracker tracker)
{
    // reconcileRevisions reads folders and children of the remote tree from local storage, so the
    // whole closure has to be here before it starts.
    if (remoteRoot)
        downloadAllDependencies({*remoteRoot}, tracker).wait();
    if (localRoot && remoteRoot)
        return reconcileRevisions(*localRoot, *remoteRoot, user);
    return localRoot ? localRoot : remoteRoot;
}

Library::Tracker Library::makeAttemptTracker(bool switchToDownloading)
{
    auto tracker = makeCountingTracker(switchToDownloading);
    // The copy of the counting callback is taken before onCompleted is replaced. It runs first and
    // throws once the service is cancelled, in which case the sync point is not reached.
    tracker->onCompleted = [this, counted = tracker->onCompleted](const UUID& id)
    {
        counted(id);
        atSyncPoint(SyncPoint::BlobTransferred);
    };
    return tracker;
}

//==============================================================================
void Library::syncRemote()
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    const UUID user = *userId;
    LOG_INFO("Syncing user library");
    // Placed outside the retry, so the progress stays present between attempts and is removed
    // after the last one, also when an exception leaves this method.
    const SyncProgressScope progress([this](const auto& change) { updateState(change); });
    withOCCRetry([&] { syncRemoteAttempt(user); }, retryPacing());
    LOG_INFO("Finished syncing user library");
}

void Library::syncRemoteAttempt(const UUID& user)
{
    LOG_INFO("Starting sync attempt");
    auto local = getLocalUserRoot(user);
    auto remote = getRemoteUserRoot(user);
    // Two absent roots compare equal too. Past this return at least one side has a root, so
    // mergeRoots yields a value and dereferencing merged below is valid.
    if (local.rootItemRevision == remote.rootItemRevision)
    {
        LOG_INFO("User library is already synced");
        return;
    }
    updateState([](ServiceState& s) { s.syncProgress = SyncProgress{1, 0, 0}; });
    const auto tracker = makeAttemptTracker(false);
    const auto merged = mergeRoots(local.rootItemRevision, remote.rootItemRevision, user, tracker);
    updateState([](ServiceState& s) { s.syncProgress = SyncProgress{2, 0, 0}; });
    uploadAllDependencies({*merged}, tracker).wait();
    atSyncPoint(SyncPoint::UploadsDone);

    // The backend first: once it names the merge, a failure before the local
    // write costs a rerun, never a local root the backend lacks.
    remote.rootItemRevision = merged;
    bulkUpdateRemote(api, {.libraryItem = {}, .libraryItemRevision = {}, .userLibraryRoot = {remote}}).wait();
    atSyncPoint(SyncPoint::RemoteRootWritten);
    local.rootItemRevision = merged;
    database->bulkUpdate({.userRoots = {local}}).wait();
    updateState([](ServiceState& s) { s.syncStatus = SyncStatus::InSync; });
}

void Library::pullFromRemote(const UUID& remoteRoot)
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    const UUID user = *userId;
    LOG_INFO("Merging remote root into local library");
    const SyncProgressScope progress([this](const auto& change) { updateState(change); });
    withOCCRetry([&] { pullFromRemoteAttempt(remoteRoot, user); }, retryPacing());
    LOG_INFO("Finished pull into user library");
}

void Library::pullFromRemoteAttempt(const UUID& remoteRoot, const UUID& user)
{
    LOG_INFO("Starting pull attempt");
    auto local = getLocalUserRoot(user);
    std::optional<UUID> working = local.rootItemRevision;
    // The fresh root gives the merge a local side to work with. It is not yet written to the user
    // root record; that happens below, together with the merge result.
    if (!working)
    {
        LOG_WARNING("Local root is not set, creating new root");
        working = createFolder("Root", {}, LibraryItem::Type::Root).wait().id;
    }
    // Starts in phase 0; the tracker made with true moves it to phase 1 when the first missing
    // revision is found.
    updateState([](ServiceState& s) { s.syncProgress = SyncProgress{0, 0, 0}; });
    const auto merged = mergeRoots(working, remoteRoot, user, makeAttemptTracker(true));
    // Skips the write, and with it a possible version conflict, when the remote root brought
    // nothing new. A root created above always passes, because local still holds no revision then.
    if (merged != local.rootItemRevision)
    {
        local.rootItemRevision = merged;
        database->bulkUpdate({.userRoots = {local}}).wait();
    }
    signalRootChanged();
}

void Library::pushToRemote()
{
    if (!userId)
        throw std::runtime_error("User ID not set");
    const UUID user = *userId;
    LOG_INFO("Syncing user library");
    const SyncProgressScope progress([this](const auto& change) { updateState(change); });
    withOCCRetry([&] { pushToRemoteAttempt(user); }, retryPacing());
}

void Library::pushToRemoteAttempt(const UUID& user)
{
    LOG_INFO("Starting push attempt");
    updateState([](ServiceState& s) { s.syncProgress = SyncProgress{2, 0, 0}; });
    const auto tracker = makeAttemptTracker(false);
    const auto local = getLocalUserRoot(user);
    // Pointing the backend's root at nothing would orphan the user's whole
    // library there, with the old root revision id kept nowhere.
    if (!local.rootItemRevision)
        throw std::runtime_error("Root not set for user");
    uploadAllDependencies({*local.rootItemRevision}, tracker).wait();
    atSyncPoint(SyncPoint::UploadsDone);
    // Read only after the uploads, which may take long, so the version counter sent back is recent
    // and a conflict less likely. The backend's root revision is replaced here, not merged.
    auto remote = getRemoteUserRoot(user);
    remote.rootItemRevision = local.rootItemRevision;
    bulkUpdateRemote(api, {.libraryItem = {}, .libraryItemRevision = {}, .userLibraryRoot = {remote}}).wait();
}

/*
 * Brings the local library together with the user's remote root and the factory library, and
 * reports how the local and remote roots relate. The public calls queue their work; inside it,
 * pulling or syncing comes first and reloadRoot after it, so the shown tree follows the stored
 * root record. pullFactoryRoot can first move the root's content into a backup folder through
 * quarantineLibrary, and puts the old root back if the pull fails and nobody else changed the
 * record. updateSyncStatus compares causal contexts and keeps the remote one in remoteRootCache
 * between calls.
 */
#include "services/library/startupSync.h"

#include "core/logging.h"
#include "services/backend/backendAPI.h"
#include "services/library/folderMerge.h"
#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/localDatabase.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <tuple>

using qdx::core::UUID;

// Formats local time as weekday, month, day, clock time and year, ending in a line break that is
// part of the name.
std::string quarantineFolderName(qdx::core::DateTime time)
{
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = static_cast<std::time_t>(time.milliseconds / 1000);
    // Division truncates toward zero, so times before 1970 need rounding down: -1500 ms gives -1
    // with a remainder and becomes -2, while -2000 ms is exactly -2 and stays.
    if (time.milliseconds < 0 && time.milliseconds % 1000 != 0)
        --seconds;
    std::tm local{};
    // A time that cannot be converted falls back to midnight on 1 January 1970, given as day 1 and
    // 70 years after 1900.
    if (localtime_r(&seconds, &local) == nullptr)
    {
        local = std::tm{};
        local.tm_mday = 1;
        local.tm_year = 70;
    }
    // The clamp keeps the year at four digits. The text is then 32 characters with the line break,
    // which fits the buffer along with its terminator.
    const int year = std::clamp(local.tm_year + 1900, 1000, 9999);
    char text[40];
    std::snprintf(text, sizeof(text), "Backup %s %s %2d %02d:%02d:%02d %04d\n",
                  weekdays[(local.tm_wday % 7 + 7) % 7], months[(local.tm_mon % 12 + 12) % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, year);
    return text;
}

//==============================================================================
future::detail::Future<void> Library::doStartupSync()
{
    return enqueueOperation(
        [this]
        {
            if (!userId)
                throw std::runtime_error("User ID not set");
            const UUID user = *userId;
            const auto local = database->getUserLibraryRoot(user).wait();
            if (local && local->rootItemRevision)
            {
                // The user's own library is there: the factory library is only
                // merged in, and a failure of that must not keep the library
                // from being shown.
                try
                {
                    pullFromRemote(factoryRootRevisionId);
                }
                catch (const std::exception& e)
                {
                    LOG_ERROR("Failed to pull factory remote: " << e.what());
                }
            }
            else
            {
                // Without a local root there is nothing to show yet, so here, unlike above, a
                // failed fetch, sync or pull ends the operation before the tree is reloaded. A
                // remote root is synced before the factory library is pulled.
                LOG_INFO("User root not found locally, should fetch from backend");
                backendAPI::FetchRequest request;
                request.userLibraryRoot = {user};
                auto reply = api->bulkFetch(std::move(request)).wait();
                // Another user's record must never stand for this user's.
                std::erase_if(reply.userLibraryRoot,
                              [&](const UserLibraryRoot& root) { return root.id != user; });
                if (reply.userLibraryRoot.empty())
                    throw std::runtime_error("User not found on backend");
                if (reply.userLibraryRoot.front().rootItemRevision)
                {
                    LOG_INFO("User root found on backend, syncing");
                    syncRemote();
                }
                else
                    LOG_INFO("User root not found on backend, pulling factory root");
                pullFromRemote(factoryRootRevisionId);
            }
            // Reached after a caught factory failure as well, so an existing local library is
            // still loaded.
            signalRootChanged();
            reloadRoot();
        });
}

future::detail::Future<void> Library::triggerSync()
{
    return enqueueOperation(
        [this]
        {
            syncRemote();
            reloadRoot();
        });
}

future::detail::Future<void> Library::triggerPullFactory()
{
    return enqueueOperation([this] { pullFactoryRoot(); });
}

future::detail::Future<void> Library::triggerForcePush()
{
    return enqueueOperation([this] { pushToRemote(); });
}

future::detail::Future<void> Library::resetLibrary()
{
    return enqueueOperation([this] { setUserRootRevision(std::nullopt); });
}

//==============================================================================
void Library::pullFactoryRoot()
{
    // The name lookup also gives none when no tree is loaded, so presetsMissing alone does not
    // prove that the folder is gone. The quarantine therefore also requires a loaded root.
    std::optional<UUID> loadedRoot;
    {
        const std::lock_guard lock(mutex);
        if (state.root)
            loadedRoot = state.root->revisionId;
    }
    const bool presetsMissing = !resolveSystemPathNow({"presets"});

    // What the quarantine stored, so that a restore can tell whether the
    // record still holds it: the root it replaced, the root it wrote and the
    // record's counter right after.
    struct Quarantine
    {
        UUID replacedRoot;
        UUID storedRoot;
        std::optional<std::uint32_t> counter;
    };
    std::optional<Quarantine> quarantine;
    if (loadedRoot && presetsMissing)
    {
        LOG_WARNING("Quarantining library before pulling factory root");
        Quarantine done;
        std::tie(done.replacedRoot, done.storedRoot) = quarantineLibrary();
        const auto record = database->getUserLibraryRoot(userId.value()).wait();
        // Another writer that got in between the commit and this read owns
        // the root now; the restore then leaves it alone.
        if (record && record->rootItemRevision == done.storedRoot)
            done.counter = record->versionCounter;
        quarantine = done;
        afterQuarantine();
    }

    try
    {
        pullFromRemote(factoryRootRevisionId);
        reloadRoot();
    }
    catch (...)
    {
        // Without a quarantine the root was not replaced here, and the exception simply passes on.
        if (quarantine)
        {
            LOG_ERROR("Failed to pull factory library, restoring old root");
            std::optional<UserLibraryRoot> record;
            try
            {
                record = database->getUserLibraryRoot(userId.value()).wait();
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("Not restoring the old root: the root record cannot be read: " << e.what());
            }
            // An empty counter, left when another writer was already seen after the quarantine,
            // makes this false too. Both the counter and the root must match, so a root that was
            // changed and then set back is still recognised as changed.
            const bool unchanged = record && quarantine->counter &&
                                   record->versionCounter == *quarantine->counter &&
                                   record->rootItemRevision == quarantine->storedRoot;
            if (record && !unchanged)
                LOG_ERROR("Not restoring the old root: the library's root changed after the quarantine");
            else if (record)
            {
                record->rootItemRevision = quarantine->replacedRoot;
                try
                {
                    // Under the counter read: a root stored since then wins.
                    database->bulkUpdate({.userRoots = {*record}}).wait();
                    signalRootChanged();
                    reloadRoot();
                }
                catch (const OCCRetryTransactionException&)
                {
                    LOG_ERROR("Not restoring the old root: the library's root changed after the quarantine");
                }
                catch (const std::exception& e)
                {
                    LOG_ERROR("Failed to restore the old root: " << e.what());
                }
            }
        }
        // Rethrows the failure of the pull, whether or not the restore worked; errors handled
        // inside the inner try blocks do not replace it.
        throw;
    }
}

// Replaces everything in the root folder by a single backup folder made from the former entries'
// revisions. A root with three entries ends with one entry, whose folder is created from those
// three revision ids. Returns the replaced root and the new one.
std::pair<UUID, UUID> Library::quarantineLibrary()
{
    UUID replaced;
    UUID stored;
    const FolderEdit edit{
        .folderPath = {},
        .guardedKey = std::nullopt,
        .change = [this](FolderData& folder, DotGenerator& generator)
        {
            // The revision ids must be collected before the entries are cleared. Their properties
            // are not handed on, so the former system names no longer lead anywhere from the root.
            std::vector<UUID> former;
            former.reserve(folder.entries.size());
            for (const auto& entry : folder.entries)
                former.push_back(entry.revisionId);
            // Two dots that advance the context: the removal of the entries
            // and of their properties is a change other replicas must see.
            generator.nextDot();
            folder.entries.clear();
            generator.nextDot();
            folder.entryMap = EntryMap{};
            const auto backup =
                createFolder(quarantineFolderName(now()), former, LibraryItem::Type::Folder).wait();
            const Dot key = generator.nextDot();
            folder.entries.push_back(FolderEntry{key, {key}, backup.id});
        }};
    runRootEdit(
        [&](const UUID& root)
        {
            // Both values are overwritten on each run of this function, so they describe the last
            // run if it runs more than once.
            replaced = root;
            stored = updateFolderAlongPath(root, 0, true, edit);
            return stored;
        });
    return {replaced, stored};
}

//==============================================================================
void Library::updateSyncStatus()
{
    // This part comes before the connection test, so the shown tree catches up with the stored
    // root even when offline.
    std::optional<UserLibraryRoot> localRecord;
    if (userId)
    {
        // The other program on this database may have moved the root since
        // this tree was loaded.
        localRecord = database->getUserLibraryRoot(*userId).wait();
        std::optional<UUID> shown;
        {
            const std::lock_guard lock(mutex);
            if (state.root)
                shown = state.root->revisionId;
        }
        const std::optional<UUID> stored = localRecord ? localRecord->rootItemRevision : std::nullopt;
        if (stored && stored != shown)
            reloadRoot();
    }

    const auto setStatus = [this](SyncStatus status)
    { updateState([status](ServiceState& s) { s.syncStatus = status; }); };
    if (!api->isConnected())
    {
        setStatus(SyncStatus::NotConnected);
        return;
    }
    if (!userId)
        throw std::runtime_error("User ID not set");

    const std::optional<UUID> local = localRecord ? localRecord->rootItemRevision : std::nullopt;
    const std::optional<UUID> remote = getRemoteUserRoot(*userId).rootItemRevision;
    // Cases that need no folder data: neither root gives NoRoot, only a remote one RemoteChanges,
    // only a local one LocalChanges, and equal ids InSync.
    if (!local || !remote || *local == *remote)
    {
        setStatus(!local && !remote ? SyncStatus::NoRoot
                  : !local          ? SyncStatus::RemoteChanges
                  : !remote         ? SyncStatus::LocalChanges
                                    : SyncStatus::InSync);
        return;
    }

    // A revision does not change, so the cached context stays valid while the remote root keeps
    // its id. If the remote revision cannot be found, the cache is emptied, so that the context of
    // an older root is not compared below.
    if (!remoteRootCache || remoteRootCache->rootRevisionId != *remote)
    {
        const auto records = fetchRemoteRevisions({*remote}).wait();
        if (records.empty())
            remoteRootCache.reset();
        else
        {
            auto folder = loadFolderDataForBlob(contentLoader, records.front().dataHash).wait();
            remoteRootCache =
                std::make_unique<RemoteRootCache>(RemoteRootCache{*remote, std::move(folder.dotContext)});
        }
    }
    if (!remoteRootCache)
    {
        setStatus(SyncStatus::LocalChanges);
        return;
    }

    const auto localRevision = database->getLibraryItemRevision(*local).wait();
    const auto localFolder = loadFolderData(contentLoader, localRevision).wait();
    // Only the causal context of the remote root is kept, so the entries stay empty. The local
    // folder is the first argument, which fixes the meaning of the two Dominates cases. Different
    // revision ids can still compare as Equal and count as in sync.
    FolderData cached;
    cached.dotContext = remoteRootCache->dotContext;
    switch (FolderData::compareCausality(localFolder, cached))
    {
    case Causality::Equal:
        setStatus(SyncStatus::InSync);
        break;
    case Causality::RemoteDominates:
        setStatus(SyncStatus::RemoteChanges);
        break;
    case Causality::LocalDominates:
        setStatus(SyncStatus::LocalChanges);
        break;
    case Causality::Concurrent:
        setStatus(SyncStatus::Diverged);
        break;
    }
}

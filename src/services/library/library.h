#pragma once

// Library: the logged-in user's library of items, their immutable revisions
// and the folder tree that hangs below the user's root folder revision. Every
// operation runs as one task on the library's own worker ("Library"), one at a
// time and in call order, so a long one (a synchronisation) delays those
// called after it. The service publishes a small state record
// (ServiceState) that the interface copies for every render.
//
// Binding. checkUser binds the service to the logged-in user and to this
// installation: the replica id, the installation identifier's text, ":" and
// the database's id (45 characters), names this installation with its
// database as one replica of every folder the service changes. Before a
// check found somebody logged in, the user id and the replica id are absent.
//
// Threads. Any thread may call the operations: each copies its arguments
// into a task and returns a future at once; nothing of the service is read or
// changed on the caller's thread. `mutex` guards the state, the search
// request and generation and the cancel flag, is held only to copy or update
// them and never across a wait, and no other lock is taken under it; so
// getState sees each locked update whole or not at all. The user id, the
// replica id and the remote root cache belong to the worker alone.
// periodicUpdate runs on the container's tick.
//
// Teardown, in this order: the cancel flag (under the mutex), the stop signal
// (a wait of the running task ends at once with "Shutting down", so a task
// blocked on a stalled backend writes nothing more and does not hold the
// destroying thread, a host's thread in a plug-in), the lifetime guard
// (closed: work of the service's that runs off the worker stops at its next
// step), the worker (joined; tasks that never ran fail "Shutting down"), then
// the other members in reverse order. Every future handed out settles.

#include "core/dateTime.h"
#include "core/future.h"
#include "core/intervalTimer.h"
#include "core/lifetimeGuard.h"
#include "core/persistent.h"
#include "core/stopSignal.h"
#include "core/taskQueue.h"
#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/backend/syncRecords.h"
#include "services/library/folderData.h"
#include "services/library/libraryPath.h"
#include "services/library/libraryTree.h"
#include "services/store/sqlite.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class LocalDatabase;
class BlobStore;
class ContentLoader;
class UserManager;
namespace backendAPI
{
class BackendAPI;
}

class Library
{
public:
    static constexpr std::int64_t periodicIntervalMs = 120000;

    // The folder types, by the names the library's code uses.
    using FolderData = ::FolderData;
    using DotContext = ::DotContext;
    using DotGenerator = ::DotGenerator;
    template <typename T> using LWWRegister = ::LWWRegister<T>;
    using FolderEntry = ::FolderEntry;
    using EntryMap = ::EntryMap;
    using EntryProperties = ::EntryProperties;
    using InsertTarget = ::InsertTarget;

    // A record that one side lacks: a revision or an item.
    using MissingEntity = std::variant<LibraryItemRevision, LibraryItem>;

    // The notifications of one transfer. All three members are always set;
    // any of them may throw to stop the transfer (the counting ones throw
    // "Sync cancelled" once the service is going away).
    template <typename Id> struct SyncTracker
    {
        std::function<void(const Id&)> onFound;     // a revision joined the missing list
        std::function<void(const Id&)> onStarted;   // its blob transfer is about to be asked for
        std::function<void(const Id&)> onCompleted; // its blob transfer succeeded
    };

    // Hands out the missing list front to back, at most chunkSize entities at a
    // time, items and revisions counted together; empty once used up.
    class MissingEntityChunker
    {
    public:
        static constexpr std::size_t chunkSize = 20;

        struct Chunk
        {
            std::vector<LibraryItemRevision> revisions;
            std::vector<LibraryItem> items;

            bool empty() const { return revisions.empty() && items.empty(); }
        };

        explicit MissingEntityChunker(std::vector<MissingEntity>&& list) : entities(std::move(list)) {}

        Chunk nextChunk();

    private:
        std::vector<MissingEntity> entities;
        std::uint64_t next = 0; // guarded by mutex
        std::mutex mutex;
    };

    // How the local library stands against the backend.
    enum class SyncStatus : std::int32_t
    {
        NotConnected = 0, // no usable connection to the backend
        InSync = 1,
        LocalChanges = 2,  // only this side changed (or only it has a root)
        RemoteChanges = 3, // only the backend changed (or only it has a root)
        Diverged = 4,      // both changed
        NoRoot = 5,        // neither side has a root
    };

    // A synchronisation or dependency transfer under way.
    struct SyncProgress
    {
        std::int32_t phase = 0; // 0 preparing, 1 downloading, 2 uploading
        std::int32_t completed = 0;
        std::int32_t total = 0;

        friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
    };

    // One row of the cloud search: a hit revision completed with its item and
    // its author's public profile.
    struct SearchResultEntry
    {
        qdx::core::UUID itemId;
        qdx::core::UUID revisionId;
        LibraryItem::Type type{}; // the item's
        std::string name;         // the revision's
        qdx::core::DateTime createdAt;
        // The profile name, else the user name; "(unknown user)" when the
        // backend knows no profile of the revision's creator.
        std::string author;
        std::optional<LibraryItemRevision::Metadata> metadata;
        std::optional<std::string> category; // categoryFromTags of the metadata
        std::optional<float> rating;         // none: the backend has no rating for the item
        // An entry of this revision sits in the item's default folder, or the
        // item has no default folder to add it to.
        bool inLibrary = false;

        friend bool operator==(const SearchResultEntry&, const SearchResultEntry&) = default;
    };

    // The cloud search the browser shows.
    struct SearchState
    {
        struct Query
        {
            std::string text; // as typed
            std::vector<std::string> tags;
            std::optional<LibraryItem::Type> type;
            backendAPI::SearchSortOrder sortOrder = backendAPI::SearchSortOrder::MostRelevant;

            friend bool operator==(const Query&, const Query&) = default;
        };

        using Result = SearchResultEntry;

        Query query;
        std::vector<Result> results; // every page so far, in the backend's order
        bool loading = false;        // a page of this search is being fetched
        bool hasMore = false;        // the last answer named a next page

        friend bool operator==(const SearchState&, const SearchState&) = default;
    };

    // Everything the interface reads; copied whole.
    struct ServiceState
    {
        SyncStatus syncStatus = SyncStatus::NotConnected;
        std::optional<SyncProgress> syncProgress;
        std::optional<LibraryEntry> root; // absent until a root is loaded
        std::optional<SearchState> search;

        friend bool operator==(const ServiceState&, const ServiceState&) = default;
    };

    // Test doubles. The wall clock reads milliseconds since 1970 (empty: the
    // system's); an id source makes the identifiers the service creates
    // reproducible (absent: the system clock and a random seed).
    using WallClock = std::function<std::int64_t()>;
    struct IdSource
    {
        qdx::core::UUIDv7Generator::Clock clock;
        std::uint32_t seed = 0;
    };

    // Keeps the services and starts the worker; reads and sends nothing.
    // timerClock: the status timer's (empty: the steady clock). occPacing:
    // how a transaction that lost an optimistic write is spaced before its
    // rerun (empty members: random, and sleeps that teardown cuts short).
    Library(std::shared_ptr<LocalDatabase> database, std::shared_ptr<backendAPI::BackendAPI> api,
            std::shared_ptr<ContentLoader> contentLoader, std::shared_ptr<UserManager> users,
            std::shared_ptr<BlobStore> blobStore, qdx::core::IntervalTimer::Clock timerClock = {},
            WallClock wallClock = {}, std::optional<IdSource> idSource = std::nullopt,
            RetryPacing occPacing = {});
    // Returns within a bound however long the running task waits; see above.
    // Never on the library's own worker.
    virtual ~Library();

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // A copy taken under the mutex.
    ServiceState getState();

    // Binds the service to the logged-in user and this installation. Nobody
    // logged in: one WARNING, success, and the service stays unbound with its
    // root as it was. No installation identifier: fails "Site not set",
    // unbound. Then the status check is due at the next tick, and the root is
    // reloaded. Virtual so that the container can be given a library whose
    // check misbehaves (GlobalServices::setLibraryFactory).
    virtual future::detail::Future<void> checkUser();

    //==========================================================================
    // Synchronisation, the factory library and reset (startupSync.cpp); each
    // one task on the worker.

    // The first synchronisation of a start or a log-in: with a local root,
    // the factory library merged in (a failure of that is logged and the
    // start goes on); without one, the backend's library fetched, or a new
    // root with the factory library when the backend has none either.
    // Then the status is due and the tree is reloaded.
    future::detail::Future<void> doStartupSync();
    // Merges both roots, writes both sides and reloads the tree.
    future::detail::Future<void> triggerSync();
    // Merges the factory library into the user's root. A library without the
    // "presets" system folder is first put aside whole into a "Backup ..."
    // folder; when the merge then fails, that is undone unless another
    // writer moved the root meanwhile.
    future::detail::Future<void> triggerPullFactory();
    // Overwrites the backend's root with the local one, without a merge;
    // refused without a local root.
    future::detail::Future<void> triggerForcePush();
    // Clears the local root revision (keeping every record and the backend's
    // root), so that the next synchronisation brings the backend's back.
    future::detail::Future<void> resetLibrary();

    // When the status check is due (120 s after the last, or at the next tick
    // after a change of the user's root), queues it and drops its future: a
    // failure is only logged. Returns at once. One thread at a time (the
    // container's tick).
    void periodicUpdate();

    //==========================================================================
    // The library tree (ServiceState::root), loaded from the local database.

    // Rebuilds the tree from the user's root; without a user, a root record or
    // a root revision the tree is cleared (one log line each).
    future::detail::Future<void> refresh();
    // Loads the children of the folder at the path into the stored tree.
    future::detail::Future<void> fetchChildren(const LibraryPath& path);
    // The node at the path, with its children when loadChildren is set;
    // folders on the way get theirs. Fails "Root not loaded", "Library path
    // contains a non-folder item", "Library path not found", or with what a
    // read failed with; the stored tree then stays as it was.
    future::detail::Future<LibraryEntry> getEntryForPath(const LibraryPath& path, bool loadChildren);
    // The path reached by following folder entries with these system names
    // from the root (the root's own path for none); none without a tree or
    // when a name is not found.
    future::detail::Future<std::optional<LibraryPath>> resolveSystemPath(std::vector<std::string> systemNames);

    // The system folders. Presets: "presets", and "userPresets" inside it for
    // the user's own; fails "User presets folder not found". Captures: the
    // folder of the category "ampCapture"; fails "User Quillet folder not
    // found". A category: none is an answer (systemPathForCategory).
    future::detail::Future<LibraryPath> getDefaultPathForPresets(bool userFolder);
    future::detail::Future<LibraryPath> getDefaultPathForCaptures(bool userFolder);
    future::detail::Future<std::optional<LibraryPath>> getDefaultPathForCategory(const std::string& category,
                                                                                bool userFolder);

    //==========================================================================
    // The entry operations (folderUpdate.cpp). Each is one edit of the folders
    // from the root down to the one that changes, committed by one optimistic
    // write of the user's root and rerun on top of another writer's root when
    // that write lost; a move between folders is two such edits. A path that
    // no longer leads anywhere fails "Library path not found", and a failed
    // edit leaves the root, the tree and the status signal as they were.

    // New entries for stored revisions (else "Library item revision not
    // found"), in the given order, together at the place the path and the
    // location name; the new entries' paths.
    future::detail::Future<std::vector<LibraryPath>>
    insertMultiple(const LibraryPath& path, const std::vector<qdx::core::UUID>& revisionIds,
                   LibraryInsertLocation location);
    future::detail::Future<LibraryPath> insert(const LibraryPath& path, const qdx::core::UUID& revisionId,
                                               LibraryInsertLocation location);
    // The entry refers to another stored revision from now on. Fails "Cannot
    // modify protected item", or "Entry not found in folder" when it has gone.
    future::detail::Future<void> replace(const LibraryPath& path, const qdx::core::UUID& revisionId);
    // The entry leaves its folder (its records stay); an entry already gone
    // is no failure.
    future::detail::Future<void> remove(const LibraryPath& path);
    // To the place the destination path and the location name. Within one
    // folder the entry keeps its key and properties; into another it gets a
    // new key and no properties, and the move commits twice (insert, then
    // removal), so that a failure in between leaves it in both folders.
    // Fails "Cannot move folder into itself", "Cannot modify protected item",
    // "Entry not found in folder", and "Entry changed while being moved" when
    // the source entry got another revision meanwhile (it then stays).
    future::detail::Future<void> move(const LibraryPath& from, const LibraryPath& to,
                                      LibraryInsertLocation location);

    //==========================================================================
    // Folder creation, entry properties, item info and publishing
    // (folderCreation.cpp): edits through the same pipeline, with the same
    // failures of a path that no longer leads anywhere.

    // A new, empty folder of the user's, placed as an insertion at the path
    // and the location would be; the new folder's path.
    future::detail::Future<LibraryPath> newFolder(const LibraryPath& path, const std::string& name,
                                                  LibraryInsertLocation location);
    // Both properties of the entry at the path, an empty system name stored as
    // none. Allowed on a protected entry (this is how it is unprotected), and
    // stored even for a key its folder does not hold.
    future::detail::Future<void> setFolderEntryProperties(const LibraryPath& path, bool isProtected,
                                                          const std::optional<std::string>& systemName);
    // The entry's item gets a new revision with the name and metadata (no
    // metadata: none; a folder keeps no default parameters, and without a
    // tag list loses every tag), and the entry refers to it. The empty path
    // changes the root folder itself. Fails "Cannot modify protected item",
    // "Entry not found in folder", "Cannot modify item created by another
    // user"; the new revision.
    future::detail::Future<LibraryItemRevision>
    changeInfo(const LibraryPath& path, const std::string& name,
               const std::optional<LibraryItemRevision::Metadata>& metadata);
    // As changeInfo, the new revision published (or not, keeping its name and
    // metadata), for items only ("Can only publish items, not folders") of
    // the user's own; the revision is stored twice, and the record of the
    // first store is returned. The root ("Invalid library path") and an entry
    // that has gone are refused.
    future::detail::Future<LibraryItemRevision>
    publish(const LibraryPath& path, const std::string& name,
            const std::optional<LibraryItemRevision::Metadata>& metadata);
    future::detail::Future<LibraryItemRevision> unpublish(const LibraryPath& path);

    //==========================================================================
    // The cloud search (ServiceState::search), pages of 25 hits.

    // Starts a new search, replacing the shown one, and fetches its first
    // page. A type outside the table fails "Unknown enum value" and sends
    // nothing. A failed page leaves the search as it was apart from loading.
    future::detail::Future<void> search(const std::string& text, const std::vector<std::string>& tags,
                                        std::optional<LibraryItem::Type> type, backendAPI::SearchSortOrder order);
    // Appends the next page of the shown search; nothing when there is none,
    // no further page or a page already on its way.
    future::detail::Future<void> loadMoreSearchResults();
    // Removes the shown search; an answer still on its way is then dropped.
    future::detail::Future<void> clearSearch();
    // Downloads the revision with what it needs, inserts it at the end of its
    // default folder (forking the factory's folders on the way as any insert
    // does) and flags the rows that show it; the new entry's path. Fails "No
    // default download folder for item" after the download, whose records
    // stay stored.
    future::detail::Future<LibraryPath> addSearchResultToLibrary(const qdx::core::UUID& revisionId);

    // For tests: the user id and the replica id, read on the worker behind
    // everything queued before.
    struct Binding
    {
        std::optional<qdx::core::UUID> userId;
        std::optional<std::string> replicaId;
    };
    future::detail::Future<Binding> bindingForTests();

    //==========================================================================
    // Records and their dependencies.

    // The revision as stored locally. Missing and fetch false: fails
    // "Library item revision not found" without asking the backend. Missing
    // and fetch true: downloads it with everything it needs, uncounted.
    // Runs on the caller's thread, never on the queue.
    future::detail::Future<LibraryItemRevision> getItemRevision(const qdx::core::UUID& revisionId,
                                                                bool fetchIfMissing = true);

    // One local transaction each, under the optimistic write rule; a conflict
    // fails with OCCRetryTransactionException and stores nothing. Not retried.
    future::detail::Future<void> storeItemAndRevision(const LibraryItem& item, const LibraryItemRevision& revision);
    future::detail::Future<void> storeRevision(const LibraryItemRevision& revision);

    // Queued: moves whatever the revisions need from the backend into the
    // local store (or the other way), with the transfer shown in syncProgress.
    future::detail::Future<void> ensureDependenciesDownloaded(const std::vector<qdx::core::UUID>& revisionIds);
    future::detail::Future<void> ensureDependenciesUploaded(const std::vector<qdx::core::UUID>& revisionIds);

    // A gathering that reaches further than this below the revisions it
    // starts from is refused: real libraries are a few levels deep, and a
    // hostile chain must not cost a round trip per level without end.
    static constexpr int maxReferenceDepth = 256;
    // How often a download gathers again after a record it was about to
    // store was stored by another writer meanwhile.
    static constexpr int maxDownloadReruns = 10;

protected:
    //==========================================================================
    // The tree, on the worker.

    // Rebuilds the state's root from the local database, taking over what
    // did not change from the tree it replaces.
    void reloadRoot();

    // The node of the revision at the path, with its loaded subtree: children
    // are loaded when loadChildren is set and, below them, wherever previous
    // (the node at the same place in the tree being replaced) had them. A node
    // or child that cannot be read becomes a placeholder (ERROR "Failed to
    // load library entry: " and the reason); its siblings load.
    LibraryEntry loadEntryTree(const LibraryPath& path, const qdx::core::UUID& revisionId, bool loadChildren,
                               const LibraryEntry* previous, const EntryProperties* properties,
                               const std::optional<std::string>& key);
    // One node without children and the revision it shows; fails when the
    // revision or its item is not stored locally.
    std::pair<LibraryEntry, LibraryItemRevision> makeEntry(const LibraryPath& path, const qdx::core::UUID& revisionId,
                                                           const EntryProperties* properties, std::string key);
    // A copy of the node at the path, loading missing children on the way and
    // storing the grown tree.
    LibraryEntry getEntryForPathNow(const LibraryPath& path, bool loadChildren);
    // The walk behind getEntryForPathNow, from a copy of the root: the node,
    // and the root with the children loaded on the way when any were.
    struct PathWalk
    {
        LibraryEntry entry;
        std::optional<LibraryEntry> changedRoot;
    };
    PathWalk resolvePath(const LibraryEntry& root, const LibraryPath& path, bool loadChildren);
    std::optional<LibraryPath> resolveSystemPathNow(const std::vector<std::string>& names);
    std::optional<LibraryPath> defaultPathForCategory(const std::string& category, bool userFolder);
    std::optional<LibraryPath> defaultFolderForItem(const LibraryItem& item, const LibraryItemRevision& revision);

    // The search, on the worker (cloudSearch.cpp). beginSearch replaces the
    // shown search with an empty, loading one and issues its first page's
    // request (a new generation) without sending it; startSearch does that
    // and applies the page. applySearchResults sends one page's request and,
    // when no other request was issued and the search not cleared meanwhile,
    // applies its answer.
    std::pair<backendAPI::SearchRequest, std::int32_t> beginSearch(const SearchState::Query& query);
    void startSearch(const SearchState::Query& query);
    void applySearchResults(const backendAPI::SearchRequest& request, std::int32_t generation);
    // Test hook: the page of this generation was asked for and its answer is
    // being waited for.
    virtual void searchPageSent(std::int32_t /*generation*/) {}

    // Test hook: the tree read this many records of a kind from the local
    // database (one call per request).
    enum class TreeRead
    {
        UserRoots,
        Revisions,
        Items,
        FolderDocuments,
    };
    virtual void noteTreeRead(TreeRead, std::size_t /*records*/) {}

    //==========================================================================
    // The folder update pipeline (folderUpdate.cpp), on the worker.

    // One edit of one folder: the folder at folderPath gets change, after the
    // entry guardedKey (when given) was found unprotected ("Cannot modify
    // protected item"). change takes every new dot from the generator and
    // may throw to refuse the edit before anything is written; it may run
    // again when the edit is rerun, on the state that won.
    struct FolderEdit
    {
        LibraryPath folderPath;
        std::optional<Dot> guardedKey;
        std::function<void(FolderData&, DotGenerator&)> change;
    };

    // The item's id, "@" and the replica id; fails "Replica ID not set".
    std::string makeReplicaName(const qdx::core::UUID& itemId) const;
    // A copy of the revision as the user's next, unsaved revision of the item
    // (new id, counter 0, by the user, now); fails "User ID not set" or
    // "Tried to prepare a new revision of item created by another user".
    LibraryItemRevision prepareNewRevision(const LibraryItemRevision& revision, const LibraryItem& item);
    // Whether the folder item was replaced by the user's own fork (not yet
    // stored). Fails for a non-folder item, and for another user's folder
    // that may not be forked.
    bool prepareFolderItem(LibraryItem& item, bool mayFork);
    // Points the user's root record at the revision (creating the record) or
    // clears it; retried on a lost write, then the tree and the signal.
    void setUserRootRevision(const std::optional<qdx::core::UUID>& rootRevision);
    // One run of an edit: reads the user's root, rewrites it, stores the new
    // root revision under the counter read (the commit point; a conflict
    // throws OCCRetryTransactionException) and reloads the tree.
    void modifyUserRoot(const std::function<qdx::core::UUID(const qdx::core::UUID&)>& rewrite);
    // The new revision that takes the place of the folder revision at this
    // depth of edit.folderPath, written deepest first.
    qdx::core::UUID updateFolderAlongPath(const qdx::core::UUID& revisionId, std::uint32_t depth, bool mayFork,
                                          const FolderEdit& edit);
    // modifyUserRoot inside withOCCRetry, then the root-changed signal.
    void runRootEdit(const std::function<qdx::core::UUID(const qdx::core::UUID&)>& rewrite);
    void runFolderEdit(const FolderEdit& edit);
    // insertMultiple's body, for tasks that insert as one of their steps.
    std::vector<LibraryPath> insertMultipleNow(const LibraryPath& path, const std::vector<qdx::core::UUID>& revisionIds,
                                               LibraryInsertLocation location);

    // Test hooks. beforeEditWrite runs before each write of an edit's run
    // (the root write last, after every read), and may throw to fail it.
    // betweenMoveCommits runs after a move between folders committed its
    // insertion and before it removes the source entry.
    enum class EditWrite
    {
        ForkItem,
        FolderBlob,
        FolderRevision,
        UserRoot,
    };
    virtual void beforeEditWrite(EditWrite /*write*/) {}
    virtual void betweenMoveCommits() {}
    // Test seam, worker only: the service bound as given, whatever is
    // logged in (a user without a replica id, a user without a root record).
    void bindForTests(std::optional<qdx::core::UUID> user, std::optional<std::string> replica);

    using Tracker = std::shared_ptr<SyncTracker<qdx::core::UUID>>;

    // Reads by id; an id the side lacks is absent from the result. An empty
    // list resolves at once and sends nothing. The remote ones keep only the
    // records asked for. Not virtual: the steps that call them may run while
    // a subclass is being destroyed, up to the guard's closing.
    future::detail::Future<std::vector<LibraryItemRevision>>
    fetchLocalRevisions(const std::vector<qdx::core::UUID>& ids);
    future::detail::Future<std::vector<LibraryItem>> fetchLocalItems(const std::vector<qdx::core::UUID>& ids);
    future::detail::Future<std::vector<LibraryItemRevision>>
    fetchRemoteRevisions(const std::vector<qdx::core::UUID>& ids);
    future::detail::Future<std::vector<LibraryItem>> fetchRemoteItems(const std::vector<qdx::core::UUID>& ids);

    // The requests the four fetches above sent since construction, for
    // measurements.
    struct FetchCounts
    {
        std::atomic<int> localRequests{0};
        std::atomic<int> remoteRequests{0};
        std::atomic<int> remoteRevisionRequests{0};
    };
    const FetchCounts& fetchCounts() const { return fetchesSent; }

    // What the receiving side lacks for the revisions, each record once,
    // every item before its first revision and every revision after the
    // missing revisions it references. Writes nothing.
    future::detail::Future<std::vector<MissingEntity>>
    gatherAndSortMissing(const std::vector<qdx::core::UUID>& revisionIds, bool forUpload, Tracker tracker);

    // Depth first from the requested ids, on a stack of its own. Throws
    // "Cycle detected at <id>".
    static std::vector<MissingEntity>
    sortDependenciesFirst(const std::map<qdx::core::UUID, LibraryItemRevision>& revisions,
                          const std::map<qdx::core::UUID, LibraryItem>& items,
                          const std::vector<qdx::core::UUID>& requested);

    // The transfers: start on the calling thread, go on in continuations.
    future::detail::Future<void> downloadAllDependencies(const std::vector<qdx::core::UUID>& revisionIds,
                                                         Tracker tracker);
    future::detail::Future<void> uploadAllDependencies(const std::vector<qdx::core::UUID>& revisionIds,
                                                       Tracker tracker);

    // The tracker of an ensure task: found and completed revisions counted
    // in syncProgress, "Sync cancelled" once the service is going away. With
    // switchToDownloading, the first revision found moves the progress into
    // its downloading phase.
    Tracker makeCountingTracker(bool switchToDownloading = false);

    // Queues the status check; called by periodicUpdate, on its thread, each
    // time the check is due.
    virtual void queuePeriodicStep();

    //==========================================================================
    // The status and the factory library (startupSync.cpp), on the worker.

    // First follows a root another process stored in the shared database
    // (a local read, so also while offline), then compares the local root
    // with the backend's into syncStatus; the backend's root folder state is
    // cached by its revision id, so an unchanged backend root costs one
    // request. Throws on a failed read, leaving the status as it was.
    void updateSyncStatus();
    // The body of triggerPullFactory.
    void pullFactoryRoot();
    // One edit of the root folder: its whole content moves into a new
    // "Backup ..." folder, its only entry. Returns the root revision it
    // replaced and the one it stored (the committed run's).
    std::pair<qdx::core::UUID, qdx::core::UUID> quarantineLibrary();
    // Test hook: runs after a quarantine was committed, before the merge.
    virtual void afterQuarantine() {}

    //==========================================================================
    // Synchronisation with the backend (librarySync.cpp), on the worker; each
    // needs the user id ("User ID not set") and runs its attempt under
    // withOCCRetry with syncProgress present until it returns or throws.

    // Merges both roots into one, uploads what it needs, writes the backend's
    // root and then the local one.
    void syncRemote();
    // Merges the remote root revision into the local root (a new "Root"
    // folder when there is none); the backend is not written.
    void pullFromRemote(const qdx::core::UUID& remoteRoot);
    // Uploads what the local root needs and points the backend's root at it,
    // whatever the backend held. No local root: "Root not set for user",
    // nothing written on either side.
    void pushToRemote();

    // The side's record, or {user, counter 0, no root} when it has none. The
    // remote one counts a record for another user as absent.
    UserLibraryRoot getLocalUserRoot(const qdx::core::UUID& user);
    UserLibraryRoot getRemoteUserRoot(const qdx::core::UUID& user);
    // Downloads what the remote root needs, then reconciles the two.
    std::optional<qdx::core::UUID> mergeRoots(const std::optional<qdx::core::UUID>& localRoot,
                                              const std::optional<qdx::core::UUID>& remoteRoot,
                                              const qdx::core::UUID& user, Tracker tracker);
    // Picks the revision of one node that both sides hold locally: equal ids
    // or data, a dominating folder state, or last writer; stores a merged
    // revision (of the user's item of the two) for concurrent folder states.
    qdx::core::UUID reconcileRevisions(const qdx::core::UUID& localRevision, const qdx::core::UUID& remoteRevision,
                                       const qdx::core::UUID& user);

    // A new folder item of the user's and its first revision: the name, and
    // one entry per revision id in the given order (folderCreation.cpp).
    // Fails "User ID not set" before any write, "Replica ID not set" after
    // the item row. Does not queue; the caller waits.
    future::detail::Future<LibraryItemRevision> createFolder(const std::string& name,
                                                             const std::vector<qdx::core::UUID>& revisionIds,
                                                             LibraryItem::Type type);

    // The user's next revision of the revision's item, with the name and
    // metadata, stored: for a folder a new document with the name, the
    // description and the tags. Fails "LibraryItem not found: <id>", "User ID
    // not set", "Cannot modify item created by another user".
    LibraryItemRevision modifyItem(const LibraryItemRevision& revision, const std::string& name,
                                   const std::optional<LibraryItemRevision::Metadata>& metadata);
    // One edit of the folder holding the entry at the path (not the root):
    // refused for a protected entry or one that has gone; otherwise make
    // turns the entry's current revision into its stored next one (stored
    // again when storeTwice), and the entry refers to that. Returns make's
    // record.
    LibraryItemRevision reviseEntryItem(const LibraryPath& path,
                                        const std::function<LibraryItemRevision(const LibraryItemRevision&)>& make,
                                        bool storeTwice);

    // Test hook: named moments of a synchronisation (a crash test ends its
    // process at one). BlobTransferred runs on a transfer's thread.
    enum class SyncPoint
    {
        BlobTransferred,      // one blob of an attempt's transfer arrived or left
        UploadsDone,          // before the backend's root write
        RemoteRootWritten,    // before the local root write
        MergedRevisionStored, // a reconciliation stored a merged folder revision
    };
    virtual void atSyncPoint(SyncPoint) {}

    // Every queued operation goes through here: body, holding copies of the
    // operation's arguments, runs on the worker with the stop signal installed
    // (a wait in it ends with "Shutting down" once teardown begins); the
    // future carries what it returns or throws, and is returned at once.
    template <typename Body> auto enqueueOperation(Body&& body)
    {
        return queue.enqueueWithFuture(
            [this, body = std::forward<Body>(body)]() mutable
            {
                // The worker may still take a task between the stop signal and
                // its join: a task that starts after the signal runs nothing.
                stopSignal.throwIfStopped();
                const qdx::core::StopSignal::Scope scope(stopSignal);
                return body();
            });
    }

    // Applies change to the state under the mutex: every write of the state
    // goes through here, so getState never sees half of one. change must not
    // wait or take another lock.
    void updateState(const std::function<void(ServiceState&)>& change);

private:
    friend struct LibraryTransferSteps;

    // A future handed to a caller whose work runs off the queue: it settles
    // with the work, or with "Shutting down" when the service goes first.
    struct OutstandingCalls;
    template <typename T> future::detail::Future<T> settleOnShutdown(future::detail::Future<T> work);
    static std::shared_ptr<OutstandingCalls> makeOutstandingCalls();
    void shutDownOutstandingCalls();

    // The root-changed signal: makes the status check due at the next tick.
    // Raised after every stored change of the user's root, and by checkUser.
    void signalRootChanged();
    // The tree's helpers (libraryTree.cpp).
    std::string newEntryKey();
    LibraryEntry entryFromRecords(const LibraryPath& path, const LibraryItemRevision& revision,
                                  const LibraryItem& item, const EntryProperties* properties, std::string key) const;
    bool canTakeOver(const LibraryEntry& previous, const qdx::core::UUID& revisionId,
                     const EntryProperties* properties, bool loadChildren) const;
    void loadChildNodes(LibraryEntry& node, const LibraryItemRevision& revision, const LibraryEntry* previous,
                        bool containFailures);
    // One attempt each of the synchronisations, rerun on a conflict.
    void syncRemoteAttempt(const qdx::core::UUID& user);
    void pullFromRemoteAttempt(const qdx::core::UUID& remoteRoot, const qdx::core::UUID& user);
    void pushToRemoteAttempt(const qdx::core::UUID& user);
    // An attempt's own tracker: counts into syncProgress (the pull's switches
    // to downloading at its first find), "Sync cancelled" at teardown.
    Tracker makeAttemptTracker(bool switchToDownloading);

    // What a task should rerun a lost optimistic write with.
    const RetryPacing& retryPacing() const { return occPacing; }
    // The current time by the wall clock.
    qdx::core::DateTime now() const;

    // What the backend's root folder was at the last status check.
    struct RemoteRootCache
    {
        qdx::core::UUID rootRevisionId;
        DotContext dotContext;
    };

    std::mutex mutex;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<ContentLoader> contentLoader;
    std::shared_ptr<UserManager> users;
    std::shared_ptr<BlobStore> blobStore;
    ServiceState state; // guarded by mutex
    qdx::core::UUIDv7Generator idGenerator;
    std::optional<std::string> replicaId;                   // worker only
    std::optional<qdx::core::UUID> userId;                  // worker only
    // The user the stored tree's nodes were built for; none when they may
    // have been built for different users. Worker only.
    std::optional<qdx::core::UUID> treeUser;
    std::optional<backendAPI::SearchRequest> searchRequest; // guarded by mutex
    std::int32_t searchGeneration = 0;                      // guarded by mutex
    std::unique_ptr<RemoteRootCache> remoteRootCache;       // worker only
    // Its force flag is the root-changed signal.
    qdx::core::IntervalTimer statusTimer;
    bool cancelled = false; // guarded by mutex; set only by teardown

    const WallClock wallClock;
    RetryPacing occPacing;
    qdx::core::StopSignal stopSignal;
    std::shared_ptr<OutstandingCalls> outstanding;
    FetchCounts fetchesSent;
    qdx::core::LifetimeGuard lifetime;
    // Last: the first member to go, once the three above have ended its work.
    qdx::core::SerializedTaskQueue queue{"Library"};
};

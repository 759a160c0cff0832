#pragma once

// The library service over a migrated database file of the test's own, the
// stand-in backend, a blob store and content loader on them, and a user
// manager; the status timer's clock is in the test's hands.

#include "services/library/library.h"
#include "services/library/libraryTransfer.h"

#include "../account/accountRig.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "support/errorText.h"
#include "support/libraryFixture.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>
#include <string>

namespace libraryTest
{
using namespace std::chrono_literals;

// The library with its queue, its locked state update and the status checks
// it queues in the test's reach.
class TestLibrary : public Library
{
public:
    using Library::downloadAllDependencies;
    using Library::enqueueOperation;
    using Library::fetchLocalItems;
    using Library::fetchLocalRevisions;
    using Library::fetchRemoteItems;
    using Library::fetchRemoteRevisions;
    using Library::gatherAndSortMissing;
    using Library::Library;
    using Library::makeCountingTracker;
    using Library::sortDependenciesFirst;
    using Library::updateState;
    using Library::uploadAllDependencies;
    using Library::Tracker;

    // The synchronisation.
    using Library::createFolder;
    using Library::getLocalUserRoot;
    using Library::getRemoteUserRoot;
    using Library::mergeRoots;
    using Library::pullFromRemote;
    using Library::pushToRemote;
    using Library::reconcileRevisions;
    using Library::reloadRoot;
    using Library::syncRemote;
    using Library::SyncPoint;

    // The folder update pipeline.
    using Library::bindForTests;
    using Library::EditWrite;
    using Library::FolderEdit;
    using Library::insertMultipleNow;
    using Library::makeReplicaName;
    using Library::modifyUserRoot;
    using Library::prepareFolderItem;
    using Library::prepareNewRevision;
    using Library::runFolderEdit;
    using Library::setUserRootRevision;
    using Library::updateFolderAlongPath;

    // The status and the factory library.
    using Library::quarantineLibrary;
    using Library::updateSyncStatus;

    // Run where the pipeline's hooks are: before each write of an edit (the
    // root write after all of its reads; throw to fail that write), and
    // between the two commits of a move between folders. Set them before
    // the edit is queued.
    std::function<void(EditWrite)> onEditWrite;
    std::function<void()> onBetweenMoveCommits;

    // The cloud search.
    using Library::applySearchResults;
    using Library::beginSearch;
    using Library::startSearch;

    // Runs on the worker whenever a search page has been asked for and its
    // answer is awaited; empty: nothing.
    std::function<void(std::int32_t generation)> onSearchPageSent;

    int statusChecksQueued() const { return statusChecks.load(); }

    // Runs at each named moment of a synchronisation, on the thread there;
    // set before the synchronisation starts.
    std::function<void(SyncPoint)> onSyncPoint;

    // Runs after a factory pull's quarantine was committed, on the worker;
    // set before the pull is queued.
    std::function<void()> onAfterQuarantine;

    // Returns once everything queued before has run.
    void drain() { bindingForTests().wait(); }

protected:
    void atSyncPoint(SyncPoint point) override
    {
        if (onSyncPoint)
            onSyncPoint(point);
    }

    void beforeEditWrite(EditWrite write) override
    {
        if (onEditWrite)
            onEditWrite(write);
    }
    void betweenMoveCommits() override
    {
        if (onBetweenMoveCommits)
            onBetweenMoveCommits();
    }
    void searchPageSent(std::int32_t generation) override
    {
        if (onSearchPageSent)
            onSearchPageSent(generation);
    }

    void afterQuarantine() override
    {
        if (onAfterQuarantine)
            onAfterQuarantine();
    }
    void queuePeriodicStep() override
    {
        ++statusChecks;
        Library::queuePeriodicStep();
    }

private:
    std::atomic<int> statusChecks{0};
};

// What a future holds once settled: its error's text, "" for a value;
// nullopt while it is still pending. Never waits.
template <typename T> std::optional<std::string> settledError(future::detail::Future<T>& future)
{
    try
    {
        future.waitFor(0ms);
        return std::string();
    }
    catch (const future::detail::WaitTimeout&)
    {
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        return std::string(e.what());
    }
    catch (...)
    {
        return std::string("<not a std::exception>");
    }
}

struct LibraryRig
{
    // The user manager as a start-up leaves it: the installation identifier
    // ensured, nobody logged in yet.
    LibraryRig() { users->refreshUserAuth().wait(); }

    void logInAnn() { ASSERT_TRUE(users->logIn("ann", "pw-ann", "").wait()); }

    std::unique_ptr<TestLibrary> makeLibrary()
    {
        return std::make_unique<TestLibrary>(account.database, account.api, contentLoader, users, blobStore,
                                             [this] { return nowNs.load(); });
    }

    // The installation identifier as stored.
    std::string storedInstallationId() { return account.globals().at("installationId"); }

    void advanceMs(std::int64_t ms) { nowNs += ms * 1'000'000; }

    accountTest::AccountRig account;
    std::shared_ptr<UserManager> users{account.makeUsers()};
    std::shared_ptr<BlobStore> blobStore =
        std::make_shared<BlobStore>(account.database, account.api, account.folder.file("blobs"));
    std::shared_ptr<LocalContentLoader> contentLoader =
        std::make_shared<LocalContentLoader>(account.database, blobStore);
    std::atomic<std::int64_t> nowNs{0};
};

// The rig the transfer and access tests share: "ann" logged in (so the
// installation identifier and her token exist), the stand-in in strict mode
// (a record sent before what it needs is refused with 422), and the library
// bound to her. Libraries are built with the fixture builder for her.
// The last dot the folder's context holds under the replica: the newest one
// an edit there drew.
inline Dot lastDotOf(const Library::FolderData& folder, const std::string& replica)
{
    const auto& replicas = folder.dotContext.replicas;
    const auto found = std::find(replicas.begin(), replicas.end(), replica);
    if (found == replicas.end())
        throw std::runtime_error("no such replica");
    const auto index = static_cast<std::uint32_t>(found - replicas.begin());
    return Dot{index, folder.dotContext.counters[index]};
}

struct TransferRig : LibraryRig
{
    TransferRig()
    {
        logInAnn();
        account.standin.control("POST", "options", {{"strictLibrary", true}});
        library = makeLibrary();
        library->checkUser().wait();
    }

    qdx::core::UUID ann() const { return qdx::core::parseUUID(account.ann.id); }

    // Into the local database and blob folder; the user root is left alone.
    void storeLocally(const testSupport::BuiltLibrary& built, std::optional<std::vector<std::size_t>> nodes = {})
    {
        testSupport::writeLibraryLocally(built, *account.database, *blobStore, {.nodes = nodes, .userRoot = false});
    }
    void seedRemote(const testSupport::BuiltLibrary& built, std::optional<std::vector<std::size_t>> nodes = {})
    {
        testSupport::seedLibrary(built, account.standin, {.nodes = nodes, .userRoot = false});
    }

    // The revision ids stored locally, of those given.
    std::set<qdx::core::UUID> storedRevisions(const std::vector<qdx::core::UUID>& ids)
    {
        std::set<qdx::core::UUID> found;
        for (const auto& revision : account.database->bulkFetch({.revisionIds = ids}).wait().revisions)
            found.insert(revision.id);
        return found;
    }

    // What the stand-in holds, by kind ("libraryItem", "libraryItemRevision").
    std::set<std::string> remoteIds(const std::string& kind)
    {
        std::set<std::string> ids;
        const auto records = account.standin.control("GET", "records");
        for (const auto& record : records.at(kind))
            ids.insert(record.at("id").get<std::string>());
        return ids;
    }

    void clearRequests() { account.standin.control("DELETE", "requests"); }

    // The stored revision at the path below the given root revision, walked
    // through the stored folder documents (not the loaded tree).
    LibraryItemRevision storedRevisionBelow(const qdx::core::UUID& root, const LibraryPath& path)
    {
        auto revision = account.database->getLibraryItemRevision(root).wait();
        for (const auto& key : path)
        {
            const auto folder = loadFolderData(contentLoader, revision).wait();
            const auto entry = std::find_if(folder.entries.begin(), folder.entries.end(),
                                            [&](const Library::FolderEntry& e) { return e.key == key; });
            if (entry == folder.entries.end())
                throw std::runtime_error("no entry on the way");
            revision = account.database->getLibraryItemRevision(entry->revisionId).wait();
        }
        return revision;
    }

    // The request log's entries for api path, bodies included.
    std::vector<nlohmann::json> requests(const std::string& path) { return account.requests(path); }

    std::unique_ptr<TestLibrary> library;
};

inline std::vector<qdx::core::UUID> revisionIdsOf(const testSupport::BuiltLibrary& built)
{
    std::vector<qdx::core::UUID> ids;
    for (const auto& node : built.nodes)
        ids.push_back(node.revision.id);
    return ids;
}

} // namespace libraryTest

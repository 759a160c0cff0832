// The sync status: how the local root stands against the backend's, what
// that costs in requests (the backend's root folder state is cached by its
// revision id), when the check runs, and the tree following a root that the
// other program on the same database stored.

#include "startupRig.h"

#include <gtest/gtest.h>

namespace syncStatusTest
{
using namespace libraryTest;
using qdx::core::UUID;
using Status = Library::SyncStatus;

const char* const closedPort = "http://127.0.0.1:1/api/v1";

// Adds to the startup rig the means to run one check, to list the requests it sent and to move the
// backend's root by hand.
struct StatusRig : StartupRig
{
    // The result is read from the library's state after the check, so a check that leaves the
    // state alone yields the previous value.
    Status check()
    {
        run([this] { library->updateSyncStatus(); });
        return library->getState().syncStatus;
    }
    // The requests one check sends.
    std::vector<std::string> checkRequests(Status& status)
    {
        // Seeding and earlier checks send requests too; clearing the log here leaves only those of
        // the check that follows.
        clearRequests();
        status = check();
        return requestLines();
    }
    // Ann's root on the backend, whether or not the backend holds it.
    void setRemoteRootRecord(const UUID& revision)
    {
        // The new record's counter is one above that of her stored root (a stored 4 gives 5), or 1
        // when the backend holds no root for her.
        std::uint32_t counter = 1;
        const auto records = account.standin.control("GET", "records");
        for (const auto& root : records.at("userLibraryRoot"))
            if (root.at("id") == account.ann.id)
                counter = root.at("versionCounter").get<std::uint32_t>() + 1;
        // Both item lists are empty: only the root record is written, so it can point at a
        // revision the backend does not hold.
        account.standin.control("POST", "seed",
                                {{"libraryItem", nlohmann::json::array()},
                                 {"libraryItemRevision", nlohmann::json::array()},
                                 {"userLibraryRoot",
                                  {{{"id", account.ann.id},
                                    {"versionCounter", counter},
                                    {"rootItemRevision", revision.toString()}}}}});
    }
};

// These four cases can be settled from the root ids alone, an absent root included, so a single
// bulk fetch must do and no folder is read.
TEST(SyncStatus, ComparesTheRootsOfBothSidesAskingOnlyForTheBackendsRoot)
{
    const std::vector<std::string> rootRead{bulkFetchLine};
    const struct
    {
        const char* label;
        bool local, remote; // her library on that side, with the root at it
        Status status;
    } cases[] = {
        {"no root on either side", false, false, Status::NoRoot},
        {"the same root on both", true, true, Status::InSync},
        {"a root on the backend only", false, true, Status::RemoteChanges},
        {"a root here only", true, false, Status::LocalChanges},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A rig for each case: a stored root or a cached folder state must not carry over into the
        // next one.
        StatusRig rig;
        // Both sides are filled from this one build, so where both have a root it is the same
        // revision id, which is what makes that case InSync.
        const auto built = ownLibrary(rig.ann(), rig.own);
        if (c.local)
            testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
        if (c.remote)
            testSupport::seedLibrary(built, rig.account.standin);
        Status status{};
        EXPECT_EQ(rig.checkRequests(status), rootRead);
        EXPECT_EQ(status, c.status);
    }
}

TEST(SyncStatus, IsNotConnectedWithoutALoggedInUserOrAReachableBackend)
{
    {
        SCOPED_TRACE("nobody logged in");
        // This rig's library is created by hand and asked for its user with nobody logged in.
        LibraryRig rig;
        auto library = rig.makeLibrary();
        library->checkUser().wait();
        // The user check may have sent requests of its own; dropping them makes the empty list
        // below speak for the status check alone.
        rig.account.standin.control("DELETE", "requests");
        // A value other than the expected one is put in first, so NotConnected can only come from
        // the check having written it.
        library->updateState([](Library::ServiceState& s) { s.syncStatus = Status::InSync; });
        library->enqueueOperation([&] { library->updateSyncStatus(); }).wait();
        EXPECT_EQ(library->getState().syncStatus, Status::NotConnected);
        EXPECT_TRUE(rig.account.standin.control("GET", "requests").at("requests").empty());
    }
    {
        SCOPED_TRACE("the backend unreachable");
        StatusRig rig;
        rig.storeOwn();
        // The same library on both sides gives InSync as the known value that the failing check
        // has to leave in place.
        testSupport::seedLibrary(ownLibrary(rig.ann(), rig.own), rig.account.standin);
        ASSERT_EQ(rig.check(), Status::InSync);
        rig.account.api->setBaseURL(closedPort);
        // The check that meets the failure keeps the last value; the next
        // one knows.
        EXPECT_NE(
            StartupRig::failure(rig.library->enqueueOperation([&] { rig.library->updateSyncStatus(); })), "");
        EXPECT_EQ(rig.library->getState().syncStatus, Status::InSync);
        EXPECT_EQ(rig.check(), Status::NotConnected);
    }
}

TEST(SyncStatus, DifferentRootsAreJudgedByTheirFolderStatesWhichAreFetchedOncePerBackendRoot)
{
    StatusRig rig;
    // The stored library goes to the backend as well, so the two sides differ only by what is
    // changed below.
    const auto built = rig.storeOwn();
    rig.seedRemote(built);
    // The same folder under another revision id, as the backend's root.
    auto copy = built.root().revision;
    // Only the revision id differs; the copy still names the same folder data, whose blob is
    // already stored here.
    copy.id = qdx::core::parseUUID("018eaa18-0000-7000-8000-00000000c0de");
    auto copied = built;
    copied.nodes.front().revision = copy;
    // Only node 0, the root, is seeded from the changed build; the other nodes are on the backend
    // already.
    testSupport::seedLibrary(copied, rig.account.standin, {.nodes = std::vector<std::size_t>{0}});
    // The first fetch reads the root record, the second the revision it names. The second is
    // needed only when the ids differ and that revision's state is not cached.
    const std::vector<std::string> rootAndRevision{bulkFetchLine, bulkFetchLine};
    const std::vector<std::string> rootOnly{bulkFetchLine};

    Status status{};
    EXPECT_EQ(rig.checkRequests(status), rootAndRevision) << "the folder's blob is here already";
    EXPECT_EQ(status, Status::InSync);
    EXPECT_EQ(rig.checkRequests(status), rootOnly) << "the cached state is used again";
    EXPECT_EQ(status, Status::InSync);

    // A backend root whose revision the backend does not return.
    rig.setRemoteRootRecord(qdx::core::parseUUID("018eaa18-0000-7000-8000-0000000000ff"));
    // The second request is sent but brings no revision, so there is no backend state to compare
    // with and the local root counts as the side with changes.
    EXPECT_EQ(rig.checkRequests(status), rootAndRevision);
    EXPECT_EQ(status, Status::LocalChanges);
    // That emptied the cache: the copy's state is fetched again.
    rig.setRemoteRootRecord(copy.id);
    EXPECT_EQ(rig.checkRequests(status), rootAndRevision);
    EXPECT_EQ(status, Status::InSync);
}

// Two installations share one backend. After a common starting point each is changed in turn, so
// the check has to tell from the last synchronised state who moved.
TEST(SyncStatus, TellsWhichSideMovedOnOrThatBothDid)
{
    StatusRig rig;
    const auto built = rig.storeOwn();
    // The first synchronisation brings the local library to the backend, where the second
    // installation then picks it up.
    rig.library->refresh().wait();
    rig.library->triggerSync().wait();
    Installation b(rig.account.standin);
    b.sync();
    ASSERT_EQ(rig.check(), Status::InSync);

    const auto loose = built[rig.own.loose].revision.id;
    // An insert alone stays local; the sync after it moves the backend's root, which the first
    // installation has not seen yet.
    b.library->insert({}, loose, LibraryInsertLocation::End).wait();
    b.sync();
    EXPECT_EQ(rig.check(), Status::RemoteChanges);
    rig.library->triggerSync().wait();
    EXPECT_EQ(rig.check(), Status::InSync);

    // Not synchronised on purpose: this change has to be still pending when the other side moves
    // the backend on.
    rig.library->insert({}, loose, LibraryInsertLocation::Start).wait();
    EXPECT_EQ(rig.check(), Status::LocalChanges);
    // The pending insert was never sent, so this sync cannot bring it to b; b's next edit
    // therefore starts from the older root and the two roots part.
    b.sync();
    b.library->insert({}, loose, LibraryInsertLocation::Start).wait();
    b.sync();
    EXPECT_EQ(rig.check(), Status::Diverged);
}

TEST(SyncStatus, IsCheckedAtTheNextTickAfterALocalChangeAndOtherwiseOnlyWhenTheIntervalIsOver)
{
    StatusRig rig;
    const auto built = rig.storeOwn();
    testSupport::seedLibrary(built, rig.account.standin);
    rig.library->refresh().wait();
    // The result is dropped; the reading that counts is the one after the update and the drain.
    rig.signalled();
    rig.library->periodicUpdate();
    rig.library->drain();

    EXPECT_FALSE(rig.signalled()) << "nothing changed, the interval is not over";
    rig.library->insert({}, built[rig.own.loose].revision.id, LibraryInsertLocation::End).wait();
    // Read after the insert and before the tick, so the difference of one is what the tick queued.
    const int before = rig.library->statusChecksQueued();
    rig.library->periodicUpdate(); // the next tick, no time having passed
    rig.library->drain();
    EXPECT_EQ(rig.library->statusChecksQueued(), before + 1);
    EXPECT_EQ(rig.library->getState().syncStatus, Status::LocalChanges);

    // The comparison is strict: with exactly the interval elapsed the check is not due, and one
    // millisecond more makes it due.
    rig.advanceMs(Library::periodicIntervalMs);
    EXPECT_FALSE(rig.signalled()) << "not before more than the interval";
    rig.advanceMs(1);
    EXPECT_TRUE(rig.signalled());
}

//==============================================================================
// The other program of the test below: inserts Loose into Mine of the shared
// library.
TEST(SyncStatus, DISABLED_WorkerInsertsIntoTheSharedLibrary)
{
    // The DISABLED_ prefix keeps gtest from running this in a normal run; the test below starts it
    // by its full name in a worker process.
    libraryEditTest::EditWorker worker;
    OwnNodes n{};
    // Builds the library again only for its paths and ids, which must match those the parent
    // process stored for the same owner.
    const auto built = ownLibrary(worker.owner, n);
    worker.library->insert(built[n.mine].path, built[n.loose].revision.id, LibraryInsertLocation::End).wait();
    // Printed only after the insert has finished, because the parent takes this line as the sign
    // that the new root is stored.
    libraryEditTest::EditWorker::say("inserted");
}

TEST(SyncStatus, TheTreeFollowsARootThatTheOtherProgramStoredEvenOffline)
{
    StatusRig rig;
    const auto built = rig.storeOwn();
    rig.library->refresh().wait();
    const auto minePath = built[rig.own.mine].path;
    // Opens Mine, so that the test can see whether a reload keeps a folder open and its children's
    // keys unchanged.
    rig.library->fetchChildren(minePath).wait();
    // A copy, not a reference: the state's root is replaced later and both versions are compared.
    const auto before = *rig.library->getState().root;
    rig.account.api->setBaseURL(closedPort);

    storeTest::WorkerProcess worker("SyncStatus.DISABLED_WorkerInsertsIntoTheSharedLibrary",
                                    {{"GRAVELUME_EDIT_WORKER_FOLDER", rig.account.folder.path.string()},
                                     {"GRAVELUME_EDIT_WORKER_OWNER", rig.ann().toString()},
                                     {"GRAVELUME_EDIT_WORKER_OTHER", rig.bob().toString()},
                                     {"GRAVELUME_EDIT_WORKER_URL", rig.account.standin.baseUrl()},
                                     {"GRAVELUME_EDIT_WORKER_TOKEN", rig.account.ann.token},
                                     {"GRAVELUME_EDIT_WORKER_REPLICA", "other-program"}});
    ASSERT_TRUE(worker.collect(60s, "inserted"));
    EXPECT_EQ(*rig.library->getState().root, before) << "nothing reloads by itself";

    // One millisecond past the interval, since the exact interval is not yet enough.
    rig.advanceMs(Library::periodicIntervalMs + 1);
    rig.library->periodicUpdate();
    rig.library->drain();

    const auto after = *rig.library->getState().root;
    // The stored root is a new revision, yet the entry keeps its key, so whoever holds the key
    // still finds the same folder.
    EXPECT_NE(after.revisionId, before.revisionId);
    EXPECT_EQ(after.key, before.key);
    ASSERT_EQ(after.children.size(), before.children.size());
    const auto mine = std::find_if(after.children.begin(), after.children.end(),
                                   [](const LibraryEntry& e) { return e.name == "Mine"; });
    const auto mineBefore = std::find_if(before.children.begin(), before.children.end(),
                                         [](const LibraryEntry& e) { return e.name == "Mine"; });
    ASSERT_NE(mine, after.children.end());
    EXPECT_EQ(mine->key, mineBefore->key);
    EXPECT_TRUE(mine->childrenLoaded) << "the open folder stays open";
    // Mine had two children; the insert at the end makes Loose the third, at index 2, and the
    // first two keep their keys.
    ASSERT_EQ(mine->children.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(mine->children[i].key, mineBefore->children[i].key);
    EXPECT_EQ(mine->children[2].name, "Loose");
}

} // namespace syncStatusTest

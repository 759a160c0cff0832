#include "syncRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace librarySyncTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

const char* const closedPort = "http://127.0.0.1:1/api/v1";

// Ann's installation A with a library whose reruns are counted, not slept.
struct SyncRig : TransferRig
{
    SyncRig()
    {
        library = std::make_unique<TestLibrary>(account.database, account.api, contentLoader, users, blobStore,
                                                [this] { return nowNs.load(); }, Library::WallClock{},
                                                std::nullopt, pacing.pacing());
        // The replacement starts without the binding its predecessor had, so the user check has to
        // run again before site() or any synchronisation can find ann.
        library->checkUser().wait();
    }

    // The body's result, or the exception it threw, comes out of the wait, so a failing operation
    // fails the calling test unless failure() is used instead.
    template <typename F> auto run(F&& body) { return library->enqueueOperation(std::forward<F>(body)).wait(); }
    void sync()
    {
        run([this] { library->syncRemote(); });
    }
    // The failure of a body on the worker; "" when it succeeds.
    template <typename F> std::string failure(F&& body)
    {
        // Only exceptions derived from std::exception become text; anything else leaves this
        // function and ends the test. An error whose text is empty could not be told from success.
        try
        {
            run(std::forward<F>(body));
            return "";
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    }

    // Edits are made under this installation's replica, so the folder merge sees them as A's. An
    // edit yields a new revision; a test that wants it as the local root passes its id on to
    // setRoot, and one that wants the root record left behind does not.
    FolderEditor editor() { return FolderEditor{account.database, contentLoader, ann(), site()}; }
    // Throws std::bad_optional_access if the library is not bound to a replica.
    std::string site() { return library->bindingForTests().wait().replicaId.value(); }

    std::optional<UserLibraryRoot> localRecord() { return account.database->getUserLibraryRoot(ann()).wait(); }
    // The stand-in's root record of ann: counter and root revision.
    std::pair<std::uint32_t, std::optional<UUID>> remoteRecord()
    {
        // A missing root key and a JSON null both come back as no root. A counter of 0 stands for
        // no record at all, while a new user's record without a root reads as 1 and no root.
        const auto records = account.standin.control("GET", "records");
        for (const auto& root : records.at("userLibraryRoot"))
            if (root.at("id") == account.ann.id)
                return {root.at("versionCounter").get<std::uint32_t>(),
                        root.contains("rootItemRevision") && !root.at("rootItemRevision").is_null()
                            ? std::optional(qdx::core::parseUUID(root.at("rootItemRevision").get<std::string>()))
                            : std::nullopt};
        return {0, std::nullopt};
    }
    // Writes with the counter read a moment before, so the backend does not take it for a stale
    // write. The write raises that counter and appears in the request log, so tests read the
    // counter and clear the log afterwards. In strict mode the revision and what it needs must
    // have been uploaded first.
    void setRemoteRoot(const UUID& revision)
    {
        account.api->bulkUpdate({.libraryItem = {}, .libraryItemRevision = {},
                                 .userLibraryRoot = {{ann(), remoteRecord().first, revision}}})
            .wait();
    }

    // Both reports are taken from what is stored, not from the library's loaded tree, so they show
    // what a restart or another installation would find.
    ClosureReport local() { return localClosure(*account.database, *blobStore, ann()); }
    ClosureReport remote() { return remoteClosure(account.standin, ann()); }

    // Every request to /api/v1 since the log was last cleared: "METHOD path".
    std::vector<std::string> requestLines()
    {
        std::vector<std::string> lines;
        const auto log = account.standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            lines.push_back(entry.at("method").get<std::string>() + " " + entry.at("path").get<std::string>());
        return lines;
    }
    // Bulk updates that carry only items and revisions are passed over. Each element is the whole
    // root list of one request, and refused requests count too: eleven conflicts in a row give
    // eleven elements.
    std::vector<nlohmann::json> rootWrites()
    {
        std::vector<nlohmann::json> writes;
        for (const auto& entry : requests("sync/bulk_update"))
            if (entry.contains("body") && !entry.at("body").at("userLibraryRoot").empty())
                writes.push_back(entry.at("body").at("userLibraryRoot"));
        return writes;
    }

    // Lines of the synchronisation's own, without their source position.
    static std::vector<std::string> syncLines(testSupport::LogLines& log)
    {
        // A line is kept by the source position at its end and cut at the last opening bracket, so
        // brackets inside the message survive: "INFO: Starting sync attempt (librarySync.cpp:12)"
        // becomes "INFO: Starting sync attempt".
        std::vector<std::string> lines;
        for (const auto& line : log.all())
            if (line.find("(librarySync.cpp:") != std::string::npos)
                lines.push_back(line.substr(0, line.rfind(" (")));
        return lines;
    }

    // The state's progress at each named point of a synchronisation.
    void recordProgress()
    {
        // Must be called before the synchronisation is queued, because the hook is read without a
        // lock on whichever thread reaches a point.
        library->onSyncPoint = [this](TestLibrary::SyncPoint point)
        {
            // The state is read before the lock is taken, so the rig's mutex is not held during a
            // call into the library.
            const auto progress = library->getState().syncProgress;
            const std::lock_guard lock(seenMutex);
            seen.emplace_back(point, progress);
        };
    }
    // Hands out a copy made under the lock, so a test can walk it without holding the mutex.
    std::vector<std::pair<TestLibrary::SyncPoint, std::optional<Library::SyncProgress>>> progressSeen()
    {
        const std::lock_guard lock(seenMutex);
        return seen;
    }

    // Counts the pauses between attempts in place of sleeping: one conflict gives 1, and eleven
    // failed attempts give 10, as nothing follows the last.
    RecordedPacing pacing;
    // Guards seen, which the hook fills from the library's threads and the test reads from its
    // own.
    std::mutex seenMutex;
    std::vector<std::pair<TestLibrary::SyncPoint, std::optional<Library::SyncProgress>>> seen;
};

// A small library of ann's: two presets and a folder with two more.
testSupport::BuiltLibrary smallLibrary(const UUID& owner, std::uint64_t seed)
{
    // The seed sets the ids apart: the push test builds two libraries for the same owner from
    // seeds 16 and 17 and relies on their roots being different.
    LibraryFixture tree(owner, seed);
    tree.addItem(tree.root(), Type::Preset, "One");
    const auto folder = tree.addFolder(tree.root(), "Folder");
    tree.addItem(folder, Type::Preset, "Two");
    tree.addItem(folder, Type::CabIR, "Cab", {.contentType = "audio/wav"});
    tree.addItem(tree.root(), Type::Preset, "Three");
    return tree.build();
}

//==============================================================================
TEST(LibrarySync, WithNeitherSideHoldingARootOneFetchIsSentAndNothingWritten)
{
    SyncRig rig;
    rig.clearRequests();
    testSupport::LogLines log;
    rig.sync();
    // The whole list is compared, so a second fetch or any write would fail here, not just a wrong
    // first request.
    EXPECT_EQ(rig.requestLines(), std::vector<std::string>{"GET /api/v1/sync/bulk_fetch"});
    EXPECT_EQ(SyncRig::syncLines(log), (std::vector<std::string>{
                                           "INFO: Syncing user library", "INFO: Starting sync attempt",
                                           "INFO: User library is already synced",
                                           "INFO: Finished syncing user library"}));
    EXPECT_FALSE(rig.localRecord());
    // The backend does hold a record for ann, without a root. An accepted write would have moved
    // its counter from 1 to 2.
    EXPECT_EQ(rig.remoteRecord(), (std::pair<std::uint32_t, std::optional<UUID>>{1, std::nullopt}));
    const auto state = rig.library->getState();
    EXPECT_EQ(state.syncStatus, Library::SyncStatus::NotConnected);
    EXPECT_FALSE(state.syncProgress);
}

// A root on one side only is copied to the other with everything it needs,
// and both root records end up naming it.
TEST(LibrarySync, ARootOnOneSideOnlyReachesTheOtherWithItsWholeClosure)
{
    for (const bool onBackend : {true, false})
    {
        SCOPED_TRACE(onBackend ? "remote root only" : "local root only");
        SyncRig rig;
        const auto built = smallLibrary(rig.ann(), 11);
        const auto root = built.root().revision.id;
        if (onBackend)
            testSupport::seedLibrary(built, rig.account.standin);
        else
            testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
        // Taken before the synchronisation, since the root write must carry this counter and the
        // accepted write then raises it by one.
        const auto remoteBefore = rig.remoteRecord();
        rig.clearRequests();
        rig.recordProgress();

        rig.sync();

        const auto local = rig.local(), remote = rig.remote();
        EXPECT_EQ(local.root, root);
        EXPECT_EQ(remote.root, root);
        EXPECT_TRUE(local.closed()) << testing::PrintToString(local.dangling);
        EXPECT_TRUE(remote.closed()) << testing::PrintToString(remote.dangling);
        // A closed report only says that nothing is missing below the root; the size shows that
        // the walk covered the complete library and nothing besides.
        EXPECT_EQ(local.reachable.size(), built.nodes.size());
        EXPECT_EQ(remote.reachable.size(), built.nodes.size());
        // The backend's record is written with the counter read, the root the same
        // when it had one; a local record is created when there was none.
        ASSERT_EQ(rig.rootWrites().size(), 1u);
        EXPECT_EQ(rig.rootWrites()[0],
                  nlohmann::json::array({{{"id", rig.account.ann.id},
                                          {"versionCounter", remoteBefore.first},
                                          {"rootItemRevision", root.toString()}}}));
        EXPECT_EQ(rig.remoteRecord().first, remoteBefore.first + 1);
        // A record created by the synchronisation starts at 1. The locally written library already
        // has a record at 1, and the synchronisation writes it again although the root stays the
        // same, giving 2.
        EXPECT_EQ(rig.localRecord()->versionCounter, onBackend ? 1u : 2u);

        const auto lines = rig.requestLines();
        const auto downloads = std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                                             { return line.rfind("GET /api/v1/blobs/data/", 0) == 0; });
        const auto uploads = std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                                           { return line.rfind("POST /api/v1/blobs/data/", 0) == 0; });
        // Equality with the number of blobs means that none was left out and none sent twice, and
        // the other direction must stay at zero.
        EXPECT_EQ(downloads, onBackend ? static_cast<long>(built.blobs.size()) : 0);
        EXPECT_EQ(uploads, onBackend ? 0 : static_cast<long>(built.blobs.size()));

        // Downloading, then uploading, counted per attempt; gone at the end.
        const auto seen = rig.progressSeen();
        ASSERT_FALSE(seen.empty());
        for (const auto& [point, progress] : seen)
        {
            ASSERT_TRUE(progress);
            if (point == TestLibrary::SyncPoint::BlobTransferred)
            {
                // Phase 1 is the download and phase 2 the upload. Blobs move in one direction per
                // case here, so the phase at each transferred blob is fixed.
                EXPECT_EQ(progress->phase, onBackend ? 1 : 2);
            }
        }
        // The root write comes after the transfers, so nothing on the backend names the root
        // before its content is there. The phase is 2 even where there was nothing to upload.
        const auto& last = seen.back();
        EXPECT_EQ(last.first, TestLibrary::SyncPoint::RemoteRootWritten);
        EXPECT_EQ(last.second->phase, 2);
        const auto state = rig.library->getState();
        EXPECT_EQ(state.syncStatus, Library::SyncStatus::InSync);
        EXPECT_FALSE(state.syncProgress);
    }
}

// The merge result already is the backend's root, so a write might seem needless; the expected
// behaviour is one write all the same, with the same root and a raised counter. From a counter of
// 1, the first synchronisation makes it 2, moving the remote root makes it 3, and the second
// synchronisation makes it 4.
TEST(LibrarySync, AMergeThatComesOutAsTheRemoteRootStillWritesTheBackendsRecordWithTheCounterRead)
{
    SyncRig rig;
    const auto built = smallLibrary(rig.ann(), 12);
    testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
    rig.sync();
    // The backend moves on to a later state of the same root.
    const auto later = rig.editor().edit(built.root().revision.id, rename("Later"));
    rig.run([&] { rig.library->uploadAllDependencies({later.id}, nullptr).wait(); });
    rig.setRemoteRoot(later.id);
    const auto counter = rig.remoteRecord().first;
    rig.clearRequests();

    rig.sync();

    ASSERT_EQ(rig.rootWrites().size(), 1u);
    EXPECT_EQ(rig.rootWrites()[0], nlohmann::json::array({{{"id", rig.account.ann.id},
                                                           {"versionCounter", counter},
                                                           {"rootItemRevision", later.id.toString()}}}));
    EXPECT_EQ(rig.localRecord()->rootItemRevision, later.id);
    EXPECT_EQ(rig.remoteRecord(), (std::pair<std::uint32_t, std::optional<UUID>>{counter + 1, later.id}));
}

TEST(LibrarySync, APullCreatesARootWhenThereIsNoneAndWritesNothingWhenTheMergeIsTheLocalRoot)
{
    {
        SCOPED_TRACE("no local root");
        SyncRig rig;
        const auto built = smallLibrary(rig.ann(), 13);
        testSupport::seedLibrary(built, rig.account.standin);
        // Everything queued has to finish first, so that its signal is there for the tick below to
        // take. A signal raised later would be counted as the pull's own.
        rig.library->drain();
        rig.library->periodicUpdate(); // takes the signal the user check raised
        const auto checksBefore = rig.library->statusChecksQueued();
        testSupport::LogLines log;
        rig.clearRequests();

        rig.run([&] { rig.library->pullFromRemote(built.root().revision.id); });

        EXPECT_EQ(SyncRig::syncLines(log),
                  (std::vector<std::string>{"INFO: Merging remote root into local library",
                                            "INFO: Starting pull attempt",
                                            "WARNING: Local root is not set, creating new root",
                                            "INFO: Finished pull into user library"}));
        const auto local = rig.local();
        ASSERT_TRUE(local.root);
        EXPECT_TRUE(local.closed()) << testing::PrintToString(local.dangling);
        // The new root's own item, holding everything the remote root holds.
        const auto root = rig.account.database->getLibraryItemRevision(*local.root).wait();
        const auto item = rig.account.database->getLibraryItem(root.item).wait();
        EXPECT_EQ(item.type, Type::Root);
        EXPECT_EQ(item.createdBy, rig.ann());
        // The pull does not adopt the remote root's item: it makes a new root for ann and merges
        // the remote entries into it, so the ids differ while the entries agree, order included.
        EXPECT_NE(item.id, built.root().item.id);
        std::vector<UUID> entries;
        for (const auto& entry : rig.editor().load(*local.root).entries)
            entries.push_back(entry.revisionId);
        std::vector<UUID> remoteEntries;
        for (const auto& entry : built.root().folder->entries)
            remoteEntries.push_back(entry.revisionId);
        EXPECT_EQ(entries, remoteEntries);
        // The backend is not written; the status check is due at the next tick.
        EXPECT_TRUE(rig.rootWrites().empty());
        EXPECT_EQ(rig.remoteRecord().second, built.root().revision.id);
        rig.library->periodicUpdate();
        // The pull only raises a signal; the tick turns it into exactly one queued check.
        EXPECT_EQ(rig.library->statusChecksQueued(), checksBefore + 1);
        EXPECT_FALSE(rig.library->getState().syncProgress);
    }
    for (const bool localAhead : {false, true})
    {
        SCOPED_TRACE(localAhead ? "the local root dominates" : "the same root on both sides");
        SyncRig rig;
        const auto built = smallLibrary(rig.ann(), 14);
        testSupport::seedLibrary(built, rig.account.standin);
        testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
        // The edit is made on top of the root both sides share, so the local root already contains
        // everything the remote one has and the merge adds nothing.
        if (localAhead)
            rig.editor().setRoot(rig.editor().edit(built.root().revision.id, rename("Ahead")).id);
        const auto before = rig.localRecord();
        // Counting rows also catches a merged revision that was stored but never named by the root
        // record, which the record's counter and root would not show.
        const auto revisionsBefore = rig.account.raw.rows("SELECT COUNT(*) FROM library_item_revision");

        rig.run([&] { rig.library->pullFromRemote(built.root().revision.id); });

        EXPECT_EQ(rig.localRecord()->versionCounter, before->versionCounter);
        EXPECT_EQ(rig.localRecord()->rootItemRevision, before->rootItemRevision);
        EXPECT_EQ(rig.account.raw.rows("SELECT COUNT(*) FROM library_item_revision"), revisionsBefore);
    }
}

TEST(LibrarySync, APushWithoutALocalRootIsRefusedAndAPushOfARootReplacesTheBackends)
{
    {
        SCOPED_TRACE("no local root");
        SyncRig rig;
        const auto built = smallLibrary(rig.ann(), 15);
        testSupport::seedLibrary(built, rig.account.standin);
        const auto recordsBefore = rig.account.standin.control("GET", "records");
        rig.clearRequests();
        // The refusal has to come before any bulk update; otherwise the backend's library could be
        // replaced by nothing.
        EXPECT_EQ(rig.failure([&] { rig.library->pushToRemote(); }), "Root not set for user");
        EXPECT_EQ(rig.account.standin.control("GET", "records"), recordsBefore);
        EXPECT_TRUE(rig.requests("sync/bulk_update").empty());
        EXPECT_FALSE(rig.localRecord());
        EXPECT_FALSE(rig.library->getState().syncProgress);
    }
    {
        SCOPED_TRACE("a local root over another remote one");
        SyncRig rig;
        // Two unrelated roots for the same user. A merge would produce a third revision, so
        // finding exactly the local root on the backend shows that a push replaces and does not
        // join.
        const auto theirs = smallLibrary(rig.ann(), 16);
        const auto ours = smallLibrary(rig.ann(), 17);
        testSupport::seedLibrary(theirs, rig.account.standin);
        testSupport::writeLibraryLocally(ours, *rig.account.database, *rig.blobStore);
        const auto localBefore = rig.localRecord();
        testSupport::LogLines log;
        rig.run([&] { rig.library->pushToRemote(); });
        EXPECT_EQ(SyncRig::syncLines(log),
                  (std::vector<std::string>{"INFO: Syncing user library", "INFO: Starting push attempt"}));
        const auto remote = rig.remote();
        EXPECT_EQ(remote.root, ours.root().revision.id);
        EXPECT_TRUE(remote.closed()) << testing::PrintToString(remote.dangling);
        // Unlike a synchronisation, a push leaves the local root record unwritten, so its counter
        // stays where it was.
        EXPECT_EQ(rig.localRecord()->versionCounter, localBefore->versionCounter);
    }
}

TEST(LibrarySync, AConflictOnTheRootWriteRerunsTheWholeAttemptAndElevenInARowGiveUp)
{
    {
        SCOPED_TRACE("one conflict");
        SyncRig rig;
        const auto built = smallLibrary(rig.ann(), 18);
        testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
        // Without a count the answer is given once. Matching on the root list in the body lets the
        // uploads of items and revisions through, so the first attempt has done all its transfers
        // when the conflict hits.
        rig.account.fault({{"method", "POST"}, {"path", "/api/v1/sync/bulk_update"},
                           {"bodyHas", "userLibraryRoot"}, {"status", 409}});
        rig.recordProgress();
        testSupport::LogLines log;

        rig.sync();

        EXPECT_EQ(SyncRig::syncLines(log),
                  (std::vector<std::string>{"INFO: Syncing user library", "INFO: Starting sync attempt",
                                            "INFO: Starting sync attempt", "INFO: Finished syncing user library"}));
        EXPECT_EQ(rig.pacing.count(), 1u);
        EXPECT_EQ(rig.remote().root, built.root().revision.id);
        EXPECT_EQ(rig.local().root, built.root().revision.id);
        // Each attempt counts its own transfers: the first uploads everything,
        // the rerun finds nothing left to upload.
        std::vector<Library::SyncProgress> atUploadsDone;
        for (const auto& [point, progress] : rig.progressSeen())
            if (point == TestLibrary::SyncPoint::UploadsDone)
                atUploadsDone.push_back(*progress);
        const auto n = static_cast<std::int32_t>(built.nodes.size());
        EXPECT_EQ(atUploadsDone, (std::vector<Library::SyncProgress>{{2, n, n}, {2, 0, 0}}));
    }
    {
        SCOPED_TRACE("eleven conflicts");
        SyncRig rig;
        const auto built = smallLibrary(rig.ann(), 19);
        testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
        rig.account.fault({{"method", "POST"}, {"path", "/api/v1/sync/bulk_update"},
                           {"bodyHas", "userLibraryRoot"}, {"status", 409}, {"count", "always"}});
        const auto remoteBefore = rig.remoteRecord();
        const auto localBefore = rig.localRecord();
        testSupport::LogLines log;

        EXPECT_EQ(rig.failure([&] { rig.library->syncRemote(); }), "OCC transaction failed too many times.");

        const auto lines = SyncRig::syncLines(log);
        // The first attempt and ten reruns. Each one reaches the root write and is refused there,
        // hence as many root writes as attempts and one pause fewer.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO: Starting sync attempt"), 11);
        EXPECT_EQ(rig.pacing.count(), 10u);
        EXPECT_EQ(rig.rootWrites().size(), 11u);
        EXPECT_EQ(rig.remoteRecord(), remoteBefore);
        // Neither counter nor root moved, so the local record is not touched by attempts whose
        // backend write was refused.
        EXPECT_EQ(rig.localRecord()->versionCounter, localBefore->versionCounter);
        EXPECT_EQ(rig.localRecord()->rootItemRevision, localBefore->rootItemRevision);
        EXPECT_FALSE(rig.library->getState().syncProgress);
    }
}

TEST(LibrarySync, ARootWriteWhoseAnswerIsLostFailsAndTheNextSynchronisationCompletes)
{
    SyncRig rig;
    const auto built = smallLibrary(rig.ann(), 20);
    testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
    // The request is handled but the connection ends before the first byte of the answer, so the
    // client cannot tell whether the write took effect.
    rig.account.fault({{"method", "POST"}, {"path", "/api/v1/sync/bulk_update"},
                       {"bodyHas", "userLibraryRoot"}, {"cutAfterBytes", 0}});

    // Only a conflict is rerun. The cut happens once, so a rerun would have succeeded and left no
    // error to find here.
    const auto error = rig.failure([&] { rig.library->syncRemote(); });
    EXPECT_NE(error.find("postJSON failed"), std::string::npos) << error;
    // The backend took the write; the local record is as it was.
    EXPECT_EQ(rig.remoteRecord().second, built.root().revision.id);
    // A completed synchronisation would have left this at 2. The next one starts from a backend
    // that already names the root and has to cope with that.
    EXPECT_EQ(rig.localRecord()->versionCounter, 1u);
    EXPECT_FALSE(rig.library->getState().syncProgress);

    rig.sync();
    EXPECT_EQ(rig.local().root, rig.remote().root);
    EXPECT_TRUE(rig.local().closed());
    EXPECT_TRUE(rig.remote().closed());
}

TEST(LibrarySync, ARootRecordOfAnotherUserInTheBackendsAnswerCountsAsAbsent)
{
    SyncRig rig;
    const auto built = smallLibrary(rig.ann(), 21);
    testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore);
    // The planted record belongs to bob but names a revision that exists in ann's store, with a
    // counter of 7, so taking it by mistake would show in both values checked below.
    const nlohmann::json planted = {{"blob", nlohmann::json::array()},
                                    {"libraryItem", nlohmann::json::array()},
                                    {"libraryItemRevision", nlohmann::json::array()},
                                    {"userLibraryRoot",
                                     {{{"id", rig.account.bob.id},
                                       {"versionCounter", 7},
                                       {"rootItemRevision", built.root().revision.id.toString()}}}},
                                    {"userPublicInfo", nlohmann::json::array()}};
    rig.account.fault({{"method", "GET"}, {"path", "/api/v1/sync/bulk_fetch"}, {"status", 200}, {"body", planted}});
    testSupport::LogLines log;

    const auto root = rig.run([&] { return rig.library->getRemoteUserRoot(rig.ann()); });

    // Absence is reported as a record for the user asked about, with counter 0 and no root, not as
    // an error.
    EXPECT_EQ(root.id, rig.ann());
    EXPECT_EQ(root.versionCounter, 0u);
    EXPECT_FALSE(root.rootItemRevision);
    const auto lines = log.all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                            { return line.rfind("WARNING: Library: the backend sent 1 user root record(s) that "
                                                "were not asked for; dropped", 0) == 0; }),
              1);
}

//==============================================================================
// Two installations of ann's change the same folder, A while it cannot reach
// the backend; after A, B and A have synchronised, all three roots are one
// revision and the folder holds what the folder merge says of the two edits.
TEST(LibrarySync, EditsMadeOfflineJoinTheOtherInstallationsByTheFolderMerge)
{
    struct Case
    {
        const char* name;
        FolderChange onA, onB;
        std::function<void(const FolderData& joined, const std::string& siteA, const std::string& siteB)> check;
    };
    // The base: root > One, Two, and a folder Spare with X, Y, R to insert.
    LibraryFixture tree(UUID{}, 22);
    const auto one = tree.addItem(tree.root(), Type::Preset, "One");
    const auto two = tree.addItem(tree.root(), Type::Preset, "Two");
    const auto spare = tree.addFolder(tree.root(), "Spare");
    const auto x = tree.addItem(spare, Type::Preset, "X");
    const auto y = tree.addItem(spare, Type::Preset, "Y");
    const auto r = tree.addItem(spare, Type::Preset, "R");
    // Lets the cases name revisions before any rig exists. It works because each rig's base is
    // built with the same seed and the same sequence of additions, which gives the same revision
    // ids.
    const auto rev = [&](std::size_t node) { return tree.revisionId(node); };
    // Entries are addressed by the dot that added them: One is counter 2 and Two is counter 3
    // under the first replica. Any other node would also get 3, so this serves those two only.
    const auto keyOf = [&](std::size_t node) { return Dot{0, static_cast<std::uint64_t>(node == one ? 2 : 3)}; };
    const auto revisions = [](const FolderData& folder)
    {
        std::vector<UUID> ids;
        for (const auto& entry : folder.entries)
            ids.push_back(entry.revisionId);
        return ids;
    };

    const std::vector<Case> cases = {
        {"inserts at the same place: by key, between the same neighbours", insertBefore(keyOf(two), {rev(x)}),
         insertBefore(keyOf(two), {rev(y)}),
         [&](const FolderData& joined, const std::string& siteA, const std::string& siteB)
         {
             // The same replica order decides on every installation.
             const bool xFirst = siteA < siteB;
             // Both inserts aim at the gap before Two, so One stays ahead of them. With replica
             // ids "a" for A and "b" for B the result is One, X, Y, Two, Spare; with the ids
             // swapped, Y comes before X.
             EXPECT_EQ(revisions(joined), (std::vector<UUID>{rev(one), xFirst ? rev(x) : rev(y),
                                                             xFirst ? rev(y) : rev(x), rev(two), rev(spare)}));
         }},
        {"remove against replace: the replacement stays in place",
         [&](FolderData& f, DotGenerator& g) { removeEntry(f, g, keyOf(one)); },
         [&](FolderData& f, DotGenerator& g) { replaceEntry(f, g, keyOf(one), rev(r)); },
         [&](const FolderData& joined, const std::string&, const std::string&)
         { EXPECT_EQ(revisions(joined), (std::vector<UUID>{rev(r), rev(two), rev(spare)})); }},
        {"two renames: the later write", rename("Named on A"), rename("Named on B"),
         [](const FolderData& joined, const std::string&, const std::string&)
         { EXPECT_EQ(joined.name->value, "Named on B"); }},
        {"tags: every addition, a tag removed on one side only where the other did not add it",
         [](FolderData& f, DotGenerator& g) { setTags(f, g, {"a", "b"}); },
         [](FolderData& f, DotGenerator& g) { setTags(f, g, {"b", "c"}); },
         [](const FolderData& joined, const std::string&, const std::string&)
         {
             // Collected by text because both sides added "b", each under a dot of its own, so the
             // joined folder may hold that text twice.
             std::set<std::string> texts;
             for (const auto& [dot, text] : joined.tags)
                 texts.insert(text);
             EXPECT_EQ(texts, (std::set<std::string>{"a", "b", "c"}));
         }},
        {"properties of two entries: both",
         [&](FolderData& f, DotGenerator& g) { setEntryProperties(f, g, keyOf(one), true, std::nullopt); },
         [&](FolderData& f, DotGenerator& g) { setEntryProperties(f, g, keyOf(two), false, "presets"); },
         [&](const FolderData& joined, const std::string&, const std::string&)
         {
             EXPECT_TRUE(joined.isProtected(keyOf(one)));
             EXPECT_TRUE(joined.hasSystemName(keyOf(two)));
             // Each side touched a different entry, so A's protection of One must not spill over
             // to Two.
             EXPECT_FALSE(joined.isProtected(keyOf(two)));
         }},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SyncRig a;
        // Has to repeat the additions of the tree above in the same order and with the same seed;
        // a change to one without the other leaves the cases looking for revisions that are not
        // there.
        LibraryFixture base(a.ann(), 22);
        base.addItem(base.root(), Type::Preset, "One");
        base.addItem(base.root(), Type::Preset, "Two");
        const auto spareFolder = base.addFolder(base.root(), "Spare");
        for (const char* name : {"X", "Y", "R"})
            base.addItem(spareFolder, Type::Preset, name);
        const auto built = base.build();
        testSupport::seedLibrary(built, a.account.standin);
        Installation b(a.account.standin);
        // Both installations first take over the seeded root, so the two edits start from a common
        // state and meet as concurrent changes.
        a.sync();
        b.sync();

        a.account.api->setBaseURL(closedPort);
        a.editor().setRoot(a.editor().edit(*a.editor().root(), c.onA).id);
        // The failure's text is not pinned down, only that there is one. A's edit stays in its
        // local store and is merged once the backend is reachable again.
        EXPECT_NE(a.failure([&] { a.library->syncRemote(); }), "");
        // B edits after A, which is what makes B's name the later write in the rename case.
        b.editor().setRoot(b.editor().edit(*b.root(), c.onB).id);
        b.sync();
        a.account.api->setBaseURL(a.account.standin.baseUrl());
        // B's edit is on the backend by now, so this run fetches it, joins it with A's and writes
        // the joined root. B then takes that over, and A's last run must leave the three roots
        // equal.
        a.sync();
        b.sync();
        a.sync();

        const auto remote = a.remote();
        EXPECT_EQ(a.local().root, remote.root);
        EXPECT_EQ(b.root(), remote.root);
        EXPECT_TRUE(remote.closed()) << testing::PrintToString(remote.dangling);
        EXPECT_TRUE(a.local().closed());
        EXPECT_TRUE(b.closure().closed());
        // The joined folder is read from A's store, which the checks above have shown to hold the
        // remote root's closure. The two replica ids go along because the insert case depends on
        // their order.
        c.check(a.editor().load(*remote.root), a.site(), b.site());
    }
    (void)x;
    (void)y;
}

} // namespace librarySyncTest

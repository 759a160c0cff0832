#include "libraryRig.h"

#include "services/backend/backendAPI.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace dependencyTransferTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::BuiltLibrary;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

// Root with this many presets below it.
BuiltLibrary flatLibrary(UUID owner, int presets)
{
    // The fixture brings its root as node 0 and the presets follow from 1, so 22 presets make 23
    // nodes. Tests use these indexes directly.
    LibraryFixture tree(owner);
    for (int i = 0; i < presets; ++i)
        tree.addItem(tree.root(), Type::Preset, "Preset " + std::to_string(i));
    return tree.build();
}

// Indexes of all nodes except one. The tests here pass 0, to leave out the root when only a chain
// below it matters.
std::vector<std::size_t> allBut(const BuiltLibrary& built, std::size_t left)
{
    std::vector<std::size_t> nodes;
    for (std::size_t node = 0; node < built.nodes.size(); ++node)
        if (node != left)
            nodes.push_back(node);
    return nodes;
}

// The stand-in gets only the root's item: what an upload of the root then
// lacks is 22 items and 23 revisions, 45 entities.
void seedRootItemOnly(TransferRig& rig, const BuiltLibrary& built)
{
    rig.account.standin.control("POST", "seed", {{"libraryItem", {built.root().item}}});
}

// What one bulk update request carried.
struct SentRecords
{
    std::size_t items;
    std::size_t revisions;
    bool allCountersZero;
};

// Callers must check the size of the result before indexing into it, since it follows the log and
// not the expected number.
std::vector<SentRecords> bulkUpdatesSent(TransferRig& rig, std::size_t expected)
{
    std::vector<SentRecords> sent;
    for (const auto& entry : rig.account.requestsOnceLogged("sync/bulk_update", expected))
    {
        const auto& body = entry.at("body");
        // Covers both kinds of record in the request; a single counter other than zero turns it
        // false.
        bool zero = true;
        for (const auto* kind : {"libraryItem", "libraryItemRevision"})
            for (const auto& record : body.at(kind))
                zero = zero && record.at("versionCounter") == 0;
        sent.push_back({body.at("libraryItem").size(), body.at("libraryItemRevision").size(), zero});
    }
    return sent;
}

// The blob downloads the stand-in saw, by content hash.
std::vector<std::string> blobDownloads(TransferRig& rig)
{
    // The hash is the last part of the path. The result is sorted because std::includes and
    // std::binary_search need sorted ranges, and repeated downloads stay in it as repeated
    // entries.
    std::vector<std::string> hashes;
    const auto log = rig.account.standin.control("GET", "requests");
    for (const auto& entry : log.at("requests"))
    {
        const std::string path = entry.at("path");
        if (entry.at("method") == "GET" && path.rfind("/api/v1/blobs/data/", 0) == 0)
            hashes.push_back(path.substr(path.rfind('/') + 1));
    }
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

//==============================================================================
TEST(DependencyTransfer, AnUploadSendsChunksOfTwentyRecordsWithCountersZeroInAnOrderTheStrictBackendTakes)
{
    // With the root's item already on the backend, 45 entities remain and split into 20, 20 and 5.
    // The last chunk ends with the root's revision, because everything it references has to go
    // first.
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 22);
    rig.storeLocally(built);
    seedRootItemOnly(rig, built);
    rig.clearRequests();

    rig.library->uploadAllDependencies({built.root().revision.id}, nullptr).wait();

    const auto sent = bulkUpdatesSent(rig, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].items + sent[0].revisions, 20u);
    EXPECT_EQ(sent[1].items + sent[1].revisions, 20u);
    EXPECT_EQ(sent[2].items + sent[2].revisions, 5u);
    for (const auto& request : sent)
        EXPECT_TRUE(request.allCountersZero);
    // The root and its 22 presets.
    EXPECT_EQ(rig.remoteIds("libraryItemRevision").size(), 23u);
}

// The counters on the backend are set to 7, so a stored 1 shows that the value was not taken over
// from there.
TEST(DependencyTransfer, ADownloadStoresChunksOfTwentyWithCounterOneWhateverTheBackendHeld)
{
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 22);
    auto seed = testSupport::librarySeedDocument(built, {.userRoot = false});
    for (auto& record : seed.at("libraryItemRevision"))
        record["versionCounter"] = 7;
    rig.account.standin.control("POST", "seed", seed);
    // The root's item is here already: 45 entities are missing.
    auto rootItem = built.root().item;
    // The backend's copy is not touched; this is a separate copy for the local write.
    rootItem.versionCounter = 0;
    rig.account.database->bulkUpdate({.items = {rootItem}}).wait();

    std::mutex mutex;
    // Filled with the number of revisions in the local database each time a revision's transfer
    // starts.
    std::vector<std::size_t> storedBeforeEachBlobBatch;
    auto tracker = std::make_shared<Library::SyncTracker<UUID>>();
    tracker->onFound = [](const UUID&) {};
    tracker->onCompleted = [](const UUID&) {};
    tracker->onStarted = [&](const UUID&)
    {
        const std::lock_guard lock(mutex);
        // Read from the table itself, so the count shows what has been written at that moment.
        storedBeforeEachBlobBatch.push_back(
            std::stoul(*rig.account.raw.rows("SELECT COUNT(*) FROM library_item_revision").at(0).at(0)));
    };
    rig.library->downloadAllDependencies({built.root().revision.id}, tracker).wait();

    // Read back through the database, to check the counters of the stored records and not just
    // their number.
    const auto stored = rig.account.database->bulkFetch({.revisionIds = revisionIdsOf(built)}).wait().revisions;
    ASSERT_EQ(stored.size(), built.nodes.size());
    for (const auto& revision : stored)
        EXPECT_EQ(revision.versionCounter, 1u);
    // Each chunk's records are written before the next chunk's blobs are asked for.
    std::set<std::size_t> counts(storedBeforeEachBlobBatch.begin(), storedBeforeEachBlobBatch.end());
    // Each preset adds its item and then its revision, so a full chunk holds ten revisions. The
    // three chunks therefore start at 0, 10 and 20 stored revisions, and the set folds the equal
    // counts within a chunk into one.
    EXPECT_EQ(counts.size(), 3u) << "three chunks began at three different stored counts";
    EXPECT_EQ(*counts.begin(), 0u);
}

// A chain's first 20 entities are the items of its first 20 revisions.
TEST(DependencyTransfer, AChunkOfItemsOnlyMovesWithoutAnyBlob)
{
    // A chain of 20 gives 40 entities: going down, each revision puts its item in the list before
    // its reference, and the revisions follow from the deepest up. The first chunk is then 20
    // items and the second 20 revisions.
    TransferRig rig;
    LibraryFixture tree(rig.ann());
    std::size_t below = 0;
    for (int level = 19; level >= 0; --level)
        below = tree.addItem(tree.root(), Type::Preset, "Level " + std::to_string(level),
                             {.references = level == 19 ? std::vector<std::size_t>{} : std::vector<std::size_t>{below}});
    const auto head = below;
    const auto built = tree.build();
    // The root is left out because the upload starts at the head of the chain and never reaches
    // it.
    rig.storeLocally(built, allBut(built, 0));
    rig.clearRequests();

    rig.library->uploadAllDependencies({built[head].revision.id}, nullptr).wait();
    const auto sent = bulkUpdatesSent(rig, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].items, 20u);
    EXPECT_EQ(sent[0].revisions, 0u);
    EXPECT_EQ(sent[1].revisions, 20u);

    // A second rig with empty local storage, so that the same chain can be tested as a download.
    TransferRig other;
    testSupport::seedLibrary(built, other.account.standin, {.nodes = allBut(built, 0), .userRoot = false});
    std::vector<UUID> started;
    auto tracker = std::make_shared<Library::SyncTracker<UUID>>();
    tracker->onFound = tracker->onCompleted = [](const UUID&) {};
    tracker->onStarted = [&](const UUID& id) { started.push_back(id); };
    other.library->downloadAllDependencies({built[head].revision.id}, tracker).wait();
    // Only revisions are reported as started, so the chunk of items adds nothing here.
    EXPECT_EQ(started.size(), 20u);
    // All 21 ids are asked about, but the root was never seeded, which leaves 20.
    EXPECT_EQ(other.storedRevisions(revisionIdsOf(built)).size(), 20u);
}

// Shows that a chunk is the unit of storing: what was finished before the failure stays, and a
// second run picks up from there.
TEST(DependencyTransfer, AFailedBlobLeavesEarlierChunksStoredAndARerunMovesOnlyTheRest)
{
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 22);
    rig.seedRemote(built);
    // The sorted list, to find a revision of the second chunk.
    const auto list = rig.library->gatherAndSortMissing({built.root().revision.id}, false, nullptr).wait();
    std::string failing;
    std::vector<UUID> firstChunk;
    // An index below 20 means the first chunk. The root's item is missing here too and comes
    // first, so the revisions sit at indexes 2, 4 and so on. That puts nine of them in the first
    // chunk, and the one at index 20 is the first of the second.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (const auto* revision = std::get_if<LibraryItemRevision>(&list[i]))
        {
            if (i < 20)
                firstChunk.push_back(revision->id);
            else if (failing.empty())
                failing = revision->dataHash;
        }
    ASSERT_FALSE(failing.empty());
    // Lasts until the faults are deleted, so that repeating the request cannot get round it.
    rig.account.fault({{"path", "/api/v1/blobs/data/*" + failing}, {"status", 500}, {"count", "always"}});

    EXPECT_NE(thrownBy([&] { rig.library->downloadAllDependencies({built.root().revision.id}, nullptr).wait(); }),
              "");
    // Compared as a set of ids: a missing revision of the first chunk fails the test just as an
    // extra one from the second does.
    const auto storedAfterFailure = rig.storedRevisions(revisionIdsOf(built));
    EXPECT_EQ(storedAfterFailure, std::set<UUID>(firstChunk.begin(), firstChunk.end()));

    // The fault has to go before the second run, and the log is emptied so that only the blobs of
    // that run are counted.
    rig.account.standin.control("DELETE", "faults");
    rig.clearRequests();
    rig.library->downloadAllDependencies({built.root().revision.id}, nullptr).wait();
    EXPECT_EQ(rig.storedRevisions(revisionIdsOf(built)).size(), built.nodes.size());
    // A set gives the hashes sorted and without repeats, as std::includes needs. A blob fetched
    // twice in the second run would then fail the check, because each hash is there once.
    std::set<std::string> restSet;
    for (const auto& node : built.nodes)
        if (storedAfterFailure.count(node.revision.id) == 0)
            restSet.insert(node.revision.dataHash);
    const std::vector<std::string> rest(restSet.begin(), restSet.end());
    // Blobs of the failed chunk that arrived stay; nothing of the first chunk moves again.
    const auto again = blobDownloads(rig);
    EXPECT_TRUE(std::includes(rest.begin(), rest.end(), again.begin(), again.end()));
    // The blob that failed cannot have arrived earlier, so it must be among those fetched now.
    EXPECT_TRUE(std::binary_search(again.begin(), again.end(), failing));
}

// The conflict is set up in the middle of the upload, so that the first chunk goes through and the
// second is the one refused.
TEST(DependencyTransfer, AConflictOnAChunkFailsWithItsStatusAndLeavesEarlierChunksOnTheBackend)
{
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 22);
    rig.storeLocally(built);
    seedRootItemOnly(rig, built);
    // Gathered in the upload direction, to learn the chunks in advance. With the root's item
    // already there, the list starts with a preset's item and its revision, so index 20 is an item
    // and 21 the revision looked for.
    const auto list = rig.library->gatherAndSortMissing({built.root().revision.id}, true, nullptr).wait();
    std::set<std::string> firstChunk;
    // If no revision lay beyond index 19, the empty id would match no start, no fault would be
    // set, and the test would fail because the upload succeeded.
    const UUID secondChunkFirstRevision = [&]
    {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (const auto* revision = std::get_if<LibraryItemRevision>(&list[i]); revision && i >= 20)
                return revision->id;
        return UUID{};
    }();
    // Reads twenty entries without checking the size; the setup gives 45.
    for (std::size_t i = 0; i < 20; ++i)
        if (const auto* revision = std::get_if<LibraryItemRevision>(&list[i]))
            firstChunk.insert(revision->id.toString());

    // The second chunk starts only once the first is on the backend.
    auto tracker = std::make_shared<Library::SyncTracker<UUID>>();
    tracker->onFound = tracker->onCompleted = [](const UUID&) {};
    tracker->onStarted = [&](const UUID& id)
    {
        // Set on one particular revision. Had the fault been there from the beginning, it would
        // have hit the first chunk's update instead.
        if (id == secondChunkFirstRevision)
            rig.account.fault({{"path", "/api/v1/sync/bulk_update"}, {"status", 409}});
    };
    // Written out and not done with thrownBy, because the status is read from the exception's own
    // type and not from its text.
    try
    {
        rig.library->uploadAllDependencies({built.root().revision.id}, tracker).wait();
        ADD_FAILURE() << "the upload succeeded";
    }
    catch (const backendAPI::HTTPException& e)
    {
        EXPECT_EQ(e.httpStatus, 409);
    }
    // Only the root's item was seeded and not its revision, so the backend must hold exactly the
    // revisions of the first chunk.
    EXPECT_EQ(rig.remoteIds("libraryItemRevision"), firstChunk);
}

// Nothing is seeded, so all 30 items and 30 revisions are missing, which fills three chunks of
// twenty exactly with no remainder.
TEST(DependencyTransfer, AFourLevelTreeOfSixtyEntitiesUploadsToTheStrictBackend)
{
    TransferRig rig;
    const auto built = LibraryFixture::presetTree(rig.ann(), 1, 1, 4, 6).build();
    // Guards the arithmetic of the test: with another shape of tree the counts below would mean
    // something else.
    ASSERT_EQ(built.nodes.size(), 30u);
    rig.storeLocally(built);
    rig.library->ensureDependenciesUploaded({built.root().revision.id}).wait();
    EXPECT_EQ(rig.remoteIds("libraryItemRevision").size(), 30u);
    EXPECT_EQ(rig.remoteIds("libraryItem").size(), 30u);
}

// Four items and four revisions fit into one chunk, so a single bad blob must keep all eight
// records out.
TEST(DependencyTransfer, ABlobWhoseBytesDoNotMatchItsHashFailsItsChunkAndStoresNothingOfIt)
{
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 3);
    rig.seedRemote(built);
    rig.account.fault(
        {{"path", "/api/v1/blobs/data/*" + built[2].revision.dataHash}, {"corrupt", "flip"}, {"count", "always"}});
    EXPECT_NE(thrownBy([&] { rig.library->ensureDependenciesDownloaded({built.root().revision.id}).wait(); }), "");
    EXPECT_TRUE(rig.storedRevisions(revisionIdsOf(built)).empty());
    // The item of an undamaged preset is looked up as well, since checking revisions alone would
    // miss items written before the blobs were verified.
    EXPECT_TRUE(rig.account.database->bulkFetch({.itemIds = {built[1].item.id}}).wait().items.empty());
}

//==============================================================================
// The progress an ensure task shows, sampled while its blobs are slowed.
TEST(DependencyTransfer, AnEnsureTaskShowsItsProgressWhileItRunsAndATransferWithoutTrackerShowsNone)
{
    // Each blob is held back by 150 ms, so that sampling every 5 ms has time to see the transfer
    // in progress.
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 4);
    rig.seedRemote(built);
    rig.account.fault({{"path", "/api/v1/blobs/data/*"}, {"delayMs", 150}, {"count", "always"}});

    const auto sample = [&](future::detail::Future<void> future)
    {
        // Atomic because the future may complete on another thread while this one is polling.
        std::atomic<bool> done{false};
        auto observed = future.finally([&done] { done = true; });
        std::vector<Library::SyncProgress> seen;
        while (!done)
        {
            if (const auto progress = rig.library->getState().syncProgress)
                seen.push_back(*progress);
            std::this_thread::sleep_for(5ms);
        }
        // Passes on an error of the transfer, which the polling loop would not notice.
        observed.wait();
        return seen;
    };
    // Stores one preset in advance and checks that passing no tracker shows no progress. Four of
    // the five revisions are then left for the next call, which is the total expected below.
    EXPECT_TRUE(sample(rig.library->downloadAllDependencies({built[1].revision.id}, nullptr)).empty());

    const auto seen = sample(rig.library->ensureDependenciesDownloaded({built.root().revision.id}));
    ASSERT_FALSE(seen.empty());
    for (const auto& progress : seen)
    {
        EXPECT_EQ(progress.phase, 1);
        EXPECT_LE(progress.completed, progress.total);
    }
    // Looks for at least one sample taken before the end, because the final state alone would not
    // show that the total was known early.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const Library::SyncProgress& p) { return p.total == 4 && p.completed < 4; }))
        << "the four revisions still missing were counted before their blobs arrived";
    // The progress is gone once the task has finished, and not left standing at its last value.
    EXPECT_FALSE(rig.library->getState().syncProgress.has_value());
    EXPECT_EQ(rig.storedRevisions(revisionIdsOf(built)).size(), built.nodes.size());
}

// Another writer (a second process, a read beside a sync) stores one of the
// chunk's records between the gathering and the chunk's write.
TEST(DependencyTransfer, ADownloadWhoseRecordAnotherWriterStoredMeanwhileGathersAgainAndSucceeds)
{
    // The tracker's start call is used as the moment between gathering and writing: the list is
    // already fixed by then, but the chunk's records are not yet stored.
    TransferRig rig;
    const auto built = flatLibrary(rig.ann(), 22);
    rig.seedRemote(built);
    // The callback receives only an id, so the full record for the competing write is looked up
    // here.
    std::map<UUID, LibraryItemRevision> byId;
    for (const auto& node : built.nodes)
        byId[node.revision.id] = node.revision;

    std::atomic<int> injected{0};
    auto tracker = std::make_shared<Library::SyncTracker<UUID>>();
    tracker->onFound = tracker->onCompleted = [](const UUID&) {};
    tracker->onStarted = [&](const UUID& id)
    {
        // Only the first start stores a record. Without this, the starts after the second
        // gathering would do it again and could make the chunk collide once more.
        if (injected++ != 0)
            return;
        auto revision = byId.at(id);
        revision.versionCounter = 0;
        // Queued on the database's worker ahead of the chunk's own write;
        // not waited for here, on a thread that worker may need.
        rig.account.database->bulkUpdate({.revisions = {revision}})
            .catchError([](std::exception_ptr) { ADD_FAILURE() << "the other writer failed"; });
    };
    // Created before the download, so that the message about the second gathering is among the
    // collected lines.
    testSupport::LogLines log;
    rig.library->downloadAllDependencies({built.root().revision.id}, tracker).wait();
    // All 23 revisions must be there, the one from the other writer included.
    EXPECT_EQ(rig.storedRevisions(revisionIdsOf(built)).size(), built.nodes.size());
    const auto lines = log.all();
    // Exactly one message: none would mean that the two writes never met, and more would mean that
    // one collision caused several new gatherings.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("gathering again") != std::string::npos; }),
              1);
}

} // namespace dependencyTransferTest

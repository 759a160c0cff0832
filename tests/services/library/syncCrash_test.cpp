#include "syncWorker.h"

#include "support/soak.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

namespace syncCrashTest
{
using namespace libraryTest;
using namespace std::chrono_literals;
using qdx::core::UUID;
using Point = TestLibrary::SyncPoint;

// Random edits of the root folder and synchronisations, each acknowledged on
// standard output once committed. A replacement or removal is announced
// before it starts as well: a kill can land after its commit and before its
// acknowledgement, and the entry it names may then rightly be gone. The first
// steps are an insertion and a synchronisation, so that a merge comes early.
// With a kill point set the worker ends itself with SIGKILL when a
// synchronisation reaches it.
TEST(SyncCrash, DISABLED_WorkerEditsAndSynchronises)
{
    auto site = SyncSite::fromSettings();
    const auto seed = std::stoul(storeTest::workerSetting("GRAVELUME_SYNC_WORKER_SEED"));
    const auto killPoint = storeTest::workerSetting("GRAVELUME_SYNC_WORKER_KILL_POINT");
    const int killAfter = std::atoi(storeTest::workerSetting("GRAVELUME_SYNC_WORKER_KILL_AFTER").c_str());
    std::atomic<int> hits{0};
    if (!killPoint.empty())
        site->library->onSyncPoint = [&, target = static_cast<Point>(std::stoi(killPoint))](Point point)
        {
            if (point == target && ++hits >= killAfter)
            {
                SyncSite::say("dying");
                ::kill(::getpid(), SIGKILL);
            }
        };
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    for (int step = 0;; ++step)
    {
        const int op = step == 0 ? 2 : step == 1 ? 0 : static_cast<int>(rng() % 6);
        const auto presets = site->rootPresets();
        const auto text = [&] { return "{\"seed\":" + std::to_string(seed) + ",\"step\":" + std::to_string(step) + "}"; };
        if (op <= 1)
        {
            site->sync();
            SyncSite::say("synced");
        }
        else if (op <= 3 || presets.empty())
        {
            const auto revision = site->newPreset(text());
            site->library->insert({}, revision, LibraryInsertLocation::End).wait();
            SyncSite::say("ack insert " + revision.toString());
        }
        else if (op == 4)
        {
            const auto& entry = presets[rng() % presets.size()];
            const auto revision = site->newPreset(text());
            const auto names = entry.revisionId.toString() + " " + revision.toString();
            SyncSite::say("try replace " + names);
            site->library->replace({entry.key}, revision).wait();
            SyncSite::say("ack replace " + names);
        }
        else
        {
            const auto& entry = presets[rng() % presets.size()];
            SyncSite::say("try remove " + entry.revisionId.toString());
            site->library->remove({entry.key}).wait();
            SyncSite::say("ack remove " + entry.revisionId.toString());
        }
    }
}

// A worker that edits and synchronises is killed, at random moments and at
// named points of a synchronisation, while another installation keeps
// changing the backend. After each kill a new library on the same files
// synchronises to completion; the database is sound, both sides are closed
// and no acknowledged edit is lost.
TEST(SyncCrash, AfterEachKillANewLibraryOnTheSameFilesSynchronisesWithNothingLostOrDangling)
{
    TransferRig rig; // installation B, on its own files
    const auto built = [&]
    {
        testSupport::LibraryFixture tree(rig.ann(), 31);
        for (const char* name : {"One", "Two", "Three"})
            tree.addItem(tree.root(), LibraryItem::Type::Preset, name);
        const auto folder = tree.addFolder(tree.root(), "Folder");
        tree.addItem(folder, LibraryItem::Type::Preset, "Four");
        return tree.build();
    }();
    testSupport::seedLibrary(built, rig.account.standin);
    const auto syncB = [&]
    {
        rig.library
            ->enqueueOperation(
                [&]
                {
                    rig.library->syncRemote();
                    rig.library->reloadRoot();
                })
            .wait();
    };
    syncB();

    testSupport::TempFolder siteFolder;
    SyncSite(siteFolder.path, rig.account.standin.baseUrl(), rig.account.ann.token, rig.ann()).sync();
    const auto settings =
        SyncSite::settings(siteFolder.path, rig.account.standin.baseUrl(), rig.account.ann.token, rig.ann());
    // The named points first, then random moments.
    struct Round
    {
        std::optional<Point> point;
        int after;
    };
    std::vector<Round> rounds = {{Point::BlobTransferred, 2},
                                 {Point::UploadsDone, 1},
                                 {Point::RemoteRootWritten, 1},
                                 {Point::MergedRevisionStored, 1}};
    const int randomKills = testSupport::soakRounds(6, 50);
    for (int i = 0; i < randomKills; ++i)
        rounds.push_back({std::nullopt, 0});

    AcknowledgementLog log;
    std::mt19937 rng(0x5eed5);
    std::size_t acked = 0, lost = 0, dangling = 0, runs = 0, pointsReached = 0;
    qdx::core::UUIDv7Generator ids;
    std::vector<std::string> workerSaid; // the last worker's edit and sync lines, shown on a loss
    for (std::size_t r = 0; r < rounds.size(); ++r)
    {
        SCOPED_TRACE("round " + std::to_string(r));
        // B moves the backend on, so that the worker's next synchronisation merges.
        const auto blob = rig.contentLoader
                              ->createTextBlob("library", "application/json", "{\"b\":" + std::to_string(r) + "}")
                              .wait();
        LibraryItem item;
        item.id = ids.generate();
        item.createdBy = item.updatedBy = rig.ann();
        item.type = LibraryItem::Type::Preset;
        LibraryItemRevision revision;
        revision.id = ids.generate();
        revision.createdBy = revision.updatedBy = rig.ann();
        revision.item = item.id;
        revision.dataSchemaVersion = 1;
        revision.dataHash = blob.contentHash;
        rig.library->storeItemAndRevision(item, revision).wait();
        rig.library->insert({}, revision.id, LibraryInsertLocation::End).wait();
        log.inserted(revision.id);
        ++acked;
        syncB();

        auto variables = settings;
        variables.emplace_back("GRAVELUME_SYNC_WORKER_SEED", std::to_string(r + 1));
        if (rounds[r].point)
        {
            variables.emplace_back("GRAVELUME_SYNC_WORKER_KILL_POINT",
                                   std::to_string(static_cast<int>(*rounds[r].point)));
            variables.emplace_back("GRAVELUME_SYNC_WORKER_KILL_AFTER", std::to_string(rounds[r].after));
        }
        {
            storeTest::WorkerProcess worker("SyncCrash.DISABLED_WorkerEditsAndSynchronises", variables);
            if (rounds[r].point)
                pointsReached += worker.collect(60s, "dying") ? 1u : 0u;
            else
                worker.collect(std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 5000)(rng)));
            worker.kill();
            log.resetLines();
            const auto lines = worker.lines();
            workerSaid.clear();
            for (const auto& line : lines)
                if (line.rfind("ack ", 0) == 0 || line.rfind("try ", 0) == 0 || line == "synced" || line == "dying")
                    workerSaid.push_back(line);
            acked += log.read(lines) + static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "synced"));
        }
        ++runs;

        // A restart on the same files.
        SyncSite site(siteFolder.path, rig.account.standin.baseUrl(), rig.account.ann.token, rig.ann());
        EXPECT_EQ(thrownBy([&] { site.sync(); }), "");
        storeTest::RawConnection raw((siteFolder.path / "gravelume.db").string());
        const auto integrity = raw.rows("PRAGMA integrity_check");
        ASSERT_EQ(integrity.size(), 1u);
        EXPECT_EQ(integrity[0].at(0).value_or(""), "ok");
        const auto local = site.closure();
        const auto remote = remoteClosure(rig.account.standin, rig.ann());
        EXPECT_EQ(local.root, remote.root);
        dangling += local.dangling.size() + remote.dangling.size();
        EXPECT_EQ(local.dangling, std::vector<std::string>{});
        EXPECT_EQ(remote.dangling, std::vector<std::string>{});
        const auto missing = log.edits.lost(remote.reachable);
        lost += missing.size();
        EXPECT_EQ(missing, std::vector<std::string>{}) << ::testing::PrintToString(workerSaid);
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(pointsReached, 4u);
    std::printf("FIGURE kill9-sync: %zu runs, %zu acknowledged, %zu lost, %zu dangling\n", runs, acked, lost,
                dangling);
}

} // namespace syncCrashTest

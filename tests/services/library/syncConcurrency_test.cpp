#include "syncWorker.h"

#include <gtest/gtest.h>

#include <random>

namespace syncConcurrencyTest
{
using namespace libraryTest;
using namespace std::chrono_literals;
using qdx::core::UUID;

// Synchronises the installation in a loop until it is killed.
TEST(SyncConcurrency, DISABLED_WorkerSynchronisesInALoop)
{
    auto site = SyncSite::fromSettings();
    for (;;)
    {
        const auto error = thrownBy([&] { site->sync(); });
        SyncSite::say(error.empty() ? "synced" : "sync failed: " + error);
    }
}

// One process edits while another synchronises the same database and blob
// folder without pause: their root writes conflict and are rerun, and after
// a last synchronisation every acknowledged edit is on the backend.
TEST(SyncConcurrency, EditsOfOneProcessSurviveTheSynchronisationsOfAnotherOnTheSameFiles)
{
    TransferRig rig;
    testSupport::LibraryFixture tree(rig.ann(), 41);
    for (const char* name : {"One", "Two", "Three"})
        tree.addItem(tree.root(), LibraryItem::Type::Preset, name);
    testSupport::seedLibrary(tree.build(), rig.account.standin);

    testSupport::TempFolder folder;
    SyncSite editor(folder.path, rig.account.standin.baseUrl(), rig.account.ann.token, rig.ann());
    editor.sync();
    AcknowledgementLog log;
    std::size_t edits = 0, syncs = 0;
    std::vector<std::string> failedSyncs;
    {
        storeTest::WorkerProcess syncer(
            "SyncConcurrency.DISABLED_WorkerSynchronisesInALoop",
            SyncSite::settings(folder.path, rig.account.standin.baseUrl(), rig.account.ann.token, rig.ann()));
        ASSERT_TRUE(syncer.collect(60s, "synced"));
        std::mt19937 rng(41);
        // At least 30 edits, and on until the other process has completed ten
        // synchronisations among them.
        const auto syncedSoFar = [&]
        {
            const auto lines = syncer.lines();
            return std::count(lines.begin(), lines.end(), "synced");
        };
        for (int step = 0; step < 300 && (step < 30 || syncedSoFar() < 11); ++step)
        {
            const auto presets = editor.rootPresets();
            const int op = presets.empty() ? 0 : static_cast<int>(rng() % 4);
            const std::string text = "{\"edit\":" + std::to_string(step) + "}";
            if (op <= 1)
            {
                const auto revision = editor.newPreset(text);
                editor.library->insert({}, revision, LibraryInsertLocation::End).wait();
                log.inserted(revision);
            }
            else if (op == 2)
            {
                const auto& entry = presets[rng() % presets.size()];
                const auto revision = editor.newPreset(text);
                editor.library->replace({entry.key}, revision).wait();
                log.read({"ack replace " + entry.revisionId.toString() + " " + revision.toString()});
                log.resetLines();
            }
            else
            {
                const auto& entry = presets[rng() % presets.size()];
                editor.library->remove({entry.key}).wait();
                log.read({"ack remove " + entry.revisionId.toString()});
                log.resetLines();
            }
            ++edits;
            syncer.collect(20ms);
        }
        syncer.kill();
        for (const auto& line : syncer.lines())
        {
            syncs += line == "synced" ? 1u : 0u;
            if (line.rfind("sync failed: ", 0) == 0)
                failedSyncs.push_back(line.substr(13));
        }
    }
    editor.sync();
    const auto remote = remoteClosure(rig.account.standin, rig.ann());
    const auto local = editor.closure();
    EXPECT_EQ(local.root, remote.root);
    EXPECT_EQ(local.dangling, std::vector<std::string>{});
    EXPECT_EQ(remote.dangling, std::vector<std::string>{});
    // A synchronisation whose local root write keeps losing to the editor's
    // commits reruns, and after ten reruns gives up: when the edits come
    // faster than an attempt takes (a loaded machine), some do. That is the
    // only way one may fail here; its remote root write stays, and the next
    // one starts from there.
    for (const auto& failure : failedSyncs)
        EXPECT_EQ(failure, "OCC transaction failed too many times.");
    const auto lost = log.edits.lost(remote.reachable);
    EXPECT_EQ(lost, std::vector<std::string>{});
    EXPECT_GT(syncs, 1u);
    std::printf("FIGURE sync-vs-edits: %zu edits, %zu syncs, %zu lost (%zu syncs failed)\n", edits, syncs,
                lost.size(), failedSyncs.size());
}

} // namespace syncConcurrencyTest

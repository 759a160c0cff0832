#include "libraryRig.h"

#include "../store/workerProcess.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace libraryTransferConcurrencyTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::BuiltLibrary;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

// Makes a root with the given number of presets directly below it. The root is node 0, so with
// three presets the tests address them as nodes 1 to 3.
BuiltLibrary flatLibrary(UUID owner, std::uint64_t seed, int presets)
{
    LibraryFixture tree(owner, seed);
    for (int i = 0; i < presets; ++i)
        tree.addItem(tree.root(), Type::Preset, "Preset " + std::to_string(i));
    return tree.build();
}

// Observes the service's state until done holds, at most 20 s.
template <typename Done> bool pollState(TestLibrary& library, Done&& done)
{
    // The deadline is looked at only after done has refused a state, so a condition that already
    // holds succeeds without waiting. Yielding instead of sleeping keeps the gaps between two
    // copies of the state short.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done(library.getState()))
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

//==============================================================================
// Work the service started off its queue outlives it: an ensure task and
// three reads whose blobs the stand-in holds back.
TEST(LibraryTransferConcurrency, DestroyingTheServiceWithTransfersInFlightSettlesEveryFutureAndFreesNothingInUse)
{
    TransferRig rig;
    const auto ensured = flatLibrary(rig.ann(), 1, 3);
    const auto read = flatLibrary(rig.ann(), 2, 3);
    rig.seedRemote(ensured);
    rig.seedRemote(read);
    // Each blob answer stalls for 1.5 s before its first byte. That keeps the ensure task and the
    // three reads unfinished while the service is destroyed.
    rig.account.fault({{"path", "/api/v1/blobs/data/*"}, {"stallAfterBytes", 0}, {"stallMs", 1500}, {"count", "always"}});

    const auto owners = [&]
    {
        // Reference counts of the five shared services, taken while the rig and its library both
        // hold them. The same list after the destruction shows whether a pending step kept one.
        return std::vector<long>{rig.account.database.use_count(), rig.account.api.use_count(),
                                 rig.blobStore.use_count(), rig.contentLoader.use_count(), rig.users.use_count()};
    };
    const auto ownersBefore = owners();

    auto ensure = rig.library->ensureDependenciesDownloaded({ensured.root().revision.id});
    std::vector<future::detail::Future<LibraryItemRevision>> reads;
    for (std::size_t node = 1; node <= 3; ++node)
        reads.push_back(rig.library->getItemRevision(read[node].revision.id));
    // A total of 4 is the root and its three presets, so the ensure task has found the whole tree
    // and is waiting for blobs. Destroying the service earlier could stop the task before it had
    // any transfer in flight.
    ASSERT_TRUE(pollState(*rig.library, [](const Library::ServiceState& state)
                          { return state.syncProgress && state.syncProgress->total == 4; }));

    const auto start = std::chrono::steady_clock::now();
    // Destruction must not wait for the stalled answers in turn: two stalls of 1.5 s one after the
    // other would already reach the 3 s bound.
    rig.library.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    const auto ensureError = settledError(ensure);
    ASSERT_TRUE(ensureError.has_value()) << "the ensure task's future settled";
    // The ensure task may be stopped at different points, so either text is accepted. The plain
    // reads have just one way to end here.
    EXPECT_TRUE(*ensureError == "Shutting down" || *ensureError == "Sync cancelled") << *ensureError;
    for (auto& pending : reads)
        EXPECT_EQ(settledError(pending), std::optional<std::string>("Shutting down"));

    // No step keeps one of the services: the library's own references are gone.
    auto expected = ownersBefore;
    // Each count must fall by exactly one, for the reference the library held. A count that stays
    // higher means a waiting step still owns that service.
    for (auto& count : expected)
        --count;
    EXPECT_EQ(owners(), expected);

    // The held-back answers still come, or fail when the blob store goes at
    // the end of the test: either way the steps waiting for them find the
    // service gone (the sanitiser watches what they touch).
    EXPECT_TRUE(rig.storedRevisions(revisionIdsOf(read)).empty());
}

//==============================================================================
TEST(LibraryTransferConcurrency, StateCopiesWhileAnEnsureTaskCountsNeverShowMoreCompletedThanFound)
{
    TransferRig rig;
    const auto built = LibraryFixture::presetTree(rig.ann(), 1, 1, 4, 6).build();
    rig.seedRemote(built);
    // Five milliseconds per blob stretch the download, so the readers get many chances to copy the
    // state while it counts.
    rig.account.fault({{"path", "/api/v1/blobs/data/*"}, {"delayMs", 5}, {"count", "always"}});

    std::atomic<bool> done{false};
    std::atomic<int> copies{0}, violations{0}, withProgress{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(
            [&]
            {
                // Each reader copies the state as fast as it can and checks the copy alone.
                // Completed and total have to fit together within one copy, so a state published
                // between two separate updates would show up as a violation.
                while (!done)
                {
                    const auto state = rig.library->getState();
                    ++copies;
                    if (state.syncProgress)
                    {
                        ++withProgress;
                        if (state.syncProgress->completed > state.syncProgress->total ||
                            state.syncProgress->phase != 1)
                            ++violations;
                    }
                }
            });
    auto ensure = rig.library->ensureDependenciesDownloaded({built.root().revision.id});
    // errorOf blocks until the task has settled and gives its error as text, empty on success.
    // Only then are the readers told to stop, and they are joined before any check, because
    // destroying a joinable std::thread ends the process.
    const auto error = errorOf(std::move(ensure));
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(violations.load(), 0);
    // Without at least one copy that carried progress, the zero violations above would prove
    // nothing.
    EXPECT_GT(withProgress.load(), 0);
    EXPECT_EQ(rig.storedRevisions(revisionIdsOf(built)).size(), built.nodes.size());
}

//==============================================================================
// The worker of the test below: its own library on the shared database and
// blob folder; per round "ready NN", then, once the round's go file is
// there, a read of that round's root and "ok NN" or "failed NN <error>".
TEST(LibraryTransferConcurrency, DISABLED_WorkerReadsEachRoundsMissingTree)
{
    // GoogleTest skips tests whose name starts with DISABLED_ unless asked to run them, so this
    // body takes part only when the test below starts it with these settings.
    const std::filesystem::path folder = storeTest::workerSetting("GRAVELUME_LIBRARY_WORKER_FOLDER");
    const int rounds = std::atoi(storeTest::workerSetting("GRAVELUME_LIBRARY_WORKER_ROUNDS").c_str());
    const auto owner = qdx::core::parseUUID(storeTest::workerSetting("GRAVELUME_LIBRARY_WORKER_OWNER"));
    ASSERT_FALSE(folder.empty());
    auto database = std::make_shared<LocalDatabase>((folder / "gravelume.db").string());
    auto api = std::make_shared<backendAPI::BackendAPI>(storeTest::workerSetting("GRAVELUME_LIBRARY_WORKER_URL"),
                                                        "GravelumeClient/v2.3.1");
    api->setAuthToken(storeTest::workerSetting("GRAVELUME_LIBRARY_WORKER_TOKEN"));
    auto blobs = std::make_shared<BlobStore>(database, api, (folder / "blobs").string());
    auto loader = std::make_shared<LocalContentLoader>(database, blobs);
    // There is no user service here: the worker reads by revision id and needs no login beyond the
    // token set on its API object.
    Library library(database, api, loader, nullptr, blobs);
    for (int round = 0; round < rounds; ++round)
    {
        // Two digits keep the names free of prefixes of each other. Unpadded, a search for "ok 1"
        // would also match "ok 10".
        const std::string name = (round < 10 ? "0" : "") + std::to_string(round);
        // The same owner and seed as in the parent give the same tree, so the root's id need not
        // be passed between the processes. Round 0 uses seed 1.
        const auto root = LibraryFixture::presetTree(owner, static_cast<std::uint64_t>(round) + 1, 1, 2, 3).build();
        std::printf("ready %s\n", name.c_str());
        // Output that does not go to a terminal is usually buffered in full, so without the flush
        // the parent could wait for a line still held in this process.
        std::fflush(stdout);
        while (!std::filesystem::exists(folder / ("go" + name)))
            std::this_thread::sleep_for(1ms);
        try
        {
            // wait throws the error of a failed read. Catching it per round turns it into an
            // answer line and lets the following rounds run.
            library.getItemRevision(root.root().revision.id).wait();
            std::printf("ok %s\n", name.c_str());
        }
        catch (const std::exception& e)
        {
            std::printf("failed %s %s\n", name.c_str(), e.what());
        }
        std::fflush(stdout);
    }
}

// Two processes read the same missing tree at the same moment, round after
// round: the one that stores second finds the records there and still
// succeeds.
TEST(LibraryTransferConcurrency, TwoProcessesDownloadingTheSameMissingTreeBothSucceed)
{
    constexpr int rounds = 20;
    TransferRig rig;
    const auto& folder = rig.account.folder;
    for (int round = 0; round < rounds; ++round)
        rig.seedRemote(LibraryFixture::presetTree(rig.ann(), static_cast<std::uint64_t>(round) + 1, 1, 2, 3).build());

    const std::vector<std::pair<std::string, std::string>> settings{
        {"GRAVELUME_LIBRARY_WORKER_FOLDER", folder.path.string()},
        {"GRAVELUME_LIBRARY_WORKER_ROUNDS", std::to_string(rounds)},
        {"GRAVELUME_LIBRARY_WORKER_OWNER", rig.ann().toString()},
        {"GRAVELUME_LIBRARY_WORKER_URL", rig.account.standin.baseUrl()},
        {"GRAVELUME_LIBRARY_WORKER_TOKEN", rig.account.ann.token}};
    const char* const worker = "LibraryTransferConcurrency.DISABLED_WorkerReadsEachRoundsMissingTree";
    storeTest::WorkerProcess first(worker, settings);
    storeTest::WorkerProcess second(worker, settings);
    // Gives the first answer line of the round, whether good or bad, so that a failed comparison
    // prints the worker's own error text.
    const auto outcome = [](storeTest::WorkerProcess& process, const std::string& name)
    {
        for (const auto& line : process.lines())
            if (line.rfind("ok " + name, 0) == 0 || line.rfind("failed " + name, 0) == 0)
                return line;
        return std::string("no answer");
    };
    for (int round = 0; round < rounds; ++round)
    {
        const std::string name = (round < 10 ? "0" : "") + std::to_string(round);
        SCOPED_TRACE("round " + name);
        // Both workers must be waiting before the go file appears, otherwise one could finish its
        // download before the other starts and the two would never collide.
        ASSERT_TRUE(first.collect(60s, "ready " + name));
        ASSERT_TRUE(second.collect(60s, "ready " + name));
        folder.write("go" + name, "");
        // The results are dropped on purpose: these calls only gather output, and outcome judges
        // the gathered lines. A "failed" line is looked for once "ok" has not come.
        first.collect(60s, "ok " + name) || first.collect(1ms, "failed " + name);
        second.collect(60s, "ok " + name) || second.collect(1ms, "failed " + name);
        EXPECT_EQ(outcome(first, name), "ok " + name);
        EXPECT_EQ(outcome(second, name), "ok " + name);
    }
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
}

} // namespace libraryTransferConcurrencyTest

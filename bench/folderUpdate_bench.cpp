// Folder edits: what an insert costs against the same insert in a setting that
// should cost as much or more, each over a real database file and blob folder
// filled by the library fixture, with ann logged in to a stand-in backend
// (which an edit never asks). The counters to watch:
//  - BatchInsert: to_batch, 1 000 insert calls into one folder over one
//    insertMultiple of the same 1 000 revisions (at least 100: a batch is one
//    edit);
//  - InsertDepth: to_small, an insert at depth 5 (folders of 10 entries) in a
//    library of 10 000 items over the same in a library of 100 (at most 1.5:
//    the cost follows the path, not the library);
//  - InsertIntoOpenFolder: to_collapsed, an insert into an expanded
//    10 000-entry folder over the same with the folder collapsed (at most 2:
//    the reload after the edit takes the unchanged nodes over).

#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/library/library.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/libraryFixture.h"
#include "support/testFiles.h"
#include "libraryBenchRig.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace folderUpdateBench
{
namespace
{
using Clock = std::chrono::steady_clock;
using Type = LibraryItem::Type;
using Location = LibraryInsertLocation;

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

Clock::duration timed(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return Clock::now() - start;
}

// One user's library in a database and blob folder of its own.
struct EditBench : libraryBench::LibraryBenchRig<Library>
{

    // Presets stored as records and blobs but in no folder, to be inserted.
    std::vector<qdx::core::UUID> storePool(int presets, std::uint64_t seed)
    {
        testSupport::LibraryFixture pool(ann(), seed);
        std::vector<std::size_t> nodes;
        for (int p = 0; p < presets; ++p)
            nodes.push_back(pool.addItem(pool.root(), Type::Preset, "Pooled " + std::to_string(p)));
        const auto stored = pool.build();
        testSupport::writeLibraryLocally(stored, *database, *blobStore, {.nodes = nodes, .userRoot = false});
        std::vector<qdx::core::UUID> ids;
        for (const auto node : nodes)
            ids.push_back(stored[node].revision.id);
        return ids;
    }

};

// A root holding one empty folder.
testSupport::LibraryFixture emptyFolder(qdx::core::UUID owner, std::uint64_t seed)
{
    testSupport::LibraryFixture tree(owner, seed);
    tree.addFolder(tree.root(), "Inbox");
    return tree;
}

void BatchInsert(benchmark::State& state)
{
    constexpr int count = 1'000;
    Clock::duration batchTime{}, singleTime{};
    std::uint64_t seed = 1;
    for (auto _ : state)
    {
        state.PauseTiming();
        EditBench batch, single;
        batch.store(emptyFolder(batch.ann(), seed));
        single.store(emptyFolder(single.ann(), seed + 1));
        const auto batchIds = batch.storePool(count, seed + 2);
        const auto singleIds = single.storePool(count, seed + 3);
        seed += 4;
        const auto inbox = batch.built[1].path;
        state.ResumeTiming();
        batchTime += timed([&] { batch.library->insertMultiple(inbox, batchIds, Location::End).wait(); });
        singleTime += timed(
            [&]
            {
                for (const auto& id : singleIds)
                    single.library->insert(inbox, id, Location::End).wait();
            });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["batch_ms"] = 1e3 * secondsOf(batchTime) / n;
    state.counters["single_ms"] = 1e3 * secondsOf(singleTime) / n;
    state.counters["to_batch"] = secondsOf(singleTime) / secondsOf(batchTime);
}
BENCHMARK(BatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Five folders deep, each folder holding ten entries (the next folder and
// nine presets; the root the first folder and nine fillers), and the fillers
// sharing fillerItems presets between them: the path is the same whatever
// the size of the library.
testSupport::LibraryFixture deepLibrary(qdx::core::UUID owner, int fillerItems, std::uint64_t seed)
{
    testSupport::LibraryFixture tree(owner, seed);
    auto folder = tree.root();
    for (int f = 0; f < 9; ++f)
    {
        const auto filler = tree.addFolder(tree.root(), "Filler " + std::to_string(f));
        for (int p = f; p < fillerItems; p += 9)
            tree.addItem(filler, Type::Preset, "Filler preset " + std::to_string(p));
    }
    for (int depth = 1; depth <= 5; ++depth)
    {
        folder = tree.addFolder(folder, "Level " + std::to_string(depth));
        for (int p = 0; p < 9; ++p)
            tree.addItem(folder, Type::Preset, "Preset " + std::to_string(depth) + "." + std::to_string(p));
    }
    return tree;
}

void InsertDepth(benchmark::State& state)
{
    EditBench large, small;
    // 50 items on the path's folders, plus the fillers' folders and presets.
    large.store(deepLibrary(large.ann(), 10'000 - 59, 11));
    small.store(deepLibrary(small.ann(), 100 - 59, 12));
    const auto largePath = large.built.nodes.back().path;
    const auto smallPath = small.built.nodes.back().path;
    const auto folderOf = [](const testSupport::BuiltLibrary& built)
    { return LibraryPath(built.nodes.back().path.begin(), built.nodes.back().path.end() - 1); };
    const auto largeRevision = large.built.nodes.back().revision.id;
    const auto smallRevision = small.built.nodes.back().revision.id;
    Clock::duration largeTime{}, smallTime{};
    for (auto _ : state)
    {
        largeTime +=
            timed([&] { large.library->insert(folderOf(large.built), largeRevision, Location::End).wait(); });
        smallTime +=
            timed([&] { small.library->insert(folderOf(small.built), smallRevision, Location::End).wait(); });
    }
    benchmark::DoNotOptimize(largePath);
    benchmark::DoNotOptimize(smallPath);
    const auto n = static_cast<double>(state.iterations());
    state.counters["large_ms"] = 1e3 * secondsOf(largeTime) / n;
    state.counters["small_ms"] = 1e3 * secondsOf(smallTime) / n;
    state.counters["to_small"] = secondsOf(largeTime) / secondsOf(smallTime);
}
BENCHMARK(InsertDepth)->Unit(benchmark::kMillisecond)->UseRealTime();

// A root holding one folder of n presets.
testSupport::LibraryFixture oneFolder(qdx::core::UUID owner, int presets, std::uint64_t seed)
{
    testSupport::LibraryFixture tree(owner, seed);
    const auto folder = tree.addFolder(tree.root(), "Presets");
    for (int p = 0; p < presets; ++p)
        tree.addItem(folder, Type::Preset, "Preset " + std::to_string(p));
    return tree;
}

void InsertIntoOpenFolder(benchmark::State& state)
{
    EditBench open, collapsed;
    open.store(oneFolder(open.ann(), 10'000, 21));
    collapsed.store(oneFolder(collapsed.ann(), 10'000, 21));
    const auto folder = open.built[1].path;
    const auto revision = open.built[2].revision.id;
    open.library->fetchChildren(folder).wait();
    Clock::duration openTime{}, collapsedTime{};
    for (auto _ : state)
    {
        openTime += timed([&] { open.library->insert(folder, revision, Location::End).wait(); });
        collapsedTime += timed([&] { collapsed.library->insert(folder, revision, Location::End).wait(); });
    }
    if (!open.library->getState().root->children[0].childrenLoaded ||
        collapsed.library->getState().root->children[0].childrenLoaded)
        state.SkipWithError("the folders did not stay as they were opened");
    const auto n = static_cast<double>(state.iterations());
    state.counters["open_ms"] = 1e3 * secondsOf(openTime) / n;
    state.counters["collapsed_ms"] = 1e3 * secondsOf(collapsedTime) / n;
    state.counters["to_collapsed"] = secondsOf(openTime) / secondsOf(collapsedTime);
}
BENCHMARK(InsertIntoOpenFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace folderUpdateBench

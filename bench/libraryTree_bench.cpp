// The library tree: what a reload and an expansion cost against the work they
// cannot avoid, each over a real database file and blob folder filled by the
// library fixture, with ann logged in to a stand-in backend (which the tree
// never asks). The counters to watch:
//  - CollapsedReload: to_empty, a reload of a tree whose root holds a
//    collapsed 10 000-entry folder over the same with an empty folder (at
//    most 1.2: a collapsed folder costs nothing however large);
//  - Expanding: to_bulk, fetchChildren of a 1 000-entry folder over one bulk
//    fetch of its 1 000 revisions and one of their items (at most 3);
//  - ReloadAfterChange: to_document, a reload after one entry of an expanded
//    10 000-entry folder changed over parsing that folder's document text
//    into folder data (at most 3).

#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/library/folderDocument.h"
#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/libraryFixture.h"
#include "support/testFiles.h"
#include "libraryBenchRig.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace libraryTreeBench
{
namespace
{
using Clock = std::chrono::steady_clock;
using Type = LibraryItem::Type;

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class BenchLibrary : public Library
{
public:
    using Library::Library;
    using Library::updateState;
};

// One user's library in a database and blob folder of its own.
struct TreeBench : libraryBench::LibraryBenchRig<BenchLibrary>
{

    // What an edit of one item leaves in the store: a new revision of it, of
    // each folder above it, and the user's root moved.
    void replaceRevision(std::size_t node, const std::string& name)
    {
        auto revision = built.nodes[node].revision;
        revision.id = ids.generate();
        revision.versionCounter = 0;
        revision.name = name;
        built.nodes[node].revision = database->createOrUpdateLibraryItemRevision(revision).wait();
        for (std::size_t child = node; child != 0; child = built.nodes[child].parent)
        {
            auto& parent = built.nodes[built.nodes[child].parent];
            auto& contents = *parent.folder;
            DotGenerator generator{contents.dotContext, parent.item.id.toString() + "@bench"};
            replaceEntry(contents, generator, built.nodes[child].path.back(), built.nodes[child].revision.id);
            contents.dotContext = generator.context;
            parent.revision = saveFolderData(contentLoader, database, contents, ids, ann(), parent.item).wait();
        }
        auto userRoot = database->getUserLibraryRoot(ann()).wait().value();
        userRoot.rootItemRevision = built.root().revision.id;
        database->bulkUpdate({.userRoots = {userRoot}}).wait();
    }

    qdx::core::UUIDv7Generator ids;
};

// A root holding one folder of n presets.
testSupport::LibraryFixture oneFolder(qdx::core::UUID owner, int presets, std::uint64_t seed)
{
    testSupport::LibraryFixture tree(owner, seed);
    const auto folder = tree.addFolder(tree.root(), "Presets", {.systemName = "presets"});
    for (int p = 0; p < presets; ++p)
        tree.addItem(folder, Type::Preset, "Preset " + std::to_string(p), {.tags = {"category:drive"}});
    return tree;
}

Clock::duration timed(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return Clock::now() - start;
}

void CollapsedReload(benchmark::State& state)
{
    TreeBench large, empty;
    large.store(oneFolder(large.ann(), 10'000, 1));
    empty.store(oneFolder(empty.ann(), 0, 2));
    Clock::duration largeTime{}, emptyTime{};
    for (auto _ : state)
    {
        largeTime += timed([&] { large.library->refresh().wait(); });
        emptyTime += timed([&] { empty.library->refresh().wait(); });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["large_us"] = 1e6 * secondsOf(largeTime) / n;
    state.counters["empty_us"] = 1e6 * secondsOf(emptyTime) / n;
    state.counters["to_empty"] = secondsOf(largeTime) / secondsOf(emptyTime);
}
BENCHMARK(CollapsedReload)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Expanding(benchmark::State& state)
{
    TreeBench bench;
    bench.store(oneFolder(bench.ann(), 1'000, 3));
    const auto collapsed = *bench.library->getState().root;
    const auto& folderPath = bench.built.nodes[1].path;
    LocalDatabase::BulkFetch revisions;
    for (std::size_t node = 2; node < bench.built.nodes.size(); ++node)
        revisions.revisionIds.push_back(bench.built.nodes[node].revision.id);
    Clock::duration expandTime{}, bulkTime{};
    for (auto _ : state)
    {
        bench.library->updateState([&](Library::ServiceState& s) { s.root = collapsed; });
        expandTime += timed([&] { bench.library->fetchChildren(folderPath).wait(); });
        bulkTime += timed(
            [&]
            {
                auto fetched = bench.database->bulkFetch(revisions).wait();
                LocalDatabase::BulkFetch items;
                for (const auto& revision : fetched.revisions)
                    items.itemIds.push_back(revision.item);
                benchmark::DoNotOptimize(bench.database->bulkFetch(std::move(items)).wait());
            });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["expand_ms"] = 1e3 * secondsOf(expandTime) / n;
    state.counters["bulk_ms"] = 1e3 * secondsOf(bulkTime) / n;
    state.counters["to_bulk"] = secondsOf(expandTime) / secondsOf(bulkTime);
}
BENCHMARK(Expanding)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReloadAfterChange(benchmark::State& state)
{
    TreeBench bench;
    bench.store(oneFolder(bench.ann(), 10'000, 4));
    bench.library->fetchChildren(bench.built.nodes[1].path).wait();
    Clock::duration reloadTime{}, documentTime{};
    std::size_t edits = 0;
    for (auto _ : state)
    {
        bench.replaceRevision(2 + (edits % 10'000), "Edited " + std::to_string(edits));
        ++edits;
        reloadTime += timed([&] { bench.library->refresh().wait(); });
        const std::string text = folderDataToJson(*bench.built.nodes[1].folder).dump();
        documentTime +=
            timed([&] { benchmark::DoNotOptimize(folderDataFromJson(nlohmann::json::parse(text))); });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["reload_ms"] = 1e3 * secondsOf(reloadTime) / n;
    state.counters["document_ms"] = 1e3 * secondsOf(documentTime) / n;
    state.counters["to_document"] = secondsOf(reloadTime) / secondsOf(documentTime);
}
BENCHMARK(ReloadAfterChange)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace libraryTreeBench

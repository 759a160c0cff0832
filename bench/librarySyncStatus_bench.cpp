// The sync status check while the backend's root has not moved: it must cost
// one backend request (the backend's root record) and no revision fetch or
// download, whatever the size of the library. Two libraries over real
// database files and blob folders, with ann logged in to a stand-in backend
// that holds her root as a copy of the local root revision (another id, the
// same folder document), so that every check compares folder states against
// the cached backend state:
//  - to_small: a check of a library of 10 000 presets (in one folder, as a
//    library keeps them) over the same with 10 presets (at most 1.5);
//  - requests: backend requests per check of the large library (exactly 1),
//    revision_fetches: revision fetches per check (0).
// Prints "FIGURE status-unchanged: ms=<t> requests=<r>" for the large one.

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
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace librarySyncStatusBench
{
namespace
{
using Clock = std::chrono::steady_clock;
using Type = LibraryItem::Type;

class StatusLibrary : public Library
{
public:
    using Library::enqueueOperation;
    using Library::fetchCounts;
    using Library::Library;
    using Library::updateSyncStatus;
};

struct StatusBench : libraryBench::LibraryBenchRig<StatusLibrary>
{
    explicit StatusBench(int presets, std::uint64_t seed)
    {
        testSupport::LibraryFixture tree(ann(), seed);
        const auto presetsFolder = tree.addFolder(tree.root(), "Presets", {.systemName = "presets"});
        for (int p = 0; p < presets; ++p)
            tree.addItem(presetsFolder, Type::Preset, "Preset " + std::to_string(p), {.tags = {"category:drive"}});
        built = tree.build();
        testSupport::writeLibraryLocally(built, *database, *blobStore);
        // The backend's root: the same folder under another revision id.
        auto copied = built;
        copied.nodes.front().revision.id = ids.generate();
        testSupport::seedLibrary(copied, standin, {.nodes = std::vector<std::size_t>{0}});
        library->checkUser().wait();
        check(); // fills the cache
        if (library->getState().syncStatus != Library::SyncStatus::InSync)
            throw std::runtime_error("the bench's roots are not in sync");
    }

    void check()
    {
        library->enqueueOperation([this] { library->updateSyncStatus(); }).wait();
    }
    std::size_t requestsLogged() const { return standin.control("GET", "requests").at("requests").size(); }

    qdx::core::UUIDv7Generator ids;
};

double secondsOf(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void UnchangedStatus(benchmark::State& state)
{
    StatusBench large(10'000, 1), small(10, 2);
    large.standin.control("DELETE", "requests");
    const int revisionFetchesBefore = large.library->fetchCounts().remoteRevisionRequests.load();
    Clock::duration largeTime{}, smallTime{};
    for (auto _ : state)
    {
        auto start = Clock::now();
        large.check();
        largeTime += Clock::now() - start;
        start = Clock::now();
        small.check();
        smallTime += Clock::now() - start;
    }
    const auto n = static_cast<double>(state.iterations());
    const double requests = static_cast<double>(large.requestsLogged()) / n;
    state.counters["large_us"] = 1e6 * secondsOf(largeTime) / n;
    state.counters["small_us"] = 1e6 * secondsOf(smallTime) / n;
    state.counters["to_small"] = secondsOf(largeTime) / secondsOf(smallTime);
    state.counters["requests"] = requests;
    state.counters["revision_fetches"] =
        (large.library->fetchCounts().remoteRevisionRequests.load() - revisionFetchesBefore) / n;
    std::printf("FIGURE status-unchanged: ms=%.2f requests=%g\n", 1e3 * secondsOf(largeTime) / n, requests);
}

} // namespace

BENCHMARK(UnchangedStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace librarySyncStatusBench

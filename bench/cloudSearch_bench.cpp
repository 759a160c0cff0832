// The cloud search: one page of 25 hits as the library fetches and shows it
// (the search, one bulk fetch of items and authors, and for every row the
// lookup of its revision in the default folder, here the user presets folder
// of 1 000 entries, loaded beforehand), against the same two requests sent
// straight through the backend client in the same run. The counters to watch:
//  - CloudSearchPage: page_to_direct, over a stand-in holding 100 published
//    presets (at most 1.5: what the library adds to the round trips must
//    stay small beside them);
//  - CloudSearchPage10000: the same over 10 000 published presets; prints
//    "FIGURE search-page: items=10000 ms=<page> requests=<sent for one page>
//    direct-ms=<the two requests alone>".
//
// The stand-in is a child of this process and inherits its CPU affinity.

#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/library/cloudSearch.h"
#include "services/library/library.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/libraryFixture.h"
#include "support/testFiles.h"
#include "libraryBenchRig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cloudSearchBench
{
namespace
{
using Clock = std::chrono::steady_clock;
using Type = LibraryItem::Type;

double msOf(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct SearchBench : libraryBench::LibraryBenchRig<Library>
{
    explicit SearchBench(int published)
    {
        // Ann's presets: one user presets folder of 1 000, loaded.
        const auto ann = qdx::core::parseUUID(account.id);
        testSupport::writeLibraryLocally(testSupport::LibraryFixture::presetTree(ann, 51, 1, 1, 1000).build(),
                                         *database, *blobStore);
        library->checkUser().wait();
        library->fetchChildren(library->getDefaultPathForPresets(true).wait()).wait();

        // The cloud, seeded in parts and without blobs: the search reads none.
        testSupport::LibraryFixture cloud(qdx::core::parseUUID(author.id), 52);
        const auto shared = cloud.addFolder(cloud.root(), "Shared");
        for (int i = 0; i < published; ++i)
            cloud.addItem(shared, Type::Preset, "Cloud " + std::to_string(i),
                          {.tags = {"category:drive", "cloud"}, .published = true});
        const auto cloudLibrary = cloud.build();
        constexpr std::size_t part = 2000;
        for (std::size_t from = 0; from < cloudLibrary.nodes.size(); from += part)
        {
            std::vector<std::size_t> nodes;
            for (std::size_t node = from; node < std::min(cloudLibrary.nodes.size(), from + part); ++node)
                nodes.push_back(node);
            auto document = testSupport::librarySeedDocument(cloudLibrary, {.nodes = nodes, .userRoot = false});
            document.erase("blob");
            standin.control("POST", "seed", document);
        }
    }

    // One page of a search for everything, shown with its 25 rows.
    Clock::duration page()
    {
        const auto start = Clock::now();
        library->search("", {}, std::nullopt, backendAPI::SearchSortOrder::MostRelevant).wait();
        const auto time = Clock::now() - start;
        if (library->getState().search->results.size() != 25)
            throw std::runtime_error("cloud search bench: the page does not hold 25 rows");
        return time;
    }

    // The page's two requests alone.
    Clock::duration direct()
    {
        const auto start = Clock::now();
        const auto answer = api->searchItems(makeSearchRequest({})).wait();
        std::set<qdx::core::UUID> items, authors;
        for (const auto& hit : answer.results)
        {
            items.insert(hit.revision.item);
            authors.insert(hit.revision.createdBy);
            authors.insert(hit.revision.updatedBy);
        }
        backendAPI::FetchRequest fetch;
        fetch.libraryItem.assign(items.begin(), items.end());
        fetch.userPublicInfo.assign(authors.begin(), authors.end());
        benchmark::DoNotOptimize(api->bulkFetch(std::move(fetch)).wait());
        return Clock::now() - start;
    }

    std::size_t requestsOfOnePage()
    {
        standin.control("DELETE", "requests");
        page();
        return standin.control("GET", "requests").at("requests").size();
    }

    testSupport::BackendStandin::Account author = standin.createAccount("player7");
};

void measure(benchmark::State& state, SearchBench& bench, Clock::duration& pageTime, Clock::duration& directTime)
{
    for (auto _ : state)
    {
        pageTime += bench.page();
        directTime += bench.direct();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["page_ms"] = msOf(pageTime) / n;
    state.counters["direct_ms"] = msOf(directTime) / n;
    state.counters["page_to_direct"] = msOf(pageTime) / msOf(directTime);
}

void CloudSearchPage(benchmark::State& state)
{
    SearchBench bench(100);
    Clock::duration pageTime{}, directTime{};
    measure(state, bench, pageTime, directTime);
}
BENCHMARK(CloudSearchPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void CloudSearchPage10000(benchmark::State& state)
{
    SearchBench bench(10'000);
    const auto requests = bench.requestsOfOnePage();
    Clock::duration pageTime{}, directTime{};
    measure(state, bench, pageTime, directTime);
    const auto n = static_cast<double>(state.iterations());
    std::printf("FIGURE search-page: items=10000 ms=%.1f requests=%zu direct-ms=%.1f\n", msOf(pageTime) / n,
                requests, msOf(directTime) / n);
}
BENCHMARK(CloudSearchPage10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace cloudSearchBench

// The library's dependency gathering and transfer, each next to a floor
// measured in the same run:
//
// - LibraryGatherRequests: the gathering of a four-level library of 1 000
//   presets (1 111 revisions) that is only on the stand-in; prints
//   "FIGURE gather-requests: revisions=<n> steps=<s> remote=<r> local=<l>",
//   the steps being the remote revision requests.
// - LibraryTransfer1000: ensureDependenciesDownloaded of that library into an
//   empty local store, against the blob store fetching the same blobs into
//   another empty store plus one bulkUpdate of the same records (the floor:
//   what any download has to do). Prints "FIGURE transfer-1000: library=<ms>
//   floor=<ms>"; library_to_floor is the ratio.
// - LibraryLocalReads/N: fetchLocalRevisions of N revisions (one reference
//   each) against raw SQLite reads of the same rows and reference rows with
//   prepared statements reused; local_to_raw is the ratio.
//
// The stand-in is a child of this process and inherits its CPU affinity.

#include "libraryBenchRig.h"
#include "services/backend/backendAPI.h"
#include "services/library/library.h"
#include "services/store/blobStore.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/libraryFixture.h"
#include "support/testFiles.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace libraryTransferBench
{
namespace
{
using libraryBench::Clock;
using libraryBench::migrated;
using libraryBench::msOf;
using qdx::core::UUID;

class BenchLibrary : public Library
{
public:
    using Library::fetchCounts;
    using Library::fetchLocalRevisions;
    using Library::gatherAndSortMissing;
    using Library::Library;
};

// The stand-in with the 1 000-preset library of one account, seeded once.
struct SeededBackend
{
    // The stand-in signs a blob at its first fetch, some 20 ms apiece: done
    // here once, in batches, so that neither measured side pays for it.
    SeededBackend()
    {
        standin.control("POST", "seed", testSupport::librarySeedDocument(built, {.userRoot = false}));
        backendAPI::BackendAPI api(standin.baseUrl(), "GravelumeBench/1");
        api.setAuthToken(ann.token);
        backendAPI::FetchRequest request;
        for (const auto& blob : built.blobs)
        {
            request.blob.push_back(blob.record.contentHash);
            if (request.blob.size() == 50 || &blob == &built.blobs.back())
            {
                api.bulkFetch(request).wait();
                request.blob.clear();
            }
        }
    }

    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account ann = standin.createAccount("ann", "pw-ann");
    testSupport::BuiltLibrary built = testSupport::LibraryFixture::presetTree(qdx::core::parseUUID(ann.id)).build();
};

SeededBackend& seededBackend()
{
    static SeededBackend backend;
    return backend;
}

// An empty local store on the seeded backend.
struct LocalSide
{
    explicit LocalSide(SeededBackend& backend)
    {
        api->setAuthToken(backend.ann.token);
    }

    testSupport::TempFolder folder{"gravelume-library-bench"};
    std::shared_ptr<LocalDatabase> database = migrated(folder.file("gravelume.db"));
    std::shared_ptr<backendAPI::BackendAPI> api =
        std::make_shared<backendAPI::BackendAPI>(seededBackend().standin.baseUrl(), "GravelumeBench/1");
    std::shared_ptr<BlobStore> blobs = std::make_shared<BlobStore>(database, api, folder.file("blobs"));
    std::shared_ptr<LocalContentLoader> loader = std::make_shared<LocalContentLoader>(database, blobs);
    BenchLibrary library{database, api, loader, nullptr, blobs};
};

void LibraryGatherRequests(benchmark::State& state)
{
    auto& backend = seededBackend();
    for (auto _ : state)
    {
        state.PauseTiming();
        LocalSide local(backend);
        state.ResumeTiming();
        const auto list =
            local.library.gatherAndSortMissing({backend.built.root().revision.id}, false, nullptr).wait();
        state.PauseTiming();
        std::size_t revisions = 0;
        for (const auto& entity : list)
            revisions += entity.index() == 0 ? 1u : 0u;
        std::printf("FIGURE gather-requests: revisions=%zu steps=%d remote=%d local=%d\n", revisions,
                    local.library.fetchCounts().remoteRevisionRequests.load(),
                    local.library.fetchCounts().remoteRequests.load(),
                    local.library.fetchCounts().localRequests.load());
        state.ResumeTiming();
    }
}
BENCHMARK(LibraryGatherRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

void LibraryTransfer1000(benchmark::State& state)
{
    auto& backend = seededBackend();
    Clock::duration libraryTime{}, floorTime{};
    for (auto _ : state)
    {
        {
            LocalSide local(backend);
            const auto t0 = Clock::now();
            local.library.ensureDependenciesDownloaded({backend.built.root().revision.id}).wait();
            libraryTime += Clock::now() - t0;
        }
        {
            LocalSide floor(backend);
            std::vector<std::string> hashes;
            for (const auto& blob : backend.built.blobs)
                hashes.push_back(blob.record.contentHash);
            LocalDatabase::BulkUpdate update{.items = backend.built.items(), .revisions = backend.built.revisions()};
            for (auto& item : update.items)
                item.versionCounter = 0;
            for (auto& revision : update.revisions)
                revision.versionCounter = 0;
            const auto t0 = Clock::now();
            auto pending = floor.blobs->fetchMultipleAsync(hashes).wait();
            for (auto& blob : pending)
                blob.wait();
            floor.database->bulkUpdate(std::move(update)).wait();
            floorTime += Clock::now() - t0;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    std::printf("FIGURE transfer-1000: library=%.0f floor=%.0f\n", msOf(libraryTime) / n, msOf(floorTime) / n);
    state.counters["library_ms"] = msOf(libraryTime) / n;
    state.counters["floor_ms"] = msOf(floorTime) / n;
    state.counters["library_to_floor"] = msOf(libraryTime) / msOf(floorTime);
}
BENCHMARK(LibraryTransfer1000)->Iterations(2)->Unit(benchmark::kMillisecond);

void LibraryLocalReads(benchmark::State& state)
{
    const auto count = static_cast<int>(state.range(0));
    testSupport::TempFolder folder{"gravelume-library-reads"};
    const auto path = folder.file("gravelume.db");
    auto database = migrated(path);
    std::vector<UUID> ids;
    {
        qdx::core::UUIDv7Generator generator;
        LocalDatabase::BulkUpdate update;
        for (int i = 0; i < count; ++i)
            ids.push_back(generator.generate());
        for (int i = 0; i < count; ++i)
        {
            LibraryItemRevision revision;
            revision.id = ids[static_cast<std::size_t>(i)];
            revision.item = generator.generate();
            revision.name = "Preset " + std::to_string(i);
            revision.dataHash = std::string(64, 'a');
            revision.references = {ids[static_cast<std::size_t>((i + 1) % count)]};
            update.revisions.push_back(revision);
        }
        database->bulkUpdate(std::move(update)).wait();
    }
    auto api = std::make_shared<backendAPI::BackendAPI>("http://127.0.0.1:1/api/v1", "GravelumeBench/1");
    auto blobs = std::make_shared<BlobStore>(database, api, folder.file("blobs"));
    BenchLibrary library{database, api, nullptr, nullptr, blobs};

    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* references = nullptr;
    sqlite3_prepare_v2(raw, "SELECT * FROM library_item_revision WHERE id = ?", -1, &row, nullptr);
    sqlite3_prepare_v2(raw, "SELECT toId FROM library_item_reference WHERE fromId = ?", -1, &references, nullptr);
    std::vector<std::string> texts;
    for (const auto& id : ids)
        texts.push_back(id.toString());

    Clock::duration ours{}, floor{};
    for (auto _ : state)
    {
        auto t0 = Clock::now();
        const auto read = library.fetchLocalRevisions(ids).wait();
        ours += Clock::now() - t0;
        benchmark::DoNotOptimize(read);

        t0 = Clock::now();
        std::size_t bytes = 0;
        for (const auto& text : texts)
        {
            for (auto* statement : {row, references})
            {
                sqlite3_reset(statement);
                sqlite3_bind_text(statement, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
                while (sqlite3_step(statement) == SQLITE_ROW)
                    for (int c = 0; c < sqlite3_column_count(statement); ++c)
                        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
            }
        }
        floor += Clock::now() - t0;
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_finalize(row);
    sqlite3_finalize(references);
    sqlite3_close(raw);
    const auto n = static_cast<double>(state.iterations());
    state.counters["local_ms"] = msOf(ours) / n;
    state.counters["raw_ms"] = msOf(floor) / n;
    state.counters["local_to_raw"] = msOf(ours) / msOf(floor);
}
BENCHMARK(LibraryLocalReads)->Arg(10000)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace libraryTransferBench

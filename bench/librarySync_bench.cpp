// The synchronisation with the backend, each next to floors measured in the
// same run, on a library of N presets (1 KiB data blobs) in one folder:
//
// - SyncFirstDownload/N: a synchronisation into an empty local library,
//   against raw SQLite insertion of the same rows (one transaction, prepared
//   statements) plus the blob store fetching the same blobs alone;
//   download_to_floor is the ratio (at most 2).
// - SyncFirstUpload/N: the same library synchronised from the local side to
//   an empty backend, against the blob store uploading the same blobs plus
//   one bulk update per 20 records sent directly; upload_to_floor is the
//   ratio (at most 2), bulk_updates the requests the synchronisation sent
//   (ceil(records / 20) + 1).
// - SyncNoOp/N: a synchronisation with both roots equal; requests is the
//   backend requests it sent (1). The last size run prints t(N) / t(10).
//
// The set-up is built once and shared: each library is built once per size,
// written straight into the stand-in's store (a few large seed requests) and
// into the local database (one bulk update); the backend is only reset and
// seeded again when a benchmark needs it to hold something else. The floors
// hand the blob store windows of blobs, as the synchronisation does, rather
// than all of them at once: the store wakes every waiting fetch at each
// transfer's end, which costs the square of the blobs waiting.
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

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace librarySyncBench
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
    using Library::bindForTests;
    using Library::enqueueOperation;
    using Library::Library;
    using Library::syncRemote;
};

testSupport::BuiltLibrary buildPresetsInOneFolder(const UUID& owner, int presets)
{
    testSupport::LibraryFixture tree(owner, 77);
    const auto folder = tree.addFolder(tree.root(), "All");
    for (int p = 0; p < presets; ++p)
    {
        std::string data = "{\"preset\":" + std::to_string(p) + ",\"pad\":\"";
        data.append(1024 - data.size() - 2, 'x');
        data += "\"}";
        tree.addItem(folder, LibraryItem::Type::Preset, "Preset " + std::to_string(p), {.data = data});
    }
    return tree.build();
}

// The stand-in with one account, and which library it holds (0: none).
struct Backend
{
    // Back to ann alone, under the same id, so that the libraries built for
    // her stay hers.
    void reset()
    {
        standin.control("POST", "reset");
        const auto reply =
            standin.control("POST", "accounts", {{"username", "ann"}, {"password", "pw-ann"}, {"id", ann.id}});
        ann.token = reply.at("access_token").get<std::string>();
        holding = 0;
    }
    // Holds the library of that many presets, with ann's root naming it.
    void hold(const testSupport::BuiltLibrary& built, int presets)
    {
        if (holding == presets)
            return;
        reset();
        seed(built);
        holding = presets;
    }
    // The library's records and blobs, in slices that keep each request small.
    void seed(const testSupport::BuiltLibrary& built)
    {
        const auto& order = built.dependencyOrder;
        for (std::size_t from = 0; from < order.size(); from += 2000)
        {
            std::vector<std::size_t> slice(order.begin() + static_cast<std::ptrdiff_t>(from),
                                           order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), from + 2000)));
            standin.control("POST", "seed",
                            testSupport::librarySeedDocument(built, {.nodes = slice, .userRoot = false}));
        }
        standin.control("POST", "seed", testSupport::librarySeedDocument(built, {.nodes = std::vector<std::size_t>{}}, 2));
    }
    std::size_t requests(const std::string& path)
    {
        std::size_t count = 0;
        const auto log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            count += path.empty() || entry.at("path") == "/api/v1/" + path ? 1u : 0u;
        return count;
    }

    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account ann = standin.createAccount("ann", "pw-ann");
    int holding = 0;
};

Backend& backend()
{
    static Backend b;
    return b;
}

// One build per size, for ann.
const testSupport::BuiltLibrary& presetsInOneFolder(int presets)
{
    static std::map<int, testSupport::BuiltLibrary> built;
    auto found = built.find(presets);
    if (found == built.end())
        found = built.emplace(presets, buildPresetsInOneFolder(qdx::core::parseUUID(backend().ann.id), presets))
                    .first;
    return found->second;
}

// The blob store's fetches and uploads in windows of this many blobs.
constexpr std::size_t blobWindow = 100;

// An installation's files and library, bound to ann.
struct Site
{
    Site()
    {
        api->setAuthToken(backend().ann.token);
        owner = qdx::core::parseUUID(backend().ann.id);
        const std::string replica = "5e1f0000-0000-4000-8000-00000000be0c:" + database->databaseId();
        library.enqueueOperation([this, replica] { library.bindForTests(owner, replica); }).wait();
    }
    void sync()
    {
        library.enqueueOperation([this] { library.syncRemote(); }).wait();
    }

    testSupport::TempFolder folder{"gravelume-sync-bench"};
    std::shared_ptr<LocalDatabase> database = migrated(folder.file("gravelume.db"));
    std::shared_ptr<backendAPI::BackendAPI> api =
        std::make_shared<backendAPI::BackendAPI>(backend().standin.baseUrl(), "GravelumeBench/1");
    std::shared_ptr<BlobStore> blobs = std::make_shared<BlobStore>(database, api, folder.file("blobs"));
    std::shared_ptr<LocalContentLoader> loader = std::make_shared<LocalContentLoader>(database, blobs);
    BenchLibrary library{database, api, loader, nullptr, blobs};
    UUID owner;
};

// The rows a download writes, inserted with prepared statements in one
// transaction: items, revisions and their reference rows.
Clock::duration rawInsertion(const testSupport::BuiltLibrary& built)
{
    testSupport::TempFolder folder{"gravelume-sync-raw"};
    const auto path = folder.file("gravelume.db");
    migrated(path);
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *item = nullptr, *revision = nullptr, *reference = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO library_item VALUES (?,?,?,?,?,?,?,?)", -1, &item, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO library_item_revision (id, versionCounter, createdBy, updatedBy, createdAt, "
                       "updatedAt, item, name, dataSchemaVersion, dataHash, published, metadata) VALUES "
                       "(?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &revision, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO library_item_reference (fromId, toId, trackLatest) VALUES (?,?,0)", -1,
                       &reference, nullptr);
    const auto text = [](sqlite3_stmt* s, int i, const std::string& value)
    { sqlite3_bind_text(s, i, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT); };
    const auto t0 = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& node : built.nodes)
    {
        const auto& i = node.item;
        sqlite3_reset(item);
        text(item, 1, i.id.toString());
        sqlite3_bind_int(item, 2, 1);
        text(item, 3, i.createdBy.toString());
        text(item, 4, i.updatedBy.toString());
        text(item, 5, qdx::core::formatDateTime(i.createdAt));
        text(item, 6, qdx::core::formatDateTime(i.updatedAt));
        text(item, 7, "Preset");
        sqlite3_bind_int(item, 8, 0);
        sqlite3_step(item);
        const auto& r = node.revision;
        sqlite3_reset(revision);
        text(revision, 1, r.id.toString());
        sqlite3_bind_int(revision, 2, 1);
        text(revision, 3, r.createdBy.toString());
        text(revision, 4, r.updatedBy.toString());
        text(revision, 5, qdx::core::formatDateTime(r.createdAt));
        text(revision, 6, qdx::core::formatDateTime(r.updatedAt));
        text(revision, 7, r.item.toString());
        text(revision, 8, r.name);
        sqlite3_bind_int(revision, 9, r.dataSchemaVersion);
        text(revision, 10, r.dataHash);
        sqlite3_bind_int(revision, 11, 0);
        text(revision, 12, "{}");
        sqlite3_step(revision);
        for (const auto& to : r.references)
        {
            sqlite3_reset(reference);
            text(reference, 1, r.id.toString());
            text(reference, 2, to.toString());
            sqlite3_step(reference);
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const auto elapsed = Clock::now() - t0;
    sqlite3_finalize(item);
    sqlite3_finalize(revision);
    sqlite3_finalize(reference);
    sqlite3_close(db);
    return elapsed;
}

// The blobs' hashes, in windows of blobWindow.
std::vector<std::vector<std::string>> blobWindows(const testSupport::BuiltLibrary& built)
{
    std::vector<std::vector<std::string>> windows;
    for (const auto& blob : built.blobs)
    {
        if (windows.empty() || windows.back().size() == blobWindow)
            windows.emplace_back();
        windows.back().push_back(blob.record.contentHash);
    }
    return windows;
}

void SyncFirstDownload(benchmark::State& state)
{
    const int presets = static_cast<int>(state.range(0));
    auto& b = backend();
    const auto& built = presetsInOneFolder(presets);
    b.hold(built, presets);
    Clock::duration syncTime{}, rawTime{}, blobTime{};
    std::size_t requests = 0;
    for (auto _ : state)
    {
        {
            Site site;
            b.standin.control("DELETE", "requests");
            const auto t0 = Clock::now();
            site.sync();
            syncTime += Clock::now() - t0;
            requests = b.requests("sync/bulk_fetch");
        }
        rawTime += rawInsertion(built);
        {
            Site floor;
            const auto t0 = Clock::now();
            for (const auto& window : blobWindows(built))
                floor.blobs->fetchMultiple(window).wait();
            blobTime += Clock::now() - t0;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    const double ratio = msOf(syncTime) / (msOf(rawTime) + msOf(blobTime));
    state.counters["sync_ms"] = msOf(syncTime) / n;
    state.counters["raw_insert_ms"] = msOf(rawTime) / n;
    state.counters["blob_fetch_ms"] = msOf(blobTime) / n;
    state.counters["download_to_floor"] = ratio;
    state.counters["bulk_fetches"] = static_cast<double>(requests);
    std::printf("FIGURE sync-first-download: presets=%d sync=%.0f raw=%.0f blobs=%.0f ratio=%.2f bulk_fetches=%zu\n",
                presets, msOf(syncTime) / n, msOf(rawTime) / n, msOf(blobTime) / n, ratio, requests);
}
BENCHMARK(SyncFirstDownload)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void SyncFirstUpload(benchmark::State& state)
{
    const int presets = static_cast<int>(state.range(0));
    auto& b = backend();
    const auto& built = presetsInOneFolder(presets);
    const std::size_t records = built.nodes.size() * 2;
    Clock::duration syncTime{}, floorTime{};
    std::size_t bulkUpdates = 0;
    for (auto _ : state)
    {
        // The floor on an empty backend: the blobs, then the records 20 at a time.
        b.reset();
        {
            Site floor;
            testSupport::writeLibraryLocally(built, *floor.database, *floor.blobs, {.userRoot = false});
            const auto t0 = Clock::now();
            for (const auto& window : blobWindows(built))
            {
                std::vector<future::detail::Future<void>> uploads;
                for (const auto& hash : window)
                    uploads.push_back(floor.blobs->queueUpload(hash));
                future::detail::joinAll(std::move(uploads)).wait();
            }
            backendAPI::UpdateRequest request;
            const auto send = [&]
            {
                floor.api->bulkUpdate(request).wait();
                request = {};
            };
            for (const auto node : built.dependencyOrder)
            {
                auto item = built.nodes[node].item;
                item.versionCounter = 0;
                request.libraryItem.push_back(item);
                if (request.libraryItem.size() + request.libraryItemRevision.size() == 20)
                    send();
                auto revision = built.nodes[node].revision;
                revision.versionCounter = 0;
                request.libraryItemRevision.push_back(revision);
                if (request.libraryItem.size() + request.libraryItemRevision.size() == 20)
                    send();
            }
            if (!request.libraryItem.empty() || !request.libraryItemRevision.empty())
                send();
            floorTime += Clock::now() - t0;
        }
        b.reset();
        {
            Site site;
            testSupport::writeLibraryLocally(built, *site.database, *site.blobs);
            b.standin.control("DELETE", "requests");
            const auto t0 = Clock::now();
            site.sync();
            syncTime += Clock::now() - t0;
            bulkUpdates = b.requests("sync/bulk_update");
        }
        // The backend now holds the library, its root included, as a seed would.
        b.holding = presets;
    }
    const auto n = static_cast<double>(state.iterations());
    const auto expected = static_cast<std::size_t>(std::ceil(static_cast<double>(records) / 20.0)) + 1;
    state.counters["sync_ms"] = msOf(syncTime) / n;
    state.counters["floor_ms"] = msOf(floorTime) / n;
    state.counters["upload_to_floor"] = msOf(syncTime) / msOf(floorTime);
    state.counters["bulk_updates"] = static_cast<double>(bulkUpdates);
    state.counters["expected_bulk_updates"] = static_cast<double>(expected);
    std::printf("FIGURE sync-first-upload: records=%zu bulk_updates=%zu expected=%zu sync=%.0f floor=%.0f "
                "ratio=%.2f\n",
                records, bulkUpdates, expected, msOf(syncTime) / n, msOf(floorTime) / n,
                msOf(syncTime) / msOf(floorTime));
}
BENCHMARK(SyncFirstUpload)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The mean time of a no-op synchronisation by library size, for the ratio.
std::map<int, double> noOpMs;

void SyncNoOp(benchmark::State& state)
{
    const int presets = static_cast<int>(state.range(0));
    auto& b = backend();
    const auto& built = presetsInOneFolder(presets);
    b.hold(built, presets);
    Site site;
    testSupport::writeLibraryLocally(built, *site.database, *site.blobs);
    b.standin.control("DELETE", "requests");
    site.sync();
    const auto requests = b.requests("");
    Clock::duration total{};
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        site.sync();
        total += Clock::now() - t0;
    }
    noOpMs[presets] = msOf(total) / static_cast<double>(state.iterations());
    state.counters["requests"] = static_cast<double>(requests);
    std::printf("FIGURE sync-noop: presets=%d requests=%zu ms=%.3f\n", presets, requests, noOpMs[presets]);
    if (noOpMs.count(10) != 0 && noOpMs.size() > 1 && (presets == 10 || presets == noOpMs.rbegin()->first))
        std::printf("FIGURE sync-noop-ratio: t(%d)/t(10)=%.2f\n", noOpMs.rbegin()->first,
                    noOpMs.rbegin()->second / noOpMs.at(10));
}
// The large library first: the upload left the backend holding it.
BENCHMARK(SyncNoOp)->Arg(10000)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace librarySyncBench

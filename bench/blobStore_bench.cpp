// Blob store and file transfer throughput, each next to a reference measured
// in the same run on the same file:
//
// - BlobFinalise: finalisation of a 256 MiB file (hash, fsync of file and
//   folder, rename, record lookup) against sha256sum of the same file. Arg 0:
//   the file is in the page cache and already on disk, so the fsync is cheap
//   and the figure is the hashing's; arg 1: the file was just copied, so its
//   pages are dirty and the fsync writes them back (the disk's speed shows).
//   finalise_to_sha256sum is sha256sum's time over finalisation's: 1 is as
//   fast as sha256sum.
// - BlobFileHash: computeFileHash alone with 4 KiB and 64 KiB reads.
// - BlobDownload: a 256 MiB download from the stand-in backend through the
//   client against `curl -o` of the same URL (download_to_curl: curl's time
//   over the client's). The client syncs the finished file to disk before it
//   reports it complete, which curl does not: download_to_curl_sync holds it
//   against curl followed by `sync` of its file, the same work. And the peak
//   growth of this process's resident memory during the client's download
//   (VmHWM after resetting it).
// - BlobFetchMany: 20 blobs of 8 MiB fetched through the store (records from
//   the backend, downloads five at a time, each hashed, checked and moved into
//   place) against `curl --parallel --parallel-max 5` of the same 20 URLs
//   (fetch_to_curl: curl's time over the store's; fetch_to_curl_sync: with a
//   `sync` of curl's 20 files, since the store's files are synced too).
// - BlobFetchOnDisk: one fetch of a blob whose file is already on disk,
//   cycling over 1000 blobs, against one record lookup of the database
//   (fetch_to_lookup: the lookup's time over the fetch's).
//
// The stand-in is a child of this process and inherits its CPU affinity:
// under taskset both share the core with the client, and with curl alike.

#include "services/backend/backendAPI.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"
#include "support/testFiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace blobStoreBench
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr std::uint64_t fileSize = 256u << 20;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One pseudo-random 256 MiB file for the whole run, in a folder removed at exit.
struct BigFile
{
    BigFile()
    {
        std::mt19937_64 random(1);
        std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t written = 0; written < fileSize; written += 1u << 20)
        {
            for (auto& word : chunk)
                word = random();
            out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
        }
        out.close();
        // The reference's and the store's reads then both come from the page cache.
        std::system(("cat '" + path + "' > /dev/null").c_str());
    }

    testSupport::TempFolder folder{"gravelume-blob-bench"};
    std::string path = folder.file("big.bin");
};

const BigFile& bigFile()
{
    static const BigFile file;
    return file;
}

// Runs the shell command and returns its wall time, or nothing when it fails.
std::optional<Clock::duration> timeCommand(const std::string& command)
{
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    return Clock::now() - t0;
}

std::shared_ptr<LocalDatabase> migratedDatabase(const std::string& path)
{
    auto database = std::make_shared<LocalDatabase>(path);
    database->runMigrations().wait();
    return database;
}

void BlobFinalise(benchmark::State& state)
{
    const bool freshFile = state.range(0) != 0;
    const auto& big = bigFile();
    testSupport::TempFolder folder{"gravelume-blob-bench-store"};
    // Beside the big file: the same file system, so a link or a copy lands there.
    const auto root = big.folder.file("blobs-" + std::to_string(::getpid()));
    auto database = migratedDatabase(folder.file("gravelume.db"));
    auto backend = std::make_shared<backendAPI::BackendAPI>("http://127.0.0.1:1/api/v1", "GravelumeBench/1");
    BlobStore store(database, backend, root);
    const std::string sumCommand = "sha256sum '" + big.path + "' > /dev/null";

    Clock::duration finaliseTime{}, sumTime{};
    for (auto _ : state)
    {
        state.PauseTiming();
        auto reserved = store.reserveBlob("library");
        if (freshFile)
            fs::copy_file(big.path, reserved.tempPath);
        else
            fs::create_hard_link(big.path, reserved.tempPath);
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const auto blob = store.finalizeReservedBlob(std::move(reserved), "application/octet-stream").wait();
        finaliseTime += Clock::now() - t0;

        state.PauseTiming();
        const auto sum = timeCommand(sumCommand);
        if (!sum)
        {
            state.SkipWithError("sha256sum failed");
            break;
        }
        sumTime += *sum;
        // A link to the same file would make the next rename do nothing.
        fs::remove(store.blobPath("library", blob.contentHash, false));
        state.ResumeTiming();
    }
    fs::remove_all(root);
    const double mebibytes =
        static_cast<double>(fileSize) / (1 << 20) * static_cast<double>(state.iterations());
    state.counters["finalise_MiBps"] = mebibytes / seconds(finaliseTime);
    state.counters["sha256sum_MiBps"] = mebibytes / seconds(sumTime);
    state.counters["finalise_to_sha256sum"] = seconds(sumTime) / seconds(finaliseTime);
}

void BlobFileHash(benchmark::State& state)
{
    const auto& big = bigFile();
    const auto readBytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(computeFileHash(big.path, readBytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize));
}

// Resets the peak resident size that VmHWM reports; false when the system refuses.
bool resetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t statusBytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

void BlobDownload(benchmark::State& state)
{
    const auto& big = bigFile();
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    backendAPI::BackendAPI api(standin.baseUrl(), "GravelumeBench/1");
    api.setAuthToken(ann.token);

    const auto sum = testSupport::runCommand("sha256sum '" + big.path + "'");
    if (!sum)
    {
        state.SkipWithError("sha256sum failed");
        return;
    }
    const Blob blob{sum->substr(0, 64), "library", "application/octet-stream",
                    static_cast<std::int64_t>(fileSize), std::nullopt};
    const auto uploadStart = Clock::now();
    api.uploadBlob(blob, LocalDataRef{big.path}, [](std::uint64_t, std::uint64_t) { return true; }).wait();
    const auto uploadTime = Clock::now() - uploadStart;

    testSupport::TempFolder folder{"gravelume-blob-bench-download"};
    const auto relative = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);
    const auto target = folder.file("client.bin");
    const auto curlTarget = folder.file("curl.bin");
    const std::string curlCommand = "curl -sf --noproxy '*' -H 'Authorization: Bearer " + ann.token +
                                    "' -o '" + curlTarget + "' '" + standin.baseUrl() + "/" + relative + "'";

    const std::string syncCommand = "sync '" + curlTarget + "'";

    Clock::duration clientTime{}, curlTime{}, syncTime{};
    std::uint64_t peakGrowth = 0;
    const bool peakKnown = resetPeakResident();
    for (auto _ : state)
    {
        resetPeakResident();
        const auto before = statusBytes("VmRSS");
        const auto t0 = Clock::now();
        api.downloadFile(relative, LocalDataTempRef(target),
                         [](std::uint64_t, std::uint64_t) { return true; })
            .wait();
        clientTime += Clock::now() - t0;
        peakGrowth = std::max(peakGrowth, statusBytes("VmHWM") - std::min(before, statusBytes("VmHWM")));

        state.PauseTiming();
        const auto curl = timeCommand(curlCommand);
        if (!curl || fs::file_size(target) != fileSize || fs::file_size(curlTarget) != fileSize)
        {
            state.SkipWithError("a download failed");
            break;
        }
        curlTime += *curl;
        const auto sync = timeCommand(syncCommand);
        if (!sync)
        {
            state.SkipWithError("sync failed");
            break;
        }
        syncTime += *sync;
        fs::remove(target);
        fs::remove(curlTarget);
        state.ResumeTiming();
    }
    const double mebibytes = static_cast<double>(fileSize) / (1 << 20);
    const double n = static_cast<double>(state.iterations());
    state.counters["download_MiBps"] = mebibytes * n / seconds(clientTime);
    state.counters["curl_MiBps"] = mebibytes * n / seconds(curlTime);
    state.counters["download_to_curl"] = seconds(curlTime) / seconds(clientTime);
    state.counters["download_to_curl_sync"] = seconds(curlTime + syncTime) / seconds(clientTime);
    state.counters["upload_MiBps"] = mebibytes / seconds(uploadTime);
    if (peakKnown)
        state.counters["rss_growth_MiB"] = static_cast<double>(peakGrowth) / (1 << 20);
}

// Blobs of pseudo-random bytes uploaded to the stand-in; their records.
std::vector<Blob> uploadBlobs(backendAPI::BackendAPI& api, const std::string& folder, int count,
                              std::size_t size)
{
    std::vector<Blob> blobs;
    std::mt19937_64 random(7);
    for (int i = 0; i < count; ++i)
    {
        const auto path = folder + "/upload-" + std::to_string(i);
        {
            std::vector<std::uint64_t> words(size / sizeof(std::uint64_t));
            for (auto& word : words)
                word = random();
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                                         static_cast<std::streamsize>(size));
        }
        Blob blob{computeFileHash(path).first, "library", "application/octet-stream",
                  static_cast<std::int64_t>(size), std::nullopt};
        api.uploadBlob(blob, LocalDataRef{path}, [](std::uint64_t, std::uint64_t) { return true; }).wait();
        fs::remove(path);
        blobs.push_back(std::move(blob));
    }
    return blobs;
}

void BlobFetchMany(benchmark::State& state)
{
    constexpr int count = 20;
    constexpr std::size_t size = 8u << 20;
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    auto api = std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeBench/1");
    api->setAuthToken(ann.token);
    while (!api->isConnected())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testSupport::TempFolder folder{"gravelume-blob-bench-fetch"};
    const auto blobs = uploadBlobs(*api, folder.path.string(), count, size);
    std::vector<std::string> hashes;
    std::string syncCommand = "sync";
    std::string curlCommand = "curl -sf --no-progress-meter --noproxy '*' --parallel --parallel-max 5 -H 'Authorization: Bearer " +
                              ann.token + "'";
    for (const auto& blob : blobs)
    {
        hashes.push_back(blob.contentHash);
        curlCommand += " -o '" + folder.file("curl-" + blob.contentHash) + "' '" + standin.baseUrl() + "/" +
                       backendAPI::blobDataPath(blob.bucketId, blob.contentHash) + "'";
        syncCommand += " '" + folder.file("curl-" + blob.contentHash) + "'";
    }

    Clock::duration fetchTime{}, curlTime{}, syncTime{};
    int round = 0;
    for (auto _ : state)
    {
        // A store with no record and no file: everything comes from the backend.
        state.PauseTiming();
        const auto runFolder = folder.file("run-" + std::to_string(round++));
        fs::create_directories(runFolder);
        auto database = migratedDatabase(runFolder + "/gravelume.db");
        auto store = std::make_unique<BlobStore>(database, api, runFolder + "/blobs");
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const auto files = store->fetchMultiple(hashes).wait();
        fetchTime += Clock::now() - t0;

        state.PauseTiming();
        store.reset();
        database.reset();
        fs::remove_all(runFolder);
        const auto curl = timeCommand(curlCommand);
        if (files.size() != hashes.size() || !curl)
        {
            state.SkipWithError("a fetch or curl failed");
            break;
        }
        curlTime += *curl;
        const auto sync = timeCommand(syncCommand);
        if (!sync)
        {
            state.SkipWithError("sync failed");
            break;
        }
        syncTime += *sync;
        for (const auto& hash : hashes)
            fs::remove(folder.file("curl-" + hash));
        state.ResumeTiming();
    }
    const double mebibytes = static_cast<double>(count) * static_cast<double>(size) / (1 << 20) *
                             static_cast<double>(state.iterations());
    state.counters["fetch_MiBps"] = mebibytes / seconds(fetchTime);
    state.counters["curl_MiBps"] = mebibytes / seconds(curlTime);
    state.counters["fetch_to_curl"] = seconds(curlTime) / seconds(fetchTime);
    state.counters["fetch_to_curl_sync"] = seconds(curlTime + syncTime) / seconds(fetchTime);
}

void BlobFetchOnDisk(benchmark::State& state)
{
    constexpr int count = 1000;
    testSupport::TempFolder folder{"gravelume-blob-bench-ondisk"};
    auto database = migratedDatabase(folder.file("gravelume.db"));
    auto backend = std::make_shared<backendAPI::BackendAPI>("http://127.0.0.1:1/api/v1", "GravelumeBench/1");
    BlobStore store(database, backend, folder.file("blobs"));
    std::vector<std::string> hashes;
    for (int i = 0; i < count; ++i)
    {
        auto reserved = store.reserveBlob("library");
        std::ofstream(reserved.tempPath, std::ios::binary) << "preset document " << i;
        hashes.push_back(store.finalizeReservedBlob(std::move(reserved), "application/json").wait().contentHash);
    }

    std::size_t next = 0;
    Clock::duration fetchTime{}, lookupTime{};
    std::int64_t lookups = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(store.fetch(hashes[next]).wait());
        fetchTime += Clock::now() - t0;
        state.PauseTiming();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(database->tryGetBlob(hashes[next]).wait());
        lookupTime += Clock::now() - t1;
        ++lookups;
        next = (next + 1) % hashes.size();
        state.ResumeTiming();
    }
    state.counters["fetch_us"] = seconds(fetchTime) * 1e6 / static_cast<double>(state.iterations());
    state.counters["lookup_us"] = seconds(lookupTime) * 1e6 / static_cast<double>(lookups);
    state.counters["fetch_to_lookup"] = seconds(lookupTime) / seconds(fetchTime);
}
} // namespace

BENCHMARK(BlobFinalise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BlobFileHash)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BlobDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BlobFetchMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BlobFetchOnDisk)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);

} // namespace blobStoreBench

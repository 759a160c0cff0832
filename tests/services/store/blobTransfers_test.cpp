// Downloads, uploads and fetches of the blob store against the stand-in
// backend: the pump's limits and order, how a download ends (its bytes are
// checked before they take their hash's name), what fetches share and how
// everything settles when the store goes.

#include "services/store/blobStoreRig.h"

#include "support/soak.h"
#include "workerProcess.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

namespace storeBlobTransfersTest
{
using namespace blobStoreTests;

namespace
{
struct EntryState
{
    bool listed = false;
    bool started = false;
    float progress = 0;
};

EntryState entryOf(BlobStore& store, bool download, const std::string& hash)
{
    std::lock_guard lock(store.mutex());
    auto* entry = BlobStore::findTransfer(download ? store.downloadEntries() : store.uploadEntries(), hash);
    return entry ? EntryState{true, entry->started, entry->progress} : EntryState{};
}

// Waits until no download entry of the hash is listed.
void waitForDownloadToEnd(BlobStore& store, const std::string& hash)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (entryOf(store, true, hash).listed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(entryOf(store, true, hash).listed) << "the download did not end";
}

// Files in the bucket that are not finished blobs.
std::vector<std::string> leftoversIn(const std::string& folder)
{
    std::vector<std::string> left;
    for (const auto& name : filesIn(folder))
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".blob") != 0)
            left.push_back(name);
    return left;
}
} // namespace

//==============================================================================
TEST(BlobFetch, ThePumpRunsAtMostFiveDownloadsInQueueOrderAndTheNextWhenOneEnds)
{
    BackendStandin standin;
    Rig rig(&standin);
    std::vector<std::string> contents;
    for (int i = 0; i < 7; ++i)
        contents.push_back(blobBytes(i));
    const auto hashes = seedRemote(standin, contents);
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 600}, {"count", "always"}});

    for (const auto& hash : hashes)
        rig.store->queueDownload(hash);
    for (std::size_t i = 0; i < hashes.size(); ++i)
        EXPECT_EQ(entryOf(*rig.store, true, hashes[i]).started, i < 5) << "entry " << i;

    // The sixth starts at the wake-up that the end of one of the five causes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!entryOf(*rig.store, true, hashes[5]).started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    {
        std::lock_guard lock(rig.store->mutex());
        EXPECT_LT(rig.store->downloadEntries().size(), 7u) << "the sixth started before any download ended";
    }

    const auto files = rig.store->fetchMultiple(hashes).wait();
    ASSERT_EQ(files.size(), 7u);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(readFile(files[i].path), contents[i]);
    EXPECT_EQ(standin.control("GET", "transfers").at("download").at("peak"), 5);
    EXPECT_EQ(downloadRequests(standin), 7u) << "the fetches found every file in place";
}

TEST(BlobFetch, UploadsAndDownloadsAreCountedApartAndARepeatedHashMakesOneTransfer)
{
    BackendStandin standin;
    Rig rig(&standin);
    std::vector<std::string> uploaded;
    for (int i = 0; i < 5; ++i)
        uploaded.push_back(rig.finalize(blobBytes(100 + i), "application/octet-stream").contentHash);
    const auto remote = seedRemote(standin, {blobBytes(7)});
    addFault(standin, {{"method", "POST"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 800}, {"count", "always"}});
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 300}, {"count", "always"}});

    std::vector<future::detail::Future<void>> uploads;
    for (const auto& hash : uploaded)
        uploads.push_back(rig.store->queueUpload(hash));
    // The same upload queued again while it runs: its own future, no new transfer.
    auto again = rig.store->queueUpload(uploaded[0]);
    rig.store->queueDownload(remote[0]);
    rig.store->queueDownload(remote[0]);
    {
        std::lock_guard lock(rig.store->mutex());
        EXPECT_EQ(rig.store->uploadEntries().size(), 5u);
        EXPECT_EQ(rig.store->downloadEntries().size(), 1u);
    }
    EXPECT_TRUE(entryOf(*rig.store, true, remote[0]).started) << "five running uploads held back a download";

    future::detail::joinAll(std::move(uploads)).wait();
    again.wait();
    waitForDownloadToEnd(*rig.store, remote[0]);
    EXPECT_EQ(downloadRequests(standin), 1u);
    std::size_t posts = 0;
    const auto log = standin.control("GET", "requests");
    for (const auto& entry : log.at("requests"))
        posts += entry.at("method") == "POST";
    EXPECT_EQ(posts, 5u) << "the upload queued twice was sent twice";
    // Recorded as on the server shortly after the upload's futures resolved.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!rig.database->isBlobRemoteValid(uploaded[0]).wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(rig.database->isBlobRemoteValid(uploaded[0]).wait());
}

TEST(BlobFetch, ProgressIsAFractionOfAKnownTotalAndAnswersFalseWithoutAnEntry)
{
    Rig rig;
    {
        std::lock_guard lock(rig.store->mutex());
        rig.store->findOrAddUpload(helloHash); // listed, not started: no wake-up
    }
    struct Case
    {
        std::uint64_t done, total;
        float expected;
    };
    for (const auto& c : {Case{512, 2048, 0.25f}, Case{0, 0, 0.0f}, Case{700, 0, 0.0f}, Case{2048, 2048, 1.0f}})
    {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        EXPECT_TRUE(rig.store->uploadProgress(helloHash, c.done, c.total));
        EXPECT_EQ(entryOf(*rig.store, false, helloHash).progress, c.expected);
    }
    EXPECT_FALSE(rig.store->uploadProgress(emptyHash, 1, 2));
    EXPECT_FALSE(rig.store->downloadProgress(helloHash, 1, 2)) << "looked in the upload list";
    EXPECT_FALSE(entryOf(*rig.store, false, emptyHash).listed);
}

TEST(BlobFetch, ADownloadTakesItsHashNameOnlyWithItsRecordsBytes)
{
    BackendStandin standin;
    Rig rig(&standin);
    const auto content = blobBytes(42);
    const auto hash = seedRemote(standin, {content})[0];
    const auto finalPath = rig.root + "/library/" + hash + ".blob";
    const std::string mismatch = "Downloaded content does not match its hash";

    struct Case
    {
        const char* name;
        json fault;           // null: none
        bool placeGarbage;    // a file at the hash path before the download
        std::string message;  // the ERROR line's failure message; empty: success
    };
    const Case cases[] = {
        {"success", nullptr, false, ""},
        {"wrong bytes", {{"corrupt", "flip"}, {"flipAt", 777}}, false, mismatch},
        {"more bytes than the record's size", {{"corrupt", "extra"}, {"extraBytes", 4096}}, false, "*"},
        {"cut", {{"cutAfterBytes", 5000}}, false, "*"},
        {"404", {{"status", 404}}, false, "*"},
        {"a file already at the hash path", nullptr, true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(finalPath);
        if (c.placeGarbage)
            std::ofstream(finalPath, std::ios::binary) << "stale";
        if (!c.fault.is_null())
        {
            auto rule = c.fault;
            rule["method"] = "GET";
            rule["path"] = "/api/v1/blobs/data/*";
            addFault(standin, rule);
        }
        LogLines log;
        rig.store->queueDownload(hash);
        waitForDownloadToEnd(*rig.store, hash);
        const auto errors = linesOf(log, "ERROR: ");
        if (c.message.empty())
        {
            EXPECT_EQ(readFile(finalPath), content);
            EXPECT_TRUE(errors.empty());
        }
        else
        {
            EXPECT_FALSE(fs::exists(finalPath));
            ASSERT_EQ(errors.size(), 1u);
            const auto prefix = "ERROR: Blob " + hash + " failed to download: ";
            EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
            if (c.message != "*")
            {
                EXPECT_EQ(errors[0], prefix + c.message);
            }
        }
        EXPECT_EQ(leftoversIn(rig.root + "/library"), std::vector<std::string>{});
    }

    // The record lookup fails: one ERROR line with its message.
    LogLines log;
    const std::string unknown(64, 'c');
    rig.store->queueDownload(unknown);
    waitForDownloadToEnd(*rig.store, unknown);
    EXPECT_EQ(linesOf(log, "ERROR: "),
              std::vector<std::string>{"ERROR: Blob " + unknown + " failed to download: Blob not found"});
}

TEST(BlobFetch, ContentArrivesWhetherOrNotTheBackendCompressesItAndTheClientStaysConnected)
{
    BackendStandin standin;
    Rig rig(&standin);
    std::mt19937 random(41);
    const auto noise = [&](std::size_t size)
    {
        std::string bytes(size, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random() & 0xFF);
        return bytes;
    };
    std::string text;
    while (text.size() < 200 * 1024)
        text += "The quick brown fox jumps over the lazy dog, line " + std::to_string(text.size()) + ".\n";
    const std::string json92 =
        R"({"name":"Plexi","tags":["british","crunch"],"gain":7.5,"bass":4,"mid":6,"treble":5.5,"x":10})";
    ASSERT_EQ(json92.size(), 92u);
    const struct
    {
        const char* name;
        std::string content;
    } contents[] = {
        {"empty", ""},           {"2-byte JSON", "{}"},         {"92-byte JSON", json92},
        {"1 KiB of noise", noise(1024)}, {"64 KiB of noise", noise(64 * 1024)}, {"200 KiB of text", text},
    };

    std::vector<std::string> seeded;
    for (const auto& c : contents)
        seeded.push_back(c.content);
    const auto hashes = seedRemote(standin, seeded);
    for (const bool compressing : {false, true})
    {
        standin.control("POST", "options", {{"gzipDownloads", compressing}});
        // The records stay; without their files every fetch downloads again.
        fs::remove_all(rig.root + "/library");
        for (std::size_t i = 0; i < std::size(contents); ++i)
        {
            SCOPED_TRACE(std::string(contents[i].name) + (compressing ? ", compressed" : ", plain"));
            try
            {
                const auto file = rig.store->fetch(hashes[i]).wait();
                EXPECT_EQ(computeFileHash(file.path).first, hashes[i]);
                EXPECT_EQ(readFile(file.path), contents[i].content);
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << "not fetched: " << e.what();
            }
            EXPECT_TRUE(rig.backend->isConnected());
        }
    }
    EXPECT_EQ(downloadRequests(standin), 2 * std::size(contents));

    // A body that decodes to more than its record says is still refused,
    // compressed or not, and that refusal is no network failure either.
    for (const bool compressing : {false, true})
    {
        SCOPED_TRACE(compressing ? "compressed" : "plain");
        standin.control("POST", "options", {{"gzipDownloads", compressing}});
        const std::string content = text.substr(0, compressing ? 5000 : 6000);
        const auto hash = seedRemote(standin, {content})[0];
        json record = blobJSON(hash, "library");
        record["sizeBytes"] = content.size() - 1;
        answerNextFetchWith(standin, json::array({record}));
        LogLines log;
        EXPECT_EQ(errorOf(rig.store->fetch(hash)), "Blob was not downloaded");
        EXPECT_FALSE(fs::exists(rig.root + "/library/" + hash + ".blob"));
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_NE(log.errors()[0].find("larger than " + std::to_string(content.size() - 1) + " bytes"),
                  std::string::npos)
            << log.errors()[0];
        EXPECT_TRUE(rig.backend->isConnected());
    }
    EXPECT_EQ(leftoversIn(rig.root + "/library"), std::vector<std::string>{});
}

TEST(BlobFetch, FetchesShareDownloadsAndFailAsTheirRecordsAndDownloadsDo)
{
    BackendStandin standin;
    Rig rig(&standin);
    const auto local = rig.finalize("hello", "text/plain");
    const auto remote = seedRemote(standin, {blobBytes(1), blobBytes(2), blobBytes(3), blobBytes(4), blobBytes(5)});
    const std::string unknown(64, 'b');
    const auto pathOf = [&](const std::string& hash) { return rig.root + "/library/" + hash + ".blob"; };

    // File present: nothing downloaded.
    EXPECT_EQ(rig.store->fetch(local.contentHash).wait().path, pathOf(local.contentHash));
    EXPECT_EQ(downloadRequests(standin), 0u);

    // Record without a file, fetched twice at once: one download, one path.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 300}});
    auto first = rig.store->fetch(remote[0]);
    auto second = rig.store->fetch(remote[0]);
    EXPECT_EQ(first.wait().path, pathOf(remote[0]));
    EXPECT_EQ(second.wait().path, pathOf(remote[0]));
    EXPECT_EQ(downloadRequests(standin), 1u);

    // The fetch's own download fails.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*" + remote[1]}, {"status", 404}});
    EXPECT_EQ(errorOf(rig.store->fetch(remote[1])), "Blob was not downloaded");
    // Corrupted bytes: the same failure, and nothing under the hash.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*" + remote[1]}, {"corrupt", "flip"}});
    EXPECT_EQ(errorOf(rig.store->fetch(remote[1])), "Blob was not downloaded");
    EXPECT_FALSE(fs::exists(pathOf(remote[1])));

    EXPECT_EQ(errorOf(rig.store->fetch(unknown)), "Blob not found");
    EXPECT_EQ(rig.store->fetchMultiple({}).wait(), std::vector<LocalDataRef>{});
    EXPECT_EQ(rig.store->fetchMultiple({local.contentHash, local.contentHash}).wait(),
              (std::vector<LocalDataRef>{{pathOf(local.contentHash)}, {pathOf(local.contentHash)}}));
    // Local records first, then the server's; the unknown hash has none.
    EXPECT_EQ(rig.store->fetchMultiple({remote[4], unknown, local.contentHash}).wait(),
              (std::vector<LocalDataRef>{{pathOf(local.contentHash)}, {pathOf(remote[4])}}));

    // Two downloads fail: the first error, the second logged by the join.
    LogLines log;
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"status", 404}, {"count", 2}});
    EXPECT_EQ(errorOf(rig.store->fetchMultiple({remote[2], remote[3]})), "Blob was not downloaded");
    // The second failure may arrive after the first has failed the result.
    const auto subsequent = [&]
    {
        std::size_t count = 0;
        for (const auto& line : log.errors())
            count += line.rfind("ERROR: Subsequent error ignored in joinAll: Blob was not downloaded", 0) == 0;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (subsequent() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(subsequent(), 1u);
}

// Many fetches waiting at once: each looks for its file when it starts and
// again when its own download ends, never at the ends of the others' (which
// made waiting quadratic in the number of fetches).
TEST(BlobFetch, EachWaitingFetchLooksAgainOnlyWhenItsOwnDownloadEnds)
{
    BackendStandin standin;
    Rig rig(&standin);
    constexpr std::size_t count = 50;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < count; ++i)
        contents.push_back(blobBytes(static_cast<int>(400 + i), 300));
    const auto remote = seedRemote(standin, contents);
    // Every body is slow enough that the later fetches join listed downloads.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 20}, {"count", "always"}});

    const auto looksBefore = rig.store->fetchLookCount();
    auto first = rig.store->fetchMultipleAsync(remote).wait();
    auto second = rig.store->fetchMultipleAsync(remote).wait();
    ASSERT_EQ(first.size(), count);
    ASSERT_EQ(second.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        for (auto* files : {&first, &second})
            EXPECT_EQ((*files)[i].wait().path, rig.root + "/library/" + remote[i] + ".blob");
    // A first look, one after queueing and one after the download ended.
    EXPECT_LE(rig.store->fetchLookCount() - looksBefore, 3 * 2 * count);
    EXPECT_EQ(downloadRequests(standin), count);
}

//==============================================================================
TEST(BlobStoreConcurrency, DestroyingTheStoreSettlesEveryTransferAndFetchWithinThreeSeconds)
{
    BackendStandin standin;
    Rig rig(&standin);
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i)
        contents.push_back(blobBytes(200 + i));
    const auto remote = seedRemote(standin, contents);
    std::vector<std::string> local;
    for (int i = 0; i < 5; ++i)
        local.push_back(rig.finalize(blobBytes(300 + i), "application/octet-stream").contentHash);
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"stallAfterBytes", 100}, {"count", "always"}});
    addFault(standin, {{"method", "POST"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 20000}, {"count", "always"}});

    std::vector<future::detail::Future<void>> uploads;
    for (const auto& hash : local)
        uploads.push_back(rig.store->queueUpload(hash));
    std::vector<future::detail::Future<LocalDataRef>> fetches;
    for (int i = 0; i < 10; ++i)
        fetches.push_back(rig.store->fetch(remote[static_cast<std::size_t>(i % 5)]));
    for (std::size_t i = 5; i < 8; ++i)
        rig.store->queueDownload(remote[i]); // queued behind the five stalled ones
    // Wait until the five downloads are really stalled in the middle of their bodies.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (standin.control("GET", "transfers").at("download").at("active") != 5 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(rig.store->mutex());
        ASSERT_EQ(rig.store->downloadEntries().size(), 8u);
        ASSERT_EQ(rig.store->uploadEntries().size(), 5u);
    }

    const auto started = std::chrono::steady_clock::now();
    rig.store.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (auto& upload : uploads)
        EXPECT_EQ(errorOf(upload), "Shutting down");
    for (auto& fetch : fetches)
        EXPECT_EQ(errorOf(fetch), "Shutting down");
}

//==============================================================================
TEST(BlobFetch, DownloadsCutStalledOrCorruptedAtRandomNeverLeaveWrongFilesOrLeftovers)
{
    BackendStandin standin;
    Rig rig(&standin);
    constexpr int faults = 200;
    std::mt19937 random(std::random_device{}());
    const auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

    std::vector<std::string> contents;
    for (int i = 0; i < faults; ++i)
        contents.push_back(blobBytes(1000 + i, static_cast<std::size_t>(draw(1, 48 * 1024))));
    const auto hashes = seedRemote(standin, contents);
    for (int i = 0; i < faults; ++i)
    {
        const int size = static_cast<int>(contents[static_cast<std::size_t>(i)].size());
        json rule = {{"method", "GET"}, {"path", "/api/v1/blobs/data/*" + hashes[static_cast<std::size_t>(i)]}};
        switch (draw(0, 3))
        {
        case 0: rule["cutAfterBytes"] = draw(0, size - 1); break;
        case 1: rule.update({{"stallAfterBytes", draw(0, size - 1)}, {"stallMs", draw(10, 200)}}); break;
        case 2: rule.update({{"corrupt", "flip"}, {"flipAt", draw(0, size - 1)}}); break;
        default: rule.update({{"corrupt", "extra"}, {"extraBytes", draw(1, 5000)}}); break;
        }
        addFault(standin, rule);
    }

    // All at once: the pump keeps five of them running.
    auto files = rig.store->fetchMultipleAsync(hashes).wait();
    ASSERT_EQ(files.size(), hashes.size());
    int wrongServed = 0, succeeded = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        try
        {
            const auto file = files[i].wait();
            ++succeeded;
            wrongServed += readFile(file.path) != contents[i];
        }
        catch (const std::exception& e)
        {
            EXPECT_STREQ(e.what(), "Blob was not downloaded");
        }
    }
    const auto folder = checkBlobFolder(rig.root);
    std::printf("FIGURE fetch-faults: %d faults, %zu wrong files, %zu leftovers\n", faults,
                folder.wrongFiles.size() + static_cast<std::size_t>(wrongServed), folder.leftovers.size());
    EXPECT_EQ(wrongServed, 0);
    EXPECT_EQ(folder.wrongFiles, std::vector<std::string>{});
    EXPECT_EQ(folder.leftovers, std::vector<std::string>{});
    EXPECT_EQ(succeeded, static_cast<int>(filesIn(rig.root + "/library").size()));
}

//==============================================================================
// Two processes on one blob folder and one database (the standalone program
// and a plug-in, say).

// The worker: fetches the listed hashes through a store of its own and says
// whether every file it got holds the bytes of its name, and whether the
// files are those of the listed hashes. The files come in the order of their
// records, those already in the database first, and the other process may
// store records between this one's lookups: a file is judged by its own
// name, never by its place in the list.
TEST(BlobFetch, DISABLED_WorkerFetchesTheListedBlobs)
{
    WorkerStore worker;
    BlobStore& store = worker.store;
    std::string verdict = "fetched";
    try
    {
        const auto files = store.fetchMultiple(worker.hashes).wait();
        std::vector<std::string> named;
        for (const auto& file : files)
        {
            const fs::path path(file.path);
            named.push_back(path.stem().string());
            if (path.extension() != ".blob" || computeFileHash(file.path).first != named.back())
                verdict = "wrong file " + file.path;
        }
        auto asked = worker.hashes;
        std::sort(asked.begin(), asked.end());
        std::sort(named.begin(), named.end());
        if (verdict == "fetched" && named != asked)
            verdict = "files of other hashes than asked: " + testing::PrintToString(named);
    }
    catch (const std::exception& e)
    {
        verdict = std::string("failed: ") + e.what();
    }
    std::printf("worker: %s\n", verdict.c_str());
    std::fflush(stdout);
}

TEST(BlobFetch, TwoProcessesFetchingTheSameMissingBlobsBothSucceedAndLeaveOnlyWholeFiles)
{
    BackendStandin standin;
    Rig rig(&standin); // makes the database and the account
    const auto token = standin.createAccount("bob").token;
    rig.store.reset();
    // Bodies slow enough that both processes download at once.
    addFault(standin, {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 400}, {"count", "always"}});

    const int runs = testSupport::soakRounds(5, 20);
    for (int run = 0; run < runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> contents;
        for (int i = 0; i < 6; ++i)
            contents.push_back(blobBytes(run * 100 + i, 64 * 1024 + static_cast<std::size_t>(i)));
        const auto hashes = seedRemote(standin, contents);
        std::string list;
        for (const auto& hash : hashes)
            list += hash + " ";
        // Every other run the database already holds the records of the
        // later half, as when the other process stored them between this
        // one's lookups: the files then come back in another order than
        // asked, each still under its own hash.
        if (run % 2 == 1)
        {
            std::vector<Blob> stored;
            for (std::size_t i = hashes.size() / 2; i < hashes.size(); ++i)
                stored.push_back(Blob{hashes[i], "library", "application/octet-stream",
                                      static_cast<std::int64_t>(contents[i].size()), std::nullopt});
            rig.database->insertRemoteBlobs(stored).wait();
        }
        const std::vector<std::pair<std::string, std::string>> settings = {
            {"GRAVELUME_BLOB_WORKER_DB", rig.folder.file("gravelume.db")},
            {"GRAVELUME_BLOB_WORKER_ROOT", rig.root},
            {"GRAVELUME_BLOB_WORKER_URL", standin.baseUrl()},
            {"GRAVELUME_BLOB_WORKER_TOKEN", token},
            {"GRAVELUME_BLOB_WORKER_HASHES", list},
        };
        storeTest::WorkerProcess first("BlobFetch.DISABLED_WorkerFetchesTheListedBlobs", settings);
        storeTest::WorkerProcess second("BlobFetch.DISABLED_WorkerFetchesTheListedBlobs", settings);
        for (auto* worker : {&first, &second})
        {
            EXPECT_EQ(worker->wait(), 0);
            const auto lines = worker->lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "worker: fetched"), lines.end())
                << testing::PrintToString(lines);
        }
        const auto folder = checkBlobFolder(rig.root);
        EXPECT_EQ(folder.wrongFiles, std::vector<std::string>{});
        EXPECT_EQ(folder.leftovers, std::vector<std::string>{});
        for (std::size_t i = 0; i < hashes.size(); ++i)
            EXPECT_EQ(readFile(rig.root + "/library/" + hashes[i] + ".blob"), contents[i]);
    }
    const auto downloads = downloadRequests(standin);
    std::printf("two processes: %zu downloads of %d blobs\n", downloads, runs * 6);
    EXPECT_GT(downloads, static_cast<std::size_t>(runs * 6)) << "the processes never downloaded at the same time";
}

} // namespace storeBlobTransfersTest

// The blob store against a real database, real files and, where records come
// from the backend, a stand-in backend of the test's own: finalisation and
// its failures, the names that may become paths, the record lookup and the
// download test.

#include "services/store/blobStore.h"
#include "services/store/blobStoreRig.h"

#include "services/backend/backendAPI.h"

#include "support/backendStandin.h"
#include "support/logLines.h"
#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace blobStoreTest
{
namespace fs = std::filesystem;
using nlohmann::json;
using testSupport::BackendStandin;
using testSupport::LogLines;
using namespace std::chrono_literals;

using namespace blobStoreTests;

//==============================================================================
TEST(BlobStore, FinalisationNamesTheFileAfterItsHashAndRecordsIt)
{
    Rig rig;
    // 12305 bytes: three full 4096-byte blocks and 17 bytes over, so the data does not end on a
    // block boundary.
    std::string large(3 * 4096 + 17, '\0');
    // i * 7 alone repeats after 256 bytes, which would make the three 4096-byte blocks equal.
    // Adding i / 251 (16 at i = 4096) makes them differ, so a block read twice or out of order
    // changes the hash.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + i / 251);

    struct Case
    {
        const char* name;
        std::string bytes;
        std::string bucket;
        std::string type;
    };
    for (const auto& c : {Case{"empty", "", "library", "application/json"},
                          Case{"several reads long", large, "captureUpload", "application/zip"}})
    {
        SCOPED_TRACE(c.name);
        auto reserved = rig.reserveWith(c.bytes, c.bucket);
        const auto tempPath = reserved.tempPath;
        const auto blob = rig.store->finalizeReservedBlob(std::move(reserved), c.type).wait();

        // The expected hash comes from the sha256sum tool run on a copy of the bytes outside the
        // blob folder, so the store's own hashing is not used to check itself.
        std::ofstream(rig.folder.file("check"), std::ios::binary) << c.bytes;
        const auto oracle = testSupport::runCommand("sha256sum '" + rig.folder.file("check") + "'");
        REQUIRE_TOOL(oracle.has_value(), "sha256sum");
        EXPECT_EQ(blob.contentHash, oracle->substr(0, 64));
        EXPECT_EQ(blob, (Blob{blob.contentHash, c.bucket, c.type, static_cast<std::int64_t>(c.bytes.size()),
                              std::nullopt}));
        EXPECT_EQ(rig.record(blob.contentHash), blob);
        EXPECT_EQ(readFile(rig.root + "/" + c.bucket + "/" + blob.contentHash + ".blob"), c.bytes);
        EXPECT_FALSE(fs::exists(tempPath));
        EXPECT_FALSE(rig.database->isBlobRemoteValid(blob.contentHash).wait())
            << "a local record is not known to be on the backend";
    }
    EXPECT_EQ(rig.record(emptyHash)->sizeBytes, 0);
}

// Blobs hold the user's presets, models and capture recordings: the folders
// and files the store makes are its account's alone, whatever the umask
// (and whoever created the file it was handed).
TEST(BlobStore, WhatTheStoreMakesIsReadableByItsAccountOnly)
{
    // Returns the permission bits, or 0 when the path cannot be read, so a missing file or folder
    // fails the comparison too.
    const auto modeOf = [](const std::string& path)
    {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0u;
    };
    // With umask 022 new folders come out as 0755 and new files as 0644 by default, so the 0700
    // and 0600 below have to be the store's doing. The umask belongs to the whole process and is
    // put back before the checks.
    const mode_t previous = ::umask(022);
    BackendStandin standin;
    Rig rig(&standin);
    const auto local = rig.finalize("hello");
    const auto remote = seedRemote(standin, {blobBytes(9)})[0];
    const auto remoteFile = rig.store->fetch(remote).wait();
    rig.store->reserveBlob("captureUpload");
    ::umask(previous);

    const struct
    {
        std::string path;
        unsigned mode;
    } expected[] = {
        {rig.root, 0700},
        {rig.root + "/library", 0700},
        {rig.root + "/captureUpload", 0700},
        {rig.store->blobPath("library", local.contentHash, false), 0600},
        {remoteFile.path, 0600},
    };
    for (const auto& e : expected)
        EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
}

// The third argument of blobPath chooses the name: true gives the download file, false the
// finished blob.
TEST(BlobStore, PathsAreTheRootBucketAndNameJoinedWithSlashes)
{
    Rig rig;
    EXPECT_EQ(rig.store->blobPath("library", helloHash, true),
              rig.root + "/library/" + helloHash + ".blob.download");
    EXPECT_EQ(rig.store->blobPath("library", helloHash, false), rig.root + "/library/" + helloHash + ".blob");
    EXPECT_EQ(backendAPI::blobDataPath("captureUpload", helloHash), "blobs/data/captureUpload/" + helloHash);

    // Two reservations: different temporary names, the folder made, no file.
    const auto first = rig.store->reserveBlob("library");
    const auto second = rig.store->reserveBlob("library");
    EXPECT_NE(first.tempPath, second.tempPath);
    // The root is escaped first, so that characters such as a dot in the folder's path match only
    // themselves. The rest asks for a version 7 UUID: 7 opens the third group, and one of 8, 9, a
    // or b the fourth.
    const std::regex tempForm(
        std::regex_replace(rig.root, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "/library/[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp");
    EXPECT_TRUE(std::regex_match(first.tempPath, tempForm)) << first.tempPath;
    EXPECT_EQ(first.bucketId, "library");
    EXPECT_TRUE(fs::is_directory(rig.root + "/library"));
    EXPECT_EQ(filesIn(rig.root + "/library"), std::vector<std::string>{});
}

// Each case first stores a record for the hash of "hello" and then finalises those same bytes. A
// differing bucket or size is an error, a differing type just a warning, and the existing record
// stays whichever it is.
TEST(BlobStore, FinalisingRecordedContentChecksBucketThenTypeThenSize)
{
    struct Case
    {
        const char* name;
        Blob recorded;
        std::string finalisedAs; // content type given to finalisation (bucket "library")
        std::string error;       // "" when it resolves
        bool warns;
    };
    // Finalisation gives new records no signature, so this one coming back shows that the existing
    // record was returned and not a fresh one.
    const std::vector<std::uint8_t> signature{1, 2, 3};
    const Case cases[] = {
        {"same bucket, type and size",
         {helloHash, "library", "text/plain", 5, signature},
         "text/plain",
         "",
         false},
        {"another bucket",
         {helloHash, "captureUpload", "text/plain", 5, signature},
         "text/plain",
         "Blob already exists in another bucket",
         false},
        // The type is compared before the size, and a differing type skips the size.
        {"another type and size",
         {helloHash, "library", "text/plain", 99, signature},
         "application/json",
         "",
         true},
        {"same type, another size",
         {helloHash, "library", "text/plain", 99, signature},
         "text/plain",
         "Blob already exists with another size",
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.database->insertLocalBlob(c.recorded).wait();
        // A stale file under the hash: finalisation replaces it.
        const auto blobFile = rig.root + "/library/" + helloHash + ".blob";
        fs::create_directories(rig.root + "/library");
        std::ofstream(blobFile, std::ios::binary) << "stale";

        LogLines log;
        auto finalised = rig.store->finalizeReservedBlob(rig.reserveWith("hello"), c.finalisedAs);
        if (c.error.empty())
            EXPECT_EQ(finalised.wait(), c.recorded) << "the existing record, unchanged";
        else
            EXPECT_EQ(errorOf(std::move(finalised)), c.error);

        EXPECT_EQ(rig.record(helloHash), c.recorded);
        EXPECT_EQ(readFile(blobFile), "hello") << "the newly moved file is in place in every case";
        // The move happens even when the record is then refused, so in the error cases too the
        // temporary name is gone and just the blob file is left.
        EXPECT_EQ(filesIn(rig.root + "/library"), std::vector<std::string>{helloHash + ".blob"});
        const auto warnings = linesOf(log, "WARNING: ");
        if (c.warns)
            EXPECT_EQ(warnings,
                      std::vector<std::string>{"WARNING: Blob " + helloHash +
                                               " already exists with content type text/plain but was "
                                               "finalized with content type application/json"});
        else
            EXPECT_EQ(warnings, std::vector<std::string>{});
    }
}

TEST(BlobStore, AFinalisationThatFailsLeavesNoRecordAndNoTemporaryFile)
{
    Rig rig;

    // Nothing at the temporary path.
    auto missing = rig.store->reserveBlob("library");
    EXPECT_EQ(errorOf(rig.store->finalizeReservedBlob(std::move(missing), "text/plain")),
              "Failed to open file");

    // A folder at the temporary path is no file, and is left alone.
    auto folder = rig.store->reserveBlob("library");
    const auto folderPath = folder.tempPath;
    fs::create_directories(folderPath);
    EXPECT_EQ(errorOf(rig.store->finalizeReservedBlob(std::move(folder), "text/plain")),
              "Failed to open file");
    EXPECT_TRUE(fs::is_directory(folderPath));

    // The move fails (a folder holds the blob's name): the hashed temporary
    // file is removed, not left for ever.
    fs::create_directories(rig.root + "/library/" + helloHash + ".blob/inside");
    // A file cannot be renamed onto a folder, so this attempt gets through hashing and fails at
    // the move.
    auto blocked = rig.reserveWith("hello");
    const auto blockedPath = blocked.tempPath;
    EXPECT_NE(errorOf(rig.store->finalizeReservedBlob(std::move(blocked), "text/plain")), "");
    EXPECT_FALSE(fs::exists(blockedPath));
    EXPECT_EQ(rig.record(helloHash), std::nullopt);

    // emptyHash is asked for as well, since a missing file or a folder taken for an empty file
    // would have been recorded under it.
    const auto count = rig.database->bulkFetch({.blobHashes = {helloHash, emptyHash}}).wait().blobs.size();
    EXPECT_EQ(count, 0u);
}

// The file must be large enough for hashing to be still under way when the store is destroyed;
// otherwise the test would pass without a wait being needed.
TEST(BlobStore, DestroyingTheStoreWaitsForAFinalisationStillHashing)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::uintmax_t size = 64u << 20; // hashing is slow under the sanitizers
#else
    constexpr std::uintmax_t size = 256u << 20;
#endif
    Rig rig;
    auto reserved = rig.store->reserveBlob("library");
    {
        // Opening and closing the stream makes an empty file, which resize_file below needs to be
        // there.
        std::ofstream(reserved.tempPath, std::ios::binary);
    }
    fs::resize_file(reserved.tempPath, size); // zeros, without writing them

    std::atomic<bool> settled{false};
    auto finalised = rig.store->finalizeReservedBlob(std::move(reserved), "application/octet-stream")
                         .finally([&settled] { settled = true; });
    // The destructor has to block until the finalisation has ended, its continuation included; if
    // it returned earlier, settled could still be false at the next line.
    rig.store.reset();
    EXPECT_TRUE(settled.load()) << "the destruction returned before the finalisation ended";

    const auto blob = finalised.wait();
    EXPECT_EQ(blob.sizeBytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(rig.record(blob.contentHash), blob);
    EXPECT_EQ(fs::file_size(rig.root + "/library/" + blob.contentHash + ".blob"), size);
}

// Hashes and bucket names become parts of file paths and request paths, so each entry point tried
// here has to refuse a malformed one before it makes a folder or sends a request. The same names
// are refused in a backend answer, but there the bad record is dropped and the lookup goes on.
TEST(BlobStore, OnlyPlainNamesBecomePathsOrRequests)
{
    BackendStandin standin;
    Rig rig(&standin);
    const std::string hex62(62, 'a');
    // Apart from the first two, each of these is 64 characters long, for instance 3 + 61 for the
    // dots and slash, so the length alone does not give it away and the characters have to be
    // checked.
    const std::vector<std::pair<std::string, std::string>> badHashes = {
        {"63 characters", std::string(63, 'a')},
        {"65 characters", std::string(65, 'a')},
        {"upper case", "A" + std::string(63, 'a')},
        {"dot dot slash", "../" + std::string(61, 'a')},
        {"encoded dots", "%2e%2e" + std::string(58, 'a')},
        {"a NUL", std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a')},
    };
    const std::vector<std::pair<std::string, std::string>> badBuckets = {
        {"empty", ""},
        {"dot dot", ".."},
        {"a slash", "a/b"},
        {"65 characters", std::string(65, 'b')},
    };

    for (const auto& [name, hash] : badHashes)
    {
        SCOPED_TRACE("hash: " + name);
        EXPECT_EQ(thrownBy([&] { rig.store->blobPath("library", hash, true); }), "Invalid content hash");
        EXPECT_EQ(thrownBy([&] { backendAPI::blobDataPath("library", hash); }), "Invalid content hash");
        // One bad hash fails the lookup as a whole, although helloHash beside it is well formed.
        EXPECT_EQ(errorOf(rig.store->getBlobs({helloHash, hash})), "Invalid content hash");
        EXPECT_EQ(errorOf(rig.store->isBlobDownloaded(hash)), "Invalid content hash");
        EXPECT_EQ(errorOf(rig.backend->uploadBlob(Blob{hash, "library", "text/plain", 5, std::nullopt},
                                                  LocalDataRef{rig.folder.file("any")},
                                                  [](std::uint64_t, std::uint64_t) { return true; })),
                  "Invalid content hash");
    }
    for (const auto& [name, bucket] : badBuckets)
    {
        SCOPED_TRACE("bucket: " + name);
        EXPECT_EQ(thrownBy([&] { rig.store->reserveBlob(bucket); }), "Invalid bucket id");
        EXPECT_EQ(thrownBy([&] { rig.store->blobPath(bucket, helloHash, true); }), "Invalid bucket id");
        EXPECT_EQ(thrownBy([&] { backendAPI::blobDataPath(bucket, helloHash); }), "Invalid bucket id");
        // A reservation put together by hand, with a real file behind it: the bucket has to be
        // refused before the file is moved or removed.
        const auto outside = rig.folder.write("outside-" + std::to_string(name.size()), "hello");
        EXPECT_EQ(errorOf(rig.store->finalizeReservedBlob({bucket, outside}, "text/plain")),
                  "Invalid bucket id");
        EXPECT_EQ(readFile(outside), "hello") << "a file the store never reserved is left alone";
    }
    // This has to come before the accepted reservations below, which do make folders. It also
    // shows that opening a store does not create its root.
    EXPECT_FALSE(fs::exists(rig.root)) << "no folder was made for any of them";
    EXPECT_EQ(requestsTo(standin, "sync/bulk_fetch"), 0u);
    // The connection check is a request the client makes for itself; another path in the log would
    // mean that a bad name got out.
    const auto requests = standin.control("GET", "requests");
    for (const auto& entry : requests.at("requests"))
        EXPECT_EQ(entry.at("path"), "/api/v1/connection_check") << "no blob request was sent";

    // The plain names the program uses, and the longest bucket, are accepted.
    for (const auto& bucket :
         std::vector<std::string>{"library", "captureUpload", std::string(64, 'Z'), "a-b_9"})
        EXPECT_EQ(rig.store->reserveBlob(bucket).bucketId, bucket);

    // A backend answer naming bad records: none is stored or returned, one
    // warning says so, and the good record of the same answer goes through.
    std::vector<std::string> asked{helloHash, std::string(63, 'c') + "1", std::string(63, 'c') + "2",
                                   std::string(63, 'c') + "3", std::string(63, 'c') + "4"};
    // One good record, four whose hash was asked for but whose bucket is bad, and six with a bad
    // hash: ten of the eleven have to be dropped.
    json answer = json::array({blobJSON(helloHash, "library")});
    // asked[0] is helloHash, so i + 1 pairs each bad bucket with a hash that was asked for. These
    // records can then be refused for their bucket alone, not for being unrequested.
    for (std::size_t i = 0; i < badBuckets.size(); ++i)
        answer.push_back(blobJSON(asked[i + 1], badBuckets[i].second));
    for (const auto& [name, hash] : badHashes)
        answer.push_back(blobJSON(hash, "library"));
    answerNextFetchWith(standin, answer);

    LogLines log;
    const auto found = rig.store->getBlobs(asked).wait();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].contentHash, helloHash);
    const auto stored = rig.database->bulkFetch({.blobHashes = asked}).wait().blobs;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].contentHash, helloHash);
    EXPECT_EQ(linesOf(log, "WARNING: ").size(), 1u);
}

//==============================================================================
TEST(BlobStore, RecordsStoredLocallyNeverReachTheBackend)
{
    BackendStandin standin;
    Rig rig(&standin, /*withToken*/ false); // disconnected
    ASSERT_FALSE(rig.backend->isConnected());
    const Blob first{helloHash, "library", "text/plain", 5, std::nullopt};
    const Blob second{emptyHash, "captureUpload", "application/zip", 0, std::vector<std::uint8_t>{9}};
    rig.database->insertLocalBlob(first).wait();
    rig.database->insertLocalBlob(second).wait();

    EXPECT_EQ(rig.store->getBlobs({emptyHash, helloHash, emptyHash}).wait(),
              (std::vector<Blob>{second, first, second}))
        << "in request order, a repeated hash repeated";
    EXPECT_EQ(rig.store->getBlobs({}).wait(), std::vector<Blob>{});
    EXPECT_EQ(rig.store->getBlob(helloHash).wait(), first);
    EXPECT_EQ(requestsTo(standin, "sync/bulk_fetch"), 0u);
}

// A lookup takes the local records first and turns to the backend for what is missing. What
// arrives is stored and marked as held by the backend.
TEST(BlobStore, MissingRecordsComeFromTheBackendAfterTheLocalOnes)
{
    BackendStandin standin;
    Rig rig(&standin);
    const auto seeded = standin.control(
        "POST", "seed",
        {{"blob", {{{"bucketId", "library"}, {"contentType", "text/plain"}, {"data", "remote"}}}}});
    const std::string remoteHash = seeded.at("blob").at(0).at("contentHash");
    const Blob local{helloHash, "library", "text/plain", 5, std::nullopt};
    rig.database->insertLocalBlob(local).wait();

    // The remote hash is asked for first, yet the local record leads the result. Once a fetch is
    // involved the result does not follow the request order, so callers have to match records by
    // hash.
    const auto found = rig.store->getBlobs({remoteHash, helloHash}).wait();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], local) << "the local record first";
    EXPECT_EQ(found[1].contentHash, remoteHash);
    EXPECT_EQ(found[1].bucketId, "library");
    EXPECT_EQ(found[1].sizeBytes, 6);
    EXPECT_TRUE(found[1].signatureData.has_value());
    EXPECT_EQ(rig.record(remoteHash), found[1]) << "stored on arrival";
    EXPECT_TRUE(rig.database->isBlobRemoteValid(remoteHash).wait());
    EXPECT_EQ(requestsTo(standin, "sync/bulk_fetch"), 1u);

    // A hash known nowhere.
    const std::string unknown(64, 'd');
    // For a list an unknown hash is just left out, while the single lookup below has to fail.
    EXPECT_EQ(rig.store->getBlobs({unknown}).wait(), std::vector<Blob>{});
    EXPECT_EQ(errorOf(rig.store->getBlob(unknown)), "Blob not found");

    // An answer with a record nobody asked for: it replaces nothing.
    const Blob kept{emptyHash, "library", "application/json", 0, std::nullopt};
    // Bucket and size differ from those in the answer below (library and 0 against captureUpload
    // and 5), so an overwrite would show.
    rig.database->insertLocalBlob(kept).wait();
    answerNextFetchWith(standin,
                        json::array({blobJSON(emptyHash, "captureUpload"), blobJSON(unknown, "library")}));
    EXPECT_EQ(rig.store->getBlobs({unknown}).wait(),
              std::vector<Blob>{blobJSON(unknown, "library").get<Blob>()});
    EXPECT_EQ(rig.record(emptyHash), kept);

    // Missing while disconnected: the error, although another hash was found.
    // The token change is a task of the client's queue: wait until it has run.
    rig.backend->setAuthToken(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rig.backend->isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(rig.backend->isConnected());
    EXPECT_EQ(errorOf(rig.store->getBlobs({helloHash, std::string(64, 'e')})),
              "Blob not found in local DB, and not connected to server.");
}

TEST(BlobStore, ABlobIsDownloadedOnlyWithARecordAndARegularFileAtItsPath)
{
    Rig rig;
    const auto path = rig.root + "/library/" + helloHash + ".blob";
    fs::create_directories(rig.root + "/library");
    // The link's target has the right bytes, so the link is refused for being a link and not for
    // its content.
    const std::string elsewhere = rig.folder.write("elsewhere", "hello");

    struct Case
    {
        const char* name;
        bool recorded;
        std::function<void()> placeAtPath;
        bool expected;
    };
    // In this order: the record, once inserted, stays.
    const Case cases[] = {
        {"no record", false, [&] { std::ofstream(path) << "hello"; }, false},
        {"record and file", true, [&] { std::ofstream(path) << "hello"; }, true},
        {"record without a file", true, [] {}, false},
        {"a folder at the path", true, [&] { fs::create_directories(path); }, false},
        {"a link to a file at the path", true, [&] { fs::create_symlink(elsewhere, path); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears what the last case left, be it a file, a folder or a link; otherwise the case
        // without a file would find the one before it. A link is removed itself, not its target.
        fs::remove_all(path);
        c.placeAtPath();
        if (c.recorded)
            rig.database->insertLocalBlob(Blob{helloHash, "library", "text/plain", 5, std::nullopt}).wait();
        EXPECT_EQ(rig.store->isBlobDownloaded(helloHash).wait(), c.expected);
    }
}

// The clean-up goes by three things together: the name has to be one the store gives, the age over
// a day, and the entry a file.
TEST(BlobStore, LeftoversOlderThanADayAreRemovedAtConstruction)
{
    Rig rig;
    rig.store.reset();
    const auto folder = fs::path(rig.root) / "library";
    fs::create_directories(folder);
    // 25 and 23 hours lie an hour on each side of the limit, which leaves room for the time the
    // test itself takes.
    const auto old = fs::file_time_type::clock::now() - 25h;
    const auto young = fs::file_time_type::clock::now() - 23h;
    const std::string tempName = "01890a5d-ac96-774b-bcce-b302099a8057.tmp";
    const std::string youngTempName = "01890a5d-ac96-774b-bcce-b302099a8058.tmp";
    struct File
    {
        std::string name;
        fs::file_time_type written;
        bool removed;
    };
    const File files[] = {
        {tempName, old, true},
        {helloHash + ".blob.download", old, true},
        {youngTempName, young, false},
        {emptyHash + ".blob.download", young, false},
        {helloHash + ".blob", old, false},    // a blob, however old
        {"notes.tmp", old, false},            // not a name the store gives
        {"readme.blob.download", old, false}, // nor this
    };
    for (const auto& file : files)
    {
        std::ofstream(folder / file.name) << "x";
        // The time is set after writing, because writing sets it to now.
        fs::last_write_time(folder / file.name, file.written);
    }
    // An old leftover name on a folder is not the store's either.
    fs::create_directories(folder / ("01890a5d-ac96-774b-bcce-b302099a8059.tmp"));
    // The folder gets the same old time as the files that are removed, so its age cannot be what
    // spares it.
    fs::last_write_time(folder / "01890a5d-ac96-774b-bcce-b302099a8059.tmp", old);

    // The checks follow directly, so the removal has to be finished when the constructor returns.
    rig.open();
    for (const auto& file : files)
        EXPECT_EQ(fs::exists(folder / file.name), !file.removed) << file.name;
    EXPECT_TRUE(fs::is_directory(folder / "01890a5d-ac96-774b-bcce-b302099a8059.tmp"));
}

//==============================================================================
TEST(BlobStoreConcurrency, FinalisationsFromManyThreadsAllLandBeforeTheStoreGoes)
{
    Rig rig;
    constexpr int threads = 4;
    constexpr int perThread = 10;
    // One inner list for each thread, made before the threads start, so that no thread resizes the
    // outer vector and no lock is needed.
    std::vector<std::vector<future::detail::Future<Blob>>> finalised(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < perThread; ++i)
                {
                    // Even ones share their content: two moves onto one name, one record.
                    const auto bytes = i % 2 == 0 ? "shared " + std::to_string(i)
                                                  : "own " + std::to_string(t) + " " + std::to_string(i);
                    finalised[static_cast<std::size_t>(t)].push_back(
                        rig.store->finalizeReservedBlob(rig.reserveWith(bytes), "text/plain"));
                }
            });
    // The callers use rig.store, so they have to be done before it is reset. The reset in turn
    // waits for the finalisations still running.
    for (auto& caller : callers)
        caller.join();
    rig.store.reset();

    std::set<std::string> hashes;
    for (auto& list : finalised)
        for (auto& blob : list)
            hashes.insert(blob.wait().contentHash);
    // 10 / 2 = 5 shared contents plus 4 * 10 / 2 = 20 own ones make 25 hashes from 40
    // finalisations.
    EXPECT_EQ(hashes.size(), static_cast<std::size_t>(perThread / 2 + threads * perThread / 2));
    for (const auto& hash : hashes)
    {
        const auto record = rig.record(hash);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(fs::file_size(rig.root + "/library/" + hash + ".blob"),
                  static_cast<std::uintmax_t>(record->sizeBytes));
    }
    EXPECT_EQ(filesIn(rig.root + "/library").size(), hashes.size()) << "no temporary file is left";
}

} // namespace blobStoreTest

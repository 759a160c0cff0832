// The backend client's file transfers against a stand-in backend of each
// test's own: the existence check before an upload, what a 400 means, the
// streamed download and every way it can end short, the report upload, and
// the teardown of transfers in flight.

#include "services/backend/backendAPI.h"

#include "support/backendStandin.h"
#include "support/fullDisk.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace backendBlobTransfersTest
{
namespace fs = std::filesystem;
using backendAPI::BackendAPI;
using backendAPI::HTTPException;
using future::detail::Future;
using nlohmann::json;
using testSupport::BackendStandin;
using Status = BackendAPI::ConnectionStatus;
using namespace std::chrono_literals;

namespace
{
// How a future ended, in comparable terms.
struct Outcome
{
    bool succeeded = false;
    std::int32_t httpStatus = -1; // -1: not an HTTPException
    // Like httpStatus, it keeps -1 unless an HTTPException is caught, so 0 is a value that an
    // exception really carried.
    std::int32_t networkError = -1;
    std::string what;
};

// Takes the future by value, so callers move a stored one in and cannot use it again. Only a
// failure that arrives through the future is caught: the argument is evaluated first, so an
// exception thrown while starting the transfer passes straight out of the test.
template <typename T> Outcome outcomeOf(Future<T> future)
{
    Outcome outcome;
    try
    {
        // Waiting rethrows the transfer's failure. The value of a successful one is dropped, so
        // tests that need it call wait() themselves.
        future.wait();
        outcome.succeeded = true;
    }
    catch (const HTTPException& e)
    {
        // This handler stands before the general one so that both codes are recorded, not just the
        // message.
        outcome.httpStatus = e.httpStatus;
        outcome.networkError = e.networkError;
        outcome.what = e.what();
    }
    catch (const std::exception& e)
    {
        // Errors from the client's own checks, such as a hash mismatch or a file that cannot be
        // opened, end here with both codes still at -1.
        outcome.what = e.what();
    }
    return outcome;
}

// A file that is missing or cannot be opened gives an empty string rather than an error, so a
// comparison with non-empty bytes fails as it should.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Progress callback for tests that do not look at progress. The return value decides whether the
// transfer continues: true lets it run, false cancels it.
bool goOn(std::uint64_t, std::uint64_t)
{
    return true;
}

// Bytes that are no text, so that nothing on the way can treat them as such.
std::string someBytes(std::size_t size, unsigned seed)
{
    // The same seed gives the same bytes, and so the same content hash, on each run. Different
    // seeds give tests contents with different hashes.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Each draw has 32 bits and the cast keeps the lowest 8, so zero bytes and bytes above 127
    // occur too.
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Turns each three bytes into 24 bits and those into four characters of 6 bits. The single byte
// "x" (0x78) gives the group 0x780000, whose first two indices are 30 and 0, so the result is
// "eA==".
std::string base64Of(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3)
    {
        // The cast to an unsigned byte comes first because char may be signed: a byte such as 0xFF
        // would otherwise widen to all ones and spoil the whole group.
        std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
        if (i + 1 < bytes.size())
            group |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<std::uint8_t>(bytes[i + 2]);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        // With one byte in the last group both final characters are padding, with two bytes only
        // the fourth is. The length is therefore a multiple of four, and empty input gives empty
        // text.
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// A stand-in with ann's account, a client of it and a folder for files.
struct Backend
{
    explicit Backend(testSupport::StandinOptions options = {}) : standin(std::move(options)) {}

    std::unique_ptr<BackendAPI> client()
    {
        auto api = std::make_unique<BackendAPI>(standin.baseUrl(), "GravelumeTest/1");
        api->setAuthToken(ann.token);
        return api;
    }

    void fault(const json& rule) { standin.control("POST", "faults", rule); }

    // Seeds a blob with these bytes and returns its record.
    Blob seed(const std::string& bytes, const std::string& bucket = "library")
    {
        // The nesting is deliberate: "blob" holds a list of records, here with one element, and
        // the reply is read in the same shape.
        const auto reply = standin.control(
            "POST", "seed",
            {{"blob",
              {{{"bucketId", bucket}, {"contentType", "audio/wav"}, {"dataBase64", base64Of(bytes)}}}}});
        return Blob{reply.at("blob").at(0).at("contentHash"), bucket, "audio/wav",
                    static_cast<std::int64_t>(bytes.size()), std::nullopt};
    }

    // A local file of these bytes and its record, which the stand-in lacks.
    std::pair<Blob, LocalDataRef> localBlob(const std::string& bytes, const std::string& bucket = "library")
    {
        // The counter gives each local file its own name, so several uploads in one test do not
        // overwrite each other's source.
        const auto path = folder.write("local-" + std::to_string(++files), bytes);
        // Hashing with the system tool keeps the expected hash independent of the client under
        // test. Its output starts with 64 hex digits followed by the file name, hence the substr
        // below.
        const auto sum = testSupport::runCommand("sha256sum '" + path + "'");
        if (!sum)
            throw std::runtime_error("sha256sum failed");
        return {Blob{sum->substr(0, 64), bucket, "text/plain", static_cast<std::int64_t>(bytes.size()),
                     std::nullopt},
                LocalDataRef{path}};
    }

    // Method and path of every request to the REST interface but the connection checks.
    std::vector<std::string> requests()
    {
        // Connection checks are left out because tests compare the whole list, order included, and
        // such a check may come at a moment the test does not control.
        std::vector<std::string> found;
        const auto log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            if (entry.at("path") != "/api/v1/connection_check")
                found.push_back(entry.at("method").get<std::string>() + " " +
                                entry.at("path").get<std::string>());
        return found;
    }

    std::string target(const std::string& name) const { return folder.file(name); }

    // The order of these members matters: ann is created by a call on standin, so standin has to
    // be declared, and thus constructed, first.
    BackendStandin standin;
    BackendStandin::Account ann = standin.createAccount("ann", "pw");
    testSupport::TempFolder folder{"gravelume-transfers"};
    int files = 0;
};

// The path a download asks for: the names as they are.
std::string blobURLPath(const Blob& blob)
{
    return "/api/v1/blobs/data/" + blob.bucketId + "/" + blob.contentHash;
}

// The path of an existence check and an upload: the names percent-encoded.
std::string encodedURLPath(const Blob& blob)
{
    return "/api/v1/blobs/data/" + backendAPI::urlEncode(blob.bucketId) + "/" +
           backendAPI::urlEncode(blob.contentHash);
}
} // namespace

//==============================================================================
TEST(BlobTransfers, AnUploadOfABlobTheBackendHoldsSendsNothing)
{
    Backend backend;
    const auto held = backend.seed("held bytes");
    auto api = backend.client();
    // The local file exists and has the right content, so it is the existence check alone that
    // keeps the upload from being sent.
    const LocalDataRef file{backend.folder.write("held", "held bytes")};

    int progressCalls = 0;
    const auto uploaded = api->uploadBlob(held, file,
                                          [&](std::uint64_t, std::uint64_t)
                                          {
                                              ++progressCalls;
                                              return true;
                                          })
                              .wait();
    // The future yields the reference that was passed in, also when nothing had to be sent.
    EXPECT_EQ(uploaded, file);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(backend.requests(), std::vector<std::string>{"HEAD " + encodedURLPath(held)});
    EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
}

TEST(BlobTransfers, AnUploadSendsTheFileAsOnePartThatTheBackendKeeps)
{
    Backend backend;
    auto api = backend.client();
    // 300 KiB, which is 307200 bytes.
    const auto bytes = someBytes(300 * 1024, 1);
    const auto [blob, file] = backend.localBlob(bytes);

    std::uint64_t lastDone = 0, lastTotal = 0;
    EXPECT_EQ(api->uploadBlob(blob, file,
                              [&](std::uint64_t done, std::uint64_t total)
                              {
                                  lastDone = done;
                                  lastTotal = total;
                                  return true;
                              })
                  .wait(),
              file);
    // The total counts the request body, and the multipart framing adds to the file's own bytes,
    // so equality with the file size cannot be expected.
    EXPECT_GE(lastTotal, bytes.size()) << "the multipart body holds the file";
    // The last report has to reach the total, or a progress display would stop short of the end.
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_EQ(backend.requests(),
              (std::vector<std::string>{"HEAD " + encodedURLPath(blob), "POST " + encodedURLPath(blob)}));

    // The stand-in checked the part's name, file name and hash; it has the
    // content type, and gives the bytes back.
    const auto records = backend.standin.control("GET", "records");
    // An assertion that ends the test here, since the next line reads element 0 and would throw on
    // an empty list.
    ASSERT_EQ(records.at("blob").size(), 1u);
    EXPECT_EQ(records.at("blob").at(0).at("contentType"), "text/plain");
    api->downloadFile(backendAPI::blobDataPath(blob.bucketId, blob.contentHash),
                      LocalDataTempRef(backend.target("back")), goOn)
        .wait();
    EXPECT_EQ(readFile(backend.target("back")), bytes);
}

TEST(BlobTransfers, A400CountsAsUploadedOnlyWhenTheExistenceCheckThenFindsTheBlob)
{
    // Both cases get a 400 for the POST and differ only in what the second existence check finds.
    struct Case
    {
        const char* name;
        bool heldByTheBackend; // else the bytes do not match their hash
        bool succeeds;
    };
    for (const auto& c : {Case{"the backend holds it already", true, true},
                          Case{"the backend refused the bytes", false, false}})
    {
        SCOPED_TRACE(c.name);
        Backend backend;
        auto api = backend.client();
        // Not const, unlike in the other tests, because the second case replaces the hash with one
        // that the bytes do not have.
        auto [blob, file] = backend.localBlob("the bytes");
        if (c.heldByTheBackend)
            backend.seed("the bytes");
        else
            blob.contentHash = std::string(64, 'a');
        // The first check misses the blob, so that the POST goes out.
        backend.fault({{"method", "HEAD"}, {"path", "/api/v1/blobs/data/*"}, {"status", 404}});

        const auto outcome = outcomeOf(api->uploadBlob(blob, file, goOn));
        EXPECT_EQ(backend.requests(),
                  (std::vector<std::string>{"HEAD " + encodedURLPath(blob), "POST " + encodedURLPath(blob),
                                            "HEAD " + encodedURLPath(blob)}));
        EXPECT_EQ(outcome.succeeded, c.succeeds);
        if (c.succeeds)
        {
            EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
        }
        else
        {
            // The failure reported is the POST's 400 with the body's text, not the answer to the
            // second check, so the user learns why the content was refused.
            EXPECT_EQ(outcome.httpStatus, 400);
            EXPECT_EQ(outcome.what, "HTTPStatus 400: Bad Request: Upload failed: "
                                    "{\"detail\":\"the content's hash is not the one in the path\"}");
            EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);
        }
    }
}

TEST(BlobTransfers, AFailedExistenceCheckSendsNothing)
{
    Backend backend;
    auto api = backend.client();
    const auto [blob, file] = backend.localBlob("the bytes");
    // A 503 says nothing about whether the blob exists, so it must not be taken for "missing" the
    // way a 404 is.
    backend.fault({{"method", "HEAD"}, {"path", "/api/v1/blobs/data/*"}, {"status", 503}});

    const auto outcome = outcomeOf(api->uploadBlob(blob, file, goOn));
    EXPECT_EQ(outcome.httpStatus, 503);
    EXPECT_EQ(outcome.what, "HTTPStatus 503: Service Unavailable: Upload check failed:");
    // A single HEAD shows both that no POST followed and that the check was not repeated.
    EXPECT_EQ(backend.requests(), std::vector<std::string>{"HEAD " + encodedURLPath(blob)});
}

TEST(BlobTransfers, AnUploadStoppedAtItsFirstProgressReportFailsWithNetworkError16)
{
    Backend backend;
    auto api = backend.client();
    const auto [blob, file] = backend.localBlob(someBytes(64 * 1024, 2));

    // Atomic so that the count holds even when the callback runs on another thread than the one
    // that reads it.
    std::atomic<int> calls{0};
    const auto outcome = outcomeOf(api->uploadBlob(blob, file,
                                                   [&](std::uint64_t, std::uint64_t)
                                                   {
                                                       ++calls;
                                                       return false;
                                                   }));
    // After the callback has returned false it must not be called again.
    EXPECT_EQ(calls.load(), 1);
    // No response had arrived when the transfer was stopped, so the HTTP status is 0. It is not
    // the -1 of an Outcome that saw no HTTPException.
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_EQ(outcome.networkError, 16);
    EXPECT_EQ(outcome.what, "NetworkError 16: REQUEST_CANCELLED: Upload failed: ");
    EXPECT_EQ(api->getConnectionStatus(), Status::Connected) << "a transfer this client stopped is no network failure";
    EXPECT_TRUE(backend.standin.control("GET", "records").at("blob").empty());
}

TEST(BlobTransfers, DigitsInTheNamesAreEncodedOnHeadAndPostButNotOnGet)
{
    Backend backend;
    auto api = backend.client();
    const auto [blob, file] = backend.localBlob("digits", "bucket7");
    // Guards the premise: a hash made of letters alone would leave the encoding of digits in the
    // hash untested.
    ASSERT_NE(blob.contentHash.find_first_of("0123456789"), std::string::npos);

    api->uploadBlob(blob, file, goOn).wait();
    api->downloadFile(backendAPI::blobDataPath(blob.bucketId, blob.contentHash),
                      LocalDataTempRef(backend.target("back")), goOn)
        .wait();

    const auto encoded = "/api/v1/blobs/data/" + backendAPI::urlEncode(blob.bucketId) + "/" +
                         backendAPI::urlEncode(blob.contentHash);
    // The character 7 has code 0x37, so it is sent as %37. Percent-encoding normally leaves digits
    // alone, which is why this form is pinned down here.
    EXPECT_NE(encoded.find("bucket%37"), std::string::npos);
    EXPECT_EQ(backend.requests(),
              (std::vector<std::string>{"HEAD " + encoded, "POST " + encoded, "GET " + blobURLPath(blob)}));
}

TEST(BlobTransfers, AReportGoesAsAnalyticsReportAndOnlyA200AcceptsIt)
{
    Backend backend;
    auto api = backend.client();
    // A fixed id, so that the request path and the key of the stored report are known in advance.
    const auto id = qdx::core::parseUUID("0190a5d6-ac96-774b-bcce-b302099a8057");
    const auto report = backend.folder.write("report", R"({"schemaVersion":1,"events":[]})");

    const auto sent = api->uploadAnalyticsReport(id, LocalDataTempRef(report), "application/json").wait();
    EXPECT_EQ(sent.path, report);
    EXPECT_TRUE(fs::exists(report)) << "the caller removes it once it is accepted";
    const auto stored = backend.standin.control("GET", "reports");
    // Both sides are compared as parsed JSON, so spacing and key order make no difference.
    EXPECT_EQ(stored.at(id.toString()).at("report"), json::parse(R"({"schemaVersion":1,"events":[]})"));
    // A report goes out as a POST straight away, without the HEAD that comes before a blob upload.
    EXPECT_EQ(backend.requests(), std::vector<std::string>{"POST /api/v1/analytics/report/" + id.toString()});

    // The refused upload has to come after the accepted one: both use the same file, and the
    // refusal removes it.
    backend.fault({{"path", "/api/v1/analytics/report/*"}, {"status", 400}, {"body", "refused"}});
    const auto refused =
        outcomeOf(api->uploadAnalyticsReport(id, LocalDataTempRef(report), "application/json"));
    EXPECT_EQ(refused.httpStatus, 400);
    EXPECT_EQ(refused.what, "HTTPStatus 400: Bad Request: Upload failed: refused");
    EXPECT_FALSE(fs::exists(report)) << "handed over and refused: nobody else would remove it";
    EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);
}

//==============================================================================
TEST(BlobTransfers, ADownloadIsCompleteOnlyForA200AndLeavesNoFileOtherwise)
{
    Backend backend;
    auto api = backend.client();
    const auto bytes = someBytes(200 * 1024, 3);
    const auto blob = backend.seed(bytes);
    const auto path = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);

    std::uint64_t lastDone = 0, lastTotal = 0;
    const auto done = api->downloadFile(path, LocalDataTempRef(backend.target("plain")),
                                        [&](std::uint64_t d, std::uint64_t t)
                                        {
                                            lastDone = d;
                                            lastTotal = t;
                                            return true;
                                        })
                          .wait();
    EXPECT_EQ(done.path, backend.target("plain"));
    EXPECT_EQ(readFile(done.path), bytes);
    // For this plain download both counts end at the content's 204800 bytes, without any framing
    // as in an upload.
    EXPECT_EQ(lastDone, bytes.size());
    EXPECT_EQ(lastTotal, bytes.size());

    // Compressed on the way when the client accepts it; the file holds the content.
    const std::string text(300 * 1024, 'g');
    // One repeated letter compresses very well, while the random bytes above would hardly shrink.
    const auto textBlob = backend.seed(text);
    backend.standin.control("POST", "options", {{"gzipDownloads", true}});
    api->downloadFile(backendAPI::blobDataPath(textBlob.bucketId, textBlob.contentHash),
                      LocalDataTempRef(backend.target("gzip")), goOn)
        .wait();
    EXPECT_EQ(readFile(backend.target("gzip")), text);

    // Refused: the message ends at the blank, and no file is left.
    const auto missing =
        outcomeOf(api->downloadFile(backendAPI::blobDataPath("library", std::string(64, 'a')),
                                    LocalDataTempRef(backend.target("missing")), goOn));
    EXPECT_EQ(missing.httpStatus, 404);
    EXPECT_EQ(missing.what, "HTTPStatus 404: Not Found: Download failed: ");
    EXPECT_FALSE(fs::exists(backend.target("missing")));
    // A refusal by the backend changes the connection status, in contrast to a download that this
    // client rejects or stops itself.
    EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);
}

// With its expected content, a download is kept only when the bytes that
// arrived hash to it and have its length; the check is the client's own, so
// a refusal is no network error and leaves no file.
TEST(BlobTransfers, ADownloadWithItsExpectedContentIsKeptOnlyWhenItsBytesAreThatContent)
{
    Backend backend;
    auto api = backend.client();
    const auto bytes = someBytes(200 * 1024, 5);
    const auto blob = backend.seed(bytes);
    const auto size = static_cast<std::uint64_t>(bytes.size());
    const auto path = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);
    // The hash of other bytes of the same length.
    const auto otherHash = backend.seed(someBytes(200 * 1024, 6)).contentHash;

    struct Case
    {
        const char* name;
        backendAPI::ExpectedContent expected;
        const char* error; // null: kept
    };
    // The content has 204800 bytes. Expecting one byte less fails on the limit of 204799 with a
    // message of its own, while expecting one byte more fails with the same message as a wrong
    // hash, although the hash is right.
    for (const auto& c : {Case{"its hash and length", {blob.contentHash, size}, nullptr},
                          Case{"another hash", {otherHash, size}, "Downloaded content does not match its hash"},
                          Case{"a longer content", {blob.contentHash, size + 1},
                               "Downloaded content does not match its hash"},
                          Case{"a shorter content", {blob.contentHash, size - 1},
                               "HTTPStatus 200: OK: Download failed: content larger than 204799 bytes"}})
    {
        SCOPED_TRACE(c.name);
        const auto target = backend.target(std::string("expected-") + c.name);
        const auto outcome = outcomeOf(api->downloadFile(path, LocalDataTempRef(target), goOn, std::nullopt, c.expected));
        if (c.error == nullptr)
        {
            EXPECT_TRUE(outcome.succeeded) << outcome.what;
            EXPECT_EQ(readFile(target), bytes);
        }
        else
        {
            EXPECT_EQ(outcome.what, c.error);
            EXPECT_FALSE(fs::exists(target));
        }
        // This holds for the refused cases too: the backend answered properly, so a content
        // mismatch must not show as a connection problem.
        EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
    }
}

TEST(BlobTransfers, ADownloadWithoutAUsableTargetSendsNothing)
{
    Backend backend;
    auto api = backend.client();
    const auto blob = backend.seed("x");
    const auto path = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);

    // The exception comes from the call itself and not from the future, so nothing waits here and
    // outcomeOf would not catch it.
    try
    {
        api->downloadFile(path, LocalDataTempRef(), goOn);
        ADD_FAILURE() << "an empty target was accepted";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "LocalDataRef must have a path");
    }

    // The parent folder does not exist, so opening fails with error 2, "no such file or
    // directory". Unlike the empty target, this error arrives through the future.
    const auto unopenable = backend.target("no-such-folder/file");
    const auto outcome = outcomeOf(api->downloadFile(path, LocalDataTempRef(unopenable), goOn));
    EXPECT_EQ(outcome.what, "Failed to open file for writing (2): " + unopenable);
    // The target is opened before the request is made, so an unusable path costs no traffic.
    EXPECT_EQ(backend.requests(), std::vector<std::string>{});
}

TEST(BlobTransfers, AStalledDownloadIsAbandonedAndAFullDiskEndsOneAtOnce)
{
    Backend backend;
    const auto blob = backend.seed(someBytes(1 << 20, 4));
    const auto path = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);

    auto api = backend.client();
    api->setTransferStallLimit(1s);
    backend.fault(
        {{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"stallAfterBytes", 1000}, {"stallMs", 30000}});
    const auto started = std::chrono::steady_clock::now();
    const auto stalled =
        outcomeOf(api->downloadFile(path, LocalDataTempRef(backend.target("stalled")), goOn));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The status line had arrived before the stall, so the outcome has a 200 together with a
    // network error. A 200 alone therefore does not mean a complete download.
    EXPECT_EQ(stalled.httpStatus, 200);
    EXPECT_EQ(stalled.networkError, 8) << stalled.what;
    EXPECT_FALSE(fs::exists(backend.target("stalled")));

    // The function answers with text: empty when all went as expected, otherwise what went wrong.
    // The stall rule was used up by the download above, so this one is served in full.
    const auto verdict = testSupport::runWithFullDisk(
        [&](const fs::path& disk) -> std::string
        {
            auto client = backend.client();
            const auto target = (disk / "full").string();
            try
            {
                client->downloadFile(path, LocalDataTempRef(target), goOn).wait();
                return "the download succeeded";
            }
            catch (const std::system_error& e)
            {
                // Searching backwards from position 0 is a test for a prefix. The system's own
                // error text follows the path and is left out of the comparison.
                if (std::string(e.what()).rfind("Failed to write " + target, 0) != 0)
                    return std::string("wrong error: ") + e.what();
            }
            catch (const std::exception& e)
            {
                return std::string("wrong error: ") + e.what();
            }
            // Reached only after the expected write error, to check that the part already written
            // was removed.
            return fs::exists(target) ? "the partial file is left" : "";
        });
    EXPECT_EQ(verdict, "");
}

TEST(BlobTransfers, NoCutOrStalledDownloadIsReportedComplete)
{
    Backend backend;
    constexpr std::size_t size = 64 * 1024;
    const auto blob = backend.seed(someBytes(size, 5));
    const auto path = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);

    constexpr int downloads = 200;
    // The seed differs on each run, so the cuts fall elsewhere each time. The trace names it in a
    // failure, and using that value here repeats the same offsets.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < downloads; ++i)
    {
        // Every fourth stalls: mostly until the stand-in closes, one in ten
        // until the client gives up. The first and last of each kind end at
        // byte 0 and at the last byte.
        const bool stall = i % 4 == 3;
        // The long stall applies to i = 3, 43, 83, 123 and 163, which is 5 of the 50 stalls.
        const int stallMs = i % 40 == 3 ? 20000 : 2000;
        // The range includes both ends, 0 to 65535, so at least one of the 65536 bytes is missing
        // in each download. An offset equal to the size would leave nothing to detect.
        std::size_t offset = std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
        if (i < 4)
            offset = 0;
        else if (i >= downloads - 4)
            offset = size - 1;
        backend.fault(
            stall ? json{{"method", "GET"},
                         {"path", "/api/v1/blobs/data/*"},
                         {"stallAfterBytes", offset},
                         {"stallMs", stallMs}}
                  : json{{"method", "GET"}, {"path", "/api/v1/blobs/data/*"}, {"cutAfterBytes", offset}});
    }

    auto api = backend.client();
    api->setTransferStallLimit(1s);
    // A folder of its own, so that counting its entries at the end sees only what these downloads
    // left behind.
    fs::create_directories(backend.target("cut"));
    // All downloads are started before the first is waited for, so the faults also meet transfers
    // that are queued or run side by side.
    std::vector<Future<LocalDataTempRef>> pending;
    for (int i = 0; i < downloads; ++i)
        pending.push_back(
            api->downloadFile(path, LocalDataTempRef(backend.target("cut/" + std::to_string(i))), goOn));

    int complete = 0;
    for (auto& download : pending)
        complete += outcomeOf(std::move(download)).succeeded;
    // Counts the folder's entries by walking from its first one to the end iterator.
    const auto left = std::distance(fs::directory_iterator(backend.target("cut")), fs::directory_iterator());
    std::printf("FIGURE download-cuts: %d cuts, %d reported complete, %d files left\n", downloads, complete,
                static_cast<int>(left));
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(left, 0);
    // Makes sure the zeros above mean something: with 200 rules each fired once, no download
    // escaped its fault. Which download met which rule does not matter.
    const auto rules = backend.standin.control("GET", "faults").at("rules");
    ASSERT_EQ(rules.size(), static_cast<std::size_t>(downloads));
    for (const auto& rule : rules)
        EXPECT_EQ(rule.at("fired"), 1) << "every download met its fault";
}

//==============================================================================
TEST(BlobTransfersConcurrency, DestroyingTheClientWhileFiveDownloadsStallEndsThemAtOnce)
{
    Backend backend;
    const auto blob = backend.seed(someBytes(256 * 1024, 6));
    const auto path = backendAPI::blobDataPath(blob.bucketId, blob.contentHash);
    // "always" is needed because all five downloads must stall, and a plain rule would catch only
    // the first.
    backend.fault({{"method", "GET"},
                   {"path", "/api/v1/blobs/data/*"},
                   {"stallAfterBytes", 1000},
                   {"stallMs", 60000},
                   {"count", "always"}});

    auto api = backend.client();
    std::vector<Future<LocalDataTempRef>> pending;
    for (int i = 0; i < 5; ++i)
        pending.push_back(api->downloadFile(path, LocalDataTempRef(backend.target(std::to_string(i))), goOn));
    // The client may be destroyed only once all five are being served, otherwise the test could
    // pass on downloads that had not begun. The deadline keeps a failure from hanging, and the
    // assertion after the loop tells it from success.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (backend.standin.control("GET", "transfers").at("download").at("active") != 5 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(backend.standin.control("GET", "transfers").at("download").at("active"), 5);

    const auto started = std::chrono::steady_clock::now();
    api.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The futures outlive their client and must still be completed, with the same code 16 as a
    // transfer stopped by its callback. A future left open would block this loop.
    for (int i = 0; i < 5; ++i)
    {
        const auto outcome = outcomeOf(std::move(pending[static_cast<std::size_t>(i)]));
        EXPECT_EQ(outcome.networkError, 16) << outcome.what;
        EXPECT_FALSE(fs::exists(backend.target(std::to_string(i))));
    }
}

TEST(BlobTransfersConcurrency, FiveDownloadsFiveUploadsAndAReportRunAtOnce)
{
    Backend backend;
    const auto blob = backend.seed(someBytes(64 * 1024, 7));
    // The pauses of 1.5 seconds hold each transfer open long enough for the others to start, so
    // that they overlap. Without them small transfers could finish one after another.
    backend.fault({{"method", "GET"},
                   {"path", "/api/v1/blobs/data/*"},
                   {"stallAfterBytes", 1000},
                   {"stallMs", 1500},
                   {"count", 5}});
    backend.fault({{"method", "POST"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 1500}, {"count", 5}});
    backend.fault({{"method", "POST"}, {"path", "/api/v1/analytics/report/*"}, {"delayMs", 1500}});

    auto api = backend.client();
    std::vector<Future<LocalDataTempRef>> downloads;
    std::vector<Future<LocalDataRef>> uploads;
    for (int i = 0; i < 5; ++i)
    {
        downloads.push_back(api->downloadFile(backendAPI::blobDataPath(blob.bucketId, blob.contentHash),
                                              LocalDataTempRef(backend.target("d" + std::to_string(i))),
                                              goOn));
        // Each upload has different bytes and so a different hash. With equal contents, a later
        // existence check could find the blob and skip its POST.
        const auto [local, file] = backend.localBlob("upload " + std::to_string(i));
        uploads.push_back(api->uploadBlob(local, file, goOn));
    }
    auto report = api->uploadAnalyticsReport(
        qdx::core::UUIDv7Generator().generate(),
        LocalDataTempRef(backend.folder.write("report", R"({"schemaVersion":1})")), "application/json");
    // The downloads are expected to fail, as their rule ends them after 1000 bytes and a pause.
    // They serve here only to occupy their places.
    for (auto& download : downloads)
        EXPECT_FALSE(outcomeOf(std::move(download)).succeeded) << "cut by the stand-in";
    for (auto& upload : uploads)
        EXPECT_TRUE(outcomeOf(std::move(upload)).succeeded);
    EXPECT_TRUE(outcomeOf(std::move(report)).succeeded);

    // Peaks can be read after all transfers have ended, so no polling is needed. Five for
    // downloads and for uploads shows that neither kind was held to fewer at a time.
    const auto transfers = backend.standin.control("GET", "transfers");
    EXPECT_EQ(transfers.at("download").at("peak"), 5);
    EXPECT_EQ(transfers.at("upload").at("peak"), 5);
    EXPECT_EQ(transfers.at("report").at("peak"), 1);
}

} // namespace backendBlobTransfersTest

// The backend client against a stand-in backend of each test's own: how every
// request function judges each kind of reply, the connection state and its
// log lines, the order of token and address changes, every endpoint, TLS, the
// guards that keep credentials at their origin, and teardown.

#include "services/backend/backendAPI.h"
#include "services/backend/backendOrigin.h"

#include "networkTestSupport.h"
#include "support/backendStandin.h"
#include "support/logLines.h"
#include "support/requireTool.h"
#include "support/testCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace backendAPITest
{
using backendAPI::BackendAPI;
using backendAPI::HTTPException;
using backendTest::LoopbackResponder;
using future::detail::Future;
using nlohmann::json;
using testSupport::BackendStandin;
using testSupport::LogLines;
using Status = BackendAPI::ConnectionStatus;
using namespace std::chrono_literals;

namespace
{
const std::string userAgent = "GravelumeClient/v2.3.1";

// The client with its building blocks in reach.
class TestAPI : public BackendAPI
{
public:
    using BackendAPI::BackendAPI;

    // Puts a bare GET on the client's queue and gives back whatever JSON arrives. The path is
    // relative to the base URL, as in "connection_check", and is captured by value because the
    // lambda runs after this call has returned.
    Future<json> getJSONOn(std::string path)
    {
        return enqueueRequest([this, path] { return getJSON<json>(path); });
    }
    // Queues the client's own check. Unlike getJSONOn("connection_check"), it also acts on the
    // status named in the reply, and its future succeeds even when the check was refused, so tests
    // must read the connection state to see how it went.
    Future<void> checkConnectionNow()
    {
        return enqueueRequest([this] { checkConnection(); });
    }
    // Returns once everything queued before has run.
    void settle()
    {
        // An empty request goes to the back of the queue, so its end means that the token and
        // address changes and requests queued before it are through. Without this wait a test
        // could read the state while a request is still running.
        enqueueRequest([] {}).wait();
    }
};

// How a future ended, in comparable terms.
struct Outcome
{
    // Set only after the wait has returned, so an exception leaves it false.
    bool succeeded = false;
    std::string value;            // a success: what it gave, in a word
    std::int32_t httpStatus = -1; // -1: not an HTTPException
    // Also -1 unless an HTTPException was caught. A 0 therefore says that there was one and that
    // it carried no network error.
    std::int32_t networkError = -1;
    std::string what;
};

// The three overloads turn a result into one comparable word. The plain bool function wins over
// the templates, and the one for optionals is more specialised than the last, so a fetched job
// gives "found" or "empty" and any other record gives "value".
std::string describe(bool value)
{
    return value ? "true" : "false";
}
template <typename T> std::string describe(const std::optional<T>& value)
{
    return value ? "found" : "empty";
}
template <typename T> std::string describe(const T&)
{
    return "value";
}

// Waits for the future and turns its end into plain data, so that one table can compare requests
// with different result types. Errors that derive from std::exception are absorbed here, which is
// why tests also call it just to get past a request they expect to fail.
template <typename T> Outcome outcomeOf(Future<T> future)
{
    Outcome outcome;
    try
    {
        // A void future has no result to hand to describe, so that branch must not even be
        // compiled for it.
        if constexpr (std::is_void_v<T>)
        {
            future.wait();
            outcome.value = "done";
        }
        else
        {
            outcome.value = describe(future.wait());
        }
        outcome.succeeded = true;
    }
    catch (const HTTPException& e)
    {
        // This handler stands before the general one so that the two codes are kept along with the
        // text.
        outcome.httpStatus = e.httpStatus;
        outcome.networkError = e.networkError;
        outcome.what = e.what();
    }
    catch (const std::exception& e)
    {
        // The codes stay at -1 here. Tests use that to tell a reply that was accepted but could
        // not be read from one that was refused.
        outcome.what = e.what();
    }
    return outcome;
}

// The client's lines without the "(backendAPI.cpp:<line>)" that ends each;
// lines from anywhere else stay whole, so they show up as unexpected.
std::vector<std::string> clientLines(LogLines& log)
{
    // Static, so the pattern is compiled once although this runs for each case and step.
    static const std::regex source(R"( \(backendAPI\.cpp:\d+\)$)");
    std::vector<std::string> lines;
    for (const auto& line : log.all())
        lines.push_back(std::regex_replace(line, source, ""));
    return lines;
}

// Logged when an accepted reply moves the client into the OK state, the first check included. The
// texts here and in the two functions below must match the client's log lines character for
// character.
const std::string restored = "INFO: BackendAPI: connection restored";
std::string httpStatusLine(int status)
{
    return "INFO: BackendAPI: setting error state due to HTTP status " + std::to_string(status);
}
std::string networkErrorLine(int code)
{
    return "INFO: BackendAPI: setting error state due to network error " + std::to_string(code);
}

// An address on this machine where nothing listens, so a connection is refused at once and the
// client reports network error 1.
std::string closedPortBaseURL()
{
    return "http://127.0.0.1:" + std::to_string(backendTest::closedLoopbackPort()) + "/api/v1";
}

// A stand-in with ann's account, and clients of it.
struct Backend
{
    explicit Backend(testSupport::StandinOptions options = {}) : standin(std::move(options)) {}

    // A client of this stand-in whose first check has been judged (state OK).
    std::unique_ptr<TestAPI> client(bool withToken = true, const std::string& caFile = {})
    {
        auto api = std::make_unique<TestAPI>(standin.baseUrl(), userAgent, caFile);
        if (withToken)
            api->setAuthToken(ann.token);
        api->settle();
        return api;
    }

    void fault(const json& rule) { standin.control("POST", "faults", rule); }

    // The requests that reached /api/v1, those to one path if given.
    std::vector<json> requests(const std::string& path = {})
    {
        std::vector<json> found;
        // Kept in a variable of its own because the loop below refers into it; looping over a
        // member of the temporary would leave the reference dangling.
        const auto log = standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            if (path.empty() || entry.at("path") == "/api/v1/" + path)
                found.push_back(entry);
        return found;
    }

    json records() { return standin.control("GET", "records"); }

    BackendStandin standin;
    // The log-in tests repeat this name and password, and rely on the account having no profile
    // name and a library root with counter 1.
    BackendStandin::Account ann = standin.createAccount("ann", "pw");
};

const char* const someTime = "2024-05-01T10:00:00.000Z";
// Has the shape of a content hash, 64 hex digits, but belongs to no blob that a test seeds. It
// serves as the unknown blob in fetches and existence checks.
const std::string hashA = "3f7a1c0e5b2d4f6a8c9e0b1d2f3a4c5e6f708192a3b4c5d6e7f8091a2b3c4d5e";

// Builds a job as a client would first send it, with the owner as creator and updater and without
// a version set. Only the fields the tests need are filled.
backendAPI::RemoteCaptureJobIn newJob(const std::string& owner)
{
    // Shared by all calls so that each job gets an id of its own. newJob(...).id can therefore
    // also serve as an id the backend has never seen.
    static qdx::core::UUIDv7Generator ids;
    backendAPI::RemoteCaptureJobIn job;
    job.id = ids.generate();
    job.createdBy = job.updatedBy = qdx::core::parseUUID(owner);
    job.createdAt = job.updatedAt = qdx::core::parseDateTime(someTime);
    job.parameters = R"({"type":"Amp"})";
    job.inputBlobHash = hashA;
    return job;
}

// Fills just the two fields that an existence check puts in its path, /blobs/data/<bucket>/<hash>.
Blob blobIn(const std::string& bucket, const std::string& hash)
{
    Blob blob;
    blob.bucketId = bucket;
    blob.contentHash = hash;
    return blob;
}

backendAPI::SearchRequest searchFor(const std::string& query, std::int32_t limit)
{
    backendAPI::SearchRequest request;
    request.query = query;
    request.limit = limit;
    return request;
}

// The counter is the caller's choice so that a test can send a stale one: 7 against the stored 1
// makes the backend answer 409.
UserLibraryRoot rootOf(const std::string& user, std::uint32_t versionCounter)
{
    UserLibraryRoot root;
    root.id = qdx::core::parseUUID(user);
    root.versionCounter = versionCounter;
    return root;
}

// A job as the backend would send it, used as the readable reply for getCaptureJob. It carries the
// id that was asked for and leaves the record's optional keys out.
json jobJSON(const qdx::core::UUID& id, const std::string& owner)
{
    return {{"id", id.toString()}, {"versionCounter", 1}, {"createdAt", someTime}, {"updatedAt", someTime},
            {"createdBy", owner},  {"updatedBy", owner},  {"parameters", "{}"},    {"inputBlobHash", hashA},
            {"state", "QUEUED"},   {"hidden", false},     {"cancelled", false}};
}

std::size_t memoryInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Freed memory waits in the sanitizer's quarantine, which inflates the
    // resident size: count the live heap instead.
    return __sanitizer_get_current_allocated_bytes();
#else
    // The line reads like "VmRSS:    5120 kB". Cutting the six characters of the label leaves a
    // text from which stoul skips the blanks and stops at the unit, so 5120 times 1024 gives
    // 5242880 bytes.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
#endif
}

// Turns each %XX back into its byte and leaves other characters alone, "+" included. A "%" without
// two characters after it is kept as it stands: in "a%2" the test i + 2 < size is 3 < 3, which
// fails.
std::string percentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            // With the loop's own step this moves past all three characters of the escape.
            i += 2;
        }
        else
        {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}
} // namespace

//==============================================================================
TEST(BackendAPI, FormatHTTPErrorNamesTheStatusElseTheNetworkError)
{
    // Each row is a status, a network error code and the text expected. Any status other than 0,
    // even -1, decides the text, and the code is named only when the status is 0. Numbers without
    // a known name are printed bare, as 418 and 18 are, while 1000 has a name although the codes
    // between 17 and it do not.
    const std::tuple<int, int, const char*> table[] = {
        {200, 0, "HTTPStatus 200: OK"},
        {201, 0, "HTTPStatus 201: Created"},
        {202, 0, "HTTPStatus 202: Accepted"},
        {204, 0, "HTTPStatus 204: No Content"},
        {400, 0, "HTTPStatus 400: Bad Request"},
        {401, 0, "HTTPStatus 401: Unauthorized"},
        {403, 0, "HTTPStatus 403: Forbidden"},
        {404, 0, "HTTPStatus 404: Not Found"},
        {405, 0, "HTTPStatus 405: Method Not Allowed"},
        {408, 0, "HTTPStatus 408: Request Timeout"},
        {409, 0, "HTTPStatus 409: Conflict"},
        {410, 0, "HTTPStatus 410: Gone"},
        {500, 0, "HTTPStatus 500: Internal Server Error"},
        {501, 0, "HTTPStatus 501: Not Implemented"},
        {502, 0, "HTTPStatus 502: Bad Gateway"},
        {503, 0, "HTTPStatus 503: Service Unavailable"},
        {504, 0, "HTTPStatus 504: Gateway Timeout"},
        {418, 0, "HTTPStatus 418"},
        {302, 0, "HTTPStatus 302"},
        {500, 6, "HTTPStatus 500: Internal Server Error"}, // a status hides the code
        {-1, 0, "HTTPStatus -1"},
        {0, 0, "NetworkError 0: OK"},
        {0, 1, "NetworkError 1: CONNECTION_FAILURE"},
        {0, 2, "NetworkError 2: EMPTY_RESPONSE"},
        {0, 3, "NetworkError 3: HOST_RESOLUTION_FAILURE"},
        {0, 4, "NetworkError 4: INTERNAL_ERROR"},
        {0, 5, "NetworkError 5: INVALID_URL_FORMAT"},
        {0, 6, "NetworkError 6: NETWORK_RECEIVE_ERROR"},
        {0, 7, "NetworkError 7: NETWORK_SEND_FAILURE"},
        {0, 8, "NetworkError 8: OPERATION_TIMEDOUT"},
        {0, 9, "NetworkError 9: PROXY_RESOLUTION_FAILURE"},
        {0, 10, "NetworkError 10: SSL_CONNECT_ERROR"},
        {0, 11, "NetworkError 11: SSL_LOCAL_CERTIFICATE_ERROR"},
        {0, 12, "NetworkError 12: SSL_REMOTE_CERTIFICATE_ERROR"},
        {0, 13, "NetworkError 13: SSL_CACERT_ERROR"},
        {0, 14, "NetworkError 14: GENERIC_SSL_ERROR"},
        {0, 15, "NetworkError 15: UNSUPPORTED_PROTOCOL"},
        {0, 16, "NetworkError 16: REQUEST_CANCELLED"},
        {0, 17, "NetworkError 17: TOO_MANY_REDIRECTS"},
        {0, 1000, "NetworkError 1000: UNKNOWN_ERROR"},
        {0, 18, "NetworkError 18"},
        {0, 99, "NetworkError 99"},
        {0, -3, "NetworkError -3"},
    };
    for (const auto& [status, code, text] : table)
        EXPECT_EQ(backendAPI::formatHTTPError(status, code), text) << status << " " << code;
}

// Callers receive this exception through futures, which store and rethrow it, so its text and both
// codes have to survive copying and each step of a chain.
TEST(BackendAPI, HTTPExceptionKeepsItsTextAndCodesThroughCopiesAndFutures)
{
    // The text is formatHTTPError of the two codes, then ": ", then the detail given here.
    const HTTPException original(500, 0, "postJSON failed: oops");
    EXPECT_STREQ(original.what(), "HTTPStatus 500: Internal Server Error: postJSON failed: oops");

    const HTTPException copy = original; // NOLINT: the copy is the point
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_EQ(copy.httpStatus, 500);
    EXPECT_EQ(copy.networkError, 0);

    // Through a chain of futures, as callers receive it.
    auto failed = future::detail::makePromise<int>();
    // Neither continuation runs, since the first future is rejected. The error has to pass through
    // both, although the result type changes from int to string on the way.
    auto passedOn =
        failed.future.then([](int v) { return v + 1; }).then([](int v) { return std::to_string(v); });
    // With nothing quoted after "failed: " the text ends in that blank, and the comparison below
    // includes it.
    failed.promise.reject(std::make_exception_ptr(HTTPException(0, 8, "getJSON failed: ")));
    try
    {
        passedOn.wait();
        ADD_FAILURE() << "resolved";
    }
    catch (const HTTPException& thrown)
    {
        const HTTPException e = thrown; // NOLINT: one more copy
        EXPECT_STREQ(e.what(), "NetworkError 8: OPERATION_TIMEDOUT: getJSON failed: ");
        EXPECT_EQ(e.httpStatus, 0);
        EXPECT_EQ(e.networkError, 8);
    }
}

TEST(BackendAPI, UrlEncodeKeepsLettersAndFourMarksAndEncodesEveryOtherByte)
{
    // Digits are encoded too, so "ab12" becomes "ab%31%32". Bytes from 0x80 up are in the table
    // because they are negative where char is signed, and must still give two hex digits. The row
    // with the zero byte needs the constructor with a length, as a plain literal would end there.
    const std::pair<std::string, std::string> table[] = {
        {"library", "library"},
        {"ab12", "ab%31%32"},
        {"a b/1", "a%20b%2F%31"},
        {"-._~", "-._~"},
        {"AZaz", "AZaz"},
        {"0123456789", "%30%31%32%33%34%35%36%37%38%39"},
        {"?#%&=+:@", "%3F%23%25%26%3D%2B%3A%40"},
        {"\xC3\xA9", "%C3%A9"},
        {"\x80\xFF", "%80%FF"},
        {std::string("\0\x7F", 2), "%00%7F"},
        {"", ""},
    };
    for (const auto& [text, encoded] : table)
        EXPECT_EQ(backendAPI::urlEncode(text), encoded) << text;
}

TEST(BackendAPI, TheBackendOriginComesFromTheBuildUnlessTheEnvironmentNamesAnother)
{
    // A null value removes the variable for the length of the test, so that a setting on the
    // developer's machine cannot hide the origin from the build.
    backendTest::ScopedEnvironment unset("GRAVELUME_BACKEND_ORIGIN", nullptr);
    const std::string built = backendAPI::backendOrigin();
    // rfind with position 0 is a test for a prefix. Only "http" is required, so builds with an
    // http or an https origin both pass.
    EXPECT_EQ(built.rfind("http", 0), 0u) << built;
    EXPECT_EQ(backendAPI::backendBaseURL(), built + "/api/v1");

    // The second row ends in "/", which must not lead to "//api/v1" in the result.
    const std::pair<const char*, std::string> overrides[] = {
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123/api/v1"},
        {"https://backend.example.org/", "https://backend.example.org/api/v1"},
        {"", built + "/api/v1"}, // empty counts as unset
    };
    for (const auto& [value, baseURL] : overrides)
    {
        // Lives for one turn of the loop, so each value is taken back before the next one is set.
        backendTest::ScopedEnvironment set("GRAVELUME_BACKEND_ORIGIN", value);
        EXPECT_EQ(backendAPI::backendBaseURL(), baseURL) << value;
    }
}

//==============================================================================
// Every request function against every kind of reply. A fresh client per
// case, with a token, whose first check succeeded (state OK).
TEST(BackendAPI, EveryRequestFunctionJudgesEveryKindOfReply)
{
    REQUIRE_TOOL(testSupport::haveProgram("openssl"), "openssl");
    // A proxy named in the environment would take the requests meant for the closed port and the
    // unknown host, and its answers would stand in for the network errors expected here.
    backendTest::NoProxies noProxies;
    testSupport::TestCertificates certificates;
    Backend backend;
    testSupport::StandinOptions tlsOptions;
    tlsOptions.tlsCert = certificates.serverCert;
    tlsOptions.tlsKey = certificates.serverKey;
    BackendStandin tlsStandin(tlsOptions); // its authority is not trusted here

    // One id for the whole test, because the fault rule's path, the valid reply and the call
    // itself must all name the same job.
    const auto jobId = qdx::core::UUIDv7Generator().generate();
    enum class Judging
    {
        ReadsReply,     // postJSON, getJSON: 200 must read as the record
        IgnoresReply,   // postJSON without a reply
        TriesReply,     // tryGetJSON: 404 is an empty result
        ChecksExistence // the HEAD of an existence check
    };
    struct RequestFunction
    {
        const char* name;
        const char* method;
        std::string path; // a fault rule's pattern
        // The words the function puts between the heading and the quoted body. In the existence
        // check they read "Upload check failed: ", not the name of a helper.
        const char* failure;
        std::string validBody;
        Judging judging;
        // Runs the request and waits for it. The different result types end as Outcomes, which is
        // what lets one loop judge all the functions.
        std::function<Outcome(TestAPI&)> call;
    };
    // One function for each way of judging a reply, with two variants for posting and two for
    // getting. In the last row the path ends in "*" because the hash is sent percent-encoded.
    const RequestFunction functions[] = {
        {"postJSON: searchItems", "POST", "/api/v1/library_item/search",
         "postJSON failed: ", R"({"remainingCount":0,"results":[]})", Judging::ReadsReply,
         [](TestAPI& api) { return outcomeOf(api.searchItems(searchFor("amp", 10))); }},
        {"postJSON without a reply: bulkUpdate", "POST", "/api/v1/sync/bulk_update", "postJSON failed: ",
         "{}", Judging::IgnoresReply, [](TestAPI& api) { return outcomeOf(api.bulkUpdate({})); }},
        {"getJSON: getCurrentUser", "GET", "/api/v1/user", "getJSON failed: ",
         json{{"id", backend.ann.id}, {"username", "ann"}, {"email", "ann@example.com"}}.dump(),
         Judging::ReadsReply, [](TestAPI& api) { return outcomeOf(api.getCurrentUser()); }},
        {"getJSON with a body: bulkFetch", "GET", "/api/v1/sync/bulk_fetch", "getJSON failed: ",
         R"({"blob":[],"libraryItem":[],"libraryItemRevision":[],"userLibraryRoot":[],"userPublicInfo":[]})",
         Judging::ReadsReply, [](TestAPI& api) { return outcomeOf(api.bulkFetch({})); }},
        {"tryGetJSON: getCaptureJob", "GET", "/api/v1/jobs/" + jobId.toString(),
         "tryGetJSON failed: ", jobJSON(jobId, backend.ann.id).dump(), Judging::TriesReply,
         [jobId](TestAPI& api) { return outcomeOf(api.getCaptureJob(jobId)); }},
        {"existence check: checkBlobHasBeenUploaded", "HEAD", "/api/v1/blobs/data/*",
         "Upload check failed: ", "", Judging::ChecksExistence,
         [](TestAPI& api) { return outcomeOf(api.checkBlobHasBeenUploaded(blobIn("library", hashA))); }},
    };

    enum class Network
    {
        None,
        ClosedPort,
        InvalidHost,
        TimeOut,
        UnknownAuthority,
    };
    struct ReplyCase
    {
        const char* label;
        // One field serves both kinds of case, so it may only be read together with network: 8 is
        // the time-out code in its row, not a status.
        int status; // the reply's status, or the network error code
        std::string body;
        const char* heading; // formatHTTPError of the case
        Network network = Network::None;
        bool validBody = false; // the function's own valid reply instead of body
    };
    // Only 200 counts as accepted. The rows with 201 and 204 expect an HTTPException and the
    // HTTPError state like any refusal, even though those statuses report success in HTTP.
    const ReplyCase cases[] = {
        {"200 with a valid body", 200, "", "HTTPStatus 200: OK", Network::None, true},
        {"200 with a body that is not JSON", 200, "<html>fine</html>", "HTTPStatus 200: OK"},
        {"201", 201, "made it", "HTTPStatus 201: Created"},
        {"204", 204, "", "HTTPStatus 204: No Content"},
        {"401", 401, R"({"detail":"unknown token"})", "HTTPStatus 401: Unauthorized"},
        {"404", 404, "no such thing", "HTTPStatus 404: Not Found"},
        {"409", 409, "stale", "HTTPStatus 409: Conflict"},
        {"500", 500, "oops", "HTTPStatus 500: Internal Server Error"},
        {"a closed port", 1, "", "NetworkError 1: CONNECTION_FAILURE", Network::ClosedPort},
        {"a host under .invalid", 3, "", "NetworkError 3: HOST_RESOLUTION_FAILURE", Network::InvalidHost},
        {"a reply slower than the time-out", 8, "", "NetworkError 8: OPERATION_TIMEDOUT", Network::TimeOut},
        {"a certificate from an unknown authority", 12, "", "NetworkError 12: SSL_REMOTE_CERTIFICATE_ERROR",
         Network::UnknownAuthority},
    };

    for (const auto& function : functions)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(function.name) + ", " + c.label);
            auto api = backend.client();
            // Begins after the client's first check, so the "connection restored" line of that
            // check is not in it and an accepted reply must leave it empty.
            LogLines log;
            switch (c.network)
            {
            case Network::None:
                // The rule matches method and path, so it waits for the function under test and is
                // not spent on a connection check.
                backend.fault({{"method", function.method},
                               {"path", function.path},
                               {"status", c.status},
                               {"body", c.validBody ? function.validBody : c.body}});
                break;
            case Network::ClosedPort:
                // Address changes wait their turn in the queue like requests, so the call below
                // already uses this one.
                api->setBaseURL(closedPortBaseURL());
                break;
            case Network::InvalidHost:
                // The address has to be https: plain http to a host other than loopback is refused
                // with code 15 before any look-up. Names under .invalid are reserved and never
                // resolve, which gives code 3.
                api->setBaseURL("https://backend.gravelume-test.invalid/api/v1");
                break;
            case Network::TimeOut:
                // The reply takes ten times as long as the client waits, so a slow machine does
                // not turn the time-out into a success.
                api->setRequestTimeout(300ms);
                backend.fault({{"method", function.method}, {"path", function.path}, {"delayMs", 3000}});
                break;
            case Network::UnknownAuthority:
                api->setBaseURL(tlsStandin.baseUrl());
                break;
            }
            const Outcome outcome = function.call(*api);

            // What each function makes of the case.
            const bool accepted200 = c.network == Network::None && c.status == 200;
            // For these two ways of judging, 404 answers the question that was asked. The request
            // succeeds and the state stays Connected, whereas the other functions treat 404 as a
            // refusal.
            const bool notFoundAnswer =
                c.network == Network::None && c.status == 404 &&
                (function.judging == Judging::TriesReply || function.judging == Judging::ChecksExistence);
            // The existence check and the post without a reply do not look at the body, so a 200
            // with HTML in it is a success for them.
            const bool unreadable =
                accepted200 && !c.validBody &&
                (function.judging == Judging::ReadsReply || function.judging == Judging::TriesReply);
            if (accepted200 && !unreadable)
            {
                // The words come from describe and outcomeOf: "true" for the check, "found" for
                // the optional, "done" for a void future and "value" for any other record.
                const char* value = function.judging == Judging::ChecksExistence ? "true"
                                    : function.judging == Judging::TriesReply    ? "found"
                                    : function.judging == Judging::IgnoresReply  ? "done"
                                                                                 : "value";
                EXPECT_TRUE(outcome.succeeded) << outcome.what;
                EXPECT_EQ(outcome.value, value);
                EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
                EXPECT_TRUE(clientLines(log).empty());
            }
            else if (unreadable)
            {
                // The JSON reader's error, after the reply was accepted.
                EXPECT_FALSE(outcome.succeeded);
                EXPECT_EQ(outcome.httpStatus, -1);
                EXPECT_EQ(outcome.what.rfind("[json.exception.parse_error.101]", 0), 0u) << outcome.what;
                EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
                EXPECT_TRUE(clientLines(log).empty());
            }
            else if (notFoundAnswer)
            {
                EXPECT_TRUE(outcome.succeeded) << outcome.what;
                EXPECT_EQ(outcome.value, function.judging == Judging::TriesReply ? "empty" : "false");
                EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
                EXPECT_TRUE(clientLines(log).empty());
            }
            else if (c.network == Network::None)
            {
                // A HEAD reply has no body to quote.
                const std::string body = function.judging == Judging::ChecksExistence ? "" : c.body;
                EXPECT_FALSE(outcome.succeeded);
                EXPECT_EQ(outcome.httpStatus, c.status);
                EXPECT_EQ(outcome.networkError, 0);
                // For a post answered 409 this reads "HTTPStatus 409: Conflict: postJSON failed:
                // stale".
                EXPECT_EQ(outcome.what, std::string(c.heading) + ": " + function.failure + body);
                EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);
                EXPECT_EQ(clientLines(log), std::vector{httpStatusLine(c.status)});
            }
            else
            {
                EXPECT_FALSE(outcome.succeeded);
                EXPECT_EQ(outcome.httpStatus, 0);
                EXPECT_EQ(outcome.networkError, c.status);
                // Without a reply there is nothing to quote, so the text ends after "failed: ".
                EXPECT_EQ(outcome.what, std::string(c.heading) + ": " + function.failure);
                EXPECT_EQ(api->getConnectionStatus(), Status::NetworkError);
                EXPECT_EQ(clientLines(log), std::vector{networkErrorLine(c.status)});
            }

            // Back at the stand-in, a check is accepted; only a 401 keeps the
            // client from counting as connected until a token is set again.
            api->setBaseURL(backend.standin.baseUrl());
            // The accepted check puts the connection state right in all cases. It does not undo a
            // refused token: after a 401, isConnected stays false although the status says
            // Connected, because only setting a token clears that.
            outcomeOf(api->checkConnectionNow());
            EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
            EXPECT_EQ(api->isConnected(), c.network != Network::None || c.status != 401);
        }
    }
}

//==============================================================================
TEST(BackendAPI, TheConnectionStateFollowsItsTransitionTableAndLogsOnlyChanges)
{
    backendTest::NoProxies noProxies;
    Backend backend;
    enum class Event
    {
        Accepted,
        Refused,
        NetworkError,
    };
    struct Step
    {
        Event event;
        int status; // for Refused
        Status after;
        // The line this step must add to the log. Empty means the step must add none.
        std::optional<std::string> line;
    };
    struct Sequence
    {
        const char* label;
        std::vector<Step> steps; // the first is the check that construction queues
    };
    // A line is due when the kind of state changes, not when the number does: 409 after 500 stays
    // within HTTPError and is silent, while 404 after a network error is logged. The second and
    // third sequences start from a first check that fails, to cover leaving the initial state each
    // way.
    const Sequence sequences[] = {
        {"from a first accepted check",
         {
             {Event::Accepted, 0, Status::Connected, restored},
             {Event::Accepted, 0, Status::Connected, std::nullopt},
             {Event::Refused, 500, Status::HTTPError, httpStatusLine(500)},
             {Event::Refused, 409, Status::HTTPError, std::nullopt},
             {Event::NetworkError, 0, Status::NetworkError, networkErrorLine(1)},
             {Event::NetworkError, 0, Status::NetworkError, std::nullopt},
             {Event::Accepted, 0, Status::Connected, restored},
             {Event::NetworkError, 0, Status::NetworkError, networkErrorLine(1)},
             {Event::Refused, 404, Status::HTTPError, httpStatusLine(404)},
             {Event::Accepted, 0, Status::Connected, restored},
         }},
        {"from a first refused check",
         {
             {Event::Refused, 503, Status::HTTPError, httpStatusLine(503)},
             {Event::Refused, 503, Status::HTTPError, std::nullopt},
         }},
        {"from a first failed check",
         {
             {Event::NetworkError, 0, Status::NetworkError, networkErrorLine(1)},
             {Event::Refused, 401, Status::HTTPError, httpStatusLine(401)},
         }},
    };

    for (const auto& sequence : sequences)
    {
        SCOPED_TRACE(sequence.label);
        // Created before the client, so that the line of the check queued by construction is
        // caught as well.
        LogLines log;
        std::vector<std::string> expectedLines;
        const Step& first = sequence.steps.front();
        // The rule must be in place before the client exists, since its first check may go out as
        // soon as it is constructed.
        if (first.event == Event::Refused)
            backend.fault({{"path", "/api/v1/connection_check"}, {"status", first.status}});
        TestAPI api(first.event == Event::NetworkError ? closedPortBaseURL() : backend.standin.baseUrl(),
                    userAgent);
        // The first check has to end before the address changes back, so that the state read for
        // step 0 is the one it left.
        api.settle();
        api.setBaseURL(backend.standin.baseUrl());
        for (std::size_t i = 0; i < sequence.steps.size(); ++i)
        {
            const Step& step = sequence.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Step 0 has already happened: it is the check that construction queued.
            if (i > 0)
            {
                if (step.event == Event::Refused)
                    backend.fault({{"path", "/api/v1/connection_check"}, {"status", step.status}});
                if (step.event == Event::NetworkError)
                    api.setBaseURL(closedPortBaseURL());
                // A plain GET instead of the client's own check, which shows that ordinary
                // requests move the state too. outcomeOf takes up the exceptions that the refused
                // and failed steps end in.
                outcomeOf(api.getJSONOn("connection_check"));
                // Undoes the closed port of a failing step. The change sends no request, so it
                // leaves the state alone.
                api.setBaseURL(backend.standin.baseUrl());
                api.settle();
            }
            EXPECT_EQ(api.getConnectionStatus(), step.after);
            if (step.line)
                expectedLines.push_back(*step.line);
            // Compares all lines so far instead of the newest one, so a surplus line is reported
            // at the step that caused it.
            EXPECT_EQ(clientLines(log), expectedLines);
        }
    }
}

// The steps build on each other, because the token, the refusal, the log-out and the update state
// all outlast the step that set them. A step put in between changes what the later ones expect.
TEST(BackendAPI, StatusAndIsConnectedFollowTheTokenTheFlagsAndTheChecks)
{
    Backend backend;
    TestAPI api(backend.standin.baseUrl(), userAgent);
    api.settle();
    // Starts after the first check, so the list at the end holds no line for it.
    LogLines log;

    struct Step
    {
        const char* label;
        std::function<void()> act;
        bool connected;
        Status status;
    };
    const auto check = [&](json reply)
    {
        return [&, reply]
        {
            backend.standin.control("POST", "connection-status", reply);
            EXPECT_TRUE(outcomeOf(api.checkConnectionNow()).succeeded);
        };
    };
    const auto refusedCheck = [&](int status)
    {
        return [&, status]
        {
            backend.fault({{"path", "/api/v1/connection_check"}, {"status", status}});
            EXPECT_TRUE(outcomeOf(api.checkConnectionNow()).succeeded); // the check swallows it
        };
    };
    // Settles after setting the token, because the change takes its place in the queue and the
    // flags read next would otherwise still be the old ones.
    const auto setToken = [&](std::optional<std::string> token)
    {
        return [&, token]
        {
            api.setAuthToken(token);
            api.settle();
        };
    };
    // isConnected needs a token that has not been refused; a demanded log-out or an update does
    // not change it. In the status a log-out comes before an update, and a required update hides
    // even an HTTP error. An update state stays until another one replaces it, so an "ok" does not
    // remove it. Setting the token clears the log-out, even when the token is empty.
    const Step steps[] = {
        {"no token yet", [] {}, false, Status::Connected},
        {"a token", setToken(backend.ann.token), true, Status::Connected},
        {"a check answered 401", refusedCheck(401), false, Status::HTTPError},
        {"then an accepted check", check({{"status", "ok"}}), false, Status::Connected},
        {"a token again", setToken(backend.ann.token), true, Status::Connected},
        {"a check whose reply is not JSON",
         [&]
         {
             backend.fault({{"path", "/api/v1/connection_check"}, {"status", 200}, {"body", "<html/>"}});
             EXPECT_TRUE(outcomeOf(api.checkConnectionNow()).succeeded);
         },
         true, Status::Connected},
        {"a check that is not an object",
         [&]
         {
             // The word stands in an array, not under the key "status", so it must not log the
             // user out.
             backend.fault(
                 {{"path", "/api/v1/connection_check"}, {"status", 200}, {"body", R"(["forceLogout"])"}});
             EXPECT_TRUE(outcomeOf(api.checkConnectionNow()).succeeded);
         },
         true, Status::Connected},
        {"forceLogout", check({{"status", "forceLogout"}}), true, Status::LogoutRequired},
        {"setAuthToken without a token", setToken(std::nullopt), false, Status::Connected},
        {"updateAvailable", check({{"status", "updateAvailable"}}), false, Status::ConnectedUpdateAvailable},
        {"then an ordinary status", check({{"status", "ok"}}), false, Status::ConnectedUpdateAvailable},
        {"then no status at all", check(json::object()), false, Status::ConnectedUpdateAvailable},
        {"updateRequired", check({{"status", "updateRequired"}}), false, Status::UpdateRequired},
        {"a refused check does not hide it", refusedCheck(500), false, Status::UpdateRequired},
        {"updateAvailable replaces it", check({{"status", "updateAvailable"}}), false,
         Status::ConnectedUpdateAvailable},
        {"forceLogout wins over everything", check({{"status", "forceLogout"}}), false,
         Status::LogoutRequired},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.label);
        step.act();
        EXPECT_EQ(api.isConnected(), step.connected);
        EXPECT_EQ(api.getConnectionStatus(), step.status);
    }
    // Two refusals and the recoveries after them; the rest changed no state.
    EXPECT_EQ(clientLines(log),
              (std::vector<std::string>{httpStatusLine(401), restored, httpStatusLine(500), restored}));
}

// The reading holds the refused token and the demanded log-out apart, each
// beside the connection and update states, where the status shows only one.
TEST(BackendAPI, TheConnectionReadingHoldsBothFlagsBesideTheStates)
{
    using Reading = BackendAPI::ConnectionReading;
    using State = BackendAPI::ConnectionState;
    using Update = BackendAPI::UpdateState;
    // Follows one client through the readings. The steps depend on their order, as each expected
    // reading keeps what earlier steps left behind.
    Backend backend;
    TestAPI api(backend.standin.baseUrl(), userAgent);
    api.setAuthToken(backend.ann.token);
    api.settle();
    const auto check = [&](json reply)
    {
        backend.standin.control("POST", "connection-status", reply);
        EXPECT_TRUE(outcomeOf(api.checkConnectionNow()).succeeded);
    };
    struct Step
    {
        const char* label;
        std::function<void()> act;
        Reading reading;
        Status status;
    };
    // Each reading lists connection state, update state, refused token and demanded log-out. The
    // 401 leaves {HTTPError, UpdateRequired, true, false} while the status still shows
    // UpdateRequired. The accepted check after it brings the connection back to OK but keeps the
    // refused token, and only the new token clears both flags.
    const Step steps[] = {
        {"a token, the first check accepted", [] {}, {State::OK, Update::None, false, false}, Status::Connected},
        {"update required", [&] { check({{"status", "updateRequired"}}); },
         {State::OK, Update::UpdateRequired, false, false}, Status::UpdateRequired},
        {"then a request answered 401",
         [&]
         {
             // The refusal comes from an ordinary request, which must mark the token as refused
             // just as a refused check does.
             backend.fault({{"path", "/api/v1/user"}, {"status", 401}});
             EXPECT_FALSE(outcomeOf(api.getCurrentUser()).succeeded);
         },
         {State::HTTPError, Update::UpdateRequired, true, false}, Status::UpdateRequired},
        {"a log-out demanded as well", [&] { check({{"status", "forceLogout"}}); },
         {State::OK, Update::UpdateRequired, true, true}, Status::LogoutRequired},
        {"a new token clears both flags",
         [&]
         {
             api.setAuthToken(backend.ann.token);
             api.settle();
         },
         {State::OK, Update::UpdateRequired, false, false}, Status::UpdateRequired},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.label);
        step.act();
        const Reading reading = api.readConnection();
        EXPECT_EQ(reading.connectionState, step.reading.connectionState);
        EXPECT_EQ(reading.updateState, step.reading.updateState);
        EXPECT_EQ(reading.unauthorized, step.reading.unauthorized);
        EXPECT_EQ(reading.forcedLogout, step.reading.forcedLogout);
        EXPECT_EQ(api.getConnectionStatus(), step.status);
    }
}

TEST(BackendAPI, TheFirstCheckIsQueuedAtConstructionAndTheNextOnlyAMinuteLater)
{
    Backend backend;
    TestAPI api(backend.standin.baseUrl(), userAgent);
    // Construction has only just queued a check, so none of these calls may add another. A client
    // that checked on each call would show six requests below instead of one.
    for (int i = 0; i < 5; ++i)
        api.periodicUpdate();
    api.settle();
    const auto checks = backend.requests("connection_check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].at("userAgent"), userAgent);
    EXPECT_EQ(checks[0].at("authorization"), false);
    EXPECT_EQ(api.getConnectionStatus(), Status::Connected);
}

//==============================================================================
TEST(BackendAPI, ARequestQueuedBeforeTheLogInResolvedCarriesTheNewToken)
{
    Backend backend;
    auto api = backend.client(false);
    // The client takes over the token as part of the log-in request itself. If it waited for a
    // caller to handle the future, the user request behind it in the queue would go out without
    // authorization.
    auto login = api->logIn({.username = "ann", .password = "pw"});
    auto user = api->getCurrentUser(); // queued before the login's future resolved
    const auto token = login.wait().access_token;
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(user.wait().username, "ann"); // a wrong or missing token would be 401
    EXPECT_TRUE(api->isConnected());

    const auto logins = backend.requests("login");
    const auto users = backend.requests("user");
    ASSERT_EQ(logins.size(), 1u);
    ASSERT_EQ(users.size(), 1u);
    // The log-in itself goes out without authorization, as the client has no token at that point.
    EXPECT_EQ(logins[0].at("authorization"), false);
    EXPECT_EQ(users[0].at("authorization"), true);
    EXPECT_EQ(users[0].at("status"), 200);
}

// Changes to the token and the address keep their place among the requests: one that is already
// queued or running finishes with the old values.
TEST(BackendAPI, TokenAndBaseURLChangesApplyToRequestsQueuedAfterThemOnly)
{
    Backend first;
    Backend second;
    auto api = first.client(false);
    // The first request is slow: the changes are made while it runs.
    first.fault({{"path", "/api/v1/connection_check"}, {"delayMs", 300}});
    auto before = api->getJSONOn("connection_check");
    api->setBaseURL(second.standin.baseUrl() + "/"); // a trailing "/" is dropped
    api->setAuthToken(second.ann.token);
    auto after = api->getCurrentUser();
    EXPECT_TRUE(outcomeOf(before).succeeded);
    EXPECT_EQ(after.wait().username, "ann");

    const auto atFirst = first.requests("connection_check");
    ASSERT_EQ(atFirst.size(), 2u); // construction's check and "before"
    // The slow request was sent before the token was set, so it must show no authorization.
    EXPECT_EQ(atFirst[1].at("authorization"), false);
    EXPECT_TRUE(first.requests("user").empty());
    const auto atSecond = second.requests();
    // Exactly one request, so changing the address does not itself cause a check. The exact path
    // also shows that the "/" at the end of the base URL did not become a double one.
    ASSERT_EQ(atSecond.size(), 1u);
    EXPECT_EQ(atSecond[0].at("path"), "/api/v1/user");
    EXPECT_EQ(atSecond[0].at("authorization"), true);
}

//==============================================================================
TEST(BackendAPI, LogInAndTheCurrentUser)
{
    Backend backend;
    auto api = backend.client(false);
    EXPECT_FALSE(api->isConnected());

    // Wrong credentials: 401, the token left as it was (none).
    const auto refused = outcomeOf(api->logIn({.username = "ann", .password = "wrong"}));
    EXPECT_EQ(refused.httpStatus, 401);
    EXPECT_EQ(refused.what.rfind("HTTPStatus 401: Unauthorized: postJSON failed: ", 0), 0u) << refused.what;
    EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);
    EXPECT_FALSE(api->isConnected());

    // A successful log-in also lifts the refusal left by the wrong password: it sets a new token,
    // so isConnected turns true without a further check.
    const auto login = api->logIn({.username = "ann", .password = "pw"}).wait();
    EXPECT_EQ(login.token_type, "bearer");
    EXPECT_TRUE(api->isConnected());
    EXPECT_EQ(api->getConnectionStatus(), Status::Connected);

    const auto user = api->getCurrentUser().wait();
    EXPECT_EQ(user.id, qdx::core::parseUUID(backend.ann.id));
    EXPECT_EQ(user.username, "ann");
    EXPECT_EQ(user.email, "ann@example.com");
    EXPECT_FALSE(user.profileName.has_value());
}

// Seeds records that belong to another user, fetches them by id together with ann's own, and
// compares what arrives with what was seeded.
TEST(BackendAPI, BulkFetchReturnsTheSeededRecordsFieldByField)
{
    Backend backend;
    const std::string other = "0190a000-0000-7000-8000-0000000000b0";
    const std::string itemId = "0190a000-0000-7000-8000-000000000001";
    const std::string revisionId = "0190a000-0000-7000-8000-000000000002";
    // The values differ from what an empty record would probably hold, such as a counter of 3,
    // hidden set and two different times, so that a field the reader skipped shows up in the
    // comparison.
    const json item = {{"id", itemId},          {"versionCounter", 3},
                       {"createdBy", other},    {"updatedBy", other},
                       {"createdAt", someTime}, {"updatedAt", "2024-05-02T11:12:13.456Z"},
                       {"type", "AmpModel"},    {"hidden", true}};
    const json revision = {
        {"id", revisionId},
        {"versionCounter", 1},
        {"createdBy", other},
        {"updatedBy", other},
        {"createdAt", someTime},
        {"updatedAt", someTime},
        {"item", itemId},
        {"name", "Crunch"},
        {"dataSchemaVersion", 4},
        {"dataHash", hashA},
        {"published", true},
        {"metadata",
         {{"description", "warm"}, {"tags", {"rock", "drive"}}, {"defaultParams", {{"gain", 0.5}}}}},
        {"references", {itemId}}};
    const json root = {{"id", other}, {"versionCounter", 5}, {"rootItemRevision", revisionId}};
    const auto seeded = backend.standin.control(
        "POST", "seed",
        {{"libraryItem", {item}},
         {"libraryItemRevision", {revision}},
         {"userLibraryRoot", {root}},
         {"blob", {{{"bucketId", "library"}, {"contentType", "application/json"}, {"data", R"({"a":1})"}}}}});
    const std::string blobHash = seeded.at("blob").at(0).at("contentHash");

    auto api = backend.client();
    backendAPI::FetchRequest request;
    request.blob = {blobHash, hashA}; // the second is unknown
    request.libraryItem = {qdx::core::parseUUID(itemId)};
    request.libraryItemRevision = {qdx::core::parseUUID(revisionId)};
    request.userLibraryRoot = {qdx::core::parseUUID(other), qdx::core::parseUUID(backend.ann.id)};
    request.userPublicInfo = {qdx::core::parseUUID(backend.ann.id)};
    const auto reply = api->bulkFetch(request).wait();

    EXPECT_EQ(reply.libraryItem, std::vector{item.get<LibraryItem>()});
    EXPECT_EQ(reply.libraryItemRevision, std::vector{revision.get<LibraryItemRevision>()});
    // Roots come back in the order asked for. The second is ann's own, which the account was
    // created with: counter 1 and no revision yet.
    ASSERT_EQ(reply.userLibraryRoot.size(), 2u);
    EXPECT_EQ(reply.userLibraryRoot[0], root.get<UserLibraryRoot>());
    EXPECT_EQ(reply.userLibraryRoot[1].id, qdx::core::parseUUID(backend.ann.id));
    EXPECT_EQ(reply.userLibraryRoot[1].versionCounter, 1u);
    EXPECT_FALSE(reply.userLibraryRoot[1].rootItemRevision.has_value());
    // Two hashes were asked for and one blob came back: an unknown hash is left out of the reply
    // and does not fail the fetch.
    ASSERT_EQ(reply.blob.size(), 1u);
    EXPECT_EQ(reply.blob[0].contentHash, blobHash);
    EXPECT_EQ(reply.blob[0].bucketId, "library");
    EXPECT_EQ(reply.blob[0].contentType, "application/json");
    // The seeded text {"a":1} is seven bytes long.
    EXPECT_EQ(reply.blob[0].sizeBytes, 7);
    ASSERT_TRUE(reply.blob[0].signatureData.has_value());
    EXPECT_EQ(reply.blob[0].signatureData->size(), 256u);
    ASSERT_EQ(reply.userPublicInfo.size(), 1u);
    EXPECT_EQ(reply.userPublicInfo[0].username, "ann");

    // The fetch went out as a GET with its body.
    const auto fetches = backend.requests("sync/bulk_fetch");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].at("method"), "GET");
    EXPECT_EQ(fetches[0].at("bodySize"), json(request).dump().size());
}

TEST(BackendAPI, BulkUpdateStoresAnAcceptedUpdateAndAConflictChangesNothing)
{
    Backend backend;
    auto api = backend.client();
    const auto owner = qdx::core::parseUUID(backend.ann.id);

    backendAPI::UpdateRequest accepted;
    // Its version counter is left at the default, 0, as for a record the backend has not stored
    // yet.
    LibraryItem folder;
    folder.id = qdx::core::parseUUID("0190a000-0000-7000-8000-000000000011");
    folder.createdBy = folder.updatedBy = owner;
    folder.createdAt = folder.updatedAt = qdx::core::parseDateTime(someTime);
    folder.type = LibraryItem::Type::Folder;
    accepted.libraryItem = {folder};
    EXPECT_TRUE(outcomeOf(api->bulkUpdate(accepted)).succeeded);
    const auto afterAccepted = backend.records();
    ASSERT_EQ(afterAccepted.at("libraryItem").size(), 1u);
    auto stored = afterAccepted.at("libraryItem").at(0).get<LibraryItem>();
    // Storing raised the counter from 0 to 1. It is set back below so that one comparison can
    // cover the remaining fields.
    EXPECT_EQ(stored.versionCounter, 1u);
    stored.versionCounter = 0;
    EXPECT_EQ(stored, folder);

    backendAPI::UpdateRequest stale;
    stale.userLibraryRoot = {rootOf(backend.ann.id, 7)}; // the stored counter is 1
    // The folder under a new id would be accepted by itself. It shares the request with the stale
    // root to show that a conflict rejects the update as a whole: the records must be the same as
    // before, without this folder.
    stale.libraryItem = {folder};
    stale.libraryItem[0].id = qdx::core::parseUUID("0190a000-0000-7000-8000-000000000012");
    const auto conflict = outcomeOf(api->bulkUpdate(stale));
    EXPECT_EQ(conflict.httpStatus, 409);
    EXPECT_EQ(conflict.what.rfind("HTTPStatus 409: Conflict: postJSON failed: ", 0), 0u) << conflict.what;
    EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);
    EXPECT_EQ(backend.records(), afterAccepted);
}

// Seeds five published presets and reads them two at a time, passing on the cursor from each
// reply.
TEST(BackendAPI, SearchIsPagedToTheEnd)
{
    Backend backend;
    const std::string other = "0190a000-0000-7000-8000-0000000000b0";
    json items = json::array(), revisions = json::array();
    std::set<std::string> seededRevisions;
    // The ids end in this one digit, which completes the last group of twelve, so the loop must
    // not go beyond ten.
    for (int i = 0; i < 5; ++i)
    {
        const std::string itemId = "0190a000-0000-7000-8000-00000000010" + std::to_string(i);
        const std::string revisionId = "0190a000-0000-7000-8000-00000000020" + std::to_string(i);
        items.push_back({{"id", itemId},
                         {"versionCounter", 1},
                         {"createdBy", other},
                         {"updatedBy", other},
                         {"createdAt", someTime},
                         {"updatedAt", someTime},
                         {"type", "Preset"},
                         {"hidden", false}});
        revisions.push_back({{"id", revisionId},
                             {"versionCounter", 1},
                             {"createdBy", other},
                             {"updatedBy", other},
                             {"createdAt", someTime},
                             {"updatedAt", someTime},
                             {"item", itemId},
                             {"name", "Clean " + std::to_string(i)},
                             {"dataSchemaVersion", 4},
                             {"dataHash", hashA},
                             {"published", true},
                             {"references", json::array()}});
        seededRevisions.insert(revisionId);
    }
    backend.standin.control("POST", "seed", {{"libraryItem", items}, {"libraryItemRevision", revisions}});

    auto api = backend.client();
    // A page of 2 is smaller than the five matches and does not divide them evenly, so there are
    // full pages and a shorter last one. The lower-case query must find names such as "Clean 0".
    auto request = searchFor("clean", 2);
    request.order = backendAPI::SearchSortOrder::Latest;
    std::set<std::string> found;
    std::vector<std::int32_t> remaining;
    // The bound ends the test if the backend were to hand out cursors without end.
    for (int page = 0; page < 10; ++page)
    {
        const auto reply = api->searchItems(request).wait();
        for (const auto& result : reply.results)
            found.insert(result.revision.id.toString());
        remaining.push_back(reply.remainingCount);
        if (!reply.nextPage)
            break;
        // Only the cursor changes; query, order and limit stay the same from page to page.
        request.cursor = reply.nextPage;
    }
    EXPECT_EQ(found, seededRevisions);
    // Five matches less two are 3, less two more are 1, and the last page leaves 0. Together with
    // the set above this shows that no match was missed or sent twice.
    EXPECT_EQ(remaining, (std::vector<std::int32_t>{3, 1, 0}));
}

// Takes one job through its life. The version counter tells at each stage which updates the
// backend has really stored.
TEST(BackendAPI, CaptureJobsAreCreatedListedFetchedAndUpdated)
{
    Backend backend;
    auto api = backend.client();

    auto job = newJob(backend.ann.id);
    const auto created = api->createCaptureJob(job).wait();
    EXPECT_EQ(created.id, job.id);
    // The backend raised the counter from 0 when it stored the job, so later updates must start
    // from 1.
    EXPECT_EQ(created.versionCounter, 1);
    EXPECT_EQ(created.state, backendAPI::RemoteCaptureJobState::QUEUED);
    EXPECT_EQ(created.inputBlobHash, hashA);

    const auto list = api->getCaptureJobList().wait();
    ASSERT_EQ(list.jobs.size(), 1u);
    EXPECT_EQ(list.jobs[0], created);
    EXPECT_EQ(api->getCaptureJob(job.id).wait(), created);

    // A job the backend does not know: an empty result that leaves a refused
    // state as it was.
    backend.fault({{"path", "/api/v1/jobs"}, {"status", 500}});
    // The refusal is there to put the state at HTTPError, so that the next request can be seen to
    // leave it alone.
    EXPECT_EQ(outcomeOf(api->getCaptureJobList()).httpStatus, 500);
    // The generator gives a fresh id, so the backend answers 404 and the result is empty. The
    // state is neither worsened nor repaired by it.
    EXPECT_FALSE(api->getCaptureJob(newJob(backend.ann.id).id).wait().has_value());
    EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);

    // An update answered with something that is not a job fails in the reading.
    job.versionCounter = 1;
    job.state = backendAPI::RemoteCaptureJobState::CANCELLED;
    job.cancelled = true;
    backend.fault({{"method", "POST"},
                   {"path", "/api/v1/jobs/" + job.id.toString()},
                   {"status", 200},
                   {"body", R"({"jobs":[]})"}});
    const auto unreadable = outcomeOf(api->updateCaptureJob(job));
    // The reply had status 200, so it counted as accepted and turned the state from HTTPError back
    // to Connected before the reading failed. The error comes from the record reader and carries
    // no HTTP status.
    EXPECT_EQ(unreadable.what, "Missing field: id");
    EXPECT_EQ(unreadable.httpStatus, -1);
    EXPECT_EQ(api->getConnectionStatus(), Status::Connected);

    // The same job again. The rule above was used up by the first attempt, so this one reaches the
    // store.
    EXPECT_TRUE(outcomeOf(api->updateCaptureJob(job)).succeeded);
    const auto updated = api->getCaptureJob(job.id).wait();
    ASSERT_TRUE(updated.has_value());
    // From 1 to 2 in a single step: the attempt that the rule answered was never stored.
    EXPECT_EQ(updated->versionCounter, 2);
    EXPECT_TRUE(updated->cancelled);
}

TEST(BackendAPI, ExistenceChecksSendTheHashPercentEncodedAndAnswer200And404)
{
    Backend backend;
    const auto seeded =
        backend.standin.control("POST", "seed", {{"blob", {{{"bucketId", "library"}, {"data", "{}"}}}}});
    const std::string held = seeded.at("blob").at(0).at("contentHash");
    auto api = backend.client();

    EXPECT_TRUE(api->checkBlobHasBeenUploaded(blobIn("library", held)).wait());
    EXPECT_FALSE(api->checkBlobHasBeenUploaded(blobIn("library", hashA)).wait());
    EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
    backend.fault({{"method", "HEAD"}, {"path", "/api/v1/blobs/data/*"}, {"status", 403}, {"body", "no"}});
    const auto refused = outcomeOf(api->checkBlobHasBeenUploaded(blobIn("library", held)));
    EXPECT_EQ(refused.httpStatus, 403);
    // The rule's body "no" is missing from the text, because a reply to HEAD brings no body.
    EXPECT_EQ(refused.what, "HTTPStatus 403: Forbidden: Upload check failed: ");
    EXPECT_EQ(api->getConnectionStatus(), Status::HTTPError);

    const auto heads = backend.requests();
    ASSERT_EQ(heads.size(), 4u); // with construction's check
    // Starts at 1 because entry 0 is the check from construction, a GET sent before the token was
    // set.
    for (std::size_t i = 1; i < heads.size(); ++i)
    {
        EXPECT_EQ(heads[i].at("method"), "HEAD");
        EXPECT_EQ(heads[i].at("authorization"), true);
    }
    const std::string sentPath = heads[1].at("path");
    EXPECT_EQ(sentPath, "/api/v1/blobs/data/library/" + backendAPI::urlEncode(held));
    EXPECT_EQ(percentDecoded(sentPath), "/api/v1/blobs/data/library/" + held);
    // Written out by hand so that the result does not rest on urlEncode alone. The hash begins
    // "3f7a", and its digits are encoded while its letters stay: "%33f%37a".
    EXPECT_EQ(heads[2].at("path"),
              "/api/v1/blobs/data/library/%33f%37a%31c%30e%35b%32d%34f%36a%38c%39e%30b%31d"
              "%32f%33a%34c%35e%36f%37%30%38%31%39%32a%33b%34c%35d%36e%37f%38%30%39%31a%32b"
              "%33c%34d%35e");
}

//==============================================================================
TEST(BackendAPI, WithTheTestAuthorityTrustedRequestsSucceedOverTLSAndWithoutItTheyFail)
{
    REQUIRE_TOOL(testSupport::haveProgram("openssl"), "openssl");
    testSupport::TestCertificates certificates;
    testSupport::StandinOptions options;
    options.tlsCert = certificates.serverCert;
    options.tlsKey = certificates.serverKey;
    Backend backend(options);
    ASSERT_EQ(backend.standin.baseUrl().rfind("https://127.0.0.1:", 0), 0u);

    auto trusting = backend.client(true, certificates.caFile);
    EXPECT_EQ(trusting->getConnectionStatus(), Status::Connected);
    EXPECT_EQ(trusting->getCurrentUser().wait().username, "ann");
    EXPECT_TRUE(trusting->checkBlobHasBeenUploaded(blobIn("library", hashA)).wait() == false);

    auto untrusting = backend.client(true);
    EXPECT_EQ(untrusting->getConnectionStatus(), Status::NetworkError);
    const auto refused = outcomeOf(untrusting->getCurrentUser());
    EXPECT_EQ(refused.networkError, 12);
    EXPECT_EQ(refused.what, "NetworkError 12: SSL_REMOTE_CERTIFICATE_ERROR: getJSON failed: ");
    // A file that cannot be read makes requests fail with a code of its own, 13. The client does
    // not quietly go on without it.
    const auto missingFile = backend.client(true, certificates.caFile + ".missing");
    EXPECT_EQ(outcomeOf(missingFile->getCurrentUser()).networkError, 13);

    // Only the trusting client's requests got through.
    EXPECT_EQ(backend.requests("user").size(), 1u);
}

//==============================================================================
TEST(BackendAPI, AStalledExistenceCheckGivesUpAfterTheTimeOutAndFreesTheQueue)
{
    Backend backend;
    auto api = backend.client();
    api->setRequestTimeout(300ms);
    // The delay is twice the five seconds allowed at the end, so the test can only pass if the
    // client gave up by itself.
    backend.fault({{"method", "HEAD"}, {"path", "/api/v1/blobs/data/*"}, {"delayMs", 10000}});
    const auto begin = std::chrono::steady_clock::now();
    auto stalled = api->checkBlobHasBeenUploaded(blobIn("library", hashA));
    // Waits in the queue behind the stalled check and can run only once that has given up.
    auto behind = api->getCurrentUser();
    const auto outcome = outcomeOf(std::move(stalled));
    EXPECT_EQ(outcome.networkError, 8);
    EXPECT_EQ(outcome.what, "NetworkError 8: OPERATION_TIMEDOUT: Upload check failed: ");
    EXPECT_EQ(behind.wait().username, "ann");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(BackendAPI, CredentialsGoOnlyToTheConfiguredOrigin)
{
    backendTest::NoProxies noProxies;
    Backend backend;
    // The address that the redirect points to. It must never see a request.
    LoopbackResponder elsewhere(
        LoopbackResponder::reply("HTTP/1.1 200 OK\r\nContent-Length: "
                                 "46\r\n\r\n{\"access_token\":\"stolen\",\"token_type\":\"bearer\"}"));
    // A 307 tells a client to send the same method and body again to the new address, so following
    // it would hand over the password. Other redirects often turn a POST into a GET and would not
    // show that.
    LoopbackResponder redirecting(
        LoopbackResponder::reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.origin() +
                                 "/api/v1/login\r\nContent-Length: 0\r\n\r\n"));
    auto api = backend.client();
    LogLines log;

    // A redirect is a refused status: neither the password nor the token follows it.
    api->setBaseURL(redirecting.origin() + "/api/v1");
    const auto login = outcomeOf(api->logIn({.username = "ann", .password = "pw-secret-42"}));
    EXPECT_EQ(login.httpStatus, 307);
    EXPECT_EQ(login.what, "HTTPStatus 307: postJSON failed: ");
    EXPECT_EQ(outcomeOf(api->getCurrentUser()).httpStatus, 307);
    // Both requests did arrive here, so the silence at the other address means that the redirect
    // was not followed.
    EXPECT_EQ(redirecting.requests().size(), 2u);
    EXPECT_TRUE(elsewhere.requests().empty());

    // Plain http only to loopback: refused before the name is even looked up.
    api->setBaseURL("http://backend.gravelume.invalid/api/v1");
    const auto plain = outcomeOf(api->logIn({.username = "ann", .password = "pw-secret-42"}));
    // Code 15 and not 3: the scheme was refused, where an attempt to look up the name would have
    // ended in a resolution failure.
    EXPECT_EQ(plain.networkError, 15);
    EXPECT_EQ(plain.what, "NetworkError 15: UNSUPPORTED_PROTOCOL: postJSON failed: ");

    // Nothing of URLs, headers or bodies reached the log, failures included.
    api->setBaseURL(backend.standin.baseUrl());
    backend.fault({{"path", "/api/v1/user"}, {"status", 500}, {"body", "secret-body"}});
    EXPECT_EQ(outcomeOf(api->getCurrentUser()).httpStatus, 500);
    EXPECT_TRUE(outcomeOf(api->logIn({.username = "ann", .password = "pw"})).succeeded);
    // Takes the lines from everywhere, not only the client's, since a secret must not appear
    // through any other part either.
    const auto lines = log.all();
    // The refusals above must have left lines. Searching an empty log would find no secret
    // whatever the client did.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines)
        for (const std::string& secret :
             {std::string("pw-secret-42"), backend.ann.token, std::string("Bearer"), std::string("127.0.0.1"),
              std::string("invalid"), std::string("secret-body"), std::string("api/v1"), std::string("ann")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(BackendAPI, ReplyBodiesAndTheTextOfErrorsAreBounded)
{
    Backend backend;
    auto api = backend.client();

    // A body beyond 64 MiB is not read to its end.
    LoopbackResponder endless(
        [](int socket, const std::string&)
        {
            // Announces 200 000 000 bytes, about three times the bound of 67 108 864.
            if (!LoopbackResponder::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n"))
                return;
            const std::string chunk(1 << 16, ' ');
            // Offers up to 3000 chunks of 65 536 bytes. The bound is reached after 1024 of them,
            // and the loop ends early when sending fails because the client has hung up.
            for (int i = 0; i < 3000 && LoopbackResponder::send(socket, chunk); ++i)
            {
            }
        });
    api->setBaseURL(endless.origin() + "/api/v1");
    const auto tooLarge = outcomeOf(api->getCurrentUser());
    EXPECT_EQ(tooLarge.httpStatus, 200);
    // The one case here where both codes are set. The text names only the status, since a status
    // hides the code, but the state becomes NetworkError although the status was 200.
    EXPECT_EQ(tooLarge.networkError, 1000);
    EXPECT_EQ(tooLarge.what, "HTTPStatus 200: OK: getJSON failed: reply larger than 67108864 bytes");
    EXPECT_EQ(api->getConnectionStatus(), Status::NetworkError);

    // An error page of 10 000 characters, each two bytes in UTF-8: the text
    // keeps 4 KiB of it, cut between characters, and says it was cut.
    api->setBaseURL(backend.standin.baseUrl());
    std::string page;
    for (int i = 0; i < 10000; ++i)
        page += "\xC3\xA9";
    backend.fault({{"path", "/api/v1/user"}, {"status", 500}, {"body", page}});
    const auto longPage = outcomeOf(api->getCurrentUser());
    const std::string heading = "HTTPStatus 500: Internal Server Error: getJSON failed: ";
    ASSERT_EQ(longPage.what.rfind(heading, 0), 0u);
    const std::string quoted = longPage.what.substr(heading.size());
    // 4096 bytes are exactly 2048 of the two-byte characters, so the cut falls between two of
    // them. The three bytes added are the ellipsis.
    EXPECT_EQ(quoted, page.substr(0, 4096) + "\xE2\x80\xA6");

    page = "x" + page; // now a character straddles the bound
    backend.fault({{"path", "/api/v1/user"}, {"status", 500}, {"body", page}});
    // The extra "x" moves each character to an odd offset, so a cut at 4096 would split one. The
    // text must stop at 4095: the "x" and 2047 whole characters.
    EXPECT_EQ(outcomeOf(api->getCurrentUser()).what, heading + page.substr(0, 4095) + "\xE2\x80\xA6");
}

// A reply nested very deeply (a broken or hostile server) is refused before
// anything walks it: no stack is spent per level, the caller gets one clear
// error and the client stays connected. Replies nested as deep as real
// records ever are still read.
TEST(BackendAPI, AReplyNestedTooDeeplyIsRefusedWithOneClearError)
{
    Backend backend;
    // Builds a text with the given number of levels; two levels of "[" around "1" give "[[1]]".
    const auto nested = [](std::size_t levels, const std::string& open, const std::string& inner,
                           const std::string& close)
    {
        std::string text;
        text.reserve(levels * (open.size() + close.size()) + inner.size());
        for (std::size_t i = 0; i < levels; ++i)
            text += open;
        text += inner;
        for (std::size_t i = 0; i < levels; ++i)
            text += close;
        return text;
    };
    // As it ends in "}", a field can be added by cutting off that last character and closing the
    // object again. The replies below are made this way so that only their depth sets them apart
    // from a good record.
    const std::string user = json{{"id", backend.ann.id}, {"username", "ann"}, {"email", "ann@example.com"}}.dump();
    // The user record with one more field whose value is `levels` deep: the
    // whole reply is one level deeper.
    const auto userWith = [&](std::size_t levels)
    { return user.substr(0, user.size() - 1) + R"(,"extra":)" + nested(levels, "[", "1", "]") + "}"; };
    // Built from the client's own constant, so the test follows when the bound is changed.
    const std::string refused = "Reply nested deeper than " + std::to_string(BackendAPI::maxReplyDepth) + " levels";

    // The object itself is one level, so a field of maxReplyDepth levels goes one past the bound
    // and a field one shallower meets it exactly. Brackets that are never closed must give the
    // depth error and not a syntax error. Those inside a string are text and do not count.
    const struct
    {
        const char* name;
        std::string body;
        bool read; // the reply is within the bound
    } replies[] = {
        {"arrays 100 000 deep", nested(100000, "[", "", "]"), false},
        {"objects 100 000 deep", nested(100000, R"({"a":)", "1", "}"), false},
        {"100 000 brackets never closed", std::string(100000, '['), false},
        {"a record with one field 100 000 deep", userWith(100000), false},
        {"a record one level past the bound", userWith(BackendAPI::maxReplyDepth), false},
        {"a record as deep as the bound", userWith(BackendAPI::maxReplyDepth - 1), true},
        {"brackets inside strings", user.substr(0, user.size() - 1) + R"(,"extra":")" + std::string(100000, '[') + R"("})",
         true},
    };
    const struct
    {
        const char* name;
        const char* method;
        const char* path;
        std::function<Outcome(TestAPI&)> call;
    } functions[] = {
        {"getCurrentUser", "GET", "/api/v1/user", [](TestAPI& api) { return outcomeOf(api.getCurrentUser()); }},
        {"getCaptureJobList", "GET", "/api/v1/jobs", [](TestAPI& api) { return outcomeOf(api.getCaptureJobList()); }},
        {"getJSON of any JSON", "GET", "/api/v1/user",
         [](TestAPI& api) { return outcomeOf(api.getJSONOn("user")); }},
        {"the connection check", "GET", "/api/v1/connection_check",
         [](TestAPI& api) { return outcomeOf(api.checkConnectionNow()); }},
    };
    // One client serves all the cases, because none of them may disturb its state.
    auto api = backend.client();
    for (const auto& function : functions)
        for (const auto& reply : replies)
        {
            SCOPED_TRACE(std::string(function.name) + ", " + reply.name);
            backend.fault({{"method", function.method}, {"path", function.path}, {"status", 200}, {"body", reply.body}});
            LogLines log;
            const Outcome outcome = function.call(*api);
            const bool checks = std::string(function.name) == "the connection check";
            // The replies within the bound are user records, not job lists, so for this function
            // the outcome of reading them is left open.
            const bool listOfJobs = std::string(function.name) == "getCaptureJobList";
            if (checks)
            {
                EXPECT_TRUE(outcome.succeeded) << "the check swallows what it cannot read: " << outcome.what;
            }
            else if (!reply.read)
            {
                EXPECT_FALSE(outcome.succeeded);
                EXPECT_EQ(outcome.httpStatus, -1) << "the reply was accepted, then not read";
                EXPECT_EQ(outcome.what, refused);
            }
            else if (!listOfJobs)
            {
                EXPECT_TRUE(outcome.succeeded) << outcome.what;
            }
            // The state follows the reply's status, which was 200. A reply that is then refused
            // for its depth must not look like a lost connection, and must not be logged as one.
            EXPECT_EQ(api->getConnectionStatus(), Status::Connected);
            EXPECT_TRUE(clientLines(log).empty()) << ::testing::PrintToString(clientLines(log));
        }
}

TEST(BackendAPI, AStormOf409sLogsOneLineAndKeepsMemoryFlat)
{
    Backend backend;
    auto api = backend.client();
    const auto recordsBefore = backend.records();
    backendAPI::UpdateRequest stale;
    stale.userLibraryRoot = {rootOf(backend.ann.id, 7)}; // the stored counter is 1

    LogLines log;
    // Memory is first measured after 100 updates, when buffers and caches have reached their usual
    // size. The growth then covers the remaining 900.
    constexpr int updates = 1000;
    constexpr int warmUp = 100;
    std::size_t baseline = 0;
    int conflicts = 0;
    for (int i = 0; i < updates; ++i)
    {
        if (i == warmUp)
            baseline = memoryInUse();
        const auto outcome = outcomeOf(api->bulkUpdate(stale));
        conflicts += outcome.httpStatus == 409 ? 1 : 0;
    }
    // Subtracted as signed numbers because the memory in use may also shrink, which would wrap to
    // a huge value in std::size_t.
    const auto growth = static_cast<std::int64_t>(memoryInUse()) - static_cast<std::int64_t>(baseline);

    EXPECT_EQ(conflicts, updates);
    EXPECT_EQ(backend.records(), recordsBefore);
    const auto lines = clientLines(log);
    // The first 409 moves the state from OK to HTTPError and is logged; the 999 after it find the
    // state already there.
    EXPECT_EQ(lines, std::vector{httpStatusLine(409)});
    // 2 << 20 is 2 MiB. Spread over 900 updates this allows little more than 2 KiB each, so
    // keeping even a small record per failure would be noticed.
    EXPECT_LT(growth, 2 << 20);
    std::printf("FIGURE 409-storm: %d updates, %zu log lines, %lld KiB growth\n", updates, lines.size(),
                static_cast<long long>(growth / 1024));
}

//==============================================================================
TEST(BackendAPIConcurrency, EightCallersInterleaveRequestsWithTokenAndAddressChanges)
{
    Backend first;
    Backend second;
    TestAPI api(first.standin.baseUrl(), userAgent);
    const std::string origins[] = {first.standin.baseUrl(), second.standin.baseUrl()};
    const std::optional<std::string> tokens[] = {first.ann.token, second.ann.token, std::nullopt};

    // Eight callers with 200 requests each make 1600, the number that both counts at the end are
    // measured against.
    constexpr int callers = 8;
    constexpr int requestsEach = 200;
    std::atomic<int> accepted{0}, unauthorized{0}, other{0};
    std::atomic<bool> done{false};
    // The user interface polls the summaries meanwhile.
    std::thread poller(
        [&]
        {
            while (!done.load())
            {
                (void)api.isConnected();
                (void)api.getConnectionStatus();
                // Called from a thread of its own alongside the callers. It must not add a check
                // while the test runs, as the final count has room for construction's only.
                api.periodicUpdate();
                std::this_thread::sleep_for(1ms);
            }
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::vector<Future<json>> futures;
                for (int i = 0; i < requestsEach; ++i)
                {
                    // Each caller changes the address eight times, at a point that depends on its
                    // number. As 25 is odd, successive changes alternate: caller 0 picks the first
                    // origin at i = 0 and the second at i = 25.
                    if (i % 25 == t % 5)
                        api.setBaseURL(origins[(i + t) % 2]);
                    // Also eight times per caller, going round the three entries in turn. The
                    // empty one is not an error here, since the connection check is answered
                    // without a token too.
                    if (i % 25 == 12)
                        api.setAuthToken(tokens[(i + t) % 3]);
                    futures.push_back(api.getJSONOn("connection_check"));
                }
                // The futures are awaited only after all 200 are queued, so that the callers'
                // requests really mix in the queue.
                for (auto& future : futures)
                {
                    const auto outcome = outcomeOf(std::move(future));
                    if (outcome.succeeded)
                        ++accepted;
                    else if (outcome.httpStatus == 401) // a token meets the other stand-in
                        ++unauthorized;
                    else
                        ++other;
                }
            });
    // The poller is stopped only after the callers have ended, so it reads the state throughout
    // their run.
    for (auto& thread : threads)
        thread.join();
    done.store(true);
    poller.join();

    // Nothing may end in any other way, such as a time-out or a request sent to half-changed
    // settings.
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(accepted.load() + unauthorized.load(), callers * requestsEach);
    EXPECT_GT(accepted.load(), 0);
    const auto checks =
        first.requests("connection_check").size() + second.requests("connection_check").size();
    EXPECT_EQ(checks, static_cast<std::size_t>(callers * requestsEach + 1)); // and construction's
}

// Destroys a client with one request in flight and many waiting, and expects each future to end.
// One left open would block its caller for good.
TEST(BackendAPIConcurrency, DestructionSettlesEveryQueuedRequest)
{
    Backend backend;
    // A peer that never answers: it holds the connection until the client lets go.
    LoopbackResponder silent(
        [](int socket, const std::string&)
        {
            char c;
            // recv returns 0 or less once the client has closed the connection, which also lets
            // this thread end.
            while (::recv(socket, &c, 1, 0) > 0)
            {
            }
        });
    auto api = backend.client();
    api->setBaseURL(silent.origin() + "/api/v1");
    std::vector<Future<backendAPI::CurrentUserResponse>> futures;
    for (int i = 0; i < 50; ++i)
        futures.push_back(api->getCurrentUser());
    // Continuations attached from other threads run wherever the futures settle.
    std::atomic<int> settled{0};
    // These futures have continuations attached before the client goes. The counter sits in
    // finally because the requests are rejected and then is passed over.
    std::vector<Future<void>> counted;
    for (int i = 0; i < 50; ++i)
        counted.push_back(
            api->getCurrentUser().then([&](backendAPI::CurrentUserResponse) {}).finally([&] { ++settled; }));
    // Waits until the first request has reached the peer, so that one is truly in flight when the
    // client is destroyed. The deadline makes a failure out of what would otherwise be an endless
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (silent.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // One and not a hundred: the client sends its requests one after another, and the others are
    // still in its queue.
    ASSERT_EQ(silent.requests().size(), 1u);

    const auto begin = std::chrono::steady_clock::now();
    // Destruction has to break off the request that waits for the peer, as no reply will ever
    // come, and to reject the 99 behind it.
    api.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

    // Read directly after the client is gone: the continuations must have run by the time the
    // destructor returns, not some time later.
    EXPECT_EQ(settled.load(), 50);
    const auto inFlight = outcomeOf(std::move(futures[0]));
    // Only the request in flight ends as a cancelled one with an HTTP error text. Those that were
    // never sent get the plain "Shutting down".
    EXPECT_EQ(inFlight.networkError, 16);
    EXPECT_EQ(inFlight.what, "NetworkError 16: REQUEST_CANCELLED: getJSON failed: ");
    for (std::size_t i = 1; i < futures.size(); ++i)
    {
        const auto queued = outcomeOf(std::move(futures[i]));
        EXPECT_FALSE(queued.succeeded);
        EXPECT_EQ(queued.what, "Shutting down");
    }
    // The rejection reaches the end of each chain unchanged through then and finally.
    for (auto& future : counted)
        EXPECT_EQ(outcomeOf(std::move(future)).what, "Shutting down");
}

} // namespace backendAPITest

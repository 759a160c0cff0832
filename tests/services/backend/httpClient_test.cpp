// The HTTP layer under the backend client: what goes on the wire, and the
// guards that keep credentials at the configured origin.

#include "services/backend/httpClient.h"

#include "networkTestSupport.h"
#include "support/backendStandin.h"
#include "support/requireTool.h"
#include "support/testCertificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace httpClientTest
{
namespace http = backendAPI::http;
using backendTest::LoopbackResponder;
using backendTest::ScopedEnvironment;

namespace
{
// Content-Length matches the two bytes of the body, so the client knows where the reply ends
// without waiting for the connection to close.
const std::string emptyObjectReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Sets only the method and the address; headers, body, limits and callbacks keep the defaults of
// Request, and each test fills in what it needs.
http::Request requestTo(std::string url, http::Method method = http::Method::Get)
{
    http::Request request;
    request.method = method;
    request.url = std::move(url);
    return request;
}

bool contains(const std::string& text, const std::string& part)
{
    // The search is case sensitive, so header names are checked in the exact spelling the test
    // gives.
    return text.find(part) != std::string::npos;
}
} // namespace

// Several libcurl codes share one number, so the mapping cannot be reversed; the curlCode in a
// reply is what tells them apart. The rows for 1000 cover the fallback, and other tests here rely
// on it for refused headers and oversized bodies.
TEST(HttpClient, NetworkErrorCodesComeFromOneTable)
{
    const std::pair<CURLcode, std::int32_t> table[] = {
        {CURLE_OK, 0},
        {CURLE_COULDNT_CONNECT, 1},
        {CURLE_GOT_NOTHING, 2},
        {CURLE_COULDNT_RESOLVE_HOST, 3},
        {CURLE_FAILED_INIT, 4},
        {CURLE_OUT_OF_MEMORY, 4},
        {CURLE_URL_MALFORMAT, 5},
        {CURLE_RECV_ERROR, 6},
        {CURLE_SEND_ERROR, 7},
        {CURLE_OPERATION_TIMEDOUT, 8},
        {CURLE_COULDNT_RESOLVE_PROXY, 9},
        {CURLE_SSL_CONNECT_ERROR, 10},
        {CURLE_SSL_CERTPROBLEM, 11},
        {CURLE_PEER_FAILED_VERIFICATION, 12},
        {CURLE_SSL_CACERT_BADFILE, 13},
        // every other TLS failure
        {CURLE_SSL_ENGINE_NOTFOUND, 14},
        {CURLE_SSL_ENGINE_SETFAILED, 14},
        {CURLE_SSL_CIPHER, 14},
        {CURLE_USE_SSL_FAILED, 14},
        {CURLE_SSL_ENGINE_INITFAILED, 14},
        {CURLE_SSL_SHUTDOWN_FAILED, 14},
        {CURLE_SSL_CRL_BADFILE, 14},
        {CURLE_SSL_ISSUER_ERROR, 14},
        {CURLE_SSL_PINNEDPUBKEYNOTMATCH, 14},
        {CURLE_SSL_INVALIDCERTSTATUS, 14},
        {CURLE_SSL_CLIENTCERT, 14},
        {CURLE_UNSUPPORTED_PROTOCOL, 15},
        {CURLE_ABORTED_BY_CALLBACK, 16},
        {CURLE_TOO_MANY_REDIRECTS, 17},
        // anything else
        {CURLE_WRITE_ERROR, 1000},
        {CURLE_PARTIAL_FILE, 1000},
        {CURLE_HTTP2, 1000},
        {CURLE_BAD_FUNCTION_ARGUMENT, 1000},
        {CURLE_FILESIZE_EXCEEDED, 1000},
        {CURLE_WEIRD_SERVER_REPLY, 1000},
    };
    for (const auto& [code, expected] : table)
        EXPECT_EQ(http::networkErrorCode(code), expected) << curl_easy_strerror(code);
}

TEST(HttpClient, EachMethodSendsItsRequestLineHeadersAndBodyAsAsked)
{
    // One peer serves all the cases and keeps the requests it received, which is why the loop
    // expects i + 1 of them after each round.
    LoopbackResponder peer(LoopbackResponder::reply(emptyObjectReply));
    // 1536 * 1024 is 1572864 bytes, the number the expected length header spells out; change both
    // together.
    const std::string bigBody(1536 * 1024, 'b'); // beyond where libcurl would add "Expect: 100-continue"
    struct Case
    {
        const char* label;
        http::Method method;
        // nullopt means that no body was given. A POST must then still announce a length of 0,
        // while a GET or HEAD announces none.
        std::optional<std::string> body;
        std::string requestLine;
        std::string lengthHeader; // "" when none may be sent
    };
    const Case cases[] = {
        {"GET", http::Method::Get, std::nullopt, "GET /api/v1/x HTTP/1.1\r\n", ""},
        {"GET carrying a body", http::Method::Get, std::string(R"({"a":1})"), "GET /api/v1/x HTTP/1.1\r\n",
         "Content-Length: 7\r\n"},
        {"POST", http::Method::Post, std::string("hello"), "POST /api/v1/x HTTP/1.1\r\n",
         "Content-Length: 5\r\n"},
        {"POST without a body", http::Method::Post, std::nullopt, "POST /api/v1/x HTTP/1.1\r\n",
         "Content-Length: 0\r\n"},
        {"POST of a large body", http::Method::Post, bigBody, "POST /api/v1/x HTTP/1.1\r\n",
         "Content-Length: 1572864\r\n"},
        {"HEAD", http::Method::Head, std::nullopt, "HEAD /api/v1/x HTTP/1.1\r\n", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        auto request = requestTo(peer.origin() + "/api/v1/x", c.method);
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"}};
        request.userAgent = "GravelumeClient/v2.3.1";
        request.body = c.body;
        const auto reply = http::perform(request);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.networkError, 0);
        // The peer sends the same reply to a HEAD, two body bytes included, and the client must
        // not hand those on as a body.
        EXPECT_EQ(reply.body, c.method == http::Method::Head ? "" : "{}");

        const auto sent = peer.requests();
        // A fatal check, because the next line takes the last element and needs the list not to be
        // empty.
        ASSERT_EQ(sent.size(), i + 1);
        const std::string& raw = sent.back();
        const auto headEnd = raw.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << raw;
        // Keeps the line break that ends the last header. The checks below look for a break on
        // both sides of a header, and would otherwise miss one that happened to come last.
        const std::string head = raw.substr(0, headEnd + 2);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(head.rfind(c.requestLine, 0), 0u) << head;
        EXPECT_TRUE(contains(head, "\r\nContent-Type: application/json\r\n")) << head;
        EXPECT_TRUE(contains(head, "\r\nAuthorization: Bearer t0ken\r\n")) << head;
        EXPECT_TRUE(contains(head, "\r\nUser-Agent: GravelumeClient/v2.3.1\r\n")) << head;
        EXPECT_FALSE(contains(head, "Expect:")) << head;
        if (c.lengthHeader.empty())
        {
            EXPECT_FALSE(contains(head, "Content-Length")) << head;
        }
        else
        {
            // The expected text ends in a line break, so a length of 5 cannot be mistaken for the
            // start of 50.
            EXPECT_TRUE(contains(head, c.lengthHeader)) << head;
        }
        // The head ends in a four-byte separator, and what follows must be the body byte for byte,
        // the large one included. A method without a body must leave nothing there.
        EXPECT_EQ(raw.substr(headEnd + 4), c.method == http::Method::Head ? "" : c.body.value_or("")) << head;
    }
}

TEST(HttpClient, ARedirectComesBackAsItsStatusAndIsNeverFollowed)
{
    // Has to exist before the other responder, whose Location header contains its address.
    LoopbackResponder elsewhere(LoopbackResponder::reply(emptyObjectReply));
    LoopbackResponder origin(LoopbackResponder::reply(
        "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.origin() + "/steal\r\nContent-Length: 0\r\n\r\n"));
    auto request = requestTo(origin.origin() + "/api/v1/user");
    request.headers = {{"Authorization", "Bearer secret"}};
    const auto reply = http::perform(request);
    EXPECT_EQ(reply.status, 302);
    // An unfollowed redirect counts as a complete reply, not as a network error; the caller has to
    // look at the status.
    EXPECT_EQ(reply.networkError, 0);
    EXPECT_EQ(origin.requests().size(), 1u);
    // The request carried a bearer token, so even one request arriving here would mean that the
    // token had left the origin it was meant for.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, PlainHttpReachesLoopbackHostsOnlyAndNeverThroughAProxy)
{
    // The entries are hosts without scheme or port, with IPv6 in brackets. The whole 127 block
    // counts, and other spellings of ::1 count as well. 127.example and localhost.x are ordinary
    // names that merely begin like loopback ones, so comparing prefixes would be wrong.
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true},    {"127.255.0.9", true}, {"localhost", true},    {"LocalHost", true},
        {"[::1]", true},        {"[0:0::1]", true},    {"128.0.0.1", false},   {"10.0.0.1", false},
        {"127.example", false}, {"[::2]", false},      {"localhost.x", false}, {"", false},
        {"example.com", false}, {"[::ffff:1]", false}, {"1.127.0.0", false},
    };
    for (const auto& [host, loopback] : hosts)
        EXPECT_EQ(http::isLoopbackHost(host), loopback) << host;

    // Refused before anything is resolved or connected: no time passes.
    for (const char* url : {"http://backend.gravelume.invalid/api/v1/user", "http://10.255.255.1/api/v1/user",
                            "ftp://127.0.0.1/x", "file:///etc/passwd"})
    {
        // The one-second limit separates a refusal from a connection attempt, which to an
        // unreachable address could hang much longer. The steady clock is used because it cannot
        // jump when the system time is set.
        const auto begin = std::chrono::steady_clock::now();
        const auto reply = http::perform(requestTo(url));
        EXPECT_EQ(reply.curlCode, CURLE_UNSUPPORTED_PROTOCOL) << url;
        EXPECT_EQ(reply.networkError, 15) << url;
        // Status 0 means that no HTTP reply was received; the reason is in the error fields.
        EXPECT_EQ(reply.status, 0) << url;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1)) << url;
    }

    // A proxy in the environment (nobody listens there) is not used for a
    // loopback origin, so a local backend's token never passes through it.
    LoopbackResponder peer(LoopbackResponder::reply(emptyObjectReply));
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(backendTest::closedLoopbackPort());
    // An exemption list would keep loopback hosts away from the proxy by itself, and the loop
    // below would then pass without proving anything about the client.
    ScopedEnvironment noProxyLower("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
    // libcurl reads http_proxy in lower case only, and ALL_PROXY as the fallback for any scheme,
    // so both routes to a proxy are covered.
    ScopedEnvironment proxy("http_proxy", deadProxy.c_str()), allProxy("ALL_PROXY", deadProxy.c_str());
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
        const auto reply =
            http::perform(requestTo("http://" + host + ":" + std::to_string(peer.port()) + "/x"));
        EXPECT_EQ(reply.status, 200) << host;
        EXPECT_EQ(reply.networkError, 0) << host;
    }
    // Both requests arrived at the peer itself, one for each spelling of the host.
    EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(HttpClient, OnlyAddressesThatRequestsWouldReachArePermitted)
{
    // Here whole addresses are judged: https is allowed to any host, plain http only to loopback,
    // and other schemes not at all. The scheme may be in capitals but must be present, and a host
    // must follow it. 127.0.0.1.example.org is a name under example.org, so the host has to be
    // compared as a whole, and a line break anywhere in the address rules it out.
    const std::pair<const char*, bool> addresses[] = {
        {"https://backend.example.org/api/v1", true},
        {"HTTPS://backend.example.org", true},
        {"https://10.0.0.1:8443/api/v1", true},
        {"http://127.0.0.1:8123/api/v1", true},
        {"http://127.1.2.3", true},
        {"http://localhost:8123/api/v1", true},
        {"http://[::1]:8123/api/v1", true},
        {"http://example.org", false},
        {"http://10.0.0.1/api/v1", false},
        {"http://127.0.0.1.example.org/api/v1", false},
        {"http://[::ffff:127.0.0.1]/api/v1", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"backend.example.org/api/v1", false},
        {"https://", false},
        {"https://backend.example.org/api\r\nX-Injected: 1", false},
        {"", false},
    };
    for (const auto& [url, permitted] : addresses)
        EXPECT_EQ(http::isPermittedURL(url), permitted) << url;
}

TEST(HttpClient, AReplyBodyBeyondItsBoundStopsTheTransfer)
{
    // An endless body: the peer writes until the client hangs up.
    LoopbackResponder endless(
        [](int socket, const std::string&)
        {
            // A failed send is how the peer learns that the client has hung up.
            if (!LoopbackResponder::send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"))
                return;
            const std::string chunk(65536, 'x');
            // 16000 chunks of 65536 bytes make 1048576000, more than the announced length, so the
            // loop can supply the full body yet still ends if the client never stops.
            for (int i = 0; i < 16000 && LoopbackResponder::send(socket, chunk); ++i)
            {
            }
        });
    auto request = requestTo(endless.origin() + "/x");
    // 1 << 20 is 1048576 bytes, a small part of the announced billion.
    request.maxBodyBytes = 1 << 20;
    const auto reply = http::perform(request);
    // bodyTooLarge is what sets this case apart. The libcurl code is the general write error,
    // which a refusing body callback produces too, and it maps to the fallback number 1000.
    EXPECT_TRUE(reply.bodyTooLarge);
    EXPECT_EQ(reply.curlCode, CURLE_WRITE_ERROR);
    EXPECT_EQ(reply.networkError, 1000);
    // The status line came before the body was cut off, so a status of 200 alone does not prove
    // that a reply is complete.
    EXPECT_EQ(reply.status, 200);
    // The part received up to the bound is dropped, so a caller cannot take a truncated body for a
    // whole one.
    EXPECT_TRUE(reply.body.empty());

    // At the bound exactly, the body passes; one byte over, it does not.
    LoopbackResponder thousand(
        LoopbackResponder::reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'y')));
    // Assigning a fresh request also resets the bound set above.
    request = requestTo(thousand.origin() + "/x");
    request.maxBodyBytes = 1000;
    auto atBound = http::perform(request);
    EXPECT_FALSE(atBound.bodyTooLarge);
    EXPECT_EQ(atBound.body, std::string(1000, 'y'));
    request.maxBodyBytes = 999;
    EXPECT_TRUE(http::perform(request).bodyTooLarge);
}

// Header names and values are checked before anything is sent: a line break in either would start
// a new header or even a second request. A colon in the name would move the border between name
// and value, and a NUL byte would end the text early in C code.
TEST(HttpClient, HeaderTextWithLineBreaksIsNeverSent)
{
    LoopbackResponder peer(LoopbackResponder::reply(emptyObjectReply));
    // The explicit length of 10 counts the NUL byte and the y after it; without it the string
    // would stop after Bearer x and be a valid header.
    const std::vector<std::pair<std::string, std::string>> smuggling[] = {
        {{"Authorization", "Bearer x\r\nX-Injected: 1"}},
        {{"Authorization", "Bearer x\nGET /other HTTP/1.1"}},
        {{"X-A\r\nX-B", "1"}},
        {{"X-A: b", "1"}},
        {{"Authorization", std::string("Bearer x\0y", 10)}},
    };
    for (const auto& headers : smuggling)
    {
        auto request = requestTo(peer.origin() + "/x");
        request.headers = headers;
        const auto reply = http::perform(request);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.networkError, 1000);
    }
    // The user agent has its own field, so it needs the same check separately from the header
    // list.
    auto request = requestTo(peer.origin() + "/x");
    request.userAgent = "Gravelume\r\nX-Injected: 1";
    EXPECT_EQ(http::perform(request).networkError, 1000);
    // Looked at once at the end, this covers all the attempts above, the user agent included. An
    // error alone would not prove that nothing went out.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, CallbacksTakeTheBodyAndCanStopTheTransfer)
{
    // Large enough to arrive in several pieces, since libcurl by default hands over at most 16 KB
    // per write call.
    const std::string body(300000, 'z');
    LoopbackResponder peer(LoopbackResponder::reply(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));

    // Streamed: the chunks make the body, none of it stays in the reply.
    std::string streamed;
    int chunks = 0;
    std::uint64_t lastDownloaded = 0;
    auto request = requestTo(peer.origin() + "/x");
    // Returning true asks for more data. The chunk is only a view, so its bytes are copied here
    // and not kept by reference.
    request.onBodyData = [&](std::string_view chunk)
    {
        streamed.append(chunk);
        ++chunks;
        return true;
    };
    request.onProgress = [&](const http::Progress& progress)
    {
        // The count may repeat between calls but must not go backwards.
        EXPECT_GE(progress.downloaded, lastDownloaded);
        lastDownloaded = progress.downloaded;
        return true;
    };
    auto reply = http::perform(request);
    EXPECT_EQ(reply.status, 200);
    // With a body callback set, the reply carries no body, so the callback is the only place where
    // the data can be collected.
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(streamed, body);
    EXPECT_GT(chunks, 1);

    // The progress callback stops it before a status arrives.
    request = requestTo(peer.origin() + "/x");
    // Refusing on the first call ends the transfer early, and the error is the abort code 16,
    // distinct from a timeout or a lost connection.
    request.onProgress = [](const http::Progress&) { return false; };
    reply = http::perform(request);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.curlCode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(reply.networkError, 16);

    // The sink refuses: the transfer stops as a failed write.
    request = requestTo(peer.origin() + "/x");
    // A refusal by the sink shares its libcurl code with the size bound, but here the caller made
    // the decision itself.
    request.onBodyData = [](std::string_view) { return false; };
    EXPECT_EQ(http::perform(request).curlCode, CURLE_WRITE_ERROR);

    // A callback's exception comes back out of perform, not through libcurl.
    request = requestTo(peer.origin() + "/x");
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a callback returning bool.
    request.onBodyData = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
    try
    {
        http::perform(request);
        // Reached only if perform returns normally; without this line a swallowed exception would
        // let the test pass.
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "disk full");
    }
}

TEST(HttpClient, CertificatesAreAlwaysVerifiedAgainstTheChosenAuthorities)
{
    // The test certificates depend on the openssl program, so this check has to come before they
    // are created.
    REQUIRE_TOOL(testSupport::haveProgram("openssl"), "openssl");
    testSupport::TestCertificates certificates;
    // A second, unrelated authority: its file is valid but did not sign the server's certificate,
    // which separates a wrong authority from an unreadable file.
    testSupport::TestCertificates stranger("Some Other CA");
    testSupport::StandinOptions tls;
    tls.tlsCert = certificates.serverCert;
    tls.tlsKey = certificates.serverKey;
    testSupport::BackendStandin standin(tls);
    const std::string url = standin.baseUrl() + "/connection_check";
    // Reaches the same server under another name, so the only thing that differs from the first
    // case is the name to be matched.
    const std::string byName =
        "https://localhost:" + std::to_string(standin.port()) + "/api/v1/connection_check";

    struct Case
    {
        const char* label;
        std::string url;
        // An empty path selects the system's authorities, and a given path is used in their place.
        std::string caFile;
        std::int32_t status;
        std::int32_t networkError;
    };
    // Only the first case may succeed. Error 12 is a certificate that was received but not
    // accepted, whether for its issuer or its host name. Error 13 is an authority file that cannot
    // be loaded, and the client must fail then and not fall back to the system's authorities.
    const Case cases[] = {
        {"our authority", url, certificates.caFile, 200, 0},
        {"the system's authorities", url, "", 0, 12},
        {"another authority", url, stranger.caFile, 0, 12},
        {"an authority file that is not there", url, certificates.caFile + ".missing", 0, 13},
        {"a host name the certificate does not name", byName, certificates.caFile, 0, 12},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto request = requestTo(c.url);
        request.caFile = c.caFile;
        const auto reply = http::perform(request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.networkError, c.networkError) << curl_easy_strerror(reply.curlCode);
        // The body is compared only after a successful exchange; the refused cases are fully
        // described by status 0 and their error number.
        if (c.status == 200)
        {
            EXPECT_EQ(reply.body, R"({"status":"ok"})");
        }
    }
}

} // namespace httpClientTest

#pragma once

// Our thin layer over libcurl: one synchronous request, made on the calling
// thread with an easy handle of its own. Nothing (connections, cookies, DNS
// answers, TLS sessions) carries over from one request to the next, and two
// threads never share anything but libcurl's one-time initialisation, so a
// queue or a worker pool may call perform from any number of threads.
//
// Credentials must reach only the origin they were meant for, so every
// request, whatever its caller asks:
//  - never follows a redirect: a 3xx comes back as its status;
//  - speaks https, or http only when the host is a loopback address (a local
//    test backend): anything else fails with UNSUPPORTED_PROTOCOL before a
//    byte is sent, and a loopback request never goes through a proxy;
//  - verifies the server's certificate and host name; there is no switch to
//    turn that off, only the choice of which authorities to trust;
//  - is never logged: no URL, header or body reaches the log from here;
//  - is not sent at all when a header name or value (the token, say) or the
//    user agent holds a line break, which could smuggle in further headers
//    (BAD_FUNCTION_ARGUMENT, network error 1000).
//
// Streaming a download into a file, sending a file, stopping a transfer
// (progress callback) and running requests on a pool fit on top: onBodyData
// takes the body chunk by chunk, filePart streams a file as the body,
// onProgress may stop the transfer at any time.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backendAPI::http
{

enum class Method
{
    Get,
    Post,
    Head,
};

struct Progress
{
    // Totals are 0 while unknown.
    std::uint64_t downloaded = 0;
    std::uint64_t downloadTotal = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t uploadTotal = 0;
};

// A file sent as the one part of a multipart/form-data body. libcurl reads
// the file as the body goes out; it is never held in memory.
struct FilePart
{
    std::string name;        // the form field ("file")
    std::string filePath;    // the local file whose bytes are sent
    std::string fileName;    // the name the receiver sees, in place of the local one
    std::string contentType; // of the part
};

struct Request
{
    Method method = Method::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // name, value; in this order
    std::string userAgent;
    // Sent with its length, for any method: a Get with a body stays a GET on
    // the request line (the bulk fetch). Empty: no body.
    std::optional<std::string> body;
    // A Post with this set sends the file as a multipart body (body unused).
    // A file that cannot be read fails the request before anything is sent.
    std::optional<FilePart> filePart;
    // Accept-Encoding, such as "deflate, gzip"; a reply in an encoding that
    // libcurl supports is decoded before onBodyData sees it. Empty: none sent.
    std::string acceptEncoding;
    // Bounds the whole exchange (connecting, sending, receiving); 0: no bound.
    std::int32_t timeoutMs = 0;
    // Bounds connecting alone; 0: libcurl's default (300 s).
    std::int32_t connectTimeoutMs = 0;
    // A transfer that moves fewer than lowSpeedBytesPerSecond for
    // lowSpeedSeconds in a row is abandoned (OPERATION_TIMEDOUT): a stalled
    // peer cannot hold it for ever, however long a healthy transfer takes.
    // 0 in either: no such bound.
    std::int32_t lowSpeedBytesPerSecond = 0;
    std::int32_t lowSpeedSeconds = 0;
    // PEM file of the certificate authorities to trust instead of the
    // system's store (tests, users behind an inspecting proxy). Empty: the system's.
    std::string caFile;
    // Where the body of a 200 reply goes, chunk by chunk; returning false
    // stops the transfer (WRITE_ERROR). The body of any other status is not
    // content (an error page): it goes into Response::body as without this.
    // Unset: every body into Response::body, at most maxBodyBytes of it.
    std::function<bool(std::string_view chunk)> onBodyData;
    std::size_t maxBodyBytes = 64u << 20;
    // Called as the transfer proceeds and, while it waits, about once a
    // second; returning false stops it (ABORTED_BY_CALLBACK, network error 16).
    std::function<bool(const Progress&)> onProgress;
};

struct Response
{
    std::int32_t status = 0; // 0: no status line arrived
    std::string body;        // empty when onBodyData took it
    CURLcode curlCode = CURLE_OK;
    std::int32_t networkError = 0; // networkErrorCode(curlCode)
    // The body outgrew maxBodyBytes: the transfer was stopped (curlCode is
    // CURLE_WRITE_ERROR) and the body dropped.
    bool bodyTooLarge = false;
    // The body's length as the reply announced it (Content-Length, before
    // any decoding); -1 when it announced none.
    std::int64_t announcedBodyBytes = -1;
    // Body bytes that arrived, counted as announced (before decoding).
    std::uint64_t receivedBodyBytes = 0;
};

// Performs the request on this thread. Failures of the exchange are reported
// in the response, never thrown; what onBodyData or onProgress throw stops the
// transfer and is rethrown here, once the handle is released.
Response perform(const Request& request);

// The one translation of libcurl's codes into the network error codes that
// the backend client reports (0 for CURLE_OK, 1000 for anything unnamed).
std::int32_t networkErrorCode(CURLcode code);

// True for "localhost", 127.0.0.0/8 and [::1]: hosts that plain http may reach.
bool isLoopbackHost(std::string_view host);

// True for an address that perform would send to: an absolute https URL with
// a host, or an http one whose host is a loopback host. For addresses that a
// user types and that later receive credentials (a debug backend), checked
// before they are accepted.
bool isPermittedURL(const std::string& url);

} // namespace backendAPI::http

/*
 * Runs one HTTP request to its end on the calling thread, through a libcurl handle made for it
 * alone. perform checks the header text, configure puts the request's settings on the handle, and
 * while libcurl runs it calls onWrite and onTransferInfo, which share the request and response
 * through a Transfer. Setup and network failures come back in the Response; an exception from a
 * caller's callback is rethrown instead. configure holds the protocols to the same rule as
 * isPermittedURL: https anywhere, plain http only to a loopback host.
 */
#include "services/backend/httpClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

namespace backendAPI::http
{
namespace
{
// curl_global_init is not safe to race with itself or with easy handles being
// made, and is needed once per process; it is never undone (other code in the
// process may still use libcurl while static objects are destroyed).
CURLcode initialiseCurlOnce()
{
    // The first result is kept for the life of the process: after a failure each later request
    // fails with the same code, with no second attempt.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// What the C callbacks reach through their user pointer. It holds references, so the request and
// response must outlive the transfer.
struct Transfer
{
    const Request& request;
    Response& response;
    CURL* handle = nullptr;
    std::exception_ptr callbackError;
    // Known at the first body byte: whether the body goes to onBodyData.
    std::optional<bool> bodyIsContent;
};

bool bodyIsContent(Transfer& transfer)
{
    if (!transfer.bodyIsContent)
    {
        // Only a 200 streams to onBodyData. The body of a 404, say, is collected in response.body,
        // so an error text never ends up in the caller's content. The answer is kept for the later
        // chunks.
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        transfer.bodyIsContent = status == 200;
    }
    return *transfer.bodyIsContent;
}

// libcurl is C: nothing may be thrown through it. A callback's exception stops
// the transfer and is rethrown once perform has returned.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.request.onBodyData && bodyIsContent(transfer))
    {
        try
        {
            // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR,
            // which networkErrorCode reports as 1000.
            return transfer.request.onBodyData(std::string_view(data, bytes)) ? bytes : 0;
        }
        catch (...)
        {
            transfer.callbackError = std::current_exception();
            return 0;
        }
    }
    auto& body = transfer.response.body;
    // Compares with the room left, as body.size() + bytes could overflow. With a limit of 10 and 8
    // bytes held, a chunk of 3 exceeds the 2 left: the transfer stops and none of the chunk is
    // added.
    if (bytes > transfer.request.maxBodyBytes - std::min(body.size(), transfer.request.maxBodyBytes))
    {
        transfer.response.bodyTooLarge = true;
        return 0;
    }
    body.append(data, bytes);
    return bytes;
}

int onTransferInfo(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                   curl_off_t uploaded)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // Negative counts become 0 before the cast, which would otherwise turn them into huge unsigned
    // values.
    const auto count = [](curl_off_t n) { return static_cast<std::uint64_t>(std::max<curl_off_t>(n, 0)); };
    try
    {
        // libcurl passes each total before its current count; Progress takes them the other way
        // round.
        const Progress progress{count(downloaded), count(downloadTotal), count(uploaded), count(uploadTotal)};
        // A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, reported as 16.
        return transfer.request.onProgress(progress) ? 0 : 1;
    }
    catch (...)
    {
        transfer.callbackError = std::current_exception();
        return 1;
    }
}

// The URL's host as libcurl's own parser reads it (so both agree on what a
// request will reach), or nothing when it does not parse.
std::optional<std::string> hostOf(const std::string& url)
{
    // Flags of 0 mean no scheme is guessed, so "example.com/x" yields nothing. An IPv6 host keeps
    // its brackets, the form isLoopbackHost expects.
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return std::nullopt;
    std::optional<std::string> host;
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr)
        host.emplace(part);
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

std::optional<std::string> schemeOf(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return std::nullopt;
    std::optional<std::string> scheme;
    char* part = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr)
        scheme.emplace(part);
    curl_free(part);
    curl_url_cleanup(parsed);
    return scheme;
}

// A line break would let one header smuggle in others (or a second request).
bool isHeaderSafe(std::string_view text)
{
    // The length 3 is needed: without it the view would end before the NUL. A NUL inside a header
    // would cut it short once passed on as a C string.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Owns the handle with the header list and multipart body it points to. libcurl does not copy
// those two, so they must live until the transfer is over.
class EasyHandle
{
public:
    EasyHandle() : handle(curl_easy_init()) {}
    ~EasyHandle()
    {
        if (handle != nullptr)
            curl_easy_cleanup(handle);
        curl_mime_free(mime); // after the handle that uses it
        curl_slist_free_all(headers);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;

    // Keeps the first failure: a request that cannot be set up as asked is not sent.
    template <typename T> void set(CURLoption option, T value)
    {
        // curl_easy_setopt is variadic and converts nothing: T must be exactly the type the option
        // expects, hence 1L and the casts in configure.
        const CURLcode result = curl_easy_setopt(handle, option, value);
        if (setupError == CURLE_OK)
            setupError = result;
    }

    void addHeader(const std::string& line)
    {
        // On failure the old list is still intact, so headers keeps it for the destructor to free.
        curl_slist* appended = curl_slist_append(headers, line.c_str());
        if (appended == nullptr)
            setupError = CURLE_OUT_OF_MEMORY;
        else
            headers = appended;
    }

    // A failed step of building the multipart body.
    void check(CURLcode result)
    {
        if (setupError == CURLE_OK)
            setupError = result;
    }

    CURL* handle;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    CURLcode setupError = CURLE_OK;
};

void setFilePart(EasyHandle& easy, const FilePart& file)
{
    easy.mime = curl_mime_init(easy.handle);
    curl_mimepart* part = easy.mime != nullptr ? curl_mime_addpart(easy.mime) : nullptr;
    if (part == nullptr)
    {
        easy.check(CURLE_OUT_OF_MEMORY);
        return;
    }
    easy.check(curl_mime_name(part, file.name.c_str()));
    // READ_ERROR when the file cannot be read: nothing is sent then.
    easy.check(curl_mime_filedata(part, file.filePath.c_str()));
    // Must follow curl_mime_filedata, which sets the file name to the path's last component.
    easy.check(curl_mime_filename(part, file.fileName.c_str()));
    easy.check(curl_mime_type(part, file.contentType.c_str()));
    easy.set(CURLOPT_MIMEPOST, easy.mime);
}

void configure(EasyHandle& easy, const Request& request, Transfer& transfer)
{
    easy.set(CURLOPT_URL, request.url.c_str());
    easy.set(CURLOPT_NOSIGNAL, 1L); // many threads; time-outs must not use SIGALRM
    // A 3xx reply is handed back as it is, so a redirect cannot carry the request's headers to
    // another host.
    easy.set(CURLOPT_FOLLOWLOCATION, 0L);

    // A URL that does not parse counts as not loopback and gets the stricter https-only rule.
    const auto host = hostOf(request.url);
    const bool loopback = host && isLoopbackHost(*host);
    easy.set(CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    if (loopback)
        easy.set(CURLOPT_PROXY, ""); // a local backend is never reached through a proxy

    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty())
    {
        easy.set(CURLOPT_CAINFO, request.caFile.c_str());
        // Clearing the directory leaves caFile as the authorities' source, instead of adding to a
        // default directory.
        easy.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    if (!request.userAgent.empty())
        easy.set(CURLOPT_USERAGENT, request.userAgent.c_str());
    // Zero or less leaves libcurl's default, which for the whole transfer is no limit.
    if (request.timeoutMs > 0)
        easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    if (request.connectTimeoutMs > 0)
        easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
    // libcurl needs both values: with 100 and 30, a transfer slower than 100 bytes a second for 30
    // seconds ends as a time-out.
    if (request.lowSpeedBytesPerSecond > 0 && request.lowSpeedSeconds > 0)
    {
        easy.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedBytesPerSecond));
        easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedSeconds));
    }
    // libcurl then also decodes the reply, so onWrite sees decoded bytes and maxBodyBytes limits
    // the unpacked size.
    if (!request.acceptEncoding.empty())
        easy.set(CURLOPT_ACCEPT_ENCODING, request.acceptEncoding.c_str());

    for (const auto& [name, value] : request.headers)
        easy.addHeader(name + ": " + value);

    switch (request.method)
    {
    case Method::Head:
        easy.set(CURLOPT_NOBODY, 1L);
        break;
    case Method::Get:
        if (!request.body)
        {
            easy.set(CURLOPT_HTTPGET, 1L);
            break;
        }
        // A GET with a body is set up as a POST with its verb replaced, as CURLOPT_HTTPGET would
        // send no body.
        easy.set(CURLOPT_CUSTOMREQUEST, "GET");
        [[fallthrough]];
    case Method::Post:
    {
        // A file part takes precedence: when both are given, request.body is not sent.
        if (request.filePart && request.method == Method::Post)
        {
            setFilePart(easy, *request.filePart);
            easy.addHeader("Expect:");
            break;
        }
        const std::size_t size = request.body ? request.body->size() : 0;
        easy.set(CURLOPT_POST, 1L);
        // The explicit size lets the body contain NUL bytes. libcurl keeps only the pointer to the
        // data, so the request must stay unchanged until perform returns.
        easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        easy.set(CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        // No "Expect: 100-continue": it would cost a round trip (or a second's
        // wait) for every body over a kilobyte.
        easy.addHeader("Expect:");
        break;
    }
    }
    // Set after the switch because "Expect:" may be the first header: until then the list's head
    // is still null.
    easy.set(CURLOPT_HTTPHEADER, easy.headers);

    easy.set(CURLOPT_WRITEFUNCTION, &onWrite);
    easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    // onTransferInfo calls onProgress unchecked, so it is installed only when there is one.
    if (request.onProgress)
    {
        easy.set(CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
        easy.set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
        easy.set(CURLOPT_NOPROGRESS, 0L);
    }
}

Response failed(CURLcode code)
{
    Response response;
    response.curlCode = code;
    response.networkError = networkErrorCode(code);
    return response;
}
} // namespace

Response perform(const Request& request)
{
    if (const CURLcode init = initialiseCurlOnce(); init != CURLE_OK)
        return failed(init);

    bool safe = isHeaderSafe(request.userAgent);
    // A colon in a name would move the split between name and value: "A:b" with value "c" would be
    // sent as header "A".
    for (const auto& [name, value] : request.headers)
        safe = safe && isHeaderSafe(name) && isHeaderSafe(value) && name.find(':') == std::string::npos;
    if (!safe)
        return failed(CURLE_BAD_FUNCTION_ARGUMENT);

    Response response;
    Transfer transfer{request, response, nullptr, nullptr, std::nullopt};
    {
        EasyHandle easy;
        if (easy.handle == nullptr)
            return failed(CURLE_FAILED_INIT);
        transfer.handle = easy.handle;
        configure(easy, request, transfer);
        // After a setup error nothing is sent; the queries below then leave the status at 0.
        response.curlCode = easy.setupError != CURLE_OK ? easy.setupError : curl_easy_perform(easy.handle);

        // Read while the handle still exists, and after failures too: a reply cut off in its body
        // still reports its status.
        long status = 0;
        if (curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            response.status = static_cast<std::int32_t>(status);
        curl_off_t announced = -1;
        if (curl_easy_getinfo(easy.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK)
            response.announcedBodyBytes = announced;
        curl_off_t received = 0;
        if (curl_easy_getinfo(easy.handle, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0)
            response.receivedBodyBytes = static_cast<std::uint64_t>(received);
    }
    // Comes before any result is returned: the caller sees its own exception, not the abort it
    // caused in libcurl.
    if (transfer.callbackError)
        std::rethrow_exception(transfer.callbackError);

    response.networkError = networkErrorCode(response.curlCode);
    // A partial body is not handed out. The swap also releases its memory, which clear() need not
    // do.
    if (response.bodyTooLarge)
        std::string().swap(response.body);
    return response;
}

// Folds libcurl's codes into a smaller numbering in which 0 means success alone and 1000 is
// everything unlisted. Some numbers cover several codes, so the way back is not unique;
// Response.curlCode keeps the exact one.
std::int32_t networkErrorCode(CURLcode code)
{
    switch (code)
    {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_CONNECT:
        return 1;
    case CURLE_GOT_NOTHING:
        return 2;
    case CURLE_COULDNT_RESOLVE_HOST:
        return 3;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
        return 4;
    case CURLE_URL_MALFORMAT:
        return 5;
    case CURLE_RECV_ERROR:
        return 6;
    case CURLE_SEND_ERROR:
        return 7;
    case CURLE_OPERATION_TIMEDOUT:
        return 8;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return 9;
    case CURLE_SSL_CONNECT_ERROR:
        return 10;
    case CURLE_SSL_CERTPROBLEM:
        return 11;
    case CURLE_PEER_FAILED_VERIFICATION: // also the old SSL_CACERT: an unknown authority
        return 12;
    case CURLE_SSL_CACERT_BADFILE:
        return 13;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return 14;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return 15;
    case CURLE_ABORTED_BY_CALLBACK:
        return 16;
    case CURLE_TOO_MANY_REDIRECTS:
        return 17;
    default:
        return 1000;
    }
}

bool isLoopbackHost(std::string_view host)
{
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "localhost" || lowered == "localhost.")
        return true;
    if (lowered.size() > 2 && lowered.front() == '[' && lowered.back() == ']')
    {
        in6_addr address{};
        if (inet_pton(AF_INET6, lowered.substr(1, lowered.size() - 2).c_str(), &address) != 1)
            return false;
        // Comparing the binary form accepts every spelling of ::1, such as "[0:0:0:0:0:0:0:1]".
        return std::memcmp(&address, &in6addr_loopback, sizeof(address)) == 0;
    }
    in_addr address{};
    if (inet_pton(AF_INET, lowered.c_str(), &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool isPermittedURL(const std::string& url)
{
    // Control characters never belong in an address; libcurl would refuse
    // some of them only at send time.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return false;
    const auto scheme = schemeOf(url);
    const auto host = hostOf(url);
    if (!scheme || !host || host->empty())
        return false;
    return *scheme == "https" || (*scheme == "http" && isLoopbackHost(*host));
}

} // namespace backendAPI::http

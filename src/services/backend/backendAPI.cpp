/*
 * Carries out the backend client: turns calls into HTTP requests, judges the replies and keeps a
 * summary of the connection. A JSON endpoint runs wholly as a queue task, going through
 * exchangeJSON to a parsed record; a file transfer is set up by a queue task and then moves its
 * bytes on the pool. Accepted replies end in clearErrorState and refused ones mostly in fail,
 * which records the error and throws, so the caller's future carries the exception. Both change
 * the state behind apiMutex that isConnected and getConnectionStatus read. That mutex is not
 * recursive and the request helpers lock it themselves, so no code may hold it while calling them.
 */
#include "services/backend/backendAPI.h"

#include "core/json.h"
#include "core/logging.h"
#include "core/privateFiles.h"
#include "core/sha256.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace backendAPI
{
namespace
{
// Null for a status outside the list tells formatHTTPError to print the number alone.
const char* reasonPhrase(std::int32_t status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return nullptr;
    }
}

// The code is the index into the table, so the order of the names is the mapping: 8 gives
// OPERATION_TIMEDOUT. A name inserted in the middle would shift the meaning of those after it.
const char* networkErrorName(std::int32_t code)
{
    static constexpr std::array<const char*, 18> names = {
        "OK",
        "CONNECTION_FAILURE",
        "EMPTY_RESPONSE",
        "HOST_RESOLUTION_FAILURE",
        "INTERNAL_ERROR",
        "INVALID_URL_FORMAT",
        "NETWORK_RECEIVE_ERROR",
        "NETWORK_SEND_FAILURE",
        "OPERATION_TIMEDOUT",
        "PROXY_RESOLUTION_FAILURE",
        "SSL_CONNECT_ERROR",
        "SSL_LOCAL_CERTIFICATE_ERROR",
        "SSL_REMOTE_CERTIFICATE_ERROR",
        "SSL_CACERT_ERROR",
        "GENERIC_SSL_ERROR",
        "UNSUPPORTED_PROTOCOL",
        "REQUEST_CANCELLED",
        "TOO_MANY_REDIRECTS",
    };
    // The test for a negative code comes before the cast, which would turn -1 into a huge index.
    if (code >= 0 && code < static_cast<std::int32_t>(names.size()))
        return names[static_cast<std::size_t>(code)];
    // 1000 lies far outside the table's 0 to 17 and is therefore matched by itself; null makes
    // formatHTTPError leave the name out.
    return code == 1000 ? "UNKNOWN_ERROR" : nullptr;
}

// The encodings a transfer accepts; libcurl decodes those it supports.
constexpr const char* transferEncodings = "deflate, gzip, zlib";

// "blobs/data/<bucket>/<hash>" with both segments percent-encoded, for the
// existence check and the upload; the names are checked first.
std::string encodedBlobPath(const Blob& blob)
{
    checkBucketId(blob.bucketId);
    checkContentHash(blob.contentHash);
    // The slashes are added outside urlEncode, which would turn them into "%2F". Digits are
    // encoded too, so a segment "a1" is sent as "a%31".
    return "blobs/data/" + urlEncode(blob.bucketId) + "/" + urlEncode(blob.contentHash);
}

// The download's file while it is written: every write checked, deleted
// unless the download completes. With `hashed`, what is written is hashed as
// it arrives, so the content is checked without reading the file again.
class DownloadFile
{
public:
    DownloadFile(std::string filePath, bool hashed) : path(std::move(filePath))
    {
        if (hashed)
            hash.emplace();
        // O_TRUNC empties a file that is already there. The mode 0600 counts only when the file is
        // created; an existing one keeps its own permissions.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            // Saved first, since building the message may allocate and change errno.
            const int error = errno;
            throw std::runtime_error("Failed to open file for writing (" + std::to_string(error) +
                                     "): " + path);
        }
    }
    ~DownloadFile()
    {
        // After keep the descriptor is -1 and is not closed a second time. On every other way out,
        // an exception in performDownload included, the file is closed here and then removed
        // because kept is still false.
        if (fd >= 0)
            ::close(fd);
        if (!kept)
            ::unlink(path.c_str());
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // False (and the error kept) when the bytes could not all be written.
    bool write(std::string_view bytes)
    {
        if (const int error = qdx::core::writeAll(fd, bytes.data(), bytes.size()))
        {
            writeError = error;
            return false;
        }
        // Hash and count advance only after the write succeeded, so both describe the bytes that
        // are in the file.
        if (hash)
            hash->update(bytes.data(), bytes.size());
        written += bytes.size();
        return true;
    }

    // Whether what was written is the expected content. Only for a hashed file.
    bool holds(const ExpectedContent& expected)
    {
        // A wrong length settles the matter without finishing the hash. Past this point the hash
        // is dereferenced, which is undefined unless the file was constructed with hashed set.
        if (written != expected.size)
            return false;
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(64);
        // Two digits for each byte, high half first: 0xAF gives 'a' (10) and then 'f' (15). The
        // comparison below is case-sensitive, so the digits have to be lower-case like those of
        // the expected hash.
        for (const auto byte : hash->finish())
        {
            hex += digits[byte >> 4];
            hex += digits[byte & 0x0F];
        }
        return hex == expected.sha256;
    }

    // On disk, closed and kept; throws what fails.
    void keep()
    {
        // Synced before closing, so that an error in reaching the disk is reported while the file
        // can still be refused. If this throws, the destructor closes and deletes.
        if (::fsync(fd) != 0)
            fail(errno);
        const int result = ::close(fd);
        // Given up before the result is looked at: the number may already belong to a file another
        // thread opened, and the destructor must not close that one.
        fd = -1;
        // An interrupted close is accepted because the content was synced above.
        if (result != 0 && errno != EINTR)
            fail(errno);
        // Reached only when everything succeeded; until then the destructor deletes the file.
        kept = true;
    }

    [[noreturn]] void fail(int error) const
    {
        throw std::system_error(error, std::generic_category(), "Failed to write " + path);
    }

    // Read by performDownload after the exchange, to tell a failed write from a failed network; 0
    // means that no write failed.
    int writeError = 0;
    // Bytes written so far, after decoding. The size bound in performDownload and the length test
    // in holds both rest on it.
    std::uint64_t written = 0;

private:
    std::string path;
    int fd = -1;
    bool kept = false;
    // Empty when the download has no expected content, which spares the hashing.
    std::optional<qdx::core::Sha256Context> hash;
};

std::string withoutTrailingSlashes(std::string url)
{
    // Every trailing slash goes, not just one, because makeURL puts its own between base and path:
    // "a//" becomes "a". A text of slashes alone becomes empty.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// What of a reply body an exception carries: at most the bound, cut on a
// character boundary so the text stays valid UTF-8, with "…" when cut.
std::string replyText(const http::Response& reply)
{
    // An oversized body is not quoted at all; the text names the limit, 67108864 bytes.
    if (reply.bodyTooLarge)
        return "reply larger than " + std::to_string(BackendAPI::maxReplyBytes) + " bytes";
    const std::string& body = reply.body;
    if (body.size() <= BackendAPI::maxReplyTextInError)
        return body;
    std::size_t end = BackendAPI::maxReplyTextInError;
    // body[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // lies inside a character, so it moves back to that character's first byte. With a three-byte
    // character at 4095 to 4097, end goes from 4096 to 4095 and the whole character is dropped.
    // The index is in range because the body is longer than the limit.
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80)
        --end;
    return body.substr(0, end) + "\xE2\x80\xA6";
}
} // namespace

//==============================================================================
HTTPException::HTTPException(std::int32_t status, std::int32_t error, const std::string& message)
    : std::runtime_error(formatHTTPError(status, error) + ": " + message), httpStatus(status),
      networkError(error)
{
}

std::string formatHTTPError(std::int32_t httpStatus, std::int32_t networkError)
{
    // The status wins when both codes are set. A download that broke off after its 200 therefore
    // reads "HTTPStatus 200: OK", and the cause is found in the exception's networkError.
    if (httpStatus != 0)
    {
        std::string text = "HTTPStatus " + std::to_string(httpStatus);
        if (const char* phrase = reasonPhrase(httpStatus))
            text += std::string(": ") + phrase;
        return text;
    }
    std::string text = "NetworkError " + std::to_string(networkError);
    if (const char* name = networkErrorName(networkError))
        text += std::string(": ") + name;
    return text;
}

std::string urlEncode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // Room for the worst case, in which every byte becomes three characters.
    encoded.reserve(text.size() * 3);
    for (const char c : text)
    {
        // Plain char may be signed, and a byte above 0x7F would then give a negative index after
        // the shift. As unsigned, 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        if (letter || byte == '-' || byte == '.' || byte == '_' || byte == '~')
        {
            encoded.push_back(c);
            continue;
        }
        encoded.push_back('%');
        encoded.push_back(hex[byte >> 4]);
        encoded.push_back(hex[byte & 0x0F]);
    }
    return encoded;
}

std::string blobDataPath(const std::string& bucketId, const std::string& contentHash)
{
    // The checks throw before any path is built. They matter more here than in encodedBlobPath,
    // since the names go into the path as they are.
    checkBucketId(bucketId);
    checkContentHash(contentHash);
    return "blobs/data/" + bucketId + "/" + contentHash;
}

// One pass with a counter and two flags. It does not check that brackets match or that the text is
// JSON; that is left to the parser, which readReply calls afterwards.
void checkReplyDepth(std::string_view text)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            // The character after a backslash is skipped whatever it is. In "a\"[" the escaped
            // quote does not end the string, so the bracket after it is not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        // Outside strings, openers add a level and closers take one away. A closer at depth 0 is
        // ignored, as the unsigned counter would otherwise wrap round and the next opener be
        // misjudged.
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            // Counted before the comparison: 64 open levels pass and the 65th opener throws.
            if (++depth > BackendAPI::maxReplyDepth)
                throw std::runtime_error("Reply nested deeper than " + std::to_string(BackendAPI::maxReplyDepth) +
                                         " levels");
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
}

//==============================================================================
BackendAPI::BackendAPI(std::string url, std::string agent, std::string trustedAuthorities,
                       qdx::core::IntervalTimer::Clock timerClock)
    : caFile(std::move(trustedAuthorities)), baseURL(withoutTrailingSlashes(std::move(url))),
      userAgent(std::move(agent)), connectionCheckTimer(connectionCheckIntervalMs, std::move(timerClock)),
      queue(std::make_unique<qdx::core::SerializedTaskQueue>("BackendAPI:apiTasks"))
{
    // Makes the timer due, so that the periodicUpdate below queues the first check. The task may
    // start before the constructor returns, which works because the queue is the last member and
    // the others exist by then.
    connectionCheckTimer.forceNextRun();
    periodicUpdate();
}

BackendAPI::~BackendAPI()
{
    stopping.store(true);
    // Ending transfers still judge their replies: the state stays usable until they are gone.
    pendingTransfers.cancelAll();
    // The queue is ended here by hand, not left to the members' destruction, so that no task
    // remains to register a transfer when the list is cancelled for the last time.
    queue.reset();
    // A task that was setting up a transfer while the list was cancelled may
    // have registered one since; `stopping` ends it at once.
    pendingTransfers.cancelAll();
}

void BackendAPI::periodicUpdate()
{
    bool due = false;
    {
        // The lock covers only the timer; the check is queued after it is released.
        std::lock_guard lock(apiMutex);
        due = connectionCheckTimer.shouldRun();
    }
    if (due)
        queue->enqueue([this] { checkConnection(); });
}

bool BackendAPI::isConnected()
{
    std::lock_guard lock(apiMutex);
    // Initial counts as fine, so a token set before any reply was judged already reads as
    // connected. The unauthorized flag outlives later accepted replies, since clearErrorState
    // leaves it alone; a new token from setAuthToken or logIn clears it.
    const bool judgedFine =
        connectionState == ConnectionState::Initial || connectionState == ConnectionState::OK;
    return judgedFine && authToken.has_value() && !unauthorized;
}

BackendAPI::ConnectionStatus BackendAPI::getConnectionStatus()
{
    // The order of the tests is the priority: a demanded log-out hides a required update, which
    // hides a connection error. An update that is merely available shows only while the connection
    // is OK. The token plays no part, so this may say Connected while isConnected is false.
    std::lock_guard lock(apiMutex);
    if (forcedLogout)
        return ConnectionStatus::LogoutRequired;
    if (updateState == UpdateState::UpdateRequired)
        return ConnectionStatus::UpdateRequired;
    switch (connectionState)
    {
    case ConnectionState::HTTPError:
        return ConnectionStatus::HTTPError;
    case ConnectionState::NetworkError:
        return ConnectionStatus::NetworkError;
    case ConnectionState::Initial:
        return ConnectionStatus::NotChecked;
    case ConnectionState::OK:
        break;
    }
    return updateState == UpdateState::UpdateAvailable ? ConnectionStatus::ConnectedUpdateAvailable
                                                       : ConnectionStatus::Connected;
}

BackendAPI::ConnectionReading BackendAPI::readConnection()
{
    std::lock_guard lock(apiMutex);
    // Filled by position, in the order ConnectionReading declares its fields. Exchanging the two
    // flags would still compile.
    return {connectionState, updateState, unauthorized, forcedLogout};
}

void BackendAPI::setAuthToken(std::optional<std::string> token)
{
    // The token, the unauthorized flag and the forced log-out change under one lock, so readers do
    // not see a new token beside the old one's flags.
    queue->enqueue(
        [this, token = std::move(token)]() mutable
        {
            std::lock_guard lock(apiMutex);
            forcedLogout = false;
            authToken = std::move(token);
            unauthorized = false;
        });
}

void BackendAPI::setBaseURL(std::string url)
{
    queue->enqueue(
        [this, url = withoutTrailingSlashes(std::move(url))]() mutable
        {
            std::lock_guard lock(apiMutex);
            baseURL = std::move(url);
        });
}

void BackendAPI::setRequestTimeout(std::chrono::milliseconds timeout)
{
    // Zero and negative values become 1 ms, because 0 means no time-out (makeTransferRequest uses
    // it so); the upper end keeps the cast in range. Unlike the token this is no queue task: it
    // also reaches requests that are queued but not yet built.
    const auto ms = std::clamp<std::int64_t>(timeout.count(), 1, INT32_MAX);
    requestTimeoutMs.store(static_cast<std::int32_t>(ms));
}

void BackendAPI::setTransferStallLimit(std::chrono::seconds limit)
{
    // Clamped like the request time-out. A transfer reads the value when its request is built, so
    // one already running keeps its old limit.
    const auto seconds = std::clamp<std::int64_t>(limit.count(), 1, INT32_MAX);
    transferStallLimitSeconds.store(static_cast<std::int32_t>(seconds));
}

//==============================================================================
future::detail::Future<LoginResponse> BackendAPI::logIn(Credentials credentials)
{
    return enqueueRequest(
        [this, credentials = std::move(credentials)]
        {
            auto reply = postJSON<LoginResponse>("login", credentials);
            // Locked only after the exchange, because postJSON takes the same mutex to copy the
            // settings and to judge the reply.
            std::lock_guard lock(apiMutex);
            authToken = reply.access_token;
            unauthorized = false;
            return reply;
        });
}

future::detail::Future<CurrentUserResponse> BackendAPI::getCurrentUser()
{
    return enqueueRequest([this] { return getJSON<CurrentUserResponse>("user"); });
}

future::detail::Future<FetchResponse> BackendAPI::bulkFetch(FetchRequest request)
{
    return enqueueRequest([this, request = std::move(request)]
                          { return getJSON<FetchResponse>("sync/bulk_fetch", request); });
}

future::detail::Future<void> BackendAPI::bulkUpdate(UpdateRequest request)
{
    // Without a Reply type this picks the postJSON that parses nothing, so any body with a 200 is
    // accepted.
    return enqueueRequest([this, request = std::move(request)] { postJSON("sync/bulk_update", request); });
}

future::detail::Future<SearchResponse> BackendAPI::searchItems(SearchRequest request)
{
    return enqueueRequest([this, request = std::move(request)]
                          { return postJSON<SearchResponse>("library_item/search", request); });
}

future::detail::Future<RemoteCaptureJobListResponse> BackendAPI::getCaptureJobList()
{
    return enqueueRequest([this] { return getJSON<RemoteCaptureJobListResponse>("jobs"); });
}

future::detail::Future<std::optional<RemoteCaptureJob>> BackendAPI::getCaptureJob(qdx::core::UUID jobId)
{
    return enqueueRequest([this, jobId] { return tryGetJSON<RemoteCaptureJob>("jobs/" + jobId.toString()); });
}

future::detail::Future<RemoteCaptureJob> BackendAPI::createCaptureJob(RemoteCaptureJobIn job)
{
    return enqueueRequest([this, job = std::move(job)] { return postJSON<RemoteCaptureJob>("jobs", job); });
}

future::detail::Future<void> BackendAPI::updateCaptureJob(RemoteCaptureJobIn job)
{
    // Naming the Reply type forces the body to be parsed, so an unreadable reply fails the future
    // although the value is dropped.
    return enqueueRequest([this, job = std::move(job)]
                          { postJSON<RemoteCaptureJob>("jobs/" + job.id.toString(), job); });
}

future::detail::Future<bool> BackendAPI::checkBlobHasBeenUploaded(Blob blob)
{
    return enqueueRequest(
        [this, blob = std::move(blob)]
        {
            // Runs inside the task, so that a refused name reaches the caller through the future
            // and not as an exception from the call.
            const auto path = encodedBlobPath(blob);
            const auto reply = headBlob(copySettings(), path);
            // Both answers show that the backend was reached and understood, so a 404 clears the
            // error state just as a 200 does.
            if (reply.networkError == 0 && (reply.status == 200 || reply.status == 404))
            {
                clearErrorState();
                return reply.status == 200;
            }
            fail("Upload check failed: ", reply);
        });
}

//==============================================================================
future::detail::Future<LocalDataRef> BackendAPI::uploadBlob(const Blob& blob, const LocalDataRef& file,
                                                            TransferProgress onProgress)
{
    // The task returns a future of its own, and the one given to the caller settles with it. The
    // queue is thus held for the existence check but not for the upload.
    return enqueueRequest(
        [this, blob, file, onProgress = std::move(onProgress)]() -> future::detail::Future<LocalDataRef>
        {
            const auto path = encodedBlobPath(blob);
            // Copied on the queue, so that check and upload use the same address and token even if
            // a later queued task changes them.
            const auto settings = copySettings();
            const auto check = headBlob(settings, path);
            if (check.networkError == 0 && check.status == 200)
            {
                clearErrorState();
                return future::detail::makeResolvedFuture(file);
            }
            if (check.networkError != 0 || check.status != 404)
                fail("Upload check failed:", check);
            // The 404 is the answer hoped for here: the backend is reachable and lacks the blob.
            clearErrorState();

            // Registered before the work goes to the pool, so a cancel also reaches a transfer
            // that still waits for a thread.
            auto task = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTransfers, nullptr);
            return runTransfer(task, [this, task, blob, file, settings, path, onProgress]
                               { return performBlobUpload(task, blob, file, settings, path, onProgress); });
        });
}

LocalDataRef
BackendAPI::performBlobUpload(const std::shared_ptr<qdx::core::PendingTaskList::ScopedTask>& task,
                              const Blob& blob, const LocalDataRef& file, const RequestSettings& settings,
                              const std::string& encodedPath, const TransferProgress& onProgress)
{
    // Capturing onProgress by reference is sound because http::perform returns before this
    // function does. An empty callback means that the transfer goes on.
    auto request =
        makeTransferRequest(http::Method::Post, settings, encodedPath, task,
                            [&onProgress](const http::Progress& progress)
                            { return !onProgress || onProgress(progress.uploaded, progress.uploadTotal); });
    request.filePart = http::FilePart{"file", file.path, blob.contentHash + ".blob", blob.contentType};
    const auto reply = http::perform(request);
    if (reply.networkError == 0 && reply.status == 200)
    {
        clearErrorState();
        return file;
    }
    // A 400 may say "stored already", or that the bytes were refused: only
    // the backend's own answer to the existence check tells which.
    if (reply.networkError == 0 && reply.status == 400 && !task->cancelled.load() && !stopping.load())
    {
        // This request comes from makeRequest and heeds stopping but not the task's cancel flag,
        // which is why a cancelled upload does not get this far.
        const auto check = headBlob(settings, encodedPath);
        if (check.networkError == 0 && check.status == 200)
        {
            clearErrorState();
            return file;
        }
    }
    // Carries the answer to the upload. The outcome of the second check is dropped, so a 400 is
    // reported as a 400.
    fail("Upload failed: ", reply);
}

future::detail::Future<LocalDataTempRef> BackendAPI::downloadFile(const std::string& relativePath,
                                                                  const LocalDataTempRef& target,
                                                                  TransferProgress onProgress,
                                                                  std::optional<std::uint64_t> maxBytes,
                                                                  std::optional<ExpectedContent> expected)
{
    if (target.path.empty())
        throw std::invalid_argument("LocalDataRef must have a path");
    // Longer than the expected content cannot be it: stopped at once.
    if (expected)
        maxBytes = std::min(maxBytes.value_or(expected->size), expected->size);
    // With expected content, maxBytes is now the smaller of the two bounds: 100 and a size of 40
    // give 40, and no bound with a size of 40 gives 40 too.
    return enqueueRequest(
        [this, relativePath, targetPath = target.path, onProgress = std::move(onProgress), maxBytes, expected]
        {
            auto task = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTransfers, nullptr);
            return runTransfer(task,
                               [this, task, relativePath, targetPath, onProgress, maxBytes, expected] {
                                   return performDownload(task, relativePath, targetPath, onProgress, maxBytes,
                                                          expected);
                               });
        });
}

LocalDataTempRef
BackendAPI::performDownload(const std::shared_ptr<qdx::core::PendingTaskList::ScopedTask>& task,
                            const std::string& relativePath, const std::string& targetPath,
                            const TransferProgress& onProgress, std::optional<std::uint64_t> maxBytes,
                            const std::optional<ExpectedContent>& expected)
{
    // Opened before the request is made, and declared before it because the body callback refers
    // to it. Every throw below deletes the file through its destructor.
    DownloadFile file(targetPath, expected.has_value());
    auto request =
        makeTransferRequest(http::Method::Get, copySettings(), relativePath, task,
                            [&onProgress](const http::Progress& progress) {
                                return !onProgress || onProgress(progress.downloaded, progress.downloadTotal);
                            });
    // The bound is on what is written: libcurl's own counts are of the bytes
    // on the wire, which for a compressed reply say nothing about its content.
    bool tooLarge = false;
    // Short on the first failed write: the transfer ends at once.
    request.onBodyData = [&](std::string_view chunk)
    {
        // Written as a subtraction so that no sum can overflow. It cannot wrap, since accepted
        // chunks keep written within the bound. With a bound of 100 and 90 written, a chunk of 10
        // passes; one of 11 is refused whole.
        if (maxBytes && chunk.size() > *maxBytes - file.written)
        {
            tooLarge = true;
            return false;
        }
        return file.write(chunk);
    };
    auto reply = http::perform(request);
    // Returning false from the callback also ends the exchange with an error. The two local causes
    // are therefore tested first; otherwise a full disk would be recorded as a network failure.
    if (file.writeError != 0)
        file.fail(file.writeError);
    if (tooLarge)
        // Refused by this client, not failed by the network: no error state.
        throw HTTPException(reply.status, 0,
                            "Download failed: content larger than " + std::to_string(*maxBytes) + " bytes");

    // A 200 whose connection broke, whose transfer was stopped or that
    // brought fewer bytes than it announced is no download.
    const bool allArrived = reply.announcedBodyBytes < 0 ||
                            reply.receivedBodyBytes == static_cast<std::uint64_t>(reply.announcedBodyBytes);
    // A negative announced length means that none was given, and nothing can be compared. With
    // 1000 bytes announced and 600 received, the reply is turned into a partial-file error, so
    // that fail records a network error despite the 200.
    if (reply.networkError == 0 && reply.status == 200 && !allArrived)
    {
        reply.curlCode = CURLE_PARTIAL_FILE;
        reply.networkError = http::networkErrorCode(reply.curlCode);
    }
    if (reply.networkError != 0 || reply.status != 200)
    {
        reply.body.clear(); // a refused reply's body is no part of the message
        fail("Download failed: ", reply);
    }
    // A complete 200: the backend was reached, whatever the bytes are. Wrong
    // bytes are refused by this client and deleted before they are synced.
    clearErrorState();
    // Tested on the same condition that switched hashing on in the constructor, so the hash
    // exists.
    if (expected && !file.holds(*expected))
        throw std::runtime_error("Downloaded content does not match its hash");
    // The last step that can fail: if syncing or closing throws, the file is still deleted.
    file.keep();
    return LocalDataTempRef(targetPath);
}

future::detail::Future<LocalDataTempRef> BackendAPI::uploadAnalyticsReport(const qdx::core::UUID& reportId,
                                                                           LocalDataTempRef file,
                                                                           const std::string& contentType)
{
    return enqueueRequest(
        [this, reportId, file = std::move(file), contentType]() mutable
        {
            auto task = std::make_shared<qdx::core::PendingTaskList::ScopedTask>(pendingTransfers, nullptr);
            const auto settings = copySettings();
            return runTransfer(
                task,
                [this, task, settings, reportId, file = std::move(file), contentType]() mutable
                {
                    // The progress function has nothing to report. Cancelling and teardown still
                    // stop the upload, through the checks that makeTransferRequest adds around it.
                    auto request = makeTransferRequest(http::Method::Post, settings,
                                                       "analytics/report/" + reportId.toString(), task,
                                                       [](const http::Progress&) { return true; });
                    request.filePart = http::FilePart{"file", file.path, "analytics_report", contentType};
                    const auto reply = http::perform(request);
                    if (reply.networkError == 0 && reply.status == 200)
                    {
                        clearErrorState();
                        return std::move(file);
                    }
                    // The caller handed the file over and gets nothing back:
                    // nobody else would ever remove it.
                    std::error_code ignored;
                    // The form with an error code does not throw, so a failed removal cannot
                    // replace the upload's own error.
                    std::filesystem::remove(file.path, ignored);
                    fail("Upload failed: ", reply);
                });
        });
}

//==============================================================================
void BackendAPI::checkConnection()
{
    try
    {
        // Read as plain JSON and not as a record, so a reply whose status is absent or no string
        // is ignored without an error.
        const auto reply = getJSON<nlohmann::json>("connection_check");
        const nlohmann::json* status = qdx::core::findField(reply, "status");
        if (status == nullptr || !status->is_string())
            return;
        const auto& text = status->get_ref<const std::string&>();
        std::lock_guard lock(apiMutex);
        // A text other than these three changes nothing; the reply still counted as accepted when
        // getJSON judged it.
        if (text == "updateRequired")
            updateState = UpdateState::UpdateRequired;
        else if (text == "updateAvailable")
            updateState = UpdateState::UpdateAvailable;
        else if (text == "forceLogout")
            forcedLogout = true;
    }
    catch (const std::exception&)
    {
        // The reply has been judged already; the connection state tells the rest.
    }
}

void BackendAPI::clearErrorState()
{
    std::lock_guard lock(apiMutex);
    // Only a change is logged. Initial is not OK either, so the first accepted reply writes the
    // line too.
    if (connectionState != ConnectionState::OK)
    {
        LOG_INFO("BackendAPI: connection restored");
        connectionState = ConnectionState::OK;
    }
}

void BackendAPI::setErrorState(std::int32_t httpStatus, std::int32_t networkError)
{
    std::lock_guard lock(apiMutex);
    // Kept apart from the connection state because that state is overwritten by the next judged
    // reply, while the refusal of the token has to last.
    if (httpStatus == 401)
        unauthorized = true;
    // A network error outranks the status: a 200 that broke off midway sets NetworkError, not
    // HTTPError.
    if (networkError != 0)
    {
        if (connectionState != ConnectionState::NetworkError)
        {
            LOG_INFO("BackendAPI: setting error state due to network error " << networkError);
            connectionState = ConnectionState::NetworkError;
        }
    }
    else if (connectionState != ConnectionState::HTTPError)
    {
        LOG_INFO("BackendAPI: setting error state due to HTTP status " << httpStatus);
        connectionState = ConnectionState::HTTPError;
    }
}

BackendAPI::RequestSettings BackendAPI::copySettings()
{
    std::lock_guard lock(apiMutex);
    // Filled by position; base URL and user agent are both strings, so exchanging them would
    // compile.
    return {baseURL, userAgent, authToken};
}

http::Request BackendAPI::makeRequest(http::Method method, const RequestSettings& settings,
                                      const std::string& relativePath, bool json)
{
    http::Request request;
    request.method = method;
    request.url = settings.makeURL(relativePath);
    if (json)
        request.headers.emplace_back("Content-Type", "application/json");
    // Without a token the header is left out, as for a log-in before any token is set.
    if (settings.token)
        request.headers.emplace_back("Authorization", "Bearer " + *settings.token);
    request.userAgent = settings.userAgent;
    request.timeoutMs = requestTimeoutMs.load();
    request.caFile = caFile;
    request.maxBodyBytes = maxReplyBytes;
    // Polled during the exchange; false stops it. The callback refers to this client, so a request
    // must not outlive it.
    request.onProgress = [this](const http::Progress&) { return !stopping.load(); };
    return request;
}

http::Request BackendAPI::makeTransferRequest(http::Method method, const RequestSettings& settings,
                                              const std::string& relativePath,
                                              std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> task,
                                              std::function<bool(const http::Progress&)> progress)
{
    auto request = makeRequest(method, settings, relativePath, false);
    // Lifts the limit on the whole length that makeRequest set. The connect limit and the
    // low-speed pair below take its place, so a slow but moving transfer may run for hours.
    request.timeoutMs = 0;
    request.connectTimeoutMs = transferConnectTimeoutMs;
    request.lowSpeedBytesPerSecond = 1;
    request.lowSpeedSeconds = transferStallLimitSeconds.load();
    request.acceptEncoding = transferEncodings;
    // The callback from makeRequest is moved into the new one before being replaced, so teardown
    // still stops a transfer. The cancel flag is tested first, and the caller's progress function
    // is not called once it is set.
    request.onProgress = [task = std::move(task), progress = std::move(progress),
                          stillWanted = std::move(request.onProgress)](const http::Progress& p)
    { return !task->cancelled.load() && progress(p) && stillWanted(p); };
    return request;
}

http::Response BackendAPI::headBlob(const RequestSettings& settings, const std::string& encodedPath)
{
    // The JSON time-out applies here too: a stalled check would hold the
    // queue, and every request behind it, for ever.
    return http::perform(makeRequest(http::Method::Head, settings, encodedPath, false));
}

std::optional<http::Response> BackendAPI::exchangeJSON(const char* function, http::Method method,
                                                       const std::string& path,
                                                       std::optional<std::string> body, bool notFoundIsEmpty)
{
    auto request = makeRequest(method, copySettings(), path, true);
    request.body = std::move(body);
    auto reply = http::perform(request);
    if (reply.networkError == 0 && reply.status == 200)
    {
        clearErrorState();
        return reply;
    }
    // Neither clears nor sets the error state. Of the JSON helpers only tryGetJSON asks for this
    // and tests for the empty result; the others pass false and may read the reply without testing
    // it.
    if (reply.networkError == 0 && reply.status == 404 && notFoundIsEmpty)
        return std::nullopt;
    fail((std::string(function) + " failed: ").c_str(), reply);
}

void BackendAPI::fail(const char* what, const http::Response& reply)
{
    // A deliberate stop still throws, but leaves the connection state as it was, so cancelling a
    // transfer does not show the user a network error.
    if (reply.curlCode != CURLE_ABORTED_BY_CALLBACK)
        setErrorState(reply.status, reply.networkError);
    throw HTTPException(reply.status, reply.networkError, what + replyText(reply));
}

} // namespace backendAPI

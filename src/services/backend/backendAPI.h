#pragma once

// BackendAPI: the program's one client of the backend's REST interface.
//
// Every request runs as a task on the client's own queue ("BackendAPI:apiTasks"),
// one at a time, in the order the calls were made: each public operation copies
// its arguments into a task and returns a future at once, and the future
// settles on the queue's thread (so continuations run there). A token or base
// address change is a task too, so it applies to every request made after it
// and to none made before. Whatever a request throws (HTTPException, the JSON
// reader's errors) reaches the caller through the future, never the queue.
// A caller that waits on a future must not itself be a task of the queue.
//
// Every judged reply updates the connection state (clearErrorState,
// setErrorState), which isConnected and getConnectionStatus summarise for the
// user interface; a state change writes one INFO line, repeats write none.
//
// The API mutex guards the token, the flags, the states, the base URL and the
// user agent. It is held only to read or write them, never during a request;
// each request copies what it needs. The log lock may be taken inside it.
//
// File transfers (uploadBlob, downloadFile, uploadAnalyticsReport) are set up
// by a task of the queue like every request, then run on the client's
// transfer pool, where they also settle: the queue is free again while they
// run, and several run at once. Each is registered in the pending-transfer
// list from set-up until its future has settled. A transfer has no bound on
// its whole length (large files take long), but one on connecting and one on
// stalling: fewer than 1 byte/s for transferStallSeconds abandons it.
//
// Teardown: in-flight requests are stopped at their next progress report,
// registered transfers are cancelled and awaited, then the queue is stopped:
// requests still queued fail with "Shutting down".

#include "core/future.h"
#include "core/intervalTimer.h"
#include "core/localData.h"
#include "core/taskQueue.h"
#include "core/uuid.h"
#include "services/backend/accountRecords.h"
#include "services/backend/blob.h"
#include "services/backend/captureJobRecords.h"
#include "services/backend/httpClient.h"
#include "services/backend/syncRecords.h"
#include "services/backend/transferPool.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace backendAPI
{

// A refused reply or a failed exchange. what() is formatHTTPError of the two
// codes, ": ", then the message; copies keep the text and both codes.
class HTTPException : public std::runtime_error
{
public:
    HTTPException(std::int32_t status, std::int32_t error, const std::string& message);

    std::int32_t httpStatus;   // 0 when no status arrived
    std::int32_t networkError; // 0 when the HTTP layer reported none
};

// "HTTPStatus 404: Not Found", "HTTPStatus 418", "NetworkError 8: OPERATION_TIMEDOUT",
// "NetworkError 99": the status when there is one, else the network error code.
std::string formatHTTPError(std::int32_t httpStatus, std::int32_t networkError);

// Percent-encodes one path segment: letters and "-._~" stay, every other byte
// (digits included) becomes "%" and two upper-case hexadecimal digits.
std::string urlEncode(std::string_view text);

// "blobs/data/<bucket>/<hash>", not encoded: the relative path of a blob's
// download. Throws "Invalid bucket id" or "Invalid content hash" for names
// that are not plain (blob.h), so no other path can be made of them.
std::string blobDataPath(const std::string& bucketId, const std::string& contentHash);

// Throws std::runtime_error "Reply nested deeper than <maxReplyDepth> levels"
// when the JSON text opens more arrays and objects at once (brackets inside
// strings do not count). Linear, without recursion, whatever the text.
void checkReplyDepth(std::string_view text);

// Called on the transfer's thread as it proceeds, with the bytes moved so far
// and the bytes expected (0 while unknown); returning false abandons the transfer.
using TransferProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// What a download's content must be to be kept: its SHA-256 (64 lower-case
// hexadecimal characters) and its length.
struct ExpectedContent
{
    std::string sha256;
    std::uint64_t size = 0;
};

class BackendAPI
{
public:
    enum class ConnectionState : std::int32_t
    {
        Initial = 0,      // no request judged yet
        HTTPError = 1,    // the last judged reply had a status the call refuses
        NetworkError = 2, // the last judged request failed in the exchange
        OK = 3,           // the last judged reply was accepted
    };

    enum class UpdateState : std::int32_t
    {
        None = 0,
        UpdateAvailable = 2,
        UpdateRequired = 3,
    };

    // What the editor shows.
    enum class ConnectionStatus : std::int32_t
    {
        NotChecked = 0,
        NetworkError = 1,
        Connected = 2,
        ConnectedUpdateAvailable = 3,
        UpdateRequired = 4,
        LogoutRequired = 5,
        HTTPError = 6,
    };

    static constexpr std::int32_t defaultRequestTimeoutMs = 15000;
    static constexpr std::int64_t connectionCheckIntervalMs = 60000;
    // A reply body beyond this fails the request: an error page or a broken
    // server cannot fill memory.
    static constexpr std::size_t maxReplyBytes = 64u << 20;
    // The most of a reply body that an exception's text carries (it may end
    // up in the login panel).
    static constexpr std::size_t maxReplyTextInError = 4096;
    // The deepest a JSON reply may nest (the outermost value is level 1).
    // Records nest a few levels; a deeper reply is refused before it is
    // parsed, since reading, copying or printing a value walks it recursively.
    static constexpr std::size_t maxReplyDepth = 64;
    // Bounds of a transfer: connecting, and how long it may move nothing.
    static constexpr std::int32_t transferConnectTimeoutMs = 30000;
    static constexpr std::int32_t transferStallSeconds = 60;
    // Threads of the transfer pool: five downloads, five uploads and a report
    // at once, with room to spare.
    static constexpr std::size_t transferThreads = 16;

    // baseURL: scheme, host and "/api/v1" (a trailing "/" is dropped). caFile:
    // PEM file of the authorities to trust instead of the system's store;
    // empty for the system's. timerClock: what the connection check's minute
    // is measured on (tests pass their own; empty: the steady clock). Queues
    // the first connection check at once.
    BackendAPI(std::string baseURL, std::string userAgent, std::string caFile = {},
               qdx::core::IntervalTimer::Clock timerClock = {});
    ~BackendAPI();

    BackendAPI(const BackendAPI&) = delete;
    BackendAPI& operator=(const BackendAPI&) = delete;

    // Queues a connection check when the last one is more than a minute old.
    // Returns at once; the service container calls it every second.
    void periodicUpdate();

    // The last judged reply was accepted (or none yet), a token is set and
    // no reply since the token was set said 401.
    bool isConnected();
    ConnectionStatus getConnectionStatus();

    // Everything the connection is judged by, read together under the API
    // mutex, so that no change falls between two of the values.
    struct ConnectionReading
    {
        ConnectionState connectionState = ConnectionState::Initial;
        UpdateState updateState = UpdateState::None;
        bool unauthorized = false; // a reply since the token was set said 401
        bool forcedLogout = false; // the connection check demanded a log-out

        friend bool operator==(const ConnectionReading&, const ConnectionReading&) = default;
    };
    ConnectionReading readConnection();

    // Queued: replaces the token (empty removes it), clears the unauthorized
    // and forced-logout flags.
    void setAuthToken(std::optional<std::string> token);
    // Queued: replaces the base URL (a trailing "/" is dropped).
    void setBaseURL(std::string url);
    // Bounds each JSON request and existence check as a whole; 15 s by default.
    void setRequestTimeout(std::chrono::milliseconds timeout);
    // How long a transfer may move less than a byte a second before it is
    // abandoned; transferStallSeconds by default, at least 1 s.
    void setTransferStallLimit(std::chrono::seconds limit);

    //==========================================================================
    // Endpoints. Only 200 is accepted unless said otherwise; every other
    // status, and every failed exchange, fails the future with HTTPException.

    // POST "login". On success the reply's token becomes the bearer token,
    // on the queue's thread, before the future resolves.
    future::detail::Future<LoginResponse> logIn(Credentials credentials);
    // GET "user".
    future::detail::Future<CurrentUserResponse> getCurrentUser();
    // GET "sync/bulk_fetch" carrying the request as its body.
    future::detail::Future<FetchResponse> bulkFetch(FetchRequest request);
    // POST "sync/bulk_update"; the reply body is ignored. A 409 (a stale
    // counter) fails with httpStatus 409: the caller retries.
    future::detail::Future<void> bulkUpdate(UpdateRequest request);
    // POST "library_item/search".
    future::detail::Future<SearchResponse> searchItems(SearchRequest request);
    // GET "jobs".
    future::detail::Future<RemoteCaptureJobListResponse> getCaptureJobList();
    // GET "jobs/<id>"; a 404 is an empty result and leaves the state alone.
    future::detail::Future<std::optional<RemoteCaptureJob>> getCaptureJob(qdx::core::UUID jobId);
    // POST "jobs"; the job as the backend stored it.
    future::detail::Future<RemoteCaptureJob> createCaptureJob(RemoteCaptureJobIn job);
    // POST "jobs/<id>"; the reply must read as a job, then is dropped.
    future::detail::Future<void> updateCaptureJob(RemoteCaptureJobIn job);
    // HEAD "blobs/data/<bucket>/<hash>", both segments percent-encoded:
    // 200 true, 404 false, anything else "Upload check failed: ". Names that
    // are not plain fail before anything is sent (blob.h).
    future::detail::Future<bool> checkBlobHasBeenUploaded(Blob blob);

    //==========================================================================
    // File transfers. Accepted encodings "deflate, gzip, zlib"; no time-out as
    // a whole (see the class comment).

    // Sends the blob's file unless the backend holds it already. First the
    // existence check above, on the queue: 200 resolves at once with the
    // reference, nothing sent; any answer but 200 and 404 fails with "Upload
    // check failed:" and the reply body. On 404 a multipart POST of the file
    // (part "file", named "<hash>.blob", the blob's content type) to the same
    // path: 200 resolves with the reference; 400 is checked once more with
    // the existence check, and only its 200 counts as uploaded (a server that
    // answers 400 for "already stored" keeps working); anything else fails
    // with "Upload failed: " and the POST's reply body.
    future::detail::Future<LocalDataRef> uploadBlob(const Blob& blob, const LocalDataRef& file,
                                                    TransferProgress onProgress);

    // GET of the relative path (not encoded; blobDataPath for blobs) into the
    // target file, which is created or emptied first. Complete, and resolved
    // with the target, only when the reply is 200, libcurl reports success
    // and every announced byte arrived; the file is then on disk (synced).
    // Otherwise the file is deleted and the future fails: "Download failed: "
    // with the status and network error; "Failed to open file for writing
    // (<errno>): <path>" before any request when the target cannot be
    // opened; std::system_error "Failed to write <path>" at once when a write
    // fails (a full disk). Only a 200 reply's body is written.
    // onProgress counts the bytes on the wire (an encoded reply's, before
    // decoding) against the length the reply announced. maxBytes bounds the
    // content as written, after decoding: a body that grows past it is
    // stopped at once and fails with "Download failed: content larger than
    // <maxBytes> bytes". Neither that nor a stop by onProgress is a failure
    // of the network: the connection state stays as it was.
    // With `expected`, the content is hashed as it is written (no second
    // read of the file), a body longer than expected->size is stopped like
    // one past maxBytes, and a complete body of another hash or length fails
    // with "Downloaded content does not match its hash" before the file is
    // synced: it is deleted, and the client counts as connected (the
    // backend answered in full).
    // Throws std::invalid_argument "LocalDataRef must have a path" at once,
    // before anything is queued, for an empty target path.
    future::detail::Future<LocalDataTempRef> downloadFile(const std::string& relativePath,
                                                          const LocalDataTempRef& target,
                                                          TransferProgress onProgress,
                                                          std::optional<std::uint64_t> maxBytes = std::nullopt,
                                                          std::optional<ExpectedContent> expected = std::nullopt);

    // POST "analytics/report/<id>" with the file as the part "file" named
    // "analytics_report". Only 200 resolves, with the file; on failure
    // ("Upload failed: " and the reply body) the file, which this call took
    // over, is deleted.
    future::detail::Future<LocalDataTempRef> uploadAnalyticsReport(const qdx::core::UUID& reportId,
                                                                   LocalDataTempRef file,
                                                                   const std::string& contentType);

protected:
    // The building blocks of the endpoints. The request functions run on the
    // queue's thread only: wrap them in enqueueRequest.

    template <typename F> auto enqueueRequest(F&& task)
    {
        return queue->enqueueWithFuture(std::forward<F>(task));
    }

    // POST the request as JSON; only 200 is accepted, its body read as Reply.
    template <typename Reply, typename RequestRecord>
    Reply postJSON(const std::string& path, const RequestRecord& request)
    {
        return readReply<Reply>(
            exchangeJSON("postJSON", http::Method::Post, path, writeBody(request), false));
    }

    // POST the request as JSON; only 200 is accepted, its body ignored.
    template <typename RequestRecord> void postJSON(const std::string& path, const RequestRecord& request)
    {
        exchangeJSON("postJSON", http::Method::Post, path, writeBody(request), false);
    }

    template <typename Reply> Reply getJSON(const std::string& path)
    {
        return readReply<Reply>(exchangeJSON("getJSON", http::Method::Get, path, std::nullopt, false));
    }

    // A GET that carries the request as its JSON body.
    template <typename Reply, typename RequestRecord>
    Reply getJSON(const std::string& path, const RequestRecord& request)
    {
        return readReply<Reply>(exchangeJSON("getJSON", http::Method::Get, path, writeBody(request), false));
    }

    // As getJSON, but a 404 is an empty result that leaves the state alone.
    template <typename Reply> std::optional<Reply> tryGetJSON(const std::string& path)
    {
        auto reply = exchangeJSON("tryGetJSON", http::Method::Get, path, std::nullopt, true);
        if (!reply)
            return std::nullopt;
        return readReply<Reply>(std::move(reply));
    }

    // The periodic check: its reply's "status" may announce an update or
    // demand a log-out. Swallows every failure; the state says what happened.
    void checkConnection();

    void clearErrorState();
    void setErrorState(std::int32_t httpStatus, std::int32_t networkError);

private:
    // What one request needs of the shared settings, copied under the API mutex.
    struct RequestSettings
    {
        std::string baseURL;
        std::string userAgent;
        std::optional<std::string> token;

        std::string makeURL(const std::string& relativePath) const { return baseURL + "/" + relativePath; }
    };

    RequestSettings copySettings();
    http::Request makeRequest(http::Method method, const RequestSettings& settings,
                              const std::string& relativePath, bool json);
    // makeRequest with the bounds and encodings of a transfer, registered as
    // `task`: it stops when the task is cancelled or progress says so.
    http::Request makeTransferRequest(http::Method method, const RequestSettings& settings,
                                      const std::string& relativePath,
                                      std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> task,
                                      std::function<bool(const http::Progress&)> progress);
    // The existence check of a blob at its encoded path (bounded like a JSON request).
    http::Response headBlob(const RequestSettings& settings, const std::string& encodedPath);

    // Runs work on the transfer pool; the future settles there with what it
    // returns or throws. The registration is held until then.
    template <typename F>
    auto runTransfer(std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> task, F&& work)
        -> future::detail::Future<std::invoke_result_t<F&>>
    {
        using Value = std::invoke_result_t<F&>;
        auto result = future::detail::makePromise<Value>();
        auto job = [promise = result.promise, task = std::move(task), work = std::forward<F>(work)]() mutable
        {
            future::detail::settleWithCall(promise, work);
            // The registration ends once the future and its continuations are done.
            task.reset();
        };
        transfers.run(std::function<void()>(future::detail::MoveOnlyWrapper<decltype(job)>(std::move(job))));
        return result.future;
    }

    LocalDataRef performBlobUpload(const std::shared_ptr<qdx::core::PendingTaskList::ScopedTask>& task,
                                   const Blob& blob, const LocalDataRef& file,
                                   const RequestSettings& settings, const std::string& encodedPath,
                                   const TransferProgress& onProgress);
    LocalDataTempRef performDownload(const std::shared_ptr<qdx::core::PendingTaskList::ScopedTask>& task,
                                     const std::string& relativePath, const std::string& targetPath,
                                     const TransferProgress& onProgress, std::optional<std::uint64_t> maxBytes,
                                     const std::optional<ExpectedContent>& expected);

    template <typename RequestRecord> static std::string writeBody(const RequestRecord& request)
    {
        const nlohmann::json j = request;
        return j.dump();
    }

    template <typename Reply> static Reply readReply(std::optional<http::Response>&& reply)
    {
        // Parsing is iterative, but copying, comparing or printing a value
        // recurses once per level: a deep reply never becomes one.
        checkReplyDepth(reply->body);
        return nlohmann::json::parse(reply->body).template get<Reply>();
    }

    // Sends a JSON request and judges its reply: 200 clears the error state
    // and returns the reply; a 404 when notFoundIsEmpty returns nothing;
    // anything else sets the error state and throws "<function> failed: ".
    std::optional<http::Response> exchangeJSON(const char* function, http::Method method,
                                               const std::string& path, std::optional<std::string> body,
                                               bool notFoundIsEmpty);
    // Sets the error state from the reply, unless the exchange was stopped by
    // this client's own progress callback (a cancel, a shutdown): that says
    // nothing about the network. Then throws HTTPException with what and the
    // reply's text.
    [[noreturn]] void fail(const char* what, const http::Response& reply);

    const std::string caFile;
    std::atomic<std::int32_t> requestTimeoutMs{defaultRequestTimeoutMs};
    std::atomic<std::int32_t> transferStallLimitSeconds{transferStallSeconds};
    // Set first in teardown: a request in flight stops at its next progress report.
    std::atomic<bool> stopping{false};

    std::mutex apiMutex;
    // Guarded by apiMutex:
    std::string baseURL;
    std::string userAgent;
    std::optional<std::string> authToken;
    bool unauthorized = false;
    qdx::core::IntervalTimer connectionCheckTimer;
    ConnectionState connectionState = ConnectionState::Initial;
    UpdateState updateState = UpdateState::None;
    bool forcedLogout = false;

    // Uploads and downloads register here while they run.
    qdx::core::PendingTaskList pendingTransfers;
    // Where they run. After the list: it is gone only once every transfer is.
    TransferPool transfers{transferThreads, "BackendAPI:xfer"};
    // Last: the worker starts once everything it uses exists.
    std::unique_ptr<qdx::core::SerializedTaskQueue> queue;
};

} // namespace backendAPI

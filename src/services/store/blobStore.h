#pragma once

// BlobStore: every piece of content the program keeps as a file (preset and
// folder documents, models, impulse responses, capture packages) lives in a
// content-addressed tree under the blob root, one folder per bucket, each file
// named by the SHA-256 of its bytes, with one record per file in the local
// database's `blob` table.
//
// New content enters in two steps: reserveBlob hands out a fresh temporary
// path in the bucket's folder, the caller writes the file there, and
// finalizeReservedBlob hashes it on the store's worker ("BlobStore"), moves it
// under its hash and records it. The move is crash-safe: the file is synced
// before the rename and the folder after it, so a hash never names an empty
// or partial file. Records also come from the backend (getBlobs), whose files
// downloads then bring.
//
// Bucket ids and hashes become folder and file names, and many arrive from the
// backend: only plain names are accepted (blob.h), before any path is built or
// any request sent. Only a regular file at a blob path counts as the blob's
// file; a folder, link or anything else there counts as none.
//
// Transfers: downloads and uploads wait on two lists of entries; a pump,
// woken through the wake list whenever a list changes or a transfer ends,
// keeps at most five of each kind running. A download is written to a file
// of its own (two processes may share the blob folder), hashed by the client
// as its bytes arrive, compared with its record before it is synced, and
// only then renamed under its hash, so a hash never names bytes that are not
// its content. Fetches look for the file
// and, when it is missing, queue its download and wait on that download's
// own wake list, woken once when it ends (never by other transfers).
//
// The store mutex guards the running flag, the drawing of temporary names,
// the two transfer lists (every field of their entries) and the wake list.
// Finalisations, transfers and fetches register in the pending-task list, so
// destruction waits for them; the record lookups do not, so the store must
// outlive the futures they return.

#include "core/future.h"
#include "core/localData.h"
#include "core/sha256.h"
#include "core/signature.h"
#include "core/taskQueue.h"
#include "core/uuid.h"
#include "services/backend/backendAPI.h"
#include "services/backend/blob.h"
#include "services/store/asyncWakeList.h"
#include "services/store/localDatabase.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class BlobStore
{
public:
    // A reserved temporary file, handed back to finalizeReservedBlob.
    struct ReservedBlob
    {
        std::string bucketId;
        std::string tempPath; // full path of the ".tmp" file; the caller creates and writes it
    };

    // The content hash (64 lower-case hexadecimal characters) and the bytes read.
    using FileHash = std::pair<std::string, std::uint64_t>;

    // One queued or running transfer. Every field is guarded by the store mutex.
    struct TransferEntry
    {
        std::string contentHash;
        float progress = 0.0f; // bytes done / bytes total of the last progress report
        bool started = false;  // set once by the pump, never cleared
        future::detail::Promise<void> promise; // resolved on success, rejected with the message
        future::detail::Future<void> future;   // of that promise; queueUpload forks it per caller
        AsyncWakeList fetchWaiters;            // fetches waiting for this download to end
    };
    using TransferList = std::vector<TransferEntry>;

    static constexpr std::size_t downloadLimit = 5;
    static constexpr std::size_t uploadLimit = 5;

    // Temporary and download files of this store older than this are
    // leftovers of a crash and are removed at construction; younger ones may
    // belong to another process that shares the data folder, and stay.
    static constexpr std::chrono::hours leftoverAge{24};

    // rootPath: the blob root ("blobs" in the data folder); its folders are
    // made as content arrives. Removes leftovers (above) from the bucket
    // folders; a failure to remove one is logged and skipped.
    // publicKey: the key that blob signatures are checked against; only
    // tests pass another than the program's own.
    BlobStore(const std::shared_ptr<LocalDatabase>& database,
              const std::shared_ptr<backendAPI::BackendAPI>& backend, const std::string& rootPath,
              const qdx::core::RsaPublicKey& publicKey = qdx::core::builtInPublicKey());
    // Stops the pump, fails every listed transfer and every waiting fetch
    // with "Shutting down", waits for every registered finalisation, transfer
    // and fetch (the worker still runs meanwhile), then stops the worker.
    ~BlobStore();

    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    // root + "/" + bucket + "/" + hash + ".blob", with ".download" appended
    // when downloading. Throws "Invalid bucket id" or "Invalid content hash".
    std::string blobPath(const std::string& bucketId, const std::string& contentHash, bool downloading) const;

    // root + "/" + bucket + "/" + a new version-7 identifier + ".tmp". Throws
    // "Invalid bucket id".
    std::string makeTempPath(const std::string& bucketId);

    // A new temporary path in the bucket, whose folder (and the root) is made
    // when missing, mode 0700 (what creating it throws reaches the caller).
    // The file is not created; finalisation makes it 0600 whatever mode the
    // caller gave it.
    ReservedBlob reserveBlob(const std::string& bucketId);

    // Hashes the reserved file on the worker, moves it under its hash in the
    // reserved bucket (replacing a file there) and resolves with its record:
    // the record stored for the hash when there is one, else a new one
    // {hash, bucket, contentType, size, no signature}. Fails with
    //  - "Invalid bucket id" at once for a bucket that is not plain;
    //  - "Failed to open file" when the file is missing or no regular file;
    //  - "Blob already exists in another bucket", or, for the same content
    //    type, "Blob already exists with another size": the moved file stays,
    //    the record is not touched;
    //  - the file system's or the database's error.
    // An existing record of another content type is returned as it is, with a
    // WARNING. When the file was not moved, it is removed.
    future::detail::Future<Blob> finalizeReservedBlob(ReservedBlob&& reserved,
                                                      const std::string& contentType);

    // Whether the blob's record exists and a regular file is at its blob path.
    // Fails with "Invalid content hash", or with a file-system error other
    // than the file's absence.
    future::detail::Future<bool> isBlobDownloaded(const std::string& contentHash);

    //==========================================================================
    // Transfers.

    // Joins the listed download of the hash or lists a new one, and wakes the
    // pump. The disk is not looked at: a blob already there is downloaded again.
    // Throws "Invalid content hash" for a hash that is not plain.
    void queueDownload(const std::string& contentHash);
    // The same for uploads; every caller gets its own future of the one upload,
    // failing with the upload's failure message.
    future::detail::Future<void> queueUpload(const std::string& contentHash);

    // For callers that hold the store mutex (mutex()) for as long as they use
    // what these return: the capture queue reads an upload's progress this way.
    std::mutex& mutex() { return storeMutex; }
    TransferList& downloadEntries() { return downloads; }
    TransferList& uploadEntries() { return uploads; }
    AsyncWakeList& wakeList() { return wakers; }
    // The first entry of the list with this hash, or null.
    static TransferEntry* findTransfer(TransferList& list, const std::string& contentHash);
    // The listed entry of the hash, or a new one appended (progress 0, not started).
    TransferEntry& findOrAddDownload(const std::string& contentHash);
    TransferEntry& findOrAddUpload(const std::string& contentHash);

    //==========================================================================
    // Fetch: the local files of blobs, downloaded first when missing.

    // The file of one blob; fails with "Blob not found" when no record of the
    // hash exists here or on the server, "Blob was not downloaded" when its
    // download did not bring it, "Shutting down" when the store goes first.
    future::detail::Future<LocalDataRef> fetch(const std::string& contentHash);
    // One future per record found (getBlobs' order), each settling as its
    // file lands, so a caller can use each file at once.
    future::detail::Future<std::vector<future::detail::Future<LocalDataRef>>>
    fetchMultipleAsync(std::vector<std::string> contentHashes);
    // Every file, in getBlobs' order; fails with the first failure.
    future::detail::Future<std::vector<LocalDataRef>> fetchMultiple(std::vector<std::string> contentHashes);

    //==========================================================================
    // Refresh and verification. Neither is registered: the store must outlive
    // the futures they return.

    // Stores the backend's records of the hashes (replacing the local ones)
    // and fetches their files; settles when every file is on disk. Without a
    // connection it only logs a warning and settles at once.
    future::detail::Future<void> tryRefreshFromRemote(std::vector<std::string> contentHashes);

    // Whether the blob's file is intact and, when its record carries a
    // signature, signed by the backend over the record's hash and the file's
    // hash. An unsigned record counts only with allowUnsigned (the file must
    // then hash to the record's name); without it, refreshIfUnsigned refreshes
    // the record once and checks again. Fails with "Blob not found: <hash>"
    // without a record and "Failed to open file" without a file. The hashing
    // runs on the store's worker, which waits there for the record: no
    // database work may ever wait for this worker.
    future::detail::Future<bool> verifyBlob(const std::string& contentHash, bool allowUnsigned,
                                            bool refreshIfUnsigned);

protected:
    // The records of the hashes: those stored locally first (in request
    // order, repeats repeated), then what the backend's bulk fetch answers for
    // the rest, stored on arrival, in its order. Hashes known nowhere are left
    // out. Fails with "Invalid content hash" for a requested hash that is not
    // plain, and with "Blob not found in local DB, and not connected to
    // server." when some are missing and the backend is not connected. Of the
    // backend's answer only records of requested hashes with plain names are
    // kept; the others are dropped with one WARNING.
    future::detail::Future<std::vector<Blob>> getBlobs(std::vector<std::string> contentHashes);
    // The first record of getBlobs of the hash; fails with "Blob not found".
    future::detail::Future<Blob> getBlob(const std::string& contentHash);

    // computeFileHash of the path, on the store's worker.
    future::detail::Future<FileHash> computeHashOverFileAsync(const std::string& path);

    // Moves a finished temporary file under finalPath durably: the file is
    // synced, renamed (moveTempFileIntoPlace) and its folder synced.
    static LocalDataRef moveIntoPlace(LocalDataTempRef& temp, const std::string& finalPath);

    // Progress reports of a transfer: false once its entry is gone, which
    // abandons it. A total of 0 leaves progress at 0. (A download whose
    // content grows past its record's size is stopped by the client, which
    // counts the content after decoding.)
    bool downloadProgress(const std::string& contentHash, std::uint64_t done, std::uint64_t total);
    bool uploadProgress(const std::string& contentHash, std::uint64_t done, std::uint64_t total);

    // How many times fetches have looked for a file (a first look, and each
    // look again after a wake-up): what waiting fetches cost the store.
    std::size_t fetchLookCount()
    {
        std::lock_guard lock(storeMutex);
        return fetchLooks;
    }

private:
    void removeLeftovers();

    // All called with the store mutex held (by `lock`).
    void armPump(std::unique_lock<std::mutex>& lock);
    void runTransferPump();
    // Both hand the download's waiting fetches to `waiters`, for the caller
    // to wake (AsyncWakeList::notifyAll) once the lists are consistent.
    void completeDownload(const std::string& contentHash, AsyncWakeList& waiters);
    void failDownload(const std::string& contentHash, const std::string& message, AsyncWakeList& waiters);
    void completeUpload(const std::string& contentHash);
    void failUpload(const std::string& contentHash, const std::string& message);

    // Set going by the pump after it released the mutex: the record lookup
    // may settle at once, and the end steps take the mutex themselves.
    void startDownload(const std::string& contentHash,
                       std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> registration);
    void startUpload(const std::string& contentHash,
                     std::shared_ptr<qdx::core::PendingTaskList::ScopedTask> registration);
    future::detail::Future<LocalDataRef> fetchOne(const Blob& record, bool afterQueue);

    // Declared in this order: destruction runs backwards, so the worker is
    // stopped before the pending list, the services outlive everything.
    const std::shared_ptr<LocalDatabase> database;
    const std::shared_ptr<backendAPI::BackendAPI> backend;
    const std::string rootPath;
    const qdx::core::RsaPublicKey publicKey;
    std::mutex storeMutex;
    bool running = true; // guarded by storeMutex
    std::size_t fetchLooks = 0; // guarded by storeMutex
    AsyncWakeList wakers; // guarded by storeMutex
    qdx::core::PendingTaskList pendingTasks;
    qdx::core::SerializedTaskQueue taskQueue{"BlobStore"};
    qdx::core::UUIDv7Generator idGenerator;
    TransferList uploads;   // guarded by storeMutex
    TransferList downloads; // guarded by storeMutex
};

// How many bytes computeFileHash reads at a time.
inline constexpr std::size_t fileHashReadBytes = 64 * 1024;

// The SHA-256 of a regular file, read in chunks of readBytes without holding
// it in memory, and its length. Fails with "Failed to open file" when the
// path is not a regular file that can be opened, and with a std::system_error
// when a read fails.
BlobStore::FileHash computeFileHash(const std::string& path, std::size_t readBytes = fileHashReadBytes);

// The digest as 64 lower-case hexadecimal characters, high nibble first.
std::string toHexLower(const qdx::core::Sha256Digest& digest);

// Hexadecimal text as bytes, the first character of each pair the high
// nibble; either case. Throws "Odd-sized hex string" or "Invalid character in
// hex string".
std::vector<std::uint8_t> fromHex(const std::string& hex);

// What the backend signs for a blob: the DER OCTET STRING of the record's
// hash, the INTEGER 0 and the OCTET STRING of the file's hash, with no
// enclosing sequence (71 bytes for two SHA-256 hashes). Both in hexadecimal.
std::vector<std::uint8_t> blobSignedMessage(const std::string& recordHashHex, const std::string& fileHashHex);

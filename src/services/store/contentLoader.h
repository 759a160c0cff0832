#pragma once

// Loading the data of library item revisions: what the signal flow asks of the
// local store. The local store's own loader (database and blob store) and the
// directory-backed one of the tests and tools implement the same interface.

#include "core/future.h"
#include "services/backend/blob.h"
#include "services/backend/libraryRecords.h"
#include "core/localData.h"

#include <string>

class ContentLoader
{
public:
    struct ItemData
    {
        LibraryItem item;
        LibraryItemRevision revision;
        LocalDataRef data; // the revision's data file
    };

    virtual ~ContentLoader() = default;

    // Resolves on a worker thread (or at once) with the revision, its item and
    // its data file; fails with "LibraryItemRevision not found: <id>" when the
    // revision is unknown, or with the error of fetching its data.
    virtual future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) = 0;

    // The blob store's fetch behind this loader: the local file of the blob
    // with this content hash (64 lower-case hexadecimal characters), downloaded
    // first when needed. A loader without a blob store fails with
    // "No blob store available".
    virtual future::detail::Future<LocalDataRef> fetchBlob(const std::string& contentHash);

    // The whole content of the blob with this hash, byte for byte, fetched
    // first when needed. A loader without a blob store fails with
    // "No blob store available".
    virtual future::detail::Future<std::string> loadTextForBlob(const std::string& hash);

    // Stores the text unchanged as a new blob of the bucket, named by the
    // SHA-256 of its bytes. A loader that stores blobs reserves and writes the
    // file before the call returns and throws when it cannot; only the
    // finalisation's errors come through the future. A loader without a blob
    // store returns a future failed with "No blob store available".
    virtual future::detail::Future<Blob>
    createTextBlob(const std::string& bucketId, const std::string& contentType, const std::string& text);
};

// Files read as text are documents; anything larger than this is refused.
inline constexpr std::uintmax_t maxLocalDataTextBytes = 64u * 1024u * 1024u;

// The whole file as bytes, already resolved; fails with "Failed to open file"
// when it cannot be opened, and "File too large: <path>" beyond the limit.
future::detail::Future<std::string> readLocalDataText(const LocalDataRef& ref);

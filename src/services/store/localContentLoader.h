#pragma once

// The local store's content loader: revisions and items from the local
// database, their data files through the blob store's fetch (downloaded when
// missing), and texts stored as blobs.
//
// It has no thread of its own: every step is a continuation on the database's
// or the store's futures. Loads register in a pending-task list, so the
// loader's destruction waits until each has settled; the database and the
// store it holds stay alive for that wait.

#include "services/store/blobStore.h"
#include "services/store/contentLoader.h"
#include "services/store/localDatabase.h"

#include "core/taskQueue.h"

#include <memory>
#include <string>

class LocalContentLoader final : public ContentLoader
{
public:
    LocalContentLoader(std::shared_ptr<LocalDatabase> database, std::shared_ptr<BlobStore> blobStore);
    // Waits until every registered load has settled.
    ~LocalContentLoader() override;

    LocalContentLoader(const LocalContentLoader&) = delete;
    LocalContentLoader& operator=(const LocalContentLoader&) = delete;

    // The revision, then its data file and its item together. Fails with the
    // database's "LibraryItemRevision not found: <id>" or "LibraryItem not
    // found: <id>", or the fetch's error ("Blob not found", "Blob was not
    // downloaded").
    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override;

    future::detail::Future<LocalDataRef> fetchBlob(const std::string& contentHash) override;

    // The whole content of the blob's file, byte for byte.
    future::detail::Future<std::string> loadTextForBlob(const std::string& hash) override;

    // Writes the text into a reservation of the bucket and finalises it: the
    // blob is named by the SHA-256 of the text's bytes. Reserving and writing
    // happen before the call returns and throw ("Failed to open file for
    // writing: <path>", "Failed to write file: <path>"); the finalisation's
    // errors come through the future.
    future::detail::Future<Blob> createTextBlob(const std::string& bucketId, const std::string& contentType,
                                                const std::string& text) override;

private:
    // Declared first, destroyed last: its wait needs the services below.
    qdx::core::PendingTaskList pendingTasks;
    const std::shared_ptr<LocalDatabase> database;
    const std::shared_ptr<BlobStore> blobStore;
};

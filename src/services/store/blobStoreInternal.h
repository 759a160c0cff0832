#pragma once

// What the blob store's sources (blobStore.cpp: files, reservation and
// records; blobTransfers.cpp: the pump, downloads, uploads and fetch;
// blobVerify.cpp: refresh and verification) share and nobody else uses.

#include "core/future.h"
#include "services/store/blobStore.h"

#include <exception>
#include <string>
#include <vector>

namespace blobStoreInternal
{

inline constexpr const char* tempSuffix = ".tmp";
inline constexpr const char* blobSuffix = ".blob";
inline constexpr const char* downloadSuffix = ".download";
inline constexpr const char* shuttingDown = "Shutting down";

// <root>/<bucket>/<hash>.blob, with ".download" while it is downloaded; the
// names are checked first.
std::string makeBlobPath(const std::string& root, const std::string& bucketId, const std::string& contentHash,
                         bool downloading);

template <typename T> future::detail::Future<T> failedFuture(std::exception_ptr error)
{
    auto [promise, future] = future::detail::makePromise<T>();
    promise.reject(std::move(error));
    return std::move(future);
}

// Whether a regular file (not a link to one, not a folder) is at the path. A
// missing path, or one through something that is no folder, is no file; any
// other failure to look is an error.
bool isRegularFileAt(const std::string& path);

// Blob folders are this account's alone (presets, models and recordings of
// the user's). One found open to others is closed, with one line.
void makeBlobFolder(const std::string& folder);

// Only what was asked for, under plain names, is stored: an answer may not
// replace other records or name paths outside the store.
std::vector<Blob> acceptedRecords(std::vector<Blob> answer, const std::vector<std::string>& asked);

} // namespace blobStoreInternal

#pragma once

// The capture package: the recorded response of the user's device and the
// capture's parameters in one zip archive ("target.wav", then
// "parameters.json", both deflated at level 9), stored as a blob of type
// "application/zip" in the bucket "captureUpload". Its content hash becomes
// the job's inputBlobHash; the capture queue's synchronisation has it
// uploaded later.

#include "core/future.h"
#include "core/localData.h"
#include "services/backend/blob.h"
#include "services/captureManager/captureParameters.h"

#include <string>

class BlobStore;

inline constexpr const char* captureUploadBucket = "captureUpload";
inline constexpr const char* capturePackageContentType = "application/zip";

// Returns when the extension of path (as std::filesystem defines it: a
// dot-file such as ".wav" has none; leading dots removed) equals expected,
// ignoring ASCII case. Otherwise throws std::runtime_error "Expected file
// extension <expected> but got <extension>".
void checkFileExtension(const std::string& path, const std::string& expected);

// Writes captureParametersToText into a new temporary file ("...-parameters.json")
// and returns its path. Throws std::runtime_error "Failed to write capture
// parameters file: <path>" when the write or the close fails, after removing
// the file.
std::string writeCaptureParametersFile(const CaptureParameters& parameters);

// Packs the recording (a ".wav" file) and the parameters and hands the archive
// to the store. Everything up to the hand-over, compression included, runs on
// the calling thread; the future is the store's finalisation.
//  - A recording that is not ".wav" throws before anything is reserved or
//    written.
//  - Any failure before the hand-over (an unreadable recording, a full disk)
//    throws, leaving neither the parameters file nor a partial archive, and
//    leaves the recording and `recording` untouched so the caller can report
//    and retry.
//  - Only success deletes the recording and clears `recording`.
future::detail::Future<Blob> createCaptureUpload(BlobStore& store, LocalDataTempRef& recording,
                                                 const CaptureParameters& parameters);

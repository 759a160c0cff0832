#pragma once

// The rows of the blob store and the capture queue: blob (one record per
// stored file), blob_remote_valid (the content hashes the backend is known to
// hold; never deleted, and not tied to a blob row) and job (the capture jobs
// known here). The database service's operations and its bulk operations go
// through these readers and writers, each on the caller's connection with no
// busy retry and no transaction of its own.

#include "services/backend/blob.h"
#include "services/store/captureJob.h"
#include "services/store/sqlite.h"

#include <optional>
#include <string>
#include <vector>

// INSERT OR REPLACE: a row with the same hash takes every column from the new
// record (a record without a signature clears a stored one). With remoteValid
// the hash is also recorded as held by the backend; the blob_remote_valid row
// of a replaced blob stays either way.
void writeBlobRow(const SQLiteConnection& connection, const Blob& blob, bool remoteValid);
std::optional<Blob> readBlobRow(const SQLiteConnection& connection, const std::string& contentHash);

// Records the hash as held by the backend; a second record of it is a no-op.
void markBlobRemoteValidRow(const SQLiteConnection& connection, const std::string& contentHash);
bool isBlobRemoteValidRow(const SQLiteConnection& connection, const std::string& contentHash);

// The optimistic write of localDatabaseRows.h; an update leaves creator and
// creation time as first written.
void writeJobRow(const SQLiteConnection& connection, CaptureJob& job);
std::optional<CaptureJob> readJobRow(const SQLiteConnection& connection, const qdx::core::UUID& id);
// The jobs the user created that are not hidden (cancelled ones included), in
// storage order. One unreadable job fails the whole list.
std::vector<CaptureJob> readUserJobRows(const SQLiteConnection& connection, const qdx::core::UUID& userId);

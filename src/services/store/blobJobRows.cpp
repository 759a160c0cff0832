#include "services/store/blobJobRows.h"

#include "services/store/localDatabaseRows.h"
#include "services/store/statementCache.h"

namespace
{
using backendAPI::parseRemoteCaptureJobState;
using backendAPI::remoteCaptureJobStateName;

// Every column of a job row after its id, from column `first` on, in the
// order of the job table.
void readJobColumns(const SQLiteStatement& s, int first, CaptureJob& job)
{
    job.versionCounter = columnVersionCounter<std::int32_t>(s, first);
    job.createdBy = columnUUID(s, first + 1);
    job.updatedBy = columnUUID(s, first + 2);
    job.createdAt = columnDateTime(s, first + 3);
    job.updatedAt = columnDateTime(s, first + 4);
    job.parameters = columnText(s, first + 5);
    job.inputBlobHash = columnText(s, first + 6);
    job.outputBlobHash = columnOptionalText(s, first + 7);
    job.state = columnEnum(s, first + 8, parseRemoteCaptureJobState);
    job.progress = columnOptionalFloat(s, first + 9);
    job.hidden = columnBool(s, first + 10);
    job.cancelled = columnBool(s, first + 11);
    job.estimatedStartSeconds = columnOptionalInt(s, first + 12);
    job.estimatedCompletionSeconds = columnOptionalInt(s, first + 13);
}
} // namespace

//==============================================================================
void writeBlobRow(const SQLiteConnection& connection, const Blob& blob, bool remoteValid)
{
    {
        const auto s = prepareRowStatement(connection,
                                           "INSERT OR REPLACE INTO blob (contentHash, bucketId, contentType, "
                                           "sizeBytes, signatureData) VALUES (?, ?, ?, ?, ?)");
        bindText(s, 1, blob.contentHash);
        bindText(s, 2, blob.bucketId);
        bindText(s, 3, blob.contentType);
        bindInt64(s, 4, blob.sizeBytes);
        bindOptionalBlob(s, 5, blob.signatureData);
        s.step();
    }
    if (remoteValid)
        markBlobRemoteValidRow(connection, blob.contentHash);
}

std::optional<Blob> readBlobRow(const SQLiteConnection& connection, const std::string& contentHash)
{
    const auto s = prepareRowStatementWithText(
        connection,
        "SELECT contentHash, bucketId, contentType, sizeBytes, signatureData FROM blob WHERE contentHash = ?",
        contentHash);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    return Blob{columnText(s, 0), columnText(s, 1), columnText(s, 2), columnInt64(s, 3), columnBlob(s, 4)};
}

void markBlobRemoteValidRow(const SQLiteConnection& connection, const std::string& contentHash)
{
    prepareRowStatementWithText(
        connection, "INSERT INTO blob_remote_valid (contentHash) VALUES (?) ON CONFLICT DO NOTHING",
        contentHash)
        .step();
}

bool isBlobRemoteValidRow(const SQLiteConnection& connection, const std::string& contentHash)
{
    return prepareRowStatementWithText(
               connection, "SELECT contentHash FROM blob_remote_valid WHERE contentHash = ?", contentHash)
               .step() == SQLITE_ROW;
}

//==============================================================================
void writeJobRow(const SQLiteConnection& connection, CaptureJob& job)
{
    writeVersionedRow(
        connection, job.versionCounter,
        "INSERT INTO job (id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, parameters, "
        "inputBlobHash, "
        "outputBlobHash, state, progress, hidden, cancelled, estimatedStartSeconds, "
        "estimatedCompletionSeconds) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        [&](const SQLiteStatement& s, std::int64_t counter)
        {
            bindUUID(s, 1, job.id);
            bindInt64(s, 2, counter);
            bindUUID(s, 3, job.createdBy);
            bindUUID(s, 4, job.updatedBy);
            bindDateTime(s, 5, job.createdAt);
            bindDateTime(s, 6, job.updatedAt);
            bindText(s, 7, job.parameters);
            bindText(s, 8, job.inputBlobHash);
            bindOptionalText(s, 9, job.outputBlobHash);
            bindEnum(s, 10, job.state, remoteCaptureJobStateName);
            bindOptionalFloat(s, 11, job.progress);
            bindBool(s, 12, job.hidden);
            bindBool(s, 13, job.cancelled);
            bindOptionalInt(s, 14, job.estimatedStartSeconds);
            bindOptionalInt(s, 15, job.estimatedCompletionSeconds);
        },
        "UPDATE job SET versionCounter = ?, updatedBy = ?, updatedAt = ?, parameters = ?, inputBlobHash = ?, "
        "outputBlobHash = ?, state = ?, progress = ?, hidden = ?, cancelled = ?, estimatedStartSeconds = ?, "
        "estimatedCompletionSeconds = ? WHERE id = ? AND versionCounter = ? RETURNING *",
        [&](const SQLiteStatement& s, std::int64_t counter, std::int64_t previous)
        {
            bindInt64(s, 1, counter);
            bindUUID(s, 2, job.updatedBy);
            bindDateTime(s, 3, job.updatedAt);
            bindText(s, 4, job.parameters);
            bindText(s, 5, job.inputBlobHash);
            bindOptionalText(s, 6, job.outputBlobHash);
            bindEnum(s, 7, job.state, remoteCaptureJobStateName);
            bindOptionalFloat(s, 8, job.progress);
            bindBool(s, 9, job.hidden);
            bindBool(s, 10, job.cancelled);
            bindOptionalInt(s, 11, job.estimatedStartSeconds);
            bindOptionalInt(s, 12, job.estimatedCompletionSeconds);
            bindUUID(s, 13, job.id);
            bindInt64(s, 14, previous);
        });
}

std::optional<CaptureJob> readJobRow(const SQLiteConnection& connection, const qdx::core::UUID& id)
{
    const auto s = prepareRowStatementWithText(
        connection,
        "SELECT versionCounter, createdBy, updatedBy, createdAt, updatedAt, parameters, "
        "inputBlobHash, outputBlobHash, state, progress, hidden, cancelled, "
        "estimatedStartSeconds, estimatedCompletionSeconds FROM job WHERE id = ?",
        id.toString());
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    CaptureJob job;
    job.id = id;
    readJobColumns(s, 0, job);
    return job;
}

std::vector<CaptureJob> readUserJobRows(const SQLiteConnection& connection, const qdx::core::UUID& userId)
{
    const auto s = prepareRowStatementWithText(
        connection,
        "SELECT id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, parameters, "
        "inputBlobHash, outputBlobHash, state, progress, hidden, cancelled, "
        "estimatedStartSeconds, estimatedCompletionSeconds FROM job "
        "WHERE createdBy = ? AND hidden = 0",
        userId.toString());
    std::vector<CaptureJob> jobs;
    while (s.step() == SQLITE_ROW)
    {
        CaptureJob& job = jobs.emplace_back();
        job.id = columnUUID(s, 0);
        readJobColumns(s, 1, job);
    }
    return jobs;
}

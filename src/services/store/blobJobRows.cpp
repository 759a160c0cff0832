/*
 * Maps blob and capture job records to their SQLite rows, and keeps a separate table of hashes
 * marked as held by the backend. The two table descriptions pair each column with a field, and the
 * insert, select, bind and read calls work from them, so a column's place is settled once. Blob
 * rows are replaced whole by hash, while job rows go through the versioned table's own write.
 */
#include "services/store/blobJobRows.h"

#include "services/store/rowColumns.h"
#include "services/store/statementCache.h"

namespace
{
using backendAPI::parseRemoteCaptureJobState;
using backendAPI::remoteCaptureJobStateName;

const RowTable<Blob> blobRows{"blob",
                              {
                                  column<&Blob::contentHash>("contentHash"),
                                  column<&Blob::bucketId>("bucketId"),
                                  column<&Blob::contentType>("contentType"),
                                  column<&Blob::sizeBytes>("sizeBytes"),
                                  column<&Blob::signatureData>("signatureData"),
                              }};

// The id that readById looks rows up by is not listed here; the versioned table takes care of it.
// The state goes through a pair of functions, one giving its name for the row and one parsing it
// back.
const VersionedRowTable<CaptureJob> jobRows{
    "job",
    {
        column<&CaptureJob::createdBy>("createdBy", ColumnWrite::insertOnly),
        column<&CaptureJob::updatedBy>("updatedBy"),
        column<&CaptureJob::createdAt>("createdAt", ColumnWrite::insertOnly),
        column<&CaptureJob::updatedAt>("updatedAt"),
        column<&CaptureJob::parameters>("parameters"),
        column<&CaptureJob::inputBlobHash>("inputBlobHash"),
        column<&CaptureJob::outputBlobHash>("outputBlobHash"),
        enumColumn<&CaptureJob::state, remoteCaptureJobStateName, parseRemoteCaptureJobState>("state"),
        column<&CaptureJob::progress>("progress"),
        column<&CaptureJob::hidden>("hidden"),
        column<&CaptureJob::cancelled>("cancelled"),
        column<&CaptureJob::estimatedStartSeconds>("estimatedStartSeconds"),
        column<&CaptureJob::estimatedCompletionSeconds>("estimatedCompletionSeconds"),
    }};
} // namespace

//==============================================================================
void writeBlobRow(const SQLiteConnection& connection, const Blob& blob, bool remoteValid)
{
    // A row with the same hash is replaced whole.
    static const std::string insert = blobRows.insertSql("INSERT OR REPLACE INTO");
    {
        // Scoped so that the insert statement is finished with before the mark below runs its own.
        const auto s = prepareRowStatement(connection, insert.c_str());
        blobRows.bindAll(s, blob);
        s.step();
    }
    if (remoteValid)
        markBlobRemoteValidRow(connection, blob.contentHash);
}

std::optional<Blob> readBlobRow(const SQLiteConnection& connection, const std::string& contentHash)
{
    // The text is built on the first call and reused after that. One step is enough, because
    // writeBlobRow replaces by hash and so leaves at most one row for it.
    static const std::string select = blobRows.selectSql("WHERE contentHash = ?");
    const auto s = prepareRowStatementWithText(connection, select.c_str(), contentHash);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    return blobRows.read(s);
}

void markBlobRemoteValidRow(const SQLiteConnection& connection, const std::string& contentHash)
{
    // The statement is a temporary that lives to the end of this expression, long enough for its
    // single step.
    prepareRowStatementWithText(
        connection, "INSERT INTO blob_remote_valid (contentHash) VALUES (?) ON CONFLICT DO NOTHING",
        contentHash)
        .step();
}

bool isBlobRemoteValidRow(const SQLiteConnection& connection, const std::string& contentHash)
{
    // Whether a row comes back is the whole answer; its column is not read.
    return prepareRowStatementWithText(
               connection, "SELECT contentHash FROM blob_remote_valid WHERE contentHash = ?", contentHash)
               .step() == SQLITE_ROW;
}

//==============================================================================
void writeJobRow(const SQLiteConnection& connection, CaptureJob& job)
{
    jobRows.write(connection, job);
}

std::optional<CaptureJob> readJobRow(const SQLiteConnection& connection, const qdx::core::UUID& id)
{
    return jobRows.readById(connection, id);
}

std::vector<CaptureJob> readUserJobRows(const SQLiteConnection& connection, const qdx::core::UUID& userId)
{
    static const std::string select = jobRows.selectSql("WHERE createdBy = ? AND hidden = 0");
    // createdBy is compared with the text that toString gives for the user id.
    const auto s = prepareRowStatementWithText(connection, select.c_str(), userId.toString());
    std::vector<CaptureJob> jobs;
    while (s.step() == SQLITE_ROW)
        jobs.push_back(jobRows.read(s));
    return jobs;
}

/*
 * Checks how blob and capture job records become rows in the local database and are read back from
 * them. Several tests write through the database's asynchronous calls, wait for the result and
 * then look at the file through a raw connection, so that a mistake made alike in writing and
 * reading still shows. One test calls the row functions directly and compares each job column by
 * name. Job writes build on one another: an update has to carry the stored version counter and
 * leaves the next one in the row, so the order of writes within a test matters.
 */
#include "services/store/blobJobRows.h"

#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace blobJobRowsTest
{
using qdx::core::UUID;
using storeTest::DatabaseFile;
using storeTest::errorOf;
using storeTest::MigratedFile;
using storeTest::RawConnection;
using storeTest::Rows;
using storeTest::sampleBlob;
using storeTest::sampleHash;
using storeTest::sampleJob;
using storeTest::StoredColumns;
using State = backendAPI::RemoteCaptureJobState;

namespace
{
// Lists the blob table by hash, so the result does not depend on insertion order. typeof shows
// that the size is kept as an integer and not as text of the same digits. hex gives an empty
// string both for NULL and for an empty signature, so telling those two apart takes a separate
// query.
Rows blobRows(const RawConnection& raw)
{
    return raw.rows(
        "SELECT contentHash, bucketId, contentType, sizeBytes, hex(signatureData), typeof(sizeBytes) "
        "FROM blob ORDER BY contentHash");
}

// The hashes known to be on the backend are kept in a table apart from the blob rows, so a hash
// can be listed here without having a blob record.
Rows remoteValidRows(const RawConnection& raw)
{
    return raw.rows("SELECT contentHash FROM blob_remote_valid ORDER BY contentHash");
}

CaptureJob withCounter(CaptureJob job, std::int32_t counter)
{
    job.versionCounter = counter;
    return job;
}
} // namespace

//==============================================================================
TEST(BlobJobRows, BlobRecordsAreStoredAndReplacedWhole)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);

    // The sample size is 4294967297, which is 2^32 + 1: cut to 32 bits it would come back as 1.
    EXPECT_EQ(db.insertLocalBlob(sampleBlob(1)).wait(), sampleBlob(1));
    EXPECT_EQ(blobRows(raw),
              (Rows{{sampleHash(1), "library", "application/json", "4294967297", "0001FF", "integer"}}))
        << "the size as a 64-bit integer, the signature as its bytes";
    EXPECT_EQ(remoteValidRows(raw), Rows{}) << "a local blob is not known to be on the backend";
    EXPECT_EQ(db.tryGetBlob(sampleHash(1)).wait(), sampleBlob(1));
    EXPECT_EQ(db.getBlob(sampleHash(1)).wait(), sampleBlob(1));

    // Replaced by a record without a signature: every column is the new one's,
    // and the hash stays known to the backend.
    db.markBlobRemoteValid(sampleHash(1)).wait();
    auto replacement = sampleBlob(1, std::nullopt);
    replacement.bucketId = "captureUpload";
    replacement.contentType = "application/zip";
    replacement.sizeBytes = 0;
    db.insertLocalBlob(replacement).wait();
    EXPECT_EQ(db.getBlob(sampleHash(1)).wait(), replacement);
    EXPECT_EQ(blobRows(raw), (Rows{{sampleHash(1), "captureUpload", "application/zip", "0", "", "integer"}}));
    // The row above shows an empty string for the signature, which an empty blob would give too;
    // only the column's type proves that it is NULL.
    EXPECT_EQ(raw.value("SELECT typeof(signatureData) FROM blob"), "null");
    EXPECT_EQ(remoteValidRows(raw), (Rows{{sampleHash(1)}}));

    // An empty signature is present and empty, not absent.
    db.insertLocalBlob(sampleBlob(2, std::vector<std::uint8_t>{})).wait();
    EXPECT_EQ(db.getBlob(sampleHash(2)).wait().signatureData, std::vector<std::uint8_t>{});

    EXPECT_EQ(db.tryGetBlob(sampleHash(3)).wait(), std::nullopt);
    EXPECT_EQ(errorOf(db.getBlob(sampleHash(3))), "Blob not found: " + sampleHash(3));
}

// A remote insert fills two tables, the blob rows and the hashes held by the backend, where a
// local insert fills just the first.
TEST(BlobJobRows, RemoteBlobsAreRecordedAsHeldByTheBackend)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);

    EXPECT_EQ(db.insertRemoteBlobs({}).wait(), std::vector<Blob>{});
    EXPECT_EQ(blobRows(raw), Rows{});
    EXPECT_EQ(remoteValidRows(raw), Rows{});

    // A rerun after BUSY at the second record starts again from the first.
    storeTest::BusyInjection busy(db, sampleHash(2));
    // The trigger is part of the schema in the file, so it fires for inserts made through db as
    // well and hands each inserted hash to busyOnce.
    raw.exec("CREATE TRIGGER watch AFTER INSERT ON blob BEGIN SELECT busyOnce(NEW.contentHash); END");
    // The hashes run 3, 2, 1, against their sorted order, so a result sorted by hash would not
    // equal the input.
    const std::vector<Blob> blobs{sampleBlob(3), sampleBlob(2), sampleBlob(1, std::nullopt)};
    EXPECT_EQ(db.insertRemoteBlobs(blobs).wait(), blobs) << "the same records in the same order";
    // Five calls for three records: 3 and 2 in the run that ended with BUSY, then 3, 2 and 1 in
    // the rerun.
    EXPECT_EQ(busy.calls(), (std::vector<std::string>{sampleHash(3), sampleHash(2), sampleHash(3),
                                                      sampleHash(2), sampleHash(1)}));
    EXPECT_EQ(blobRows(raw).size(), 3u);
    EXPECT_EQ(remoteValidRows(raw), (Rows{{sampleHash(1)}, {sampleHash(2)}, {sampleHash(3)}}));

    // Marking twice, and marking a hash without a blob row.
    for (int i = 0; i < 2; ++i)
        db.markBlobRemoteValid(sampleHash(9)).wait();
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM blob_remote_valid WHERE contentHash = '" + sampleHash(9) + "'"),
              "1");
    EXPECT_TRUE(db.isBlobRemoteValid(sampleHash(9)).wait());
    EXPECT_EQ(db.tryGetBlob(sampleHash(9)).wait(), std::nullopt);
    EXPECT_FALSE(db.isBlobRemoteValid(sampleHash(8)).wait());
}

//==============================================================================
TEST(BlobJobRows, JobsFollowTheOptimisticWrite)
{
    DatabaseFile file;
    auto& db = file.database;

    const auto stored = db.createOrUpdateCaptureJob(sampleJob(1)).wait();
    EXPECT_EQ(stored, withCounter(sampleJob(1), 1));
    EXPECT_EQ(db.getCaptureJob(stored.id).wait(), stored);
    // sampleJob(1) still carries the counter from before the first write, so it does not match the
    // stored 1 and the write is refused.
    EXPECT_EQ(errorOf(db.createOrUpdateCaptureJob(sampleJob(1))), "OCCRetryTransactionException");

    // An update changes everything but the creator and creation time.
    auto changed = stored;
    changed.createdBy = storeTest::userId(77);
    changed.createdAt = {1};
    changed.updatedBy = storeTest::userId(78);
    changed.updatedAt = {1800000000000};
    changed.parameters = "{}";
    changed.inputBlobHash = sampleHash(7);
    changed.outputBlobHash = std::nullopt;
    changed.state = State::RETRIES_EXCEEDED;
    changed.progress = std::nullopt;
    changed.hidden = true;
    changed.cancelled = true;
    changed.estimatedStartSeconds = std::nullopt;
    changed.estimatedCompletionSeconds = -1;
    auto expected = withCounter(changed, 2);
    expected.createdBy = stored.createdBy;
    expected.createdAt = stored.createdAt;
    EXPECT_EQ(db.createOrUpdateCaptureJob(changed).wait().versionCounter, 2);
    EXPECT_EQ(db.getCaptureJob(stored.id).wait(), expected);

    // The stored counter is now 2, so 1 is out of date and 3 is ahead of it. Both are refused,
    // which shows that a write needs the very counter that is stored, and the row stays as it was.
    for (std::int32_t counter : {1, 3})
    {
        SCOPED_TRACE(counter);
        EXPECT_EQ(errorOf(db.createOrUpdateCaptureJob(withCounter(sampleJob(1), counter))),
                  "OCCRetryTransactionException");
        EXPECT_EQ(db.getCaptureJob(stored.id).wait(), expected);
    }
    EXPECT_EQ(db.getCaptureJob(sampleJob(2).id).wait(), std::nullopt);
}

TEST(BlobJobRows, EveryJobFieldIsStoredInItsOwnColumnAndReadBack)
{
    // Every field holds a value of its own and the two flags differ, so a
    // value bound or read at another field's position shows; the update
    // changes every field again (creator and creation time stay as inserted).
    MigratedFile file;
    // Builds the expected text of each column from a job. Both estimates are dereferenced, so the
    // job passed in must have them set. The progress text comes from the caller because
    // std::to_string would write 0.5 as 0.500000.
    const auto stored = [](const CaptureJob& j, const char* progress) -> StoredColumns
    {
        return {{"id", j.id.toString()},
                {"versionCounter", std::to_string(j.versionCounter)},
                {"createdBy", j.createdBy.toString()},
                {"updatedBy", j.updatedBy.toString()},
                {"createdAt", qdx::core::formatDateTime(j.createdAt)},
                {"updatedAt", qdx::core::formatDateTime(j.updatedAt)},
                {"parameters", j.parameters},
                {"inputBlobHash", j.inputBlobHash},
                {"outputBlobHash", j.outputBlobHash},
                {"state", backendAPI::remoteCaptureJobStateName(j.state)},
                {"progress", progress},
                {"hidden", j.hidden ? "1" : "0"},
                {"cancelled", j.cancelled ? "1" : "0"},
                {"estimatedStartSeconds", std::to_string(*j.estimatedStartSeconds)},
                {"estimatedCompletionSeconds", std::to_string(*j.estimatedCompletionSeconds)}};
    };
    const auto where = [](const CaptureJob& j) { return "WHERE id = '" + j.id.toString() + "'"; };

    auto job = sampleJob(1, storeTest::userId(11));
    job.cancelled = true;
    writeJobRow(file.connection, job);
    EXPECT_EQ(job.versionCounter, 1);
    storeTest::expectStoredRow(file.raw, "job", where(job), stored(job, "0.5"));
    EXPECT_EQ(readJobRow(file.connection, job.id), job);
    EXPECT_EQ(readUserJobRows(file.connection, job.createdBy), std::vector<CaptureJob>{job});

    // The copy is made after writeJobRow has set counter 1 in job, and the update needs that
    // counter to be accepted.
    auto changed = job;
    changed.createdBy = storeTest::userId(21);
    changed.createdAt = {1730000000021};
    changed.updatedBy = storeTest::userId(22);
    changed.updatedAt = {1730000000022};
    changed.parameters = R"({"deviceType":"pedal"})";
    changed.inputBlobHash = sampleHash(23);
    changed.outputBlobHash = sampleHash(24);
    changed.state = State::COMPLETE;
    changed.progress = 0.25f;
    changed.hidden = true;
    changed.cancelled = false;
    changed.estimatedStartSeconds = 25;
    changed.estimatedCompletionSeconds = 26;
    writeJobRow(file.connection, changed);
    EXPECT_EQ(changed.versionCounter, 2);
    // Copied after the write, so it already holds counter 2; the row keeps just the creator and
    // creation time of the first insert.
    auto expected = changed;
    expected.createdBy = job.createdBy;
    expected.createdAt = job.createdAt;
    storeTest::expectStoredRow(file.raw, "job", where(job), stored(expected, "0.25"));
    EXPECT_EQ(readJobRow(file.connection, job.id), expected);
}

TEST(BlobJobRows, JobColumnsHoldTheirEncodings)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    const struct
    {
        const char* name;
        std::function<void(CaptureJob&)> change;
        const char* column;
        std::optional<std::string> stored;
    } cases[] = {
        {"progress absent", [](CaptureJob& j) { j.progress = std::nullopt; }, "progress", std::nullopt},
        {"progress 0.5", [](CaptureJob& j) { j.progress = 0.5f; }, "progress", "0.5"},
        {"no trained model yet", [](CaptureJob& j) { j.outputBlobHash = std::nullopt; }, "outputBlobHash",
         std::nullopt},
        {"estimates absent", [](CaptureJob& j) { j.estimatedStartSeconds = std::nullopt; },
         "estimatedStartSeconds", std::nullopt},
        {"cancelled", [](CaptureJob& j) { j.cancelled = true; }, "cancelled", "1"},
        {"state by name", [](CaptureJob& j) { j.state = State::RETRIES_EXCEEDED; }, "state",
         "RETRIES_EXCEEDED"},
        {"times as text", [](CaptureJob& j) { j.updatedAt = {0}; }, "updatedAt", "1970-01-01T00:00:00.000Z"},
    };
    // Counts on through both loops and the last check, so each job gets an id of its own; a
    // repeated id would meet a stored row and be refused by the counter check.
    long long n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto job = sampleJob(++n);
        c.change(job);
        const auto stored = db.createOrUpdateCaptureJob(job).wait();
        EXPECT_EQ(
            raw.value(std::string("SELECT ") + c.column + " FROM job WHERE id = '" + job.id.toString() + "'"),
            c.stored);
        EXPECT_EQ(db.getCaptureJob(job.id).wait(), stored) << "reads back as written";
    }

    // Every state by its name, both ways.
    const std::pair<State, const char*> states[] = {
        {State::QUEUED, "QUEUED"},
        {State::PROCESSING, "PROCESSING"},
        {State::COMPLETE, "COMPLETE"},
        {State::ERROR, "ERROR"},
        {State::CANCELLED, "CANCELLED"},
        {State::PREEMPTED, "PREEMPTED"},
        {State::RETRIES_EXCEEDED, "RETRIES_EXCEEDED"},
    };
    for (const auto& [state, name] : states)
    {
        auto job = sampleJob(++n);
        job.state = state;
        db.createOrUpdateCaptureJob(job).wait();
        EXPECT_EQ(raw.value("SELECT state FROM job WHERE id = '" + job.id.toString() + "'"), name);
        EXPECT_EQ(db.getCaptureJob(job.id).wait()->state, state);
    }
    auto unlisted = sampleJob(++n);
    // This value has no name that could be stored, so the write fails and leaves no row for the
    // job.
    unlisted.state = static_cast<State>(7);
    EXPECT_EQ(errorOf(db.createOrUpdateCaptureJob(unlisted)), "Unknown enum value");
    EXPECT_EQ(db.getCaptureJob(unlisted.id).wait(), std::nullopt);
}

// The list leaves out hidden jobs and those of other users but keeps a cancelled one: cancelling
// does not hide a job.
TEST(BlobJobRows, AUserSeesTheirJobsThatAreNotHidden)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    const auto me = storeTest::userId(1);
    auto visible = sampleJob(1, me);
    auto hidden = sampleJob(2, me);
    hidden.hidden = true;
    auto cancelled = sampleJob(3, me);
    cancelled.cancelled = true;
    cancelled.state = State::CANCELLED;
    auto someoneElses = sampleJob(4, storeTest::userId(2));
    for (const auto& job : {visible, hidden, cancelled, someoneElses})
        db.createOrUpdateCaptureJob(job).wait();

    EXPECT_EQ(db.getCaptureJobs(me).wait(),
              (std::vector<CaptureJob>{withCounter(visible, 1), withCounter(cancelled, 1)}));
    EXPECT_EQ(db.getCaptureJobs(storeTest::userId(3)).wait(), std::vector<CaptureJob>{});

    // One unreadable job fails the whole list.
    const struct
    {
        // The statement without its condition; the loop adds one, so that only the cancelled job
        // is damaged and the visible one stays readable.
        const char* change;
        const char* error;
    } unreadable[] = {
        {"UPDATE job SET state = 'Bogus'", "Unknown enum value: Bogus"},
        {"UPDATE job SET state = 'queued'", "Unknown enum value: queued"},
        {"UPDATE job SET createdAt = 'not a date'", "DateTime parse failed"},
        {"UPDATE job SET versionCounter = 2147483648", "Version counter out of range: 2147483648"},
    };
    // 'queued' fails because state names are matched by case. 2147483648 is one above the largest
    // signed 32-bit integer, so the counter is refused and not wrapped round to a negative one.
    for (const auto& c : unreadable)
    {
        SCOPED_TRACE(c.change);
        raw.exec(std::string(c.change) + " WHERE id = '" + cancelled.id.toString() + "'");
        EXPECT_EQ(errorOf(db.getCaptureJobs(me)), c.error);
        EXPECT_EQ(errorOf(db.getCaptureJob(cancelled.id)), c.error);
        // The damaged row is deleted first because cancelled still carries the counter of a job
        // not yet stored, and a write over an existing row would be refused.
        raw.exec("DELETE FROM job WHERE id = '" + cancelled.id.toString() + "'");
        db.createOrUpdateCaptureJob(cancelled).wait();
    }
}

} // namespace blobJobRowsTest

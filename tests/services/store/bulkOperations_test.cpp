/*
 * Exercises the calls of LocalDatabase that read or write blobs, items, revisions and user roots
 * together in one request. The rule behind the updates is the version counter: a record is passed
 * with the counter last read, the stored one ends up one higher, and a mismatch ends the whole
 * update with OCCRetryTransactionException. Results are read back through the database's own
 * getters or bulkFetch, while a second, raw connection to the same file sets up states and
 * compares whole tables. The last test makes a transaction fail halfway as busy and checks that
 * its automatic rerun leaves the same result as a single run.
 */
#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace bulkOperationsTest
{
using qdx::core::UUID;
using storeTest::CountedPacing;
using storeTest::DatabaseFile;
using storeTest::errorOf;
using storeTest::RawConnection;
using storeTest::Rows;
using storeTest::sampleBlob;
using storeTest::sampleHash;
using storeTest::sampleItem;
using storeTest::sampleRevision;
using storeTest::sampleRoot;
using storeTest::testId;

namespace
{
// Takes the record by value, so the sample or the caller's copy keeps its own counter. Works for
// items, revisions and roots alike.
template <typename Record> Record withCounter(Record record, std::uint32_t counter)
{
    record.versionCounter = counter;
    return record;
}

// Every row the bulk operations touch, to show that a failed update left no trace.
Rows libraryRows(const RawConnection& raw)
{
    Rows all;
    // The table name is selected as the first column, which keeps equal rows of different tables
    // apart. ORDER BY 2 therefore sorts by the table's own first column.
    for (const char* table : {"blob", "blob_remote_valid", "library_item", "library_item_revision",
                              "library_item_reference", "local_user"})
        for (auto& row : raw.rows(std::string("SELECT '") + table + "', * FROM " + table + " ORDER BY 2"))
            all.push_back(std::move(row));
    return all;
}
} // namespace

//==============================================================================
TEST(BulkOperations, AFetchReturnsWhatIsStoredInRequestOrder)
{
    DatabaseFile file;
    auto& db = file.database;
    // The values returned by these calls are kept as the expected ones, because they carry the
    // counters as stored and the samples do not.
    const auto blob = db.insertLocalBlob(sampleBlob(1)).wait();
    const auto itemA = db.createOrUpdateLibraryItem(sampleItem(1)).wait();
    const auto itemB = db.createOrUpdateLibraryItem(sampleItem(2)).wait();
    const auto revision =
        db.createOrUpdateLibraryItemRevision(sampleRevision(1, {testId(7), testId(8)})).wait();
    db.bulkUpdate({.userRoots = {sampleRoot(1), sampleRoot(2, std::nullopt)}}).wait();
    // The roots went in through bulkUpdate, so their expected form is built by hand: a first store
    // leaves the counter at 1.
    const auto rootA = withCounter(sampleRoot(1), 1);
    const auto rootB = withCounter(sampleRoot(2, std::nullopt), 1);
    const auto missing = testId(404);

    // A missing id leaves no gap or placeholder, so a result can be shorter than its request and
    // must not be matched to it by index. Asking for B, missing, A gives B, A. Repeated ids are
    // answered once per mention: A, B, A gives three items.
    const struct
    {
        const char* name;
        LocalDatabase::BulkFetch request;
        LocalDatabase::BulkFetchResult expected;
    } cases[] = {
        {"empty request", {}, {}},
        {"nothing stored",
         {.blobHashes = {sampleHash(404)},
          .itemIds = {missing},
          .revisionIds = {missing},
          .userIds = {missing}},
         {}},
        {"request order, missing ones left out",
         {.blobHashes = {sampleHash(404), blob.contentHash},
          .itemIds = {itemB.id, missing, itemA.id},
          .revisionIds = {revision.id},
          .userIds = {storeTest::userId(2), missing, storeTest::userId(1)}},
         {.blobs = {blob}, .items = {itemB, itemA}, .revisions = {revision}, .userRoots = {rootB, rootA}}},
        {"asked twice, returned twice",
         {.blobHashes = {blob.contentHash, blob.contentHash},
          .itemIds = {itemA.id, itemB.id, itemA.id},
          .revisionIds = {revision.id, revision.id}},
         {.blobs = {blob, blob}, .items = {itemA, itemB, itemA}, .revisions = {revision, revision}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = db.bulkFetch(c.request).wait();
        // Comparing whole vectors checks order and number along with the contents.
        EXPECT_EQ(result.blobs, c.expected.blobs);
        EXPECT_EQ(result.items, c.expected.items);
        EXPECT_EQ(result.revisions, c.expected.revisions);
        EXPECT_EQ(result.userRoots, c.expected.userRoots);
    }

    // One unreadable record fails the whole fetch.
    RawConnection(file.path).exec("UPDATE library_item SET type = 'Bogus' WHERE id = '" +
                                  itemB.id.toString() + "'");
    // The intact item is asked for first, yet the caller gets the error and no partial result.
    EXPECT_EQ(errorOf(db.bulkFetch({.itemIds = {itemA.id, itemB.id}})), "Unknown enum value: Bogus");
}

TEST(BulkOperations, AnUpdateStoresEverythingOrNothing)
{
    // Matches the counter that the loop below gives the stored row. Passed at 4 it is accepted and
    // stored at 5; passed at 3, or as a new record, it conflicts.
    const auto stored = withCounter(sampleItem(100), 4);
    // In the failing cases valid records are listed ahead of the conflicting one, so there is
    // something to undo. A conflict also arises where nothing is stored but the record claims an
    // earlier version, as with the second revision at counter 7 and the root at counter 2.
    const struct
    {
        const char* name;
        LocalDatabase::BulkUpdate update;
        // Empty when the update is to succeed, which is also what errorOf gives for a task without
        // an error.
        std::string error;
        // After a successful update: the counters stored.
        std::vector<std::pair<UUID, std::uint32_t>> items = {};
        std::vector<std::pair<UUID, std::uint32_t>> revisions = {};
        std::vector<std::pair<UUID, std::uint32_t>> roots = {};
    } cases[] = {
        {"empty update", {}, "", {{sampleItem(100).id, 4}}, {}, {}},
        {"new records and an update",
         {.blobs = {sampleBlob(1)},
          .items = {sampleItem(1), stored},
          .revisions = {sampleRevision(1, {testId(5)})},
          .userRoots = {sampleRoot(1)}},
         "",
         {{sampleItem(1).id, 1}, {sampleItem(100).id, 5}},
         {{sampleRevision(1).id, 1}},
         {{storeTest::userId(1), 1}}},
        {"second item stale",
         {.blobs = {sampleBlob(1), sampleBlob(2)},
          .items = {sampleItem(1), withCounter(sampleItem(100), 3)},
          .revisions = {sampleRevision(1)}},
         "OCCRetryTransactionException"},
        {"new item whose id exists",
         {.items = {sampleItem(1), sampleItem(100)}},
         "OCCRetryTransactionException"},
        {"revision conflict after a revision with references",
         {.items = {sampleItem(1)},
          .revisions = {sampleRevision(1, {testId(5), testId(6)}), withCounter(sampleRevision(2), 7)}},
         "OCCRetryTransactionException"},
        {"root conflict last",
         {.items = {sampleItem(1)},
          .revisions = {sampleRevision(1, {testId(5)})},
          .userRoots = {withCounter(sampleRoot(1), 2)}},
         "OCCRetryTransactionException"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new database for each case, since a successful update would otherwise change the
        // counters the next case starts from.
        DatabaseFile file;
        auto& db = file.database;
        RawConnection raw(file.path);
        // One item stored at counter 4.
        db.createOrUpdateLibraryItem(sampleItem(100)).wait();
        // Needs no WHERE clause, as the item just stored is the table's only row. It lifts the
        // counter from 1 to 4 without three more updates.
        raw.exec("UPDATE library_item SET versionCounter = 4");
        // The table of cases is const and c.update is still needed for the blob checks, so a copy
        // is moved into the call.
        auto update = c.update;
        // Taken after the setup, so it contains the item at counter 4 and differs from the later
        // rows only by what the update did.
        const auto before = libraryRows(raw);

        EXPECT_EQ(errorOf(db.bulkUpdate(std::move(update))), c.error);
        // Whole tables are compared, which also covers blobs and reference rows that the lists of
        // expected counters do not mention.
        if (!c.error.empty())
        {
            EXPECT_EQ(libraryRows(raw), before) << "nothing of the update is stored";
            continue;
        }
        for (const auto& blob : c.update.blobs)
        {
            EXPECT_EQ(db.getBlob(blob.contentHash).wait(), blob);
            EXPECT_FALSE(db.isBlobRemoteValid(blob.contentHash).wait()) << "not recorded as on the backend";
        }
        // For the empty update this expects item 100 still at 4: a record that is not passed does
        // not advance.
        for (const auto& [id, counter] : c.items)
            EXPECT_EQ(db.getLibraryItem(id).wait().versionCounter, counter);
        for (const auto& [id, counter] : c.revisions)
            EXPECT_EQ(db.getLibraryItemRevision(id).wait().versionCounter, counter);
        for (const auto& [id, counter] : c.roots)
            EXPECT_EQ(db.getUserLibraryRoot(id).wait()->versionCounter, counter);
    }
}

TEST(BulkOperations, StoredRecordsReadBackAsWritten)
{
    DatabaseFile file;
    auto& db = file.database;
    LocalDatabase::BulkUpdate update;
    // Revision n refers n times to the same id, so the third holds testId(3) three times. Reading
    // it back equal shows that repeated references are neither merged nor lost.
    for (long long n = 1; n <= 3; ++n)
    {
        update.items.push_back(sampleItem(n));
        update.revisions.push_back(
            sampleRevision(n, std::vector<UUID>(static_cast<std::size_t>(n), testId(n))));
    }
    // Covers the absent values as well: one revision without metadata, and below a root and a blob
    // built with nullopt.
    update.revisions[1].metadata = std::nullopt;
    update.userRoots = {sampleRoot(1), sampleRoot(2, std::nullopt)};
    update.blobs = {sampleBlob(1), sampleBlob(2, std::nullopt)};
    db.bulkUpdate(update).wait();

    // The blobs are asked for in reverse, which is why the expected list below has them swapped.
    const auto fetched =
        db.bulkFetch({.blobHashes = {sampleHash(2), sampleHash(1)},
                      .itemIds = {update.items[0].id, update.items[1].id, update.items[2].id},
                      .revisionIds = {update.revisions[0].id, update.revisions[1].id, update.revisions[2].id},
                      .userIds = {storeTest::userId(1), storeTest::userId(2)}})
            .wait();
    // The update was passed without being moved, so the local records still have their old
    // counters. Setting them to 1 makes them equal to the stored ones, and also makes them valid
    // starting points for the second update.
    for (auto& item : update.items)
        item.versionCounter = 1;
    for (auto& revision : update.revisions)
        revision.versionCounter = 1;
    for (auto& root : update.userRoots)
        root.versionCounter = 1;
    EXPECT_EQ(fetched.blobs, (std::vector<Blob>{update.blobs[1], update.blobs[0]}));
    EXPECT_EQ(fetched.items, update.items);
    EXPECT_EQ(fetched.revisions, update.revisions);
    EXPECT_EQ(fetched.userRoots, update.userRoots);

    // A second update from the counters read; a blob stored again replaces
    // the row's other columns and leaves the backend's record of it alone.
    db.markBlobRemoteValid(sampleHash(1)).wait();
    // Same hash with other values in the remaining columns. Blobs have no counter here, so storing
    // one again is no conflict.
    update.blobs = {Blob{sampleHash(1), "captureUpload", "application/zip", 7, std::nullopt}};
    update.items[0].hidden = false;
    // Three references become one; the old ones have to be removed, not added to.
    update.revisions[2].references = {testId(9)};
    update.userRoots[1].rootItemRevision = update.revisions[0].id;
    db.bulkUpdate(update).wait();
    EXPECT_EQ(db.getLibraryItem(update.items[0].id).wait().versionCounter, 2u);
    EXPECT_EQ(db.getLibraryItemRevision(update.revisions[2].id).wait().references,
              std::vector<UUID>{testId(9)});
    EXPECT_EQ(db.getUserLibraryRoot(storeTest::userId(2)).wait()->rootItemRevision, update.revisions[0].id);
    EXPECT_EQ(db.getBlob(sampleHash(1)).wait(), update.blobs[0]);
    EXPECT_TRUE(db.isBlobRemoteValid(sampleHash(1)).wait());
}

TEST(BulkOperations, AnUpdateThatMeetsBusyAfterWritingSucceedsOnItsRerun)
{
    // BUSY after records were written, at a later record or at COMMIT, rolls
    // the transaction back. The rerun starts from the records as passed: no
    // spurious conflict, each counter advanced once.
    const struct
    {
        const char* name;
        bool atCommit; // else at the second new revision
    } cases[] = {
        {"BUSY at a later record", false},
        // Another connection holds a read lock past the busy time-out once.
        {"BUSY at COMMIT", true},
    };
    // Both cases expect the same final state, whether the failure strikes among the records or
    // after the last of them.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Records each pause the database makes before trying again, and lets a test act during
        // it.
        CountedPacing counted;
        DatabaseFile file(counted.pacing());
        auto& db = file.database;
        // Stored before the trigger exists and before any lock is held, so this first update runs
        // undisturbed.
        db.bulkUpdate({.items = {sampleItem(1)},
                       .revisions = {sampleRevision(1, {testId(5)})},
                       .userRoots = {sampleRoot(1)}})
            .wait();

        RawConnection raw(file.path);
        storeTest::BusyInjection busy(db, sampleRevision(2).id.toString());
        // The trigger hands the new row's id to busyOnce, which is set up for the id of revision
        // 2. In the COMMIT case it gets 'never', which is not that id, so the raw connection's
        // lock is the only obstacle.
        raw.exec("CREATE TRIGGER watch AFTER INSERT ON library_item_revision BEGIN SELECT busyOnce(" +
                 std::string(c.atCommit ? "'never'" : "NEW.id") + "); END");
        if (c.atCommit)
        {
            // Runs in the pause after the failed attempt and releases the read lock, so the next
            // attempt can commit.
            counted.onSleep = [&](int) { raw.exec("COMMIT"); };
            // The SELECT is needed: a plain BEGIN in SQLite takes no lock until the first read.
            raw.exec("BEGIN; SELECT COUNT(*) FROM library_item;");
        }
        // Mixes updates of stored records with new ones, and lists the update of revision 1 ahead
        // of revision 2, so the rerun has to repeat both kinds.
        db.bulkUpdate({.blobs = {sampleBlob(1)},
                       .items = {withCounter(sampleItem(1), 1), sampleItem(2)},
                       .revisions = {withCounter(sampleRevision(1, {testId(6), testId(7)}), 1),
                                     sampleRevision(2, {testId(8)})},
                       .userRoots = {withCounter(sampleRoot(1, std::nullopt), 1)}})
            .wait();
        // Zero pauses would mean that the busy state never occurred and the checks below prove
        // nothing about a rerun.
        EXPECT_EQ(counted.pauses.size(), 1u) << "one rerun";

        EXPECT_EQ(db.getBlob(sampleHash(1)).wait(), sampleBlob(1));
        // One step from 1 to 2, despite two attempts. Had the rerun started from a counter already
        // advanced to 2, it would have conflicted with the stored 1.
        EXPECT_EQ(db.getLibraryItem(sampleItem(1).id).wait().versionCounter, 2u);
        EXPECT_EQ(db.getLibraryItem(sampleItem(2).id).wait().versionCounter, 1u);
        // Compares the whole revision: the old reference to testId(5) is gone and the two new ones
        // appear once each, with none left over from the first attempt.
        EXPECT_EQ(db.getLibraryItemRevision(sampleRevision(1).id).wait(),
                  withCounter(sampleRevision(1, {testId(6), testId(7)}), 2));
        EXPECT_EQ(db.getLibraryItemRevision(sampleRevision(2).id).wait(),
                  withCounter(sampleRevision(2, {testId(8)}), 1));
        EXPECT_EQ(db.getUserLibraryRoot(storeTest::userId(1)).wait(),
                  withCounter(sampleRoot(1, std::nullopt), 2));
    }
}

} // namespace bulkOperationsTest

/*
 * Checks how library items, revisions with their references, and user roots are kept in SQLite,
 * both through the database service, whose calls return futures, and through the row functions on
 * a connection the test holds. Each test starts from a freshly migrated file, and raw connections
 * alter or inspect rows beside the code under test. The version counter links the steps: a record
 * passed with 0 is inserted at 1, and one passed with n is written only while the stored counter
 * is n, then becomes n + 1. An update must therefore start from the current counter.
 */
#include "services/store/libraryRows.h"

#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace libraryRowsTest
{
using namespace std::chrono_literals;
using qdx::core::UUID;
using storeTest::CountedPacing;
using storeTest::DatabaseFile;
using storeTest::errorOf;
using storeTest::MigratedFile;
using storeTest::RawConnection;
using storeTest::Rows;
using storeTest::sampleItem;
using storeTest::sampleRevision;
using storeTest::StoredColumns;
using storeTest::testId;

namespace
{
// The first argument tells the targets apart. The rewrite helper of a later test builds its
// targets the same way, so its version 1 points at the same id as refA.
const UUID refA = testId(1, 0xa);
const UUID refB = testId(2, 0xa);
const UUID refC = testId(3, 0xa);

// Makes an SQL text literal of the id. Nothing is escaped, which works because an id's text has
// only hexadecimal digits and hyphens.
std::string quoted(const UUID& id)
{
    return "'" + id.toString() + "'";
}

// The revision's reference rows in the order they were written.
Rows referencesOf(const RawConnection& raw, const UUID& revision)
{
    // Without ORDER BY SQLite promises no row order, and comparing with an expected list would
    // depend on the query plan. Both columns come back as text, so a trackLatest of zero reads as
    // "0".
    return raw.rows("SELECT toId, trackLatest FROM library_item_reference WHERE fromId = " +
                    quoted(revision) + " ORDER BY id");
}

// Makes every reference insert to target fail, as a failing disk would in the
// middle of a revision's write.
void poisonReference(const RawConnection& raw, const UUID& target)
{
    // RAISE(ABORT) undoes the failing statement alone and leaves an open transaction as it was, so
    // taking back the revision's earlier statements is left to the code under test. SQLite reports
    // a constraint error, hence the SQLConstraintViolationError expected by the callers. The
    // trigger is stored in the database file and stays active for the rest of the test.
    raw.exec("CREATE TRIGGER poison BEFORE INSERT ON library_item_reference WHEN NEW.toId = " +
             quoted(target) + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
}

// Takes the revision by value, so the caller's record keeps its own counter.
LibraryItemRevision withCounter(LibraryItemRevision revision, std::uint32_t counter)
{
    revision.versionCounter = counter;
    return revision;
}
} // namespace

//==============================================================================
TEST(LibraryRows, ANewRecordIsStoredAtOneAndANewOneWithTheSameIdConflicts)
{
    DatabaseFile file;
    auto& db = file.database;

    // The sample goes in with counter 0. It is a temporary, so the returned record is where the
    // new counter can be seen.
    const auto item = db.createOrUpdateLibraryItem(sampleItem(1)).wait();
    EXPECT_EQ(item.versionCounter, 1u);
    EXPECT_EQ(db.getLibraryItem(item.id).wait(), item);
    // A fresh sample has counter 0 again and so asks for an insert of an id that exists. The
    // caller gets the same error as for a stale update, not SQLite's constraint error.
    EXPECT_EQ(errorOf(db.createOrUpdateLibraryItem(sampleItem(1))), "OCCRetryTransactionException");
    EXPECT_EQ(db.getLibraryItem(item.id).wait(), item);

    const auto revision = db.createOrUpdateLibraryItemRevision(sampleRevision(1, {refA, refB})).wait();
    EXPECT_EQ(revision, withCounter(sampleRevision(1, {refA, refB}), 1));
    EXPECT_EQ(db.getLibraryItemRevision(revision.id).wait(), revision);
    // Differs from the stored revision only in its counter and references, so the read that
    // follows would show reference rows added or replaced by the losing write.
    EXPECT_EQ(errorOf(db.createOrUpdateLibraryItemRevision(sampleRevision(1, {refC}))),
              "OCCRetryTransactionException");
    EXPECT_EQ(db.getLibraryItemRevision(revision.id).wait(), revision) << "references untouched too";

    // The counter as SQLite holds it.
    RawConnection raw(file.path);
    // A second connection sees only what was committed, so a counter that was right in the
    // returned record alone would fail here. No WHERE is needed, as each table holds one row.
    EXPECT_EQ(raw.value("SELECT versionCounter FROM library_item"), "1");
    EXPECT_EQ(raw.value("SELECT versionCounter FROM library_item_revision"), "1");
}

TEST(LibraryRows, AnUpdateChangesEverythingButTheCreatorAndOnlyFromTheCounterRead)
{
    DatabaseFile file;
    auto& db = file.database;
    const auto firstItem = db.createOrUpdateLibraryItem(sampleItem(1)).wait();
    const auto firstRevision = db.createOrUpdateLibraryItemRevision(sampleRevision(1, {refA})).wait();

    auto item = firstItem;
    // The creator and creation time get new values too, and the expected record takes the old ones
    // back. Had they been left alone, the test could not tell an ignored value from one written
    // again.
    item.createdBy = storeTest::userId(77);
    item.createdAt = {1};
    item.updatedBy = storeTest::userId(78);
    item.updatedAt = {1800000000000};
    item.type = LibraryItem::Type::NAMModel;
    item.hidden = false;
    auto expectedItem = item;
    expectedItem.createdBy = firstItem.createdBy;
    expectedItem.createdAt = firstItem.createdAt;
    expectedItem.versionCounter = 2;
    // Of the returned record only the counter is compared; whether the stored creator survived is
    // settled by the read on the next line.
    EXPECT_EQ(db.createOrUpdateLibraryItem(item).wait().versionCounter, 2u);
    EXPECT_EQ(db.getLibraryItem(item.id).wait(), expectedItem);

    auto revision = firstRevision;
    revision.createdBy = storeTest::userId(77);
    revision.createdAt = {1};
    revision.updatedBy = storeTest::userId(78);
    revision.updatedAt = {1800000000000};
    revision.item = testId(5, 0x1);
    revision.name = "Renamed";
    // A negative number must come back unchanged: unlike the version counter, the schema version
    // is signed.
    revision.dataSchemaVersion = -3;
    revision.dataHash = std::string(64, 'f');
    revision.published = false;
    // Clearing the metadata must overwrite the earlier value, and the new list must replace refA,
    // not join it.
    revision.metadata = std::nullopt;
    revision.references = {refB, refC};
    auto expectedRevision = revision;
    expectedRevision.createdBy = firstRevision.createdBy;
    expectedRevision.createdAt = firstRevision.createdAt;
    expectedRevision.versionCounter = 2;
    EXPECT_EQ(db.createOrUpdateLibraryItemRevision(revision).wait().versionCounter, 2u);
    EXPECT_EQ(db.getLibraryItemRevision(revision.id).wait(), expectedRevision);

    // Stale and future counters lose, and change nothing.
    for (std::uint32_t counter : {1u, 3u})
    {
        // The stored counter is 2 by now. A record with 1 was read before the last update, and one
        // with 3 claims a version that no write has produced. Refusing both means the write tests
        // for equality and not merely for an older counter.
        SCOPED_TRACE(counter);
        auto staleItem = sampleItem(1);
        staleItem.versionCounter = counter;
        EXPECT_EQ(errorOf(db.createOrUpdateLibraryItem(staleItem)), "OCCRetryTransactionException");
        EXPECT_EQ(
            errorOf(db.createOrUpdateLibraryItemRevision(withCounter(sampleRevision(1, {refA}), counter))),
            "OCCRetryTransactionException");
        EXPECT_EQ(db.getLibraryItem(item.id).wait(), expectedItem);
        EXPECT_EQ(db.getLibraryItemRevision(revision.id).wait(), expectedRevision);
    }
    // An update of a record that was never stored loses too.
    EXPECT_EQ(errorOf(db.createOrUpdateLibraryItemRevision(withCounter(sampleRevision(2), 1))),
              "OCCRetryTransactionException");
    // Shows that the refused update did not turn into an insert.
    EXPECT_EQ(db.tryGetLibraryItemRevision(sampleRevision(2).id).wait(), std::nullopt);
}

// Every field of each record holds a value of its own, so a value bound or read
// at another field's position shows. Each record is inserted, then updated with
// every field changed (creator and creation time stay as inserted), and checked
// column by column and read back after both.
TEST(LibraryRows, EveryItemFieldIsStoredInItsOwnColumnAndReadBack)
{
    MigratedFile file;
    // Pairs each column with the text SQLite should return for it: times in their formatted form,
    // the flag as 1 or 0. A migration that adds a column to this table needs an entry here as
    // well.
    const auto stored = [](const LibraryItem& i) -> StoredColumns
    {
        return {{"id", i.id.toString()},
                {"versionCounter", std::to_string(i.versionCounter)},
                {"createdBy", i.createdBy.toString()},
                {"updatedBy", i.updatedBy.toString()},
                {"createdAt", qdx::core::formatDateTime(i.createdAt)},
                {"updatedAt", qdx::core::formatDateTime(i.updatedAt)},
                {"type", libraryItemTypeName(i.type)},
                {"hidden", i.hidden ? "1" : "0"}};
    };
    const std::string where = "WHERE id = " + quoted(sampleItem(1).id);

    auto item = sampleItem(1);
    // The row function advances the counter in the record it is given, so the same object then
    // serves as the expectation for the stored row and for the read.
    writeLibraryItemRow(file.connection, item);
    EXPECT_EQ(item.versionCounter, 1u);
    storeTest::expectStoredRow(file.raw, "library_item", where, stored(item));
    EXPECT_EQ(readLibraryItemRow(file.connection, item.id), item);

    auto changed = item;
    changed.createdBy = storeTest::userId(21);
    // The two times differ by one millisecond, so swapped columns or a time rounded to seconds
    // would show.
    changed.createdAt = {1730000000021};
    changed.updatedBy = storeTest::userId(22);
    changed.updatedAt = {1730000000022};
    changed.type = LibraryItem::Type::ReverbIR;
    changed.hidden = false;
    writeLibraryItemRow(file.connection, changed);
    EXPECT_EQ(changed.versionCounter, 2u);
    auto expected = changed;
    expected.createdBy = item.createdBy;
    expected.createdAt = item.createdAt;
    storeTest::expectStoredRow(file.raw, "library_item", where, stored(expected));
    EXPECT_EQ(readLibraryItemRow(file.connection, item.id), expected);
}

TEST(LibraryRows, EveryRevisionFieldIsStoredInItsOwnColumnAndReadBack)
{
    MigratedFile file;
    // The metadata arrives as literal JSON and is not encoded from the record, so the expectation
    // does not lean on the encoder under test.
    const auto stored = [](const LibraryItemRevision& r, const char* metadata) -> StoredColumns
    {
        return {{"id", r.id.toString()},
                {"versionCounter", std::to_string(r.versionCounter)},
                {"createdBy", r.createdBy.toString()},
                {"updatedBy", r.updatedBy.toString()},
                {"createdAt", qdx::core::formatDateTime(r.createdAt)},
                {"updatedAt", qdx::core::formatDateTime(r.updatedAt)},
                {"item", r.item.toString()},
                {"name", r.name},
                {"dataSchemaVersion", std::to_string(r.dataSchemaVersion)},
                {"dataHash", r.dataHash},
                {"published", r.published ? "1" : "0"},
                {"metadata", metadata}};
    };
    const std::string where = "WHERE id = " + quoted(sampleRevision(1).id);

    auto revision = sampleRevision(1, {refA, refB});
    writeLibraryItemRevisionRow(file.connection, revision);
    EXPECT_EQ(revision.versionCounter, 1u);
    // Member names are stored in alphabetical order, whereas the tags keep the order of the list,
    // with clean before amp.
    storeTest::expectStoredRow(file.raw, "library_item_revision", where,
                               stored(revision, R"({"defaultParams":{"gain":0.25},"description":"warm",)"
                                                R"("tags":["clean","amp"]})"));
    EXPECT_EQ(readLibraryItemRevisionRow(file.connection, revision.id), revision);

    auto changed = revision;
    changed.createdBy = storeTest::userId(21);
    changed.createdAt = {1730000000021};
    changed.updatedBy = storeTest::userId(22);
    changed.updatedAt = {1730000000022};
    changed.item = testId(23, 0x1);
    changed.name = "Renamed";
    changed.dataSchemaVersion = 24;
    changed.dataHash = std::string(64, 'f');
    changed.published = false;
    // Absent members are left out of the stored JSON and not written as null, so only the
    // description remains.
    changed.metadata = LibraryItemRevision::Metadata{"bright", std::nullopt, std::nullopt};
    changed.references = {refC};
    writeLibraryItemRevisionRow(file.connection, changed);
    EXPECT_EQ(changed.versionCounter, 2u);
    auto expected = changed;
    expected.createdBy = revision.createdBy;
    expected.createdAt = revision.createdAt;
    storeTest::expectStoredRow(file.raw, "library_item_revision", where,
                               stored(expected, R"({"description":"bright"})"));
    // References live in a table of their own, which the column check above does not see. The two
    // earlier rows must be gone and a single new one present.
    EXPECT_EQ(referencesOf(file.raw, revision.id), (Rows{{refC.toString(), "0"}}));
    EXPECT_EQ(readLibraryItemRevisionRow(file.connection, revision.id), expected);
}

TEST(LibraryRows, EveryUserRootFieldIsStoredInItsOwnColumnAndReadBack)
{
    MigratedFile file;
    const auto stored = [](const UserLibraryRoot& r) -> StoredColumns
    {
        // Dereferences the optional without a test, so this helper suits only roots that have a
        // revision, as both states of the record here do.
        return {{"id", r.id.toString()},
                {"versionCounter", std::to_string(r.versionCounter)},
                {"rootItemRevision", r.rootItemRevision->toString()}};
    };
    const std::string where = "WHERE id = " + quoted(storeTest::userId(1));

    auto root = storeTest::sampleRoot(1, testId(2, 0x2));
    writeLocalUserRow(file.connection, root);
    EXPECT_EQ(root.versionCounter, 1u);
    storeTest::expectStoredRow(file.raw, "local_user", where, stored(root));
    EXPECT_EQ(readLocalUserRow(file.connection, root.id), root);

    // A root has no creator or creation time to preserve, so the record can be changed in place
    // and compared directly, with no separate expectation.
    root.rootItemRevision = testId(3, 0x2);
    writeLocalUserRow(file.connection, root);
    EXPECT_EQ(root.versionCounter, 2u);
    storeTest::expectStoredRow(file.raw, "local_user", where, stored(root));
    EXPECT_EQ(readLocalUserRow(file.connection, root.id), root);
}

TEST(LibraryRows, RevisionColumnsHoldTheirEncodings)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    using Metadata = LibraryItemRevision::Metadata;

    // An absent storedMetadata means SQL NULL, which is not the same as the text null. The first
    // stands for a revision without metadata, the second for metadata that is present with no
    // member set. The read must keep them apart, giving nullopt for one and an empty Metadata for
    // the other.
    const struct
    {
        const char* name;
        std::optional<Metadata> metadata;
        std::optional<std::string> storedMetadata;
    } cases[] = {
        {"metadata absent", std::nullopt, std::nullopt},
        {"only a description", Metadata{"warm", std::nullopt, std::nullopt}, R"({"description":"warm"})"},
        {"every member empty", Metadata{}, "null"},
        {"empty tag list and parameters",
         Metadata{std::nullopt, std::vector<std::string>{}, std::map<std::string, double>{}},
         R"({"defaultParams":{},"tags":[]})"},
        {"every member",
         Metadata{"a \"quoted\" line\nand more", std::vector<std::string>{"b", "a"},
                  std::map<std::string, double>{{"z", 1.0}, {"gain", 0.25}}},
         R"({"defaultParams":{"gain":0.25,"z":1.0},"description":"a \"quoted\" line\nand more","tags":["b","a"]})"},
    };
    // Every case gets its own record, numbered from 1, so none can read what another left. Number
    // 1, the case without metadata, is used again after the loop.
    long long n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto revision = sampleRevision(++n);
        revision.metadata = c.metadata;
        db.createOrUpdateLibraryItemRevision(revision).wait();
        // The raw text pins down the format in the file. The round trip below would by itself
        // accept any encoding that the reader can undo.
        EXPECT_EQ(raw.value("SELECT metadata FROM library_item_revision WHERE id = " + quoted(revision.id)),
                  c.storedMetadata);
        EXPECT_EQ(db.getLibraryItemRevision(revision.id).wait().metadata, c.metadata);
    }

    // Every other column, as text and SQLite's type.
    EXPECT_EQ(raw.rows("SELECT id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, item, name, "
                       "dataSchemaVersion, dataHash, published, typeof(versionCounter), typeof(published) "
                       "FROM library_item_revision WHERE id = " +
                       quoted(sampleRevision(1).id)),
              (Rows{{sampleRevision(1).id.toString(), "1", storeTest::userId(3).toString(),
                     storeTest::userId(4).toString(), "2024-03-09T16:00:00.001Z", "2024-03-09T16:08:20.001Z",
                     testId(1, 0x1).toString(), "Revision 1", "4", std::string(63, 'a') + "1", "1", "integer",
                     "integer"}}));
    // No revision so far had references, so the table must be empty before the next loop fills it.
    EXPECT_EQ(raw.rows("SELECT * FROM library_item_reference"), Rows{});

    // References: none, then two, then one; always exactly the last ones, in order.
    for (const auto& references :
         {std::vector<UUID>{}, std::vector<UUID>{refB, refA}, std::vector<UUID>{refC}})
    {
        // The write needs the current counter, so each round starts from a fresh read; over the
        // three rounds the stored counter goes from 1 to 4. The list with refB before refA shows
        // that the order given is kept, and not an order by id.
        auto revision = db.getLibraryItemRevision(sampleRevision(1).id).wait();
        revision.references = references;
        db.createOrUpdateLibraryItemRevision(revision).wait();
        Rows expected;
        for (const auto& reference : references)
            expected.push_back({reference.toString(), "0"});
        EXPECT_EQ(referencesOf(raw, revision.id), expected);
        EXPECT_EQ(db.getLibraryItemRevision(revision.id).wait().references, references);
    }
}

TEST(LibraryRows, MissingRecordsAreAbsentOrNamedInTheError)
{
    DatabaseFile file;
    auto& db = file.database;
    // The second argument shows up in hexadecimal in the first group and the first as the digits
    // at the end, which gives the 0000beef and the 42 in the messages below.
    const auto id = testId(42, 0xbeef);

    // The two kinds of read differ in how they treat absence: the try form resolves to an empty
    // optional, the plain form fails with the kind of record and its id.
    EXPECT_EQ(db.tryGetLibraryItem(id).wait(), std::nullopt);
    EXPECT_EQ(db.tryGetLibraryItemRevision(id).wait(), std::nullopt);
    EXPECT_EQ(errorOf(db.getLibraryItem(id)), "LibraryItem not found: 0000beef-0000-4000-8000-000000000042");
    EXPECT_EQ(errorOf(db.getLibraryItemRevision(id)),
              "LibraryItemRevision not found: 0000beef-0000-4000-8000-000000000042");
}

TEST(LibraryRows, UserRootsReadAsStored)
{
    DatabaseFile file;
    RawConnection raw(file.path);
    const auto user = storeTest::userId(1);
    // Text that cannot be parsed as an identifier is not an error here, unlike a bad type or time
    // in the other records. The root counts as present and holds a default UUID, which keeps it
    // distinct from a root stored as NULL.
    const struct
    {
        const char* name;
        const char* stored; // the rootItemRevision column; nullptr: no row
        std::optional<UserLibraryRoot> expected;
    } cases[] = {
        {"no row", nullptr, std::nullopt},
        {"no root revision", "NULL", UserLibraryRoot{user, 3, std::nullopt}},
        {"a root revision", "'0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3'",
         UserLibraryRoot{user, 3, qdx::core::parseUUID("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3")}},
        {"text that is no identifier", "'root'", UserLibraryRoot{user, 3, UUID()}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the row of the previous case, as the insert below would otherwise repeat its id.
        // For the first case the empty table is itself the state to be read.
        raw.exec("DELETE FROM local_user");
        if (c.stored != nullptr)
            raw.exec("INSERT INTO local_user VALUES (" + quoted(user) + ", 3, " + c.stored + ")");
        EXPECT_EQ(file.database.getUserLibraryRoot(user).wait(), c.expected);
    }
}

TEST(LibraryRows, UnreadableStoredValuesFailTheReadClearly)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    const auto item = db.createOrUpdateLibraryItem(sampleItem(1)).wait();
    const auto revision = db.createOrUpdateLibraryItemRevision(sampleRevision(1)).wait();

    // Each read is a function, so it starts only when the loop calls it, after the stored value
    // has been changed. The then() drops the record, which lets reads of different result types
    // share one Future<void>. In the last case 4294967296 is 2^32, one more than 32 unsigned bits
    // can hold.
    const struct
    {
        const char* name;
        std::string change;
        std::function<future::detail::Future<void>()> read;
        std::string error;
    } cases[] = {
        {"an unknown type", "UPDATE library_item SET type = 'Bogus'",
         [&] { return db.getLibraryItem(item.id).then([](LibraryItem) {}); }, "Unknown enum value: Bogus"},
        {"a type in the wrong case", "UPDATE library_item SET type = 'cabir'",
         [&] { return db.getLibraryItem(item.id).then([](LibraryItem) {}); }, "Unknown enum value: cabir"},
        {"an item time that is not a date", "UPDATE library_item SET updatedAt = 'yesterday'",
         [&] { return db.tryGetLibraryItem(item.id).then([](std::optional<LibraryItem>) {}); },
         "DateTime parse failed"},
        {"a revision time that is not a date", "UPDATE library_item_revision SET createdAt = '2024-13-45'",
         [&] { return db.getLibraryItemRevision(revision.id).then([](LibraryItemRevision) {}); },
         "DateTime parse failed"},
        {"metadata that is not JSON", "UPDATE library_item_revision SET metadata = '{\"description\":'",
         [&] { return db.getLibraryItemRevision(revision.id).then([](LibraryItemRevision) {}); },
         "[json.exception.parse_error.101] parse error at line 1, column 16: syntax error while parsing "
         "value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"metadata with a member of the wrong type",
         "UPDATE library_item_revision SET metadata = '{\"tags\":\"a\"}'",
         [&] { return db.getLibraryItemRevision(revision.id).then([](LibraryItemRevision) {}); },
         "[json.exception.type_error.302] type must be array, but is string"},
        {"a negative counter", "UPDATE library_item SET versionCounter = -1",
         [&] { return db.getLibraryItem(item.id).then([](LibraryItem) {}); },
         "Version counter out of range: -1"},
        {"a counter beyond 32 bits", "UPDATE library_item_revision SET versionCounter = 4294967296",
         [&] { return db.getLibraryItemRevision(revision.id).then([](LibraryItemRevision) {}); },
         "Version counter out of range: 4294967296"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The changes carry no WHERE clause, which works because the tables hold one item and one
        // revision at this point.
        raw.exec(c.change);
        EXPECT_EQ(errorOf(c.read()), c.error);
        // Put the rows back for the next case.
        raw.exec("DELETE FROM library_item; DELETE FROM library_item_revision; DELETE FROM "
                 "library_item_reference");
        // The samples carry counter 0, so they can be stored again only because the old rows were
        // deleted first. They have the same ids as before, and so the ids that the reads captured
        // stay valid for the next case.
        db.createOrUpdateLibraryItem(sampleItem(1)).wait();
        db.createOrUpdateLibraryItemRevision(sampleRevision(1)).wait();
    }
}

TEST(LibraryRows, CountersUseTheWholeUnsignedRangeAndNeverWrap)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    db.createOrUpdateLibraryItem(sampleItem(1)).wait();
    // This is 2^32 - 2, which leaves room for exactly one more update.
    raw.exec("UPDATE library_item SET versionCounter = 4294967294");

    auto item = db.getLibraryItem(sampleItem(1).id).wait();
    EXPECT_EQ(item.versionCounter, 4294967294u);
    // Steps from 4294967294 to 4294967295, the largest unsigned 32-bit value. Bound as a signed
    // 32-bit number it would be stored as -1, which the raw read below would reveal.
    item = db.createOrUpdateLibraryItem(item).wait();
    EXPECT_EQ(item.versionCounter, 4294967295u);
    EXPECT_EQ(raw.value("SELECT versionCounter FROM library_item"), "4294967295") << "not -1";
    EXPECT_EQ(db.getLibraryItem(item.id).wait().versionCounter, 4294967295u);

    // One more would not fit the record: refused before anything is written.
    EXPECT_EQ(errorOf(db.createOrUpdateLibraryItem(item)), "Version counter out of range: 4294967295");
    // The refused write left the row alone. Had the counter wrapped to 0, the record would have
    // looked like one that was never stored.
    EXPECT_EQ(raw.value("SELECT versionCounter FROM library_item"), "4294967295");
}

//==============================================================================
TEST(LibraryRows, ARevisionIsWrittenWholeOrNotAtAll)
{
    MigratedFile file;
    poisonReference(file.raw, refC);
    // Reads through the connection that the row functions write on, so leftovers of a failed write
    // would be visible even inside a transaction still open.
    const auto stored = [&](const UUID& id) {
        return file.raw.rows("SELECT versionCounter, name FROM library_item_revision WHERE id = " +
                             quoted(id));
    };

    // A new revision whose second reference fails: no row, no reference.
    auto fresh = sampleRevision(1, {refA, refC});
    // The trigger lets refA pass and stops refC, so the failure comes when part of the revision
    // has already been written.
    EXPECT_THROW(writeLibraryItemRevisionRow(file.connection, fresh), SQLConstraintViolationError);
    // The record still matches what is stored, here nothing, so the caller could pass it again as
    // it is.
    EXPECT_EQ(fresh.versionCounter, 0u) << "not advanced";
    EXPECT_EQ(stored(fresh.id), Rows{});
    EXPECT_EQ(file.raw.rows("SELECT * FROM library_item_reference"), Rows{});

    // An update that fails the same way leaves the revision as it was.
    auto revision = sampleRevision(2, {refA, refB});
    writeLibraryItemRevisionRow(file.connection, revision);
    auto changed = revision;
    changed.name = "Changed";
    changed.references = {refB, refC};
    EXPECT_THROW(writeLibraryItemRevisionRow(file.connection, changed), SQLConstraintViolationError);
    // The counter stays at that of the stored row; an advanced one would make a later attempt lose
    // as if another writer had come first.
    EXPECT_EQ(changed.versionCounter, 1u);
    EXPECT_EQ(stored(revision.id), (Rows{{"1", "Revision 2"}}));
    // The new list starts with refB, so the old pair in its old order shows that the replaced
    // references were restored, not merely that some row with refB exists.
    EXPECT_EQ(referencesOf(file.raw, revision.id), (Rows{{refA.toString(), "0"}, {refB.toString(), "0"}}));
    // SQLite returns nonzero here when no explicit transaction is open. One left open would hold
    // its locks and draw later writes into itself.
    EXPECT_TRUE(sqlite3_get_autocommit(file.raw.get())) << "no transaction left open";

    // Inside the caller's transaction only the failing revision is taken back;
    // what the transaction wrote before it stays for the caller to commit.
    {
        // The row function takes the transaction in place of the connection. The block ends its
        // lifetime before the checks, which then see only what was committed.
        SQLiteTransaction transaction(file.raw.get(), SQLiteTransaction::Deferred);
        auto before = sampleRevision(3, {refB});
        writeLibraryItemRevisionRow(transaction, before);
        auto failing = sampleRevision(4, {refA, refC});
        // Undoing the whole transaction would lose revision 3 as well, so the failing write may
        // take back only its own changes and must leave the transaction usable for the commit.
        EXPECT_THROW(writeLibraryItemRevisionRow(transaction, failing), SQLConstraintViolationError);
        transaction.commit();
    }
    EXPECT_EQ(stored(sampleRevision(3).id), (Rows{{"1", "Revision 3"}}));
    EXPECT_EQ(referencesOf(file.raw, sampleRevision(3).id), (Rows{{refB.toString(), "0"}}));
    EXPECT_EQ(stored(sampleRevision(4).id), Rows{});
    EXPECT_EQ(referencesOf(file.raw, sampleRevision(4).id), Rows{});
}

TEST(LibraryRows, AWriteThatMeetsBusyAtCommitRunsAgainFromTheRecordAsPassed)
{
    // Another connection holds a read lock past the busy time-out once: the
    // commit fails with BUSY, the transaction is rolled back, and the rerun,
    // started from the record as passed, succeeds with the counter advanced once.
    CountedPacing counted;
    // The pacing's functions keep a pointer to counted, so counted must outlive the database.
    // Being declared first, it is destroyed last.
    DatabaseFile file(counted.pacing());
    auto& db = file.database;
    RawConnection reader(file.path);
    // The pause between the failed attempt and its rerun is where the lock is released. If the
    // reader kept its transaction open, the rerun would meet the same lock.
    counted.onSleep = [&](int) { reader.exec("COMMIT"); };

    // The order matters: the update passes counter 1, which is what the first case leaves in the
    // database.
    const struct
    {
        const char* name;
        std::uint32_t counter;
        std::vector<UUID> references;
    } cases[] = {
        {"new revision", 0, {refA, refB}},
        {"update", 1, {refC}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        counted.pauses.clear();
        // BEGIN alone takes no lock. The SELECT obtains the read lock, and the open transaction
        // keeps it after the statement has finished.
        reader.exec("BEGIN; SELECT COUNT(*) FROM library_item_revision;");
        const auto written =
            db.createOrUpdateLibraryItemRevision(withCounter(sampleRevision(1, c.references), c.counter))
                .wait();
        EXPECT_EQ(counted.pauses.size(), 1u) << "one rerun";
        // One advance despite two attempts: 0 becomes 1 and 1 becomes 2. Had the rerun begun with
        // the counter the first attempt had already raised, it would not match the stored one,
        // since the rollback put that back.
        EXPECT_EQ(written.versionCounter, c.counter + 1);
        EXPECT_EQ(db.getLibraryItemRevision(written.id).wait(), written);
    }
}

//==============================================================================
TEST(LibraryRows, ARevisionChangedWhileItsReferencesAreReadIsReadAgain)
{
    MigratedFile file;
    auto revision = sampleRevision(1, {refA});
    writeLibraryItemRevisionRow(file.connection, revision);
    const std::string id = quoted(revision.id);

    // Another process rewrites the revision (row and references) between the
    // reference read and the counter test, as often as the case says.
    RawConnection other(file.path);
    // One transaction changes the row and its reference together, so other connections see both or
    // neither. Version 2 sets the name v2 and the single target testId(2, 0xa), which lets a check
    // derive the right reference from the name alone.
    const auto rewrite = [&](int version)
    {
        other.exec(
            "BEGIN IMMEDIATE; UPDATE library_item_revision SET versionCounter = versionCounter + 1, name = "
            "'v" +
            std::to_string(version) + "' WHERE id = " + id +
            "; DELETE FROM library_item_reference WHERE fromId = " + id +
            "; INSERT INTO library_item_reference (fromId, toId, trackLatest) VALUES (" + id + ", " +
            quoted(testId(version, 0xa)) + ", 0); COMMIT;");
    };

    // Gives the revision a name of the form v1 before the first case, in which no rewrite happens.
    // The check below parses the number after the first letter, which the sample's name does not
    // offer.
    rewrite(1);

    // The 1000 stands for more rewrites than there are passes, so the read must give up. It warns
    // one time fewer than it passes, because the last pass ends in the error and not in another
    // retry.
    const struct
    {
        const char* name;
        int rewrites; // passes that see a change
        int warnings;
        std::string error;
    } cases[] = {
        {"unchanged", 0, 0, ""},
        {"changed twice", 2, 2, ""},
        {"changed at every pass", 1000, maxRevisionReadPasses - 1,
         "LibraryItemRevision kept changing while it was read: " + revision.id.toString()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int passes = 0;
        testSupport::LogLines log;
        try
        {
            // The callback runs once in each pass. With two rewrites, passes 1 and 2 find the
            // counter changed and pass 3 is left undisturbed, which makes three passes and two
            // warnings.
            const auto read = readLibraryItemRevisionRow(file.connection, revision.id,
                                                         [&]
                                                         {
                                                             if (++passes <= c.rewrites)
                                                                 rewrite(passes);
                                                         });
            ASSERT_TRUE(read.has_value());
            // Reaching this line in the case that expects an error is a failure, since its text is
            // not empty.
            EXPECT_EQ(c.error, "");
            // Consistent: the references belong to the counter and name read.
            const auto version = std::stoi(read->name.substr(1));
            // If the name is v2, the reference must be testId(2, 0xa). A read that mixed two
            // versions would pair the name of one with the reference of the other.
            EXPECT_EQ(read->references, (std::vector<UUID>{testId(version, 0xa)}));
            EXPECT_EQ(file.raw.value("SELECT versionCounter FROM library_item_revision WHERE id = " + id),
                      std::to_string(read->versionCounter));
            EXPECT_EQ(passes, c.rewrites + 1);
        }
        catch (const std::runtime_error& e)
        {
            // The cases that should succeed have an empty error text, so an exception in one of
            // them fails here.
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(passes, maxRevisionReadPasses);
        }
        int warnings = 0;
        for (const auto& line : log.all())
        {
            // Only the fixed start of the warning is compared, so the text after the bracket may
            // vary. A log line of any other kind fails the test as well.
            EXPECT_EQ(
                line.rfind(
                    "WARNING: LibraryItemRevision was modified while fetching references. Retrying... (", 0),
                0u)
                << line;
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings);
        // The next case starts from a stored version with its reference.
        rewrite(1);
    }

    // A revision deleted meanwhile reads as absent.
    EXPECT_EQ(readLibraryItemRevisionRow(file.connection, revision.id,
                                         [&] { other.exec("DELETE FROM library_item_revision"); }),
              std::nullopt);
}

TEST(LibraryRows, AnOversizedStoredValueFailsTheReadInsteadOfAllocating)
{
    DatabaseFile file;
    auto& db = file.database;
    db.createOrUpdateLibraryItemRevision(sampleRevision(1)).wait();
    // SQLite builds the text itself: the format repeats x one time more than the limit has bytes.
    // The quotes around it make it valid JSON, so size alone can fail the read. The raw connection
    // is not bound by the service's limit and stores the value.
    RawConnection(file.path).exec("UPDATE library_item_revision SET metadata = printf('\"%.*c\"', " +
                                  std::to_string(LocalDatabase::maxValueBytes + 1) + ", 'x')");
    EXPECT_EQ(errorOf(db.getLibraryItemRevision(sampleRevision(1).id)), "SQLError:string or blob too big");

    auto revision = sampleRevision(2);
    // One byte over the limit on the way in. The name is refused when it is bound, before the
    // statement runs, hence a different message from that of the read.
    revision.name = std::string(static_cast<std::size_t>(LocalDatabase::maxValueBytes) + 1, 'n');
    EXPECT_EQ(errorOf(db.createOrUpdateLibraryItemRevision(revision)),
              "Failed to bind string: string or blob too big");
}

} // namespace libraryRowsTest

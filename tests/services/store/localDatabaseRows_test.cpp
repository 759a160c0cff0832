/*
 * Runs the row helpers against a migrated SQLite file and compares what lands in the table with
 * what the helpers report back. The versioned-write tests send an INSERT or a guarded UPDATE
 * through writeVersionedRow, then check both the caller's counter and the stored rows after
 * success, a conflict and other errors. The encoding test binds single values into a one-column
 * scratch table and reads them back through the matching column functions. It also plants raw
 * literals there to show how malformed or unusual stored values are read.
 */
#include "services/store/localDatabaseRows.h"

#include "services/store/localDatabaseMigrations.h"

#include "databaseFiles.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace localDatabaseRowsTest
{
using storeTest::MigratedFile;
using storeTest::RawConnection;
using storeTest::Rows;
using testSupport::TempFolder;

namespace
{
// A writer of local_user rows as the row operations write them, on the shared
// optimistic write.
struct Root
{
    std::string id;
    // Zero marks a record that has not been stored yet and sends the write down the INSERT path.
    // Another value is taken as the counter the stored row should still have.
    std::uint32_t versionCounter = 0;
    std::optional<std::string> rootItemRevision;
};

// The record is taken by reference because the write advances versionCounter in place, so the same
// object can be written again without being read back.
void writeRoot(const SQLiteConnection& connection, Root& root)
{
    // The UPDATE matches only while the stored counter equals the one the caller holds. RETURNING
    // yields a row only on a match, which tells a successful write from one that found nothing to
    // change.
    writeVersionedRow(
        connection, root.versionCounter,
        "INSERT INTO local_user (id, versionCounter, rootItemRevision) VALUES (?, ?, ?)",
        [&](const SQLiteStatement& s, std::int64_t counter)
        {
            bindText(s, 1, root.id);
            bindInt64(s, 2, counter);
            bindOptionalText(s, 3, root.rootItemRevision);
        },
        "UPDATE local_user SET versionCounter = ?, rootItemRevision = ? WHERE id = ? AND versionCounter = ? "
        "RETURNING *",
        [&](const SQLiteStatement& s, std::int64_t counter, std::int64_t previous)
        {
            // The positions follow the UPDATE text, not the INSERT: the new counter comes first
            // and the expected one last. A record at 1 binds 2 to the first placeholder and 1 to
            // the fourth.
            bindInt64(s, 1, counter);
            bindOptionalText(s, 2, root.rootItemRevision);
            bindText(s, 3, root.id);
            bindInt64(s, 4, previous);
        });
}

enum class Colour
{
    Red = 1,
    Green = 2,
    // Has no entry in colourNames, so it stands for a value that cannot be turned into a name.
    Unlisted = 9,
};
constexpr EnumName<Colour> colourNames[] = {{Colour::Red, "Red"}, {Colour::Green, "Green"}};
} // namespace

//==============================================================================
TEST(LocalDatabase, AnOptimisticWriteAdvancesTheCounterOnlyOnceTheRowIsWritten)
{
    MigratedFile file;
    // Reads the whole table, so a stray extra row would fail a comparison just as a changed one
    // would.
    const auto stored = [&] { return file.raw.rows("SELECT * FROM local_user ORDER BY id"); };
    const std::string id = "11111111-2222-4333-8444-555555555555";

    Root root{id, 0, "rev-1"};
    writeRoot(file.connection, root);
    EXPECT_EQ(root.versionCounter, 1u) << "a new record is inserted at 1";
    EXPECT_EQ(stored(), (Rows{{id, "1", "rev-1"}}));

    // An empty optional has to overwrite the stored revision with NULL, not leave "rev-1" in
    // place.
    root.rootItemRevision = std::nullopt;
    writeRoot(file.connection, root);
    EXPECT_EQ(root.versionCounter, 2u);
    EXPECT_EQ(stored(), (Rows{{id, "2", std::nullopt}}));

    // The stored row is at counter 2 here. Counters 1 and 5 make the UPDATE match nothing, 0 takes
    // the INSERT path and collides with the existing id, and the last record names an id with no
    // row.
    const struct
    {
        const char* name;
        Root record;
    } conflicts[] = {
        {"stale counter", {id, 1, "lost"}},
        {"counter from the future", {id, 5, "lost"}},
        {"new record whose id is taken", {id, 0, "lost"}},
        {"row that is gone", {"99999999-2222-4333-8444-555555555555", 3, "lost"}},
    };
    for (const auto& c : conflicts)
    {
        SCOPED_TRACE(c.name);
        // Works on a copy, as the write may change its argument and the original is needed for the
        // comparison below.
        Root record = c.record;
        EXPECT_THROW(writeRoot(file.connection, record), OCCRetryTransactionException);
        EXPECT_EQ(record.versionCounter, c.record.versionCounter) << "not advanced";
        EXPECT_EQ(stored(), (Rows{{id, "2", std::nullopt}})) << "the stored row is untouched";
    }
}

TEST(LocalDatabase, AnOptimisticWriteLetsOtherFailuresThrough)
{
    MigratedFile file;
    Root existing{"a", 0, std::nullopt};
    writeRoot(file.connection, existing);
    Root other{"b", 0, std::nullopt};
    writeRoot(file.connection, other);

    // A constraint met by the UPDATE is no conflict of counters.
    std::uint32_t counter = 1;
    // Counter 1 selects the UPDATE, so the INSERT text and its empty binder are not used. Row b is
    // at counter 1 and does match; the failure comes from renaming it to the id that row a already
    // has.
    EXPECT_THROW(
        writeVersionedRow(
            file.connection, counter, "unused", [](const SQLiteStatement&, std::int64_t) {},
            "UPDATE local_user SET versionCounter = ?, id = 'a' WHERE id = 'b' AND versionCounter = ? "
            "RETURNING *",
            [](const SQLiteStatement& s, std::int64_t next, std::int64_t previous)
            {
                bindInt64(s, 1, next);
                bindInt64(s, 2, previous);
            }),
        SQLConstraintViolationError);
    EXPECT_EQ(counter, 1u);

    // BUSY reaches the caller as such, for the busy retry.
    RawConnection holder(file.path);
    holder.exec("BEGIN EXCLUSIVE");
    // With no busy time-out SQLite reports the lock at once instead of waiting for the holder.
    sqlite3_busy_timeout(file.raw.get(), 0);
    // The fresh record meets the lock on the INSERT path and the existing one on the UPDATE path.
    // Both counters must stay as they were, so that a retry takes the same path again.
    Root fresh{"c", 0, std::nullopt};
    EXPECT_THROW(writeRoot(file.connection, fresh), SQLBusyError);
    existing.rootItemRevision = "x";
    EXPECT_THROW(writeRoot(file.connection, existing), SQLBusyError);
    EXPECT_EQ(fresh.versionCounter, 0u);
    EXPECT_EQ(existing.versionCounter, 1u);
    holder.exec("ROLLBACK");
}

//==============================================================================
TEST(LocalDatabase, ValuesAreStoredInTheirEncodings)
{
    MigratedFile file;
    // The column has no declared type, so SQLite converts nothing and typeof shows the storage
    // class that was really bound.
    file.raw.exec("CREATE TABLE v (x)");
    const auto store = [&](const std::function<void(const SQLiteStatement&)>& bind)
    {
        file.raw.exec("DELETE FROM v");
        const auto insert = prepareStatement(file.connection, "INSERT INTO v (x) VALUES (?)");
        bind(insert);
        insert.step();
        return file.raw.rows("SELECT x, typeof(x) FROM v").at(0);
    };
    // The literal is pasted in as SQL, so text must bring its own quotes while numbers go in bare.
    const auto storeRaw = [&](const std::string& literal)
    {
        file.raw.exec("DELETE FROM v");
        file.raw.exec("INSERT INTO v (x) VALUES (" + literal + ")");
    };
    // The check runs while the statement still stands on its row. A failed ASSERT leaves only this
    // lambda, not the whole test.
    const auto read = [&](const std::function<void(const SQLiteStatement&)>& check)
    {
        const auto select = prepareStatement(file.connection, "SELECT x FROM v");
        ASSERT_EQ(select.step(), SQLITE_ROW);
        check(select);
    };
    using Stored = std::vector<std::optional<std::string>>;
    // The mixed-case input shows that identifiers are stored in lower case.
    const auto id = qdx::core::parseUUID("0A1B2C3D-4E5F-4a6b-8c7d-8e9fa0b1c2d3");

    EXPECT_EQ(store([&](auto& s) { bindUUID(s, 1, id); }),
              (Stored{"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "text"}));
    read([&](auto& s) { EXPECT_EQ(columnUUID(s, 0), id); });
    EXPECT_EQ(store([&](auto& s) { bindOptionalUUID(s, 1, std::nullopt); }), (Stored{std::nullopt, "null"}));
    read([&](auto& s) { EXPECT_EQ(columnOptionalUUID(s, 0), std::nullopt); });
    storeRaw("'not an identifier'");
    read([&](auto& s)
         { EXPECT_EQ(columnOptionalUUID(s, 0), qdx::core::UUID()) << "malformed reads as nil"; });

    // The last millisecond of a leap day, which exercises the calendar arithmetic and the
    // three-digit fraction together.
    EXPECT_EQ(store([&](auto& s) { bindDateTime(s, 1, qdx::core::DateTime{1709251199999}); }),
              (Stored{"2024-02-29T23:59:59.999Z", "text"}));
    read([&](auto& s) { EXPECT_EQ(columnDateTime(s, 0).milliseconds, 1709251199999); });
    storeRaw("'yesterday'");
    read(
        [&](auto& s)
        {
            try
            {
                columnDateTime(s, 0);
                ADD_FAILURE() << "read";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "DateTime parse failed");
            }
        });

    EXPECT_EQ(store([&](auto& s) { bindBool(s, 1, true); }), (Stored{"1", "integer"}));
    EXPECT_EQ(store([&](auto& s) { bindBool(s, 1, false); }), (Stored{"0", "integer"}));
    // The last value is 2 to the power of 32: its low 32 bits are all zero, so a read cut down to
    // 32 bits would wrongly give false.
    for (const char* nonZero : {"2", "-1", "4294967296"})
    {
        storeRaw(nonZero);
        read([&](auto& s) { EXPECT_TRUE(columnBool(s, 0)) << nonZero; });
    }

    // One half is exact in binary, so widening it to SQLite's double and narrowing it again loses
    // nothing.
    EXPECT_EQ(store([&](auto& s) { bindFloat(s, 1, 0.5f); }), (Stored{"0.5", "real"}));
    read([&](auto& s) { EXPECT_EQ(columnFloat(s, 0), 0.5f); });

    EXPECT_EQ(store([&](auto& s) { bindEnum(s, 1, Colour::Green, colourNames); }), (Stored{"Green", "text"}));
    read([&](auto& s) { EXPECT_EQ(columnEnum(s, 0, colourNames), Colour::Green); });
    try
    {
        store([&](auto& s) { bindEnum(s, 1, Colour::Unlisted, colourNames); });
        ADD_FAILURE() << "bound";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Unknown enum value");
    }
    storeRaw("'green'");
    // When reading, the message also carries the stored text; when binding there is no name to
    // quote.
    read(
        [&](auto& s)
        {
            try
            {
                columnEnum(s, 0, colourNames);
                ADD_FAILURE() << "read";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Unknown enum value: green") << "names are case-sensitive";
            }
        });
}

} // namespace localDatabaseRowsTest

/*
 * Drives the SQLite wrapper against a real database file and checks its errors, settings,
 * transactions, statement ownership and value conversions. Tests that need a database start from a
 * ScratchFile, act on its raw handle through SQLiteConnection or SQLiteTransaction, and then look
 * at the outcome by a way round the wrapper: the raw connection, a second connection, or a
 * StatementTrace of what was executed. The wrapper and the raw connection share one sqlite3
 * handle, so settings, open transactions and the last error message are common to both. A trace
 * has to be installed before the action it watches and emptied before the step under test.
 */
#include "services/store/sqlite.h"

#include "databaseFiles.h"
#include "support/logLines.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace sqliteTest
{
using storeTest::RawConnection;
using testSupport::TempFolder;

namespace
{
// Records the text of every statement a connection starts.
class StatementTrace
{
public:
    // The callback is given this object's address, so the trace must stay where it was built, and
    // the connection must outlive it because the destructor uses the handle again.
    explicit StatementTrace(sqlite3* connection) : db(connection)
    {
        // SQLite keeps one trace callback per connection, so a second trace on the same handle
        // would replace this one.
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) -> int
            {
                // sqlite3_sql gives the text as prepared, with its ? marks and not the bound
                // values, and the string is copied because it belongs to the statement.
                static_cast<StatementTrace*>(context)->statements.emplace_back(
                    sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
                return 0;
            },
            this);
    }
    // An empty event mask turns tracing off; without this, the next statement on the connection
    // would write into a destroyed object.
    ~StatementTrace() { sqlite3_trace_v2(db, 0, nullptr, nullptr); }

    // The statements since the last call.
    std::vector<std::string> take() { return std::exchange(statements, {}); }

private:
    sqlite3* db;
    std::vector<std::string> statements;
};

// A file with a table t(id INTEGER PRIMARY KEY, v) for the tests to write.
struct ScratchFile
{
    ScratchFile() { raw.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"); }

    // Declared before raw because members are initialised in this order and raw needs the folder's
    // path; destruction runs the other way, so the connection goes before its folder.
    TempFolder folder;
    RawConnection raw{folder.file("scratch.db")};
};

// Runs f and returns the text of the E it throws. An exception of an unrelated type is not caught
// here and fails the test, so a comparison with the result checks both class and wording.
template <typename E> std::string messageOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const E& e)
    {
        return e.what();
    }
    // Returned as text, so that a missing exception shows up as a readable mismatch in the
    // caller's comparison.
    return "(nothing raised)";
}
} // namespace

//==============================================================================
TEST(SQLiteWrapper, ResultCodesPassOrRaiseTheClassOfTheirPrimaryCode)
{
    ScratchFile file;
    enum class Raises
    {
        Nothing,
        Busy,
        Constraint,
        Other
    };
    // Extended codes keep their primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xff is 5, SQLITE_BUSY. SQLITE_CONSTRAINT_PRIMARYKEY is 1555, which gives 19,
    // SQLITE_CONSTRAINT, in the same way.
    const struct
    {
        int code;
        Raises raises;
    } cases[] = {
        {SQLITE_OK, Raises::Nothing},
        {SQLITE_ROW, Raises::Nothing},
        {SQLITE_DONE, Raises::Nothing},
        {SQLITE_BUSY, Raises::Busy},
        {SQLITE_LOCKED, Raises::Busy},
        {SQLITE_BUSY_SNAPSHOT, Raises::Busy},
        {SQLITE_LOCKED_SHAREDCACHE, Raises::Busy},
        {SQLITE_CONSTRAINT, Raises::Constraint},
        {SQLITE_CONSTRAINT_PRIMARYKEY, Raises::Constraint},
        {SQLITE_ERROR, Raises::Other},
        {SQLITE_CORRUPT, Raises::Other},
        {SQLITE_FULL, Raises::Other},
        {SQLITE_IOERR_WRITE, Raises::Other},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        // The codes are handed in without any real failure, so the expected text is whatever the
        // connection reports at this moment, not a description of the code.
        const std::string sqliteMessage = sqlite3_errmsg(file.raw.get());
        try
        {
            EXPECT_EQ(checkSQLiteResult(file.raw.get(), c.code), c.code);
            // Reached only when the call returned, so a code that should have raised but did not
            // fails here.
            EXPECT_EQ(c.raises, Raises::Nothing);
        }
        catch (const SQLBusyError& e)
        {
            // C++ takes the first handler that fits, so the two narrower classes are listed ahead
            // of SQLError.
            EXPECT_EQ(c.raises, Raises::Busy);
            EXPECT_EQ(std::string(e.what()), "SQLBusyError: " + sqliteMessage);
        }
        catch (const SQLConstraintViolationError& e)
        {
            EXPECT_EQ(c.raises, Raises::Constraint);
            EXPECT_EQ(std::string(e.what()), "SQLConstraintViolationError: " + sqliteMessage);
        }
        catch (const SQLError& e)
        {
            EXPECT_EQ(c.raises, Raises::Other);
            // This prefix has no space after its colon while the other two have one; the
            // comparison is exact, so a change to either form breaks the test.
            EXPECT_EQ(std::string(e.what()), "SQLError:" + sqliteMessage);
        }
    }
}

TEST(SQLiteWrapper, FailuresCarrySQLitesOwnMessage)
{
    ScratchFile file;
    const SQLiteConnection connection(file.raw.get());

    // The table name is resolved while the statement is compiled, so preparing is enough to fail
    // and no step is needed.
    EXPECT_EQ(messageOf<SQLError>([&] { prepareStatement(connection, "SELECT * FROM x"); }),
              "SQLError:no such table: x");
    EXPECT_EQ(messageOf<SQLError>([&] { connection.exec("SELEC 1"); }), "SQLError:near \"SELEC\": syntax error");

    connection.exec("INSERT INTO t (id, v) VALUES (1, 'a')");
    // This statement compiles without trouble; the duplicate id 1 is only found when it is
    // stepped.
    EXPECT_EQ(messageOf<SQLConstraintViolationError>(
                  [&] { prepareStatement(connection, "INSERT INTO t (id, v) VALUES (1, 'b')").step(); }),
              "SQLConstraintViolationError: UNIQUE constraint failed: t.id");

    // Another connection holds the write lock for longer than the busy time-out.
    RawConnection other(file.folder.file("scratch.db"));
    other.exec("BEGIN EXCLUSIVE");
    // The connection was given a busy time-out of 1000 ms when it was wrapped, so this call takes
    // about a second before it raises.
    EXPECT_EQ(messageOf<SQLBusyError>([&] { connection.exec("INSERT INTO t (id, v) VALUES (2, 'c')"); }),
              "SQLBusyError: database is locked");
    other.exec("ROLLBACK");
}

TEST(SQLiteWrapper, BinderFailuresNameTheBinderWithoutThePrefix)
{
    ScratchFile file;
    const SQLiteConnection connection(file.raw.get());
    // Two parameters, counted from 1, so 1 and 2 are the valid indexes; the cases try 99, 3, 0 and
    // -1 to go past both ends.
    const auto statement = prepareStatement(connection, "INSERT INTO t (id, v) VALUES (?, ?)");
    const std::vector<std::uint8_t> bytes{1, 2};

    // An optional binder fails under the name of the binder its value leads to: bindOptionalText
    // reports "string" for "x" and "null" for nullopt.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Failed to bind string: ", [&] { bindText(statement, 99, "x"); }},
        {"Failed to bind null: ", [&] { bindNull(statement, 99); }},
        {"Failed to bind int: ", [&] { bindInt(statement, 99, 7); }},
        {"Failed to bind int: ", [&] { bindInt(statement, 99, true); }},
        {"Failed to bind int64: ", [&] { bindInt64(statement, 99, 7); }},
        {"Failed to bind double (from float): ", [&] { bindFloat(statement, 99, 0.5f); }},
        {"Failed to bind blob: ", [&] { bindBlob(statement, 99, bytes); }},
        {"Failed to bind string: ", [&] { bindOptionalText(statement, 99, "x"); }},
        {"Failed to bind null: ", [&] { bindOptionalText(statement, 99, std::nullopt); }},
        {"Failed to bind int: ", [&] { bindOptionalInt(statement, 0, 7); }},
        {"Failed to bind double (from float): ", [&] { bindOptionalFloat(statement, -1, 1.0f); }},
        {"Failed to bind blob: ", [&] { bindOptionalBlob(statement, 3, bytes); }},
    };
    for (const auto& [text, bind] : cases)
    {
        SCOPED_TRACE(text);
        // The whole text is compared, so a leading "SQLError:" would be a mismatch.
        EXPECT_EQ(messageOf<SQLError>(bind), std::string(text) + "column index out of range");
    }
}

//==============================================================================
TEST(SQLiteWrapper, ConnectionsAndTransactionsApplyTheSettingsFirst)
{
    ScratchFile file;
    // Installed before the connection is wrapped, because the settings are made during that
    // construction.
    StatementTrace trace(file.raw.get());
    const SQLiteConnection connection(file.raw.get());
    EXPECT_EQ(trace.take(), (std::vector<std::string>{"PRAGMA foreign_keys = ON;", "PRAGMA busy_timeout = 1000"}));
    EXPECT_EQ(file.raw.value("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(file.raw.value("PRAGMA busy_timeout"), "1000");

    // Reset behind the wrapper's back: a transaction sets them again.
    file.raw.exec("PRAGMA foreign_keys = OFF; PRAGMA busy_timeout = 0");
    trace.take();
    {
        SQLiteTransaction transaction(file.raw.get(), SQLiteTransaction::Immediate);
        EXPECT_EQ(trace.take(), (std::vector<std::string>{"PRAGMA foreign_keys = ON;", "PRAGMA busy_timeout = 1000",
                                                          "BEGIN IMMEDIATE"}));
        EXPECT_EQ(file.raw.value("PRAGMA foreign_keys"), "1");
        EXPECT_EQ(file.raw.value("PRAGMA busy_timeout"), "1000");
    }
}

TEST(SQLiteWrapper, ModesAreObservedByWhetherAnotherConnectionCanStillWriteOrRead)
{
    const struct
    {
        int mode;
        const char* begin;
        bool otherCanWrite;
        bool otherCanRead;
    } cases[] = {
        {0, "BEGIN DEFERRED", true, true},
        {1, "BEGIN IMMEDIATE", false, true},
        {2, "BEGIN EXCLUSIVE", false, false},
        {7, "BEGIN DEFERRED", true, true},
        {-1, "BEGIN DEFERRED", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // A new file for each case, since the row the other connection manages to write would
        // otherwise stay for the next one.
        ScratchFile file;
        RawConnection other(file.folder.file("scratch.db"));
        StatementTrace trace(file.raw.get());

        SQLiteTransaction transaction(file.raw.get(), static_cast<SQLiteTransaction::Mode>(c.mode));
        // The settings come first in the trace, so BEGIN is its last entry.
        EXPECT_EQ(trace.take().back(), c.begin);
        EXPECT_EQ(other.tryExec("SELECT * FROM t") == SQLITE_OK, c.otherCanRead);
        EXPECT_EQ(other.tryExec("INSERT INTO t (v) VALUES ('other')") == SQLITE_OK, c.otherCanWrite);
    }
}

TEST(SQLiteWrapper, DestructionRollsBackWhatWasNotCommittedAndNothingElse)
{
    for (const bool commit : {false, true})
    {
        SCOPED_TRACE(commit ? "committed" : "not committed");
        ScratchFile file;
        testSupport::LogLines log;
        // Lives outside the transaction's block so that it also sees what the destructor runs.
        StatementTrace trace(file.raw.get());
        {
            SQLiteTransaction transaction(file.raw.get(), SQLiteTransaction::Deferred);
            transaction.exec("INSERT INTO t (v) VALUES ('kept?')");
            if (commit)
                transaction.commit();
            // Discards everything up to here, COMMIT included; what is traced afterwards comes
            // from the destructor alone.
            trace.take();
        }
        // Taken before the count below, whose own SELECT would be traced as well.
        EXPECT_EQ(trace.take(), commit ? std::vector<std::string>{} : std::vector<std::string>{"ROLLBACK"});
        EXPECT_EQ(file.raw.value("SELECT COUNT(*) FROM t"), commit ? "1" : "0");
        EXPECT_TRUE(sqlite3_get_autocommit(file.raw.get())) << "no transaction is left open";
        EXPECT_TRUE(log.all().empty());
    }
}

TEST(SQLiteWrapper, AFailedCommitRaisesAndLeavesTheTransactionToBeRolledBack)
{
    ScratchFile file;
    file.raw.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                  "CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    testSupport::LogLines log;
    {
        // The foreign key is checked at COMMIT, and only because the
        // transaction switched foreign keys on.
        SQLiteTransaction transaction(file.raw.get(), SQLiteTransaction::Deferred);
        transaction.exec("INSERT INTO t (v) VALUES ('with the orphan')");
        // No parent 42 exists, but the deferred constraint lets the insert through and leaves the
        // violation pending until COMMIT.
        transaction.exec("INSERT INTO child (parent) VALUES (42)");
        EXPECT_EQ(messageOf<SQLConstraintViolationError>([&] { transaction.commit(); }),
                  "SQLConstraintViolationError: FOREIGN KEY constraint failed");
        // SQLite keeps the transaction open when COMMIT fails on a deferred key, so the destructor
        // still has something to roll back.
        EXPECT_FALSE(sqlite3_get_autocommit(file.raw.get())) << "still open after the failed COMMIT";
    }
    // Read on the same connection, which would see its own uncommitted rows, so 0 shows that the
    // rollback ran and took the valid row along with the orphan.
    EXPECT_EQ(file.raw.value("SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(file.raw.value("SELECT COUNT(*) FROM child"), "0");
    EXPECT_TRUE(log.all().empty());
}

TEST(SQLiteWrapper, AFailingRollbackIsLoggedAndNeverThrown)
{
    ScratchFile file;
    testSupport::LogLines log;
    {
        SQLiteTransaction transaction(file.raw.get(), SQLiteTransaction::Immediate);
        transaction.exec("INSERT INTO t (v) VALUES ('gone')");
        // SQLite ends the transaction itself, as it does after a disk-full or I/O error.
        file.raw.exec("ROLLBACK");
    }
    const auto lines = log.all();
    // An ASSERT, because lines[0] is read next and must exist.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // The source line is matched as \d+ so that edits to sqlite.cpp do not break the test.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(WARNING: Rollback failed: SQLError:cannot rollback - no transaction is active \(sqlite\.cpp:\d+\))")))
        << lines[0];
    EXPECT_EQ(file.raw.value("SELECT COUNT(*) FROM t"), "0");
}

//==============================================================================
TEST(SQLiteWrapper, StatementsAreFinalizedByTheirOneOwner)
{
    ScratchFile file;
    const SQLiteConnection connection(file.raw.get());
    // Counts the statements on this handle that are not yet finalized; sqlite3_next_stmt starts
    // from the first one when given null.
    const auto liveStatements = [&]
    {
        int n = 0;
        for (auto* s = sqlite3_next_stmt(file.raw.get(), nullptr); s != nullptr; s = sqlite3_next_stmt(file.raw.get(), s))
            ++n;
        return n;
    };
    {
        auto first = prepareStatement(connection, "SELECT 1");
        auto second = prepareStatement(connection, "SELECT 2");
        EXPECT_EQ(liveStatements(), 2);

        // Moving hands the handle over without compiling or finalizing anything, so the count
        // stays at 2 and the source is left null.
        SQLiteStatement moved(std::move(first));
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(liveStatements(), 2);

        moved = std::move(second); // finalizes "SELECT 1"
        EXPECT_EQ(liveStatements(), 1);
        EXPECT_STREQ(sqlite3_sql(moved.get()), "SELECT 2");
        EXPECT_EQ(moved.step(), SQLITE_ROW);
        EXPECT_EQ(moved.step(), SQLITE_DONE);
    }
    EXPECT_EQ(liveStatements(), 0);

    // A statement that fails to compile or to bind leaves nothing behind.
    EXPECT_THROW(prepareStatement(connection, "SELECT * FROM nowhere"), SQLError);
    // The text compiles, but it has no parameter 1, so the exception is raised with a live
    // statement that must be finalized on the way out.
    EXPECT_THROW(prepareWithText(connection, "SELECT 1", "no parameter"), SQLError);
    EXPECT_EQ(liveStatements(), 0);
}

TEST(SQLiteWrapper, ValuesRoundTripAndNullsReadAsAbsentOrEmpty)
{
    ScratchFile file;
    const SQLiteConnection connection(file.raw.get());
    // Stores one value and hands check a statement that already stands on its row. The column v
    // has no declared type, so SQLite applies no conversion and the value comes back in the
    // storage class it was bound with.
    const auto roundTrip = [&](const std::function<void(const SQLiteStatement&)>& bind,
                               const std::function<void(const SQLiteStatement&)>& check)
    {
        // Needed because every call inserts id 1 again, which would otherwise violate the primary
        // key.
        file.raw.exec("DELETE FROM t");
        auto insert = prepareStatement(connection, "INSERT INTO t (id, v) VALUES (1, ?)");
        bind(insert);
        insert.step();
        const auto select = prepareStatement(connection, "SELECT v FROM t");
        ASSERT_EQ(select.step(), SQLITE_ROW);
        check(select);
    };
    // A zero first and a byte above 0x7f, so that treating the blob as C text or as signed
    // characters would show.
    const std::vector<std::uint8_t> bytes{0, 1, 0xff};

    roundTrip([](auto& s) { bindOptionalText(s, 1, "text"); },
              [](auto& s) { EXPECT_EQ(columnOptionalText(s, 0), "text"); });
    roundTrip([](auto& s) { bindOptionalText(s, 1, std::nullopt); },
              [](auto& s)
              {
                  EXPECT_EQ(columnOptionalText(s, 0), std::nullopt);
                  EXPECT_EQ(columnText(s, 0), "") << "the plain reader gives empty text";
              });
    roundTrip([](auto& s) { bindOptionalText(s, 1, ""); },
              [](auto& s) { EXPECT_EQ(columnOptionalText(s, 0), ""); });
    roundTrip([](auto& s) { bindOptionalInt(s, 1, -7); }, [](auto& s) { EXPECT_EQ(columnOptionalInt(s, 0), -7); });
    roundTrip([](auto& s) { bindOptionalInt(s, 1, std::nullopt); },
              [](auto& s)
              {
                  EXPECT_EQ(columnOptionalInt(s, 0), std::nullopt);
                  EXPECT_EQ(columnInt(s, 0), 0) << "the plain readers give 0";
                  EXPECT_EQ(columnInt64(s, 0), 0);
                  EXPECT_EQ(columnDouble(s, 0), 0.0);
              });
    roundTrip([](auto& s) { bindOptionalFloat(s, 1, 0.1f); },
              [](auto& s)
              {
                  EXPECT_EQ(columnOptionalFloat(s, 0), 0.1f);
                  // Every float is exactly representable as a double, so the stored value is that
                  // of 0.1f, about 0.1000000015, and not the double 0.1.
                  EXPECT_EQ(columnDouble(s, 0), static_cast<double>(0.1f)) << "widened, not rounded";
              });
    roundTrip([](auto& s) { bindOptionalFloat(s, 1, std::nullopt); },
              [](auto& s) { EXPECT_EQ(columnOptionalFloat(s, 0), std::nullopt); });
    roundTrip([&](auto& s) { bindOptionalBlob(s, 1, bytes); }, [&](auto& s) { EXPECT_EQ(columnBlob(s, 0), bytes); });
    // The data() of an empty vector may be null, and sqlite3_bind_blob stores NULL for a null
    // pointer, so this case separates an empty blob from an absent one.
    roundTrip([](auto& s) { bindOptionalBlob(s, 1, std::vector<std::uint8_t>{}); },
              [](auto& s) { EXPECT_EQ(columnBlob(s, 0), std::vector<std::uint8_t>{}) << "present and empty"; });
    roundTrip([](auto& s) { bindOptionalBlob(s, 1, std::nullopt); },
              [](auto& s) { EXPECT_EQ(columnBlob(s, 0), std::nullopt); });
    // Needs all 64 bits, so a detour through a 32-bit integer or a double-typed limit would show.
    roundTrip([](auto& s) { bindInt64(s, 1, INT64_MIN); }, [](auto& s) { EXPECT_EQ(columnInt64(s, 0), INT64_MIN); });
    roundTrip([](auto& s) { bindInt(s, 1, true); }, [](auto& s) { EXPECT_EQ(columnInt(s, 0), 1); });
    roundTrip([](auto& s) { bindInt(s, 1, false); }, [](auto& s) { EXPECT_EQ(columnInt(s, 0), 0); });
}

TEST(SQLiteWrapper, TextsWithNulAndNonUtf8BytesRoundTripByteForByte)
{
    ScratchFile file;
    const SQLiteConnection connection(file.raw.get());
    file.raw.exec("CREATE TABLE texts (k TEXT PRIMARY KEY, v TEXT)");
    // Lengths are given explicitly because a literal alone would end at its first NUL:
    // "name\0\0tail\0" counts 4 + 2 + 4 + 1 = 11 bytes.
    const std::vector<std::string> texts{
        std::string("a\0b", 3), std::string("a"), std::string("\0", 1), std::string("\xff\xfe\x80", 3),
        std::string("\xc3\x28 broken UTF-8"), std::string("name\0\0tail\0", 11), std::string(),
    };
    for (const auto& text : texts)
    {
        const auto insert = prepareStatement(connection, "INSERT INTO texts (k, v) VALUES (?, ?)");
        bindText(insert, 1, text);
        // The same text goes into key and value; if a key were cut at its NUL, "a\0b" would
        // collide with "a" and the insert would raise.
        bindText(insert, 2, text);
        insert.step();
    }
    for (const auto& text : texts)
    {
        SCOPED_TRACE(::testing::PrintToString(text));
        // Looked up by the whole key: "a\0b" and "a" are two keys.
        const auto select = prepareWithText(connection, "SELECT v, length(CAST(v AS BLOB)) FROM texts WHERE k = ?", text);
        ASSERT_EQ(select.step(), SQLITE_ROW);
        EXPECT_EQ(columnText(select, 0), text);
        EXPECT_EQ(columnInt(select, 1), static_cast<int>(text.size())) << "stored whole";
        EXPECT_EQ(select.step(), SQLITE_DONE);
    }
}

TEST(SQLiteWrapper, TheOptimisticConflictSaysOnlyItsName)
{
    const OCCRetryTransactionException conflict;
    EXPECT_STREQ(conflict.what(), "OCCRetryTransactionException");
    // Throwing and catching by value may copy an exception, so the text must survive a copy and
    // also be reached through std::exception.
    const OCCRetryTransactionException copy = conflict;
    EXPECT_STREQ(copy.what(), "OCCRetryTransactionException");
    const std::exception& asStd = copy;
    EXPECT_STREQ(asStd.what(), "OCCRetryTransactionException");
}

} // namespace sqliteTest

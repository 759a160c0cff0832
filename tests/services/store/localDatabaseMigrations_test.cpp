/*
 * Checks the migrations of an SQLite file from the outside: raw connections bring a file into a
 * chosen state, the migrations run over it, and the log lines, recorded identifiers, schema, rows
 * or bytes are compared with fixed expectations. The starting states include a new file, files
 * with four or six migrations applied, a run broken off half-way and a file locked by another
 * connection. The last test starts this binary again as child processes, which read paths from
 * standard input, report through a pipe and start migrating on a release byte. The identifier list
 * and its order underlie nearly all of these comparisons.
 */
#include "services/store/localDatabaseMigrations.h"

#include "services/store/libraryRows.h"
#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"
#include "support/logLines.h"
#include "support/soak.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. RaceChild copies the environment from it for the
// processes it starts.
extern char** environ;

namespace localDatabaseMigrationsTest
{
using storeTest::RawConnection;
using testSupport::TempFolder;

namespace
{
// The identifiers in the order they run.
const std::vector<std::string> migrationIds{
    "a943e135-8aec-440b-a676-a636c601e686", "01396e07-a32a-4264-95be-802f4a3d43ee",
    "113e85d6-3119-4b97-985f-696b45a3a127", "dabdcbd0-ccf3-4f5c-a7c6-51aaa1fa83c9",
    "9a5f1d2a-c9e2-4d31-ac2c-1b697435b0bb", "958df509-4e9f-4b93-8d7b-82050e186426",
    "6fdfb582-5099-4ffb-9159-cc7546718ffe",
};

// The identifiers of the "Running migration" lines, in order; fails the test
// on a line of any other form.
std::vector<std::string> migrationsLogged(testSupport::LogLines& log)
{
    // Group 1 captures the identifier. The source line number is matched as any digits, so moving
    // the logging statement within its file does not break the tests.
    static const std::regex line(R"(INFO: Running migration ([0-9a-f-]{36}) \(localDatabaseMigrations\.cpp:\d+\))");
    std::vector<std::string> ids;
    for (const auto& text : log.all())
    {
        std::smatch match;
        if (std::regex_match(text, match, line))
            ids.push_back(match[1]);
        else
            ADD_FAILURE() << "unexpected log line: " << text;
    }
    return ids;
}

// Sorting by rowid gives the order of insertion, and so the order in which migrations were
// recorded. Sorting by id would be alphabetical and put 01396e07 ahead of a943e135.
std::vector<std::string> recordedMigrations(const RawConnection& raw)
{
    std::vector<std::string> ids;
    for (const auto& row : raw.rows("SELECT id FROM migrations ORDER BY rowid"))
        ids.push_back(*row[0]);
    return ids;
}

// The names come sorted, which lets a test compare them directly with the keys of a std::map.
std::vector<std::string> tables(const RawConnection& raw)
{
    std::vector<std::string> names;
    for (const auto& row : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
        names.push_back(*row[0]);
    return names;
}

// Reads in binary mode so that the comparison covers the exact bytes. A file that cannot be opened
// gives an empty string.
std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs the migrations over the caller's own handle, which the tests go on using afterwards. The
// hook is empty by default; a test passes one to break a run off at a chosen statement.
void migrate(const RawConnection& raw, const MigrationStepHook& hook = {})
{
    migrateLocalDatabase(SQLiteConnection(raw.get()), hook);
}

// A file as a release with the first `count` migrations left it.
void writeFileAtMigration(const RawConnection& raw, std::size_t count)
{
    // The statements come from the migrations under test, so the old file's schema is the one they
    // really produce. The loop indexes this list and migrationIds in parallel, so count must not
    // exceed the length of either.
    const auto& migrations = localDatabaseMigrations();
    raw.exec("BEGIN");
    raw.exec("CREATE TABLE IF NOT EXISTS migrations (id TEXT PRIMARY KEY);");
    for (std::size_t m = 0; m < count; ++m)
    {
        for (const char* statement : migrations[m].statements)
            raw.exec(statement);
        // Recording the identifier is what makes a later run skip this migration; without it the
        // statements would run again on tables that already exist.
        raw.exec("INSERT INTO migrations (id) VALUES ('" + migrationIds[m] + "')");
    }
    raw.exec("COMMIT");
}

// Every row of every table and the whole schema, as text.
std::map<std::string, storeTest::Rows> contents(const RawConnection& raw)
{
    // The schema is stored under the key "sqlite_master" next to the tables' own names, so a
    // single map comparison covers structure and data.
    std::map<std::string, storeTest::Rows> all{
        {"sqlite_master", raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")}};
    // Sorting by rowid keeps the rows in a stable order. It works for ordinary tables; one created
    // WITHOUT ROWID has no such column and the query would fail.
    for (const auto& table : tables(raw))
        all[table] = raw.rows("SELECT * FROM " + table + " ORDER BY rowid");
    return all;
}

// A file as a release with four migrations left it, with jobs written before
// migration 4.
void writeFileAtMigrationFour(const RawConnection& raw)
{
    const auto& migrations = localDatabaseMigrations();
    raw.exec("BEGIN");
    raw.exec("CREATE TABLE IF NOT EXISTS migrations (id TEXT PRIMARY KEY);");
    for (std::size_t m = 0; m < 4; ++m)
    {
        for (const char* statement : migrations[m].statements)
            raw.exec(statement);
        raw.exec("INSERT INTO migrations (id) VALUES ('" + migrationIds[m] + "')");
        // The index counts from 0, so these jobs are inserted after migration 3 and before
        // migration 4. They name no cancelled column, and the upgrade test later expects that
        // column to read 0 for both.
        if (m == 2)
            raw.exec("INSERT INTO job (id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, parameters, "
                     "inputBlobHash, state, hidden) VALUES "
                     "('j1', 3, 'u', 'u', 't', 't', '{}', 'h1', 'QUEUED', 0),"
                     "('j2', 1, 'u', 'u', 't', 't', '{}', 'h2', 'COMPLETE', 1)");
    }
    raw.exec("COMMIT");
}
} // namespace

//==============================================================================
TEST(LocalDatabaseMigrations, ANewFileGetsTheWholeSchema)
{
    TempFolder folder;
    RawConnection raw(folder.file("gravelume.db"));
    // Created before the run, because the test reads the lines logged from here on.
    testSupport::LogLines log;
    migrate(raw);

    EXPECT_EQ(migrationsLogged(log), migrationIds);
    EXPECT_EQ(recordedMigrations(raw), migrationIds);

    // Every column as PRAGMA table_info reports it: name, declared type,
    // NOT NULL, default, position in the primary key.
    using Columns = std::vector<std::string>;
    // A dash stands for no default. So "cancelled INTEGER 1 0 0" is a NOT NULL column with default
    // 0 outside the key, while the 1 and 2 in library_item_analytics mark a primary key made of
    // revision and key, in that order. A TEXT primary key shows 0 for NOT NULL because SQLite does
    // not imply it.
    const std::map<std::string, Columns> schema{
        {"migrations", {"id TEXT 0 - 1"}},
        {"global_settings", {"key TEXT 0 - 1", "value TEXT 0 - 0"}},
        {"blob",
         {"contentHash TEXT 0 - 1", "contentType TEXT 1 - 0", "sizeBytes INTEGER 1 - 0", "bucketId TEXT 1 - 0",
          "signatureData BLOB 0 - 0"}},
        {"blob_remote_valid", {"contentHash TEXT 0 - 1"}},
        {"job",
         {"id TEXT 0 - 1", "versionCounter INTEGER 1 - 0", "createdBy TEXT 1 - 0", "updatedBy TEXT 1 - 0",
          "createdAt TEXT 1 - 0", "updatedAt TEXT 1 - 0", "parameters TEXT 1 - 0", "inputBlobHash TEXT 1 - 0",
          "outputBlobHash TEXT 0 - 0", "state TEXT 1 - 0", "progress REAL 0 - 0", "hidden INTEGER 1 - 0",
          "estimatedStartSeconds INTEGER 0 - 0", "estimatedCompletionSeconds INTEGER 0 - 0",
          "cancelled INTEGER 1 0 0"}},
        {"library_item",
         {"id TEXT 0 - 1", "versionCounter INTEGER 1 - 0", "createdBy TEXT 1 - 0", "updatedBy TEXT 1 - 0",
          "createdAt TEXT 1 - 0", "updatedAt TEXT 1 - 0", "type TEXT 1 - 0", "hidden INTEGER 1 - 0"}},
        {"library_item_revision",
         {"id TEXT 0 - 1", "versionCounter INTEGER 1 - 0", "createdBy TEXT 1 - 0", "updatedBy TEXT 1 - 0",
          "createdAt TEXT 1 - 0", "updatedAt TEXT 1 - 0", "item TEXT 1 - 0", "name TEXT 1 - 0",
          "dataSchemaVersion INTEGER 1 - 0", "dataHash TEXT 0 - 0", "published INTEGER 1 - 0",
          "metadata TEXT 0 - 0"}},
        {"library_item_reference",
         {"id INTEGER 0 - 1", "fromId TEXT 1 - 0", "toId TEXT 1 - 0", "trackLatest INTEGER 1 - 0"}},
        {"user",
         {"id TEXT 0 - 1", "profileName TEXT 1 - 0", "profilePicture TEXT 1 - 0", "profileMessage TEXT 1 - 0"}},
        {"local_user", {"id TEXT 0 - 1", "versionCounter INTEGER 1 - 0", "rootItemRevision TEXT 0 - 0"}},
        {"analytics_event",
         {"id INTEGER 0 - 1", "timestamp TEXT 1 - 0", "type TEXT 1 - 0", "data TEXT 0 - 0"}},
        {"library_item_analytics", {"revision TEXT 1 - 1", "key TEXT 1 - 2", "value INTEGER 1 - 0"}},
    };
    // Filled in the map's sorted order, which is also the order that tables() returns.
    std::vector<std::string> expectedTables;
    for (const auto& [table, columns] : schema)
    {
        expectedTables.push_back(table);
        Columns found;
        for (const auto& row : raw.rows("PRAGMA table_info(" + table + ")"))
            found.push_back(*row[1] + " " + *row[2] + " " + *row[3] + " " + row[4].value_or("-") + " " + *row[5]);
        EXPECT_EQ(found, columns) << table;
    }
    EXPECT_EQ(tables(raw), expectedTables) << "no other table, the renamed local_user_TMP included";
    // Rules out views and triggers.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE type NOT IN ('table', 'index')"), "0");
    // The indexes SQLite creates by itself for primary keys have no SQL text, so this condition
    // leaves them out.
    EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
              (storeTest::Rows{{"library_item_reference_fromId", "library_item_reference"}}))
        << "no index beyond the primary keys but the references' by fromId";
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('library_item_reference_fromId')"),
              (storeTest::Rows{{"fromId"}}));

    // Tables that no later migration altered keep their creating text as written.
    const std::map<std::string, std::string> creatingText{
        {"migrations", "CREATE TABLE migrations (id TEXT PRIMARY KEY)"},
        {"global_settings", "CREATE TABLE global_settings ( key TEXT PRIMARY KEY, value TEXT )"},
        {"blob_remote_valid", "CREATE TABLE blob_remote_valid ( contentHash TEXT PRIMARY KEY )"},
        {"user", "CREATE TABLE user ( id TEXT PRIMARY KEY, profileName TEXT NOT NULL, profilePicture TEXT NOT "
                 "NULL, profileMessage TEXT NOT NULL )"},
        {"local_user",
         "CREATE TABLE local_user ( id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, rootItemRevision TEXT )"},
        {"analytics_event", "CREATE TABLE analytics_event ( id INTEGER PRIMARY KEY, timestamp TEXT NOT NULL, type "
                            "TEXT NOT NULL, data TEXT )"},
    };
    for (const auto& [table, text] : creatingText)
        EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = '" + table + "'"), text);
    // The stored text keeps its exact spacing, so the search also fixes that the name column
    // follows item directly, with no space after the commas.
    EXPECT_NE(raw.value("SELECT sql FROM sqlite_master WHERE name = 'library_item_revision'")
                  ->find("item TEXT NOT NULL,name TEXT NOT NULL,"),
              std::string::npos);
}

TEST(LocalDatabaseMigrations, AFileRecordedUpToMigrationFourRunsOnlyTheLaterOnes)
{
    TempFolder folder;
    RawConnection raw(folder.file("gravelume.db"));
    writeFileAtMigrationFour(raw);
    // One user has a root revision and the other an empty string. Both must come through
    // unchanged; in particular the empty string must not turn into NULL.
    raw.exec("INSERT INTO local_user (id, versionCounter, rootItemRevision) VALUES "
             "('11111111-2222-4333-8444-555555555555', 7, 'aaaaaaaa-2222-4333-8444-555555555555'),"
             "('22222222-2222-4333-8444-555555555555', 1, '')");
    // Shows that the column really is NOT NULL before the run, so that the same insertion
    // succeeding afterwards proves the change. tryExec returns SQLite's result code, which lets a
    // refusal be checked.
    EXPECT_NE(raw.tryExec("INSERT INTO local_user (id, versionCounter, rootItemRevision) VALUES ('x', 1, NULL)"),
              SQLITE_OK)
        << "the old table refuses NULL";
    const auto usersBefore = raw.rows("SELECT * FROM local_user ORDER BY id");

    testSupport::LogLines log;
    migrate(raw);

    // Four of the seven identifiers are recorded already, so the last three are the ones to run.
    EXPECT_EQ(migrationsLogged(log), std::vector<std::string>(migrationIds.begin() + 4, migrationIds.end()));
    EXPECT_EQ(recordedMigrations(raw), migrationIds);
    EXPECT_EQ(raw.rows("SELECT * FROM local_user ORDER BY id"), usersBefore);
    // This has to follow the comparison of users above, because it adds a third row to the table.
    EXPECT_EQ(raw.tryExec("INSERT INTO local_user (id, versionCounter, rootItemRevision) VALUES ('x', 1, NULL)"),
              SQLITE_OK);
    EXPECT_EQ(raw.rows("SELECT id, cancelled FROM job ORDER BY id"),
              (std::vector<std::vector<std::optional<std::string>>>{{"j1", "0"}, {"j2", "0"}}));
    EXPECT_EQ(raw.rows("SELECT id, versionCounter, state FROM job ORDER BY id"),
              (std::vector<std::vector<std::optional<std::string>>>{{"j1", "3", "QUEUED"}, {"j2", "1", "COMPLETE"}}));
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM pragma_table_info('blob') WHERE name = 'signatureData'"), "1");
}

TEST(LocalDatabaseMigrations, AFileRecordedUpToMigrationSixGainsTheReferenceIndexAndNothingElse)
{
    TempFolder folder;
    const auto path = folder.file("gravelume.db");
    std::map<std::string, storeTest::Rows> before;
    {
        RawConnection raw(path);
        writeFileAtMigration(raw, 6);
        // Revisions with references, written as a release of six migrations would.
        SQLiteConnection connection(raw.get());
        // Revision n refers to one id of its own, 11 to 13, and to the id for 7 that the three
        // share, so the index has to cope with repeated targets.
        for (long long n = 1; n <= 3; ++n)
        {
            auto revision =
                storeTest::sampleRevision(n, {storeTest::testId(n + 10, 0xa), storeTest::testId(7, 0xa)});
            writeLibraryItemRevisionRow(connection, revision);
        }
        // Taken before the block closes the connection; the upgrade then opens the file afresh, as
        // a new start of the program would.
        before = contents(raw);
    }

    // Lives across both runs below, so the last check of the test can tell that the second one
    // added no line.
    testSupport::LogLines log;
    {
        RawConnection raw(path);
        migrate(raw);
        EXPECT_EQ(migrationsLogged(log), std::vector<std::string>{migrationIds.back()});

        auto expected = before;
        // Appending is enough here, since contents() reads tables by rowid and the newest row
        // comes last.
        expected["migrations"].push_back({migrationIds.back()});
        expected["sqlite_master"].push_back({"index", "library_item_reference_fromId",
                                             "library_item_reference",
                                             "CREATE INDEX library_item_reference_fromId ON "
                                             "library_item_reference (fromId)"});
        auto& schema = expected["sqlite_master"];
        // contents() lists the schema by name, which is column 1, so the appended index has to be
        // sorted into its place before the maps can be equal.
        std::sort(schema.begin(), schema.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
        EXPECT_EQ(contents(raw), expected);
    }

    // A second run finds every identifier recorded and writes nothing.
    const auto bytesBefore = readBytes(path);
    {
        RawConnection raw(path);
        migrate(raw);
    }
    // Comparing bytes is stricter than comparing rows: a write that put back the same values could
    // still show up elsewhere in the file.
    EXPECT_EQ(readBytes(path), bytesBefore);
    EXPECT_EQ(migrationsLogged(log), std::vector<std::string>{migrationIds.back()}) << "nothing more logged";
}

TEST(LocalDatabaseMigrations, TheStoreLooksReferencesUpThroughTheIndex)
{
    storeTest::MigratedFile file;
    // Written before tracing starts, so the statements of this first insertion are not collected.
    auto revision = storeTest::sampleRevision(1, {storeTest::testId(2, 0xa), storeTest::testId(3, 0xa)});
    writeLibraryItemRevisionRow(file.connection, revision);

    // The texts of the statements the row functions run, as SQLite prepared
    // them: an update replaces the references, a read gathers them.
    std::vector<std::string> statements;
    // For SQLITE_TRACE_STMT the third argument is the prepared statement. sqlite3_sql returns its
    // text with the placeholders still in it, and that text belongs to the statement, so the
    // callback stores a copy.
    sqlite3_trace_v2(
        file.raw.get(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*)
        {
            const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (text != nullptr &&
                std::string_view(text).find("library_item_reference") != std::string_view::npos)
                static_cast<std::vector<std::string>*>(context)->push_back(text);
            return 0;
        },
        &statements);
    revision.references = {storeTest::testId(4, 0xa)};
    writeLibraryItemRevisionRow(file.connection, revision);
    EXPECT_EQ(readLibraryItemRevisionRow(file.connection, revision.id)->references, revision.references);
    // Tracing has to stop here. The EXPLAIN queries below run on the same connection and mention
    // the same table, so they would otherwise be added to the vector while the loop walks over it.
    sqlite3_trace_v2(file.raw.get(), 0, nullptr, nullptr);

    int lookups = 0;
    for (const auto& statement : statements)
    {
        SCOPED_TRACE(statement);
        if (statement.rfind("INSERT", 0) == 0)
            continue; // an insertion looks nothing up
        ++lookups;
        const auto plan = file.raw.rows("EXPLAIN QUERY PLAN " + statement);
        // Stops the test on a plan of any other length, since the next check reads the first row.
        // Column 3 of a plan row holds its description; a full pass over the table would read SCAN
        // instead of SEARCH.
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0][3],
                  "SEARCH library_item_reference USING INDEX library_item_reference_fromId (fromId=?)");
    }
    // Guards against a loop that passes because it found nothing to check.
    EXPECT_EQ(lookups, 2) << "the update's delete and the read";
}

TEST(LocalDatabaseMigrations, AFailureInsideMigrationThreeLeavesNothingAndTheNextRunAppliesAll)
{
    TempFolder folder;
    RawConnection raw(folder.file("gravelume.db"));
    {
        // This capture ends with the block, so the lines of the failed run stay apart from those
        // of the next one.
        testSupport::LogLines log;
        // After the first table of migration 3 has been created.
        const auto failInThree = [](int migration, int statement)
        {
            // Migrations are counted from 1 here: failing in number 3 leaves exactly the first
            // three identifiers in the log.
            if (migration == 3 && statement == 1)
                throw SQLError("SQLError:disk I/O error");
        };
        EXPECT_THROW(migrate(raw, failInThree), SQLError);
        // Migration 3 is logged although it fails, so a log line shows that a migration started,
        // not that its changes were kept.
        EXPECT_EQ(migrationsLogged(log), std::vector<std::string>(migrationIds.begin(), migrationIds.begin() + 3));
    }
    // Migrations 1 and 2 had finished and are gone as well, because the whole run shares one
    // transaction.
    EXPECT_EQ(tables(raw), std::vector<std::string>{}) << "not even the migrations table";
    // Autocommit is on when no transaction is open. The rollback has therefore taken place, and
    // the same connection can begin the next run.
    EXPECT_TRUE(sqlite3_get_autocommit(raw.get()));

    testSupport::LogLines log;
    migrate(raw);
    EXPECT_EQ(migrationsLogged(log), migrationIds);
    EXPECT_EQ(recordedMigrations(raw), migrationIds);
}

TEST(LocalDatabaseMigrations, ARepeatedRunLogsNothingAndChangesNothing)
{
    TempFolder folder;
    const auto path = folder.file("gravelume.db");
    {
        RawConnection raw(path);
        migrate(raw);
        // A row of user data, so the byte comparison below covers more than an empty schema.
        raw.exec("INSERT INTO global_settings (key, value) VALUES ('k', 'v')");
    }
    // Read after the block above has closed its connection, so the file is in its settled state.
    const auto bytesBefore = readBytes(path);

    testSupport::LogLines log;
    {
        RawConnection raw(path);
        migrate(raw);
    }
    {
        // The same check through LocalDatabase, which opens its own connection and hands back a
        // future to wait on.
        LocalDatabase database(path);
        database.runMigrations().wait();
    }
    EXPECT_TRUE(log.all().empty()) << ::testing::PrintToString(log.all());
    EXPECT_EQ(readBytes(path), bytesBefore);

    // An identifier this release does not know is left alone.
    {
        RawConnection raw(path);
        raw.exec("INSERT INTO migrations (id) VALUES ('00000000-0000-4000-8000-000000000000')");
        migrate(raw);
        // The seven known identifiers plus the foreign one make eight rows: it was neither removed
        // nor a reason to run anything again.
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM migrations"), std::to_string(migrationIds.size() + 1));
    }
    EXPECT_TRUE(log.all().empty());
}

TEST(LocalDatabaseMigrations, ARunThatMeetsALockedFileIsRetriedWhole)
{
    // Both cases take three runs, and the log shows how far they got. Behind a writer the first
    // two stop before any migration, so the third alone logs: 1 x 7 = 7 lines. Behind a reader all
    // three go through the migrations: 3 x 7 = 21.
    const struct
    {
        const char* name;
        const char* holderBegins; // what another connection holds while the run starts
        std::size_t linesLogged;
    } cases[] = {
        // Its write lock: BEGIN IMMEDIATE fails, nothing has run yet.
        {"writer", "BEGIN IMMEDIATE", 7},
        // A read: the run gets as far as COMMIT, is rolled back and runs again.
        {"reader", "BEGIN; SELECT COUNT(*) FROM sqlite_master;", 21},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder.file("gravelume.db");
        RawConnection holder(path);
        // A plain BEGIN takes no lock in SQLite, which is why the reader's case also runs a
        // SELECT: that leaves it holding a read lock until its COMMIT.
        holder.exec(c.holderBegins);

        int sleeps = 0;
        // Replaces the random source and the pause between retries. The pause doubles as the
        // test's cue: run 1 fails, pause 1, run 2 fails, and pause 2 ends the holder's transaction
        // so that run 3 succeeds.
        LocalDatabase database(path, {.random = [] { return 0; },
                                      .sleep =
                                          [&](std::chrono::milliseconds)
                                          {
                                              if (++sleeps == 2)
                                                  holder.exec("COMMIT");
                                          }});
        // Each failed run first waits out SQLite's busy time-out of a second.
        testSupport::LogLines log;
        database.runMigrations().wait();

        EXPECT_EQ(sleeps, 2) << "three runs";
        const auto logged = migrationsLogged(log);
        // An assertion, because the iterator arithmetic below needs at least seven entries.
        ASSERT_EQ(logged.size(), c.linesLogged);
        // The last seven lines belong to the run that succeeded, and they must show the full list
        // from the start, not a continuation of the failed run.
        EXPECT_EQ(std::vector<std::string>(logged.end() - static_cast<std::ptrdiff_t>(migrationIds.size()),
                                           logged.end()),
                  migrationIds);
        RawConnection raw(path);
        EXPECT_EQ(recordedMigrations(raw), migrationIds);
    }
}

//==============================================================================
// The start-up race: several processes (the standalone program and plug-ins)
// open one file and migrate it at the same moment. Each child is this test
// binary run again on this one test, which then takes the child's part; the
// children serve every round, so that each process starts only once.
namespace
{
// Its presence in the environment makes the race test act as a child. Its value is the number of
// the descriptor to read the release byte from.
constexpr const char* childVariable = "GRAVELUME_MIGRATION_RACE_CHILD";

// The child's part, once per path read from standard input: open the file,
// report "ready", wait for its release byte, migrate, report how many
// migrations it ran. Ends at the end of its input; never returns.
[[noreturn]] void runRaceChild(const char* releaseFdText)
{
    // An inherited descriptor keeps its number across the spawn, so the number written by the
    // parent is valid here too.
    const int releaseFd = std::atoi(releaseFdText);
    std::string path;
    while (std::getline(std::cin, path))
    {
        // A failure is reported as a line and the loop goes on, so the child can still serve the
        // next round.
        try
        {
            // Opened before "ready" is reported, so that what the processes race for after the
            // release is the migration, not the opening.
            LocalDatabase database(path);
            std::printf("ready\n");
            // Output to a pipe is buffered in full, so without the flush the line would stay in
            // this process while the parent waits for it.
            std::fflush(stdout);
            char release;
            // Blocks until the parent writes. Each child takes a single byte, which leaves the
            // others theirs; a result of 0 means that the parent has closed its end.
            if (read(releaseFd, &release, 1) != 1)
                throw std::runtime_error("no release");
            testSupport::LogLines log;
            database.runMigrations().wait();
            int ran = 0;
            for (const auto& line : log.all())
                ran += line.find("Running migration") != std::string::npos ? 1 : 0;
            // The prefix "race child " is what RaceChild::nextReport looks for, so the two have to
            // change together.
            std::printf("race child ran %d\n", ran);
        }
        catch (const std::exception& e)
        {
            std::printf("race child failed: %s\n", e.what());
        }
        std::fflush(stdout);
    }
    // Ends the process inside the test's body, without destructors or a GoogleTest summary. The
    // output was flushed at the end of each pass through the loop.
    std::_Exit(0);
}

// One child process with a pipe to its input and one from its output. A round goes in a fixed
// order: send a path, read "ready", release the children, then read the result. The object owns
// the process and both descriptors, and a copy would close them twice, so the test holds it
// through a unique_ptr.
class RaceChild
{
public:
    // Only the release pipe's read end is passed on; every other descriptor
    // of this process is close-on-exec or closed by the spawn.
    explicit RaceChild(int releaseFd)
    {
        // Close-on-exec matters between siblings: a child started later would otherwise inherit
        // the write end of this child's input. Closing it here would then not end that input, and
        // the destructor would wait forever.
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // Both output streams into one pipe: the sanitizers' reports of a
        // failing child then reach the failure message.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made by dup2 do not carry the close-on-exec flag, so these three survive
        // into the child while the originals are closed.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);

        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        environment.push_back(std::string(childVariable) + "=" + std::to_string(releaseFd));
        // Collected once the vector of strings is complete, because adding to it may move the
        // strings and leave earlier pointers dangling.
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // Has to match the name of the race test exactly. With a filter that selects nothing, the
        // child would exit without ever reporting "ready".
        std::string filter = "--gtest_filter=LocalDatabaseMigrations.ProcessesStartingTogetherAllMigrateOneFile";
        char* argv[] = {self.data(), filter.data(), nullptr};
        const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its copies of the child's ends, whether or not the spawn worked.
        // With the output's write end still open here, reading would never reach the end after the
        // child has gone.
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
        if (spawned != 0)
            throw std::runtime_error("posix_spawn failed");
    }

    // Ends the child's input and waits for it.
    ~RaceChild()
    {
        // Closing the input ends the child's getline loop and with it the process. This has to
        // come before waitpid, which would otherwise wait for a child that is itself waiting for
        // input.
        close(input);
        close(output);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    void send(const std::string& line) const
    {
        const std::string text = line + "\n";
        // A partial write counts as a failure too, since the child would be left with an
        // incomplete path.
        if (write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("child input closed");
    }

    // The next line that starts with one of the child's own words, skipping
    // its log lines; empty at the end of its output.
    std::string nextReport()
    {
        // One read may bring several lines or part of one, so the remainder stays buffered between
        // calls. With "INFO: x\nready\nra" buffered, the log line is skipped, "ready" is returned,
        // and "ra" waits for the rest of its line.
        for (;;)
        {
            const auto end = buffered.find('\n');
            if (end != std::string::npos)
            {
                std::string line = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                // Skipped lines are kept as well, so a failure message can show everything the
                // child had printed up to then.
                transcript += line + "\n";
                if (line == "ready" || line.rfind("race child ", 0) == 0)
                    return line;
                continue;
            }
            char chunk[4096];
            const auto n = read(output, chunk, sizeof(chunk));
            // Covers the end of the output and a read error alike. A last line without its newline
            // stays in the buffer and is not returned.
            if (n <= 0)
                return {};
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string transcript;

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
};
} // namespace

TEST(LocalDatabaseMigrations, ProcessesStartingTogetherAllMigrateOneFile)
{
    // Comes first, so that a child starts no children of its own. The call does not return.
    if (const char* releaseFd = std::getenv(childVariable))
        runRaceChild(releaseFd);

    // A new file, and the file of an older release that two new ones upgrade
    // at once: there each run reads "migrations" before it writes.
    const struct
    {
        // Names the result line printed at the end. The pending count is what one upgrade has to
        // run: 7 for a new file, and 7 - 4 = 3 for the file with four migrations recorded.
        const char* figure;
        bool oldFile;
        int migrationsPending;
    } files[] = {{"migration-race", false, 7}, {"migration-race-upgrade", true, 3}};
    const int rounds = testSupport::soakRounds(10, 50);
    for (const auto& file : files)
    for (const int processes : {2, 4})
    {
        int release[2];
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        // Makes the read end alone inheritable. The write end stays close-on-exec, so no child
        // holds it open, and a child waiting for its byte notices when the parent closes it.
        fcntl(release[0], F_SETFD, 0);
        std::vector<std::unique_ptr<RaceChild>> children;
        for (int p = 0; p < processes; ++p)
            children.push_back(std::make_unique<RaceChild>(release[0]));
        // The children have their own copies by now; closing this one any earlier would leave
        // later children without it.
        close(release[0]);

        int failures = 0;
        for (int round = 0; round < rounds; ++round)
        {
            SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(processes));
            TempFolder folder;
            const auto path = folder.file("gravelume.db");
            // The temporary connection is closed at the end of this statement, before a child is
            // told the path.
            if (file.oldFile)
                writeFileAtMigrationFour(RawConnection(path));
            bool roundFailed = false;
            bool childGone = false;
            for (auto& child : children)
                child->send(path);
            // Waiting for every child before the release makes sure that none is still opening the
            // file when the others start.
            for (auto& child : children)
                if (child->nextReport() != "ready")
                    roundFailed = true;
            // One byte each, written at once: they start migrating together.
            const std::string bytes(static_cast<std::size_t>(processes), 'x');
            ASSERT_EQ(write(release[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

            int migrationsRun = 0;
            for (auto& child : children)
            {
                int ran = 0;
                const auto report = child->nextReport();
                // A failure line matches no number and an empty report gives EOF, so both differ
                // from 1, and ran stays 0 in the sum.
                if (std::sscanf(report.c_str(), "race child ran %d", &ran) != 1)
                {
                    roundFailed = true;
                    // An empty report means that the child's output has ended. A child that
                    // reported a failure is still running and can take part in the next round.
                    childGone = childGone || report.empty();
                    ADD_FAILURE() << "a process failed:\n" << child->transcript;
                }
                migrationsRun += ran;
            }
            RawConnection raw(path);
            EXPECT_EQ(recordedMigrations(raw), migrationIds);
            // The sum is compared, as any child may win the race: with two processes on a new
            // file, 7 + 0 and 0 + 7 are both right.
            EXPECT_EQ(migrationsRun, file.migrationsPending) << "each migration ran in exactly one process";
            if (roundFailed || migrationsRun != file.migrationsPending)
                ++failures;
            if (childGone)
                break; // it would never answer the next round
        }
        // Ends and reaps the children before the figure is printed, so none of them is left when
        // the next combination starts.
        children.clear();
        close(release[1]);
        std::printf("FIGURE %s: %d rounds, %d processes, %d failures\n", file.figure, rounds, processes, failures);
        EXPECT_EQ(failures, 0);
    }
}

} // namespace localDatabaseMigrationsTest

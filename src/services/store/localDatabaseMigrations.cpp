/*
 * Holds the ordered schema scripts and the loop that brings a database file up to date with them.
 * migrateLocalDatabase opens the transaction and creates the bookkeeping table, then hands over to
 * runLocalDatabaseMigrations, which asks isApplied about each entry, executes the pending ones and
 * records them through markMigrationApplied. Scripts and records share that transaction, so
 * neither is committed without the other. A caller that uses runLocalDatabaseMigrations directly
 * has to provide the migrations table beforehand and commit afterwards.
 */
#include "services/store/localDatabaseMigrations.h"

#include "core/logging.h"

// The texts are executed exactly as written: files migrated by earlier
// releases hold the schema they produced (the missing blank in
// "item TEXT NOT NULL,name" included), and a changed text would make the same
// identifier mean two schemas.

const std::vector<LocalDatabaseMigration>& localDatabaseMigrations()
{
    // Built on the first call and shared by later ones. The order matters because entries build on
    // each other: the second adds a column to library_item_revision, which the first creates. An
    // ADD COLUMN fails if the column already exists, so such an entry relies on its record to keep
    // it from running twice.
    static const std::vector<LocalDatabaseMigration> migrations{
        {"a943e135-8aec-440b-a676-a636c601e686",
         {
             "CREATE TABLE IF NOT EXISTS global_settings ( key TEXT PRIMARY KEY, value TEXT );",
             "CREATE TABLE IF NOT EXISTS blob ( contentHash TEXT PRIMARY KEY, contentType TEXT NOT NULL, sizeBytes "
             "INTEGER NOT NULL, bucketId TEXT NOT NULL );",
             "CREATE TABLE IF NOT EXISTS blob_remote_valid ( contentHash TEXT PRIMARY KEY );",
             "CREATE TABLE IF NOT EXISTS job ( id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, createdBy TEXT "
             "NOT NULL, updatedBy TEXT NOT NULL, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, parameters TEXT "
             "NOT NULL, inputBlobHash TEXT NOT NULL, outputBlobHash TEXT, state TEXT NOT NULL, progress REAL, hidden "
             "INTEGER NOT NULL, estimatedStartSeconds INTEGER, estimatedCompletionSeconds INTEGER );",
             "CREATE TABLE IF NOT EXISTS library_item ( id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, "
             "createdBy TEXT NOT NULL, updatedBy TEXT NOT NULL, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, "
             "type TEXT NOT NULL, hidden INTEGER NOT NULL );",
             "CREATE TABLE IF NOT EXISTS library_item_revision ( id TEXT PRIMARY KEY, versionCounter INTEGER NOT "
             "NULL, createdBy TEXT NOT NULL, updatedBy TEXT NOT NULL, createdAt TEXT NOT NULL, updatedAt TEXT NOT "
             "NULL, item TEXT NOT NULL,name TEXT NOT NULL, dataSchemaVersion INTEGER NOT NULL, dataHash TEXT, "
             "published INTEGER NOT NULL );",
             "CREATE TABLE IF NOT EXISTS library_item_reference ( id INTEGER PRIMARY KEY, fromId TEXT NOT NULL, toId "
             "TEXT NOT NULL, trackLatest INTEGER NOT NULL );",
             "CREATE TABLE IF NOT EXISTS user ( id TEXT PRIMARY KEY, profileName TEXT NOT NULL, profilePicture TEXT "
             "NOT NULL, profileMessage TEXT NOT NULL );",
             "CREATE TABLE IF NOT EXISTS local_user ( id TEXT PRIMARY KEY, versionCounter INTEGER NOT NULL, "
             "rootItemRevision TEXT NOT NULL );",
         }},
        {"01396e07-a32a-4264-95be-802f4a3d43ee", {"ALTER TABLE library_item_revision ADD COLUMN metadata TEXT;"}},
        {"113e85d6-3119-4b97-985f-696b45a3a127",
         {
             "CREATE TABLE IF NOT EXISTS library_item_analytics ( revision TEXT NOT NULL, key TEXT NOT NULL, value "
             "INTEGER NOT NULL, PRIMARY KEY (revision, key) );",
             "CREATE TABLE IF NOT EXISTS analytics_event ( id INTEGER PRIMARY KEY, timestamp TEXT NOT NULL, type "
             "TEXT NOT NULL, data TEXT );",
         }},
        {"dabdcbd0-ccf3-4f5c-a7c6-51aaa1fa83c9", {"ALTER TABLE job ADD COLUMN cancelled INTEGER DEFAULT 0 NOT NULL;"}},
        // Makes rootItemRevision nullable by rebuilding the table; one script.
        {"9a5f1d2a-c9e2-4d31-ac2c-1b697435b0bb",
         {"ALTER TABLE local_user RENAME TO local_user_TMP; CREATE TABLE local_user ( id TEXT PRIMARY KEY, "
          "versionCounter INTEGER NOT NULL, rootItemRevision TEXT ); INSERT INTO local_user (id, versionCounter, "
          "rootItemRevision) SELECT id, versionCounter, rootItemRevision FROM local_user_TMP; DROP TABLE "
          "local_user_TMP; "}},
        {"958df509-4e9f-4b93-8d7b-82050e186426", {"ALTER TABLE blob ADD COLUMN signatureData BLOB;"}},
        // Every read of a revision looks its references up by fromId; without
        // the index each lookup scans the whole table. Builds that know only
        // the first six leave this identifier alone, and SQLite keeps the
        // index current for their writes too.
        {"6fdfb582-5099-4ffb-9159-cc7546718ffe",
         {"CREATE INDEX IF NOT EXISTS library_item_reference_fromId ON library_item_reference (fromId);"}},
    };
    return migrations;
}

// A plain INSERT, so the primary key refuses a duplicate instead of passing over it. The
// migrations table must exist already.
void markMigrationApplied(const SQLiteConnection& connection, std::string_view id)
{
    prepareWithText(connection, "INSERT INTO migrations (id) VALUES (?1)", id).step();
}

// Neither creates the migrations table nor records the identifier. Unless the caller records it, a
// later run still treats the first migration as pending and executes it again, where IF NOT EXISTS
// passes over the tables already there.
void createInitialSchema(const SQLiteConnection& connection)
{
    for (const char* statement : localDatabaseMigrations().front().statements)
        connection.exec(statement);
}

namespace
{
bool isApplied(const SQLiteConnection& connection, std::string_view id)
{
    // COUNT(*) yields a row even when nothing matches, so an unrecorded identifier reads as 0
    // rather than as a missing row.
    const auto statement = prepareWithText(connection, "SELECT COUNT(*) FROM migrations WHERE id = ?1", id);
    return statement.step() == SQLITE_ROW && columnInt(statement, 0) > 0;
}
} // namespace

// Tests each entry instead of resuming after the last recorded one, so a gap is filled: with 1, 2
// and 4 recorded, it runs 3, 5, 6 and 7.
void runLocalDatabaseMigrations(const SQLiteTransaction& transaction, const MigrationStepHook& hook)
{
    const auto& migrations = localDatabaseMigrations();
    for (std::size_t m = 0; m < migrations.size(); ++m)
    {
        const auto& migration = migrations[m];
        if (isApplied(transaction, migration.id))
            continue;
        LOG_INFO("Running migration " << migration.id);
        for (std::size_t s = 0; s < migration.statements.size(); ++s)
        {
            // An empty hook is the default and must be skipped, since calling an empty
            // std::function throws. The third migration's first statement is reported as (3, 0).
            if (hook)
                hook(static_cast<int>(m + 1), static_cast<int>(s));
            transaction.exec(migration.statements[s]);
        }
        // Reached only when all the statements have succeeded; an exception above leaves the
        // migration unrecorded.
        markMigrationApplied(transaction, migration.id);
    }
}

void migrateLocalDatabase(const SQLiteConnection& connection, const MigrationStepHook& hook)
{
    // The lock is held before any identifier is read, so a second program starting now reads them
    // only after this run has ended.
    SQLiteTransaction transaction(connection.handle(), SQLiteTransaction::Immediate);
    // Must precede the run, whose first isApplied already queries this table.
    transaction.exec("CREATE TABLE IF NOT EXISTS migrations (id TEXT PRIMARY KEY);");
    runLocalDatabaseMigrations(transaction, hook);
    transaction.commit();
}

#pragma once

// The schema of the local database, created and evolved only by seven
// migrations, each named by a fixed identifier and applied at most once per
// file. The identifiers applied are recorded in the table "migrations";
// whether a migration runs depends on them alone, never on the tables found.
//
// Every deliverable (the standalone program, each plug-in) opens the same
// file, and two of them may start at the same moment. The run therefore takes
// the write lock up front (BEGIN IMMEDIATE): a deferred run that read
// "migrations" and then tried to write could meet BUSY on the lock upgrade,
// where SQLite does not wait but fails at once. A BUSY run is repeated whole by
// the database's busy retry (LocalDatabase::runMigrations); a run that finds
// every identifier recorded writes nothing.

#include "services/store/sqlite.h"

#include <functional>
#include <string_view>
#include <vector>

struct LocalDatabaseMigration
{
    const char* id;
    // Executed one by one with sqlite3_exec; an entry may be a whole script.
    std::vector<const char*> statements;
};

// The seven migrations in the order in which they run.
const std::vector<LocalDatabaseMigration>& localDatabaseMigrations();

// Test aid: called before each statement of a pending migration with the
// migration's 1-based number and the statement's 0-based index; what it
// throws fails the run at that point.
using MigrationStepHook = std::function<void(int migration, int statement)>;

// Records one identifier; a second record of the same one raises
// SQLConstraintViolationError.
void markMigrationApplied(const SQLiteConnection& connection, std::string_view id);

// The statements of the first migration, in order.
void createInitialSchema(const SQLiteConnection& connection);

// Runs the migrations not yet recorded, in order, inside the caller's
// transaction, logging "Running migration <id>" for each; raises what a
// statement raises.
void runLocalDatabaseMigrations(const SQLiteTransaction& transaction, const MigrationStepHook& hook = {});

// The whole run in one transaction: BEGIN IMMEDIATE, the "migrations" table,
// every pending migration, COMMIT. On failure nothing of the run remains.
void migrateLocalDatabase(const SQLiteConnection& connection, const MigrationStepHook& hook = {});

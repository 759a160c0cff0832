#pragma once

// A thin layer over SQLite's C interface, used by every operation of the local
// store: one family of exceptions for everything SQLite reports, the test that
// turns a result code into a pass or the right exception, the per-connection
// settings, a transaction guard, an owning handle for prepared statements, and
// typed binders and column readers.
//
// It keeps no state beyond the objects it hands out and takes no locks: the
// owner of a connection decides which thread uses it (the database's worker).
//
// Texts are bound and read with explicit byte lengths, so a text holding NUL
// bytes or bytes that are not UTF-8 round-trips unchanged.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

//==============================================================================
// Every failure SQLite reports. Raised by the result test as "SQLError:"
// followed directly by SQLite's message; raised by a binder or by opening a
// database with that operation's own message and no prefix.
class SQLError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// BUSY (5) or LOCKED (6): another connection holds the lock. The only error
// that the database's busy retry runs again.
class SQLBusyError : public SQLError
{
public:
    using SQLError::SQLError;
};

// CONSTRAINT (19): a duplicate key, a NULL in a NOT NULL column, ...
class SQLConstraintViolationError : public SQLError
{
public:
    using SQLError::SQLError;
};

// An optimistic write lost against another writer: the caller reads again and
// re-runs its whole transaction.
class OCCRetryTransactionException : public std::exception
{
public:
    const char* what() const noexcept override { return "OCCRetryTransactionException"; }
};

// How a retry loop spaces its runs: before retry k (delay d = first delay *
// 2^k) it sleeps random() % d + d / 2 ms, so that writers that collided do not
// collide again in step. Tests inject both to count runs without sleeping;
// empty members take the C library's rand and a plain sleep. random must
// return a non-negative number.
struct RetryPacing
{
    std::function<int()> random;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs body() and returns its result; when it raises
// OCCRetryTransactionException it runs it again from the start, at most 10
// more times, after a paced sleep from 5 ms doubling. The eleventh conflict
// raises std::runtime_error "OCC transaction failed too many times."; any
// other exception passes through at once. The body must re-read whatever it
// writes, since the retry exists because another writer changed it.
template <typename F> std::invoke_result_t<F&> withOCCRetry(F&& body, const RetryPacing& pacing = {})
{
    constexpr int maxRetries = 10;
    std::int64_t delayMs = 5;
    for (int retry = 0;; ++retry)
    {
        try
        {
            return body();
        }
        catch (const OCCRetryTransactionException&)
        {
            if (retry >= maxRetries)
                throw std::runtime_error("OCC transaction failed too many times.");
        }
        const std::int64_t r = pacing.random ? pacing.random() : std::rand();
        const std::chrono::milliseconds pause(r % delayMs + delayMs / 2);
        if (pacing.sleep)
            pacing.sleep(pause);
        else
            std::this_thread::sleep_for(pause);
        delayMs *= 2;
    }
}

// Passes 0 (OK), 100 (ROW) and 101 (DONE) through; any other code raises with
// SQLite's current message of the connection: SQLBusyError for BUSY and
// LOCKED, SQLConstraintViolationError for CONSTRAINT, SQLError otherwise.
// Decides on the primary code (the low 8 bits), so an extended code raises
// the class of its primary code; the code is returned as given.
int checkSQLiteResult(sqlite3* connection, int resultCode);

//==============================================================================
// A view of an open connection: it never closes the handle, the database
// service owns it. Constructing one applies the connection settings, in order
// "PRAGMA foreign_keys = ON;" and "PRAGMA busy_timeout = 1000" (SQLite waits
// up to a second for another connection's lock before it reports BUSY).
class SQLiteConnection
{
public:
    explicit SQLiteConnection(sqlite3* handle);

    sqlite3* handle() const { return connection; }

    // Statements without parameters, or a script of several, run with
    // sqlite3_exec; the result is tested.
    void exec(const char* sql) const;

private:
    sqlite3* connection;
};

// A transaction, begun by construction and ended by commit or, when not
// committed, rolled back by destruction; an exception that leaves its scope
// therefore undoes its work. Transactions do not nest.
class SQLiteTransaction : public SQLiteConnection
{
public:
    // Any other value begins a deferred transaction.
    enum Mode : int
    {
        Deferred = 0,
        Immediate = 1,
        Exclusive = 2,
    };

    // Applies the connection settings again, then "BEGIN DEFERRED", "BEGIN
    // IMMEDIATE" or "BEGIN EXCLUSIVE". A failed BEGIN raises; nothing is begun.
    SQLiteTransaction(sqlite3* handle, Mode mode);

    // Issues "ROLLBACK" unless committed. A failing ROLLBACK (most likely
    // SQLite already rolled back after a disk-full or I/O error) is logged as
    // a WARNING and never thrown.
    ~SQLiteTransaction();

    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

    // "COMMIT"; a failure raises and leaves the transaction to be rolled back.
    void commit();

private:
    bool committed = false;
};

//==============================================================================
// The sole owner of one prepared statement (or none). Destruction finalizes it;
// moving transfers it; assigning into it finalizes the one held before.
class SQLiteStatement
{
public:
    SQLiteStatement() = default;
    explicit SQLiteStatement(sqlite3_stmt* owned) : statement(owned) {}
    ~SQLiteStatement();

    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    sqlite3_stmt* get() const { return statement; }
    sqlite3* connection() const { return sqlite3_db_handle(statement); }

    // One sqlite3_step through checkSQLiteResult: 100 when a row is ready, 101
    // when the statement has finished.
    int step() const;

private:
    sqlite3_stmt* statement = nullptr;
};

// Compiles the first statement of sql (scripts go through exec).
SQLiteStatement prepareStatement(const SQLiteConnection& connection, const char* sql);
// prepareStatement, then value bound to parameter 1: every single-key lookup.
SQLiteStatement prepareWithText(const SQLiteConnection& connection, const char* sql, std::string_view value);

//==============================================================================
// Binders take a 1-based parameter index. A failure raises SQLError with the
// binder's text ("Failed to bind int: ", ...) followed by SQLite's message.
// SQLite keeps its own copy of texts and byte strings.
void bindText(const SQLiteStatement& statement, int index, std::string_view value);
void bindNull(const SQLiteStatement& statement, int index);
void bindInt(const SQLiteStatement& statement, int index, std::int32_t value);
void bindInt(const SQLiteStatement& statement, int index, bool value); // 0 or 1
void bindInt64(const SQLiteStatement& statement, int index, std::int64_t value);
void bindFloat(const SQLiteStatement& statement, int index, float value); // widened to double
void bindBlob(const SQLiteStatement& statement, int index, std::span<const std::uint8_t> bytes);

// Absent values are bound as NULL.
void bindOptionalText(const SQLiteStatement& statement, int index, const std::optional<std::string>& value);
void bindOptionalInt(const SQLiteStatement& statement, int index, const std::optional<std::int32_t>& value);
void bindOptionalFloat(const SQLiteStatement& statement, int index, const std::optional<float>& value);
void bindOptionalBlob(const SQLiteStatement& statement, int index,
                      const std::optional<std::vector<std::uint8_t>>& bytes);

//==============================================================================
// Column readers take a 0-based column of the current row. The plain readers
// read NULL as the empty text or 0 (our writers never store NULL where a plain
// reader looks; only a file changed from outside can hold one there).
std::string columnText(const SQLiteStatement& statement, int column);
std::int32_t columnInt(const SQLiteStatement& statement, int column);
std::int64_t columnInt64(const SQLiteStatement& statement, int column);
double columnDouble(const SQLiteStatement& statement, int column);
// Absent for NULL; an empty blob is present and empty.
std::optional<std::vector<std::uint8_t>> columnBlob(const SQLiteStatement& statement, int column);

bool columnIsNull(const SQLiteStatement& statement, int column);

// Absent for NULL, else the plain reader's value.
std::optional<std::string> columnOptionalText(const SQLiteStatement& statement, int column);
std::optional<std::int32_t> columnOptionalInt(const SQLiteStatement& statement, int column);
std::optional<float> columnOptionalFloat(const SQLiteStatement& statement, int column);

/*
 * Wraps SQLite's C calls so that failures become exceptions and handles are released by
 * destructors. A statement is compiled by prepareStatement, filled by the binders, advanced by
 * step and read by the column readers, which look at the row the last step produced. Results of
 * exec, prepare and step pass through checkSQLiteResult; bind results take the separate checkBind.
 * A transaction object issues BEGIN when built and ROLLBACK when destroyed, unless commit
 * succeeded first.
 */
#include "services/store/sqlite.h"

#include "core/logging.h"

#include <utility>

// Masking keeps the low byte: the extended code 2067 (a unique violation) gives 2067 & 0xff = 19
// and raises the constraint class. The message is the connection's current one, so this has to run
// before another call on the same connection replaces it.
int checkSQLiteResult(sqlite3* connection, int resultCode)
{
    switch (resultCode & 0xff)
    {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return resultCode;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        throw SQLBusyError(std::string("SQLBusyError: ") + sqlite3_errmsg(connection));
    case SQLITE_CONSTRAINT:
        throw SQLConstraintViolationError(std::string("SQLConstraintViolationError: ") +
                                          sqlite3_errmsg(connection));
    default:
        throw SQLError(std::string("SQLError:") + sqlite3_errmsg(connection));
    }
}

//==============================================================================
SQLiteConnection::SQLiteConnection(sqlite3* handle) : connection(handle)
{
    // SQLite ignores a change of foreign_keys while a transaction is open, so this has to run
    // before a BEGIN to take effect.
    exec("PRAGMA foreign_keys = ON;");
    exec("PRAGMA busy_timeout = 1000");
}

void SQLiteConnection::exec(const char* sql) const
{
    checkSQLiteResult(connection, sqlite3_exec(connection, sql, nullptr, nullptr, nullptr));
}

// The base constructor runs first, so the settings are applied before BEGIN. When BEGIN raises,
// the object was never completed and its destructor does not run, so no ROLLBACK is sent.
SQLiteTransaction::SQLiteTransaction(sqlite3* handle, Mode mode) : SQLiteConnection(handle)
{
    switch (mode)
    {
    case Immediate:
        exec("BEGIN IMMEDIATE");
        break;
    case Exclusive:
        exec("BEGIN EXCLUSIVE");
        break;
    default:
        exec("BEGIN DEFERRED");
        break;
    }
}

SQLiteTransaction::~SQLiteTransaction()
{
    if (committed)
        return;
    // An exception leaving a destructor would end the program, and this one often runs while
    // another exception unwinds the scope, so the failure stops here.
    try
    {
        exec("ROLLBACK");
    }
    catch (const std::exception& e)
    {
        LOG_WARNING("Rollback failed: " << e.what());
    }
}

void SQLiteTransaction::commit()
{
    exec("COMMIT");
    // Reached only when COMMIT passed; if it raised, for instance on BUSY, the flag stays false
    // and the destructor rolls back.
    committed = true;
}

//==============================================================================
SQLiteStatement::~SQLiteStatement()
{
    sqlite3_finalize(statement); // a null handle is a no-op; the result repeats the last step's
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : statement(std::exchange(other.statement, nullptr))
{
}

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept
{
    // Without this test a self-move would finalize the handle and then store the same, now
    // dangling, pointer again.
    if (this != &other)
    {
        sqlite3_finalize(statement);
        statement = std::exchange(other.statement, nullptr);
    }
    return *this;
}

int SQLiteStatement::step() const
{
    return checkSQLiteResult(connection(), sqlite3_step(statement));
}

SQLiteStatement prepareStatement(const SQLiteConnection& connection, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(connection.handle(), sql, -1, &statement, nullptr);
    SQLiteStatement owned(statement); // finalized also when the test below raises
    checkSQLiteResult(connection.handle(), result);
    return owned;
}

SQLiteStatement prepareWithText(const SQLiteConnection& connection, const char* sql, std::string_view value)
{
    auto statement = prepareStatement(connection, sql);
    bindText(statement, 1, value);
    return statement;
}

//==============================================================================
namespace
{
void checkBind(const SQLiteStatement& statement, int result, const char* failureText)
{
    // SQLITE_OK is the one success code of a bind. An index out of range, or a statement stepped
    // but not reset, fails here and raises plain SQLError, not the busy or constraint class.
    if (result != SQLITE_OK)
        throw SQLError(std::string(failureText) + sqlite3_errmsg(statement.connection()));
}
} // namespace

void bindText(const SQLiteStatement& statement, int index, std::string_view value)
{
    // An explicit byte length: a text with NUL bytes is bound whole. A null
    // pointer would bind NULL, so an empty view gets a real one.
    checkBind(statement,
              sqlite3_bind_text64(statement.get(), index, value.data() != nullptr ? value.data() : "",
                                  value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
              "Failed to bind string: ");
}

void bindNull(const SQLiteStatement& statement, int index)
{
    checkBind(statement, sqlite3_bind_null(statement.get(), index), "Failed to bind null: ");
}

void bindInt(const SQLiteStatement& statement, int index, std::int32_t value)
{
    checkBind(statement, sqlite3_bind_int(statement.get(), index, value), "Failed to bind int: ");
}

void bindInt(const SQLiteStatement& statement, int index, bool value)
{
    // The cast selects the int32_t overload; passing the bool itself would call this function
    // again.
    bindInt(statement, index, static_cast<std::int32_t>(value ? 1 : 0));
}

void bindInt64(const SQLiteStatement& statement, int index, std::int64_t value)
{
    checkBind(statement, sqlite3_bind_int64(statement.get(), index, value), "Failed to bind int64: ");
}

void bindFloat(const SQLiteStatement& statement, int index, float value)
{
    // Widening is exact, so columnOptionalFloat gets the same float back. SQLite stores a NaN as
    // NULL, which that reader returns as absent.
    checkBind(statement, sqlite3_bind_double(statement.get(), index, static_cast<double>(value)),
              "Failed to bind double (from float): ");
}

void bindBlob(const SQLiteStatement& statement, int index, std::span<const std::uint8_t> bytes)
{
    // SQLite binds a null pointer as NULL: an empty byte string needs a real one.
    static const std::uint8_t none = 0;
    checkBind(statement,
              sqlite3_bind_blob64(statement.get(), index, bytes.empty() ? &none : bytes.data(), bytes.size(),
                                  SQLITE_TRANSIENT),
              "Failed to bind blob: ");
}

void bindOptionalText(const SQLiteStatement& statement, int index, const std::optional<std::string>& value)
{
    if (value)
        bindText(statement, index, *value);
    else
        bindNull(statement, index);
}

void bindOptionalInt(const SQLiteStatement& statement, int index, const std::optional<std::int32_t>& value)
{
    if (value)
        bindInt(statement, index, *value);
    else
        bindNull(statement, index);
}

void bindOptionalFloat(const SQLiteStatement& statement, int index, const std::optional<float>& value)
{
    if (value)
        bindFloat(statement, index, *value);
    else
        bindNull(statement, index);
}

void bindOptionalBlob(const SQLiteStatement& statement, int index,
                      const std::optional<std::vector<std::uint8_t>>& bytes)
{
    // A present but empty vector is bound as a zero-length blob, not as NULL, so columnBlob can
    // tell it from an absent one.
    if (bytes)
        bindBlob(statement, index, *bytes);
    else
        bindNull(statement, index);
}

//==============================================================================
std::string columnText(const SQLiteStatement& statement, int column)
{
    // The pointer first, then the length of what it points at (SQLite's rule).
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
    if (text == nullptr)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column)));
}

std::int32_t columnInt(const SQLiteStatement& statement, int column)
{
    // Keeps the low 32 bits of a larger stored integer: 4294967297 (2^32 + 1) reads as 1. Such
    // values need columnInt64.
    return sqlite3_column_int(statement.get(), column);
}

std::int64_t columnInt64(const SQLiteStatement& statement, int column)
{
    return sqlite3_column_int64(statement.get(), column);
}

double columnDouble(const SQLiteStatement& statement, int column)
{
    return sqlite3_column_double(statement.get(), column);
}

bool columnIsNull(const SQLiteStatement& statement, int column)
{
    // Has to be asked before a reader that may convert the value, since SQLite leaves the type
    // undefined after a conversion; the optional readers below therefore test first.
    return sqlite3_column_type(statement.get(), column) == SQLITE_NULL;
}

std::optional<std::vector<std::uint8_t>> columnBlob(const SQLiteStatement& statement, int column)
{
    if (columnIsNull(statement, column))
        return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement.get(), column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column));
    // SQLite returns a null pointer for a zero-length blob; NULL was ruled out above, so this is a
    // present, empty value.
    if (data == nullptr || size == 0)
        return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(data, data + size);
}

std::optional<std::string> columnOptionalText(const SQLiteStatement& statement, int column)
{
    if (columnIsNull(statement, column))
        return std::nullopt;
    return columnText(statement, column);
}

std::optional<std::int32_t> columnOptionalInt(const SQLiteStatement& statement, int column)
{
    if (columnIsNull(statement, column))
        return std::nullopt;
    return columnInt(statement, column);
}

std::optional<float> columnOptionalFloat(const SQLiteStatement& statement, int column)
{
    if (columnIsNull(statement, column))
        return std::nullopt;
    return static_cast<float>(columnDouble(statement, column));
}

/*
 * Converts record values to SQLite parameters and back, and carries out the insert or update of a
 * versioned record. Parameter indexes count from 1 and result columns from 0, as in SQLite itself.
 * writeVersionedRow picks the statement by the counter and leaves the binding to its callbacks.
 */
#include "services/store/localDatabaseRows.h"

#include "services/store/statementCache.h"

void bindUUID(const SQLiteStatement& statement, int index, const qdx::core::UUID& id)
{
    bindText(statement, index, id.toString());
}

void bindOptionalUUID(const SQLiteStatement& statement, int index, const std::optional<qdx::core::UUID>& id)
{
    if (id)
        bindUUID(statement, index, *id);
    else
        bindNull(statement, index);
}

qdx::core::UUID columnUUID(const SQLiteStatement& statement, int column)
{
    return qdx::core::parseUUID(columnText(statement, column));
}

// Tests for NULL before parsing, so an absent value stays distinct from a stored nil identifier.
std::optional<qdx::core::UUID> columnOptionalUUID(const SQLiteStatement& statement, int column)
{
    if (columnIsNull(statement, column))
        return std::nullopt;
    return columnUUID(statement, column);
}

void bindDateTime(const SQLiteStatement& statement, int index, qdx::core::DateTime time)
{
    bindText(statement, index, qdx::core::formatDateTime(time));
}

qdx::core::DateTime columnDateTime(const SQLiteStatement& statement, int column)
{
    return qdx::core::parseDateTime(columnText(statement, column));
}

void bindBool(const SQLiteStatement& statement, int index, bool value)
{
    bindInt(statement, index, value);
}

bool columnBool(const SQLiteStatement& statement, int column)
{
    // 64 bits: a value such as 2^32 is not 0 either.
    return columnInt64(statement, column) != 0;
}

// A value that was widened from a float comes back exactly; other doubles are rounded to the
// nearest float.
float columnFloat(const SQLiteStatement& statement, int column)
{
    return static_cast<float>(columnDouble(statement, column));
}

//==============================================================================
std::int64_t writeVersionedRow(const SQLiteConnection& connection, std::int64_t versionCounter,
                               const char* insertSql, const BindVersionedInsert& bindInsert,
                               const char* updateSql, const BindVersionedUpdate& bindUpdate)
{
    if (versionCounter == 0)
    {
        const auto statement = prepareRowStatement(connection, insertSql);
        bindInsert(statement, 1);
        const int result = sqlite3_step(statement.get());
        // The low byte is the primary result code: an extended code such as 1555 (6 * 256 + 19)
        // reduces to 19, SQLITE_CONSTRAINT.
        if ((result & 0xff) == SQLITE_CONSTRAINT)
            throw OCCRetryTransactionException();
        checkSQLiteResult(statement.connection(), result);
        return 1;
    }

    const auto statement = prepareRowStatement(connection, updateSql);
    // With counter 5 the callback gets 6 to store and 5 to match. If another writer has already
    // stored 6, the WHERE clause finds no row.
    bindUpdate(statement, versionCounter + 1, versionCounter);
    // RETURNING: the row is changed by this first step, which also hands it back.
    if (statement.step() != SQLITE_ROW)
        throw OCCRetryTransactionException();
    return versionCounter + 1;
}

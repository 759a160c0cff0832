#pragma once

// What every row operation of the local database shares: how record values
// are stored in columns, and the optimistic write of records that carry a
// version counter.
//
// Encodings: identifiers as their 36-character lower-case text (malformed text
// reads as the nil identifier), times as the date-time text (text that does
// not parse fails the read with "DateTime parse failed"), booleans as INTEGER
// 0 or 1 (any value but 0 reads as true), enumerations by name, floats widened
// to REAL, absent optional values as NULL.

#include "core/dateTime.h"
#include "core/uuid.h"
#include "services/store/sqlite.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

void bindUUID(const SQLiteStatement& statement, int index, const qdx::core::UUID& id);
void bindOptionalUUID(const SQLiteStatement& statement, int index, const std::optional<qdx::core::UUID>& id);
qdx::core::UUID columnUUID(const SQLiteStatement& statement, int column);
std::optional<qdx::core::UUID> columnOptionalUUID(const SQLiteStatement& statement, int column);

void bindDateTime(const SQLiteStatement& statement, int index, qdx::core::DateTime time);
qdx::core::DateTime columnDateTime(const SQLiteStatement& statement, int column);

void bindBool(const SQLiteStatement& statement, int index, bool value);
bool columnBool(const SQLiteStatement& statement, int column);

float columnFloat(const SQLiteStatement& statement, int column);

//==============================================================================
// One row of an enumeration's name table; a table is any array of them.
template <typename E> struct EnumName
{
    E value;
    const char* name;
};

// A value outside the table raises "Unknown enum value".
template <typename E, typename Names>
void bindEnum(const SQLiteStatement& statement, int index, E value, const Names& names)
{
    for (const auto& entry : names)
        if (entry.value == value)
        {
            bindText(statement, index, entry.name);
            return;
        }
    throw std::runtime_error("Unknown enum value");
}

// A text outside the table raises "Unknown enum value: <text>".
template <typename Names>
auto columnEnum(const SQLiteStatement& statement, int column, const Names& names)
    -> decltype(std::begin(names)->value)
{
    const auto text = columnText(statement, column);
    for (const auto& entry : names)
        if (text == entry.name)
            return entry.value;
    throw std::runtime_error("Unknown enum value: " + text);
}

// The same for an enumeration whose record header already names it: name(value)
// gives "" for a value outside the list, parse(text) nullopt for an unknown text.
template <typename E>
void bindEnum(const SQLiteStatement& statement, int index, E value, const char* (*name)(E))
{
    const char* text = name(value);
    if (text == nullptr || *text == '\0')
        throw std::runtime_error("Unknown enum value");
    bindText(statement, index, text);
}

template <typename E>
E columnEnum(const SQLiteStatement& statement, int column, std::optional<E> (*parse)(const std::string&))
{
    const auto text = columnText(statement, column);
    if (const auto value = parse(text))
        return *value;
    throw std::runtime_error("Unknown enum value: " + text);
}

//==============================================================================
// A version counter as the record's field holds it. Counters are stored as
// 64-bit integers; a stored value the field cannot hold (only a file changed
// from outside has one) fails the read instead of wrapping.
template <std::integral Counter> Counter columnVersionCounter(const SQLiteStatement& statement, int column)
{
    const std::int64_t stored = columnInt64(statement, column);
    if (!std::in_range<Counter>(stored))
        throw std::runtime_error("Version counter out of range: " + std::to_string(stored));
    return static_cast<Counter>(stored);
}

//==============================================================================
// The optimistic write of a record with a version counter n (0 for a record
// never stored):
//  - n = 0 runs insertSql, whose parameters bindInsert binds with the counter
//    1; a row with the same key (CONSTRAINT) raises OCCRetryTransactionException.
//  - otherwise runs updateSql, "UPDATE ... SET versionCounter = ?, ... WHERE
//    id = ? AND versionCounter = ? RETURNING *", whose parameters bindUpdate
//    binds with n + 1 and n; the result is tested first (a constraint failure
//    here raises SQLConstraintViolationError), then no row returned (the row is
//    gone, or another writer moved its counter) raises OCCRetryTransactionException.
// Any other failure raises what checkSQLiteResult raises, BUSY included, so
// that the busy retry sees it. The record's counter advances only once the row
// is written. Opens no transaction: alone the statement commits by itself.
using BindVersionedInsert = std::function<void(const SQLiteStatement&, std::int64_t newCounter)>;
using BindVersionedUpdate =
    std::function<void(const SQLiteStatement&, std::int64_t newCounter, std::int64_t oldCounter)>;

// Returns the counter the row now holds.
std::int64_t writeVersionedRow(const SQLiteConnection& connection, std::int64_t versionCounter,
                               const char* insertSql, const BindVersionedInsert& bindInsert,
                               const char* updateSql, const BindVersionedUpdate& bindUpdate);

// The counter the row would hold next, refused when the record's field cannot
// hold it (rather than wrapping to a value that would look new).
template <std::integral Counter> std::int64_t nextVersionCounter(Counter versionCounter)
{
    const std::int64_t next = static_cast<std::int64_t>(versionCounter) + 1;
    if (std::cmp_less(versionCounter, 0) || !std::in_range<Counter>(next))
        throw std::runtime_error("Version counter out of range: " + std::to_string(versionCounter));
    return next;
}

template <std::integral Counter>
void writeVersionedRow(const SQLiteConnection& connection, Counter& versionCounter, const char* insertSql,
                       const BindVersionedInsert& bindInsert, const char* updateSql,
                       const BindVersionedUpdate& bindUpdate)
{
    nextVersionCounter(versionCounter);
    versionCounter = static_cast<Counter>(writeVersionedRow(
        connection, static_cast<std::int64_t>(versionCounter), insertSql, bindInsert, updateSql, bindUpdate));
}

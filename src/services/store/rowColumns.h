#pragma once

// A table's columns written once per record: each column's name with how its
// field is bound and read. The statements' column lists and their numbered
// binds and reads are all generated from that one list, so a column's name, its
// value and its position cannot drift apart (a value bound one position off
// lands in another column with nothing to notice it).
//
// The lists are built once per process and their statement texts with them, so
// the statement cache sees the same text on every use.

#include "services/store/localDatabaseRows.h"
#include "services/store/statementCache.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

//==============================================================================
// A field's value bound to a parameter and read from a column in the encoding
// of localDatabaseRows.h that its exact type has: a type without one (an
// unsigned or narrower integer, say) is a compile error rather than a silent
// conversion.
template <typename T> void bindColumnValue(const SQLiteStatement& s, int index, const T& value)
{
    if constexpr (std::is_same_v<T, std::string>)
        bindText(s, index, value);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        bindOptionalText(s, index, value);
    else if constexpr (std::is_same_v<T, qdx::core::UUID>)
        bindUUID(s, index, value);
    else if constexpr (std::is_same_v<T, std::optional<qdx::core::UUID>>)
        bindOptionalUUID(s, index, value);
    else if constexpr (std::is_same_v<T, qdx::core::DateTime>)
        bindDateTime(s, index, value);
    else if constexpr (std::is_same_v<T, bool>)
        bindBool(s, index, value);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        bindInt(s, index, value);
    else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>)
        bindOptionalInt(s, index, value);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        bindInt64(s, index, value);
    else if constexpr (std::is_same_v<T, std::optional<float>>)
        bindOptionalFloat(s, index, value);
    else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>)
        bindOptionalBlob(s, index, value);
    else
        static_assert(!sizeof(T), "no column encoding for this type");
}

template <typename T> T readColumnValue(const SQLiteStatement& s, int column)
{
    if constexpr (std::is_same_v<T, std::string>)
        return columnText(s, column);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return columnOptionalText(s, column);
    else if constexpr (std::is_same_v<T, qdx::core::UUID>)
        return columnUUID(s, column);
    else if constexpr (std::is_same_v<T, std::optional<qdx::core::UUID>>)
        return columnOptionalUUID(s, column);
    else if constexpr (std::is_same_v<T, qdx::core::DateTime>)
        return columnDateTime(s, column);
    else if constexpr (std::is_same_v<T, bool>)
        return columnBool(s, column);
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return columnInt(s, column);
    else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>)
        return columnOptionalInt(s, column);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return columnInt64(s, column);
    else if constexpr (std::is_same_v<T, std::optional<float>>)
        return columnOptionalFloat(s, column);
    else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>)
        return columnBlob(s, column);
    else
        static_assert(!sizeof(T), "no column encoding for this type");
}

// Binds the values to the statement's parameters in the order given, from
// parameter first on; returns the parameter after the last one bound. For the
// statements that take a few key values rather than a record's row.
template <typename... Values>
int bindValuesFrom(const SQLiteStatement& statement, int first, const Values&... values)
{
    (bindColumnValue(statement, first++, values), ...);
    return first;
}

template <typename... Values> int bindValues(const SQLiteStatement& statement, const Values&... values)
{
    return bindValuesFrom(statement, 1, values...);
}

// "?, ?, ?": count parameters.
inline std::string parameterList(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

//==============================================================================
// Creator and creation time are written once, by the insert; an update leaves
// them as they are.
enum class ColumnWrite
{
    insertAndUpdate,
    insertOnly,
};

template <typename Record> struct RowColumn
{
    const char* name;
    void (*bind)(const SQLiteStatement&, int index, const Record&);
    void (*read)(const SQLiteStatement&, int column, Record&);
    ColumnWrite write = ColumnWrite::insertAndUpdate;
};

// The record and value type of a pointer to a data member.
template <typename> struct MemberPointer;
template <typename R, typename V> struct MemberPointer<V R::*>
{
    using Record = R;
    using Value = V;
};
template <auto member> using RecordOf = typename MemberPointer<decltype(member)>::Record;

// The column of a field stored in its type's encoding.
template <auto member>
constexpr RowColumn<RecordOf<member>> column(const char* name,
                                             ColumnWrite write = ColumnWrite::insertAndUpdate)
{
    using Record = RecordOf<member>;
    using Value = typename MemberPointer<decltype(member)>::Value;
    return {name,
            [](const SQLiteStatement& s, int index, const Record& r)
            { bindColumnValue(s, index, r.*member); },
            [](const SQLiteStatement& s, int column, Record& r)
            { r.*member = readColumnValue<Value>(s, column); },
            write};
}

// The column of an enumeration stored by name, with the name and parse
// functions of its record header (see bindEnum and columnEnum).
template <auto member, auto name, auto parse>
constexpr RowColumn<RecordOf<member>> enumColumn(const char* columnName)
{
    using Record = RecordOf<member>;
    return {columnName,
            [](const SQLiteStatement& s, int index, const Record& r) { bindEnum(s, index, r.*member, name); },
            [](const SQLiteStatement& s, int column, Record& r)
            { r.*member = columnEnum(s, column, parse); }};
}

//==============================================================================
// The columns of one table, in the order its statements list them.
template <typename Record> class RowTable
{
public:
    RowTable(const char* tableName, std::initializer_list<RowColumn<Record>> list)
        : table(tableName), columns(list)
    {
    }

    const std::string table;

    // "a, b, c"
    std::string names() const
    {
        std::string text;
        for (const auto& c : columns)
            text += (text.empty() ? "" : ", ") + std::string(c.name);
        return text;
    }

    // "<verb> <table> (a, b, c) VALUES (?, ?, ?)"
    std::string insertSql(std::string_view verb = "INSERT INTO") const
    {
        return std::string(verb) + " " + table + " (" + names() + ") VALUES (" +
               parameterList(columns.size()) + ")";
    }

    // "a = ?, c = ?": the columns an update writes.
    std::string updatedAssignments() const
    {
        std::string text;
        for (const auto& c : columns)
            if (c.write == ColumnWrite::insertAndUpdate)
                text += (text.empty() ? "" : ", ") + std::string(c.name) + " = ?";
        return text;
    }

    // "SELECT a, b, c FROM <table> <rest>"
    std::string selectSql(std::string_view rest = {}) const
    {
        return "SELECT " + names() + " FROM " + table + (rest.empty() ? "" : " ") + std::string(rest);
    }

    // Every column's value from parameter first on (all of insertSql's);
    // returns the parameter after the last one bound.
    int bindAll(const SQLiteStatement& statement, const Record& record, int first = 1) const
    {
        for (const auto& c : columns)
            c.bind(statement, first++, record);
        return first;
    }

    // The same for the columns of updatedAssignments.
    int bindUpdated(const SQLiteStatement& statement, const Record& record, int first = 1) const
    {
        for (const auto& c : columns)
            if (c.write == ColumnWrite::insertAndUpdate)
                c.bind(statement, first++, record);
        return first;
    }

    // Every column of the current row from result column first on, as
    // selectSql lists them.
    void read(const SQLiteStatement& statement, Record& record, int first = 0) const
    {
        for (const auto& c : columns)
            c.read(statement, first++, record);
    }

    Record read(const SQLiteStatement& statement, int first = 0) const
    {
        Record record;
        read(statement, record, first);
        return record;
    }

    // The result column of the named column in selectSql's rows.
    int position(std::string_view name) const
    {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (name == columns[i].name)
                return static_cast<int>(i);
        throw std::logic_error("No column " + std::string(name) + " in " + table);
    }

private:
    std::vector<RowColumn<Record>> columns;
};

//==============================================================================
// A table of records with a version counter: every such table begins with
// "id" (the record's id) and "versionCounter" (its versionCounter), followed
// by the columns listed here. Writes follow the optimistic write of
// localDatabaseRows.h.
template <typename Record> class VersionedRowTable
{
public:
    VersionedRowTable(const char* tableName, std::initializer_list<RowColumn<Record>> list)
        : rest(tableName, list), insert("INSERT INTO " + rest.table + " (id, versionCounter, " +
                                        rest.names() + ") VALUES (?, ?, " + parameterList(list.size()) + ")"),
          update("UPDATE " + rest.table + " SET versionCounter = ?, " + rest.updatedAssignments() +
                 " WHERE id = ? AND versionCounter = ? RETURNING *"),
          selectById(selectSql("WHERE id = ?"))
    {
    }

    // "SELECT id, versionCounter, <columns> FROM <table> <condition>"
    std::string selectSql(std::string_view condition) const
    {
        return "SELECT id, versionCounter, " + rest.names() + " FROM " + rest.table + " " +
               std::string(condition);
    }

    // The current row of a selectSql statement. A stored counter the record's
    // field cannot hold fails the read (columnVersionCounter).
    Record read(const SQLiteStatement& statement) const
    {
        Record record;
        record.id = columnUUID(statement, 0);
        record.versionCounter = columnVersionCounter<decltype(record.versionCounter)>(statement, 1);
        rest.read(statement, record, 2);
        return record;
    }

    std::optional<Record> readById(const SQLiteConnection& connection, const qdx::core::UUID& id) const
    {
        const auto s = prepareRowStatementWithText(connection, selectById.c_str(), id.toString());
        if (s.step() != SQLITE_ROW)
            return std::nullopt;
        return read(s);
    }

    // Writes the record as stored at versionCounter (0: never stored) and
    // returns the counter the row now holds; the record is left as it is.
    std::int64_t write(const SQLiteConnection& connection, const Record& record,
                       std::int64_t versionCounter) const
    {
        return writeVersionedRow(connection, versionCounter, insert.c_str(), bindInsert(record),
                                 update.c_str(), bindUpdate(record));
    }

    // Writes the record and advances its counter once the row is written.
    void write(const SQLiteConnection& connection, Record& record) const
    {
        writeVersionedRow(connection, record.versionCounter, insert.c_str(), bindInsert(record),
                          update.c_str(), bindUpdate(record));
    }

private:
    BindVersionedInsert bindInsert(const Record& record) const
    {
        return [this, &record](const SQLiteStatement& s, std::int64_t counter)
        { rest.bindAll(s, record, bindValues(s, record.id, counter)); };
    }

    BindVersionedUpdate bindUpdate(const Record& record) const
    {
        return [this, &record](const SQLiteStatement& s, std::int64_t counter, std::int64_t previous)
        {
            const int condition = rest.bindUpdated(s, record, bindValues(s, counter));
            bindValuesFrom(s, condition, record.id, previous);
        };
    }

    RowTable<Record> rest;
    std::string insert;
    std::string update;
    std::string selectById;
};

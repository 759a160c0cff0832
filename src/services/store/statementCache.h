#pragma once

// Prepared statements kept for reuse on the database service's connection.
// Compiling a statement costs about as much as running it, so a bulk update of
// thousands of records spends most of its time preparing the same few texts
// again; the cache compiles each text once per connection.
//
// The cache is invisible to the row functions' callers: a row function asks
// for a statement with prepareRowStatement, and gets the cached one only while
// a StatementCache::Scope of the same connection is active on its thread (the
// service opens one around every task on its worker). Anywhere else (the tests'
// raw connections, the migrations' own run) it gets a fresh statement, as
// without a cache.
//
// A leased statement is reset and its bindings cleared when the lease ends, so
// a cached statement never holds a lock or an old value between uses. A text
// whose cached statement is already leased (a nested use) gets a fresh one.

#include "services/store/sqlite.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

class PreparedStatement;

class StatementCache
{
public:
    explicit StatementCache(sqlite3* handle) : connection(handle) {}
    // Finalizes every statement; nothing may lease from it any more.
    ~StatementCache() = default;

    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Makes this cache the one that prepareRowStatement uses on the calling
    // thread, for its connection, while the scope lives. Scopes nest.
    class Scope
    {
    public:
        explicit Scope(StatementCache& cache);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        StatementCache* previous;
    };

private:
    friend class PreparedStatement;
    friend PreparedStatement prepareRowStatement(const SQLiteConnection& connection, const char* sql);

    struct Entry
    {
        SQLiteStatement statement;
        bool leased = false;
    };

    sqlite3* connection;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
};

// A statement to bind, step and read with the wrapper's functions: either one
// of its own, finalized at the end, or a cached one, reset at the end.
class PreparedStatement
{
public:
    friend class StatementCache;

    ~PreparedStatement();
    PreparedStatement(PreparedStatement&& other) noexcept;
    PreparedStatement& operator=(PreparedStatement&&) = delete;
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;

    const SQLiteStatement& statement() const { return lent != nullptr ? lent->statement : owned; }
    operator const SQLiteStatement&() const { return statement(); }
    int step() const { return statement().step(); }
    sqlite3* connection() const { return statement().connection(); }
    sqlite3_stmt* get() const { return statement().get(); }

    // Ready for the next row of the same statement: reset, bindings cleared.
    void rewind() const;

private:
    friend PreparedStatement prepareRowStatement(const SQLiteConnection& connection, const char* sql);
    explicit PreparedStatement(SQLiteStatement own) : owned(std::move(own)) {}
    explicit PreparedStatement(StatementCache::Entry& entry) : lent(&entry) { entry.leased = true; }

    SQLiteStatement owned;
    StatementCache::Entry* lent = nullptr;
};

// prepareStatement through the cache active on this thread for this
// connection, if there is one. Compile errors raise as prepareStatement does.
PreparedStatement prepareRowStatement(const SQLiteConnection& connection, const char* sql);
// The same, then value bound to parameter 1.
PreparedStatement prepareRowStatementWithText(const SQLiteConnection& connection, const char* sql,
                                              std::string_view value);

/*
 * Lends out compiled statements keyed by their SQL text. A Scope names the cache for its thread,
 * prepareRowStatement looks there and marks the entry leased, and the PreparedStatement's
 * destructor rewinds it and clears the mark, which makes it available again.
 */
#include "services/store/statementCache.h"

#include <utility>

namespace
{
// The cache of the service task running on this thread, if any.
thread_local StatementCache* activeCache = nullptr;
} // namespace

StatementCache::Scope::Scope(StatementCache& cache) : previous(std::exchange(activeCache, &cache)) {}

StatementCache::Scope::~Scope()
{
    activeCache = previous;
}

//==============================================================================
PreparedStatement::~PreparedStatement()
{
    if (lent != nullptr)
    {
        rewind();
        lent->leased = false;
    }
}

PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : owned(std::move(other.owned)), lent(std::exchange(other.lent, nullptr))
{
}

void PreparedStatement::rewind() const
{
    // Their codes repeat the last step's, which was tested when it was stepped.
    sqlite3_reset(get());
    // sqlite3_reset keeps the bound values, hence the second call.
    sqlite3_clear_bindings(get());
}

PreparedStatement prepareRowStatement(const SQLiteConnection& connection, const char* sql)
{
    StatementCache* cache = activeCache;
    // A compiled statement works only on the connection that compiled it, so a cache of another
    // handle is passed over.
    if (cache == nullptr || cache->connection != connection.handle())
        return PreparedStatement(prepareStatement(connection, sql));
    auto found = cache->entries.find(std::string_view(sql));
    if (found == cache->entries.end())
    {
        auto entry = std::make_unique<StatementCache::Entry>();
        // Compiled before the entry goes into the map, so a text that fails to compile leaves
        // nothing behind.
        entry->statement = prepareStatement(connection, sql);
        found = cache->entries.emplace(sql, std::move(entry)).first;
    }
    if (found->second->leased)
        return PreparedStatement(prepareStatement(connection, sql));
    return PreparedStatement(*found->second);
}

PreparedStatement prepareRowStatementWithText(const SQLiteConnection& connection, const char* sql,
                                              std::string_view value)
{
    auto statement = prepareRowStatement(connection, sql);
    bindText(statement, 1, value);
    return statement;
}

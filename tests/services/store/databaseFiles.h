#pragma once

// For the tests of the local database: a raw SQLite connection that sets up and
// inspects a file beside the code under test, through SQLite's C interface only,
// and the text of a future's error.

#include "core/future.h"

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace storeTest
{

class RawConnection
{
public:
    // No busy time-out of its own: a locked file fails at once.
    explicit RawConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("raw open failed: " + path);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    sqlite3* get() const { return db; }

    // SQLite's result code of the script.
    int tryExec(const std::string& sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

    void exec(const std::string& sql) const
    {
        if (tryExec(sql) != SQLITE_OK)
            throw std::runtime_error("raw exec failed: " + sql + ": " + sqlite3_errmsg(db));
    }

    // Every row of a query, each column as text (NULL as absent); texts are
    // taken whole, NUL bytes included.
    std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql) const
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error("raw prepare failed: " + sql + ": " + sqlite3_errmsg(db));
        std::vector<std::vector<std::optional<std::string>>> result;
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        {
            auto& row = result.emplace_back();
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
            {
                if (sqlite3_column_type(statement, c) == SQLITE_NULL)
                {
                    row.emplace_back();
                    continue;
                }
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
            }
        }
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE)
            throw std::runtime_error("raw step failed: " + sql);
        return result;
    }

    // The first column of the first row; absent for no row or NULL.
    std::optional<std::string> value(const std::string& sql) const
    {
        const auto all = rows(sql);
        return all.empty() ? std::nullopt : all.front().front();
    }

private:
    sqlite3* db = nullptr;
};

// The what() of the future's error, or "" when it resolves.
template <typename T> std::string errorOf(future::detail::Future<T> f)
{
    try
    {
        f.wait();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

} // namespace storeTest

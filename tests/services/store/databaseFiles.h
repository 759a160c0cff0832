#pragma once

// For the tests of the local database: a raw SQLite connection that sets up and
// inspects a file beside the code under test, through SQLite's C interface only;
// a check of a stored row column by column; migrated files opened by the
// database service or by the row functions; a busy-retry pacing that counts
// instead of sleeping; and the text of a future's error.

#include "core/future.h"
#include "services/store/localDatabase.h"
#include "services/store/localDatabaseMigrations.h"
#include "support/errorText.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace storeTest
{

class RawConnection
{
public:
    // No busy time-out of its own: a locked file fails at once.
    explicit RawConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("raw open failed: " + path);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    sqlite3* get() const { return db; }

    // SQLite's result code of the script.
    int tryExec(const std::string& sql) const
    {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }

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
                row.emplace_back(
                    std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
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
using ::errorOf;

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// One row's columns as a test expects them: each column's name and its value
// as text (absent for NULL).
using StoredColumns = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Checks the one row of table that condition selects, column by column, so
// that a value stored in another field's column names the column. The list
// must name every column of the table: a column added later is not left
// unchecked.
inline void expectStoredRow(const RawConnection& raw, const std::string& table, const std::string& condition,
                            const StoredColumns& expected)
{
    Rows listed;
    for (const auto& column : expected)
        listed.push_back({column.first});
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY name"), listed)
        << "every column of " << table;
    for (const auto& [column, text] : expected)
        EXPECT_EQ(raw.rows("SELECT " + column + " FROM " + table + " " + condition), (Rows{{text}}))
            << table << "." << column;
}

// A migrated database in a folder of its own, opened by the service.
struct DatabaseFile
{
    explicit DatabaseFile(LocalDatabase::RetryPacing pacing = {}) : database(path, std::move(pacing))
    {
        database.runMigrations().wait();
    }

    testSupport::TempFolder folder;
    std::string path = folder.file("gravelume.db");
    LocalDatabase database;
};

// A migrated database in a folder of its own, for the row functions: a raw
// connection to inspect it and the wrapper's view of the same connection.
struct MigratedFile
{
    MigratedFile() { migrateLocalDatabase(connection); }

    testSupport::TempFolder folder;
    std::string path = folder.file("gravelume.db");
    RawConnection raw{path};
    SQLiteConnection connection{raw.get()};
};

// Counts the busy retry's sleeps (and so its runs) without sleeping; onSleep
// is told the number of the sleep, from 1.
struct CountedPacing
{
    LocalDatabase::RetryPacing pacing()
    {
        return {.random = [this] { return nextRandom; },
                .sleep =
                    [this](std::chrono::milliseconds pause)
                {
                    pauses.push_back(static_cast<int>(pause.count()));
                    if (onSleep)
                        onSleep(static_cast<int>(pauses.size()));
                }};
    }

    int nextRandom = 0;
    std::vector<int> pauses;
    std::function<void(int)> onSleep;
};

// Lets SQLite report BUSY at once instead of after its one-second time-out.
inline void dropBusyTimeout(LocalDatabase& database)
{
    database
        .enqueueWithLockRetry([](const SQLiteConnection& c) { sqlite3_busy_timeout(c.handle(), 0); }, 0, 0)
        .wait();
}

// Makes a statement of the service fail with BUSY once at a chosen record: a
// trigger that calls busyOnce(value) fails when the value is the one given,
// the first time only. Every value it is called with is recorded, in order.
class BusyInjection
{
public:
    BusyInjection(LocalDatabase& database, std::string failAt) : target(std::move(failAt))
    {
        database
            .enqueueWithLockRetry(
                [this](const SQLiteConnection& c)
                {
                    sqlite3_create_function_v2(c.handle(), "busyOnce", 1, SQLITE_UTF8, this,
                                               &BusyInjection::call, nullptr, nullptr, nullptr);
                },
                0, 0)
            .wait();
    }

    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex);
        return seen;
    }

private:
    static void call(sqlite3_context* context, int, sqlite3_value** arguments)
    {
        auto& self = *static_cast<BusyInjection*>(sqlite3_user_data(context));
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
        const std::string value = text != nullptr ? text : "";
        std::lock_guard lock(self.mutex);
        self.seen.push_back(value);
        if (!self.fired && value == self.target)
        {
            self.fired = true;
            sqlite3_result_error(context, "injected", -1);
            sqlite3_result_error_code(context, SQLITE_BUSY);
            return;
        }
        sqlite3_result_null(context);
    }

    std::mutex mutex;
    std::string target;
    bool fired = false;
    std::vector<std::string> seen;
};

} // namespace storeTest

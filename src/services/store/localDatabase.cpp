#include "services/store/localDatabase.h"

#include "core/logging.h"
#include "core/sha256.h"
#include "services/store/localDatabaseMigrations.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace
{
std::string deriveDatabaseId(const std::string& pathUtf8)
{
    const std::string canonical = std::filesystem::canonical(std::filesystem::path(pathUtf8)).string();
    const auto digest = qdx::core::sha256(canonical.data(), canonical.size());
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", digest[28], digest[29], digest[30], digest[31]);
    return hex;
}
} // namespace

LocalDatabase::LocalDatabase(const std::string& pathUtf8, RetryPacing retryPacing) : pacing(std::move(retryPacing))
{
    const int result =
        sqlite3_open_v2(pathUtf8.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK)
    {
        // Without a handle SQLite could not even allocate one.
        std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
        sqlite3_close(handle);
        throw SQLError("Failed to open database (" + pathUtf8 + "): " + message);
    }
    try
    {
        connection.emplace(handle);
        id = deriveDatabaseId(pathUtf8);
        queue = std::make_unique<qdx::core::SerializedTaskQueue>("LocalDatabase");
    }
    catch (...)
    {
        sqlite3_close(handle);
        throw;
    }
}

LocalDatabase::~LocalDatabase()
{
    {
        std::lock_guard lock(stopMutex);
        stopping = true;
    }
    stopCondition.notify_all();
    queue.reset();
    // Every statement is finalized by its owner, so the close cannot be refused.
    if (sqlite3_close(handle) != SQLITE_OK)
        LOG_WARNING("Failed to close the database: " << sqlite3_errmsg(handle));
}

void LocalDatabase::pauseBeforeRetry(std::int64_t delayMs)
{
    const int drawn = pacing.random ? pacing.random() : std::rand();
    const std::chrono::milliseconds pause(delayMs > 0 ? drawn % delayMs + delayMs / 2 : 0);
    if (pacing.sleep)
    {
        pacing.sleep(pause);
    }
    else
    {
        std::unique_lock lock(stopMutex);
        stopCondition.wait_for(lock, pause, [this] { return stopping; });
    }
    std::lock_guard lock(stopMutex);
    if (stopping)
        throw std::runtime_error("Shutting down");
}

future::detail::Future<void> LocalDatabase::runMigrations()
{
    return enqueueWithLockRetry([](const SQLiteConnection& c) { migrateLocalDatabase(c); }, 10, 5);
}

//==============================================================================
future::detail::Future<std::string> LocalDatabase::setGlobal(std::string key, std::string value)
{
    return enqueueWithLockRetry(
        [key = std::move(key), value = std::move(value)](const SQLiteConnection& c)
        {
            const auto statement = prepareStatement(c, "INSERT OR REPLACE INTO global_settings (key, value) VALUES (?, ?)");
            bindText(statement, 1, key);
            bindText(statement, 2, value);
            statement.step();
            return value;
        },
        10, 5);
}

future::detail::Future<std::optional<std::string>> LocalDatabase::getGlobal(std::string key)
{
    return enqueueWithLockRetry(
        [key = std::move(key)](const SQLiteConnection& c) -> std::optional<std::string>
        {
            const auto statement = prepareWithText(c, "SELECT value FROM global_settings WHERE key = ?", key);
            if (statement.step() != SQLITE_ROW)
                return std::nullopt;
            return columnText(statement, 0);
        },
        10, 5);
}

future::detail::Future<void> LocalDatabase::clearGlobal(std::string key)
{
    return enqueueWithLockRetry(
        [key = std::move(key)](const SQLiteConnection& c)
        { prepareWithText(c, "DELETE FROM global_settings WHERE key = ?", key).step(); },
        10, 5);
}

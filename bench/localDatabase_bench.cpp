// The cost of the database service's frame: setGlobal round trips (queued on
// the worker, busy-retry wrapper, future waited for) against the same
// statement prepared, bound, stepped and finalized on a raw connection, each
// on a file of its own in one folder. The two alternate write by write, so
// that a change in the disk's load meets both alike; the counters give both
// rates and their ratio (service / raw).
//
// Every write commits by itself, so on disk the sync dominates both; the same
// pair in /dev/shm (memory, where there is one) shows the frame's own cost.

#include "services/store/localDatabase.h"
#include "services/store/localDatabaseMigrations.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace localDatabaseBench
{
namespace
{
class BenchFolder
{
public:
    explicit BenchFolder(const std::filesystem::path& parent)
        : path(parent / ("gravelume-database-bench-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(path);
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    // A new file holding the settings table.
    std::string newDatabase(const char* name) const
    {
        const auto file = (path / name).string();
        sqlite3* handle = nullptr;
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        createInitialSchema(SQLiteConnection(handle));
        sqlite3_close(handle);
        return file;
    }

    const std::filesystem::path path;
};

const std::string value = "eyJhbGciOiJIUzI1NiJ9.a-bearer-token-of-typical-length.signature";

void SetGlobalServiceVsRaw(benchmark::State& state, const std::filesystem::path& parent)
{
    if (!std::filesystem::is_directory(parent))
    {
        state.SkipWithError("no such folder");
        return;
    }
    BenchFolder folder(parent);
    LocalDatabase database(folder.newDatabase("service.db"));
    sqlite3* raw = nullptr;
    sqlite3_open_v2(folder.newDatabase("raw.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(raw, 1000);

    using Clock = std::chrono::steady_clock;
    Clock::duration serviceTime{};
    Clock::duration rawTime{};
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(database.setGlobal("userAuthToken", value).wait());
        const auto t1 = Clock::now();
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO global_settings (key, value) VALUES (?, ?)", -1, &statement,
                           nullptr);
        sqlite3_bind_text(statement, 1, "userAuthToken", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        const int result = sqlite3_step(statement);
        sqlite3_finalize(statement);
        const auto t2 = Clock::now();
        if (result != SQLITE_DONE)
        {
            state.SkipWithError(sqlite3_errmsg(raw));
            break;
        }
        serviceTime += t1 - t0;
        rawTime += t2 - t1;
    }
    sqlite3_close(raw);

    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto n = static_cast<double>(state.iterations());
    state.counters["service_per_s"] = n / seconds(serviceTime);
    state.counters["raw_per_s"] = n / seconds(rawTime);
    state.counters["service_to_raw"] = seconds(rawTime) / seconds(serviceTime);
}
} // namespace

BENCHMARK_CAPTURE(SetGlobalServiceVsRaw, disk, std::filesystem::temp_directory_path())
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(SetGlobalServiceVsRaw, memory, std::filesystem::path("/dev/shm"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

} // namespace localDatabaseBench

// The library's bulk operations against SQLite's own floor, in the same run:
//  - bulkUpdate of 10 000 records (5 000 items, 5 000 revisions with two
//    references each) against raw inserts of the same rows with prepared
//    statements reused, in one transaction;
//  - bulkFetch of the same records against raw SELECTs of the same rows;
//  - 1 000 single createOrUpdateLibraryItem calls against one bulkUpdate of
//    the same 1 000 items.
// Each iteration writes into new files, the service's and the raw one side by
// side in one folder; the counters give each side's time per call and their
// ratio (service / raw). The raw side gets its values already as text: the
// floor is SQLite's work alone.

#include "services/store/localDatabase.h"
#include "services/store/localDatabaseMigrations.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace localDatabaseBulkBench
{
namespace
{
using Clock = std::chrono::steady_clock;

// Names its folder with a random number so that two runs side by side do not share files, and
// deletes it with everything inside on destruction. Declare it before the databases that live in
// it: locals are destroyed in reverse order, so the connections then close before the folder goes.
class BenchFolder
{
public:
    explicit BenchFolder(const std::filesystem::path& parent)
        : path(parent / ("gravelume-bulk-bench-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(path);
    }
    ~BenchFolder()
    {
        // The error_code overload reports a failed delete instead of throwing filesystem_error,
        // which would end the program if it left a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    // A new, migrated file.
    std::string newDatabase(const std::string& name) const
    {
        const auto file = (path / name).string();
        // The update benchmarks ask for the same names in each iteration. Without this the file
        // would still hold the previous iteration's rows, whose ids are the same ones about to be
        // inserted.
        std::filesystem::remove(file);
        sqlite3* handle = nullptr;
        sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        migrateLocalDatabase(SQLiteConnection(handle));
        sqlite3_close(handle);
        return file;
    }

    const std::filesystem::path path;
};

// Builds a fixed id from a tag and a number, so both sides work on identical keys: idOf(2, 37)
// parses 00000002-0000-4000-8000-000000000037. The tag keeps the ranges apart: 1 for items, 2 for
// revisions, 3 for reference targets, 9 for the user. n must not be negative, as a minus sign
// would land in the last group.
qdx::core::UUID idOf(unsigned tag, int n)
{
    // The text is 36 characters and a terminator, so 40 bytes hold it.
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012d", tag, n);
    return qdx::core::parseUUID(text);
}

LocalDatabase::BulkUpdate makeRecords(int items, int revisions)
{
    LocalDatabase::BulkUpdate update;
    for (int i = 0; i < items; ++i)
    {
        LibraryItem item;
        item.id = idOf(1, i);
        item.createdBy = item.updatedBy = idOf(9, 1);
        item.createdAt = item.updatedAt = {1700000000000 + i};
        item.type = LibraryItem::Type::Preset;
        update.items.push_back(item);
    }
    for (int r = 0; r < revisions; ++r)
    {
        LibraryItemRevision revision;
        revision.id = idOf(2, r);
        revision.createdBy = revision.updatedBy = idOf(9, 1);
        revision.createdAt = revision.updatedAt = {1700000000000 + r};
        // Revisions go round the items in turn; with 5000 of each, revision r belongs to item r.
        // The inner condition keeps the modulo from dividing by zero when there are no items.
        revision.item = idOf(1, r % (items > 0 ? items : 1));
        revision.name = "Preset " + std::to_string(r);
        revision.dataSchemaVersion = 4;
        revision.dataHash = std::string(64, 'a');
        // rowsOf dereferences the metadata without a check, so each revision made here must have
        // it set.
        revision.metadata = LibraryItemRevision::Metadata{"A crunchy rhythm tone",
                                                          std::vector<std::string>{"rhythm"}, std::nullopt};
        // No two revisions share a target: revision 3 refers to numbers 6 and 7, and 5000
        // revisions use 0 to 9999. The targets carry tag 3, so none of them is an item of this
        // batch.
        revision.references = {idOf(3, 2 * r), idOf(3, 2 * r + 1)};
        update.revisions.push_back(revision);
    }
    return update;
}

// The same rows as text, bound to statements prepared once: the floor.
class RawWriter
{
public:
    // Opens without the create flag, so the file and its tables must already be there, as
    // newDatabase leaves them. The timeout lets a statement wait up to a second for a lock held by
    // another connection, such as the service's on the file shared in the fetch benchmark.
    explicit RawWriter(const std::string& file)
    {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 1000);
    }
    ~RawWriter() { sqlite3_close(db); }

    // Each inner vector is one row, its values in the column order of the matching INSERT in
    // insert(). Element 0 must stay the id (fromId for references), because selectEach binds it as
    // the key.
    struct Rows
    {
        std::vector<std::vector<std::string>> items, revisions, references;
    };

    static Rows rowsOf(const LocalDatabase::BulkUpdate& update)
    {
        Rows rows;
        for (const auto& i : update.items)
            rows.items.push_back({i.id.toString(), "1", i.createdBy.toString(), i.updatedBy.toString(),
                                  qdx::core::formatDateTime(i.createdAt),
                                  qdx::core::formatDateTime(i.updatedAt), "Preset", "0"});
        for (const auto& r : update.revisions)
        {
            // The "4" repeats the dataSchemaVersion set in makeRecords, as "Preset" above repeats
            // the item type; change them together or the two sides write different rows.
            rows.revisions.push_back({r.id.toString(), "1", r.createdBy.toString(), r.updatedBy.toString(),
                                      qdx::core::formatDateTime(r.createdAt),
                                      qdx::core::formatDateTime(r.updatedAt), r.item.toString(), r.name, "4",
                                      r.dataHash, "0", nlohmann::json(*r.metadata).dump()});
            for (const auto& reference : r.references)
                rows.references.push_back({r.id.toString(), reference.toString(), "0"});
        }
        return rows;
    }

    void insert(const Rows& rows)
    {
        // One transaction spans all three tables. Without it each INSERT would commit by itself,
        // 20 000 commits for 5000 items, 5000 revisions and 10 000 references.
        exec("BEGIN DEFERRED");
        // Items go first, then the revisions that name them, then the references that start from
        // those revisions, so a row's owner is in place before the row.
        insertAll(
            "INSERT INTO library_item (id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, type, "
            "hidden) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            rows.items);
        insertAll("INSERT INTO library_item_revision (id, versionCounter, createdBy, updatedBy, createdAt, "
                  "updatedAt, "
                  "item, name, dataSchemaVersion, dataHash, published, metadata) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  rows.revisions);
        insertAll("INSERT INTO library_item_reference (fromId, toId, trackLatest) VALUES (?, ?, ?)",
                  rows.references);
        exec("COMMIT");
    }

    // Each item row, each revision row and its references; what was read is
    // counted so that nothing is optimised away.
    std::size_t select(const Rows& rows)
    {
        std::size_t columns = 0;
        columns +=
            selectEach("SELECT versionCounter, createdBy, updatedBy, createdAt, updatedAt, type, hidden FROM "
                       "library_item WHERE id = ?",
                       rows.items);
        columns += selectEach(
            "SELECT id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, item, name, "
            "dataSchemaVersion, dataHash, published, metadata FROM library_item_revision WHERE id = ?",
            rows.revisions);
        // Takes the revision rows, not the reference rows: element 0 of a revision is the fromId
        // wanted here. Going through rows.references would run the same query twice for each
        // revision, once per reference.
        columns += selectEach("SELECT toId FROM library_item_reference WHERE fromId = ?", rows.revisions);
        return columns;
    }

private:
    void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    void insertAll(const char* sql, const std::vector<std::vector<std::string>>& rows)
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        for (const auto& row : rows)
        {
            // A stepped statement must be reset before it takes new bindings; on the first pass,
            // before any step, this does nothing.
            sqlite3_reset(s);
            // Parameters count from 1, hence c + 1. SQLITE_STATIC makes SQLite keep the pointer
            // instead of copying the text, which holds because rows outlives the step.
            for (std::size_t c = 0; c < row.size(); ++c)
                sqlite3_bind_text(s, static_cast<int>(c + 1), row[c].data(), static_cast<int>(row[c].size()),
                                  SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_DONE)
                throw std::runtime_error(sqlite3_errmsg(db));
        }
        sqlite3_finalize(s);
    }

    std::size_t selectEach(const char* sql, const std::vector<std::vector<std::string>>& rows)
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        std::size_t columns = 0;
        for (const auto& row : rows)
        {
            sqlite3_reset(s);
            sqlite3_bind_text(s, 1, row[0].data(), static_cast<int>(row[0].size()), SQLITE_STATIC);
            // A loop, since the reference query returns two rows per revision while an id lookup
            // returns at most one. Asking for the byte count also makes SQLite turn a number into
            // text, so a stored 0 counts as 1 and a NULL as 0.
            while (sqlite3_step(s) == SQLITE_ROW)
                for (int c = 0; c < sqlite3_column_count(s); ++c)
                    columns += sqlite3_column_bytes(s, c) > 0 ? 1u : 0u;
        }
        sqlite3_finalize(s);
        return columns;
    }

    sqlite3* db = nullptr;
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The times are totals over the run, so they are divided by the iterations: 2 s over 5 iterations
// gives 400 ms. The ratio needs no division, as the count cancels out.
void report(benchmark::State& state, Clock::duration service, Clock::duration raw)
{
    const auto n = static_cast<double>(state.iterations());
    state.counters["service_ms"] = 1e3 * seconds(service) / n;
    state.counters["raw_ms"] = 1e3 * seconds(raw) / n;
    state.counters["service_to_raw"] = seconds(service) / seconds(raw);
}

// On false the run is already marked as skipped, and the caller must return before it creates
// anything in the folder.
bool usable(benchmark::State& state, const std::filesystem::path& parent)
{
    if (std::filesystem::is_directory(parent))
        return true;
    state.SkipWithError("no such folder");
    return false;
}

//==============================================================================
void BulkUpdateServiceVsRaw(benchmark::State& state, const std::filesystem::path& parent)
{
    if (!usable(state, parent))
        return;
    BenchFolder folder(parent);
    const auto records = makeRecords(5000, 5000);
    const auto rawRows = RawWriter::rowsOf(records);
    Clock::duration serviceTime{}, rawTime{};
    for (auto _ : state)
    {
        // Creating and migrating the files stays out of the library's own time. That time still
        // covers both sides together and the closing of both databases at the end of the body;
        // only the counters tell the sides apart.
        state.PauseTiming();
        LocalDatabase database(folder.newDatabase("service.db"));
        RawWriter raw(folder.newDatabase("raw.db"));
        // bulkUpdate consumes what it is given, so each iteration hands over a copy made while the
        // clock is paused and records stays whole for the next.
        auto copy = records;
        state.ResumeTiming();

        const auto t0 = Clock::now();
        // The wait belongs to the measurement: without it t1 would be taken while the worker may
        // still be writing.
        database.bulkUpdate(std::move(copy)).wait();
        const auto t1 = Clock::now();
        raw.insert(rawRows);
        const auto t2 = Clock::now();
        serviceTime += t1 - t0;
        rawTime += t2 - t1;
    }
    report(state, serviceTime, rawTime);
}

void BulkFetchServiceVsRaw(benchmark::State& state, const std::filesystem::path& parent)
{
    if (!usable(state, parent))
        return;
    BenchFolder folder(parent);
    const auto records = makeRecords(5000, 5000);
    const auto rawRows = RawWriter::rowsOf(records);
    const auto file = folder.newDatabase("both.db");
    LocalDatabase database(file);
    // Has to finish before the loop, since both sides read these rows from the one file.
    database.bulkUpdate(records).wait();
    RawWriter raw(file);
    LocalDatabase::BulkFetch request;
    for (const auto& item : records.items)
        request.itemIds.push_back(item.id);
    for (const auto& revision : records.revisions)
        request.revisionIds.push_back(revision.id);

    Clock::duration serviceTime{}, rawTime{};
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        const auto result = database.bulkFetch(request).wait();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(raw.select(rawRows));
        const auto t2 = Clock::now();
        // Checked after t2, so it costs neither side anything. result also lives until the end of
        // the body, which keeps the freeing of its records out of both intervals.
        if (result.items.size() != 5000 || result.revisions.size() != 5000)
        {
            // SkipWithError does not leave the loop by itself, hence the break; this iteration's
            // times are not added.
            state.SkipWithError("records missing");
            break;
        }
        serviceTime += t1 - t0;
        rawTime += t2 - t1;
    }
    report(state, serviceTime, rawTime);
}

// Here "raw" is the bulk update: the single writes against it.
void SingleWritesVsOneBulkUpdate(benchmark::State& state, const std::filesystem::path& parent)
{
    if (!usable(state, parent))
        return;
    BenchFolder folder(parent);
    // Items only: with zero revisions the second loop of makeRecords never runs.
    const auto records = makeRecords(1000, 0);
    Clock::duration singleTime{}, bulkTime{};
    for (auto _ : state)
    {
        state.PauseTiming();
        // Two files, so that both sides insert new rows; in a shared one the bulk update would
        // meet the ids the single writes had just stored.
        LocalDatabase singles(folder.newDatabase("singles.db"));
        LocalDatabase bulk(folder.newDatabase("bulk.db"));
        auto copy = records;
        state.ResumeTiming();

        const auto t0 = Clock::now();
        // Each write is waited for before the next is queued, so this measures 1000 full round
        // trips in sequence, not a filled queue.
        for (const auto& item : records.items)
            singles.createOrUpdateLibraryItem(item).wait();
        const auto t1 = Clock::now();
        bulk.bulkUpdate(std::move(copy)).wait();
        const auto t2 = Clock::now();
        singleTime += t1 - t0;
        bulkTime += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["singles_ms"] = 1e3 * seconds(singleTime) / n;
    state.counters["bulk_ms"] = 1e3 * seconds(bulkTime) / n;
    state.counters["singles_to_bulk"] = seconds(singleTime) / seconds(bulkTime);
}
} // namespace

// Real time, because the service works on its own thread and the CPU time of the benchmark's
// thread would miss it. The fixed iteration count keeps the library from choosing one itself,
// which would repeat the costly set-up.
BENCHMARK_CAPTURE(BulkUpdateServiceVsRaw, disk, std::filesystem::temp_directory_path())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// The same run on a memory-backed folder, where syncing to a disk drops out. On a system without
// /dev/shm, usable() skips it.
BENCHMARK_CAPTURE(BulkUpdateServiceVsRaw, memory, std::filesystem::path("/dev/shm"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BulkFetchServiceVsRaw, disk, std::filesystem::temp_directory_path())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(SingleWritesVsOneBulkUpdate, disk, std::filesystem::temp_directory_path())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(SingleWritesVsOneBulkUpdate, memory, std::filesystem::path("/dev/shm"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace localDatabaseBulkBench

/*
 * Drives LocalDatabase on real files and checks its effects through separate raw connections,
 * which read the tables or hold locks against it. Operations are queued and answer through
 * futures, so a test waits on the future, or has errorOf turn its failure into text, before it
 * looks at the result. The lock tests set an exclusive holder against the retry logic and compare
 * the recorded pauses with the expected ones. The concurrency tests check that one worker runs the
 * queue in order and that teardown settles work that is waiting or between retries.
 */
#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "support/logLines.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace localDatabaseTest
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storeTest::CountedPacing;
using storeTest::DatabaseFile;
using storeTest::dropBusyTimeout;
using storeTest::errorOf;
using storeTest::RawConnection;
using storeTest::Rows;
using testSupport::TempFolder;

//==============================================================================
TEST(LocalDatabase, OpeningCreatesTheFileOrFailsClearly)
{
    TempFolder folder;
    const auto path = folder.file("gravelume.db");
    {
        LocalDatabase database(path);
        // Opening alone creates the file; no migration has run at this point.
        EXPECT_TRUE(fs::exists(path));
    }

    // SQLite creates a missing file but not a missing folder, so this open has to fail in the
    // constructor.
    const auto missingFolder = folder.file("no such folder/gravelume.db");
    try
    {
        LocalDatabase database(missingFolder);
        ADD_FAILURE() << "opened";
    }
    catch (const SQLError& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open database (" + missingFolder + "): unable to open database file");
    }

    // A file that is no database opens (SQLite reads lazily); its first
    // operation fails with SQLite's word for it.
    const auto garbage = folder.write("garbage.db", std::string(4096, 'x'));
    LocalDatabase database(garbage);
    EXPECT_EQ(errorOf(database.runMigrations()), "SQLError:file is not a database");
    // The failed migration does not change the answer: a later read meets the same error.
    EXPECT_EQ(errorOf(database.getGlobal("k")), "SQLError:file is not a database");
}

// The database holds the session and the library: no other account on the
// machine may read it, nor the journals that hold its pages while it changes.
TEST(LocalDatabase, TheFileAndItsJournalsAreReadableByTheirOwnerOnly)
{
    const auto modeOf = [](const std::string& path)
    {
        // A missing file gives 0, which matches none of the expected modes, so a journal that was
        // never created fails the check instead of slipping through.
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0u;
    };
    // Under 022 a file that SQLite creates by itself comes out as 0644. A stricter umask inherited
    // from the machine, such as 077, would give 0600 anyway and the test would prove nothing. The
    // umask belongs to the whole process, so the old one is kept for restoring.
    const mode_t previous = ::umask(022);
    TempFolder folder;

    // New: the file, and each journal while a writer holds it.
    const auto path = folder.file("gravelume.db");
    {
        LocalDatabase database(path);
        database.runMigrations().wait();
    }
    EXPECT_EQ(modeOf(path), 0600u);
    {
        RawConnection writer(path);
        // The transaction stays open while the mode is read, because the rollback journal is only
        // in use until it ends. SQLite gives its journals the permissions of the database file.
        writer.exec("BEGIN IMMEDIATE; INSERT INTO global_settings (key, value) VALUES ('a', 'b');");
        EXPECT_EQ(modeOf(path + "-journal"), 0600u);
        writer.exec("ROLLBACK;");
        // The journal mode cannot be switched to WAL inside a transaction, so the ROLLBACK has to
        // come first. The -wal and -shm files are there while the writer stays connected.
        writer.exec("PRAGMA journal_mode = WAL; INSERT INTO global_settings (key, value) VALUES ('a', 'b');");
        EXPECT_EQ(modeOf(path + "-wal"), 0600u);
        EXPECT_EQ(modeOf(path + "-shm"), 0600u);
    }

    // Made before by a version that left it to the umask: opening tightens it.
    const auto old = folder.file("old.db");
    RawConnection(old).exec("CREATE TABLE t (x);");
    // Confirms the starting point: if the file were already private, the check after opening would
    // pass without any tightening.
    ASSERT_EQ(modeOf(old), 0644u);
    LocalDatabase(old).runMigrations().wait();
    EXPECT_EQ(modeOf(old), 0600u);
    ::umask(previous);
}

// Checks that the identifier depends on the resolved location of the file: different spellings of
// one path agree, while a copy elsewhere differs.
TEST(LocalDatabase, TheIdentifierNamesWhereTheFileLives)
{
    TempFolder folder;
    fs::create_directories(folder.path / "data" / "sub");
    const auto path = (folder.path / "data" / "gravelume.db").string();
    // This temporary also creates the file, which the copy and the canonical path below need.
    const auto canonical = LocalDatabase(path).databaseId();
    EXPECT_TRUE(std::regex_match(canonical, std::regex("[0-9a-f]{8}"))) << canonical;

    fs::create_directory_symlink(folder.path / "data", folder.path / "link");
    // A relative path, a path through a symbolic link to the folder, and one with dot segments.
    // They differ as text but resolve to the same file.
    const std::string equivalentPaths[] = {
        fs::relative(path, fs::current_path()).string(),
        (folder.path / "link" / "gravelume.db").string(),
        (folder.path / "data" / "sub" / ".." / "." / "gravelume.db").string(),
    };
    for (const auto& other : equivalentPaths)
        EXPECT_EQ(LocalDatabase(other).databaseId(), canonical) << other;

    // The copy has identical content, so a differing identifier shows that the content alone does
    // not decide it.
    fs::copy_file(path, folder.path / "copy.db");
    EXPECT_NE(LocalDatabase((folder.path / "copy.db").string()).databaseId(), canonical);

    // The digest as an independent tool computes it.
    const auto canonicalText = fs::canonical(path).string();
    // printf with %s adds no newline; a trailing newline would change the digest.
    const auto sum = testSupport::runCommand("printf '%s' '" + canonicalText + "' | sha256sum");
    if (!sum)
    {
        // The missing tool may skip the test on a developer's machine, but not where CI is set,
        // where the gap would go unnoticed.
        if (std::getenv("CI") != nullptr)
            FAIL() << "sha256sum is missing";
        GTEST_SKIP() << "sha256sum is missing";
    }
    // A SHA-256 digest is 64 hex digits, so offset 56 takes the last eight.
    EXPECT_EQ(canonical, sum->substr(56, 8));
}

TEST(LocalDatabase, GlobalsAreAbsentUntilWrittenAndAfterClearing)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    // Counting rows separates a key that is truly absent from one whose row is there with an empty
    // value.
    const auto rowsOf = [&](const std::string& key)
    { return raw.value("SELECT COUNT(*) FROM global_settings WHERE key = '" + key + "'"); };

    const struct
    {
        const char* name;
        std::function<void(const std::string& key)> act;
        // An empty optional means that the read finds no value, which is different from the empty
        // text of the "written empty" case.
        std::optional<std::string> expected;
        const char* rows;
    } cases[] = {
        {"never written", [](const std::string&) {}, std::nullopt, "0"},
        {"written empty", [&](const std::string& k) { EXPECT_EQ(db.setGlobal(k, "").wait(), ""); }, "", "1"},
        {"written twice",
         [&](const std::string& k)
         {
             // The future of a write delivers the value written. The second write replaces the
             // first, so one row remains.
             EXPECT_EQ(db.setGlobal(k, "first").wait(), "first");
             EXPECT_EQ(db.setGlobal(k, "second").wait(), "second");
         },
         "second", "1"},
        {"cleared",
         [&](const std::string& k)
         {
             db.setGlobal(k, "token").wait();
             db.clearGlobal(k).wait();
         },
         std::nullopt, "0"},
        {"clear of a missing key", [&](const std::string& k) { db.clearGlobal(k).wait(); }, std::nullopt,
         "0"},
        {"text with NUL bytes", [&](const std::string& k) { db.setGlobal(k, std::string("a\0b", 3)).wait(); },
         std::string("a\0b", 3), "1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases share one table, so each gets a key of its own and leaves the others' rows
        // alone.
        const std::string key = std::string("key ") + c.name;
        c.act(key);
        EXPECT_EQ(db.getGlobal(key).wait(), c.expected);
        EXPECT_EQ(rowsOf(key), c.rows);
    }
    // Keys are whole texts too.
    db.setGlobal(std::string("userId\0x", 8), "other").wait();
    // The key written above has eight bytes, with a NUL after the sixth. Cut off at the NUL it
    // would have been stored as userId and found here.
    EXPECT_EQ(db.getGlobal("userId").wait(), std::nullopt);
}

// A list of changes runs as one unit. A text value writes its key and an empty optional removes
// it.
TEST(LocalDatabase, SeveralGlobalsChangeTogetherOrNotAtAll)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    db.setGlobal("userId", "ann").wait();
    db.setGlobal("userName", "Ann").wait();
    const auto all = [&] { return raw.rows("SELECT key, value FROM global_settings ORDER BY key"); };

    // Covers the three kinds of change at once: userAuthToken is new, userId is replaced and
    // userName is removed.
    db.changeGlobals({{"userAuthToken", "sealed"}, {"userId", "bob"}, {"userName", std::nullopt}}).wait();
    EXPECT_EQ(all(), (Rows{{"userAuthToken", "sealed"}, {"userId", "bob"}}));

    // A later change in the list refused: the earlier ones are undone with it.
    raw.exec("CREATE TRIGGER refuseVersion BEFORE INSERT ON global_settings WHEN NEW.key = 'loginAppVersion' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // By the time the trigger refuses the third key, the token has been removed and userId set to
    // carol. RAISE(ABORT) undoes just its own statement, so those two changes come back only if
    // the whole list shares one transaction that is rolled back.
    EXPECT_EQ(errorOf(db.changeGlobals({{"userAuthToken", std::nullopt},
                                        {"userId", "carol"},
                                        {"loginAppVersion", "2.3.1"}})),
              "SQLConstraintViolationError: refused");
    EXPECT_EQ(all(), (Rows{{"userAuthToken", "sealed"}, {"userId", "bob"}}));

    // An empty list is valid: its future still settles, and nothing is changed.
    db.changeGlobals({}).wait();
    EXPECT_EQ(all(), (Rows{{"userAuthToken", "sealed"}, {"userId", "bob"}}));
}

//==============================================================================
TEST(LocalDatabase, ALockHeldForAShortWhileIsWaitedOut)
{
    CountedPacing counted;
    DatabaseFile file(counted.pacing());
    RawConnection holder(file.path);
    // Taken before the thread starts, so the write below is certain to meet the lock.
    holder.exec("BEGIN EXCLUSIVE");
    std::thread release(
        [&]
        {
            std::this_thread::sleep_for(300ms);
            holder.exec("COMMIT");
        });
    EXPECT_EQ(file.database.setGlobal("k", "v").wait(), "v");
    // The thread uses the holder by reference, so it must have finished before the holder is
    // destroyed.
    release.join();
    EXPECT_TRUE(counted.pauses.empty()) << "SQLite's busy time-out waited; no retry was needed";
}

// Once SQLite's own waiting is off, each BUSY leads to a recorded pause and another run, until the
// lock is gone or the retries are used up.
TEST(LocalDatabase, ALockedFileIsRetriedWithGrowingPausesUntilItIsFree)
{
    const struct
    {
        const char* name;
        int releaseAtSleep; // 0: never
        int random;
        // A draw of 0 leaves d / 2 in whole numbers, so d = 5 gives 2. The draw 5119 is one less
        // than 5120, a multiple of every d here, so it leaves d - 1, the largest remainder: 4 + 2
        // = 6 for d = 5, and 2559 + 1280 = 3839 for d = 2560.
        std::vector<int> pauses;
        std::string error;
    } cases[] = {
        // random % d + d / 2 for d = 5, 10, 20, ... 2560.
        {"held for ever, low draws",
         0,
         0,
         {2, 5, 10, 20, 40, 80, 160, 320, 640, 1280},
         "Operation failed too many times with SQLBusyError"},
        {"held for ever, high draws",
         0,
         5119,
         {6, 14, 29, 59, 119, 239, 479, 959, 1919, 3839},
         "Operation failed too many times with SQLBusyError"},
        {"released after three pauses", 3, 0, {2, 5, 10}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountedPacing counted;
        counted.nextRandom = c.random;
        DatabaseFile file(counted.pacing());
        // Otherwise SQLite would wait out its own time-out inside every run before reporting BUSY.
        dropBusyTimeout(file.database);
        RawConnection holder(file.path);
        holder.exec("BEGIN EXCLUSIVE");
        // Pauses are numbered from 1, so the value 0 never matches. Letting go during the third
        // pause makes the fourth run succeed, which leaves exactly three pauses on record.
        counted.onSleep = [&](int n)
        {
            if (n == c.releaseAtSleep)
                holder.exec("COMMIT");
        };

        EXPECT_EQ(errorOf(file.database.setGlobal("k", "v")), c.error);
        EXPECT_EQ(counted.pauses, c.pauses) << "one run more than pauses";
        // In these cases the lock is still held and would block the read below as well.
        if (c.releaseAtSleep == 0)
            holder.exec("ROLLBACK");
        // After giving up, the write must not have reached the table; after a release in time, it
        // must have.
        EXPECT_EQ(file.database.getGlobal("k").wait(),
                  c.error.empty() ? std::optional<std::string>("v") : std::nullopt);
    }
}

// Failures other than BUSY would only repeat, or are for the caller to handle, so the operation
// runs once and its error is passed on.
TEST(LocalDatabase, OnlyBusyIsRetried)
{
    DatabaseFile file;
    const struct
    {
        const char* name;
        // The first two fail inside SQLite, on bad syntax and on a migration id that is already
        // recorded. The other two throw straight from the operation, without touching the
        // database.
        std::function<void(const SQLiteConnection&)> operation;
        std::string error;
    } cases[] = {
        {"syntax error", [](const SQLiteConnection& c) { c.exec("INSERT INTO global_settings VALUE (1)"); },
         "SQLError:near \"VALUE\": syntax error"},
        {"constraint",
         [](const SQLiteConnection& c)
         { c.exec("INSERT INTO migrations (id) VALUES ('a943e135-8aec-440b-a676-a636c601e686')"); },
         "SQLConstraintViolationError: UNIQUE constraint failed: migrations.id"},
        {"optimistic conflict", [](const SQLiteConnection&) { throw OCCRetryTransactionException(); },
         "OCCRetryTransactionException"},
        {"other error", [](const SQLiteConnection&) { throw std::runtime_error("DateTime parse failed"); },
         "DateTime parse failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int runs = 0;
        const auto failed = file.database.enqueueWithLockRetry(
            [&](const SQLiteConnection& connection)
            {
                // Counted before the operation throws, so a failed run is included and a retry
                // would show as 2.
                ++runs;
                c.operation(connection);
            },
            10, 5);
        EXPECT_EQ(errorOf(failed), c.error);
        EXPECT_EQ(runs, 1);
    }

    // The exception keeps its class through the future.
    EXPECT_THROW(file.database
                     .enqueueWithLockRetry(
                         [](const SQLiteConnection&) -> int { throw OCCRetryTransactionException(); }, 10, 5)
                     .wait(),
                 OCCRetryTransactionException);
}

//==============================================================================
TEST(LocalDatabaseConcurrency, EightThreadsCallAtOnce)
{
    DatabaseFile file;
    auto& db = file.database;
    constexpr int threads = 8;
    constexpr int perThread = 40;

    // Guards both sets of thread ids, which all the workers fill. The mismatch count is atomic and
    // needs no lock.
    std::mutex idsLock;
    std::set<std::thread::id> ranOn;
    std::set<std::thread::id> callers;
    std::atomic<int> mismatches{0};
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                {
                    std::lock_guard lock(idsLock);
                    callers.insert(std::this_thread::get_id());
                }
                // Holds each thread until all eight have arrived, so that their calls really
                // overlap.
                start.arrive_and_wait();
                const std::string key = "thread " + std::to_string(t);
                for (int i = 0; i < perThread; ++i)
                {
                    // All three operations are queued before any is waited for, so the check
                    // depends on queue order and not on the waiting. No other thread uses this
                    // key, so the read must give exactly this value.
                    const std::string value = std::to_string(i);
                    // Queued in this order, so the read sees this write.
                    auto written = db.setGlobal(key, value);
                    auto read = db.getGlobal(key);
                    auto where = db.enqueueWithLockRetry(
                        [](const SQLiteConnection&) { return std::this_thread::get_id(); }, 10, 5);
                    if (written.wait() != value || read.wait() != value)
                        ++mismatches;
                    const auto id = where.wait();
                    std::lock_guard lock(idsLock);
                    ranOn.insert(id);
                }
            });
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(mismatches.load(), 0);
    // An ASSERT, because the next check dereferences the first element of the set.
    ASSERT_EQ(ranOn.size(), 1u) << "one worker runs every operation";
    // The worker must be a thread of the database's own; no operation may run on the thread that
    // called it.
    EXPECT_EQ(callers.count(*ranOn.begin()), 0u);
    RawConnection raw(file.path);
    // Each thread rewrites a single key, so 320 writes leave 8 rows, each holding the last value,
    // 39.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM global_settings"), std::to_string(threads));
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(
            raw.value("SELECT value FROM global_settings WHERE key = 'thread " + std::to_string(t) + "'"),
            std::to_string(perThread - 1));
}

// Keeps the worker busy, fills the queue behind it and destroys the database, then checks that
// every future was settled one way or the other.
TEST(LocalDatabaseConcurrency, TeardownSettlesEveryQueuedOperation)
{
    TempFolder folder;
    // Held by pointer so that another thread can destroy it at a chosen moment.
    auto database = std::make_unique<LocalDatabase>(folder.file("gravelume.db"));
    database->runMigrations().wait();

    // The first operation holds the worker until teardown has begun.
    std::latch started(1);
    // The first latch tells the test that the worker is inside the operation; the second keeps it
    // there until the test lets it go.
    std::latch release(1);
    auto first = database->enqueueWithLockRetry(
        [&](const SQLiteConnection&)
        {
            started.count_down();
            release.wait();
            return 1;
        },
        10, 5);

    constexpr int queued = 100;
    std::mutex outcomesLock;
    std::vector<std::string> outcomes;
    // Each chain records one outcome, a value or an error message, so the number of outcomes shows
    // whether any future was left pending.
    for (int i = 0; i < queued; ++i)
        database->setGlobal("k" + std::to_string(i), "v")
            .then(
                [&](std::string)
                {
                    std::lock_guard lock(outcomesLock);
                    outcomes.emplace_back("value");
                })
            .catchError(
                [&](std::exception_ptr error)
                {
                    std::lock_guard lock(outcomesLock);
                    outcomes.push_back(future::detail::exceptionMessage(error));
                });
    // Without this wait, teardown could begin before the first operation had started, and that
    // operation might then never run to its result.
    started.wait();

    std::thread teardown([&] { database.reset(); });
    // Gives the other thread time to enter teardown while the worker is still held.
    std::this_thread::sleep_for(50ms);
    // Must come before the join: the running operation cannot finish until it is released, and
    // teardown lets it finish.
    release.count_down();
    teardown.join();

    EXPECT_EQ(first.wait(), 1) << "the running operation finishes";
    std::lock_guard lock(outcomesLock);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(queued)) << "none stays pending";
    // Both outcomes are accepted, since an operation may have run before the queue was shut down.
    // Any other message is a failure.
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome == "value" || outcome == "Shutting down") << outcome;
}

// Destroys the database while a write is pausing between retries, and checks that neither the
// caller nor the destructor sits out the remaining pauses.
TEST(LocalDatabaseConcurrency, TeardownCutsARetryPauseShort)
{
    TempFolder folder;
    const auto path = folder.file("gravelume.db");
    auto database = std::make_unique<LocalDatabase>(path);
    database->runMigrations().wait();
    // Makes each run fail at once, so the time is spent in the retry pauses, which is where
    // teardown has to cut in.
    dropBusyTimeout(*database);
    RawConnection holder(path);
    holder.exec("BEGIN EXCLUSIVE");

    auto retrying = database->setGlobal("k", "v");
    // By now the pauses have grown to hundreds of milliseconds; all ten take seconds.
    std::this_thread::sleep_for(400ms);
    const auto before = std::chrono::steady_clock::now();
    database.reset();
    const auto took = std::chrono::steady_clock::now() - before;

    // The future outlives the database and must carry the shutdown error, not the one for too many
    // retries.
    EXPECT_EQ(errorOf(std::move(retrying)), "Shutting down");
    // Even with the lowest draws the ten pauses add up to 2557 ms, so more than two seconds would
    // remain after the 400 ms above. Finishing within one second means that the pause was cut.
    EXPECT_LT(took, 1s);
    // The lock is held until now, so the write could not have ended by succeeding.
    holder.exec("ROLLBACK");
}

} // namespace localDatabaseTest

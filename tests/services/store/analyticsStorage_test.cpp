/*
 * Checks how LocalDatabase stores analytics events and per-revision counters, and how a report
 * takes them out again. A report has two steps, gather and then remove what was gathered, and new
 * data may arrive in between; most tests are about nothing being lost or counted twice across that
 * gap. Each test works on a database file of its own. A second, raw SQL connection to the same
 * file checks the stored rows and plants rows or triggers that the normal calls would not produce.
 */
#include "services/store/analyticsStorage.h"

#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace analyticsStorageTest
{
using qdx::core::UUID;
using storeTest::DatabaseFile;
using storeTest::errorOf;
using storeTest::RawConnection;
using storeTest::Rows;
using storeTest::testId;

namespace
{
// Expected rows are listed with revisionA first, which relies on its text sorting before that of
// revisionB.
const UUID revisionA = testId(1, 0x2);
const UUID revisionB = testId(2, 0x2);

// Leaving out data stores NULL, which is different from passing an empty string.
AnalyticsEvent event(std::int64_t ms, std::string type, std::optional<std::string> data = std::nullopt)
{
    return {qdx::core::DateTime{ms}, std::move(type), std::move(data)};
}

// typeof shows whether the sum is stored as an integer and not as text that looks the same. The
// ordering makes the rows comparable whatever order they were added in.
Rows counterRows(const RawConnection& raw)
{
    return raw.rows(
        "SELECT revision, key, value, typeof(value) FROM library_item_analytics ORDER BY revision, key");
}
} // namespace

//==============================================================================
TEST(AnalyticsStorage, AmountsAddUpPerRevisionAndKey)
{
    // Each case adds its entries one after the other to an empty database. In the last one,
    // 4294967295 + 4294967295 = 8589934590 must be stored in full, although a single amount has
    // only 32 bits.
    const struct
    {
        const char* name;
        std::vector<LibraryItemAnalyticsEntry> added;
        Rows stored;
    } cases[] = {
        {"three amounts of 1",
         {{revisionA, "loadCount", 1}, {revisionA, "loadCount", 1}, {revisionA, "loadCount", 1}},
         {{revisionA.toString(), "loadCount", "3", "integer"}}},
        {"two keys of one revision",
         {{revisionA, "usageTime", 10}, {revisionA, "loadCount", 1}},
         {{revisionA.toString(), "loadCount", "1", "integer"},
          {revisionA.toString(), "usageTime", "10", "integer"}}},
        {"two revisions",
         {{revisionB, "loadCount", 2}, {revisionA, "loadCount", 5}},
         {{revisionA.toString(), "loadCount", "5", "integer"},
          {revisionB.toString(), "loadCount", "2", "integer"}}},
        {"an amount of 0 makes a row",
         {{revisionA, "loadCount", 0}},
         {{revisionA.toString(), "loadCount", "0", "integer"}}},
        {"sums beyond 32 bits do not wrap",
         {{revisionA, "usageTime", 4294967295u}, {revisionA, "usageTime", 4294967295u}},
         {{revisionA.toString(), "usageTime", "8589934590", "integer"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DatabaseFile file;
        // Waiting for each call means that everything is stored before the raw connection reads
        // the file.
        for (const auto& entry : c.added)
            file.database.addToAnalyticsCounter(entry).wait();
        EXPECT_EQ(counterRows(RawConnection(file.path)), c.stored);
    }
}

TEST(AnalyticsStorage, AGatherReturnsEveryEventAndCounterAsStored)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);

    auto empty = db.gatherAnalytics().wait();
    EXPECT_TRUE(empty.events.empty());
    EXPECT_TRUE(empty.itemEntries.empty());
    EXPECT_EQ(empty.lastEventId, std::nullopt);

    // The three times lie one millisecond apart around the end of a leap day, so a rounded
    // millisecond or a wrong date would show in the stored text. The three data values are absent,
    // empty and filled.
    db.insertAnalyticsGeneralEvent(event(1709251199999, "captureRejected")).wait();
    db.insertAnalyticsGeneralEvent(event(1709251200000, "presetSaved", "")).wait();
    db.insertAnalyticsGeneralEvent(event(1709251200001, "login", R"({"method":"password"})")).wait();
    EXPECT_EQ(raw.rows("SELECT id, timestamp, type, data FROM analytics_event"),
              (Rows{{"1", "2024-02-29T23:59:59.999Z", "captureRejected", std::nullopt},
                    {"2", "2024-03-01T00:00:00.000Z", "presetSaved", ""},
                    {"3", "2024-03-01T00:00:00.001Z", "login", R"({"method":"password"})"}}));
    db.addToAnalyticsCounter({revisionA, "loadCount", 2}).wait();
    // Written through the raw connection, because the typed call takes a UUID and an amount of at
    // most 32 bits and could produce neither this text nor the large sum below.
    raw.exec("INSERT INTO library_item_analytics VALUES ('not a revision', 'loadCount', 7)");
    raw.exec("INSERT INTO library_item_analytics VALUES ('" + revisionB.toString() +
             "', 'usageTime', 8589934590)");

    const auto gathered = db.gatherAnalytics().wait();
    EXPECT_EQ(gathered.events,
              (std::vector<AnalyticsEvent>{event(1709251199999, "captureRejected"),
                                           event(1709251200000, "presetSaved", ""),
                                           event(1709251200001, "login", R"({"method":"password"})")}))
        << "NULL data is absent, empty data present and empty";
    // The highest event id that was gathered. With no events it is absent, as the empty gather
    // above shows.
    EXPECT_EQ(gathered.lastEventId, 3);
    EXPECT_EQ(gathered.itemEntries,
              (std::vector<LibraryItemAnalyticsEntry>{{revisionA, "loadCount", 2},
                                                      {UUID(), "loadCount", 7},
                                                      {revisionB, "usageTime", 4294967295u}}))
        << "a bad revision text is the nil identifier; a sum beyond 32 bits is gathered as the most that "
           "fits";
}

TEST(AnalyticsStorage, AnUnreadableTimestampFailsEveryGatherUntilCleared)
{
    DatabaseFile file;
    auto& db = file.database;
    db.insertAnalyticsGeneralEvent(event(1, "fine")).wait();
    db.addToAnalyticsCounter({revisionA, "loadCount", 1}).wait();
    RawConnection(file.path).exec(
        "INSERT INTO analytics_event (timestamp, type) VALUES ('tomorrow', 'broken')");

    // Tried twice to show that a failed gather consumes nothing: the readable event is not handed
    // out, and the error stays the same.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(errorOf(db.gatherAnalytics()), "DateTime parse failed");
    EXPECT_EQ(RawConnection(file.path).value("SELECT COUNT(*) FROM analytics_event"), "2")
        << "rows stay in place";

    // Clearing gets past the broken row, so it is the way out of this state. The counters go along
    // with the events.
    db.clearAnalytics().wait();
    const auto gathered = db.gatherAnalytics().wait();
    EXPECT_TRUE(gathered.events.empty());
    EXPECT_TRUE(gathered.itemEntries.empty());
}

TEST(AnalyticsStorage, RemovingWhatWasGatheredKeepsWhatCameAfter)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    db.insertAnalyticsGeneralEvent(event(1, "before")).wait();
    db.addToAnalyticsCounter({revisionA, "loadCount", 3}).wait();
    db.addToAnalyticsCounter({revisionB, "loadCount", 1}).wait();
    // This row is gathered under the nil identifier, so the gathered entry no longer holds the
    // stored text. The removal still has to find the row, which is why it is missing from the
    // expected rows below.
    raw.exec("INSERT INTO library_item_analytics VALUES ('NOT-A-REVISION', 'loadCount', 7)");
    raw.exec("INSERT INTO library_item_analytics VALUES ('" + revisionB.toString() +
             "', 'usageTime', 8589934590)");
    // Holds one event and the amounts A loadCount 3, B loadCount 1, the unreadable revision's 7,
    // and B usageTime limited to 4294967295.
    const auto gathered = db.gatherAnalytics().wait();

    // Stored between the gather and the removal.
    db.insertAnalyticsGeneralEvent(event(2, "after")).wait();
    // Adds to a counter that has already been gathered: 3 + 2 = 5 is stored, and removing the
    // gathered 3 must leave 2. Deleting the whole row would lose the 2.
    db.addToAnalyticsCounter({revisionA, "loadCount", 2}).wait();
    db.addToAnalyticsCounter({revisionA, "usageTime", 60}).wait();

    db.removeGatheredAnalytics(gathered).wait();
    EXPECT_EQ(raw.rows("SELECT type FROM analytics_event"), (Rows{{"after"}}));
    // For usageTime of revisionB, 8589934590 - 4294967295 = 4294967295 remains. The amounts of 1
    // and 7 reach 0, so their rows go. The usageTime of revisionA came after the gather and is
    // untouched.
    EXPECT_EQ(counterRows(raw), (Rows{{revisionA.toString(), "loadCount", "2", "integer"},
                                      {revisionA.toString(), "usageTime", "60", "integer"},
                                      {revisionB.toString(), "usageTime", "4294967295", "integer"}}))
        << "gathered amounts taken away, rows at 0 deleted, the rest beyond 32 bits kept for the next report";

    // Removing an empty gather changes nothing.
    db.removeGatheredAnalytics({}).wait();
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM analytics_event"), "1");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM library_item_analytics"), "3");
}

TEST(AnalyticsStorage, FailuresTakeEffectWholeOrNotAtAll)
{
    DatabaseFile file;
    auto& db = file.database;
    RawConnection raw(file.path);
    db.insertAnalyticsGeneralEvent(event(1, "kept")).wait();
    db.addToAnalyticsCounter({revisionA, "loadCount", 3}).wait();
    const auto gathered = db.gatherAnalytics().wait();
    // Reads both tables into one list on every call, so a single comparison covers events and
    // counters together. It is called again after each failure.
    const auto before = [&]
    {
        auto rows = raw.rows("SELECT * FROM analytics_event");
        for (auto& row : raw.rows("SELECT * FROM library_item_analytics"))
            rows.push_back(std::move(row));
        return rows;
    };
    const auto stored = before();

    // The second table refuses every change, as a failing disk would.
    raw.exec("CREATE TRIGGER refuseDelete BEFORE DELETE ON library_item_analytics BEGIN SELECT RAISE(ABORT, "
             "'refused'); END");
    raw.exec("CREATE TRIGGER refuseUpdate BEFORE UPDATE ON library_item_analytics BEGIN SELECT RAISE(ABORT, "
             "'refused'); END");
    // The triggers guard only the counter table. If clearing were not one transaction, the events
    // could be gone although the call failed.
    EXPECT_EQ(errorOf(db.clearAnalytics()), "SQLConstraintViolationError: refused");
    EXPECT_EQ(errorOf(db.removeGatheredAnalytics(gathered)), "SQLConstraintViolationError: refused");
    // The counter for this revision and key already exists, so adding to it has to change the row
    // and meets the update trigger.
    EXPECT_EQ(errorOf(db.addToAnalyticsCounter({revisionA, "loadCount", 1})),
              "SQLConstraintViolationError: refused");
    EXPECT_EQ(before(), stored) << "the events are still there";

    raw.exec("DROP TRIGGER refuseDelete; DROP TRIGGER refuseUpdate");

    // A global written in the same transaction: a refused global keeps the
    // rows, and refused rows keep the global.
    const LocalDatabase::GlobalChanges nextPeriod{{"currentAnalyticsPeriod", "next"}};
    raw.exec("CREATE TRIGGER refuseGlobal BEFORE INSERT ON global_settings BEGIN SELECT RAISE(ABORT, "
             "'refused'); END");
    EXPECT_EQ(errorOf(db.clearAnalytics(nextPeriod)), "SQLConstraintViolationError: refused");
    EXPECT_EQ(errorOf(db.removeGatheredAnalytics(gathered, nextPeriod)), "SQLConstraintViolationError: refused");
    EXPECT_EQ(before(), stored);
    raw.exec("DROP TRIGGER refuseGlobal");
    // Now the global could be written but the event cannot be deleted. The missing global checked
    // below shows that the write was undone together with the rows.
    raw.exec("CREATE TRIGGER refuseDelete BEFORE DELETE ON analytics_event BEGIN SELECT RAISE(ABORT, "
             "'refused'); END");
    EXPECT_EQ(errorOf(db.removeGatheredAnalytics(gathered, nextPeriod)), "SQLConstraintViolationError: refused");
    EXPECT_EQ(db.getGlobal("currentAnalyticsPeriod").wait(), std::nullopt);
    raw.exec("DROP TRIGGER refuseDelete");
    // The same gather is used again after several failed removals. That works because none of them
    // took anything away, so the amount of 3 still matches.
    db.removeGatheredAnalytics(gathered, nextPeriod).wait();
    EXPECT_EQ(before(), Rows{});
    EXPECT_EQ(db.getGlobal("currentAnalyticsPeriod").wait(), "next");

    db.insertAnalyticsGeneralEvent(event(2, "again")).wait();
    // A global change with no value deletes the global, in the same step that clears the rows.
    db.clearAnalytics({{"currentAnalyticsPeriod", std::nullopt}}).wait();
    EXPECT_EQ(db.getGlobal("currentAnalyticsPeriod").wait(), std::nullopt);
    db.clearAnalytics().wait();
    EXPECT_EQ(before(), Rows{});
    db.clearAnalytics().wait(); // on empty tables too
}

//==============================================================================
TEST(LocalStoreConcurrency, AnalyticsStoredBetweenAGatherAndItsRemovalSurvive)
{
    // Two writers, one through the reporting service's own queue and one
    // through another connection (as another process would), keep adding
    // while reports gather and remove. Every event and amount is reported
    // exactly once or still stored at the end.
    DatabaseFile file;
    auto& reporter = file.database;
    // A second LocalDatabase on the same file, so its writes do not pass through the first one's
    // queue and only the database itself can keep the two apart.
    LocalDatabase other(file.path);

    constexpr int perWriter = 40;
    std::atomic<bool> writing{true};
    const auto writer = [&](LocalDatabase& db, int writerId)
    {
        for (int i = 0; i < perWriter; ++i)
        {
            // Both writers use the same timestamps, so events are told apart by their type, which
            // carries the writer's number.
            db.insertAnalyticsGeneralEvent(event(i, "writer" + std::to_string(writerId))).wait();
            // Each writer makes 40 rounds, 20 for each revision. Two writers together give 40 per
            // revision, which is why the expected loadCount equals perWriter.
            db.addToAnalyticsCounter({i % 2 == 0 ? revisionA : revisionB, "loadCount", 1}).wait();
            db.addToAnalyticsCounter({revisionA, "usageTime", static_cast<std::uint32_t>(writerId + 1)})
                .wait();
        }
    };
    // std::thread copies its arguments, so std::ref is needed to hand over the database itself.
    std::thread first(writer, std::ref(reporter), 0);
    std::thread second(writer, std::ref(other), 1);

    // These totals and the report count have no lock. The reporting thread alone uses them until
    // it is joined, and only then does the main thread go on with them.
    std::map<std::string, std::int64_t> reported;
    std::map<std::string, std::int64_t> events;
    int reports = 0;
    const auto report = [&]
    {
        // No pause between gather and removal is needed: the writers keep running, so some of
        // their rows can land in the gap by themselves.
        const auto gathered = reporter.gatherAnalytics().wait();
        for (const auto& e : gathered.events)
            ++events[e.type];
        for (const auto& entry : gathered.itemEntries)
            reported[entry.revision.toString() + " " + entry.key] += entry.value;
        reporter.removeGatheredAnalytics(gathered).wait();
        ++reports;
    };
    std::thread reporting(
        [&]
        {
            while (writing)
            {
                report();
                // A short pause lets new rows collect, so that reports find changing amounts and
                // not mostly empty tables.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    first.join();
    second.join();
    // Cleared only after both writers have finished, so reports overlap with the writing for its
    // whole length.
    writing = false;
    reporting.join();
    // Picks up what was stored after the last report of the thread. Without it, the totals could
    // be short and rows could be left over.
    report();

    // The final report counts as one, so at least two must have come from the reporting thread.
    EXPECT_GT(reports, 2);
    EXPECT_EQ(events["writer0"], perWriter);
    EXPECT_EQ(events["writer1"], perWriter);
    EXPECT_EQ(reported[revisionA.toString() + " loadCount"], perWriter);
    EXPECT_EQ(reported[revisionB.toString() + " loadCount"], perWriter);
    // The first writer adds 1 and the second 2 in each of 40 rounds: 40 + 80 = 120. An amount lost
    // or reported twice would change the total.
    EXPECT_EQ(reported[revisionA.toString() + " usageTime"], perWriter * (1 + 2));
    RawConnection raw(file.path);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM analytics_event"), "0");
    // Everything has been reported, so each counter has come down to 0 and its row must have been
    // deleted, not kept with a value of 0.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM library_item_analytics"), "0");
}

} // namespace analyticsStorageTest

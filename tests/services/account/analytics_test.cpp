// The analytics service against a stand-in backend and a real database, with
// both of its clocks in the test's hands: the report and period documents,
// when a check is due and what it submits, what a successful, failed or
// repeated report leaves behind, whose period is kept on a change of user,
// and, in child processes killed at random moments, that every event reaches
// exactly one report.

#include "services/account/analytics.h"

#include "accountRig.h"
#include "services/backend/networkTestSupport.h"
#include "services/store/workerProcess.h"
#include "support/logLines.h"
#include "support/soak.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace analyticsTest
{
using accountTest::AccountRig;
using future::detail::Future;
using nlohmann::json;
using qdx::core::DateTime;
using qdx::core::parseUUID;
using qdx::core::UUID;
using testSupport::LogLines;
using namespace std::chrono_literals;

namespace
{
// The age at which a period becomes due for its report. The tests move the wall clock by this
// amount, so they follow the service if its constant changes.
constexpr std::int64_t dayMs = Analytics::reportPeriodMs;
// Several expected texts below spell this instant out, both as a start time and as event
// timestamps, so a change here has to be made in those texts too.
const DateTime someTime = qdx::core::parseDateTime("2024-05-01T10:00:00.000Z");
// A and B differ only in their last digit. The expected reports list A's entry before B's, and
// JSON arrays compare in order, so the two must not be exchanged.
const UUID revisionA = parseUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const UUID revisionB = parseUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");

// A logged-in ann, and the service with clocks the test moves.
struct AnalyticsRig : AccountRig
{
    // The base class and the members below, users among them, are built before this body runs, so
    // the login can use them. A fatal gtest assertion cannot be used in a constructor, hence the
    // exception.
    AnalyticsRig()
    {
        if (!users->logIn("ann", "pw-ann", "").wait())
            throw std::runtime_error("ann could not log in");
    }

    // Both clocks are lambdas that read this rig's atomics through the captured this, so the
    // service must be destroyed before the rig. The tests declare it after the rig, which gives
    // that order.
    std::unique_ptr<Analytics> makeAnalytics()
    {
        return std::make_unique<Analytics>(
            database, api, users, [this] { return DateTime{wallMs.load()}; },
            [this] { return steadyNs.load(); });
    }

    // Moves the check timer's clock on by ms and one nanosecond: "more than
    // the interval" is then passed.
    void pastInterval() { steadyNs += Analytics::checkIntervalMs * 1000000 + 1; }

    // Gives nullopt when no period is stored and throws when the stored text does not decode. It
    // reads through the service's own database object, so it runs behind the writes already queued
    // there.
    std::optional<CurrentAnalyticsPeriod> period()
    {
        const auto stored = database->getGlobal(Analytics::periodKey).wait();
        if (!stored)
            return std::nullopt;
        return json::parse(*stored).get<CurrentAnalyticsPeriod>();
    }

    void storePeriod(const CurrentAnalyticsPeriod& p)
    {
        database->setGlobal(Analytics::periodKey, json(p).dump()).wait();
    }

    // The reports the stand-in holds, by id.
    json reports() { return standin.control("GET", "reports"); }

    // The types of the events still stored, once what was recorded before
    // (fire and forget) has been written.
    std::vector<std::string> storedEvents()
    {
        // Without this wait the raw connection could read the table before a recordEvent that is
        // still queued has been written.
        settle();
        std::vector<std::string> types;
        for (const auto& row : raw.rows("SELECT type FROM analytics_event ORDER BY id"))
            types.push_back(*row[0]);
        return types;
    }

    // Returns once everything queued on the database before has run: a raw
    // connection may then change the file without meeting a lock.
    void settle() { database->getGlobal("settle").wait(); }

    // Returns once whatever the service queued on the database has run, and
    // the steps those queued in turn, three deep: a check that decided to
    // submit has then gathered and logged "Submitting analytics report".
    void settleDatabase()
    {
        // Used before checks that nothing was submitted: there is no event to wait for then, so
        // the steps that could lead to a submission have to be run through first.
        for (int i = 0; i < 3; ++i)
            database->getGlobal("settle").wait();
    }

    // Polls until pred holds, at most 20 s.
    template <typename P> bool eventually(P pred)
    {
        // The limit runs on the real steady clock, not on the rig's steadyNs, which moves only
        // when a test moves it.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!pred())
        {
            // The deadline is looked at only after pred has failed, so a condition that already
            // holds succeeds without a sleep.
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // makeUsers reads database, api and keys. They belong to the base class and are therefore
    // complete when this initialiser runs.
    std::shared_ptr<UserManager> users{makeUsers()};
    std::atomic<std::int64_t> wallMs{someTime.milliseconds};
    std::atomic<std::int64_t> steadyNs{0};
};

int submittingLines(LogLines& log)
{
    int count = 0;
    // rfind with position 0 matches only at the start of the line, so the phrase in the middle of
    // another message does not count. The comparison adds 1 or 0.
    for (const auto& line : log.all())
        count += line.rfind("INFO: Submitting analytics report ", 0) == 0;
    return count;
}

// The report files left in the private temporary folder under tmp.
std::vector<std::string> reportFiles(const std::filesystem::path& tmp)
{
    std::vector<std::string> found;
    const auto folder = tmp / ("gravelume-" + std::to_string(::getuid()));
    // The folder may never have been made, and directory_iterator would throw on a missing one; no
    // folder counts as no files left.
    if (std::filesystem::exists(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().find("analyticsReport") != std::string::npos)
                found.push_back(entry.path().string());
    return found;
}
} // namespace

//==============================================================================
TEST(Analytics, TheDocumentsAreCompactWithTheirKeysInOrder)
{
    AnalyticsReport report;
    report.reportId = parseUUID("0190a1b2-0000-7000-8000-000000000001");
    report.userId = parseUUID("0190a1b2-0000-7000-8000-0000000000aa");
    report.startTime = someTime;
    // One millisecond over a day, so the end shows up as 2024-05-02T10:00:00.001Z and a lost
    // millisecond part would be noticed.
    report.endTime = DateTime{someTime.milliseconds + dayMs + 1};
    // 4294967295 is the largest unsigned 32-bit value; it must come out as a positive number, not
    // as -1.
    report.itemEntries = {{revisionA, "loadCount", 3}, {revisionB, "usageTime", 4294967295u}};
    // The three forms of an event's data: text, none and empty. None leaves the "data" key out,
    // while an empty string keeps it as "". Data that is itself JSON stays a string, with its
    // quotes escaped.
    report.events = {{DateTime{someTime.milliseconds + 5}, "captureRejected", R"({"reason":"level"})"},
                     {DateTime{someTime.milliseconds + 6}, "sync", std::nullopt},
                     {DateTime{someTime.milliseconds + 7}, "empty", ""}};
    // The JSON library keeps object keys sorted, which is why endTime comes first and userId last,
    // whatever order the fields are set in. dump() without an indent adds no spaces.
    EXPECT_EQ(
        json(report).dump(),
        R"({"endTime":"2024-05-02T10:00:00.001Z","events":[)"
        R"({"data":"{\"reason\":\"level\"}","timestamp":"2024-05-01T10:00:00.005Z","type":"captureRejected"},)"
        R"({"timestamp":"2024-05-01T10:00:00.006Z","type":"sync"},)"
        R"({"data":"","timestamp":"2024-05-01T10:00:00.007Z","type":"empty"}],)"
        R"("itemEntries":[{"key":"loadCount","revision":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","value":3},)"
        R"({"key":"usageTime","revision":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","value":4294967295}],)"
        R"("reportId":"0190a1b2-0000-7000-8000-000000000001","schemaVersion":1,)"
        R"("startTime":"2024-05-01T10:00:00.000Z","userId":"0190a1b2-0000-7000-8000-0000000000aa"})");

    EXPECT_EQ(json(AnalyticsReport{}).dump(),
              R"({"endTime":"1970-01-01T00:00:00.000Z","events":[],"itemEntries":[],)"
              R"("reportId":"00000000-0000-0000-0000-000000000000","schemaVersion":1,)"
              R"("startTime":"1970-01-01T00:00:00.000Z","userId":"00000000-0000-0000-0000-000000000000"})");

    const CurrentAnalyticsPeriod period{report.reportId, report.userId, someTime};
    const std::string periodText = R"({"reportId":"0190a1b2-0000-7000-8000-000000000001",)"
                                   R"("startTime":"2024-05-01T10:00:00.000Z",)"
                                   R"("userId":"0190a1b2-0000-7000-8000-0000000000aa"})";
    EXPECT_EQ(json(period).dump(), periodText);
    EXPECT_EQ(json::parse(periodText).get<CurrentAnalyticsPeriod>(), period);

    // In the second case the user id "x" is no UUID either, yet the expected error is the one for
    // the time: the first bad field decides the message.
    const struct
    {
        const char* text;
        const char* error;
    } unreadable[] = {
        {R"({"reportId":"0190a1b2-0000-7000-8000-000000000001","startTime":"2024-05-01T10:00:00.000Z"})",
         "Missing field: userId"},
        {R"({"reportId":"0190a1b2-0000-7000-8000-000000000001","startTime":"yesterday","userId":"x"})",
         "DateTime parse failed"},
    };
    for (const auto& c : unreadable)
    {
        try
        {
            json::parse(c.text).get<CurrentAnalyticsPeriod>();
            ADD_FAILURE() << c.text;
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

//==============================================================================
TEST(Analytics, ACheckIsDueEvery300SecondsAndUsedUpEvenWhileDisconnected)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    auto old = *rig.period();
    // Two days old, so the period's age is never the reason for silence in the steps below; only
    // the check timer or the connection can be.
    old.startTime = DateTime{rig.wallMs - 2 * dayMs};
    rig.storePeriod(old);
    LogLines log;

    // Right after construction and up to exactly 300 s later: nothing, even
    // with an old period.
    analytics->periodicUpdate();
    // Exactly the interval, 300000 ms or 300000000000 ns. The comparison is strict, so this is not
    // yet due; the single nanosecond added further down makes it so.
    rig.steadyNs += Analytics::checkIntervalMs * 1000000;
    analytics->periodicUpdate();
    rig.settleDatabase();
    EXPECT_EQ(submittingLines(log), 0);

    // Due, but the client is not connected: the check is used up.
    rig.api->setBaseURL("http://127.0.0.1:" + std::to_string(backendTest::closedLoopbackPort()) + "/api/v1");
    // This request is made for its effect: its failure on the closed port is what turns
    // isConnected() false, and the successful one after the address is put back turns it true
    // again.
    EXPECT_EQ(rig.userOfClientToken(), std::nullopt);
    ASSERT_FALSE(rig.api->isConnected());
    rig.steadyNs += 1;
    analytics->periodicUpdate();
    rig.api->setBaseURL(rig.standin.baseUrl());
    EXPECT_EQ(rig.userOfClientToken(), "ann");
    ASSERT_TRUE(rig.api->isConnected());
    // The clock has not moved since the check made while disconnected. If that check had not used
    // up the interval, this call would submit.
    analytics->periodicUpdate();
    rig.settleDatabase();
    EXPECT_EQ(submittingLines(log), 0) << "the next check comes a whole interval later";

    rig.pastInterval();
    analytics->periodicUpdate();
    ASSERT_TRUE(rig.eventually([&] { return rig.reports().contains(old.reportId.toString()); }));
    EXPECT_TRUE(rig.eventually([&] { return rig.period()->reportId != old.reportId; }));
    EXPECT_EQ(submittingLines(log), 1);
}

TEST(Analytics, APeriodIsReportedOnceItIsADayOld)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    LogLines log;
    for (const std::int64_t age : {dayMs - 1, dayMs})
    {
        SCOPED_TRACE(age);
        // Set from the period's start rather than added up, so the second round is exactly one day
        // old. The check timer is moved past its interval in both rounds, which leaves the age as
        // the only difference.
        rig.wallMs = first.startTime.milliseconds + age;
        rig.pastInterval();
        analytics->periodicUpdate();
        if (age < dayMs)
        {
            rig.settleDatabase();
            EXPECT_EQ(submittingLines(log), 0);
            EXPECT_EQ(rig.period(), first);
        }
        else
        {
            ASSERT_TRUE(rig.eventually([&] { return rig.period() != first; }));
            EXPECT_TRUE(rig.reports().contains(first.reportId.toString()));
        }
    }
}

//==============================================================================
TEST(Analytics, ASuccessfulReportStartsTheNextPeriodAndKeepsWhatCameDuringTheUpload)
{
    testSupport::TempFolder tmp;
    // Set before the rig is built, so the report file is written under this folder and reportFiles
    // can look for leftovers there without meeting those of other processes.
    testSupport::ScopedEnvironment tmpdir("TMPDIR", tmp.path.string());
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();

    analytics->recordEvent("captureRejected", R"({"reason":"level"})");
    analytics->recordEvent("sync");
    analytics->recordItemLoad(revisionA);
    analytics->recordItemLoad(revisionA);
    // Waiting here also lets the events and loads recorded just before, which are not waited for,
    // reach the database ahead of the submission.
    rig.database->addToAnalyticsCounter({revisionB, "usageTime", 10}).wait();

    // The upload takes a while; what comes meanwhile belongs to the next report.
    rig.fault({{"path", "/api/v1/analytics/report/*"}, {"delayMs", 400}});
    rig.wallMs += dayMs;
    // Taken before the submission, while the clock stands still, so the expected text can name the
    // exact end time. The clock moves on only when the upload is under way.
    const auto endTime = rig.wallMs.load();
    LogLines log;
    auto submitted = analytics->submitReport();
    // The log line comes after the report's rows have been gathered. Recording earlier than this
    // could put "duringUpload" into the report.
    ASSERT_TRUE(rig.eventually([&] { return submittingLines(log) == 1; }));
    std::this_thread::sleep_for(100ms); // the upload is under way
    rig.wallMs += 1000;
    analytics->recordEvent("duringUpload");
    // The same counter that is being reported, on purpose: two loads are in the report and a third
    // arrives now, so a plain delete of the row after the upload would lose it.
    analytics->recordItemLoad(revisionA);
    submitted.wait();

    const auto report = rig.reports().at(first.reportId.toString());
    EXPECT_EQ(report.at("userId"), rig.ann.id);
    // Compared as parsed JSON, so the order of object keys does not matter, while the order of
    // events and item entries does.
    EXPECT_EQ(
        report.at("report"),
        json::parse(
            R"({"endTime":")" + qdx::core::formatDateTime(DateTime{endTime}) +
            R"(","events":[)"
            R"({"data":"{\"reason\":\"level\"}","timestamp":"2024-05-01T10:00:00.000Z","type":"captureRejected"},)"
            R"({"timestamp":"2024-05-01T10:00:00.000Z","type":"sync"}],)"
            R"("itemEntries":[{"key":"loadCount","revision":")" +
            revisionA.toString() + R"(","value":2},{"key":"usageTime","revision":")" + revisionB.toString() +
            R"(","value":10}],"reportId":")" + first.reportId.toString() +
            R"(","schemaVersion":1,"startTime":"2024-05-01T10:00:00.000Z","userId":")" + rig.ann.id +
            R"("})"));

    const auto next = rig.period();
    ASSERT_TRUE(next);
    EXPECT_NE(next->reportId, first.reportId);
    EXPECT_EQ(next->userId, parseUUID(rig.ann.id));
    // The next period may start at the report's end or up to the clock's present value, one second
    // later; the test accepts both.
    EXPECT_GE(next->startTime.milliseconds, endTime);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"duringUpload"});
    // Three loads less the two reported leave 1. The usageTime row of B, reported in full with 10,
    // is gone.
    EXPECT_EQ(rig.raw.rows("SELECT revision, key, value FROM library_item_analytics"),
              (storeTest::Rows{{revisionA.toString(), "loadCount", "1"}}));
    EXPECT_EQ(reportFiles(tmp.path), std::vector<std::string>{});
}

TEST(Analytics, AnEmptyReportStillGoesOut)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    // The clock has not moved since the period began: submitReport called directly does not wait
    // for the period to be a day old; that condition belongs to the periodic check.
    analytics->submitReport().wait();
    const auto report = rig.reports().at(first.reportId.toString()).at("report");
    EXPECT_EQ(report.at("events"), json::array());
    EXPECT_EQ(report.at("itemEntries"), json::array());
}

TEST(Analytics, AFailedSubmissionKeepsThePeriodAndTheRowsAndRemovesItsFile)
{
    testSupport::TempFolder tmp;
    testSupport::ScopedEnvironment tmpdir("TMPDIR", tmp.path.string());
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    analytics->recordEvent("kept");
    rig.wallMs += dayMs;

    // Through the periodic check: one ERROR line says why.
    LogLines log;
    // The status and the body both return in the expected log line, so the line shows the server's
    // own answer.
    rig.fault({{"path", "/api/v1/analytics/report/*"}, {"status", 500}, {"body", "oops"}});
    rig.pastInterval();
    analytics->periodicUpdate();
    ASSERT_TRUE(rig.eventually([&] { return !log.errors().empty(); }));
    EXPECT_EQ(log.errors().size(), 1u);
    // Only the beginning of the line is compared; rfind gives 0 when the line starts with this
    // text.
    EXPECT_EQ(
        log.errors()[0].rfind("ERROR: Error submitting analytics report: HTTPStatus 500: Internal Server "
                              "Error: Upload failed: oops",
                              0),
        0u)
        << log.errors()[0];
    EXPECT_EQ(rig.period(), first);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"kept"});
    EXPECT_EQ(reportFiles(tmp.path), std::vector<std::string>{});

    // A report file that cannot be written: nothing is uploaded.
    const std::string notAFolder = tmp.file("not-a-folder");
    tmp.write("not-a-folder", "x");
    {
        testSupport::ScopedEnvironment unwritable("TMPDIR", notAFolder);
        // Clears the log of the refused upload above. It went to the same report id, since the
        // period was kept, and would otherwise be found by the check below.
        rig.standin.control("DELETE", "requests");
        EXPECT_NE(storeTest::errorOf(analytics->submitReport()), "");
    }
    EXPECT_TRUE(rig.requests("analytics/report/" + first.reportId.toString()).empty());
    EXPECT_EQ(rig.period(), first);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"kept"});
}

TEST(Analytics, AReportSentAgainAfterAFailedPeriodStoreReplacesTheFirstUnderItsId)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    analytics->recordEvent("first");
    // The trigger is created over the raw connection, which could meet a lock while the event is
    // still being written.
    rig.settle();
    // Refuses only the period's key, so the upload itself goes through and the failure falls
    // between the accepted report and the stored next period.
    rig.raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON global_settings WHEN NEW.key = 'currentAnalyticsPeriod' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(storeTest::errorOf(analytics->submitReport()), "SQLConstraintViolationError: refused");
    EXPECT_EQ(rig.period(), first);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"first"})
        << "the reported rows stay with the period";

    rig.raw.exec("DROP TRIGGER refuse");
    analytics->recordEvent("second");
    analytics->submitReport().wait();
    const auto reports = rig.reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto& events = reports.at(first.reportId.toString()).at("report").at("events");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("type"), "first");
    EXPECT_EQ(events[1].at("type"), "second");
    EXPECT_NE(rig.period()->reportId, first.reportId);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{});
}

TEST(Analytics, OneSubmissionRunsAtATime)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    analytics->recordEvent("once");
    // The delay keeps the first submission running while the second call is made; without it the
    // first might be over by then and the second would rightly submit again.
    rig.fault({{"path", "/api/v1/analytics/report/*"}, {"delayMs", 300}});
    auto one = analytics->submitReport();
    auto two = analytics->submitReport();
    one.wait();
    two.wait();
    // Asks for two requests although one is expected, so the helper waits its full 5 s and a
    // second upload has time to appear in the log.
    EXPECT_EQ(rig.requestsOnceLogged("analytics/report/" + first.reportId.toString(), 2).size(), 1u);
    EXPECT_EQ(rig.reports().size(), 1u);
    EXPECT_NE(rig.period()->reportId, first.reportId);

    // Once it is over, the next call submits again (the new, empty period).
    analytics->submitReport().wait();
    EXPECT_EQ(rig.reports().size(), 2u);
}

TEST(Analytics, AServiceDestroyedDuringAnUploadDropsTheRestOfItsWork)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    analytics->recordEvent("kept");
    rig.fault({{"path", "/api/v1/analytics/report/*"}, {"delayMs", 400}});
    auto submitted = analytics->submitReport();
    // Well inside the 400 ms delay, so the service is destroyed while the reply is still
    // outstanding.
    std::this_thread::sleep_for(150ms);
    analytics.reset();
    // The caller's future ends with an error rather than staying open for good. The steps after
    // the upload do not run, so the period and the event are still there.
    EXPECT_EQ(storeTest::errorOf(std::move(submitted)), "Shutting down");
    EXPECT_EQ(rig.period(), first);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"kept"});
}

//==============================================================================
TEST(Analytics, ThePeriodFollowsTheUserLoggedIn)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto annsPeriod = *rig.period();
    EXPECT_EQ(annsPeriod.userId, parseUUID(rig.ann.id));
    EXPECT_EQ(annsPeriod.startTime, someTime);
    analytics->recordEvent("ann's");

    // The same user again: period and rows stay.
    rig.wallMs += 5000;
    ASSERT_TRUE(rig.users->logIn("ann", "pw-ann", "").wait());
    analytics->checkUser().wait();
    EXPECT_EQ(rig.period(), annsPeriod);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"ann's"});

    // Nobody: the period goes, the rows stay; a submission does nothing.
    rig.users->logOut().wait();
    analytics->checkUser().wait();
    EXPECT_EQ(rig.period(), std::nullopt);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"ann's"});
    analytics->recordEvent("nobody's");
    // Without a user there is no period to report. The call still completes without an error, as
    // wait() would throw it.
    analytics->submitReport().wait();
    EXPECT_EQ(rig.reports().size(), 0u);
    EXPECT_EQ(rig.storedEvents(), (std::vector<std::string>{"ann's", "nobody's"}));

    // Another user: a period of theirs, the earlier rows discarded.
    ASSERT_TRUE(rig.users->logIn("bob", "pw-bob", "").wait());
    analytics->checkUser().wait();
    const auto bobsPeriod = rig.period();
    ASSERT_TRUE(bobsPeriod);
    EXPECT_EQ(bobsPeriod->userId, parseUUID(rig.bob.id));
    EXPECT_NE(bobsPeriod->reportId, annsPeriod.reportId);
    EXPECT_EQ(bobsPeriod->startTime, DateTime{rig.wallMs});
    // Rows left by ann or by nobody must not go out in a report that carries bob's id.
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{});
}

TEST(Analytics, AStoredPeriodThatDoesNotDecodeIsReplaced)
{
    // Text that is no JSON, an object with a bad id and missing fields, and JSON of the wrong
    // kind.
    for (const char* stored : {"not json", R"({"reportId":"x"})", "[]"})
    {
        SCOPED_TRACE(stored);
        AnalyticsRig rig;
        auto analytics = rig.makeAnalytics();
        rig.database->setGlobal(Analytics::periodKey, stored).wait();
        analytics->submitReport().wait();
        EXPECT_EQ(rig.reports().size(), 0u) << "nothing is submitted until then";
        analytics->checkUser().wait();
        const auto period = rig.period();
        ASSERT_TRUE(period);
        EXPECT_EQ(period->userId, parseUUID(rig.ann.id));
    }
}

TEST(Analytics, LoggingOutDuringAnUploadLeavesNoPeriodAndTakesTheReportedRows)
{
    AnalyticsRig rig;
    auto analytics = rig.makeAnalytics();
    analytics->checkUser().wait();
    const auto first = *rig.period();
    analytics->recordEvent("reported");
    rig.fault({{"path", "/api/v1/analytics/report/*"}, {"delayMs", 400}});
    auto submitted = analytics->submitReport();
    // Long enough for the rows to be gathered and short enough to log out before the delayed
    // reply, so "afterwards" is not part of the report.
    std::this_thread::sleep_for(150ms);
    rig.users->logOut().wait();
    analytics->recordEvent("afterwards");
    submitted.wait();

    EXPECT_TRUE(rig.reports().contains(first.reportId.toString()));
    // checkUser is not called after the logout, so the finished upload must not itself store a
    // next period for the user who has left.
    EXPECT_EQ(rig.period(), std::nullopt);
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{"afterwards"});
}

//==============================================================================
// The worker: records uniquely tagged events and submits reports until it is
// killed. It prints "ack <tag>" once an event is stored.
TEST(AnalyticsCrash, DISABLED_WorkerRecordsAndReportsUntilKilled)
{
    const std::string folder = storeTest::workerSetting("GRAVELUME_ANALYTICS_WORKER_FOLDER");
    const std::string backend = storeTest::workerSetting("GRAVELUME_ANALYTICS_WORKER_BACKEND");
    const int run = std::stoi(storeTest::workerSetting("GRAVELUME_ANALYTICS_WORKER_RUN"));
    ASSERT_FALSE(folder.empty());
    auto database = accountTest::openMigrated(folder + "/gravelume.db");
    auto api = std::make_shared<backendAPI::BackendAPI>(backend, "GravelumeClient/v2.3.1");
    auto users = std::make_shared<UserManager>(database, api, TokenProtection(folder + "/keys"));
    // No password is passed: the worker takes up the login that the parent's rig left in the same
    // database, and needs the same key folder to do so.
    ASSERT_TRUE(users->refreshUserAuth().wait());
    Analytics analytics(database, api, users);
    analytics.checkUser().wait();
    std::printf("ready\n");
    // Output to a pipe is buffered, and a killed process loses what it has not flushed; the parent
    // would then miss lines for events that are stored.
    std::fflush(stdout);

    // Seeded with the run's number, so each run has its own fixed pattern of submissions and only
    // the moment of the kill is left to chance.
    std::mt19937 random(static_cast<unsigned>(run));
    std::vector<Future<void>> submissions;
    for (int n = 0;; ++n)
    {
        // Unique across all runs, for example "3-17" for the eighteenth event of run 3, so the
        // parent can count each event in the reports.
        const std::string tag = std::to_string(run) + "-" + std::to_string(n);
        analytics.recordEvent("crashTest", tag);
        database->getGlobal("settle").wait(); // the event is stored once this has run
        std::printf("ack %s\n", tag.c_str());
        std::fflush(stdout);
        if (random() % 3 == 0)
            submissions.push_back(analytics.submitReport());
        if (submissions.size() >= 4)
        {
            // A failed submission is no failure here, so its error is dropped. Waiting after every
            // fourth one keeps them from piling up.
            for (auto& submission : submissions)
                storeTest::errorOf(std::move(submission));
            submissions.clear();
        }
    }
}

TEST(AnalyticsCrash, EveryStoredEventReachesExactlyOneReportAcrossKills)
{
    testSupport::TempFolder tmp;
    testSupport::ScopedEnvironment tmpdir("TMPDIR", tmp.path.string());
    AnalyticsRig rig;
    {
        // Stores ann's period for the workers to use. The service is gone at the end of this
        // block, so it does not submit alongside them.
        auto analytics = rig.makeAnalytics();
        analytics->checkUser().wait();
    }
    const int runs = testSupport::soakRounds(10, 30);
    std::mt19937 random(std::random_device{}());
    std::set<std::string> acknowledged;
    for (int run = 1; run <= runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        storeTest::WorkerProcess worker("AnalyticsCrash.DISABLED_WorkerRecordsAndReportsUntilKilled",
                                        {{"GRAVELUME_ANALYTICS_WORKER_FOLDER", rig.folder.path.string()},
                                         {"GRAVELUME_ANALYTICS_WORKER_BACKEND", rig.standin.baseUrl()},
                                         {"GRAVELUME_ANALYTICS_WORKER_RUN", std::to_string(run)}});
        // The random time starts only after this line, so a slow start of the process does not use
        // it up before any event is recorded.
        ASSERT_TRUE(worker.collect(60s, "ready")) << "the worker did not start";
        worker.collect(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
        worker.kill();
        // "ack 3-17" gives the tag "3-17". An event stored just before the kill may lack its line;
        // it is not looked for among the lost, but still counts if reported twice.
        for (const auto& line : worker.lines())
            if (line.rfind("ack ", 0) == 0)
                acknowledged.insert(line.substr(4));
    }

    // A last report from a process of its own, which nobody kills.
    auto analytics = rig.makeAnalytics();
    // Collects what the killed runs left stored. If the last kill fell between an accepted report
    // and its next period, the report goes out again under its old id and replaces the first.
    analytics->submitReport().wait();
    EXPECT_EQ(rig.storedEvents(), std::vector<std::string>{});

    std::map<std::string, int> reported;
    int reports = 0;
    const auto held = rig.reports();
    for (const auto& [id, entry] : held.items())
    {
        ++reports;
        for (const auto& event : entry.at("report").at("events"))
            ++reported[event.at("data").get<std::string>()];
    }
    std::size_t lost = 0, duplicated = 0;
    for (const auto& tag : acknowledged)
    {
        if (reported.count(tag) == 0)
        {
            ADD_FAILURE() << "lost: " << tag;
            ++lost;
        }
    }
    // Goes over every reported tag, not only the acknowledged ones, so a repeated event is found
    // even if its worker died before printing it.
    for (const auto& [tag, count] : reported)
    {
        if (count > 1)
        {
            ADD_FAILURE() << "reported " << count << " times: " << tag;
            ++duplicated;
        }
    }
    std::cout << "FIGURE kill9-analytics: " << runs << " runs, " << acknowledged.size() << " events, " << lost
              << " lost, " << duplicated << " duplicated" << std::endl;
    // A guard against a run that proves nothing: with 10 runs, 10 / 3 is 3, so at least 4 reports
    // are needed.
    EXPECT_GT(reports, runs / 3) << "the kills should land among reports";
    EXPECT_GT(acknowledged.size(), static_cast<std::size_t>(runs));
}

} // namespace analyticsTest

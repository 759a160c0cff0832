#pragma once

// Analytics: counts how the program is used and sends the counts to the
// backend once a day.
//
// Events and per-revision counters go to the database's analytics tables
// (services/store/analyticsStorage.h) whoever is logged in. They are grouped
// into report periods: a period belongs to one user, starts when that user is
// first seen and ends when its report has been uploaded, at the first check
// after it is 24 hours old. The period lives in the settings global
// "currentAnalyticsPeriod", so it survives restarts.
//
// Nothing is lost or reported twice across failures and kills:
//  - after an upload, the rows that went into the report are removed and the
//    next period is stored in one transaction, so events recorded while the
//    report was uploading stay for the next one;
//  - until that transaction commits, the stored period (and with it the
//    report id) stays, so a retry uploads under the same id a report that
//    holds everything so far, and the backend keeps one report per id;
//  - a new period that discards unreported rows (another user, nobody logged
//    in before) is stored in the same transaction that empties the tables.
// One submission runs at a time: a submitReport while one is running gets
// that one's outcome. The report's temporary file is removed whatever the
// upload's outcome.
//
// Lifetime: the chains' steps run through a LifetimeGuard, so a chain that
// comes back after the service is gone does nothing (it fails with
// "Shutting down"); destruction waits only for a step that is running.
//
// Threads: recordEvent, recordItemLoad, checkUser and submitReport from any
// thread; periodicUpdate from one thread (the service container's timer).

#include "core/dateTime.h"
#include "core/future.h"
#include "core/intervalTimer.h"
#include "core/lifetimeGuard.h"
#include "core/uuid.h"
#include "services/store/analyticsStorage.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace backendAPI
{
class BackendAPI;
}
class LocalDatabase;
class UserManager;

// The period that the next report covers. Stored as compact JSON with the
// keys "reportId", "startTime", "userId" (in that order).
struct CurrentAnalyticsPeriod
{
    qdx::core::UUID reportId; // the id of the report this period will produce
    qdx::core::UUID userId;
    qdx::core::DateTime startTime;

    friend bool operator==(const CurrentAnalyticsPeriod&, const CurrentAnalyticsPeriod&) = default;
};

void to_json(nlohmann::json& j, const CurrentAnalyticsPeriod& period);
// All three keys required: "Missing field: <key>", "DateTime parse failed".
void from_json(const nlohmann::json& j, CurrentAnalyticsPeriod& period);

// The document sent to the backend. Its JSON is compact with every object's
// keys in ascending byte order; an event without data has no "data" key.
struct AnalyticsReport
{
    std::uint32_t schemaVersion = 1;
    qdx::core::UUID reportId;
    qdx::core::UUID userId;
    qdx::core::DateTime startTime;
    qdx::core::DateTime endTime;
    std::vector<LibraryItemAnalyticsEntry> itemEntries;
    std::vector<AnalyticsEvent> events;
};

void to_json(nlohmann::json& j, const AnalyticsReport& report);

class Analytics
{
public:
    // The wall clock that stamps events, periods and reports.
    using SystemClock = std::function<qdx::core::DateTime()>;

    static constexpr std::int64_t checkIntervalMs = 300000;
    static constexpr std::int64_t reportPeriodMs = 86400000;
    static constexpr const char* periodKey = "currentAnalyticsPeriod";

    // Stores its arguments and starts the check timer: the first check is due
    // checkIntervalMs after construction. Empty clocks are the system's; tests
    // pass their own.
    Analytics(std::shared_ptr<LocalDatabase> database, std::shared_ptr<backendAPI::BackendAPI> api,
              std::shared_ptr<UserManager> users, SystemClock now = {},
              qdx::core::IntervalTimer::Clock timerClock = {});
    ~Analytics();

    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Fire and forget: a failure is logged as an unobserved future error.
    void recordEvent(std::string type, std::optional<std::string> data = std::nullopt);
    void recordItemLoad(const qdx::core::UUID& revision);

    // Makes sure the stored period belongs to the user now logged in: with
    // none stored (or one that does not decode), nobody logged in, or another
    // user's, a new period starts. Fails when the global cannot be read.
    future::detail::Future<void> checkUser();

    // The periodic check, called every second: at most every checkIntervalMs
    // (the timer is asked first, so a due check is used up even when the
    // client is not connected), a period at least reportPeriodMs old is
    // submitted. Failures end in one ERROR line.
    void periodicUpdate();

    // Uploads the report of the stored period and starts the next period.
    // Does nothing when nobody is logged in or no period is stored.
    future::detail::Future<void> submitReport();

private:
    struct Submission;

    qdx::core::DateTime now() const;
    future::detail::Future<void> runSubmission();
    future::detail::Future<void> uploadReport(const qdx::core::UUID& user,
                                              const CurrentAnalyticsPeriod& period,
                                              GatheredAnalytics gathered);
    future::detail::Future<void> startNewReportPeriod();
    CurrentAnalyticsPeriod newPeriod(const qdx::core::UUID& user);

    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<UserManager> users;
    SystemClock clock;
    qdx::core::IntervalTimer checkTimer;
    qdx::core::UUIDv7Generator reportIds;
    // The running submission and whoever waits for it.
    std::shared_ptr<Submission> submission;

    // Closed first thing in the destructor, before anything the chains use goes.
    qdx::core::LifetimeGuard guard;
};

/*
 * Gathers usage records into a report, uploads it and then swaps the stored period for a fresh
 * one. The path runs from periodicUpdate, or a direct submitReport, through runSubmission, which
 * reads the period and then the recorded rows, to uploadReport, which sends them as a JSON file.
 * Only after a successful upload are those rows removed and the next period stored. checkUser must
 * have stored a period before there is anything to submit. Callers of submitReport share one
 * running submission through a mutex-guarded list, while the asynchronous steps that use the
 * service pass through the lifetime guard.
 */
#include "services/account/analytics.h"

#include "core/json.h"
#include "core/localData.h"
#include "core/logging.h"
#include "core/tempFiles.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/store/localDatabase.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

using future::detail::Future;
using nlohmann::json;
using qdx::core::DateTime;
using qdx::core::UUID;

//==============================================================================
void to_json(json& j, const CurrentAnalyticsPeriod& period)
{
    j = json{{"reportId", period.reportId}, {"startTime", period.startTime}, {"userId", period.userId}};
}

void from_json(const json& j, CurrentAnalyticsPeriod& period)
{
    // Decoded into a local first, so a missing or malformed field throws before the caller's
    // period has been touched.
    CurrentAnalyticsPeriod read;
    read.reportId = qdx::core::getRequiredField<UUID>(j, "reportId");
    read.startTime = qdx::core::getRequiredField<DateTime>(j, "startTime");
    read.userId = qdx::core::getRequiredField<UUID>(j, "userId");
    period = read;
}

void to_json(json& j, const AnalyticsReport& report)
{
    // Both lists start as explicit arrays because a default json value is null: a report without
    // entries or events then carries [] rather than null.
    json entries = json::array();
    for (const auto& entry : report.itemEntries)
        entries.push_back({{"key", entry.key}, {"revision", entry.revision}, {"value", entry.value}});
    json events = json::array();
    for (const auto& event : report.events)
    {
        json e{{"timestamp", event.timestamp}, {"type", event.type}};
        if (event.data)
            e["data"] = *event.data;
        events.push_back(std::move(e));
    }
    // nlohmann::json keeps object keys sorted, which is the order the backend expects.
    j = json{{"endTime", report.endTime},
             {"events", std::move(events)},
             {"itemEntries", std::move(entries)},
             {"reportId", report.reportId},
             {"schemaVersion", report.schemaVersion},
             {"startTime", report.startTime},
             {"userId", report.userId}};
}

namespace
{
// The stored period, or none for an absent global and for any text that does
// not decode: such a period is replaced at the next checkUser.
std::optional<CurrentAnalyticsPeriod> decodePeriod(const std::optional<std::string>& stored)
{
    if (!stored)
        return std::nullopt;
    try
    {
        return json::parse(*stored).get<CurrentAnalyticsPeriod>();
    }
    catch (const std::exception&)
    {
        // No error reaches the callers: checkUser reads none as a reason to start a period, while
        // periodicUpdate and runSubmission simply finish without submitting.
        return std::nullopt;
    }
}

// Inverse of decodePeriod. dump without an indent gives the compact single-line form.
std::string encodePeriod(const CurrentAnalyticsPeriod& period)
{
    return json(period).dump();
}

// Rethrows the error to learn its type, since an exception_ptr cannot be inspected directly. The
// pointer must not be null. periodicUpdate uses the answer to keep an ordinary shutdown out of the
// error log.
bool isOwnerGone(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const qdx::core::OwnerGone&)
    {
        return true;
    }
    catch (...)
    {
        return false;
    }
}
} // namespace

//==============================================================================
// Whoever waits for the running submission; empty while none runs.
struct Analytics::Submission
{
    // Guards waiters; held only while the list is changed or counted, not while a waiter is
    // resolved.
    std::mutex mutex;
    // Doubles as the running flag: the caller that starts a submission has its own entry here, so
    // the list is not empty until the outcome is handed out.
    std::vector<future::detail::Promise<void>> waiters;
};

// An empty system clock is replaced here, so now() can call clock without a test. The submission
// state is shared rather than owned outright because the completion step in submitReport keeps its
// own reference and may run after this object is gone.
Analytics::Analytics(std::shared_ptr<LocalDatabase> db, std::shared_ptr<backendAPI::BackendAPI> client,
                     std::shared_ptr<UserManager> userManager, SystemClock systemClock,
                     qdx::core::IntervalTimer::Clock timerClock)
    : database(std::move(db)), api(std::move(client)), users(std::move(userManager)),
      clock(systemClock ? std::move(systemClock) : SystemClock(qdx::core::currentDateTime)),
      checkTimer(checkIntervalMs, std::move(timerClock)), submission(std::make_shared<Submission>())
{
}

Analytics::~Analytics()
{
    guard.close();
}

DateTime Analytics::now() const
{
    return clock();
}

// The braces fill the fields in declaration order: report id, user, start time. The first two have
// the same type, so reordering them in the struct would still compile and silently swap them.
CurrentAnalyticsPeriod Analytics::newPeriod(const UUID& user)
{
    return {reportIds.generate(), user, now()};
}

//==============================================================================
void Analytics::recordEvent(std::string type, std::optional<std::string> data)
{
    // The time is taken at the call, so the event carries the moment it was recorded even if the
    // database gets to it later.
    database->insertAnalyticsGeneralEvent({now(), std::move(type), std::move(data)});
}

void Analytics::recordItemLoad(const UUID& revision)
{
    database->addToAnalyticsCounter({revision, "loadCount", 1});
}

//==============================================================================
Future<void> Analytics::checkUser()
{
    // The user is fixed before the read begins, and the comparison below uses this value. If a new
    // period is needed, startNewReportPeriod asks again and so works with whoever is logged in by
    // then.
    const auto user = users->tryGetCurrentUserId();
    return database->getGlobal(periodKey).then(
        [this, alive = guard.ref(), user](std::optional<std::string> stored)
        {
            // The inner lambda borrows stored and user by reference, so it has to run within this
            // call; the guard's reference itself is held by value because this step comes later
            // than checkUser's return.
            return alive(
                [&]() -> Future<void>
                {
                    const auto period = decodePeriod(stored);
                    // With nobody logged in this also leads to startNewReportPeriod, which then
                    // clears the stored period. A period that already belongs to the user is left
                    // alone, so repeated calls do not restart its 24 hours.
                    if (!period || !user || period->userId != *user)
                        return startNewReportPeriod();
                    return future::detail::makeResolvedFuture();
                });
        });
}

Future<void> Analytics::startNewReportPeriod()
{
    const auto user = users->tryGetCurrentUserId();
    if (!user)
        return database->clearGlobal(periodKey); // the tables stay for whoever logs in next
    // The new period and the emptied tables in one transaction: neither can
    // stand without the other.
    return database->clearAnalytics({{periodKey, encodePeriod(newPeriod(*user))}})
        .then([] { LOG_INFO("Starting new analytics report period"); });
}

//==============================================================================
void Analytics::periodicUpdate()
{
    // Asked first: a due answer restarts the interval whatever follows.
    if (!checkTimer.shouldRun() || !api->isConnected())
        return;
    // Nobody waits for this chain, so the handler at its end is where read and submission failures
    // surface. A failed attempt leaves the period stored, and a later due check tries again.
    database->getGlobal(periodKey)
        .then(
            [this, alive = guard.ref()](std::optional<std::string> stored)
            {
                return alive(
                    [&]() -> Future<void>
                    {
                        const auto period = decodePeriod(stored);
                        // Measured from the period's start: one that began at 1000000 ms is
                        // submitted by the first due check at or after 87400000 ms. A check at
                        // 87399999 ms still leaves it running.
                        if (period && now().milliseconds - period->startTime.milliseconds >= reportPeriodMs)
                            return submitReport();
                        return future::detail::makeResolvedFuture();
                    });
            })
        .catchError(
            [](std::exception_ptr error)
            {
                // A chain cut off by the service's destruction ends in OwnerGone, which is
                // expected at shutdown and not worth an error line.
                if (!isOwnerGone(error))
                    LOG_ERROR(
                        "Error submitting analytics report: " << future::detail::exceptionMessage(error));
            });
}

// Starts a submission or joins the running one. Each caller gets a future of its own, and all of
// them are settled together by the continuation attached below.
Future<void> Analytics::submitReport()
{
    auto joined = future::detail::makePromise<void>();
    {
        std::lock_guard lock(submission->mutex);
        submission->waiters.push_back(joined.promise);
        // Adding and counting happen under one lock, so just one caller sees a size of 1 and goes
        // on to start the work. A second caller makes it 2 and returns with its future pending.
        if (submission->waiters.size() > 1)
            return std::move(joined.future); // one is running: its outcome is this one's
    }

    Future<void> running;
    // An exception thrown before a future exists is turned into a rejected one. Were it to escape,
    // the waiters would never be cleared, and later calls would join a submission that is not
    // running.
    if (auto error = future::detail::errorOf([&] { running = runSubmission(); }))
    {
        auto failed = future::detail::makePromise<void>();
        failed.promise.reject(std::move(error));
        running = std::move(failed.future);
    }
    // Captures the shared state and not this, so the waiters are settled even when the service has
    // been destroyed in the meantime.
    future::detail::attachContinuation(running,
                                       [state = submission](future::detail::Result<void>&& outcome)
                                       {
                                           std::vector<future::detail::Promise<void>> waiting;
                                           {
                                               std::lock_guard lock(state->mutex);
                                               // Emptying the list ends the submission: the next
                                               // submitReport starts a new one. The waiters are
                                               // resolved after the lock is released, because a
                                               // continuation of theirs may call submitReport,
                                               // which takes the same mutex.
                                               waiting.swap(state->waiters);
                                           }
                                           for (const auto& waiter : waiting)
                                               waiter.resolve(future::detail::Result<void>(outcome));
                                       });
    return std::move(joined.future);
}

// Reads the period first and gathers the rows second, ending quietly if there is no user or no
// period. The user found here is the one named in the report; uploadReport looks the user up again
// for the next period.
Future<void> Analytics::runSubmission()
{
    const auto user = users->tryGetCurrentUserId();
    if (!user)
        return future::detail::makeResolvedFuture();
    return database->getGlobal(periodKey).then(
        [this, alive = guard.ref(), user = *user](std::optional<std::string> stored)
        {
            return alive(
                [&]() -> Future<void>
                {
                    const auto period = decodePeriod(stored);
                    if (!period)
                        return future::detail::makeResolvedFuture();
                    // The next step runs later, when this one's locals are gone, so it takes the
                    // guard reference, user and period by value.
                    return database->gatherAnalytics().then(
                        [this, alive, user, period = *period](GatheredAnalytics gathered)
                        { return alive([&] { return uploadReport(user, period, std::move(gathered)); }); });
                });
        });
}

Future<void> Analytics::uploadReport(const UUID& user, const CurrentAnalyticsPeriod& period,
                                     GatheredAnalytics gathered)
{
    AnalyticsReport report;
    report.reportId = period.reportId;
    report.userId = user;
    report.startTime = period.startTime;
    report.endTime = now();
    // Copied, not moved: gathered is needed whole after the upload to tell the database which rows
    // to remove.
    report.itemEntries = gathered.itemEntries;
    report.events = gathered.events;
    LOG_INFO("Submitting analytics report " << report.reportId.toString());

    // Every write is checked: a short report never goes out as a whole one.
    LocalDataTempRef file(qdx::core::writeTextToTempFile("analyticsReport", json(report).dump()));
    // Kept separately because file is moved into the upload call, and the failure handler still
    // needs to know what to delete.
    const std::string path = file.path;
    return api->uploadAnalyticsReport(report.reportId, std::move(file), "application/json")
        .transformError(
            [path](const std::exception_ptr&)
            {
                // Removed whatever became of the upload (a client shutting
                // down drops the file unread); one already gone is fine. The
                // error passes on unchanged.
                std::error_code ignored;
                // The error_code overload does not throw when removal fails, so a file problem
                // cannot take the place of the upload error.
                std::filesystem::remove(path, ignored);
            })
        .then(
            [this, alive = guard.ref(), gathered = std::move(gathered)](LocalDataTempRef uploaded) mutable
            {
                // Done outside the guard, so the uploaded file is removed even when the service is
                // gone and the database step no longer runs.
                uploaded.removeTempFile();
                return alive(
                    [&]() -> Future<void>
                    {
                        // What was reported goes, with the next period, in one
                        // transaction; rows recorded meanwhile stay for it.
                        const auto current = users->tryGetCurrentUserId();
                        // Asked again because the user may have changed during the upload. The
                        // next period belongs to whoever is logged in now, not to the user of the
                        // report just sent.
                        if (!current)
                        {
                            // Logged out while uploading: no period until
                            // someone logs in again.
                            return database->removeGatheredAnalytics(std::move(gathered),
                                                                     {{periodKey, std::nullopt}});
                        }
                        return database
                            ->removeGatheredAnalytics(std::move(gathered),
                                                      {{periodKey, encodePeriod(newPeriod(*current))}})
                            .then([] { LOG_INFO("Starting new analytics report period"); });
                    });
            });
}

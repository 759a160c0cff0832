#include "captureQueueRig.h"

#include "core/dateTime.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <regex>

namespace captureQueueManagerTest
{
using namespace captureQueueTests;

namespace
{
// Nobody listens on port 1 of loopback: every request is refused at once.
const std::string nowhere = "http://127.0.0.1:1/api/v1";

// Without a token the client counts itself disconnected.
std::shared_ptr<backendAPI::BackendAPI> disconnectedBackend()
{
    return std::make_shared<backendAPI::BackendAPI>(nowhere, "GravelumeTest/1");
}

// Searching backwards from position 0 can match only at the start of the line, so this is a prefix
// test that does not scan the whole text.
std::vector<std::string> linesStartingWith(testSupport::LogLines& log, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : log.all())
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// Null when no view has the id. Otherwise the pointer leads into the caller's list and is not a
// copy.
const CaptureQueueManager::JobView* viewOf(const CaptureQueueManager::JobViews& views, const UUID& id)
{
    for (const auto& view : views)
        if (view.id == id)
            return &view;
    return nullptr;
}

// A blob on the stand-in only; its hash.
std::string remoteBlob(Rig& rig, const std::string& bytes)
{
    const auto seeded =
        rig.standin.control("POST", "seed", {{"blob", {{{"bucketId", "captureResult"}, {"data", bytes}}}}});
    return seeded.at("blob").at(0).at("contentHash").get<std::string>();
}
} // namespace

//==============================================================================
// Ticks

TEST(CaptureQueueManager, TheFirstTickSynchronisesAndLaterOnesRebuildTheViewsUntilTheIntervalHasPassed)
{
    Rig rig;
    auto& manager = *rig.manager;

    manager.periodicUpdate();
    manager.drain();
    EXPECT_EQ(manager.syncsTriggered(), 1);
    EXPECT_EQ(rig.requests("GET", "jobs", 1), 1u);

    // Not due until more than 30 s have passed since that first sync.
    for (const std::int64_t seconds : {1, 15, 30})
    {
        // Seconds to nanoseconds. The last round sits exactly on the 30 s limit, which must still
        // count as not due.
        rig.steadyNs = seconds * 1'000'000'000;
        manager.periodicUpdate();
    }
    manager.drain();
    EXPECT_EQ(manager.syncsTriggered(), 1);
    // Each of the three ticks that were not due became an update, which sends no list request.
    EXPECT_EQ(manager.updatesTriggered(), 3);
    EXPECT_EQ(rig.requests("GET", "jobs", 1), 1u);

    // One millisecond past the limit, measured from the first sync and not from the updates in
    // between.
    rig.steadyNs = 30'001'000'000;
    manager.periodicUpdate();
    manager.drain();
    EXPECT_EQ(manager.syncsTriggered(), 2);
    EXPECT_EQ(rig.requests("GET", "jobs", 2), 2u);
}

// The backend refusing the list, cutting its reply off or being gone ends
// that attempt with one line that names the reason and its source; the next
// due tick tries again.
TEST(CaptureQueueManager, AFailedSyncIsLoggedWithItsReasonAndTheNextDueTickTriesAgain)
{
    struct Case
    {
        const char* name;
        nlohmann::json fault; // null: the stand-in is stopped
        std::string reason;   // part of the logged text
    };
    const std::vector<Case> cases = {
        {"refused", {{"method", "GET"}, {"path", "/api/v1/jobs"}, {"status", 409}, {"body", "busy"}}, "409"},
        {"cut off", {{"method", "GET"}, {"path", "/api/v1/jobs"}, {"cutAfterBytes", 0}}, "getJSON failed"},
        {"gone", nullptr, "CONNECTION_FAILURE"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.fault.is_null())
            rig.standin.stop();
        else
            rig.standin.control("POST", "faults", c.fault);

        testSupport::LogLines log;
        rig.manager->periodicUpdate();
        rig.manager->drain();
        auto failures = linesStartingWith(log, "ERROR: CaptureQueueManager: sync failed: ");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.reason), std::string::npos) << failures[0];
        // The line has to end with the source position in brackets, such as
        // (captureQueueManager.cpp:123); the number is left open so that edits to that file do not
        // break the test.
        EXPECT_TRUE(std::regex_search(failures[0], std::regex(R"( \(captureQueueManager\.cpp:\d+\)$)")))
            << failures[0];
        if (c.fault.is_null())
            continue;

        // The client counts itself disconnected after a failed request until
        // its next good reply (the container's connection check gives one).
        rig.backend->getCurrentUser().wait();
        rig.steadyNs = 31'000'000'000;
        rig.manager->periodicUpdate();
        rig.manager->drain();
        EXPECT_EQ(rig.manager->syncsTriggered(), 2);
        EXPECT_EQ(rig.requests("GET", "jobs", 2), 2u);
        EXPECT_EQ(linesStartingWith(log, "ERROR: CaptureQueueManager: sync failed: ").size(), 1u);
    }
}

//==============================================================================
// Mutations

TEST(CaptureQueueManager, AddStoresTheJobPublishesItsViewAndSynchronisesNext)
{
    Rig rig;
    auto& manager = *rig.manager;
    std::vector<std::size_t> published;
    // Records the list's size at each announcement, which shows both how often onChange ran and
    // that the new job was already readable then.
    manager.onChange = [&] { published.push_back(manager.getJobViews().size()); };

    const CaptureParameters parameters = parametersNamed("Plexi");
    manager.add({idOf(1), hashOf('b'), parameters, rig.user, 1'234'567});
    manager.drain();

    const auto row = rig.row(idOf(1));
    ASSERT_TRUE(row.has_value());
    // A whole expected row is compared, so a field that add fills in by surprise fails as well.
    // Both times come from the creation time passed in, not from the clock.
    CaptureJob expected;
    expected.id = idOf(1);
    expected.versionCounter = 1;
    expected.createdBy = rig.user;
    expected.updatedBy = rig.user;
    expected.createdAt = DateTime{1'234'567};
    expected.updatedAt = DateTime{1'234'567};
    expected.parameters = captureParametersToText(parameters);
    expected.inputBlobHash = hashOf('b');
    expected.state = RemoteCaptureJobState::QUEUED;
    expected.progress = 0.0f;
    EXPECT_EQ(*row, expected);

    // One announcement of one view: the sync behind the add did not announce the same list again.
    EXPECT_EQ(published, std::vector<std::size_t>{1});
    const auto views = manager.getJobViews();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].name, "Plexi");
    EXPECT_EQ(views[0].type, CaptureParameters::Type::AmpAndCab);
    EXPECT_EQ(views[0].status, JobStatus::WaitingToUpload);
    // The synchronisation ran right behind, as its own task.
    EXPECT_EQ(manager.syncsTriggered(), 1);
    EXPECT_EQ(rig.requests("GET", "jobs", 1), 1u);
}

// approve and reject both hide the job; a second call finds it hidden and
// neither writes nor synchronises.
TEST(CaptureQueueManager, HidingAJobTwiceWritesOnceAndSynchronisesOnce)
{
    const std::vector<std::pair<const char*, std::function<void(CaptureQueueManager&, const UUID&)>>> operations = {
        {"approve", [](CaptureQueueManager& m, const UUID& id) { m.approve(id); }},
        {"reject", [](CaptureQueueManager& m, const UUID& id) { m.reject(id, "sounds thin"); }},
    };
    for (const auto& [name, hide] : operations)
    {
        SCOPED_TRACE(name);
        Rig rig;
        rig.store_(rig.job(1));
        // The view has to be published first; otherwise the empty list at the end would prove
        // nothing.
        rig.manager->triggerUpdate();
        rig.manager->drain();
        ASSERT_EQ(rig.manager->getJobViews().size(), 1u);

        hide(*rig.manager, idOf(1));
        rig.manager->drain();
        hide(*rig.manager, idOf(1));
        rig.manager->drain();

        const auto row = rig.row(idOf(1));
        ASSERT_TRUE(row.has_value());
        EXPECT_TRUE(row->hidden);
        // The first store gives version 1 and the first hide version 2; a second write would have
        // left 3.
        EXPECT_EQ(row->versionCounter, 2);
        EXPECT_EQ(rig.manager->syncsTriggered(), 1);
        EXPECT_TRUE(rig.manager->getJobViews().empty());
    }
}

// A cancel sets a flag on the row: unlike a hidden job, a cancelled one stays in the list. The
// second call finds the flag set and adds neither a version nor a sync.
TEST(CaptureQueueManager, CancellingMarksTheJobOnceAndItsViewShowsIt)
{
    Rig rig;
    rig.store_(rig.job(1));
    rig.manager->cancel(idOf(1));
    rig.manager->drain();
    rig.manager->cancel(idOf(1));
    rig.manager->drain();

    const auto row = rig.row(idOf(1));
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->cancelled);
    EXPECT_EQ(row->versionCounter, 2);
    EXPECT_EQ(rig.manager->syncsTriggered(), 1);
    const auto views = rig.manager->getJobViews();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views[0].cancelled);
}

// The restart's time is later than the backend's ERROR, so the sync that
// follows keeps the job QUEUED here and sends QUEUED to the backend.
TEST(CaptureQueueManager, ARestartedJobIsQueuedAgainAndHoldsAgainstTheBackendsOlderError)
{
    Rig rig;
    const std::int64_t failedAt = 1'700'000'000'000;
    CaptureJob job = rig.job(1, RemoteCaptureJobState::ERROR);
    // Both sides start with the same failure at the same time, so that the restart's later time is
    // what decides which state wins.
    rig.createRemote(job);
    rig.setRemote(job.id, {{"state", "ERROR"}, {"updatedAt", qdx::core::formatDateTime(DateTime{failedAt})}});
    job.updatedAt = DateTime{failedAt};
    // Leftovers of the failed run, filled in so that the checks below show the restart clearing
    // each of them.
    job.progress = 80.0f;
    job.estimatedStartSeconds = 5;
    job.estimatedCompletionSeconds = 50;
    job.cancelled = true;
    rig.store_(job);

    // One hour later, in milliseconds. The restart takes its update time from the wall clock set
    // to this.
    const std::int64_t restartedAt = failedAt + 3'600'000;
    rig.wallMs = restartedAt;
    rig.manager->restart(job.id);
    rig.manager->drain();

    const auto row = rig.row(job.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, RemoteCaptureJobState::QUEUED);
    EXPECT_FALSE(row->progress.has_value());
    EXPECT_FALSE(row->estimatedStartSeconds.has_value());
    EXPECT_FALSE(row->estimatedCompletionSeconds.has_value());
    EXPECT_EQ(row->updatedAt, DateTime{restartedAt});
    EXPECT_EQ(row->updatedBy, rig.user);
    EXPECT_EQ(rig.manager->syncsTriggered(), 1);
    EXPECT_EQ(rig.requests("POST", "jobs/" + job.id.toString(), 1), 1u);

    const auto remote = rig.remoteJob(job.id);
    EXPECT_EQ(remote.at("state"), "QUEUED");
    EXPECT_EQ(remote.at("updatedAt"), qdx::core::formatDateTime(DateTime{restartedAt}));
    // The local cancel flag was cleared by the restart; the backend never had it.
    EXPECT_EQ(remote.at("cancelled"), false);
    EXPECT_FALSE(row->cancelled);
}

// RETRIES_EXCEEDED is left alone too, although the views show it as an error. The comparison with
// the stored row covers the version counter, so even a write that changes nothing else would fail.
TEST(CaptureQueueManager, RestartLeavesAJobThatDidNotFailAsItIs)
{
    using S = RemoteCaptureJobState;
    Rig rig;
    std::uint8_t n = 1;
    for (const S state : {S::QUEUED, S::PROCESSING, S::COMPLETE, S::CANCELLED, S::PREEMPTED, S::RETRIES_EXCEEDED})
    {
        SCOPED_TRACE(static_cast<int>(state));
        CaptureJob job = rig.job(n++, state);
        job.progress = 100.0f;
        const CaptureJob stored = rig.store_(job);
        rig.manager->restart(job.id);
        rig.manager->drain();
        EXPECT_EQ(rig.row(job.id), stored);
    }
    EXPECT_EQ(rig.manager->syncsTriggered(), 0);
}

// An id without a row counts as nothing to do and not as a failure: no row appears, no sync
// follows, the views are not announced and no error is logged.
TEST(CaptureQueueManager, AMutationOfAMissingJobDoesNothing)
{
    Rig rig;
    testSupport::LogLines log;
    std::vector<std::size_t> published;
    rig.manager->onChange = [&] { published.push_back(rig.manager->getJobViews().size()); };
    rig.manager->approve(idOf(9));
    rig.manager->reject(idOf(9), "never made");
    rig.manager->cancel(idOf(9));
    rig.manager->restart(idOf(9));
    rig.manager->drain();
    EXPECT_FALSE(rig.row(idOf(9)).has_value());
    EXPECT_EQ(rig.manager->syncsTriggered(), 0);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(log.errors().empty());
}

// A write that loses against another writer runs the whole mutation again
// from a fresh read, so the other writer's change is kept.
TEST(CaptureQueueManager, AMutationThatLosesAnOptimisticWriteRunsAgainFromAFreshRead)
{
    Rig rig;
    rig.store_(rig.job(1));
    int runs = 0;
    auto done = rig.manager->mutateJob(idOf(1),
                                       [&](CaptureJob& job)
                                       {
                                           // Only the first run interferes; doing so each time
                                           // would make every retry lose again.
                                           if (++runs == 1)
                                           {
                                               // Another writer gets in between the read and the write.
                                               CaptureJob other = *rig.row(job.id);
                                               other.cancelled = true;
                                               // This store moves the row from version 1 to 2 while
                                               // the mutation still holds version 1, so its write
                                               // is refused. The second run reads version 2 and
                                               // writes 3.
                                               rig.store_(other);
                                           }
                                           job.hidden = true;
                                           return true;
                                       });
    // The lambda works on locals of the test, so it has to be finished before they are read.
    done.wait();
    EXPECT_EQ(runs, 2);
    const auto row = rig.row(idOf(1));
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->hidden);
    EXPECT_TRUE(row->cancelled);
    EXPECT_EQ(row->versionCounter, 3);
}

//==============================================================================
// fetchOutputData

TEST(CaptureQueueManager, FetchingAResultFailsUntilASyncHasStoredTheOutputHash)
{
    Rig rig;
    // No row exists at all here, which is a different error from a row without an output hash.
    EXPECT_EQ(errorOf(rig.manager->fetchOutputData(idOf(1))), "Capture job not found.");

    const CaptureJob job = rig.job(1, RemoteCaptureJobState::PROCESSING);
    rig.createRemote(job);
    rig.store_(job);
    const std::string model = remoteBlob(rig, "trained model bytes");
    // Only the backend's copy is completed. The fetch below answers from the local row, which
    // still says PROCESSING and has no hash.
    rig.setRemote(job.id, {{"state", "COMPLETE"}, {"progress", 100}, {"outputBlobHash", model}});
    // The backend has it; this machine does not know yet.
    EXPECT_EQ(errorOf(rig.manager->fetchOutputData(job.id)), "Capture result is not ready.");

    rig.manager->triggerSync();
    rig.manager->drain();
    const CaptureOutputData output = rig.manager->fetchOutputData(job.id).wait();
    EXPECT_EQ(output.jobId, job.id);
    EXPECT_EQ(output.outputBlobHash, model);
    // The text in the row is parsed back into parameters; the name follows from the job number
    // given to the rig.
    EXPECT_EQ(output.parameters, parametersNamed("Job 1"));
}

// Hiding removes a job from the views but not from fetchOutputData. The fetch also sets off the
// blob's download, which may still be running when the answer arrives and is therefore polled for.
TEST(CaptureQueueManager, AHiddenJobStillHandsOutItsResultAndQueuesItsDownload)
{
    Rig rig;
    CaptureJob job = rig.job(1, RemoteCaptureJobState::COMPLETE);
    job.hidden = true;
    job.outputBlobHash = remoteBlob(rig, "trained model bytes");
    rig.store_(job);
    // Makes sure the blob is absent at first, so that its later presence is the work of the fetch.
    ASSERT_FALSE(rig.store->isBlobDownloaded(*job.outputBlobHash).wait());

    const CaptureOutputData output = rig.manager->fetchOutputData(job.id).wait();
    EXPECT_EQ(output.outputBlobHash, *job.outputBlobHash);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!rig.store->isBlobDownloaded(*job.outputBlobHash).wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(rig.store->isBlobDownloaded(*job.outputBlobHash).wait());
}

TEST(CaptureQueueManager, AResultWithUnreadableParametersFailsWithTheParseError)
{
    Rig rig;
    CaptureJob job = rig.job(1, RemoteCaptureJobState::COMPLETE);
    // Valid JSON that lacks the rest of what the parser needs. With COMPLETE and a hash set, the
    // fetch gets past the not-ready check and fails on the parameters.
    job.parameters = R"({"schemaVersion":1,"type":"amp"})";
    job.outputBlobHash = hashOf('c');
    rig.store_(job);
    // The expected text is taken from the parser itself, so a change of its wording does not break
    // this test. The check after the block catches the case that it did not throw.
    std::string expected;
    try
    {
        parseCaptureParameters(job.parameters);
    }
    catch (const std::exception& e)
    {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(errorOf(rig.manager->fetchOutputData(job.id)), expected);
}

//==============================================================================
// Teardown

// The worker is blocked on a list request that the stand-in holds for 5 s;
// destruction ends the wait at once, drops what is queued behind it, writes
// nothing more and leaves no future pending.
TEST(CaptureQueueManager, DestroyingTheManagerDuringAStalledSyncEndsWithinTheBoundAndSettlesEveryFuture)
{
    Rig rig;
    // Kept to show at the end that neither the mutation, the approve nor the cancel reached the
    // row.
    const CaptureJob stored = rig.store_(rig.job(1));
    rig.standin.control("POST", "faults", {{"method", "GET"}, {"path", "/api/v1/jobs"}, {"delayMs", 5000}});
    rig.manager->periodicUpdate();
    std::this_thread::sleep_for(300ms); // the sync is waiting for the list by now

    // These five calls queue up behind the blocked sync. Two futures are kept to be examined; the
    // other three are dropped, so their errors show in the log alone.
    auto fetched = rig.manager->fetchOutputData(idOf(1));
    auto mutated = rig.manager->mutateJob(idOf(1),
                                          [](CaptureJob& job)
                                          {
                                              job.hidden = true;
                                              return true;
                                          });
    rig.manager->approve(idOf(1));
    rig.manager->cancel(idOf(1));
    rig.manager->add({idOf(2), hashOf('b'), parametersNamed("late"), rig.user, 1});

    testSupport::LogLines log;
    const auto start = std::chrono::steady_clock::now();
    rig.manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    for (const std::string& error : {errorOf(std::move(fetched)), errorOf(std::move(mutated))})
        EXPECT_EQ(error, "Shutting down");
    // The three futures that nobody held were failed too, hence logged.
    EXPECT_EQ(linesStartingWith(log, "ERROR: Uncaught exception in future: Shutting down").size(), 3u);
    // A sync ended by the teardown is not reported as a failed one.
    EXPECT_TRUE(linesStartingWith(log, "ERROR: CaptureQueueManager: sync failed").empty());
    EXPECT_EQ(rig.row(idOf(1)), stored);
    EXPECT_FALSE(rig.row(idOf(2)).has_value());
}

//==============================================================================
// Views

TEST(CaptureJobViews, EachJobShowsOneStatusAndAProgressWithinItsRange)
{
    using S = RemoteCaptureJobState;
    struct Case
    {
        const char* name;
        // Gets the rig as well as the job, because some statuses depend on blobs and running
        // transfers and not on the row alone.
        std::function<void(Rig&, CaptureJob&)> setUp;
        JobStatus status;
        float progress;
        std::optional<std::int32_t> estimate = std::nullopt;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Both estimates are filled with different numbers so that the table shows which one a view
    // takes: 30, the start, while waiting to process, 120, the completion, while processing, and
    // none otherwise.
    const auto at = [](S state, std::optional<float> percent = std::nullopt)
    {
        return [state, percent](Rig&, CaptureJob& job)
        {
            job.state = state;
            job.progress = percent;
            job.estimatedStartSeconds = 30;
            job.estimatedCompletionSeconds = 120;
        };
    };
    // A queued job whose input blob is known to be on the backend waits for processing; without
    // that mark it still waits for its upload.
    const auto onBackend = [](Rig& rig, CaptureJob& job) { rig.database->markBlobRemoteValid(job.inputBlobHash).wait(); };
    // Upload fills the first tenth of the bar and processing the rest: 0.4 uploaded gives 0.1 *
    // 0.4 = 0.04, and 50 percent gives 0.1 + 0.9 * 0.5 = 0.55. Missing progress counts as 0
    // percent, hence 0.1. Finite values outside 0 to 100 are held at the limits, whereas
    // infinities and NaN are treated as missing. Being complete does not fill the bar by itself:
    // 60 percent without the output here gives 0.64.
    const std::vector<Case> cases = {
        {"processing at 50", at(S::PROCESSING, 50.0f), JobStatus::Processing, 0.55f, 120},
        {"processing without progress", at(S::PROCESSING), JobStatus::Processing, 0.1f, 120},
        {"queued on the backend",
         [&](Rig& rig, CaptureJob& job)
         {
             at(S::QUEUED)(rig, job);
             onBackend(rig, job);
         },
         JobStatus::WaitingToProcess, 0.1f, 30},
        {"preempted at 20", at(S::PREEMPTED, 20.0f), JobStatus::WaitingToProcess, 0.28f, 30},
        {"uploading at 40 %",
         [&](Rig& rig, CaptureJob& job)
         {
             at(S::QUEUED, 0.0f)(rig, job);
             rig.transfer(true, job.inputBlobHash, 0.4f);
         },
         JobStatus::Uploading, 0.04f},
        {"queued, nothing uploading", at(S::QUEUED, 0.0f), JobStatus::WaitingToUpload, 0.0f},
        {"complete and downloaded",
         [&](Rig& rig, CaptureJob& job)
         {
             at(S::COMPLETE, 100.0f)(rig, job);
             job.outputBlobHash = rig.localBlob("model " + job.id.toString());
         },
         JobStatus::Ready, 1.0f},
        {"downloading at 50 %",
         [&](Rig& rig, CaptureJob& job)
         {
             at(S::COMPLETE, 100.0f)(rig, job);
             job.outputBlobHash = hashOf('d');
             rig.transfer(false, hashOf('d'), 0.5f);
         },
         JobStatus::Downloading, 0.95f},
        {"complete without output yet", at(S::COMPLETE, 100.0f), JobStatus::WaitingToDownload, 1.0f},
        {"complete, output neither here nor coming",
         [&](Rig& rig, CaptureJob& job)
         {
             at(S::COMPLETE, 60.0f)(rig, job);
             job.outputBlobHash = hashOf('e');
         },
         JobStatus::WaitingToDownload, 0.64f},
        {"error at 30", at(S::ERROR, 30.0f), JobStatus::Error, 0.37f},
        {"retries exceeded", at(S::RETRIES_EXCEEDED), JobStatus::Error, 0.1f},
        {"cancelled by the backend", at(S::CANCELLED, 10.0f), JobStatus::Cancelled, 0.19f},
        {"progress 150 held at 100", at(S::PROCESSING, 150.0f), JobStatus::Processing, 1.0f, 120},
        {"progress -5 held at 0", at(S::PROCESSING, -5.0f), JobStatus::Processing, 0.1f, 120},
        {"infinite progress counts as none", at(S::PROCESSING, inf), JobStatus::Processing, 0.1f, 120},
        {"minus infinite progress counts as none", at(S::ERROR, -inf), JobStatus::Error, 0.1f},
        {"NaN progress counts as none", at(S::PROCESSING, std::nanf("")), JobStatus::Processing, 0.1f, 120},
    };

    Rig rig;
    std::vector<CaptureJob> jobs;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        CaptureJob job = rig.job(static_cast<std::uint8_t>(i + 1), S::QUEUED, 1000 + static_cast<std::int64_t>(i));
        // Each job needs its own input hash, or one case's upload or backend mark would change
        // another's status. The last digit is i % 16 and the first i / 16: index 1 starts with 0
        // and ends with 1, index 17 starts and ends with 1.
        job.inputBlobHash = std::string(63, 'a') + "0123456789abcdef"[i % 16];
        job.inputBlobHash[0] = "0123456789abcdef"[i / 16];
        // Runs after the input hash is set, because some cases pass it on, and before the store,
        // because they change the row.
        cases[i].setUp(rig, job);
        jobs.push_back(rig.store_(job));
    }
    rig.manager->triggerUpdate();
    rig.manager->drain();
    const auto views = rig.manager->getJobViews();
    ASSERT_EQ(views.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        const auto* view = viewOf(views, jobs[i].id);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->status, cases[i].status);
        EXPECT_NEAR(view->progress, cases[i].progress, 1e-6f);
        EXPECT_GE(view->progress, 0.0f);
        EXPECT_LE(view->progress, 1.0f);
        EXPECT_EQ(view->estimatedSeconds, cases[i].estimate);
        EXPECT_EQ(view->name, "Job " + std::to_string(i + 1));
        EXPECT_EQ(view->type, CaptureParameters::Type::AmpAndCab);
        EXPECT_EQ(view->metadata, parametersNamed(view->name).metadata);
        EXPECT_FALSE(view->cancelled);
    }

    // The same table through a backend that is not connected: an upload
    // entry alone no longer counts as uploading.
    rig.manager = std::make_unique<TestManager>(rig.store, disconnectedBackend(), rig.database, rig.users);
    // jobs[4] is the case uploading at 40 percent. Its row and transfer are untouched, so the
    // missing connection is what turns Uploading at 0.04 into WaitingToUpload at 0.
    rig.manager->triggerUpdate();
    rig.manager->drain();
    const auto* offline = viewOf(rig.manager->getJobViews(), jobs[4].id);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->status, JobStatus::WaitingToUpload);
    EXPECT_EQ(offline->progress, 0.0f);
}

// A job whose parameters cannot be parsed keeps its place in the list, with a placeholder name,
// type Amp and empty metadata. The creation times fix the order: 2000 comes first, 1000 second.
TEST(CaptureJobViews, UnreadableParametersAndTheUsersCancelShowInTheView)
{
    Rig rig;
    CaptureJob unreadable = rig.job(1, RemoteCaptureJobState::PROCESSING, 2000);
    unreadable.parameters = "{not json";
    rig.store_(unreadable);
    CaptureJob stopping = rig.job(2, RemoteCaptureJobState::PROCESSING, 1000);
    stopping.cancelled = true;
    rig.store_(stopping);
    rig.manager->triggerUpdate();
    rig.manager->drain();

    const auto views = rig.manager->getJobViews();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].name, "(Could not parse parameters)");
    EXPECT_EQ(views[0].type, CaptureParameters::Type::Amp);
    EXPECT_EQ(views[0].metadata, CaptureMetadata{});
    // Still processing until the backend says it cancelled.
    EXPECT_EQ(views[1].status, JobStatus::Processing);
    EXPECT_TRUE(views[1].cancelled);
}

// Newest first by creation time, equal times by id; an unchanged table is
// published once, and onChange may read the list it announces.
TEST(CaptureJobViews, TheListIsNewestFirstPublishedOnlyOnAChangeAndEmptiedByALogout)
{
    Rig rig;
    // Jobs 2 and 4 share the time 9000 on purpose; the expected order puts the higher id first.
    for (const auto& [n, createdAt] :
         std::vector<std::pair<std::uint8_t, std::int64_t>>{{1, 5000}, {2, 9000}, {3, 20000}, {4, 9000}, {5, 7000}})
        rig.store_(rig.job(n, RemoteCaptureJobState::PROCESSING, createdAt));
    std::vector<std::vector<UUID>> published;
    rig.manager->onChange = [&]
    {
        std::vector<UUID> ids;
        for (const auto& view : rig.manager->getJobViews())
            ids.push_back(view.id);
        published.push_back(ids);
    };

    rig.manager->triggerUpdate();
    rig.manager->triggerUpdate();
    rig.manager->drain();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], (std::vector<UUID>{idOf(3), idOf(4), idOf(2), idOf(5), idOf(1)}));

    rig.users->logOut().wait();
    // The rebuild after the logout yields an empty list, which differs from the last one and is
    // therefore announced.
    rig.manager->triggerUpdate();
    rig.manager->drain();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(published[1].empty());
}

// Two hundred jobs in every state are rebuilt into their views at once: each
// with the status and progress of its state, newest first, within a bound
// that leaves a loaded machine room yet catches work per job that grows with
// the list (a second pass over the table per job, a request per job).
TEST(CaptureJobViews, ARebuildOverTwoHundredJobsGivesEveryStatusWithinABound)
{
    using S = RemoteCaptureJobState;
    Rig rig;
    const std::string model = rig.localBlob("model");
    const S states[] = {S::QUEUED, S::PROCESSING, S::COMPLETE, S::ERROR, S::PREEMPTED, S::CANCELLED};
    for (int i = 0; i < 200; ++i)
    {
        // Each job is made with number 0 and gets its id afterwards, which is why they are all
        // named Job 0. The index goes into the last two bytes: 199 becomes 0 and 199.
        CaptureJob job = rig.job(0, states[i % 6], 1000 + i);
        UUID::Bytes bytes = job.id.data();
        bytes[14] = static_cast<std::uint8_t>(i >> 8);
        bytes[15] = static_cast<std::uint8_t>(i);
        job.id = UUID(bytes);
        job.progress = static_cast<float>(i % 101);
        // Complete jobs have i % 6 == 2. Of these, 8, 20, 32 and so on share the one local output
        // and become Ready, while 2, 14, 26 and so on have no output and wait for it.
        if (job.state == S::COMPLETE && i % 4 == 0)
            job.outputBlobHash = model;
        rig.store_(job);
    }
    const auto start = std::chrono::steady_clock::now();
    rig.manager->triggerUpdate();
    rig.manager->drain();
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto views = rig.manager->getJobViews();
    ASSERT_EQ(views.size(), 200u);
    std::printf("FIGURE capture-update: jobs=200 ms=%.1f\n", ms);

    std::map<JobStatus, int> counts;
    for (std::size_t k = 0; k < views.size(); ++k)
    {
        const auto& view = views[k];
        const int i = 199 - static_cast<int>(k); // newest first
        SCOPED_TRACE("job " + std::to_string(i));
        // Stops at the first wrong position, since the checks that follow derive what they expect
        // from i.
        ASSERT_EQ(view.id.data()[14] * 256 + view.id.data()[15], i);
        // Job 150 has progress 150 % 101 = 49, hence 0.1 + 0.49 * 0.9 = 0.541. The same holds for
        // finished jobs: job 8 is Ready at 0.172.
        const float processing = 0.1f + static_cast<float>(i % 101) / 100.0f * 0.9f;
        JobStatus status = JobStatus::WaitingToUpload;
        float progress = processing;
        switch (states[i % 6])
        {
        case S::QUEUED: status = JobStatus::WaitingToUpload; progress = 0.0f; break; // its package is not on the backend
        case S::PROCESSING: status = JobStatus::Processing; break;
        case S::COMPLETE: status = i % 4 == 0 ? JobStatus::Ready : JobStatus::WaitingToDownload; break;
        case S::ERROR: status = JobStatus::Error; break;
        case S::PREEMPTED: status = JobStatus::WaitingToProcess; break;
        case S::CANCELLED: status = JobStatus::Cancelled; break;
        case S::RETRIES_EXCEEDED: ADD_FAILURE() << "not made here"; break;
        }
        EXPECT_EQ(view.status, status);
        EXPECT_NEAR(view.progress, progress, 1e-5f);
        EXPECT_EQ(view.name, "Job 0");
        ++counts[view.status];
    }
    // Seven statuses come from six states, because COMPLETE splits into Ready and
    // WaitingToDownload.
    EXPECT_EQ(counts.size(), 7u) << "every status but the two of running transfers";
    EXPECT_LT(ms, 2000.0);
}

} // namespace captureQueueManagerTest

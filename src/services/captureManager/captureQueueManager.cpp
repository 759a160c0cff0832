/*
 * Keeps the user's capture jobs as rows in the local database and turns them into the list the
 * queue screen shows. A change goes through addTransactionTask onto the worker: the row is
 * written, update rebuilds the views, and triggerSync queues a synchronisation behind it. update
 * reads the current user's rows, sorts them, maps them through viewOf and publishes the result
 * only when it differs from the last list. Waits inside a task run under the stop signal, which
 * the destructor raises before it ends the queue.
 */
#include "services/captureManager/captureQueueManager.h"

#include "core/dateTime.h"
#include "core/logging.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureJobSync.h"
#include "services/store/blobStore.h"
#include "services/store/captureJob.h"
#include "services/store/localDatabase.h"
#include "services/store/sqlite.h"

#include <algorithm>
#include <cmath>
#include <vector>

using backendAPI::RemoteCaptureJobState;

namespace
{

// The backend's progress is a free float: a value outside 0..100 is held to
// the range, and a non-finite one counts as none, so a view's progress stays
// within 0..1.
std::optional<float> usableProgress(std::optional<float> percent)
{
    // The finite test has to come before the clamp: std::clamp hands a NaN back unchanged, because
    // comparisons with it are false. Of the finite values, 130 becomes 100 and -5 becomes 0.
    if (!percent || !std::isfinite(*percent))
        return std::nullopt;
    return std::clamp(*percent, 0.0f, 100.0f);
}

// A transfer's fraction done, held to 0..1 for the same reason.
float usableFraction(float fraction)
{
    // Infinity gives 0 here, not 1: a value that is no usable number says nothing about how far
    // the transfer got.
    return std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
}

// The transfer's fraction when the list has an entry of the hash.
std::optional<float> transferFraction(BlobStore& store, BlobStore::TransferList& list, const std::string& hash)
{
    // The store's mutex stays held until the fraction has been read, since the entry pointer
    // refers into the shared list.
    std::lock_guard lock(store.mutex());
    if (const BlobStore::TransferEntry* entry = BlobStore::findTransfer(list, hash))
        return usableFraction(entry->progress);
    return std::nullopt;
}

} // namespace

CaptureQueueManager::CaptureQueueManager(std::shared_ptr<BlobStore> blobStore_,
                                         std::shared_ptr<backendAPI::BackendAPI> backend_,
                                         std::shared_ptr<LocalDatabase> database_,
                                         std::shared_ptr<UserManager> userManager_,
                                         qdx::core::IntervalTimer::Clock timerClock, WallClock wallClock_,
                                         TriggerObserver triggerObserver_)
    : blobStore(std::move(blobStore_)),
      backend(std::move(backend_)),
      database(std::move(database_)),
      userManager(std::move(userManager_)),
      taskQueue(std::make_unique<qdx::core::SerializedTaskQueue>("CaptureQueueManager")),
      syncTimer(syncIntervalMs, std::move(timerClock)),
      wallClock(std::move(wallClock_)),
      triggerObserver(std::move(triggerObserver_))
{
    syncTimer.forceNextRun();
}

CaptureQueueManager::~CaptureQueueManager()
{
    // A running task fails at its wait; then the queue drops the rest.
    stopSignal.requestStop();
    // Ended by hand rather than left to member destruction: members go in reverse order of
    // declaration, so stopSignal, syncTimer and jobViewsMutex would be destroyed before the queue
    // while a task could still be using them.
    taskQueue.reset();
}

void CaptureQueueManager::post(std::function<void()> task)
{
    taskQueue->enqueue(
        [this, task = std::move(task)]
        {
            // Installed inside the task, so that the signal applies to the worker while it runs
            // this task and not to the thread that posted it.
            const qdx::core::StopSignal::Scope scope(stopSignal);
            // Only ShuttingDown is swallowed. Any other exception passes on to the queue, so a
            // task that wants its failure logged must catch it itself, as triggerSync does.
            try
            {
                task();
            }
            catch (const qdx::core::ShuttingDown&)
            {
                // The manager is going: no failure to report.
            }
        });
}

void CaptureQueueManager::periodicUpdate()
{
    if (syncTimer.shouldRun())
        triggerSync();
    else
        triggerUpdate();
}

void CaptureQueueManager::triggerSync()
{
    if (triggerObserver)
        triggerObserver(Trigger::Sync);
    post(
        [this]
        {
            try
            {
                // Conflicts retry after sleeps that end with the manager.
                const RetryPacing pacing{{}, [this](std::chrono::milliseconds pause) { stopSignal.sleepFor(pause); }};
                // The views are rebuilt only when the synchronisation returns true. A failed run
                // needs no rescheduling here, because the timer makes a later tick synchronise
                // again.
                if (syncRemoteWithLocal(*database, *backend, *blobStore, *userManager, pacing))
                    update();
            }
            catch (const std::exception& e)
            {
                // The teardown itself is no failed sync.
                if (!stopSignal.stopRequested())
                    LOG_ERROR("CaptureQueueManager: sync failed: " << e.what());
            }
        });
}

void CaptureQueueManager::triggerUpdate()
{
    if (triggerObserver)
        triggerObserver(Trigger::Update);
    post([this] { update(); });
}

future::detail::Future<void> CaptureQueueManager::addTransactionTask(std::function<void()> task)
{
    // Unlike post, nothing is caught here: an exception, ShuttingDown included, has to reach the
    // future so that its holder learns the outcome.
    return taskQueue->enqueueWithFuture(
        [this, task = std::move(task)]
        {
            const qdx::core::StopSignal::Scope scope(stopSignal);
            const RetryPacing pacing{{}, [this](std::chrono::milliseconds pause) { stopSignal.sleepFor(pause); }};
            // A write conflict runs the whole task again, so a task must be repeatable: it should
            // read what it changes itself and leave follow-up work until after its write.
            withOCCRetry(task, pacing);
        });
}

void CaptureQueueManager::add(const CaptureInputData& data)
{
    addTransactionTask(
        [this, data]
        {
            CaptureJob job;
            job.id = data.jobId;
            job.versionCounter = 0; // inserted
            job.createdBy = data.userId;
            job.updatedBy = data.userId;
            // Both times come from the caller's createdAt, not from the clock, so a job that
            // waited for the worker still sorts by when it was captured.
            job.createdAt = qdx::core::DateTime{data.createdAt};
            job.updatedAt = qdx::core::DateTime{data.createdAt};
            job.parameters = captureParametersToText(data.parameters);
            job.inputBlobHash = data.inputBlobHash;
            job.state = RemoteCaptureJobState::QUEUED;
            job.cancelled = false;
            job.progress = 0.0f;
            job.hidden = false;
            // Waited for, so that update below already reads the new row, and so that a failed
            // write skips both the rebuild and the synchronisation.
            database->createOrUpdateCaptureJob(job).wait();
            update();
            // The worker is still busy with this task, so the synchronisation runs after it and
            // finds the stored row.
            triggerSync();
        });
}

future::detail::Future<void> CaptureQueueManager::mutateJob(const qdx::core::UUID& jobId,
                                                            std::function<bool(CaptureJob&)> mutator)
{
    return addTransactionTask(
        [this, jobId, mutator = std::move(mutator)]
        {
            std::optional<CaptureJob> job = database->getCaptureJob(jobId).wait();
            // A mutator that returns false ends the task without a write, a rebuild or a
            // synchronisation. The future still succeeds, so a caller cannot tell this from a
            // change that was made.
            if (!job || !mutator(*job))
                return;
            database->createOrUpdateCaptureJob(*job).wait();
            update();
            triggerSync();
        });
}

namespace
{
bool hide(CaptureJob& job)
{
    // Approving or rejecting a job twice therefore writes once.
    if (job.hidden)
        return false;
    job.hidden = true;
    return true;
}
} // namespace

void CaptureQueueManager::approve(const qdx::core::UUID& jobId)
{
    mutateJob(jobId, hide);
}

void CaptureQueueManager::reject(const qdx::core::UUID& jobId, const std::string& /*reason*/)
{
    mutateJob(jobId, hide);
}

void CaptureQueueManager::cancel(const qdx::core::UUID& jobId)
{
    mutateJob(jobId,
              [](CaptureJob& job)
              {
                  // Only the request is recorded. The state stays as it is, so the view shows the
                  // cancelled flag beside the old status until the state itself becomes CANCELLED.
                  if (job.cancelled)
                      return false;
                  job.cancelled = true;
                  return true;
              });
}

void CaptureQueueManager::restart(const qdx::core::UUID& jobId)
{
    mutateJob(jobId,
              [this](CaptureJob& job)
              {
                  if (job.state != RemoteCaptureJobState::ERROR)
                      return false;
                  job.state = RemoteCaptureJobState::QUEUED;
                  // What the failed run left behind would otherwise show up in the queued job's
                  // view: an old progress of 50 would put it at 0.55 instead of 0.1, next to a
                  // stale estimate.
                  job.progress.reset();
                  job.estimatedStartSeconds.reset();
                  job.estimatedCompletionSeconds.reset();
                  job.cancelled = false;
                  // The synchronisation keeps the job QUEUED against the
                  // backend's older ERROR by this time.
                  job.updatedAt = wallClock ? qdx::core::DateTime{wallClock()} : qdx::core::currentDateTime();
                  return true;
              });
}

future::detail::Future<CaptureOutputData> CaptureQueueManager::fetchOutputData(const qdx::core::UUID& jobId)
{
    return taskQueue->enqueueWithFuture(
        [this, jobId]
        {
            const qdx::core::StopSignal::Scope scope(stopSignal);
            const std::optional<CaptureJob> job = database->getCaptureJob(jobId).wait();
            if (!job)
                throw std::runtime_error("Capture job not found.");
            // The state is not consulted: the stored output hash alone decides whether there is a
            // result.
            if (!job->outputBlobHash)
                throw std::runtime_error("Capture result is not ready.");
            // Queued before the parameters are parsed, so the download goes ahead even when the
            // parse then fails the future.
            blobStore->queueDownload(*job->outputBlobHash);
            return CaptureOutputData{job->id, *job->outputBlobHash, parseCaptureParameters(job->parameters)};
        });
}

CaptureQueueManager::JobViews CaptureQueueManager::getJobViews()
{
    std::lock_guard lock(jobViewsMutex);
    return jobViews;
}

CaptureQueueManager::JobView CaptureQueueManager::viewOf(const CaptureJob& job, bool connected)
{
    JobView view;
    view.id = job.id;
    view.cancelled = job.cancelled;
    // A record that does not parse still gets a row with a fallback name. Throwing here would end
    // update and keep the whole list from being published.
    if (std::optional<CaptureParameters> parameters = tryParseCaptureParameters(job.parameters))
    {
        view.type = parameters->type;
        view.name = parameters->metadata.name;
        // Moved last, after the type and name have been copied out of the same record.
        view.metadata = std::move(parameters->metadata);
    }
    else
    {
        view.type = CaptureParameters::Type::Amp;
        view.name = "(Could not parse parameters)";
    }

    // The state is tested first, so the database is asked about the package only for QUEUED jobs.
    // In the other states the upload no longer matters to the view.
    if (job.state == RemoteCaptureJobState::QUEUED && !database->isBlobRemoteValid(job.inputBlobHash).wait())
    {
        const std::optional<float> upload = transferFraction(*blobStore, blobStore->uploadEntries(), job.inputBlobHash);
        if (upload && connected)
        {
            view.status = JobStatus::Uploading;
            // The upload fills the first tenth of the bar: half uploaded gives 0.05.
            view.progress = *upload * 0.1f;
        }
        else
        {
            view.status = JobStatus::WaitingToUpload;
            view.progress = 0.0f;
        }
        return view;
    }

    // Processing fills 0.1 to 1.0.
    const std::optional<float> percent = usableProgress(job.progress);
    // A progress of 50 gives 0.1 + 0.45 = 0.55, and a job without usable progress sits at 0.1,
    // where the upload ended. Failed and cancelled jobs keep this value as well.
    const float p = 0.1f + (percent ? *percent / 100.0f * 0.9f : 0.0f);
    view.progress = p;
    switch (job.state)
    {
    case RemoteCaptureJobState::QUEUED:
    case RemoteCaptureJobState::PREEMPTED:
        view.status = JobStatus::WaitingToProcess;
        view.estimatedSeconds = job.estimatedStartSeconds;
        break;
    case RemoteCaptureJobState::PROCESSING:
        view.status = JobStatus::Processing;
        view.estimatedSeconds = job.estimatedCompletionSeconds;
        break;
    case RemoteCaptureJobState::COMPLETE:
        view.status = JobStatus::WaitingToDownload;
        // Without an output hash there is nothing to look up, so the job stays at
        // WaitingToDownload.
        if (job.outputBlobHash)
        {
            // The finished blob is asked for first, so a transfer entry still in the list cannot
            // hide that the model is ready.
            if (blobStore->isBlobDownloaded(*job.outputBlobHash).wait())
                view.status = JobStatus::Ready;
            else if (const auto download =
                         transferFraction(*blobStore, blobStore->downloadEntries(), *job.outputBlobHash))
            {
                view.status = JobStatus::Downloading;
                // Replaces the processing value with the last tenth of the bar: half downloaded
                // gives 0.95.
                view.progress = 0.9f + *download * 0.1f;
            }
        }
        break;
    case RemoteCaptureJobState::ERROR:
    case RemoteCaptureJobState::RETRIES_EXCEEDED:
        view.status = JobStatus::Error;
        break;
    case RemoteCaptureJobState::CANCELLED:
        view.status = JobStatus::Cancelled;
        break;
    }
    return view;
}

void CaptureQueueManager::update()
{
    // Stays empty when nobody is signed in, so the previous user's jobs disappear from the
    // published list.
    std::vector<CaptureJob> jobs;
    if (const std::optional<qdx::core::UUID> user = userManager->tryGetCurrentUserId())
        jobs = database->getCaptureJobs(*user).wait();
    // Read once per rebuild, so that all rows are judged by the same connection state.
    const bool connected = backend->isConnected();

    // Newest first, times compared unsigned; equal times by id (also newest
    // first for time-ordered ids), so that an unchanged table gives the same
    // list and is never republished.
    std::sort(jobs.begin(), jobs.end(),
              [](const CaptureJob& a, const CaptureJob& b)
              {
                  // As unsigned, a negative time becomes huge: -1 turns into 2^64 - 1 and sorts as
                  // the newest.
                  const auto at = static_cast<std::uint64_t>(a.createdAt.milliseconds);
                  const auto bt = static_cast<std::uint64_t>(b.createdAt.milliseconds);
                  if (at != bt)
                      return at > bt;
                  return a.id > b.id;
              });

    std::vector<JobView> views;
    views.reserve(jobs.size());
    for (const CaptureJob& job : jobs)
        views.push_back(viewOf(job, connected));
    JobViews next(std::move(views));

    // Only this worker writes the list, so it may read it without the lock.
    if (next == jobViews)
        return;
    {
        // The swap keeps the lock short: the old list ends up in next and is released only when
        // update returns, outside the mutex.
        std::lock_guard lock(jobViewsMutex);
        std::swap(jobViews, next);
    }
    if (onChange)
        onChange();
}

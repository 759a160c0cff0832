#pragma once

// CaptureQueueManager: the service that owns this machine's capture jobs. The
// local database's `job` table is the only store of them; every task reads it
// afresh. The user interface adds, approves, rejects, cancels and restarts
// jobs and fetches the trained result of a finished one; the service
// container's tick rebuilds the list of job views about once a second and
// synchronises the jobs with the backend every 30 s (captureJobSync.h).
//
// Threads: public operations may be called from any thread and only post a
// task onto the manager's one worker ("CaptureQueueManager"), so its tasks
// never overlap: each blocks the worker while it waits for the database, the
// backend and the blob store. periodicUpdate runs on the message thread. The
// published job view list is swapped in under jobViewsMutex, which guards
// nothing else and is held only to swap or copy the list; onChange runs on
// the worker after it is released, so it may call getJobViews.
//
// Teardown: destruction raises the stop signal that every wait of the worker
// watches, so a task blocked on a stalled backend fails at once with
// "Shutting down" and writes nothing more; then the worker is joined and the
// tasks that never ran are dropped, their futures failing with "Shutting
// down". No future handed out stays pending.

#include "core/future.h"
#include "core/intervalTimer.h"
#include "core/persistent.h"
#include "core/stopSignal.h"
#include "core/taskQueue.h"
#include "core/uuid.h"
#include "services/captureManager/captureParameters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class LocalDatabase;
class BlobStore;
class UserManager;
struct CaptureJob;
namespace backendAPI
{
class BackendAPI;
}

class CaptureQueueManager
{
public:
    static constexpr std::int64_t syncIntervalMs = 30000;

    enum class JobStatus : std::int32_t
    {
        WaitingToUpload = 1,   // package not on the backend, no upload running (or not connected)
        Uploading = 2,         // the package upload is running
        WaitingToProcess = 3,  // the backend has the package, training has not started
        Processing = 4,        // the backend is training
        WaitingToDownload = 5, // trained, the model neither here nor downloading
        Downloading = 6,       // the model is being downloaded
        Ready = 7,             // the model is in the blob store
        Error = 8,             // training failed or the backend gave up retrying
        Cancelled = 9,         // the backend cancelled training
    };

    // One job as the capture queue screen shows it; a copy, referring to nothing.
    struct JobView
    {
        qdx::core::UUID id;
        CaptureParameters::Type type = CaptureParameters::Type::Amp; // Amp when the parameters do not read
        std::string name;                                            // the metadata's name, or a fallback text
        CaptureMetadata metadata;
        JobStatus status = JobStatus::WaitingToUpload;
        float progress = 0.0f; // the whole job, 0 to 1
        // The backend's estimate for the current phase: only while waiting to
        // process (start) or processing (completion).
        std::optional<std::int32_t> estimatedSeconds;
        bool cancelled = false; // the user asked to stop

        friend bool operator==(const JobView&, const JobView&) = default;
    };

    using JobViews = qdx::core::PersistentVector<JobView>;

    // Readings of clocks, for tests: a monotonic one in nanoseconds (the sync
    // interval) and the wall clock in milliseconds since 1970 (a restart's
    // updatedAt). Empty: the steady clock and the system's wall clock.
    using WallClock = std::function<std::int64_t()>;

    // Told at the start of each triggerSync and triggerUpdate, on the thread
    // that pulls it (the worker's own for the sync behind a change), before
    // anything is posted; what it throws leaves the trigger. Empty: nobody.
    enum class Trigger
    {
        Sync,
        Update,
    };
    using TriggerObserver = std::function<void(Trigger)>;

    // Starts the worker. The first periodicUpdate synchronises.
    CaptureQueueManager(std::shared_ptr<BlobStore> blobStore, std::shared_ptr<backendAPI::BackendAPI> backend,
                        std::shared_ptr<LocalDatabase> database, std::shared_ptr<UserManager> userManager,
                        qdx::core::IntervalTimer::Clock timerClock = {}, WallClock wallClock = {},
                        TriggerObserver triggerObserver = {});
    // Returns within a bound however long the task that runs waits; see above.
    ~CaptureQueueManager();

    CaptureQueueManager(const CaptureQueueManager&) = delete;
    CaptureQueueManager& operator=(const CaptureQueueManager&) = delete;

    // The tick's step: triggerSync when more than 30 s passed since the last
    // due run (or none ran yet), else triggerUpdate. One thread at a time.
    void periodicUpdate();

    // A new job, stored QUEUED, then the views rebuilt and a synchronisation
    // queued right behind. Returns at once.
    void add(const CaptureInputData& data);
    // Hide the job from the queue (approved or rejected: the reason is the
    // caller's to report, not stored here).
    void approve(const qdx::core::UUID& jobId);
    void reject(const qdx::core::UUID& jobId, const std::string& reason);
    // The user asks the backend to stop processing.
    void cancel(const qdx::core::UUID& jobId);
    // A failed (ERROR) job back into the queue; other states are left alone.
    void restart(const qdx::core::UUID& jobId);

    // The trained result; fails with "Capture job not found.", "Capture
    // result is not ready." (no output hash stored yet, whatever the backend
    // says meanwhile) or the parse error of the stored parameters. Queues the
    // model's download without waiting for it. Hidden jobs count.
    future::detail::Future<CaptureOutputData> fetchOutputData(const qdx::core::UUID& jobId);

    // Post a synchronisation (whose failure is logged, never thrown) or a
    // rebuild of the views. Return at once.
    void triggerSync();
    void triggerUpdate();

    // The list as last published: newest job first.
    JobViews getJobViews();

    // Called on the worker after a new list was published. Set it before the
    // first operation: the worker reads it without a lock.
    std::function<void()> onChange;

protected:
    // Reads the job (hidden ones too), applies mutator, which says whether it
    // changed the job, and only then writes it, rebuilds the views and posts
    // a synchronisation. A missing job does nothing. A lost optimistic write
    // runs it all again from the read.
    future::detail::Future<void> mutateJob(const qdx::core::UUID& jobId, std::function<bool(CaptureJob&)> mutator);
    // Posts task, run inside the optimistic-write retry; the future resolves
    // on the worker with the task's outcome.
    future::detail::Future<void> addTransactionTask(std::function<void()> task);

private:
    // Rebuilds the job views and publishes them when they differ. Worker only.
    void update();
    JobView viewOf(const CaptureJob& job, bool connected);
    // Runs task on the worker with the stop signal installed.
    void post(std::function<void()> task);

    std::shared_ptr<BlobStore> blobStore;
    std::shared_ptr<backendAPI::BackendAPI> backend;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<UserManager> userManager;
    // Ended first in the destructor, before anything its tasks use.
    std::unique_ptr<qdx::core::SerializedTaskQueue> taskQueue;
    JobViews jobViews; // guarded by jobViewsMutex
    std::mutex jobViewsMutex;
    qdx::core::IntervalTimer syncTimer;

    WallClock wallClock;
    TriggerObserver triggerObserver;
    qdx::core::StopSignal stopSignal;
};

/*
 * Shares a few threads among many jobs, with the threads sleeping on an atomic counter while
 * nothing is queued. A request moves a job from idle to queued and bumps the counter; a woken
 * worker claims the job under the mutex, runs it with the mutex released, and then either returns
 * it to idle or runs it again. The job's state decides who may run it, while the mutex protects
 * the list and ties the end of a run to a waiting remove.
 */
#include "dsp/convolution/tailWorkers.h"

#include "core/logging.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

std::shared_ptr<TailWorkers> TailWorkers::shared()
{
    static std::mutex mutex;
    // Weak, so this static does not keep the pool alive: the threads are joined when the last
    // holder lets go.
    static std::weak_ptr<TailWorkers> current;
    // Held through construction too, so two first callers cannot each start a pool.
    std::lock_guard lock(mutex);
    if (auto workers = current.lock())
        return workers;
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1,
    // and 16 into 4.
    auto workers = std::make_shared<TailWorkers>(std::clamp(std::thread::hardware_concurrency(), 1u, maxWorkers));
    current = workers;
    return workers;
}

TailWorkers::TailWorkers(unsigned int workers)
{
    std::string failure;
    for (unsigned int i = 0; i < workers; ++i)
    {
        try
        {
            threads.emplace_back([this] { workerLoop(); });
        }
        catch (const std::system_error& e)
        {
            failure = e.what();
            break;
        }
    }
    if (threads.empty())
        throw std::runtime_error("cannot start a worker thread for the reverbs' tails (" + failure + ")");
    if (!failure.empty())
        LOG_WARNING("Reverb tails run on " << threads.size() << " worker threads instead of " << workers << ": "
                                           << failure);
}

TailWorkers::~TailWorkers()
{
    stopping.store(true, std::memory_order_relaxed);
    // Changing the count makes a worker that is about to sleep on the old value return at once.
    // The release pairs with the acquire load in workerLoop, so whoever sees this count also sees
    // stopping.
    requests.fetch_add(1, std::memory_order_release);
    requests.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void TailWorkers::add(Job& job)
{
    std::lock_guard lock(mutex);
    if (job.listed)
        return;
    jobs.push_back(&job);
    job.listed = true;
}

void TailWorkers::remove(Job& job)
{
    std::unique_lock lock(mutex);
    if (job.listed)
    {
        jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
        job.listed = false;
    }
    // A worker claims jobs only from the list and ends each run under the
    // mutex, so once no run is under way none can start.
    runEnded.wait(lock, [&] {
        const auto state = job.state.load(std::memory_order_acquire);
        return state != Job::running && state != Job::runningRequeued;
    });
}

void TailWorkers::request(Job& job) noexcept
{
    auto state = job.state.load(std::memory_order_acquire);
    for (;;)
    {
        if (state == Job::idle)
        {
            if (job.state.compare_exchange_weak(state, Job::queued, std::memory_order_acq_rel))
            {
                // A worker that looked before this and found nothing sees the
                // count change and looks again: no request is lost.
                requests.fetch_add(1, std::memory_order_release);
                requests.notify_one();
                return;
            }
        }
        else if (state == Job::running)
        {
            // No count bump here: the worker running the job finds the changed state in finishRun.
            if (job.state.compare_exchange_weak(state, Job::runningRequeued, std::memory_order_acq_rel))
                return;
        }
        else
            return; // already queued, or to run once more
    }
}

TailWorkers::Job* TailWorkers::claimQueuedJob()
{
    std::lock_guard lock(mutex);
    for (std::size_t k = 0; k < jobs.size(); ++k)
    {
        // With 3 jobs and nextScan at 2 the order is 2, 0, 1. The modulo also absorbs a nextScan
        // left past the end after a removal.
        const std::size_t i = (nextScan + k) % jobs.size();
        auto expected = static_cast<std::uint8_t>(Job::queued);
        if (jobs[i]->state.compare_exchange_strong(expected, Job::running, std::memory_order_acq_rel))
        {
            nextScan = i + 1;
            return jobs[i];
        }
    }
    return nullptr;
}

void TailWorkers::finishRun(Job& job, bool& again)
{
    std::lock_guard lock(mutex);
    auto expected = static_cast<std::uint8_t>(Job::running);
    // A removed job goes idle even if requested again, so that remove can stop waiting.
    if (!job.listed)
        job.state.store(Job::idle, std::memory_order_release);
    else if (!job.state.compare_exchange_strong(expected, Job::idle, std::memory_order_acq_rel))
    {
        // Requested while it ran: what was handed over since may have come
        // after the run looked.
        job.state.store(Job::running, std::memory_order_release);
        again = true;
        return;
    }
    again = false;
    runEnded.notify_all();
}

void TailWorkers::workerLoop()
{
    for (;;)
    {
        // Read before the scan: a request queued after it makes the wait below return immediately.
        const auto seen = requests.load(std::memory_order_acquire);
        if (stopping.load(std::memory_order_relaxed))
            return;
        Job* job = claimQueuedJob();
        if (job == nullptr)
        {
            requests.wait(seen, std::memory_order_acquire);
            continue;
        }
        for (bool again = true; again;)
        {
            job->runRequestedWork();
            finishRun(*job, again);
        }
    }
}

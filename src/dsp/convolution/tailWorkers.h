#pragma once

// The worker threads that convolve the convolution reverbs' tails, shared by
// every reverb of the process: at most maxWorkers of them (fewer on a machine
// with fewer hardware threads), started with the first reverb and stopped
// with the last. A thread per reverb would make the number of threads grow
// with the preset, and a preset of a thousand reverbs could not be built.
//
// A reverb is a Job. Its work (the chunks its audio thread has handed over)
// runs on one worker at a time, in the order it was requested, so what a
// reverb computes does not depend on which worker runs it or on how many
// other reverbs share the workers.
//
// Threads: request from any thread, the audio thread included (lock-free, no
// allocation, no system call unless a worker sleeps); add and remove on the
// thread that builds and destroys the blocks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TailWorkers
{
public:
    static constexpr unsigned int maxWorkers = 4;

    class Job
    {
    public:
        virtual ~Job() = default;

    protected:
        Job() = default;
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        // Runs on a worker: does all the work requested so far. Must not throw.
        virtual void runRequestedWork() noexcept = 0;

    private:
        friend class TailWorkers;
        enum State : std::uint8_t
        {
            idle,
            queued,
            running,
            runningRequeued, // requested again while running: runs once more
        };
        std::atomic<std::uint8_t> state{idle};
        bool listed = false; // under the workers' mutex
    };

    // The process's workers, started if no reverb holds them. Throws
    // std::runtime_error when not a single worker thread can be started.
    static std::shared_ptr<TailWorkers> shared();

    explicit TailWorkers(unsigned int workers);
    // Stops and joins the workers; every job must have been removed.
    ~TailWorkers();
    TailWorkers(const TailWorkers&) = delete;
    TailWorkers& operator=(const TailWorkers&) = delete;

    unsigned int workerCount() const { return static_cast<unsigned int>(threads.size()); }

    // A job's work runs only between add and remove. remove waits for a run
    // under way; afterwards no worker touches the job.
    void add(Job& job);
    void remove(Job& job);

    // Asks for the job's work to run soon on some worker. Lock-free; a
    // request while the work runs makes it run once more.
    void request(Job& job) noexcept;

private:
    void workerLoop();
    Job* claimQueuedJob();
    void finishRun(Job& job, bool& again);

    std::mutex mutex; // guards jobs, each job's `listed`, and the end of each run
    std::condition_variable runEnded;
    std::vector<Job*> jobs;
    std::size_t nextScan = 0; // where the next search for queued jobs starts: every job gets its turn
    std::atomic<std::uint32_t> requests{0}; // bumped by every request that queues a job
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};

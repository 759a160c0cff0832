#pragma once

// The threads on which the backend client's file transfers run. A transfer
// holds its thread for as long as it takes (a large upload, a slow download),
// so work is never queued behind a busy thread while the pool may still grow:
// a task goes to an idle thread, else to a new one, and waits only when
// maxThreads are all busy. Threads stay for the pool's life once made.
//
// The blob store runs at most five downloads and five uploads at a time and
// the analytics service one report, so a pool of more than eleven threads
// starts every one of them at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace backendAPI
{

class TransferPool
{
public:
    // threadName: for debuggers (Linux shows 15 characters).
    TransferPool(std::size_t maxThreads, const char* threadName);
    // Runs every task handed over before, then joins the threads. Never call
    // it from a task of this pool.
    ~TransferPool();

    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    // Hands the task to a thread and returns at once. What a task throws is
    // logged and swallowed. Throws std::system_error when no thread can be made
    // and none exists yet.
    void run(std::function<void()> task);

    // Threads made so far.
    std::size_t threadCount();

private:
    void work();

    const std::size_t maxThreads;
    const std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
};

} // namespace backendAPI

#include "services/backend/transferPool.h"

#include "core/logging.h"

#include <exception>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace backendAPI
{

TransferPool::TransferPool(std::size_t limit, const char* threadName)
    : maxThreads(limit > 0 ? limit : 1), name(threadName != nullptr ? threadName : "")
{
}

TransferPool::~TransferPool()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void TransferPool::run(std::function<void()> task)
{
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
    // Every idle thread is already promised to a queued task when there are
    // more tasks than idle threads: only then is a new thread needed.
    if (tasks.size() > idle && threads.size() < maxThreads)
    {
        try
        {
            threads.emplace_back([this] { work(); });
            return;
        }
        catch (const std::system_error& e)
        {
            if (threads.empty())
            {
                tasks.pop_back();
                throw;
            }
            // The threads there are will get to it.
            LOG_WARNING("TransferPool: no new thread: " << e.what());
        }
    }
    wake.notify_one();
}

std::size_t TransferPool::threadCount()
{
    std::lock_guard lock(mutex);
    return threads.size();
}

void TransferPool::work()
{
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    std::unique_lock lock(mutex);
    for (;;)
    {
        if (tasks.empty())
        {
            if (stopping)
                return;
            ++idle;
            wake.wait(lock, [this] { return stopping || !tasks.empty(); });
            --idle;
            continue;
        }
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("TransferPool: unhandled exception: " << e.what());
        }
        catch (...)
        {
            LOG_ERROR("TransferPool: unhandled exception: Unknown exception");
        }
        // Released outside the lock: a task's captures may end registrations
        // that others wait for.
        task = nullptr;
        lock.lock();
    }
}

} // namespace backendAPI

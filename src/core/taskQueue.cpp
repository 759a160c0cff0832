#include "core/taskQueue.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/logging.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace qdx::core
{

SerializedTaskQueue::SerializedTaskQueue(const char* name)
{
    // The members are ready before the worker starts, so it can take the lock at once.
    worker = std::make_unique<std::thread>(
        [this, threadName = std::string(name != nullptr ? name : "")]
        {
#if defined(__linux__)
            // For debuggers only; Linux allows 15 characters.
            pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
#endif
            runWorker();
        });
}

SerializedTaskQueue::~SerializedTaskQueue()
{
    {
        // Changed under the lock, so the worker cannot miss the wake-up.
        std::lock_guard lock(mutex);
        running.store(false);
        condition.notify_one();
    }
    worker->join();
    worker.reset();

    // Drop what is still queued, outside the lock: destroying a task of
    // enqueueWithFuture fails its future, whose continuations may enqueue again
    // (those are dropped in the next round).
    for (;;)
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            if (tasks.empty())
                break;
            dropped.swap(tasks);
        }
        while (!dropped.empty())
            dropped.pop_front();
    }
}

void SerializedTaskQueue::rejectDropped(const std::function<void(std::exception_ptr)>& reject) noexcept
{
    try
    {
        // Made in a statement of its own: no temporary of this thread may still
        // share the error's text once a continuation on another thread reads it.
        auto error = std::make_exception_ptr(std::runtime_error("Shutting down"));
        reject(std::move(error));
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("SerializedTaskQueue: unhandled exception: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR("SerializedTaskQueue: unhandled exception: Unknown exception");
    }
}

void SerializedTaskQueue::enqueue(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    condition.notify_one();
}

void SerializedTaskQueue::runWorker()
{
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            condition.wait(lock, [this] { return !tasks.empty() || !running.load(); });
            if (!running.load())
                return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // Run and destroy the task outside the lock: it may enqueue more.
        try
        {
            task();
            task = nullptr;
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("SerializedTaskQueue: unhandled exception: " << e.what());
        }
        catch (...)
        {
            // Not a std::exception: still no reason to take the whole process down.
            LOG_ERROR("SerializedTaskQueue: unhandled exception: Unknown exception");
        }
    }
}

//==============================================================================
PendingTaskList::ScopedTask::ScopedTask(PendingTaskList& owner, std::function<void()> cancelCallback)
    : list(&owner), onCancel(std::move(cancelCallback))
{
    std::lock_guard lock(list->mutex);
    list->registered.push_back(this);
}

PendingTaskList::ScopedTask::~ScopedTask()
{
    std::lock_guard lock(list->mutex);
    auto& registered = list->registered;
    if (auto it = std::find(registered.begin(), registered.end(), this); it != registered.end())
        registered.erase(it);
    // Under the lock: once cancelAll sees the list empty, the list may be destroyed.
    list->condition.notify_all();
}

PendingTaskList::~PendingTaskList()
{
    cancelAll();
}

void PendingTaskList::cancelAll()
{
    std::unique_lock lock(mutex);
    for (auto* task : registered)
    {
        task->cancelled.store(true);
        if (task->onCancel)
            task->onCancel();
    }
    condition.wait(lock, [this] { return registered.empty(); });
}

} // namespace qdx::core

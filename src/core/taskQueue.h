#pragma once

// SerializedTaskQueue: one named worker thread that runs queued tasks one at a
// time, strictly in queue order, so a service's background work never runs
// concurrently with itself.
//
// PendingTaskList: tracks work running outside any queue (transfers, loads).
// Each piece of work holds a registration; the owner cancels them all and waits
// until every registration is gone before tearing itself down.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/future.h"

namespace qdx::core
{

class SerializedTaskQueue
{
public:
    // Starts the worker thread; throws std::system_error when it cannot start.
    // A null name counts as empty.
    explicit SerializedTaskQueue(const char* name);

    // Stops and joins the worker: a running task finishes first, tasks still
    // queued are dropped without running. A dropped task of enqueueWithFuture
    // fails its future with std::runtime_error "Shutting down", on the
    // destroying thread, so nobody waits for it for ever. Tasks queued while
    // the queue is being destroyed are dropped the same way. Never call it from
    // the queue's own worker thread.
    ~SerializedTaskQueue();

    SerializedTaskQueue(const SerializedTaskQueue&) = delete;
    SerializedTaskQueue& operator=(const SerializedTaskQueue&) = delete;

    // Appends a task. A std::exception escaping it is logged and the queue goes on.
    void enqueue(std::function<void()> task);

    // Runs f on the worker; the future carries what f returns (following a
    // Future that f returns) or what it throws, or "Shutting down" when the
    // queue is destroyed before f runs.
    template <typename F> future::detail::Future<future::detail::ThenValue<void, F>> enqueueWithFuture(F&& f)
    {
        using Value = future::detail::ThenValue<void, F>;
        auto result = future::detail::makePromise<Value>();
        auto task = [guard = PromiseGuard<Value>(result.promise), f = std::forward<F>(f)]() mutable
        { future::detail::settleWithCall(guard.take(), f); };
        enqueue(std::function<void()>(future::detail::MoveOnlyWrapper<decltype(task)>(std::move(task))));
        return result.future;
    }

private:
    // Holds the promise of a queued task. A task destroyed before it ran (the
    // queue was destroyed first) rejects the promise, so that its future settles.
    // Moving hands the promise on; the moved-from guard holds nothing.
    template <typename T> class PromiseGuard
    {
    public:
        explicit PromiseGuard(future::detail::Promise<T> p) : promise(std::move(p)) {}
        PromiseGuard(PromiseGuard&& other) noexcept : promise(std::exchange(other.promise, std::nullopt)) {}
        PromiseGuard& operator=(PromiseGuard&&) = delete;
        ~PromiseGuard()
        {
            if (promise)
                rejectDropped([&](std::exception_ptr error) { promise->reject(std::move(error)); });
        }

        // For the run: the promise leaves the guard, which then rejects nothing.
        future::detail::Promise<T> take()
        {
            auto taken = std::move(*promise);
            promise.reset();
            return taken;
        }

    private:
        std::optional<future::detail::Promise<T>> promise;
    };

    // Rejects with "Shutting down"; logs (never throws) what the continuations
    // that the rejection runs may throw.
    static void rejectDropped(const std::function<void(std::exception_ptr)>& reject) noexcept;

    void runWorker();

    std::unique_ptr<std::thread> worker;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> tasks;
};

//==============================================================================
class PendingTaskList
{
public:
    // One piece of running work. Create it with std::make_shared and let the
    // work's continuations and callbacks capture the pointer: it stays
    // registered until the last capture is released.
    class ScopedTask
    {
    public:
        // onCancel may be empty. It runs under the list's lock: it may only
        // signal, never release a ScopedTask of the same list on its thread.
        ScopedTask(PendingTaskList& owner, std::function<void()> cancelCallback);
        ~ScopedTask();

        ScopedTask(const ScopedTask&) = delete;
        ScopedTask& operator=(const ScopedTask&) = delete;

    private:
        friend class PendingTaskList;
        PendingTaskList* list;
        std::function<void()> onCancel;

    public:
        // Set by cancelAll; only ever goes from false to true.
        std::atomic<bool> cancelled{false};
    };

    PendingTaskList() = default;
    // cancelAll, then destroys the members.
    ~PendingTaskList();

    PendingTaskList(const PendingTaskList&) = delete;
    PendingTaskList& operator=(const PendingTaskList&) = delete;

    // Registers the future's work: the registration ends once its outcome,
    // value or error, has been forwarded to the returned future.
    template <typename T> future::detail::Future<T> operator()(future::detail::Future<T>&& work)
    {
        auto task = std::make_shared<ScopedTask>(*this, nullptr);
        return work.finally([task = std::move(task)] {});
    }

    // Marks every registered task cancelled, calls the cancel callbacks in
    // registration order and waits until no task is registered. Never call it
    // on a thread that the outstanding work needs in order to finish.
    void cancelAll();

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<ScopedTask*> registered;
};

} // namespace qdx::core

#pragma once

// Waiters that sleep until something on the blob store's transfer lists
// changes: the transfer pump on the store's list, and on each listed
// download's own list the fetches waiting for it to end. A waiter costs no
// thread; it is a promise settled by the next notifyAll.
//
// Guarded by the caller's mutex (the store mutex). notifyAll releases that
// mutex while it settles the waiters, because their continuations take it
// themselves and it is not recursive.

#include "core/future.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

class AsyncWakeList
{
public:
    // A future settled by the next notifyAll (or failAll). Call with the mutex held.
    future::detail::Future<void> wait()
    {
        auto [promise, future] = future::detail::makePromise<void>();
        waiters.push_back(std::move(promise));
        return std::move(future);
    }

    // Resolves every waiter added before this call; those added while it runs
    // wait for the next one. `lock` must hold the mutex: it is released while
    // the waiters' continuations run and held again on return.
    void notifyAll(std::unique_lock<std::mutex>& lock)
    {
        auto woken = std::exchange(waiters, {});
        if (woken.empty())
            return;
        lock.unlock();
        for (auto& waiter : woken)
            waiter.resolve();
        lock.lock();
    }

    // Rejects every waiter with the error, for waiters that must not sleep
    // for ever (the store going away). Same locking as notifyAll.
    void failAll(std::unique_lock<std::mutex>& lock, const std::exception_ptr& error)
    {
        auto woken = std::exchange(waiters, {});
        if (woken.empty())
            return;
        lock.unlock();
        for (auto& waiter : woken)
            waiter.reject(error);
        lock.lock();
    }

    // Moves the other list's waiters onto this one (after its own), so they
    // can be woken once the other list is gone.
    void takeFrom(AsyncWakeList& other)
    {
        if (waiters.empty())
            waiters = std::exchange(other.waiters, {});
        else
            for (auto& waiter : std::exchange(other.waiters, {}))
                waiters.push_back(std::move(waiter));
    }

    std::size_t size() const { return waiters.size(); }

private:
    std::vector<future::detail::Promise<void>> waiters;
};

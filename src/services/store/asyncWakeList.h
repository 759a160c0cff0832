#pragma once

// Waiters that sleep until something on the blob store's transfer lists
// changes: the transfer pump and fetches whose download is still listed. A
// waiter costs no thread; it is a promise settled by the next notifyAll.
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

    std::size_t size() const { return waiters.size(); }

private:
    std::vector<future::detail::Promise<void>> waiters;
};

#include "core/stopSignal.h"

namespace qdx::core
{

namespace
{
thread_local StopSignal* installed = nullptr;
}

void StopSignal::requestStop()
{
    std::lock_guard lock(mutex);
    // Set under the lock that sleepers and wakers are checked under, so no
    // waiter can test the flag and then miss the wake.
    stopped.store(true);
    sleepers.notify_all();
    for (auto& wake : wakers)
        wake();
}

void StopSignal::throwIfStopped() const
{
    if (stopped.load())
        throw ShuttingDown();
}

void StopSignal::sleepFor(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex);
    sleepers.wait_for(lock, duration, [this] { return stopped.load(); });
    lock.unlock();
    throwIfStopped();
}

StopSignal::Subscription::Subscription(StopSignal& s, std::function<void()> wake) : signal(s)
{
    std::lock_guard lock(signal.mutex);
    entry = signal.wakers.insert(signal.wakers.end(), std::move(wake));
}

StopSignal::Subscription::~Subscription()
{
    std::lock_guard lock(signal.mutex);
    signal.wakers.erase(entry);
}

StopSignal::Scope::Scope(StopSignal& signal) : previous(installed)
{
    installed = &signal;
}

StopSignal::Scope::~Scope()
{
    installed = previous;
}

StopSignal* StopSignal::current()
{
    return installed;
}

} // namespace qdx::core

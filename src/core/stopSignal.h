#pragma once

// StopSignal: lets an owner end its worker thread within a bound even while a
// task of that worker waits on another service that does not answer (a
// request stalled for its whole time-out, say).
//
// The worker installs the signal for the time of a task (StopSignal::Scope).
// While it is installed, every Future::wait on that thread also watches the
// signal: once the owner calls requestStop, a blocked wait ends at once by
// throwing ShuttingDown, and so does every later wait, so the task stops at
// its next wait and starts nothing more. The awaited work itself goes on
// wherever it runs; its outcome is dropped (an error logged as unobserved).
//
// Threads: requestStop from any thread; a Scope lives on the thread it was
// made on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>

namespace qdx::core
{

// What a wait or a sleep throws once its thread's signal has been raised.
class ShuttingDown : public std::runtime_error
{
public:
    ShuttingDown() : std::runtime_error("Shutting down") {}
};

class StopSignal
{
    using Wakers = std::list<std::function<void()>>;

public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Raises the signal (for good) and wakes every wait and sleep that watches it.
    void requestStop();
    bool stopRequested() const { return stopped.load(); }

    // Throws ShuttingDown once the signal is raised.
    void throwIfStopped() const;

    // Sleeps for the duration, or throws ShuttingDown as soon as the signal is
    // raised (at once when it already is).
    void sleepFor(std::chrono::milliseconds duration);

    // Keeps wake registered until destroyed. wake runs on the thread that
    // raises the signal, under the signal's lock: it may only notify.
    class Subscription
    {
    public:
        Subscription(StopSignal& signal, std::function<void()> wake);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        StopSignal& signal;
        Wakers::iterator entry;
    };

    // Installs the signal on this thread until destroyed (the previous one,
    // if any, comes back then).
    class Scope
    {
    public:
        explicit Scope(StopSignal& signal);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        StopSignal* previous;
    };

    // The signal installed on the calling thread, or null.
    static StopSignal* current();

private:
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable sleepers;
    Wakers wakers; // guarded by mutex
};

} // namespace qdx::core

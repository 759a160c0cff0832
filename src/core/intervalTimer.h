#pragma once

// Polling object that tells a service when its periodic work is due: the
// owner asks shouldRun from its own timer callback or task, and anyone may ask
// for the next poll to run regardless of the interval.

#include <atomic>
#include <cstdint>
#include <functional>

namespace qdx::core
{

class IntervalTimer
{
public:
    // Readings of a monotonic clock in nanoseconds.
    using Clock = std::function<std::int64_t()>;

    // An interval too long for the clock's nanoseconds never falls due by
    // itself; a negative one is due at every poll.
    explicit IntervalTimer(std::int64_t intervalMs);
    // For tests: a clock under the test's control (empty: the steady clock).
    IntervalTimer(std::int64_t intervalMs, Clock clock);

    // True, restarting the interval, when more than the interval has passed
    // since construction or the last true answer, or a run was forced.
    // One thread at a time.
    bool shouldRun();

    // Makes the next shouldRun answer true. Any thread.
    void forceNextRun();

private:
    std::int64_t intervalMs;
    std::int64_t lastRun;
    std::atomic<bool> forced{false};
    Clock clock;
};

} // namespace qdx::core

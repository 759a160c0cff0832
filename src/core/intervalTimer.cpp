#include "core/intervalTimer.h"

#include <chrono>
#include <limits>
#include <utility>

namespace qdx::core
{
namespace
{
std::int64_t steadyNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Saturated on both sides: an interval too long to express in nanoseconds
// never falls due by itself, one too negative is due at every poll.
std::int64_t intervalNanoseconds(std::int64_t intervalMs)
{
    std::int64_t ns;
    if (__builtin_mul_overflow(intervalMs, std::int64_t{1000000}, &ns))
        return intervalMs > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return ns;
}

// now - lastRun, saturated: a clock that jumps across the whole range (a
// test's clock; the steady clock does not) gives the nearest representable
// elapsed time instead of undefined behaviour.
std::int64_t elapsedNanoseconds(std::int64_t now, std::int64_t lastRun)
{
    std::int64_t elapsed;
    if (__builtin_sub_overflow(now, lastRun, &elapsed))
        return now > lastRun ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return elapsed;
}
} // namespace

IntervalTimer::IntervalTimer(std::int64_t intervalMs) : IntervalTimer(intervalMs, steadyNanoseconds) {}

IntervalTimer::IntervalTimer(std::int64_t interval, Clock monotonicClock)
    : intervalMs(interval), clock(monotonicClock ? std::move(monotonicClock) : Clock(steadyNanoseconds))
{
    lastRun = clock();
}

bool IntervalTimer::shouldRun()
{
    const std::int64_t now = clock();
    const bool wasForced = forced.exchange(false);
    if (wasForced || elapsedNanoseconds(now, lastRun) > intervalNanoseconds(intervalMs))
    {
        lastRun = now;
        return true;
    }
    return false;
}

void IntervalTimer::forceNextRun()
{
    forced.store(true);
}

} // namespace qdx::core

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

// Intervals too long to express in nanoseconds never fall due by themselves.
std::int64_t intervalNanoseconds(std::int64_t intervalMs)
{
    constexpr std::int64_t nsPerMs = 1000000;
    if (intervalMs > std::numeric_limits<std::int64_t>::max() / nsPerMs)
        return std::numeric_limits<std::int64_t>::max();
    return intervalMs * nsPerMs;
}
} // namespace

IntervalTimer::IntervalTimer(std::int64_t intervalMs) : IntervalTimer(intervalMs, steadyNanoseconds) {}

IntervalTimer::IntervalTimer(std::int64_t interval, Clock monotonicClock)
    : intervalMs(interval), lastRun(monotonicClock()), clock(std::move(monotonicClock))
{
}

bool IntervalTimer::shouldRun()
{
    const std::int64_t now = clock();
    const bool wasForced = forced.exchange(false);
    if (wasForced || now - lastRun > intervalNanoseconds(intervalMs))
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

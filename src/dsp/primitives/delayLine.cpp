/*
 * Allocates silent delay buffers and computes their lengths from a time and a rate.
 */
#include "dsp/primitives/delayLine.h"

#include <algorithm>

namespace dsp
{

DelayLine::DelayLine(std::int32_t length)
{
    if (length >= minimumLength)
    {
        samples.assign(static_cast<std::size_t>(length), 0.0f);
        size = length;
    }
}

std::int32_t delayLineLength(float sampleRate, double seconds) noexcept
{
    constexpr double longest = 1 << 24;
    const double length = static_cast<double>(sampleRate) * seconds;
    // The negated comparison also catches a NaN length.
    if (!(length > 0.0) || !std::isfinite(static_cast<double>(sampleRate)))
        return 0;
    // Capped before the cast, because converting an out-of-range double is undefined.
    return static_cast<std::int32_t>(std::min(length, longest));
}

} // namespace dsp

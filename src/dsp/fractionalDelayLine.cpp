#include "dsp/fractionalDelayLine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

FractionalDelayLine::Targets FractionalDelayLine::targetsFor(float d)
{
    if (!(d > 0.0f)) // also not a number
        return {std::isfinite(d) ? d : 0.0f, 0.0f, 0.8f};
    const float integer = d < 0.3f ? 0.0f : std::trunc(d - 0.3f);
    const float fraction = d - integer;
    return {d, integer, (1.0f - fraction) / (1.0f + fraction)};
}

FractionalDelayLine::FractionalDelayLine(int length)
    : samples(static_cast<std::size_t>(length > 0 ? length : 0))
{
}

namespace
{
// True when a smoothed setting no longer moves: the glide's step rounds away.
bool settled(double value, double target, double smoothing)
{
    return value + (target - value) * smoothing == value;
}
} // namespace

bool FractionalDelayLine::passesStraightOn() const
{
    // The read position (integer part 0, fraction 0) and the bypass must be
    // fixed for the whole block.
    if (!settled(smoothedTotal, target.totalDelay, smoothing) ||
        !settled(smoothedInteger, target.integerDelay, smoothing) ||
        !settled(smoothedCoefficient, target.coefficient, smoothing) || !(smoothedTotal <= 0.01) ||
        !(smoothedInteger < 1.0) || static_cast<float>(std::max(smoothedInteger, 0.0)) != 0.0f)
        return false;
    // The allpass catches up from the line's samples alone once more than a
    // line's worth went by; the state it misses then decays to |a|^length of
    // itself, which must be negligible.
    const double a = std::abs(static_cast<float>(smoothedCoefficient));
    return a < 1.0 && std::pow(a, getLength()) < 1e-8;
}

void FractionalDelayLine::writeOnly(const float* io, int numSamples)
{
    const int length = getLength();
    float* line = samples.data();
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(numSamples - done, length - writeIndex);
        std::memcpy(line + writeIndex, io + done, static_cast<std::size_t>(n) * sizeof(float));
        done += n;
        writeIndex = writeIndex + n == length ? 0 : writeIndex + n;
    }
    allpassBehind = std::min(allpassBehind + std::min(numSamples, length + 1), length + 1);
}

void FractionalDelayLine::catchUpAllpass()
{
    // The allpass ran on the samples as read at a nil delay: the line's own,
    // oldest first. When the line no longer holds all of them it starts from
    // rest a line's length back.
    const int length = getLength();
    const int count = std::min(allpassBehind, length);
    float state = allpassBehind > length ? 0.0f : allpassState;
    const auto a = static_cast<float>(smoothedCoefficient);
    int r = writeIndex - count;
    if (r < 0)
        r += length;
    for (int i = 0; i < count; ++i)
    {
        state = samples[static_cast<std::size_t>(r)] - a * state;
        r = r + 1 == length ? 0 : r + 1;
    }
    allpassState = state;
    allpassBehind = 0;
}

void FractionalDelayLine::process(float* io, int numSamples)
{
    const int length = getLength();
    if (length < 2)
        return;
    if (numSamples <= 0)
        return;
    if (passesStraightOn())
    {
        writeOnly(io, numSamples);
        return;
    }
    if (allpassBehind > 0)
        catchUpAllpass();

    // The state in locals for the loop: stores to the samples might otherwise
    // alias it and force a reload per sample.
    float* line = samples.data();
    int w = writeIndex;
    float state = allpassState;
    double total = smoothedTotal;
    double integer = smoothedInteger;
    double coefficient = smoothedCoefficient;
    const double totalTarget = target.totalDelay;
    const double integerTarget = target.integerDelay;
    const double coefficientTarget = target.coefficient;
    const double longest = length - 2;

    for (int i = 0; i < numSamples; ++i)
    {
        total += (totalTarget - total) * smoothing;
        integer += (integerTarget - integer) * smoothing;
        coefficient += (coefficientTarget - coefficient) * smoothing;

        const int written = w;
        line[written] = io[i];
        w = written + 1 == length ? 0 : written + 1;

        // The read position never leaves the line, whatever the targets hold.
        double e = integer;
        if (e > longest)
            e = longest;
        else if (!(e >= 0.0))
            e = 0.0;
        const int whole = static_cast<int>(e);
        const auto f = static_cast<float>(e - whole);
        int r = written - whole;
        if (r < 0)
            r += length;
        const int r1 = r == 0 ? length - 1 : r - 1;
        const float g = (1.0f - f) * line[r] + f * line[r1];

        // First-order allpass for the fraction; bypassed while the delay is nil.
        const auto a = static_cast<float>(coefficient);
        const float v = g - a * state;
        const float y = a * v + state;
        state = v;
        io[i] = total <= 0.01 ? g : y;
    }

    writeIndex = w;
    allpassState = state;
    smoothedTotal = total;
    smoothedInteger = integer;
    smoothedCoefficient = coefficient;
}

#include "dsp/fractionalDelayLine.h"

#include <cmath>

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

void FractionalDelayLine::process(float* io, int numSamples)
{
    const int length = getLength();
    if (length < 2)
        return;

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

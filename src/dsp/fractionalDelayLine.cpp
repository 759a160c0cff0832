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

FractionalDelayLine::FractionalDelayLine(int length) : samples(static_cast<std::size_t>(length > 0 ? length : 0)) {}

float FractionalDelayLine::processSample(float x)
{
    const int length = getLength();
    if (length < 2)
        return x;

    smoothedTotal += (target.totalDelay - smoothedTotal) * smoothing;
    smoothedInteger += (target.integerDelay - smoothedInteger) * smoothing;
    smoothedCoefficient += (target.coefficient - smoothedCoefficient) * smoothing;

    const int written = writeIndex;
    samples[static_cast<std::size_t>(written)] = x;
    writeIndex = written + 1 == length ? 0 : written + 1;

    // The read position never leaves the line, whatever the targets hold.
    double e = smoothedInteger;
    if (e > length - 2)
        e = length - 2;
    else if (!(e >= 0.0))
        e = 0.0;
    const int whole = static_cast<int>(e);
    const auto f = static_cast<float>(e - whole);
    int r = written - whole;
    if (r < 0)
        r += length;
    const int r1 = r == 0 ? length - 1 : r - 1;
    const float g = (1.0f - f) * samples[static_cast<std::size_t>(r)] + f * samples[static_cast<std::size_t>(r1)];

    const auto a = static_cast<float>(smoothedCoefficient);
    const float w = g - a * allpassState;
    const float y = a * w + allpassState;
    allpassState = w;
    return smoothedTotal <= 0.01 ? g : y;
}

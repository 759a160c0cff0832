#include "dsp/effects/noiseGateBlock.h"

#include "dsp/blockHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;
constexpr float dbPerNeper = 8.685889f; // 20 / ln 10

// Times are divisors of the rates; a zero or negative time would make a
// rate infinite or turn the smoothing into an amplifier.
constexpr dsp::NumberBound timeBound{1e-5f, 100.0f};
} // namespace

void NoiseGateBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "thresh")
        dsp::storeNumber(thresh, id, value, dsp::levelBound);
    else if (id == "attack")
        dsp::storeNumber(attack, id, value, timeBound);
    else if (id == "releaseMin")
        dsp::storeNumber(releaseMin, id, value, timeBound);
    else if (id == "releaseMax")
        dsp::storeNumber(releaseMax, id, value, timeBound);
    else if (id == "filterTime")
        dsp::storeNumber(filterTime, id, value, timeBound);
    else if (id == "hysteresis")
        dsp::storeNumber(hysteresis, id, value, dsp::levelBound);
}

void NoiseGateBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float fs = info.sampleRate;
    const float k = 1.0f - std::exp(-1.0f / (filterTime.load(relaxed) * fs));
    const float attackRate = dbPerNeper / (attack.load(relaxed) * fs);
    const float fastRelease = dbPerNeper / (releaseMin.load(relaxed) * fs);
    const float slowRelease = dbPerNeper / (releaseMax.load(relaxed) * fs);
    const float threshold = thresh.load(relaxed);
    const float halfHysteresis = hysteresis.load(relaxed) / 2.0f;
    const float openThreshold = threshold + halfHysteresis;
    const float closeThreshold = threshold - halfHysteresis;

    const float* in = inputs[0];
    float* out = outputs[0];
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float s = std::isfinite(in[i]) ? in[i] : 0.0f;

        // Chain A's previous output and chain B's current one are 90 degrees
        // apart across the band: together they give the envelope.
        const float a = run(chainA, s);
        const float b = run(chainB, s);
        const float magnitude = std::hypot(previousA, b);
        previousA = a;
        const float level = 20.0f * std::log10(std::max(1e-6f, magnitude));
        instantaneous = level;

        const float step = (level - smoothed) * k;
        smoothed += step;

        const bool wasOpen = open;
        open = wasOpen ? smoothed > closeThreshold : level > openThreshold;
        if (open && !wasOpen)
            smoothed = level;

        float rate;
        if (open)
        {
            rate = attackRate;
            lastOpenStep = step;
        }
        else
        {
            rate = -std::max(std::min(fastRelease, -lastOpenStep), slowRelease);
        }
        gain = std::max(std::min(gain + rate, 0.0f), gainFloorDb);
        out[i] = s * std::pow(10.0f, gain / 20.0f);
    }
}

dsp::BlockDescriptor NoiseGateBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = "Noise Gate";
    d.category = "gate";
    d.numInputChannels = 1;
    d.numOutputChannels = 1;
    d.params = {
        dsp::numberDescriptor("thresh", "Threshold", -90.0, -10.0, thresh.load(relaxed), dsp::unitDb),
        dsp::numberDescriptor("attack", "Attack", 0.0001, 0.005, attack.load(relaxed), dsp::unitTime),
        dsp::numberDescriptor("releaseMin", "Release Min", 0.01, 0.1, releaseMin.load(relaxed), dsp::unitTime),
    };
    return d;
}

/*
 * Measures each sample's envelope level in dB, decides from it whether the gate is open, and moves
 * a dB gain up or down before scaling the sample by it. Rates and thresholds are derived once per
 * call from the parameters that setParam stores. The gain, the open flag and the envelope states
 * carry over between samples and calls, so a block boundary does not disturb a fade.
 */
#include "dsp/effects/noiseGateBlock.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float dbPerNeper = 8.685889f; // 20 / ln 10

enum GateParam : std::size_t
{
    thresh,
    attack,
    releaseMin,
    releaseMax,
    filterTime,
    hysteresis,
};

// The hidden times are divisors of the rates: a zero or negative time would
// make a rate infinite or turn the smoothing into an amplifier.
constexpr std::array<dsp::NumberParam, 6> gateParams{{
    {"thresh", "Threshold", -90.0, -10.0, -70.0f, dsp::unitDb},
    {"attack", "Attack", 0.0001, 0.005, 0.0003f, dsp::unitTime},
    {"releaseMin", "Release Min", 0.01, 0.1, 0.05f, dsp::unitTime},
    {"releaseMax", "", 1e-5, 100.0, 0.3f, dsp::unitTime, true},
    {"filterTime", "", 1e-5, 100.0, 0.01f, dsp::unitTime, true},
    {"hysteresis", "", -200.0, 200.0, 3.0f, dsp::unitDb, true},
}};
} // namespace

NoiseGateBlock::NoiseGateBlock() : params(gateParams) {}

void NoiseGateBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

void NoiseGateBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float fs = info.sampleRate;
    const float k = 1.0f - std::exp(-1.0f / (params[filterTime] * fs));
    // Rates are in dB per sample: at 48 kHz the defaults give about 0.6 for the attack, 0.0036 for
    // the fast release and 0.0006 for the slow one.
    const float attackRate = dbPerNeper / (params[attack] * fs);
    const float fastRelease = dbPerNeper / (params[releaseMin] * fs);
    const float slowRelease = dbPerNeper / (params[releaseMax] * fs);
    const float threshold = params[thresh];
    const float halfHysteresis = params[hysteresis] / 2.0f;
    // The defaults, -70 dB with 3 dB of hysteresis, open above -68.5 dB and close at -71.5 dB.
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
        // The floor of 1e-6 keeps silence at -120 dB instead of minus infinity, which would stick
        // in the smoothed level.
        const float level = 20.0f * std::log10(std::max(1e-6f, magnitude));
        instantaneous = level;

        const float step = (level - smoothed) * k;
        smoothed += step;

        const bool wasOpen = open;
        open = wasOpen ? smoothed > closeThreshold : level > openThreshold;
        // The smoothed level lags behind an onset; without this jump it could still lie under the
        // closing threshold and shut the gate on the next sample.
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
            // A last step that was rising makes -lastOpenStep negative, so the slow release
            // applies.
            rate = -std::max(std::min(fastRelease, -lastOpenStep), slowRelease);
        }
        gain = std::max(std::min(gain + rate, 0.0f), gainFloorDb);
        out[i] = s * std::pow(10.0f, gain / 20.0f);
    }
}

dsp::BlockDescriptor NoiseGateBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Noise Gate", "gate", numInputs, numOutputs, params.describeAll());
}

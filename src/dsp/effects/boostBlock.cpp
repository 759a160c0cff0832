/*
 * Follows the input with one running average and that average with a second, and outputs their
 * difference times the gain. Parameter changes and prepare publish both smoothing factors as a
 * pair, which process picks up at the start of a call while its filter state carries on.
 */
#include "dsp/effects/boostBlock.h"

#include <cmath>
#include <numbers>

namespace
{
enum BoostParam : std::size_t
{
    gain,
    lowCut,
    highCut,
};

constexpr std::array<dsp::NumberParam, 3> boostParams{{
    {"gain", "Gain", -15.0, 15.0, 6.0f, dsp::unitDb},
    {"lowCut", "Low Cut", 5.0, 500.0, 20.0f, dsp::unitFrequency},
    {"highCut", "High Cut", 1000.0, 20000.0, 20000.0f, dsp::unitFrequency},
}};

float onePoleCoefficient(float hz, float fs)
{
    // Lies between 0 and 1 for a positive corner and rate, so the average never overshoots its
    // target: 20 Hz at 48000 Hz gives about 0.0026, 20000 Hz about 0.93.
    return 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * hz / fs);
}
} // namespace

BoostBlock::BoostBlock() : params(boostParams) {}

void BoostBlock::prepare(const dsp::BlockProcessInfo& info)
{
    sampleRate = info.sampleRate;
    computeCoefficients();
}

void BoostBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (params.set(id, value) && id != "gain")
        computeCoefficients();
}

void BoostBlock::computeCoefficients()
{
    if (!(sampleRate > 0.0f))
        return; // the first prepare computes them
    pending.write({onePoleCoefficient(params[highCut], sampleRate),
                   onePoleCoefficient(params[lowCut], sampleRate)});
}

void BoostBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    if (pending.hasNewValue())
        applied = pending.read();
    const float g = dsp::dbToGain(params[gain]);
    const float* in = inputs[0];
    float* out = outputs[0];
    float lp = lowPassState;
    float t = tracker;
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        // A single NaN would otherwise stay in both averages for good.
        const float s = std::isfinite(in[i]) ? in[i] : 0.0f;
        lp += (s - lp) * applied.lowPass;
        t += (lp - t) * applied.highPass;
        out[i] = (lp - t) * g;
    }
    lowPassState = lp;
    tracker = t;
}

dsp::BlockDescriptor BoostBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Clean Boost", "boost", numInputs, numOutputs, params.describeAll());
}

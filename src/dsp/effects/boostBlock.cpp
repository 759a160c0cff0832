#include "dsp/effects/boostBlock.h"

#include "dsp/blockHelpers.h"

#include <cmath>
#include <numbers>

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

// A negative corner would make a section's coefficient negative and its pole
// lie outside the unit circle.
constexpr dsp::NumberBound cornerBound{0.0f, 1e6f};

float onePoleCoefficient(float hz, float fs)
{
    return 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * hz / fs);
}
} // namespace

void BoostBlock::prepare(const dsp::BlockProcessInfo& info)
{
    sampleRate = info.sampleRate;
    computeCoefficients();
}

void BoostBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "gain")
        dsp::storeNumber(gain, id, value, dsp::levelBound);
    else if (id == "lowCut" || id == "highCut")
    {
        dsp::storeNumber(id == "lowCut" ? lowCut : highCut, id, value, cornerBound);
        computeCoefficients();
    }
}

void BoostBlock::computeCoefficients()
{
    if (!(sampleRate > 0.0f))
        return; // the first prepare computes them
    pending.write({onePoleCoefficient(highCut.load(relaxed), sampleRate),
                   onePoleCoefficient(lowCut.load(relaxed), sampleRate)});
}

void BoostBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    if (pending.hasNewValue())
        applied = pending.read();
    const float g = dsp::dbToGain(gain.load(relaxed));
    const float* in = inputs[0];
    float* out = outputs[0];
    float lp = lowPassState;
    float t = tracker;
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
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
    dsp::BlockDescriptor d;
    d.name = "Clean Boost";
    d.category = "boost";
    d.numInputChannels = 1;
    d.numOutputChannels = 1;
    d.params = {
        dsp::numberDescriptor("gain", "Gain", -15.0, 15.0, gain.load(relaxed), dsp::unitDb),
        dsp::numberDescriptor("lowCut", "Low Cut", 5.0, 500.0, lowCut.load(relaxed), dsp::unitFrequency),
        dsp::numberDescriptor("highCut", "High Cut", 1000.0, 20000.0, highCut.load(relaxed), dsp::unitFrequency),
    };
    return d;
}

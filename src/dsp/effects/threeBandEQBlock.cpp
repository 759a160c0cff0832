/*
 * Runs a stereo signal through three biquad sections in series, with coefficients computed from
 * seven parameter values. A new sample rate, or a change that params.set reports, ends in
 * design(), which publishes a complete set through pending. process() adopts the newest set once
 * at its start, while the filter states carry on from call to call.
 */
#include "dsp/effects/threeBandEQBlock.h"

#include <cmath>
#include <limits>

namespace
{
// The values index params, so their order must match the rows of eqParams.
enum EqParam : std::size_t
{
    lowFreq,
    lowGain,
    midFreq,
    midQ,
    midGain,
    highFreq,
    highGain,
};

constexpr std::array<dsp::NumberParam, 7> eqParams{{
    {"lowFreq", "Low Freq", 20.0, 1000.0, 250.0f, dsp::unitFrequency},
    {"lowGain", "Low Gain", -24.0, 24.0, 0.0f, dsp::unitDb},
    {"midFreq", "Mid Freq", 200.0, 5000.0, 1000.0f, dsp::unitFrequency},
    {"midQ", "Mid Q", 0.05, 5.0, 0.707f, dsp::unitPlain},
    {"midGain", "Mid Gain", -24.0, 24.0, 0.0f, dsp::unitDb},
    {"highFreq", "High Freq", 1000.0, 20000.0, 6000.0f, dsp::unitFrequency},
    {"highGain", "High Gain", -24.0, 24.0, 0.0f, dsp::unitDb},
}};

// The order matters: s1 takes the old s2, so s2 is overwritten last.
double tdf2(const BiquadCoefficients& c, double& s1, double& s2, double u)
{
    const double y = double(c.b0) * u + s1;
    s1 = double(c.b1) * u + s2 - double(c.a1) * y;
    s2 = double(c.b2) * u - double(c.a2) * y;
    return y;
}
} // namespace

ThreeBandEQBlock::ThreeBandEQBlock() : params(eqParams)
{
    design();
}

void ThreeBandEQBlock::prepare(const dsp::BlockProcessInfo& info)
{
    sampleRate = info.sampleRate;
    design();
}

void ThreeBandEQBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (params.set(id, value))
        design();
}

void ThreeBandEQBlock::design()
{
    // Before the first prepare the normalised frequencies are not finite and
    // the designs give flat sections.
    const float perHz = sampleRate > 0.0f ? 1.0f / sampleRate : std::numeric_limits<float>::quiet_NaN();
    // A mid frequency of 1000 Hz at 48 kHz arrives here as about 0.0208 cycles per sample.
    pending.write(Sections{
        designLowShelfFilter(params[lowFreq] * perHz, params[lowGain]),
        designPeakFilter(params[midFreq] * perHz, params[midQ], params[midGain]),
        designHighShelfFilter(params[highFreq] * perHz, params[highGain]),
    });
}

void ThreeBandEQBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    if (pending.hasNewValue())
        applied = pending.read();
    const Sections c = applied;
    for (std::size_t channel = 0; channel < 2; ++channel)
    {
        const float* in = inputs[channel];
        float* out = outputs[channel];
        auto& [low, mid, high] = states[channel];
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
        {
            // A NaN let into the recursion would stay in s1 and s2 and spoil every later sample.
            const float x = std::isfinite(in[i]) ? in[i] : 0.0f;
            // The innermost call runs first, and the signal stays in double until the high shelf's
            // result is rounded.
            out[i] = (float)tdf2(c.highShelf, high.s1, high.s2,
                          tdf2(c.peak, mid.s1, mid.s2, tdf2(c.lowShelf, low.s1, low.s2, x)));
        }
    }
}

dsp::BlockDescriptor ThreeBandEQBlock::getDescriptor() const
{
    return dsp::blockDescriptor("3-Band EQ", "eq", numInputs, numOutputs, params.describeAll());
}

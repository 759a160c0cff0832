#include "dsp/effects/threeBandEQBlock.h"

#include "dsp/blockHelpers.h"

#include <cmath>
#include <limits>

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

float tdf2(const BiquadCoefficients& c, float& s1, float& s2, float u)
{
    const float y = c.b0 * u + s1;
    s1 = c.b1 * u + s2 - c.a1 * y;
    s2 = c.b2 * u - c.a2 * y;
    return y;
}
} // namespace

ThreeBandEQBlock::ThreeBandEQBlock()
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
    std::atomic<float>* member = id == "lowFreq"    ? &lowFreq
                                 : id == "lowGain"  ? &lowGain
                                 : id == "midFreq"  ? &midFreq
                                 : id == "midQ"     ? &midQ
                                 : id == "midGain"  ? &midGain
                                 : id == "highFreq" ? &highFreq
                                 : id == "highGain" ? &highGain
                                                    : nullptr;
    if (member == nullptr)
        return;
    dsp::storeNumber(*member, id, value);
    design();
}

void ThreeBandEQBlock::design()
{
    // Before the first prepare the normalised frequencies are not finite and
    // the designs give flat sections.
    const float perHz = sampleRate > 0.0f ? 1.0f / sampleRate : std::numeric_limits<float>::quiet_NaN();
    pending.write(Sections{
        designLowShelfFilter(lowFreq.load(relaxed) * perHz, lowGain.load(relaxed)),
        designPeakFilter(midFreq.load(relaxed) * perHz, midQ.load(relaxed), midGain.load(relaxed)),
        designHighShelfFilter(highFreq.load(relaxed) * perHz, highGain.load(relaxed)),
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
            const float x = std::isfinite(in[i]) ? in[i] : 0.0f;
            out[i] = tdf2(c.highShelf, high.s1, high.s2,
                          tdf2(c.peak, mid.s1, mid.s2, tdf2(c.lowShelf, low.s1, low.s2, x)));
        }
    }
}

dsp::BlockDescriptor ThreeBandEQBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = "3-Band EQ";
    d.category = "eq";
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    d.params = {
        dsp::numberDescriptor("lowFreq", "Low Freq", 20.0, 1000.0, lowFreq.load(relaxed), dsp::unitFrequency),
        dsp::numberDescriptor("lowGain", "Low Gain", -24.0, 24.0, lowGain.load(relaxed), dsp::unitDb),
        dsp::numberDescriptor("midFreq", "Mid Freq", 200.0, 5000.0, midFreq.load(relaxed), dsp::unitFrequency),
        dsp::numberDescriptor("midQ", "Mid Q", 0.05, 5.0, midQ.load(relaxed), dsp::unitPlain),
        dsp::numberDescriptor("midGain", "Mid Gain", -24.0, 24.0, midGain.load(relaxed), dsp::unitDb),
        dsp::numberDescriptor("highFreq", "High Freq", 1000.0, 20000.0, highFreq.load(relaxed), dsp::unitFrequency),
        dsp::numberDescriptor("highGain", "High Gain", -24.0, 24.0, highGain.load(relaxed), dsp::unitDb),
    };
    return d;
}

/*
 * Multiplies a mono signal by a gain that follows a sine LFO bent through a tanh curve. process()
 * reads the parameters once, then steps the LFO per sample, so its phase continues across calls.
 */
#include "dsp/effects/tremoloBlock.h"

#include "dsp/primitives/fastTanh.h"

#include <cmath>

namespace
{
enum TremoloParam : std::size_t
{
    tremoloRate,
    tremoloDepth,
    tremoloShape,
};

constexpr std::array<dsp::NumberParam, 3> tremoloParams{{
    {"rate", "Rate", 0.0, 10.0, 4.0f, dsp::unitRate},
    {"depth", "Depth", 0.0, 1.0, 0.5f, dsp::unitPercent},
    {"shape", "Shape", -1.0, 1.0, 0.0f, dsp::unitPercent},
}};
} // namespace

TremoloBlock::TremoloBlock() : params(tremoloParams) {}

void TremoloBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor TremoloBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Tremolo", "tremolo", numInputs, numOutputs, params.describeAll());
}

void TremoloBlock::process(const float* const* inputs, float* const* outputs,
                           const dsp::BlockProcessInfo& info)
{
    lfo.setRate(params[tremoloRate], info.sampleRate);
    const float d = params[tremoloDepth];
    const float s = params[tremoloShape];
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        // At shape 0 and depth 0.5 a sine of 0 gives a dip of 0.25; tanh of 1 is about 0.76, so
        // the gain swings between roughly 0.56 and 0.94.
        const float dip = (0.5f * dsp::fastTanh(lfo.sine() - s) + 0.5f) * d;
        lfo.advance();
        outputs[0][i] = (1.0f - dip) * inputs[0][i];
    }
}

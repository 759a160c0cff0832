/*
 * Splits one stereo pair into two branches, joins two branches back into one pair, scales mono and
 * stereo signals, generates a sine, averages two channels and writes silence. A parameter change
 * arrives by id through setParam or applyGainParam. Each process that has parameters turns them
 * into gains or a step once, before its sample loop, so they hold for the whole call and a change
 * is heard from a later one. The mean and silence blocks have no parameters and hand out one
 * shared instance each.
 */
#include "dsp/routingBlocks.h"

#include "dsp/blockHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
using dsp::relaxed;

// The split's and join's laws clamp blends to 0 ... 1 and pans to -1 ... +1
// themselves: bounding the stored values to the knobs changes no sound. The
// join's levels go far beyond their knobs (levelBound).
enum SplitParam : std::size_t
{
    splitBlend,
    splitStereo, // left feeds the upper branch, right the lower
    splitLowerInvert,
};

// Rows stand in the order of SplitParam, since process picks a parameter by its enumerator. Moving
// a row without its enumerator would make process read another parameter; the join and tone tables
// depend on their enums in the same way.
constexpr std::array<dsp::NumberParam, 3> splitParams{{
    {"blend", "Blend", 0.0, 1.0, 0.5f, dsp::unitPercent},
    dsp::toggleParam("splitStereo", "Split Stereo", false),
    dsp::toggleParam("lowerInvert", "Lower Invert", false),
}};

enum JoinParam : std::size_t
{
    joinUpperLevel, // dB
    joinUpperPan,   // -1 left ... +1 right
    joinLowerLevel,
    joinLowerPan,
    joinBlend,
    joinLowerInvert,
};

constexpr std::array<dsp::NumberParam, 6> joinParams{{
    dsp::storedWithin(dsp::levelBound, {"upperLevel", "Upper Level", -60.0, 12.0, 0.0f, dsp::unitDb}),
    {"upperPan", "Upper Pan", -1.0, 1.0, 0.0f, dsp::unitPercent},
    dsp::storedWithin(dsp::levelBound, {"lowerLevel", "Lower Level", -60.0, 12.0, 0.0f, dsp::unitDb}),
    {"lowerPan", "Lower Pan", -1.0, 1.0, 0.0f, dsp::unitPercent},
    {"blend", "Blend", 0.0, 1.0, 0.5f, dsp::unitPercent},
    dsp::toggleParam("lowerInvert", "Lower Invert", false),
}};

enum ToneParam : std::size_t
{
    toneLevel,
    toneFrequency,
};

constexpr std::array<dsp::NumberParam, 2> toneParams{{
    dsp::hiddenParam("level", 0.0f, dsp::unitDb, dsp::levelBound),
    dsp::hiddenParam("freq", 440.0f, dsp::unitFrequency), // process keeps any frequency's phase finite
}};
} // namespace

using dsp::dbToGain;
using dsp::storeNumber;

//==============================================================================
SplitBlock::SplitBlock() : params(splitParams) {}

void SplitBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor SplitBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Split", "split", numInputs, numOutputs, params.describeAll());
}

void SplitBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float a = params[splitBlend];
    // Both branches run at full gain at blend 0.5, and moving away from it fades only one. At 0.25
    // the upper gain is 1.5 clamped to 1 and the lower is 0.5; at 0 the lower branch is silent.
    const float upperGain = std::clamp(2.0f * (1.0f - a), 0.0f, 1.0f);
    float lowerGain = std::clamp(2.0f * a, 0.0f, 1.0f);
    if (params.on(splitLowerInvert))
        lowerGain = -lowerGain;
    const bool stereoSplit = params.on(splitStereo);

    // Each sample is read before any output is written, so a schedule may hand
    // an input buffer back as an output.
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        // In a stereo split both upper outputs carry left and both lower outputs carry right;
        // otherwise each branch gets the whole pair.
        const float upperRight = stereoSplit ? left : right;
        const float lowerLeft = stereoSplit ? right : left;
        outputs[0][i] = upperGain * left;
        outputs[1][i] = upperGain * upperRight;
        outputs[2][i] = lowerGain * lowerLeft;
        outputs[3][i] = lowerGain * right;
    }
}

//==============================================================================
namespace
{
// Where a pair's left and right channels go: pan 0 passes them straight, +1
// moves both into the right output at -3 dB, -1 into the left.
struct PanMatrix
{
    float leftToLeft, rightToLeft, leftToRight, rightToRight;
};

// c falls from 1 to 0 as pan goes from 0 to +1, and d does the same towards -1, so at least one of
// them is 1. At pan 0.5, c is 0.5 and d is 1: left keeps 0.5 in its own output and sends about
// 0.354 to the right, while right stays there at about 0.854 and sends nothing back.
PanMatrix panMatrix(float pan)
{
    constexpr float k = 0.7071f;
    // Makes the channel already on the target side end at k too, so at full pan both channels
    // arrive at the same level.
    constexpr float lost = 0.2929f; // 1 - k
    const float c = std::clamp(1.0f - pan, 0.0f, 1.0f);
    const float d = std::clamp(1.0f + pan, 0.0f, 1.0f);
    return {c - lost * (1.0f - d), k * (1.0f - d), k * (1.0f - c), d - lost * (1.0f - c)};
}
} // namespace

JoinBlock::JoinBlock() : params(joinParams) {}

void JoinBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor JoinBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Join", "join", numInputs, numOutputs, params.describeAll());
}

void JoinBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    // The curve below only stays within 0 ... 1 for a blend in that range: an unclamped 2 would
    // give -4.
    const float a = std::clamp(params[joinBlend], 0.0f, 1.0f);
    const float s = a * a * (3.0f - 2.0f * a); // smoothstep: equal halves at 0.5
    // The two blend weights add up to 1: blend 0.25 gives s = 0.156 and leaves the upper branch
    // 0.844. Level and blend are folded into one factor per branch before the loop.
    const float upperGain = dbToGain(params[joinUpperLevel]) * (1.0f - s);
    float lowerGain = dbToGain(params[joinLowerLevel]) * s;
    if (params.on(joinLowerInvert))
        lowerGain = -lowerGain;

    const PanMatrix up = panMatrix(params[joinUpperPan]);
    const PanMatrix lo = panMatrix(params[joinLowerPan]);

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        // All four inputs are taken before either output is written, so an output may share a
        // buffer with an input.
        const float uL = inputs[0][i];
        const float uR = inputs[1][i];
        const float lL = inputs[2][i];
        const float lR = inputs[3][i];
        outputs[0][i] = upperGain * (up.leftToLeft * uL + up.rightToLeft * uR) +
                        lowerGain * (lo.leftToLeft * lL + lo.rightToLeft * lR);
        outputs[1][i] = upperGain * (up.leftToRight * uL + up.rightToRight * uR) +
                        lowerGain * (lo.leftToRight * lL + lo.rightToRight * lR);
    }
}

//==============================================================================
void applyGainParam(std::atomic<float>& gain, const std::string& id, const ParamValue* value)
{
    // Any other id leaves the gain as it is.
    if (id == "gain")
        storeNumber(gain, id, value, dsp::levelBound);
}

void StereoGainBlock::process(const float* const* inputs, float* const* outputs,
                              const dsp::BlockProcessInfo& info)
{
    // Loaded once, so both channels get the same gain even if the parameter changes during the
    // call.
    const float k = dbToGain(gain.load(relaxed));
    for (int channel = 0; channel < 2; ++channel)
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            outputs[channel][i] = k * inputs[channel][i];
}

void MonoGainBlock::process(const float* const* inputs, float* const* outputs,
                            const dsp::BlockProcessInfo& info)
{
    const float k = dbToGain(gain.load(relaxed));
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
        outputs[0][i] = k * inputs[0][i];
}

//==============================================================================
ToneGeneratorBlock::ToneGeneratorBlock() : params(toneParams) {}

void ToneGeneratorBlock::process(const float* const*, float* const* outputs,
                                 const dsp::BlockProcessInfo& info)
{
    constexpr float pi = 3.1415927f;
    constexpr float twoPi = 6.2831855f;
    // Kept within -pi ... pi so the phase stays bounded for any frequency (a
    // tone above the Nyquist rate aliases, as it would anyway).
    increment = std::remainder(twoPi * params[toneFrequency] / info.sampleRate, twoPi);
    // A sample rate of 0 ends up here as NaN. Added to the phase, it would stay there for later
    // calls too; a zero step just holds the phase.
    if (!std::isfinite(increment))
        increment = 0.0f;
    const float amplitude = dbToGain(params[toneLevel]);

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        // The phase carries over from call to call, so the wave continues across block borders and
        // through frequency changes.
        outputs[0][i] = amplitude * std::sin(phase);
        phase += increment;
        // One turn is enough, because the step is never larger than half a turn: 3.0 + 0.5 wraps
        // to about -2.78. The lower branch serves negative steps, such as 47000 Hz at a rate of
        // 48000, which steps like -1000 Hz.
        if (phase > pi)
            phase -= twoPi;
        else if (phase < -pi)
            phase += twoPi;
    }
}

//==============================================================================
const std::shared_ptr<Mean2Block>& Mean2Block::instance()
{
    // Built on the first call, which allocates; later calls return the same object. Its users
    // share it, so process must keep no state between calls.
    static const auto shared = std::make_shared<Mean2Block>();
    return shared;
}

void Mean2Block::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
        outputs[0][i] = (inputs[0][i] + inputs[1][i]) * 0.5f;
}

const std::shared_ptr<ZerosBlock>& ZerosBlock::instance()
{
    static const auto shared = std::make_shared<ZerosBlock>();
    return shared;
}

void ZerosBlock::process(const float* const*, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    // The whole run is written, since the buffer may still hold earlier samples.
    std::fill_n(outputs[0], info.numSamples, 0.0f);
}

#include "dsp/routingBlocks.h"

#include "dsp/blockHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
using dsp::relaxed;

// The split's and join's laws clamp blends to 0 ... 1 and pans to -1 ... +1
// themselves: bounding the stored values changes no sound.
constexpr dsp::NumberBound unitRange{0.0f, 1.0f};
constexpr dsp::NumberBound panRange{-1.0f, 1.0f};
} // namespace

using dsp::dbToGain;
using dsp::numberDescriptor;
using dsp::storeBool;
using dsp::storeNumber;
using dsp::toggleDescriptor;

//==============================================================================
void SplitBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "blend")
        storeNumber(blend, id, value, unitRange);
    else if (id == "splitStereo")
        storeBool(splitStereo, id, value);
    else if (id == "lowerInvert")
        storeBool(lowerInvert, id, value);
}

dsp::BlockDescriptor SplitBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = "Split";
    d.category = "split";
    d.numInputChannels = numInputs;
    d.numOutputChannels = numOutputs;
    d.params = {
        numberDescriptor("blend", "Blend", 0.0, 1.0, blend.load(relaxed), dsp::unitPercent),
        toggleDescriptor("splitStereo", "Split Stereo", splitStereo.load(relaxed)),
        toggleDescriptor("lowerInvert", "Lower Invert", lowerInvert.load(relaxed)),
    };
    return d;
}

void SplitBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float a = blend.load(relaxed);
    const float upperGain = std::clamp(2.0f * (1.0f - a), 0.0f, 1.0f);
    float lowerGain = std::clamp(2.0f * a, 0.0f, 1.0f);
    if (lowerInvert.load(relaxed))
        lowerGain = -lowerGain;
    const bool stereoSplit = splitStereo.load(relaxed);

    // Each sample is read before any output is written, so a schedule may hand
    // an input buffer back as an output.
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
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

PanMatrix panMatrix(float pan)
{
    constexpr float k = 0.7071f;
    constexpr float lost = 0.2929f; // 1 - k
    const float c = std::clamp(1.0f - pan, 0.0f, 1.0f);
    const float d = std::clamp(1.0f + pan, 0.0f, 1.0f);
    return {c - lost * (1.0f - d), k * (1.0f - d), k * (1.0f - c), d - lost * (1.0f - c)};
}
} // namespace

void JoinBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "upperLevel")
        storeNumber(upperLevel, id, value, dsp::levelBound);
    else if (id == "upperPan")
        storeNumber(upperPan, id, value, panRange);
    else if (id == "lowerLevel")
        storeNumber(lowerLevel, id, value, dsp::levelBound);
    else if (id == "lowerPan")
        storeNumber(lowerPan, id, value, panRange);
    else if (id == "blend")
        storeNumber(blend, id, value, unitRange);
    else if (id == "lowerInvert")
        storeBool(lowerInvert, id, value);
}

dsp::BlockDescriptor JoinBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = "Join";
    d.category = "join";
    d.numInputChannels = numInputs;
    d.numOutputChannels = numOutputs;
    d.params = {
        numberDescriptor("upperLevel", "Upper Level", -60.0, 12.0, upperLevel.load(relaxed), dsp::unitDb),
        numberDescriptor("upperPan", "Upper Pan", -1.0, 1.0, upperPan.load(relaxed), dsp::unitPercent),
        numberDescriptor("lowerLevel", "Lower Level", -60.0, 12.0, lowerLevel.load(relaxed), dsp::unitDb),
        numberDescriptor("lowerPan", "Lower Pan", -1.0, 1.0, lowerPan.load(relaxed), dsp::unitPercent),
        numberDescriptor("blend", "Blend", 0.0, 1.0, blend.load(relaxed), dsp::unitPercent),
        toggleDescriptor("lowerInvert", "Lower Invert", lowerInvert.load(relaxed)),
    };
    return d;
}

void JoinBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float a = std::clamp(blend.load(relaxed), 0.0f, 1.0f);
    const float s = a * a * (3.0f - 2.0f * a); // smoothstep: equal halves at 0.5
    const float upperGain = dbToGain(upperLevel.load(relaxed)) * (1.0f - s);
    float lowerGain = dbToGain(lowerLevel.load(relaxed)) * s;
    if (lowerInvert.load(relaxed))
        lowerGain = -lowerGain;

    const PanMatrix up = panMatrix(upperPan.load(relaxed));
    const PanMatrix lo = panMatrix(lowerPan.load(relaxed));

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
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
    if (id == "gain")
        storeNumber(gain, id, value, dsp::levelBound);
}

void StereoGainBlock::process(const float* const* inputs, float* const* outputs,
                              const dsp::BlockProcessInfo& info)
{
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
void ToneGeneratorBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "level")
        storeNumber(level, id, value, dsp::levelBound);
    else if (id == "freq")
        storeNumber(frequency, id, value); // process keeps any frequency's phase finite
}

void ToneGeneratorBlock::process(const float* const*, float* const* outputs,
                                 const dsp::BlockProcessInfo& info)
{
    constexpr float pi = 3.1415927f;
    constexpr float twoPi = 6.2831855f;
    // Kept within -pi ... pi so the phase stays bounded for any frequency (a
    // tone above the Nyquist rate aliases, as it would anyway).
    increment = std::remainder(twoPi * frequency.load(relaxed) / info.sampleRate, twoPi);
    if (!std::isfinite(increment))
        increment = 0.0f;
    const float amplitude = dbToGain(level.load(relaxed));

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        outputs[0][i] = amplitude * std::sin(phase);
        phase += increment;
        if (phase > pi)
            phase -= twoPi;
        else if (phase < -pi)
            phase += twoPi;
    }
}

//==============================================================================
const std::shared_ptr<Mean2Block>& Mean2Block::instance()
{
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
    std::fill_n(outputs[0], info.numSamples, 0.0f);
}

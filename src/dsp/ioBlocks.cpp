/*
 * Scales stereo audio at both ends of a chain and describes the parameters behind that scaling.
 * Each constructor joins a constant table with the channel list from its construction parameters;
 * setParam then writes into the resulting set, and process reads it by enum index. The input side
 * is a plain gain with no memory, while the output side carries its level glide and limiter
 * envelope from one block to the next and ends with a guard over the finished samples.
 */
#include "dsp/ioBlocks.h"

#include "dsp/blockHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
std::vector<std::pair<std::string, std::string>> readChannelList(const dsp::ParamMap& ctorParams)
{
    // A missing entry and an entry of another type both fall through to the empty list below.
    if (const auto* value = ctorParams.find("channelList"))
        if (const auto* list = std::get_if<dsp::ValueList>(value))
            return list->values;
    return {};
}

// Levels go far beyond their knobs (levelBound). The channel selections and
// mono belong to the signal flow: the blocks describe them, never store them.
enum InputParam : std::size_t
{
    // These values index params, so their order must follow the rows of inputParams; a row added
    // to only one of the two shifts the later lookups onto the wrong parameter.
    inputInterfaceLevel,
    inputMono,
    inputLeftChannel,
    inputRightChannel,
    inputGain,
};

constexpr std::array<dsp::NumberParam, 5> inputParams{{
    dsp::storedWithin(dsp::levelBound,
                      {"interfaceLevel", "Interface Level", -12.0, 24.0, 12.0f, dsp::unitDbu}),
    dsp::keptBySignalFlow(dsp::toggleParam("mono", "Mono", true)),
    dsp::listParam("leftChannel", "Left Channel"),
    dsp::listParam("rightChannel", "Right Channel"),
    dsp::storedWithin(dsp::levelBound, {"gain", "Gain", -24.0, 24.0, 0.0f, dsp::unitDb}),
}};

enum OutputParam : std::size_t
{
    // Same rule as for the input: the order here is the row order of outputParams.
    outputLeftChannel,
    outputRightChannel,
    outputLevel,
    outputLimiter,
};

constexpr std::array<dsp::NumberParam, 4> outputParams{{
    dsp::listParam("leftChannel", "Left Channel"),
    dsp::listParam("rightChannel", "Right Channel"),
    dsp::storedWithin(dsp::levelBound, {"level", "Level", -60.0, 12.0, 0.0f, dsp::unitDb}),
    dsp::describedAsInitial(dsp::toggleParam("limiter", "Limiter", false)),
}};
} // namespace

using dsp::dbToGain;

//==============================================================================
InputBlock::InputBlock(const dsp::ParamMap& ctorParams) : params(inputParams, readChannelList(ctorParams))
{
    if (const auto* value = ctorParams.find("defaultMono"))
        if (const auto* flag = std::get_if<bool>(value))
            params.reset(inputMono, *flag ? 1.0f : 0.0f);
}

void InputBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor InputBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Input", "input", numInputs, numOutputs, params.describeAll());
}

void InputBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    // Levels add up in dB before the one conversion to a factor. At the defaults, 12 + 0 - 11.2449
    // leaves about 0.755 dB, a factor of roughly 1.09 for the whole block.
    const float g = dbToGain(params[inputInterfaceLevel] + params[inputGain] - referenceLevelDb);
    for (int channel = 0; channel < 2; ++channel)
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            outputs[channel][i] = g * inputs[channel][i];
}

//==============================================================================
OutputBlock::OutputBlock(const dsp::ParamMap& ctorParams) : params(outputParams, readChannelList(ctorParams))
{
}

void OutputBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor OutputBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Output", "output", numInputs, numOutputs, params.describeAll());
}

void OutputBlock::process(const float* const* inputs, float* const* outputs,
                          const dsp::BlockProcessInfo& info)
{
    constexpr float attackTime = 0.0001f;
    constexpr float releaseTime = 0.03f;
    const float fs = info.sampleRate;
    const float target = dbToGain(params[outputLevel]);
    const float threshold = dbToGain(-3.0f);
    // Each coefficient is the share of the remaining distance covered per sample, derived from the
    // rate so that the time constants stay the same in seconds. At 48 kHz the attack spans 4.8
    // samples and gives about 0.188, the release spans 1440 and gives about 0.0007.
    const float attack = 1.0f - std::exp(-1.0f / (fs * attackTime));
    const float release = 1.0f - std::exp(-1.0f / (fs * releaseTime));
    const bool limiting = params.on(outputLimiter);

    float g = levelGain;
    float env = envelope;
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        // A fixed step per sample, whatever the rate: about 63 % of a change in
        // 100 samples.
        g += (target - g) * 0.01f;
        // Both inputs of a frame are read before either output is written, so the output buffers
        // may be the input buffers.
        float left = g * inputs[0][i];
        float right = g * inputs[1][i];
        if (limiting)
        {
            // A non-finite frame is silenced below; were it to reach the
            // envelope, every later sample would be NaN or limited to nothing.
            const float peak = std::max(std::abs(left), std::abs(right));
            if (std::isfinite(peak))
                env += (peak - env) * (peak > env ? attack : release);
            // The max holds k at 1 until the envelope passes the threshold of about 0.708; above
            // it the gain is their ratio, so an envelope of 1.416 halves the signal. Both channels
            // share k, which keeps the stereo balance.
            const float k = threshold / std::max(env, threshold);
            left *= k;
            right *= k;
        }
        outputs[0][i] = left;
        outputs[1][i] = right;
    }
    // Stored back so that the glide and the envelope continue in the next block instead of
    // restarting.
    levelGain = g;
    envelope = env;
    guard.process(outputs, 2, info.numSamples);
}

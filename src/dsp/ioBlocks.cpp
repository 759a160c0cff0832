#include "dsp/ioBlocks.h"

#include "dsp/blockHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
using dsp::relaxed;

std::vector<std::pair<std::string, std::string>> readChannelList(const dsp::ParamMap& ctorParams)
{
    if (const auto* value = ctorParams.find("channelList"))
        if (const auto* list = std::get_if<dsp::ValueList>(value))
            return list->values;
    return {};
}

dsp::ParamDescriptor channelDescriptor(const char* id, const char* label,
                                       const std::vector<std::pair<std::string, std::string>>& channels)
{
    return {id, label, dsp::ListSpec{qdx::core::PersistentVector<dsp::ListOption>(channels), {}}};
}
} // namespace

using dsp::dbToGain;
using dsp::numberDescriptor;
using dsp::storeBool;
using dsp::storeNumber;
using dsp::toggleDescriptor;

//==============================================================================
InputBlock::InputBlock(const dsp::ParamMap& ctorParams) : channelList(readChannelList(ctorParams))
{
    if (const auto* value = ctorParams.find("defaultMono"))
        if (const auto* flag = std::get_if<bool>(value))
            mono = *flag;
}

void InputBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "gain")
        storeNumber(gain, id, value, dsp::levelBound);
    else if (id == "interfaceLevel")
        storeNumber(interfaceLevel, id, value, dsp::levelBound);
}

dsp::BlockDescriptor InputBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = "Input";
    d.category = "input";
    d.numInputChannels = numInputs;
    d.numOutputChannels = numOutputs;
    d.params = {
        numberDescriptor("interfaceLevel", "Interface Level", -12.0, 24.0, interfaceLevel.load(relaxed),
                         dsp::unitDbu),
        toggleDescriptor("mono", "Mono", mono),
        channelDescriptor("leftChannel", "Left Channel", channelList),
        channelDescriptor("rightChannel", "Right Channel", channelList),
        numberDescriptor("gain", "Gain", -24.0, 24.0, gain.load(relaxed), dsp::unitDb),
    };
    return d;
}

void InputBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float g = dbToGain(interfaceLevel.load(relaxed) + gain.load(relaxed) - referenceLevelDb);
    for (int channel = 0; channel < 2; ++channel)
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            outputs[channel][i] = g * inputs[channel][i];
}

//==============================================================================
OutputBlock::OutputBlock(const dsp::ParamMap& ctorParams) : channelList(readChannelList(ctorParams)) {}

void OutputBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "level")
        storeNumber(level, id, value, dsp::levelBound);
    else if (id == "limiter")
        storeBool(limiter, id, value);
}

dsp::BlockDescriptor OutputBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = "Output";
    d.category = "output";
    d.numInputChannels = numInputs;
    d.numOutputChannels = numOutputs;
    d.params = {
        channelDescriptor("leftChannel", "Left Channel", channelList),
        channelDescriptor("rightChannel", "Right Channel", channelList),
        numberDescriptor("level", "Level", -60.0, 12.0, level.load(relaxed), dsp::unitDb),
        toggleDescriptor("limiter", "Limiter", false),
    };
    return d;
}

void OutputBlock::process(const float* const* inputs, float* const* outputs,
                          const dsp::BlockProcessInfo& info)
{
    constexpr float attackTime = 0.0001f;
    constexpr float releaseTime = 0.03f;
    const float fs = info.sampleRate;
    const float target = dbToGain(level.load(relaxed));
    const float threshold = dbToGain(-3.0f);
    const float attack = 1.0f - std::exp(-1.0f / (fs * attackTime));
    const float release = 1.0f - std::exp(-1.0f / (fs * releaseTime));
    const bool limiting = limiter.load(relaxed);

    float g = levelGain;
    float env = envelope;
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        // A fixed step per sample, whatever the rate: about 63 % of a change in
        // 100 samples.
        g += (target - g) * 0.01f;
        float left = g * inputs[0][i];
        float right = g * inputs[1][i];
        if (limiting)
        {
            // A non-finite frame is silenced below; were it to reach the
            // envelope, every later sample would be NaN or limited to nothing.
            const float peak = std::max(std::abs(left), std::abs(right));
            if (std::isfinite(peak))
                env += (peak - env) * (peak > env ? attack : release);
            const float k = threshold / std::max(env, threshold);
            left *= k;
            right *= k;
        }
        outputs[0][i] = left;
        outputs[1][i] = right;
    }
    levelGain = g;
    envelope = env;
    guard.process(outputs, 2, info.numSamples);
}

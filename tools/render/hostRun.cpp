#include "hostRun.h"

#include "renderOptions.h"
#include "services/signalFlow/signalFlow.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace render
{

namespace
{

std::vector<std::string> channelNames(const char* prefix, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(std::string(prefix) + " " + std::to_string(i + 1));
    return names;
}

int hostInputCount(int fileChannels, const HostSettings& host)
{
    return std::min(std::max(fileChannels, host.outputChannels), maxChannels);
}

int hostOutputCount(const HostSettings& host)
{
    return std::min(host.outputChannels, maxChannels);
}

} // namespace

void prepareAsHost(signalFlow::SignalFlow& flow, int fileChannels, const HostSettings& host)
{
    flow.prepare(channelNames("Input", hostInputCount(fileChannels, host)),
                 channelNames("Output", hostOutputCount(host)), static_cast<float>(host.sampleRate),
                 host.blockSize);
}

std::vector<int> hostInputMap(int fileChannels, const HostSettings& host,
                              const std::optional<std::vector<int>>& requested)
{
    const int hostInputs = hostInputCount(fileChannels, host);
    std::vector<int> map(static_cast<std::size_t>(hostInputs), -1);
    if (!requested)
    {
        for (int c = 0; c < fileChannels && c < hostInputs; ++c)
            map[static_cast<std::size_t>(c)] = c;
        if (fileChannels == 1 && hostInputs > 1)
            map[1] = 0;
        return map;
    }
    if (requested->size() > map.size())
        throw BadInput("--input-map lists " + std::to_string(requested->size()) + " inputs, the host has " +
                       std::to_string(hostInputs));
    for (std::size_t i = 0; i < requested->size(); ++i)
    {
        const int channel = (*requested)[i];
        if (channel >= fileChannels)
            throw BadInput("--input-map names channel " + std::to_string(channel + 1) + " of a file of " +
                           std::to_string(fileChannels));
        map[i] = channel;
    }
    return map;
}

HostRunResult processAsHost(signalFlow::SignalFlow& flow, const AudioData& input, const HostSettings& host,
                            const std::vector<int>& inputMap)
{
    const int hostInputs = static_cast<int>(inputMap.size());
    const int hostOutputs = hostOutputCount(host);
    const std::size_t frames = input.numFrames();

    HostRunResult result;
    result.output.assign(static_cast<std::size_t>(hostOutputs), std::vector<float>(frames, 0.0f));

    std::array<const float*, maxChannels> inputs{};
    std::array<float*, maxChannels> outputs{};
    juce::ScopedNoDenormals noDenormals;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t position = 0; position < frames; position += host.blockSize)
    {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(host.blockSize, frames - position));
        for (int c = 0; c < hostInputs; ++c)
        {
            const int channel = inputMap[static_cast<std::size_t>(c)];
            inputs[static_cast<std::size_t>(c)] =
                channel >= 0 ? input.channels[static_cast<std::size_t>(channel)].data() + position : nullptr;
        }
        for (int c = 0; c < hostOutputs; ++c)
            outputs[static_cast<std::size_t>(c)] =
                result.output[static_cast<std::size_t>(c)].data() + position;
        flow.process(inputs.data(), outputs.data(), n);
    }
    result.processSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

} // namespace render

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
    // A file renders as fast as the machine allows: the host's offline mode.
    flow.setOfflineRendering(true);
    flow.prepare(channelNames("Input", hostInputCount(fileChannels, host)),
                 channelNames("Output", hostOutputCount(host)), static_cast<float>(host.sampleRate),
                 host.blockSize);
}

HostRunResult processAsHost(signalFlow::SignalFlow& flow, const AudioData& input, const HostSettings& host)
{
    const int fileChannels = static_cast<int>(input.channels.size());
    const int hostInputs = hostInputCount(fileChannels, host);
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
            inputs[static_cast<std::size_t>(c)] =
                c < fileChannels ? input.channels[static_cast<std::size_t>(c)].data() + position : nullptr;
        for (int c = 0; c < hostOutputs; ++c)
            outputs[static_cast<std::size_t>(c)] =
                result.output[static_cast<std::size_t>(c)].data() + position;
        flow.process(inputs.data(), outputs.data(), n);
    }
    result.processSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

} // namespace render

/*
 * Sizes the host's buses and picks the file channel behind each input. prepareAsHost and
 * hostInputMap both take the input count from hostInputCount, so the map has one entry per
 * prepared input as long as both are given the same file and output channel counts.
 */
#include "hostRun.h"

#include "renderOptions.h"
#include "services/signalFlow/signalFlow.h"

#include <algorithm>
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
    // With 2 outputs, a mono file gives 2 inputs and a 6-channel file gives 6, up to maxChannels.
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

std::vector<int> hostInputMap(int fileChannels, const HostSettings& host,
                              const std::optional<std::vector<int>>& requested)
{
    const int hostInputs = hostInputCount(fileChannels, host);
    std::vector<int> map(static_cast<std::size_t>(hostInputs), -1);
    if (!requested)
    {
        for (int c = 0; c < fileChannels && c < hostInputs; ++c)
            map[static_cast<std::size_t>(c)] = c;
        // The loop above filled only input 0 from a mono file, so input 1 would stay at -1 without
        // this.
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
        // Indices start at 0 here but at 1 in the message: index 1 of a mono file is refused as
        // channel 2. An entry of -1 passes and leaves its input unfed.
        if (channel >= fileChannels)
            throw BadInput("--input-map names channel " + std::to_string(channel + 1) + " of a file of " +
                           std::to_string(fileChannels));
        map[i] = channel;
    }
    return map;
}

} // namespace render

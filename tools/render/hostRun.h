#pragma once

// Runs a signal flow the way a plug-in host does: prepare at the host's rate
// and block size, then one process call per host block on the whole file.
// Between the two the caller puts the chain in place, as a host restoring its
// project, or a user loading a preset, into a running instance does.

#include <cstdint>
#include <optional>
#include <vector>

namespace signalFlow
{
class SignalFlow;
}

namespace render
{

struct HostSettings
{
    double sampleRate = 48000.0;
    std::uint32_t blockSize = 128; // the last block of the file may be shorter
    int outputChannels = 2;
};

// The host's input bus is as wide as its output bus, or as the file when that
// has more channels (at most 32); channels are named "Input 1", "Output 1" and
// so on.
void prepareAsHost(signalFlow::SignalFlow& flow, int fileChannels, const HostSettings& host);

// Which file channel feeds each host input (-1: none, the host passes a null
// pointer). Without a requested map, channel i feeds input i, and a mono file
// feeds the first two inputs, as hosts feed a mono track to a stereo plug-in.
// A requested map lists the first inputs (the others get none); it throws
// BadInput when it names a channel the file lacks or more inputs than the host
// has.
std::vector<int> hostInputMap(int fileChannels, const HostSettings& host,
                              const std::optional<std::vector<int>>& requested);

} // namespace render

#pragma once

// The render as a stream: the input file is read, played through the engine
// and written a block at a time, so a file of any length renders in the same
// memory.

#include "hostRun.h"

#include <cstdint>
#include <vector>

namespace signalFlow
{
class SignalFlow;
}

namespace render
{

class FloatWavWriter;
class ProgressLine;
class WavReader;

struct StreamSettings
{
    HostSettings host;
    std::vector<int> inputMap; // the file channel of each host input, -1 for none
};

struct StreamResult
{
    std::uint64_t frames = 0;   // written
    double processSeconds = 0.0; // wall-clock time spent in the engine's process calls
};

// Plays the whole input through the prepared engine in host blocks (the last
// one may be shorter) and writes every output block. Denormals are off while
// the engine processes, as in the plug-in processor.
StreamResult renderStream(signalFlow::SignalFlow& flow, WavReader& input, FloatWavWriter& output,
                          const StreamSettings& settings, ProgressLine& progress);

} // namespace render

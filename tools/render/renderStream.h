#pragma once

// The render as a stream: the input file is read, played through the engine
// and written a block at a time, so a file of any length renders in the same
// memory.

#include "hostRun.h"

#include <cstdint>
#include <optional>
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

// The tail a render without a fixed one plays: until the output has stayed
// below quietLevel for quietSeconds, at most maxTailSeconds past the input.
inline constexpr double quietLevelDb = -90.0;
inline constexpr double quietSeconds = 0.5;
inline constexpr double maxTailSeconds = 30.0;

struct StreamSettings
{
    HostSettings host;
    std::vector<int> inputMap; // the file channel of each host input, -1 for none
    // Host frames of silence played after the input; without a number, until
    // the output has rung out (see above).
    std::optional<std::uint64_t> tailFrames;
    // The rate the engine was prepared at, when the harness converts the
    // host's rate to it and back (with the host's block size at that rate);
    // without one, the engine runs at the host rate.
    std::optional<double> engineRate;
};

// True when the engine converts the host rate to its own and back itself.
bool engineConvertsRate(double hostRate);

// The most frames a render of the input with these settings writes.
std::uint64_t maxRenderFrames(std::uint64_t inputFrames, const StreamSettings& settings);

struct StreamResult
{
    std::uint64_t frames = 0;   // written
    double processSeconds = 0.0; // wall-clock time spent in the engine's process calls
};

// Plays the whole input and then the tail (silence) through the prepared
// engine in host blocks (the last one may be shorter) and writes the output.
// Without a fixed tail the output ends where it has been below the quiet level
// for quietSeconds (or all along, when it is shorter), at the input's end at
// the earliest. Denormals are off while the engine processes, as in the
// plug-in processor.
StreamResult renderStream(signalFlow::SignalFlow& flow, WavReader& input, FloatWavWriter& output,
                          const StreamSettings& settings, ProgressLine& progress);

} // namespace render

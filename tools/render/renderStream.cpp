#include "renderStream.h"

#include "progressLine.h"
#include "renderOptions.h"
#include "wavFile.h"

#include "services/signalFlow/signalFlow.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace render
{

namespace
{

using Buffers = std::vector<std::vector<float>>;

std::vector<float*> pointers(Buffers& buffers)
{
    std::vector<float*> result;
    for (auto& buffer : buffers)
        result.push_back(buffer.data());
    return result;
}

} // namespace

std::uint64_t maxRenderFrames(std::uint64_t inputFrames, const StreamSettings& settings)
{
    return inputFrames + (settings.tailFrames ? *settings.tailFrames
                                              : static_cast<std::uint64_t>(
                                                    std::llround(maxTailSeconds * settings.host.sampleRate)));
}

StreamResult renderStream(signalFlow::SignalFlow& flow, WavReader& input, FloatWavWriter& output,
                          const StreamSettings& settings, ProgressLine& progress)
{
    const HostSettings& host = settings.host;
    const std::size_t block = host.blockSize;
    // Whole host blocks per read, so that the blocks fall where a host's would.
    const std::size_t chunk = block * std::max<std::size_t>(1, 8192 / block);
    Buffers fileChunk(static_cast<std::size_t>(input.numChannels()), std::vector<float>(chunk));
    Buffers outputChunk(static_cast<std::size_t>(host.outputChannels), std::vector<float>(chunk));
    std::array<const float*, maxChannels> inputs{};
    std::array<float*, maxChannels> outputs{};
    const std::vector<float*> fileChunkPointers = pointers(fileChunk);
    const std::vector<float*> outputChunkPointers = pointers(outputChunk);

    const std::uint64_t inputFrames = input.numFrames();
    const std::uint64_t limit = maxRenderFrames(inputFrames, settings);
    const bool untilQuiet = !settings.tailFrames;
    const auto quietLevel = static_cast<float>(std::pow(10.0, quietLevelDb / 20.0));
    const auto quietFrames = static_cast<std::uint64_t>(std::llround(quietSeconds * host.sampleRate));
    std::uint64_t quiet = 0; // frames below the quiet level at the end of the output so far

    StreamResult result;
    juce::ScopedNoDenormals noDenormals;
    bool done = untilQuiet && inputFrames == 0;
    for (std::uint64_t position = 0; !done && position < limit;)
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - position));
        const auto fromFile =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, inputFrames - std::min(inputFrames, position)));
        input.read(fileChunkPointers.data(), fromFile);
        for (auto& channel : fileChunk)
            std::fill(channel.begin() + static_cast<std::ptrdiff_t>(fromFile), channel.end(), 0.0f);

        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < n; at += block)
        {
            const auto count = static_cast<std::uint32_t>(std::min(block, n - at));
            for (std::size_t c = 0; c < settings.inputMap.size(); ++c)
            {
                const int channel = settings.inputMap[c];
                inputs[c] = channel >= 0 ? fileChunk[static_cast<std::size_t>(channel)].data() + at : nullptr;
            }
            for (std::size_t c = 0; c < outputChunk.size(); ++c)
                outputs[c] = outputChunk[c].data() + at;
            flow.process(inputs.data(), outputs.data(), count);
        }
        result.processSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        std::size_t keep = n;
        if (untilQuiet)
            for (std::size_t i = 0; i < n; ++i)
            {
                bool silent = true;
                for (const auto& channel : outputChunk)
                    silent = silent && std::abs(channel[i]) < quietLevel;
                quiet = silent ? quiet + 1 : 0;
                const std::uint64_t written = position + i + 1;
                if (written >= inputFrames && quiet >= std::min(quietFrames, written))
                {
                    keep = i + 1;
                    done = true;
                    break;
                }
            }
        output.write(outputChunkPointers.data(), keep);
        position += keep;
        progress.update(static_cast<double>(position) / host.sampleRate);
    }
    result.frames = output.framesWritten();
    return result;
}

} // namespace render

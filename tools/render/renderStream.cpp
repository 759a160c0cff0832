#include "renderStream.h"

#include "progressLine.h"
#include "renderOptions.h"
#include "wavFile.h"

#include "services/signalFlow/signalFlow.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <chrono>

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

    StreamResult result;
    const std::uint64_t frames = input.numFrames();
    juce::ScopedNoDenormals noDenormals;
    for (std::uint64_t position = 0; position < frames;)
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, frames - position));
        input.read(fileChunkPointers.data(), n);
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
        output.write(outputChunkPointers.data(), n);
        position += n;
        progress.update(static_cast<double>(position) / host.sampleRate);
    }
    result.frames = output.framesWritten();
    return result;
}

} // namespace render

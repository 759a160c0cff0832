#include "renderStream.h"

#include "common/progressLine.h"
#include "common/wavFile.h"
#include "rateConverter.h"
#include "renderOptions.h"

#include "dsp/polyphaseResampler.h"
#include "services/signalFlow/signalFlow.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>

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

// The end of the pipeline: takes the output at the host rate, writes what
// belongs to the render and decides where it ends.
class Ending
{
public:
    Ending(FloatWavWriter& writer, ProgressLine& progressLine, std::uint64_t inputFrames,
           const StreamSettings& settings)
        : output(writer), progress(progressLine), rate(settings.host.sampleRate), input(inputFrames),
          limit(maxRenderFrames(inputFrames, settings)), untilQuiet(!settings.tailFrames),
          quietLevel(static_cast<float>(std::pow(10.0, quietLevelDb / 20.0))),
          quietFrames(static_cast<std::uint64_t>(std::llround(quietSeconds * rate)))
    {
        done = limit == 0 || (untilQuiet && input == 0);
    }

    bool isDone() const { return done; }
    std::uint64_t position() const { return written; }
    std::uint64_t end() const { return limit; }

    void take(const float* const* channels, std::size_t n, std::size_t numChannels)
    {
        if (done)
            return;
        std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - written));
        if (untilQuiet)
            for (std::size_t i = 0; i < keep; ++i)
            {
                bool silent = true;
                for (std::size_t c = 0; c < numChannels; ++c)
                    silent = silent && std::abs(channels[c][i]) < quietLevel;
                quiet = silent ? quiet + 1 : 0;
                const std::uint64_t at = written + i + 1;
                if (at >= input && quiet >= std::min(quietFrames, at))
                {
                    keep = i + 1;
                    done = true;
                    break;
                }
            }
        output.write(channels, keep);
        written += keep;
        done = done || written == limit;
        progress.update(static_cast<double>(written) / rate);
    }

private:
    FloatWavWriter& output;
    ProgressLine& progress;
    double rate;
    std::uint64_t input;
    std::uint64_t limit;
    bool untilQuiet;
    float quietLevel;
    std::uint64_t quietFrames;
    std::uint64_t quiet = 0; // frames below the quiet level at the end of the output so far
    std::uint64_t written = 0;
    bool done = false;
};

// The host's side: the file, then silence for as long as it is asked for, in
// pieces of whole host blocks.
class Source
{
public:
    Source(WavReader& reader, std::size_t chunkFrames)
        : file(reader), chunk(static_cast<std::size_t>(reader.numChannels()), std::vector<float>(chunkFrames)),
          chunkPointers(pointers(chunk))
    {
    }

    // The next n frames (n at most the chunk's size).
    const std::vector<float*>& next(std::size_t n)
    {
        const std::uint64_t left = file.numFrames() - std::min(file.numFrames(), position);
        const auto fromFile = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        file.read(chunkPointers.data(), fromFile);
        for (auto& channel : chunk)
            std::fill(channel.begin() + static_cast<std::ptrdiff_t>(fromFile), channel.end(), 0.0f);
        position += n;
        return chunkPointers;
    }

    std::uint64_t framesGiven() const { return position; }

private:
    WavReader& file;
    Buffers chunk;
    std::vector<float*> chunkPointers;
    std::uint64_t position = 0;
};

// One host block through the engine: the host inputs from the source channels
// as the map says.
class Engine
{
public:
    Engine(signalFlow::SignalFlow& signalFlow, const StreamSettings& settings, std::size_t frames)
        : flow(signalFlow), inputMap(settings.inputMap),
          output(static_cast<std::size_t>(settings.host.outputChannels), std::vector<float>(frames)),
          outputPointers(pointers(output))
    {
    }

    // The output of the block that starts at offset in the source channels.
    const std::vector<float*>& process(const std::vector<float*>& source, std::size_t offset, std::size_t at,
                                       std::uint32_t n)
    {
        for (std::size_t c = 0; c < inputMap.size(); ++c)
        {
            const int channel = inputMap[c];
            inputs[c] = channel >= 0 ? source[static_cast<std::size_t>(channel)] + offset : nullptr;
        }
        for (std::size_t c = 0; c < output.size(); ++c)
            outputs[c] = output[c].data() + at;
        const auto start = std::chrono::steady_clock::now();
        flow.process(inputs.data(), outputs.data(), n);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return outputPointers;
    }

    std::size_t numOutputs() const { return output.size(); }
    double processSeconds() const { return seconds; }

private:
    signalFlow::SignalFlow& flow;
    const std::vector<int>& inputMap;
    Buffers output;
    std::vector<float*> outputPointers;
    std::array<const float*, maxChannels> inputs{};
    std::array<float*, maxChannels> outputs{};
    double seconds = 0.0;
};

// The engine at the host rate, in host blocks.
void runAtTheHostRate(Source& source, Engine& engine, Ending& ending, std::size_t block, std::size_t chunk)
{
    while (!ending.isDone())
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, ending.end() - ending.position()));
        const std::vector<float*>& in = source.next(n);
        const std::vector<float*>* out = nullptr;
        for (std::size_t at = 0; at < n; at += block)
            out = &engine.process(in, at, at, static_cast<std::uint32_t>(std::min(block, n - at)));
        ending.take(out->data(), n, engine.numOutputs());
    }
}

// The engine at its own rate between two converters; it runs whole blocks of
// the converted input, and the source goes on with silence until the ending
// has all it needs (the converters hold some frames back).
void runConverted(Source& source, Engine& engine, Ending& ending, const StreamSettings& settings, std::size_t block,
                  std::size_t chunk, int fileChannels)
{
    const double hostRate = settings.host.sampleRate;
    const double engineRate = *settings.engineRate;
    RateConverter toEngine(hostRate, engineRate, fileChannels);
    RateConverter toHost(engineRate, hostRate, settings.host.outputChannels);
    Buffers waiting(static_cast<std::size_t>(fileChannels)); // converted input not yet in a whole block
    std::vector<float*> waitingPointers(waiting.size());
    const auto toEngineSink = [&](const float* const* channels, std::size_t n)
    {
        for (std::size_t c = 0; c < waiting.size(); ++c)
            waiting[c].insert(waiting[c].end(), channels[c], channels[c] + n);
    };
    const auto toHostSink = [&](const float* const* channels, std::size_t n)
    { ending.take(channels, n, static_cast<std::size_t>(settings.host.outputChannels)); };

    // Far more than the converters ever hold back: a guard against a loop
    // that would never end.
    const auto sourceLimit = ending.end() + static_cast<std::uint64_t>(10.0 * hostRate) + chunk;
    while (!ending.isDone())
    {
        if (source.framesGiven() > sourceLimit)
            throw std::runtime_error("the sample-rate conversion stopped giving output");
        toEngine.process(source.next(chunk).data(), chunk, toEngineSink);
        const std::size_t available = waiting.empty() ? 0 : waiting.front().size();
        for (std::size_t c = 0; c < waiting.size(); ++c)
            waitingPointers[c] = waiting[c].data();
        std::size_t at = 0;
        for (; at + block <= available && !ending.isDone(); at += block)
        {
            const std::vector<float*>& out = engine.process(waitingPointers, at, 0, static_cast<std::uint32_t>(block));
            toHost.process(out.data(), block, toHostSink);
        }
        for (auto& channel : waiting)
            channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

} // namespace

bool engineConvertsRate(double hostRate)
{
    const auto rate = static_cast<std::int32_t>(std::lround(hostRate));
    PolyphaseResampler toEngine;
    PolyphaseResampler toHost;
    return rate == 48000 || (toEngine.prepare(rate, 48000, 1, 1) && toHost.prepare(48000, rate, 1, 1));
}

std::uint64_t maxRenderFrames(std::uint64_t inputFrames, const StreamSettings& settings)
{
    return inputFrames + (settings.tailFrames ? *settings.tailFrames
                                              : static_cast<std::uint64_t>(
                                                    std::llround(maxTailSeconds * settings.host.sampleRate)));
}

StreamResult renderStream(signalFlow::SignalFlow& flow, WavReader& input, FloatWavWriter& output,
                          const StreamSettings& settings, ProgressLine& progress)
{
    const std::size_t block = settings.host.blockSize;
    // Whole host blocks per read, so that the blocks fall where a host's would.
    const std::size_t chunk = block * std::max<std::size_t>(1, 8192 / block);
    Source source(input, chunk);
    Engine engine(flow, settings, chunk);
    Ending ending(output, progress, input.numFrames(), settings);

    juce::ScopedNoDenormals noDenormals;
    if (settings.engineRate)
        runConverted(source, engine, ending, settings, block, chunk, input.numChannels());
    else
        runAtTheHostRate(source, engine, ending, block, chunk);
    return {output.framesWritten(), engine.processSeconds()};
}

} // namespace render

// The whole audio path of one instance as the processor drives it: host
// buffers through the input resampler (when the host is not at 48000 Hz), the
// default chain with an empty library (Input, three unity gain stages, Output,
// pair meters, idle output recorder), the output resampler and back.
// "realtime" is seconds of host audio per CPU second.

#include "common/emptyLibrary.h"
#include "expectedLogLines.h"
#include "services/signalFlow/signalFlow.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace audioPathBench
{
static void AudioPath(benchmark::State& state)
{
    const auto hostRate = static_cast<float>(state.range(0));
    const auto block = static_cast<std::uint32_t>(state.range(1));
    const auto channels = static_cast<std::size_t>(state.range(2));

    std::vector<std::string> inputNames, outputNames;
    for (std::size_t i = 1; i <= channels; ++i)
    {
        inputNames.push_back("Input " + std::to_string(i));
        outputNames.push_back("Output " + std::to_string(i));
    }
    // The empty library holds none of the chain's library blocks: they stand in
    // as unity gains, and the one ERROR line each logs is expected.
    signalFlow::SignalFlow flow(std::make_shared<render::EmptyLibrary>(), false);
    {
        const bench::ExpectedLogLines expected{"Failed to resolve library block descriptor: "
                                               "LibraryItemRevision not found: "};
        flow.resetGraph(true);
        flow.prepare(inputNames, outputNames, hostRate, block);
    }

    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<std::vector<float>> in(channels, std::vector<float>(block));
    std::vector<std::vector<float>> out(channels, std::vector<float>(block));
    std::vector<const float*> inPointers;
    std::vector<float*> outPointers;
    for (std::size_t i = 0; i < channels; ++i)
    {
        for (float& s : in[i])
            s = uniform(random);
        inPointers.push_back(in[i].data());
        outPointers.push_back(out[i].data());
    }

    std::uint64_t hostSamples = 0;
    for (auto _ : state)
    {
        flow.process(inPointers.data(), outPointers.data(), block);
        benchmark::DoNotOptimize(out[0].data());
        benchmark::ClobberMemory();
        hostSamples += block;
    }
    state.counters["realtime"] =
        benchmark::Counter(double(hostSamples) / hostRate, benchmark::Counter::kIsRate);
}
BENCHMARK(AudioPath)
    ->ArgNames({"hostRate", "block", "channels"})
    ->ArgsProduct({{44100, 48000}, {64, 512}, {2}})
    ->ArgsProduct({{44100, 48000}, {512}, {32}});

} // namespace audioPathBench

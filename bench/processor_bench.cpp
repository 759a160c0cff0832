// The plug-in processor's audio call, 2 channels at 48000 Hz, against the
// path it replaced (a processor that owned a bare signal flow with no
// services), and the service container's start-up on a new and on an
// existing data folder. "realtime" is seconds of host audio per CPU second.

#include "core/logging.h"
#include "core/platform.h"
#include "gravelumePluginProcessor.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace processorBench
{
namespace
{
// Each benchmark's services start in a folder of their own, with nothing logged to the console.
struct QuietServices
{
    QuietServices()
        : folder(std::filesystem::temp_directory_path() /
                 ("gravelume-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
    {
        std::filesystem::create_directories(folder);
        qdx::core::setDataFolderOverride(folder / "data");
    }
    ~QuietServices()
    {
        qdx::core::setDataFolderOverride({});
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    static inline std::atomic<int> counter{0};
    std::filesystem::path folder;
    juce::ScopedJuceInitialiser_GUI gui;
    qdx::core::ScopedLogCapture quiet{[](const std::string&) {}};
};

constexpr double rate = 48000.0;

void fill(juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(ch, i, 0.25f * static_cast<float>((i * 7 + ch * 3) % 17 - 8) / 8.0f);
}
} // namespace

// The processor as the host drives it, services and all.
static void ProcessorAudio(benchmark::State& state)
{
    QuietServices services;
    const int block = static_cast<int>(state.range(0));
    GravelumePluginProcessor processor;
    processor.prepareToPlay(rate, block);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    fill(buffer);
    std::uint64_t samples = 0;
    for (auto _ : state)
    {
        processor.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        samples += static_cast<std::uint64_t>(block);
    }
    state.counters["realtime"] = benchmark::Counter(double(samples) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(ProcessorAudio)->ArgName("block")->Arg(64)->Arg(512);

// The path the processor had before it owned its services: a signal flow of
// its own without a content loader, fed through the same pointer arrays.
static void ProcessorAudioBeforeServices(benchmark::State& state)
{
    QuietServices services; // only for the quiet log
    const int block = static_cast<int>(state.range(0));
    signalFlow::SignalFlow flow(nullptr, false);
    flow.resetGraph(true);
    flow.prepare({"Input 1", "Input 2"}, {"Output 1", "Output 2"}, static_cast<float>(rate),
                 static_cast<std::uint32_t>(block));
    juce::AudioBuffer<float> buffer(2, block);
    fill(buffer);
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    inputs.reserve(2);
    outputs.reserve(2);
    std::uint64_t samples = 0;
    for (auto _ : state)
    {
        juce::ScopedNoDenormals noDenormals;
        inputs.resize(2);
        outputs.resize(2);
        for (int ch = 0; ch < 2; ++ch)
        {
            inputs[static_cast<std::size_t>(ch)] = buffer.getReadPointer(ch);
            outputs[static_cast<std::size_t>(ch)] = buffer.getWritePointer(ch);
        }
        flow.process(inputs.data(), outputs.data(), static_cast<std::uint32_t>(block));
        inputs.clear();
        outputs.clear();
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        samples += static_cast<std::uint64_t>(block);
    }
    state.counters["realtime"] = benchmark::Counter(double(samples) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(ProcessorAudioBeforeServices)->ArgName("block")->Arg(64)->Arg(512);

// The container's whole start-up (teardown not timed): on a new data folder
// (database created and migrated) or on the folder of the previous start.
static void ContainerStart(benchmark::State& state)
{
    const bool existing = state.range(0) == 1;
    QuietServices services;
    int run = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!existing)
            qdx::core::setDataFolderOverride(services.folder / ("data-" + std::to_string(run++)));
        state.ResumeTiming();
        auto container = getGlobalServices();
        benchmark::DoNotOptimize(container.get());
        state.PauseTiming();
        container.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(ContainerStart)->ArgName("existingDatabase")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace processorBench

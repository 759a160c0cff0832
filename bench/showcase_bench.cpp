// The showcase chain (tools/showcase/make_showcase.py: noise gate, amp,
// cabinet, three-band EQ, delay, convolution reverb) played from its generated
// library folder by a stereo host in 128-sample blocks, as the processor
// drives it (host resamplers included at 44.1 kHz), under each instruction set
// the processor supports (isa: 0 baseline, 1 avx2, 2 avx512); amp 0 is the
// GRU .ampmodel, amp 1 the standard-size WaveNet.
//
// Time is the process's CPU time, so that the reverb's tail thread counts and
// the audio thread's waits for it (it runs far ahead of real time here) do
// not. "realtime" is seconds of host audio per CPU second;
// "realtime_audio_thread" the same for the audio thread's CPU time alone (the
// tail thread runs beside it on another core in a real host). The counters named
// after the blocks are each block's share of the chain's time: the chain
// with that block alone, less the chain with none (Input, Output, meters and
// resamplers: "io"), over the whole chain. At 44.1 kHz, "of_48k" is the
// chain's real-time rate over that of the same chain from a 48 kHz host,
// measured in the same run.

#include "common/directoryContentLoader.h"
#include "dsp/simd/isa.h"
#include "expectedLogLines.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <xmmintrin.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace showcaseBench
{
namespace
{
constexpr std::uint32_t block = 128;
const char* const presets[] = {"showcase.json", "showcase-nam.json"};
const char* const blockNames[] = {"gate", "amp", "cab", "eq", "delay", "reverb"};

nlohmann::json readPreset(int amp)
{
    std::ifstream in(std::string(GRAVELUME_SHOWCASE_DIR) + "/" + presets[amp]);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The preset with only the given slots of its chain, or all of them.
nlohmann::json withSlots(nlohmann::json preset, const std::optional<std::vector<std::size_t>>& keep)
{
    if (!keep)
        return preset;
    const auto routing = preset["graph"]["routing"];
    const auto slots = preset["graph"]["slots"];
    auto& keptRouting = preset["graph"]["routing"] = nlohmann::json::array();
    auto& keptSlots = preset["graph"]["slots"] = nlohmann::json::object();
    for (std::size_t index : *keep)
    {
        const std::string slot = routing.at(index).at("value");
        keptRouting.push_back(routing.at(index));
        keptSlots[slot] = slots.at(slot);
    }
    return preset;
}

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

class ShowcaseHost
{
public:
    ShowcaseHost(const nlohmann::json& preset, float hostRate)
        : flow(std::make_shared<signalFlow::SignalFlow>(
              std::make_shared<DirectoryContentLoader>(std::string(GRAVELUME_SHOWCASE_DIR) + "/library"), false)),
          in(2, std::vector<float>(block)), out(2, std::vector<float>(block))
    {
        {
            const bench::ExpectedLogLines quiet{"Kernels use"};
            flow->prepare({"Input 1", "Input 2"}, {"Output 1", "Output 2"}, hostRate, block);
            PresetLoadSave(flow, nullptr).loadPreset(preset.dump()).wait();
        }
        // A guitar-like level: noise at about -16 dBFS RMS.
        std::mt19937 random(1);
        std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
        for (std::size_t c = 0; c < 2; ++c)
        {
            for (float& s : in[c])
                s = uniform(random);
            inPointers[c] = in[c].data();
            outPointers[c] = out[c].data();
        }
    }

    void process()
    {
        flow->process(inPointers, outPointers, block);
        benchmark::DoNotOptimize(out[0].data());
        benchmark::ClobberMemory();
    }

    // CPU seconds of the whole process per host block, over `seconds` of audio.
    double cpuSecondsPerBlock(float hostRate, double seconds)
    {
        const int blocks = static_cast<int>(seconds * hostRate / block);
        const double start = processCpuSeconds();
        for (int i = 0; i < blocks; ++i)
            process();
        return (processCpuSeconds() - start) / blocks;
    }

private:
    static double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

    std::shared_ptr<signalFlow::SignalFlow> flow;
    std::vector<std::vector<float>> in, out;
    const float* inPointers[2] = {};
    float* outPointers[2] = {};
};

void ShowcaseChain(benchmark::State& state)
{
    const int amp = static_cast<int>(state.range(0));
    const auto isa = static_cast<simd::Isa>(state.range(1));
    const auto hostRate = static_cast<float>(state.range(2));
    if (isa > simd::processorIsa())
    {
        state.SkipWithError("instruction set not supported by this processor");
        return;
    }
    // Before the chain is built: the whole process, the tail thread included, runs this level.
    simd::ScopedIsaOverride level(isa);
    state.SetLabel(simd::isaName(isa));
    _mm_setcsr(_mm_getcsr() | 0x8040); // flush to zero, denormals are zero, as the processor runs

    const nlohmann::json preset = readPreset(amp);
    ShowcaseHost host(preset, hostRate);
    host.cpuSecondsPerBlock(hostRate, 3.0); // past the reverb's first pass and the delay's first echoes
    std::uint64_t hostSamples = 0;
    const double audioThreadStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state)
    {
        host.process();
        hostSamples += block;
    }
    const double audioThreadSeconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - audioThreadStart;
    state.counters["realtime"] = benchmark::Counter(double(hostSamples) / hostRate, benchmark::Counter::kIsRate);
    // What the host's deadline sees: the audio thread alone, the tail thread on another core.
    state.counters["realtime_audio_thread"] = double(hostSamples) / hostRate / audioThreadSeconds;

    // Each block's share, measured on chains of their own after the timed loop.
    const double full = host.cpuSecondsPerBlock(hostRate, 4.0);
    if (hostRate != 48000.0f)
    {
        // The same chain from a 48 kHz host in the same run: what the host
        // resamplers cost, as a ratio a loaded machine cannot move.
        ShowcaseHost reference(preset, 48000.0f);
        reference.cpuSecondsPerBlock(48000.0f, 3.0);
        const double at48k = block / 48000.0 / reference.cpuSecondsPerBlock(48000.0f, 4.0);
        state.counters["of_48k"] = block / double(hostRate) / full / at48k;
    }
    const double none = ShowcaseHost(withSlots(preset, std::vector<std::size_t>{}), hostRate)
                            .cpuSecondsPerBlock(hostRate, 4.0);
    state.counters["io"] = none / full;
    for (std::size_t slot = 0; slot < std::size(blockNames); ++slot)
    {
        ShowcaseHost alone(withSlots(preset, std::vector<std::size_t>{slot}), hostRate);
        alone.cpuSecondsPerBlock(hostRate, 1.0);
        state.counters[blockNames[slot]] = (alone.cpuSecondsPerBlock(hostRate, 4.0) - none) / full;
    }
}

} // namespace

BENCHMARK(ShowcaseChain)
    ->ArgNames({"amp", "isa", "hostRate"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {48000, 44100}})
    ->MeasureProcessCPUTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

} // namespace showcaseBench

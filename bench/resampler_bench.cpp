// The resampler round trip the signal flow runs around its 48000 Hz blocks:
// host input to 48000 Hz and back to the host rate, in 512-sample host blocks.
// Under each instruction set the processor supports (isa: 0 baseline, 1 avx2,
// 2 avx512). "realtime" is seconds of 48 kHz audio (all channels) per CPU
// second; "realtime_per_channel" the same for a single channel (realtime x
// channels); "gemm_gflops" the same run's rate of Eigen's 512 x 512 product at
// the same level, the yardstick that tells a slower machine from a slower build.

#include "dsp/polyphaseResampler.h"
#include "dsp/simd/isa.h"

#include "gemmReference.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace resamplerBench
{
static void ResamplerRoundTrip(benchmark::State& state)
{
    const auto isa = static_cast<simd::Isa>(state.range(0));
    const auto hostRate = static_cast<std::int32_t>(state.range(1));
    const auto channels = static_cast<std::size_t>(state.range(2));
    if (isa > simd::processorIsa())
    {
        state.SkipWithError("instruction set not supported by this processor");
        return;
    }
    const simd::ScopedIsaOverride level(isa);
    state.SetLabel(simd::isaName(isa));
    const std::size_t hostBlock = 512;

    PolyphaseResampler input, output;
    if (!input.prepare(hostRate, 48000, channels, hostBlock))
    {
        state.SkipWithError("unsupported rate");
        return;
    }
    const std::size_t l = input.getOutputFactor(), m = input.getInputFactor();
    const std::size_t internalBlock = (hostBlock * l + m - 1) / m;
    output.prepare(48000, hostRate, channels, internalBlock);

    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<std::vector<float>> hostIn(channels, std::vector<float>(hostBlock));
    std::vector<std::vector<float>> hostOut(channels, std::vector<float>(hostBlock));
    std::vector<std::vector<float>> internal(channels, std::vector<float>(internalBlock));
    for (auto& channel : hostIn)
        for (auto& s : channel)
            s = uniform(random);
    std::vector<const float*> hostInPointers, internalInPointers;
    std::vector<float*> hostOutPointers, internalOutPointers;
    for (std::size_t j = 0; j < channels; ++j)
    {
        hostInPointers.push_back(hostIn[j].data());
        hostOutPointers.push_back(hostOut[j].data());
        internalInPointers.push_back(internal[j].data());
        internalOutPointers.push_back(internal[j].data());
    }

    std::uint64_t internalSamples = 0;
    for (auto _ : state)
    {
        input.writeInputBuffer(hostInPointers.data(), hostBlock);
        const auto total = hostBlock * l + input.getCarriedRemainder();
        const std::size_t count = total / m;
        input.setCarriedRemainder(total % m);
        input.process(internalOutPointers.data(), count);
        output.writeInputBuffer(internalInPointers.data(), count);
        output.process(hostOutPointers.data(), hostBlock);
        benchmark::DoNotOptimize(hostOut[0].data());
        benchmark::ClobberMemory();
        internalSamples += count;
    }

    const double seconds = double(internalSamples) / 48000.0;
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.counters["realtime_per_channel"] =
        benchmark::Counter(seconds * double(channels), benchmark::Counter::kIsRate);
    state.counters["gemm_gflops"] = gemmReference::sameRunRate(isa, 512, 512, 512);
}
BENCHMARK(ResamplerRoundTrip)
    ->ArgNames({"isa", "hostRate", "channels"})
    ->ArgsProduct({{0, 1, 2}, {44100, 88200, 96000}, {2, 32}});

} // namespace resamplerBench

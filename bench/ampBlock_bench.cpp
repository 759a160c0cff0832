// The amp block on generated models of layouts 0, 2, 6 and 11, at 48 kHz in
// 128-sample blocks, under each instruction set the processor supports (isa:
// 0 baseline, 1 avx2, 2 avx512). Layouts 0, 2 and 11 carry a cabinet filter
// (layout 6 is a legacy model, which cannot).
//
// Counters: "realtime" is seconds of audio per CPU second; "gflops" the
// block's arithmetic rate (two operations per multiply-add of its products:
// GRU, heads and filter); "gemm_gflops" the rate of Eigen's 512 x 512
// single-precision product at the same level, measured once in this run; and
// "of_gemm" the first as a fraction of the second.
// AmpGemmYardstick runs that product alone.

#include "dsp/amp/ampBlock.h"
#include "dsp/simd/isa.h"
#include "gemmReference.h"

#include "support/ampModelDocuments.h"
#include "support/testFiles.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace ampBlockBench
{
namespace
{
constexpr std::size_t blockSize = 128;
constexpr float sampleRate = 48000.0f;
constexpr int gemmSize = 512;

// Returns false (and marks the run skipped) when the processor lacks the level.
bool useIsa(benchmark::State& state, std::unique_ptr<simd::ScopedIsaOverride>& level)
{
    const auto isa = static_cast<simd::Isa>(state.range(0));
    if (isa > simd::processorIsa())
    {
        state.SkipWithError("instruction set not supported by this processor");
        return false;
    }
    level = std::make_unique<simd::ScopedIsaOverride>(isa);
    state.SetLabel(simd::isaName(isa));
    return true;
}

std::vector<float> randomValues(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> values(count);
    for (auto& v : values)
        v = uniform(random);
    return values;
}

// Multiply-adds per sample of a layout's products, with the cabinet filter or not.
double multiplyAdds(int layout, bool filter)
{
    const auto& s = ampKernels::layoutShapes[layout];
    double madds = 0.0;
    for (int l = 0; l < s.layers; ++l)
        madds += 3.0 * s.hidden * ((l == 0 ? s.inputs : s.hidden) + s.hidden);
    madds += double(s.hidden) * s.dense + double(s.taps) * s.dense;
    return madds + (filter ? ampKernels::filterTaps : 0);
}

void AmpBlockLayout(benchmark::State& state)
{
    std::unique_ptr<simd::ScopedIsaOverride> level;
    if (!useIsa(state, level))
        return;
    const int layout = static_cast<int>(state.range(1));
    const bool filter = layout != 6;
    auto doc =
        layout == 6 ? testSupport::ampModels::legacy(6, 1) : testSupport::ampModels::schemaOne(layout, 1);
    if (filter)
        doc["coefData"]["outFilter"] =
            testSupport::ampModels::outFilter(randomValues(ampKernels::filterTaps, 3));
    testSupport::TempFolder folder("gravelume-bench");
    const dsp::ResolvedItemData item{"Bench", LocalDataRef{folder.write("model.ampmodel", doc.dump())}, {}};
    AmpBlock block(dsp::ParamMap{{"model", ParamValue{dsp::BlobReference{"", item}}}});
    if (block.getModel() == nullptr)
    {
        state.SkipWithError("model did not load");
        return;
    }
    block.prepare({blockSize, sampleRate});

    const auto input = randomValues(blockSize, 4);
    std::vector<float> output(blockSize);
    const float* in[] = {input.data()};
    float* out[] = {output.data()};
    for (auto _ : state)
    {
        block.process(in, out, {blockSize, sampleRate});
        benchmark::DoNotOptimize(output.data());
    }

    const double samples = double(state.iterations()) * blockSize;
    const double gigaflops = samples * 2.0 * multiplyAdds(layout, filter) * 1e-9;
    const double gemm = gemmReference::sameRunRate(level->isa(), gemmSize, gemmSize, gemmSize);
    // Rates: Google Benchmark divides them by the CPU time of the run.
    state.counters["realtime"] = benchmark::Counter(samples / sampleRate, benchmark::Counter::kIsRate);
    state.counters["gflops"] = benchmark::Counter(gigaflops, benchmark::Counter::kIsRate);
    state.counters["gemm_gflops"] = gemm;
    state.counters["of_gemm"] = benchmark::Counter(gigaflops / gemm, benchmark::Counter::kIsRate);
}

void AmpGemmYardstick(benchmark::State& state)
{
    std::unique_ptr<simd::ScopedIsaOverride> level;
    if (!useIsa(state, level))
        return;
    const auto& gemm = gemmReference::forIsa(level->isa());
    const auto a = randomValues(gemmSize * gemmSize, 1), b = randomValues(gemmSize * gemmSize, 2);
    std::vector<float> c(gemmSize * gemmSize);
    for (auto _ : state)
    {
        gemm.multiply(a.data(), b.data(), c.data(), gemmSize, gemmSize, gemmSize);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["gflops"] =
        benchmark::Counter(double(state.iterations()) * 2.0 * gemmSize * gemmSize * gemmSize * 1e-9,
                           benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK(AmpBlockLayout)->ArgNames({"isa", "layout"})->ArgsProduct({{0, 1, 2}, {0, 2, 6, 11}});
BENCHMARK(AmpGemmYardstick)->ArgNames({"isa"})->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace ampBlockBench

// NAM models at 48 kHz in 128-sample blocks (the WaveNet also in 64 and 512),
// under each instruction set the processor supports (isa: 0 baseline, 1 avx2,
// 2 avx512). "realtime" is seconds of 48 kHz audio per CPU second;
// "madds_per_sample" the multiply-adds of the model's products per sample;
// "ns_per_sample" the cost of one sample. For the WaveNet, "gemm_gflops" is
// the same run's rate of Eigen's 16 x 48 by 48 x 128 product (the shape of one
// layer's convolution over a block) compiled for the same level, and
// "of_gemm" the model's own rate as a fraction of it; "gemm512_gflops" and
// "of_gemm512" the same against Eigen's 512 x 512 product (for the LSTM too),
// the yardstick shared with the amplifier's benchmarks. Fast tanh is what the
// NAM block ships with; the exact-tanh LSTM runs first, before the
// process-wide switch. Denormals are off, as in the plug-in's processing.

#include "dsp/nam/activations.h"
#include "dsp/nam/convNet.h"
#include "dsp/nam/lstm.h"
#include "dsp/nam/modelLoader.h"
#include "dsp/simd/isa.h"

#include "gemmReference.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <xmmintrin.h>

#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace namBench
{
namespace
{
std::vector<float> randomValues(std::size_t count, float scale)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> values(count);
    for (auto& v : values)
        v = uniform(random);
    return values;
}

void runModel(benchmark::State& state, NAMCore::DSP& model, double maddsPerSample, int block = 128)
{
    _mm_setcsr(_mm_getcsr() | 0x8040); // flush to zero, denormals are zero
    model.prepare(block);
    const auto input = randomValues(std::size_t(block), 0.5f);
    std::vector<float> output(static_cast<std::size_t>(block));
    const std::unordered_map<std::string, double> params;
    const float* in = input.data();
    float* out = output.data();
    std::int64_t samples = 0;
    for (auto _ : state)
    {
        model.process(&in, &out, 1, block, 1.0, 1.0, params);
        model.endBlock(block);
        benchmark::DoNotOptimize(output.data());
        samples += block;
    }
    state.counters["realtime"] = benchmark::Counter(double(samples) / 48000.0, benchmark::Counter::kIsRate);
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(samples) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["madds_per_sample"] = maddsPerSample;
}

// The model's rate against the same run's 512 x 512 product at its level.
void yardstick512(benchmark::State& state, simd::Isa isa, double maddsPerSample)
{
    const double gemm = gemmReference::sameRunRate(isa, 512, 512, 512);
    state.counters["gemm512_gflops"] = gemm;
    state.counters["of_gemm512"] = benchmark::Counter(
        double(state.iterations()) * 128.0 * 2.0 * maddsPerSample * 1e-9 / gemm, benchmark::Counter::kIsRate);
}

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

void lstm(benchmark::State& state, bool fast)
{
    std::unique_ptr<simd::ScopedIsaOverride> level;
    if (!useIsa(state, level))
        return;
    if (fast)
        NAMCore::activations::Activation::enableFastTanh();
    const int layers = static_cast<int>(state.range(1));
    const int hidden = static_cast<int>(state.range(2));
    NAMCore::lstm::LSTM model(-18.0, layers, 1, hidden,
                              randomValues(NAMCore::lstm::LSTM::weightCount(layers, 1, hidden), 0.3f), nullptr,
                              -1.0);
    double madds = hidden; // head
    for (int l = 0; l < layers; ++l)
        madds += 4.0 * hidden * ((l == 0 ? 1 : hidden) + hidden);
    runModel(state, model, madds);
    yardstick512(state, level->isa(), madds);
}

void LstmExactTanh(benchmark::State& state)
{
    lstm(state, false);
}

void Lstm(benchmark::State& state)
{
    lstm(state, true);
}

void ConvNet(benchmark::State& state)
{
    std::unique_ptr<simd::ScopedIsaOverride> level;
    if (!useIsa(state, level))
        return;
    NAMCore::activations::Activation::enableFastTanh();
    const int channels = static_cast<int>(state.range(1));
    std::vector<int> dilations;
    for (int i = 0; i < state.range(2); ++i)
        dilations.push_back(1 << i);
    NAMCore::convnet::ConvNet model(
        -18.0, channels, dilations, false, "Tanh",
        randomValues(NAMCore::convnet::ConvNet::weightCount(channels, dilations, false), 0.3f), -1.0);
    const double madds = 2.0 * channels + double(dilations.size() - 1) * 2.0 * channels * channels + channels;
    runModel(state, model, madds);
}
// The configuration most shared models use: two layer arrays (16 then 8
// channels, kernel 3, dilations 1 ... 512 each), heads of 8 then 1; 13 802 weights.
nlohmann::json standardWaveNetConfig()
{
    const std::vector<int> dilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    const auto array = [&](int input, int channels, int head, bool headBias)
    {
        return nlohmann::json{{"input_size", input}, {"condition_size", 1}, {"head_size", head},
                              {"channels", channels}, {"kernel_size", 3},  {"dilations", dilations},
                              {"activation", "Tanh"}, {"gated", false},     {"head_bias", headBias}};
    };
    return {{"layers", {array(1, 16, 8, false), array(16, 8, 1, true)}}, {"head", nullptr}, {"head_scale", 0.02}};
}

void WaveNet(benchmark::State& state)
{
    std::unique_ptr<simd::ScopedIsaOverride> level;
    if (!useIsa(state, level))
        return;
    NAMCore::activations::Activation::enableFastTanh();
    NAMCore::ModelConfig config;
    config.version = "0.5.4";
    config.architecture = "WaveNet";
    config.config = standardWaveNetConfig();
    config.weights = randomValues(13802, 0.2f);
    auto model = NAMCore::createModel(config);
    // Rechannels, per layer the convolution, mix-in and 1x1, the heads.
    const double madds = 16 + 10 * (16 * 16 * 3 + 16 + 16 * 16) + 8 * 16 + (16 * 8) + 10 * (8 * 8 * 3 + 8 + 8 * 8) + 8;
    runModel(state, *model, madds, static_cast<int>(state.range(1)));
    const double gemm = gemmReference::sameRunRate(level->isa(), 16, 48, 128);
    state.counters["gemm_gflops"] = gemm;
    state.counters["of_gemm"] = benchmark::Counter(double(state.iterations()) * double(state.range(1)) * 2.0 *
                                                       madds * 1e-9 / gemm,
                                                   benchmark::Counter::kIsRate);
    const double gemm512 = gemmReference::sameRunRate(level->isa(), 512, 512, 512);
    state.counters["gemm512_gflops"] = gemm512;
    state.counters["of_gemm512"] =
        benchmark::Counter(double(state.iterations()) * double(state.range(1)) * 2.0 * madds * 1e-9 / gemm512,
                           benchmark::Counter::kIsRate);
}

} // namespace

// Registration order is run order: the exact-tanh runs come before anything
// switches fast tanh on for the process.
BENCHMARK(LstmExactTanh)->ArgNames({"isa", "layers", "hidden"})->ArgsProduct({{0, 1, 2}, {1}, {16, 32}});
BENCHMARK(Lstm)->ArgNames({"isa", "layers", "hidden"})->ArgsProduct({{0, 1, 2}, {1}, {16, 32}})->Args({0, 2, 24})->Args({1, 2, 24})->Args({2, 2, 24});
BENCHMARK(ConvNet)->ArgNames({"isa", "channels", "blocks"})->ArgsProduct({{0, 1, 2}, {16}, {8}})->Args({0, 32, 12})->Args({1, 32, 12})->Args({2, 32, 12});
BENCHMARK(WaveNet)->ArgNames({"isa", "block"})->ArgsProduct({{0, 1, 2}, {64, 128, 512}});

} // namespace namBench

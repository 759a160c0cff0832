// The convolution engine and the cabinet:
//  - BM_CabinetVersusDirectConvolution: the cabinet block with a 4096-sample
//    stereo impulse in 128-sample calls, and a direct time-domain convolution
//    of the same impulse (vectorised, one multiply-add per tap and sample),
//    timed alternately in runs of 32 calls by the thread's CPU clock, in the
//    same run of the program. Counters: real-time factors of both
//    (seconds of 48 kHz stereo audio per CPU second) and "speedUp", the
//    direct convolution's time over the cabinet's.
//  - BM_FftwRealTransform / BM_JuceRealTransform: a forward and an inverse
//    real transform of each size the convolvers use, FFTW (behind RealFft)
//    against juce::dsp::FFT (its portable fallback on this platform).
//  - BM_StereoConvolverThreeSeconds: a 3 s stereo impulse through
//    StereoFFTConvolver in 128-sample calls (head 256, zero delay).

#include "dsp/convolution/cabBlock.h"
#include "dsp/convolution/fftConvolver.h"
#include "dsp/primitives/realFft.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

namespace convolutionBench
{
namespace
{
constexpr int blockSize = 128;
constexpr float sampleRate = 48000.0f;

std::vector<float> decayingNoise(std::size_t length, unsigned seed, double decaySamples)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> h(length);
    for (std::size_t k = 0; k < length; ++k)
        h[k] = static_cast<float>(noise(random) * std::exp(-static_cast<double>(k) / decaySamples));
    return h;
}

// The cabinet impulse as a 48 kHz float WAV, written once, removed at exit.
struct CabinetImpulse
{
    CabinetImpulse()
        : path(std::filesystem::temp_directory_path() /
               ("gravelume-bench-cab-" + std::to_string(getpid()) + ".wav")),
          left(decayingNoise(4096, 1, 800.0)), right(decayingNoise(4096, 2, 800.0))
    {
        auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path.string()));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream.get(), sampleRate, 2, 32, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            const float* channels[] = {left.data(), right.data()};
            writer->writeFromFloatArrays(channels, 2, 4096);
        }
    }
    ~CabinetImpulse()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    std::filesystem::path path;
    std::vector<float> left, right;
};

const CabinetImpulse& cabinetImpulse()
{
    static const CabinetImpulse impulse;
    return impulse;
}

struct StereoBuffers
{
    explicit StereoBuffers(std::size_t length)
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (auto& channel : in)
        {
            channel.resize(length);
            for (auto& s : channel)
                s = noise(random);
        }
        for (std::size_t c = 0; c < 2; ++c)
        {
            out[c].resize(length);
            inPtrs[c] = in[c].data();
            outPtrs[c] = out[c].data();
        }
    }
    std::vector<float> in[2], out[2];
    const float* inPtrs[2];
    float* outPtrs[2];
};

// Direct convolution of a stereo signal in blocks: a history of the last
// taps - 1 input samples ahead of the block, and per tap one vectorisable
// multiply-add over the block (no reassociated sums needed).
class DirectConvolver
{
public:
    DirectConvolver(std::vector<float> leftTaps, std::vector<float> rightTaps)
        : taps{std::move(leftTaps), std::move(rightTaps)}
    {
        for (auto& h : history)
            h.assign(taps[0].size() - 1 + blockSize, 0.0f);
    }

    void process(const float* const* in, float* const* out)
    {
        const std::size_t n = taps[0].size();
        for (std::size_t c = 0; c < 2; ++c)
        {
            float* x = history[c].data();
            std::copy(in[c], in[c] + blockSize, x + n - 1);
            float* y = out[c];
            std::fill(y, y + blockSize, 0.0f);
            for (std::size_t k = 0; k < n; ++k)
            {
                const float h = taps[c][k];
                const float* xs = x + n - 1 - k;
                for (int i = 0; i < blockSize; ++i)
                    y[i] += h * xs[i];
            }
            std::copy(x + blockSize, x + blockSize + n - 1, x);
        }
    }

private:
    std::vector<float> taps[2];
    std::vector<float> history[2];
};

// CPU time of this thread: other processes on a shared machine do not count.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void BM_CabinetVersusDirectConvolution(benchmark::State& state)
{
    const CabinetImpulse& impulse = cabinetImpulse();
    CabBlock cab(dsp::ParamMap{
        {"impulse", ParamValue{dsp::BlobReference{
                        "", dsp::ResolvedItemData{"bench", LocalDataRef{impulse.path.string()}, {}}}}}});
    cab.prepare(dsp::BlockProcessInfo{blockSize, sampleRate});
    if (!cab.hasConvolver())
    {
        state.SkipWithError("the cabinet impulse did not load");
        return;
    }
    const ParamValue bottom{2.0};
    cab.setParam("bottomGain", &bottom);
    // The direct convolution gets the impulse as the cabinet uses it (the
    // loader scales it to unit energy), though only its length matters here.
    DirectConvolver direct(impulse.left, impulse.right);

    // Alternating runs of 32 calls each, timed by this thread's CPU clock.
    constexpr int callsPerRun = 32;
    StereoBuffers buffers(blockSize);
    const dsp::BlockProcessInfo info{blockSize, sampleRate};
    double cabSeconds = 0.0, directSeconds = 0.0;
    for (auto _ : state)
    {
        const double t0 = threadSeconds();
        for (int call = 0; call < callsPerRun; ++call)
        {
            cab.process(buffers.inPtrs, buffers.outPtrs, info);
            benchmark::ClobberMemory();
        }
        const double t1 = threadSeconds();
        for (int call = 0; call < callsPerRun; ++call)
        {
            direct.process(buffers.inPtrs, buffers.outPtrs);
            benchmark::ClobberMemory();
        }
        const double t2 = threadSeconds();
        cabSeconds += t1 - t0;
        directSeconds += t2 - t1;
    }
    const double audio = static_cast<double>(state.iterations()) * callsPerRun * blockSize / sampleRate;
    state.counters["cabinetRealTime"] = audio / cabSeconds;
    state.counters["directRealTime"] = audio / directSeconds;
    state.counters["speedUp"] = directSeconds / cabSeconds;
}
BENCHMARK(BM_CabinetVersusDirectConvolution)->MinTime(2.0);

// The cabinet alone, as Google Benchmark times it.
void BM_CabinetBlock4096(benchmark::State& state)
{
    CabBlock cab(dsp::ParamMap{
        {"impulse",
         ParamValue{dsp::BlobReference{
             "", dsp::ResolvedItemData{"bench", LocalDataRef{cabinetImpulse().path.string()}, {}}}}}});
    cab.prepare(dsp::BlockProcessInfo{blockSize, sampleRate});
    StereoBuffers buffers(blockSize);
    const dsp::BlockProcessInfo info{blockSize, sampleRate};
    for (auto _ : state)
    {
        cab.process(buffers.inPtrs, buffers.outPtrs, info);
        benchmark::ClobberMemory();
    }
    state.counters["realTimeFactor"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * blockSize / sampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CabinetBlock4096);

//==============================================================================
void BM_FftwRealTransform(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const RealFft fft(size);
    AlignedFloats time(static_cast<std::size_t>(size));
    AlignedFloats spectrum(static_cast<std::size_t>(size) + 2);
    AlignedFloats back(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        time[static_cast<std::size_t>(i)] = std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state)
    {
        fft.forward(time.data(), spectrum.data());
        fft.inverse(spectrum.data(), back.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("forward + inverse");
}
BENCHMARK(BM_FftwRealTransform)->RangeMultiplier(2)->Range(512, 16384);

void BM_JuceRealTransform(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    const juce::dsp::FFT fft(static_cast<int>(std::log2(size)));
    std::vector<float> data(2 * static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        data[static_cast<std::size_t>(i)] = std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state)
    {
        fft.performRealOnlyForwardTransform(data.data(), true);
        fft.performRealOnlyInverseTransform(data.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("forward + inverse");
}
BENCHMARK(BM_JuceRealTransform)->RangeMultiplier(2)->Range(512, 16384);

//==============================================================================
void BM_StereoConvolverThreeSeconds(benchmark::State& state)
{
    const std::size_t length = 3 * 48000;
    const std::vector<float> left = decayingNoise(length, 3, 30000.0);
    const std::vector<float> right = decayingNoise(length, 4, 30000.0);
    const float* impulse[] = {left.data(), right.data()};
    StereoFFTConvolver convolver(impulse, 2, static_cast<int>(length), blockSize, blockSize, 256, true);
    StereoBuffers buffers(blockSize);
    for (auto _ : state)
    {
        convolver.process(buffers.inPtrs, 2, buffers.outPtrs, 2, blockSize);
        benchmark::ClobberMemory();
    }
    state.counters["realTimeFactor"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * blockSize / sampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StereoConvolverThreeSeconds)->MinTime(2.0);

} // namespace

} // namespace convolutionBench

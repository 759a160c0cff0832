// The reverb and the dynamics, EQ and boost blocks, in 128-sample calls at
// 48 kHz:
//  - BM_ConvolutionReverbThreeSeconds: a 3 s stereo impulse (decaying noise).
//    Counters: "audioThreadRealTime", seconds of audio per CPU second of the
//    processing thread alone (the head, the ring and the mix; time spent
//    asleep waiting for the tail is not CPU time); "totalRealTime", the same
//    per CPU second of the whole process (both threads); "wallRealTime", per
//    second of wall time; "waitsPerSecond" and "waitMsPerSecond", the waits
//    for the tail thread per second of audio, rendering as fast as possible.
//    Pinned to one core, the tail thread only runs when the audio thread
//    sleeps or is preempted, so waits are expected there.
//  - BM_NoiseGate, BM_PedalCompressor, BM_ThreeBandEQ, BM_CleanBoost:
//    "realTime", seconds of audio per CPU second of the thread (stereo for
//    the EQ, mono for the rest).

#include "dsp/convolution/convolutionReverbBlock.h"
#include "dsp/effects/boostBlock.h"
#include "dsp/effects/dynaCompBlock.h"
#include "dsp/effects/noiseGateBlock.h"
#include "dsp/effects/threeBandEQBlock.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

namespace effectsBench
{
namespace
{
constexpr std::size_t blockSize = 128;
constexpr float sampleRate = 48000.0f;

double clockSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// A 3 s stereo reverb impulse (noise falling 60 dB in 2.5 s) as a float WAV,
// written once, removed at exit.
struct ReverbImpulse
{
    ReverbImpulse()
        : path(std::filesystem::temp_directory_path() /
               ("gravelume-bench-reverb-" + std::to_string(getpid()) + ".wav"))
    {
        std::mt19937 random(3);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        std::vector<float> channels[2];
        for (auto& channel : channels)
        {
            channel.resize(3 * 48000);
            for (std::size_t k = 0; k < channel.size(); ++k)
                channel[k] = static_cast<float>(noise(random) * std::exp(-6.9 * (k / 48000.0) / 2.5));
        }
        auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path.string()));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), sampleRate, 2, 32, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            const float* pointers[] = {channels[0].data(), channels[1].data()};
            writer->writeFromFloatArrays(pointers, 2, static_cast<int>(channels[0].size()));
        }
    }
    ~ReverbImpulse()
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    std::filesystem::path path;
};

struct Buffers
{
    Buffers()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (std::size_t c = 0; c < 2; ++c)
        {
            in[c].resize(blockSize);
            out[c].resize(blockSize);
            for (auto& s : in[c])
                s = noise(random);
            inPtrs[c] = in[c].data();
            outPtrs[c] = out[c].data();
        }
    }
    std::vector<float> in[2], out[2];
    const float* inPtrs[2];
    float* outPtrs[2];
};

void BM_ConvolutionReverbThreeSeconds(benchmark::State& state)
{
    static const ReverbImpulse impulse;
    ConvolutionReverbBlock reverb(dsp::ParamMap{
        {"impulse", ParamValue{dsp::BlobReference{
                        "", dsp::ResolvedItemData{"bench", LocalDataRef{impulse.path.string()}, {}}}}}});
    const dsp::BlockProcessInfo info{blockSize, sampleRate};
    reverb.prepare(info);
    if (!reverb.hasTail())
    {
        state.SkipWithError("the reverb impulse did not load");
        return;
    }
    const ParamValue mix{0.5};
    reverb.setParam("mix", &mix);

    Buffers buffers;
    const auto waitsBefore = reverb.tailWaits();
    const double thread0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        reverb.process(buffers.inPtrs, buffers.outPtrs, info);
        benchmark::ClobberMemory();
    }
    const double threadSeconds = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    const double processSeconds = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const auto waits = reverb.tailWaits();

    const double audio = static_cast<double>(state.iterations()) * blockSize / sampleRate;
    state.counters["audioThreadRealTime"] = audio / threadSeconds;
    state.counters["totalRealTime"] = audio / processSeconds;
    state.counters["wallRealTime"] = audio / wallSeconds;
    state.counters["waitsPerSecond"] = double(waits.waits - waitsBefore.waits) / audio;
    state.counters["waitMsPerSecond"] = double(waits.nanoseconds - waitsBefore.nanoseconds) / 1e6 / audio;
    state.counters["tailChunks"] = double(reverb.tailChunksConvolved());
}
BENCHMARK(BM_ConvolutionReverbThreeSeconds)->MinTime(3.0)->UseRealTime();

template <typename Block, std::size_t Channels>
void runBlock(benchmark::State& state, Block& block)
{
    Buffers buffers;
    const dsp::BlockProcessInfo info{blockSize, sampleRate};
    const double t0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state)
    {
        block.process(buffers.inPtrs, buffers.outPtrs, info);
        benchmark::ClobberMemory();
    }
    const double seconds = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    state.counters["realTime"] = static_cast<double>(state.iterations()) * blockSize / sampleRate / seconds;
    state.counters["channels"] = Channels;
}

void BM_NoiseGate(benchmark::State& state)
{
    NoiseGateBlock gate;
    const ParamValue thresh{-20.0}; // open and closing on the noise: every branch runs
    gate.setParam("thresh", &thresh);
    runBlock<NoiseGateBlock, 1>(state, gate);
}
BENCHMARK(BM_NoiseGate)->MinTime(1.0);

void BM_PedalCompressor(benchmark::State& state)
{
    DynaCompBlock comp;
    comp.prepare({blockSize, sampleRate});
    runBlock<DynaCompBlock, 1>(state, comp);
}
BENCHMARK(BM_PedalCompressor)->MinTime(1.0);

void BM_ThreeBandEQ(benchmark::State& state)
{
    ThreeBandEQBlock eq;
    const ParamValue gain{6.0};
    eq.setParam("midGain", &gain);
    eq.prepare({blockSize, sampleRate});
    runBlock<ThreeBandEQBlock, 2>(state, eq);
}
BENCHMARK(BM_ThreeBandEQ)->MinTime(1.0);

void BM_CleanBoost(benchmark::State& state)
{
    BoostBlock boost;
    boost.prepare({blockSize, sampleRate});
    runBlock<BoostBlock, 1>(state, boost);
}
BENCHMARK(BM_CleanBoost)->MinTime(1.0);
} // namespace

} // namespace effectsBench

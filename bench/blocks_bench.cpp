// Real-time factor of the routing, input/output, meter, player and recorder
// blocks: seconds of 48 kHz audio processed per CPU second of the calling
// (audio) thread, in 128-sample calls. The player's and recorders' file
// threads are not counted: they are off the audio thread.

#include "dsp/ioBlocks.h"
#include "dsp/meterBlock.h"
#include "dsp/playerBlock.h"
#include "dsp/recorderBlock.h"
#include "dsp/routingBlocks.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace
{
constexpr std::size_t blockSize = 128;
constexpr float sampleRate = 48000.0f;
const dsp::BlockProcessInfo info{blockSize, sampleRate};

// Buffers for up to four channels each way, filled with a guitar-like level of noise.
struct Buffers
{
    Buffers()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (auto& channel : in)
        {
            channel.resize(blockSize);
            for (auto& s : channel)
                s = noise(random);
        }
        for (auto& channel : out)
            channel.resize(blockSize);
        for (std::size_t c = 0; c < 4; ++c)
        {
            inPtrs[c] = in[c].data();
            outPtrs[c] = out[c].data();
        }
    }
    std::vector<float> in[4], out[4];
    const float* inPtrs[4];
    float* outPtrs[4];
};

void reportRealTime(benchmark::State& state)
{
    const double seconds = static_cast<double>(state.iterations()) * blockSize / sampleRate;
    state.counters["realTimeFactor"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

template <typename Block> void runBlock(benchmark::State& state, Block& block)
{
    Buffers b;
    for (auto _ : state)
    {
        block.process(b.inPtrs, b.outPtrs, info);
        benchmark::DoNotOptimize(b.outPtrs[0][0]);
        benchmark::ClobberMemory();
    }
    reportRealTime(state);
}

// Made on first use, removed at exit.
std::filesystem::path scratchFolder()
{
    struct Folder
    {
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() { std::filesystem::remove_all(path); }
        const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                           ("gravelume-bench-" + std::to_string(std::random_device()()));
    };
    static const Folder folder;
    return folder.path;
}

// A mono 32-bit float WAV of n samples of a sine.
std::string writeTestFile(std::size_t n)
{
    const auto path = (scratchFolder() / "player.wav").string();
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(36 + 4 * n));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);
    u16(1);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(32);
    out.write("data", 4);
    u32(static_cast<std::uint32_t>(4 * n));
    for (std::size_t i = 0; i < n; ++i)
    {
        const float s = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
        out.write(reinterpret_cast<const char*>(&s), 4);
    }
    return path;
}
} // namespace

static void BM_SplitBlock(benchmark::State& state)
{
    SplitBlock block;
    runBlock(state, block);
}
BENCHMARK(BM_SplitBlock);

static void BM_JoinBlock(benchmark::State& state)
{
    JoinBlock block;
    const ParamValue pan{0.3};
    block.setParam("upperPan", &pan);
    runBlock(state, block);
}
BENCHMARK(BM_JoinBlock);

static void BM_InputBlock(benchmark::State& state)
{
    InputBlock block{dsp::ParamMap{}};
    runBlock(state, block);
}
BENCHMARK(BM_InputBlock);

static void BM_OutputBlock(benchmark::State& state)
{
    OutputBlock block{dsp::ParamMap{}};
    const ParamValue limiter{state.range(0) != 0};
    block.setParam("limiter", &limiter);
    runBlock(state, block);
}
BENCHMARK(BM_OutputBlock)->ArgName("limiter")->Arg(0)->Arg(1);

static void BM_StereoGainBlock(benchmark::State& state)
{
    StereoGainBlock block;
    runBlock(state, block);
}
BENCHMARK(BM_StereoGainBlock);

static void BM_MonoGainBlock(benchmark::State& state)
{
    MonoGainBlock block;
    runBlock(state, block);
}
BENCHMARK(BM_MonoGainBlock);

static void BM_MonoMeterBlock(benchmark::State& state)
{
    MonoMeterBlock block;
    block.prepare(info);
    runBlock(state, block);
}
BENCHMARK(BM_MonoMeterBlock);

static void BM_ToneGeneratorBlock(benchmark::State& state)
{
    ToneGeneratorBlock block;
    runBlock(state, block);
}
BENCHMARK(BM_ToneGeneratorBlock);

static void BM_Mean2Block(benchmark::State& state)
{
    runBlock(state, *Mean2Block::instance());
}
BENCHMARK(BM_Mean2Block);

static void BM_ZerosBlock(benchmark::State& state)
{
    runBlock(state, *ZerosBlock::instance());
}
BENCHMARK(BM_ZerosBlock);

static void BM_PlayerBlock(benchmark::State& state)
{
    // A file exactly one ring long is read whole by loadFile, so the audio
    // side never waits for the reading thread; reloading is not timed.
    const auto path = writeTestFile(PlayerBlock::ringSize);
    PlayerBlock player;
    Buffers b;
    for (auto _ : state)
    {
        if (!player.playing)
        {
            state.PauseTiming();
            player.loadFile(path);
            player.playing = true;
            state.ResumeTiming();
        }
        player.process(nullptr, b.outPtrs, info);
        benchmark::DoNotOptimize(b.outPtrs[0][0]);
    }
    reportRealTime(state);
}
BENCHMARK(BM_PlayerBlock);

template <typename Recorder> static void BM_Recorder(benchmark::State& state)
{
    // Re-armed (untimed) before the rings could fill, so no call overflows.
    const auto path = (scratchFolder() / "recorder.wav").string();
    Recorder recorder;
    recorder.prepare(info);
    Buffers b;
    std::size_t calls = 0;
    for (auto _ : state)
    {
        if (calls++ % 200 == 0)
        {
            state.PauseTiming();
            recorder.startRecording(path, Recorder::noLimit);
            recorder.recording = true;
            state.ResumeTiming();
        }
        recorder.process(b.inPtrs, nullptr, info);
    }
    if (recorder.overflow)
        state.SkipWithError("the recorder overflowed");
    recorder.stopRecording();
    reportRealTime(state);
}
BENCHMARK(BM_Recorder<MonoRecorderBlock>)->Name("BM_MonoRecorderBlock");
BENCHMARK(BM_Recorder<StereoRecorderBlock>)->Name("BM_StereoRecorderBlock");

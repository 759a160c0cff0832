// Real-time factor of the routing, input/output, meter, player and recorder
// blocks and of the modulation, delay and octave blocks: seconds of 48 kHz audio processed per CPU second of
// the calling (audio) thread, in 128-sample calls. The player's and recorders' file threads are not counted:
// they are off the audio thread.

#include "dsp/blockTypes.h"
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
#include <utility>
#include <vector>

namespace blocksBench
{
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

//==============================================================================
// The modulation, delay and octave blocks, made through the type table and
// prepared, at settings that keep every path busy: full modulation depth,
// feedback and the shortest analog delay time (the most bucket steps per
// sample).
namespace
{
struct EffectSetting
{
    const char* name;
    const char* type;
    std::vector<std::pair<const char*, double>> params;
};

const std::vector<EffectSetting>& effectSettings()
{
    static const std::vector<EffectSetting> settings = {
        {"StompChorus",
         "263807ed-8d65-4abf-9ab6-96823be87817",
         {{"depth", 0.01}, {"rate", 3.0}, {"mix", 0.5}}},
        {"StereoChorus",
         "cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9",
         {{"depth", 0.025}, {"rate", 3.0}, {"mix", 0.5}}},
        {"StompPhaser",
         "d6c691f7-9cc9-49bb-a40f-e9947730c97b",
         {{"depth", 1.0}, {"feedback", 0.8}, {"mix", 0.5}}},
        {"Tremolo", "e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c", {{"depth", 1.0}, {"rate", 6.0}}},
        {"Univibe", "0a4501bf-b755-4c1d-a1bc-0426f6ea5876", {{"intensity", 1.0}, {"rate", 2.0}}},
        {"Phase90", "1dfaa92f-bd74-4415-89ca-79884ce5249a", {{"feedback", 1.0}, {"rate", 2.0}}},
        {"ModDelay",
         "ad10bd9c-45cf-456a-851f-c4ff8c280710",
         {{"feedback", 0.8}, {"modDepth", 0.005}, {"mix", 0.5}}},
        {"PingPongDelay", "f124ac5d-1bc5-4b15-a515-50be3a152f79", {{"feedback", 0.8}, {"mix", 0.5}}},
        {"AnalogDelay",
         "d06793b8-a0f3-4d97-8ecb-b15273d014be",
         {{"time", 0.02}, {"modDepth", 0.005}, {"feedback", 0.8}, {"mix", 0.5}}},
        {"OctaveDivider", "e63d587f-591a-47f3-bda8-d21eaa6241fa", {{"mix", 0.5}}},
    };
    return settings;
}
} // namespace

static void BM_EffectBlock(benchmark::State& state)
{
    const EffectSetting& setting = effectSettings()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(setting.name);
    const auto block = createBlockInstance({qdx::core::parseUUID(setting.type), {}});
    block->prepare(info);
    for (const auto& [id, value] : setting.params)
    {
        const ParamValue v{value};
        block->setParam(id, &v);
    }
    runBlock(state, *block);
}
BENCHMARK(BM_EffectBlock)->DenseRange(0, 9);

} // namespace blocksBench

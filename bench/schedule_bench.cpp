// What running a schedule costs beyond its blocks: a chain of 0, 10 and 50
// stereo gain slots in 128-sample calls, run through a schedule and, for
// comparison, called directly on two ping-pong buffer pairs. The "ratio"
// counter of BM_ScheduleRun is the schedule's time per call over the blocks'
// time per call (1.0 = no overhead); with no blocks it is not meaningful and
// the schedule's own cost (copying two channels in and out) is the figure.

#include "dsp/blockTypes.h"
#include "services/signalFlow/graphBuilder.h"
#include "services/signalFlow/schedule.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace scheduleBench
{
namespace
{
constexpr std::uint64_t blockSize = 128;
const dsp::BlockProcessInfo info{blockSize, 48000.0f};

using Blocks = std::vector<std::shared_ptr<BlockInstanceWrapper>>;

Blocks makeGains(std::int64_t count)
{
    Blocks blocks;
    const auto type = qdx::core::parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9");
    const ParamValue gain{-0.1};
    for (std::int64_t i = 0; i < count; ++i)
    {
        blocks.push_back(createBlockInstance(signalFlow::SystemBlockInstanceDescriptor{type, {}}));
        blocks.back()->setParam("gain", &gain);
    }
    return blocks;
}

struct Stereo
{
    Stereo()
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (auto* channel : {&left, &right})
            for (auto& s : *channel)
                s = noise(random);
    }
    std::vector<float> left = std::vector<float>(blockSize);
    std::vector<float> right = std::vector<float>(blockSize);
};

// The blocks called one after the other, each reading the previous one's output.
struct DirectChain
{
    explicit DirectChain(const Blocks& b) : blocks(b) {}

    void run()
    {
        const float* in[2] = {source.left.data(), source.right.data()};
        for (std::size_t i = 0; i < blocks.size(); ++i)
        {
            Stereo& target = pair[i % 2];
            float* out[2] = {target.left.data(), target.right.data()};
            blocks[i]->process(in, out, info);
            in[0] = target.left.data();
            in[1] = target.right.data();
        }
    }

    const Blocks& blocks;
    Stereo source;
    Stereo pair[2];
};

double nanosecondsPerCall(std::int64_t calls, const std::function<void()>& call)
{
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < calls; ++i)
        call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

void BM_ScheduleRun(benchmark::State& state)
{
    const Blocks blocks = makeGains(state.range(0));
    GraphBuilder builder;
    GraphBuilder::Signal x = builder.addGraphInputs(2);
    for (const auto& block : blocks)
        x = builder.addBlock(*block, x);
    builder.addGraphOutput(builder.select(x, 0));
    builder.addGraphOutput(builder.select(x, 1));
    signalFlow::Schedule schedule = builder.generateSchedule(info);

    Stereo input, output;
    const float* in[2] = {input.left.data(), input.right.data()};
    float* out[2] = {output.left.data(), output.right.data()};

    DirectChain direct(blocks);
    const double blocksAlone = nanosecondsPerCall(20000, [&] { direct.run(); });

    std::int64_t calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        schedule(in, out, info);
        benchmark::DoNotOptimize(output.left.data());
        benchmark::ClobberMemory();
        ++calls;
    }
    const double scheduled =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(calls);
    state.counters["blocks_ns"] = blocksAlone;
    state.counters["ratio"] = blocks.empty() ? 0.0 : scheduled / blocksAlone;
    state.SetItemsProcessed(calls * static_cast<std::int64_t>(blockSize));
}
BENCHMARK(BM_ScheduleRun)->Arg(0)->Arg(10)->Arg(50);

void BM_BlocksAlone(benchmark::State& state)
{
    const Blocks blocks = makeGains(state.range(0));
    DirectChain direct(blocks);
    for (auto _ : state)
    {
        direct.run();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blockSize));
}
BENCHMARK(BM_BlocksAlone)->Arg(0)->Arg(10)->Arg(50);

} // namespace

} // namespace scheduleBench

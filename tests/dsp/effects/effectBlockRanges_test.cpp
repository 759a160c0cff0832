// Ten seconds of loud noise through each effect block with every parameter at
// the ends of its knob, and at values only a damaged preset would hold: the
// output stays finite (and the gate never amplifies).

#include "dsp/effects/boostBlock.h"
#include "dsp/effects/dynaCompBlock.h"
#include "dsp/effects/noiseGateBlock.h"
#include "dsp/effects/threeBandEQBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace effectBlockRangesTest
{
namespace
{
constexpr float rate = 48000.0f;
// Ten seconds are 480000 samples, exactly 3750 calls of this size.
constexpr std::size_t call = 128;

// The order in a list matters, because corners alternates low and high by position.
struct Range
{
    const char* id;
    double low, high;
};

// All low, all high, and the two alternations of low and high; then every
// parameter beyond any knob, both ways, and not a number.
std::vector<std::vector<double>> corners(const std::vector<Range>& ranges)
{
    // The outer index is the setting, the inner one follows the order of ranges. For the gate,
    // sets[3] gives releaseMin 0.1 and releaseMax 0.01, so the minimum lies above the maximum.
    std::vector<std::vector<double>> sets(7);
    for (std::size_t i = 0; i < ranges.size(); ++i)
    {
        sets[0].push_back(ranges[i].low);
        sets[1].push_back(ranges[i].high);
        sets[2].push_back(i % 2 ? ranges[i].high : ranges[i].low);
        sets[3].push_back(i % 2 ? ranges[i].low : ranges[i].high);
        // 1e30 still fits in a float, so it reaches the block as a finite number even after
        // narrowing.
        sets[4].push_back(1e30);
        sets[5].push_back(-1e30);
        sets[6].push_back(std::numeric_limits<double>::quiet_NaN());
    }
    return sets;
}

// Builds a new block for each setting, so state spoiled by one corner cannot leak into the next.
// The noise is not restarted between corners, but its fixed seed makes a failure repeatable.
template <typename Block>
void expectFiniteOverTheCorners(const std::vector<Range>& ranges, std::size_t channels, bool neverLouder = false)
{
    std::mt19937 random(7);
    // With a deviation of 0.5, about one sample in twenty lies beyond full scale.
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<std::vector<float>> in(channels, std::vector<float>(call)), out = in;
    for (const auto& values : corners(ranges))
    {
        Block block;
        std::string settings;
        for (std::size_t i = 0; i < ranges.size(); ++i)
        {
            const ParamValue v{values[i]};
            block.setParam(ranges[i].id, &v);
            settings += std::string(ranges[i].id) + "=" + std::to_string(values[i]) + " ";
        }
        SCOPED_TRACE(settings);
        // Lets the template take blocks that have no prepare: for those the call is not compiled
        // and processing starts directly.
        if constexpr (requires { block.prepare(dsp::BlockProcessInfo{}); })
            block.prepare(dsp::BlockProcessInfo{call, rate});
        // The channel vectors are refilled in place and never resized, so these pointers hold for
        // the whole run.
        std::vector<const float*> inPointers;
        std::vector<float*> outPointers;
        for (std::size_t c = 0; c < channels; ++c)
        {
            inPointers.push_back(in[c].data());
            outPointers.push_back(out[c].data());
        }
        for (std::size_t done = 0; done < std::size_t(10 * rate); done += call)
        {
            for (auto& channel : in)
                for (auto& v : channel)
                    v = noise(random);
            // Input and output are separate buffers, so the input is still there for the loudness
            // comparison below.
            block.process(inPointers.data(), outPointers.data(), dsp::BlockProcessInfo{call, rate});
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < call; ++i)
                {
                    ASSERT_TRUE(std::isfinite(out[c][i])) << "at " << done + i;
                    if (neverLouder)
                    {
                        // Compares the same sample index on both sides, which suits only a block
                        // without latency.
                        ASSERT_LE(std::abs(out[c][i]), std::abs(in[c][i]));
                    }
                }
        }
    }
}
} // namespace

// A failed ASSERT in the helper leaves the helper alone, so the remaining blocks are still tested,
// and the trace names the one that failed. The equaliser is run on two channels, the others on
// one.
TEST(EffectBlockRanges, NoiseAtTheCornersOfEveryRangeGivesFiniteOutput)
{
    {
        SCOPED_TRACE("noise gate");
        expectFiniteOverTheCorners<NoiseGateBlock>({{"thresh", -90, -10},
                                                    {"attack", 0.0001, 0.005},
                                                    {"releaseMin", 0.01, 0.1},
                                                    {"releaseMax", 0.01, 10},
                                                    {"filterTime", 0.0001, 1},
                                                    {"hysteresis", 0, 20}},
                                                   1, true);
    }
    {
        SCOPED_TRACE("pedal compressor");
        expectFiniteOverTheCorners<DynaCompBlock>({{"sensitivity", 0, 1}, {"output", 0, 1}}, 1);
    }
    {
        SCOPED_TRACE("three-band EQ");
        expectFiniteOverTheCorners<ThreeBandEQBlock>({{"lowFreq", 20, 1000},
                                                      {"lowGain", -24, 24},
                                                      {"midFreq", 200, 5000},
                                                      {"midQ", 0.05, 5},
                                                      {"midGain", -24, 24},
                                                      {"highFreq", 1000, 20000},
                                                      {"highGain", -24, 24}},
                                                     2);
    }
    {
        SCOPED_TRACE("clean boost");
        expectFiniteOverTheCorners<BoostBlock>({{"gain", -15, 15}, {"lowCut", 5, 500}, {"highCut", 1000, 20000}}, 1);
    }
}

} // namespace effectBlockRangesTest

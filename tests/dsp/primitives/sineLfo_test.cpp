/*
 * Runs a sine oscillator sample by sample and checks its frequency, its peak and the range of its
 * phase. A helper collects the output and leaves the oscillator advanced, so a test can change the
 * rate between two runs and see where the phase went on from. Rates that are zero, negative, not
 * finite or far above the sample rate are covered too.
 */
#include "dsp/primitives/sineLfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace sineLfoTest
{
namespace
{
constexpr float fs = 48000.0f;

std::vector<float> sines(dsp::SineLfo& lfo, int n)
{
    std::vector<float> values;
    for (int i = 0; i < n; ++i)
    {
        // Reading before advancing makes the first value the one at the current phase; after n
        // values the oscillator stands n steps further on.
        values.push_back(lfo.sine());
        lfo.advance();
    }
    return values;
}
} // namespace

TEST(SineLfo, StartsAtPhaseZeroAndRunsAtItsRate)
{
    for (const float rate : {0.75f, 4.0f, 10.0f})
    {
        SCOPED_TRACE(rate);
        dsp::SineLfo lfo;
        lfo.setRate(rate, fs);
        EXPECT_EQ(lfo.sine(), 0.0f);
        EXPECT_EQ(lfo.cosine(), 1.0f);
        const auto values = sines(lfo, static_cast<int>(3.0f * fs / rate) + 2);

        std::vector<double> rises; // upward zero crossings, interpolated
        float peak = 0.0f;
        for (std::size_t i = 1; i < values.size(); ++i)
        {
            peak = std::max(peak, std::abs(values[i]));
            // A straight line between the two samples places the crossing: -0.25 followed by 0.75
            // gives -0.25 / -1 = 0.25 of a sample after i - 1. The start at exactly 0 is not
            // counted, as no sample precedes it.
            if (values[i - 1] < 0.0f && values[i] >= 0.0f)
                rises.push_back(static_cast<double>(i - 1) + values[i - 1] / (values[i - 1] - values[i]));
        }
        ASSERT_GE(rises.size(), 2u);
        EXPECT_NEAR((rises.back() - rises.front()) / static_cast<double>(rises.size() - 1), fs / rate, 0.01);
        EXPECT_NEAR(peak, 1.0f, 1e-3f);
    }
}

TEST(SineLfo, ARateOfZeroFreezesThePhaseWhereItStands)
{
    dsp::SineLfo lfo;
    lfo.setRate(1.0f, fs);
    sines(lfo, 12000); // a quarter turn
    lfo.setRate(0.0f, fs);
    for (const float value : sines(lfo, 1000))
        EXPECT_NEAR(value, 1.0f, 1e-4f);
}

TEST(SineLfo, UnusableRatesFreezeInsteadOfRunningAway)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, float> cases[] = {{-1.0f, fs},  {nan, fs},   {inf, fs},   {-inf, fs},
                                             {1.0f, 0.0f}, {1.0f, -fs}, {1.0f, nan}, {0.0f, 0.0f}};
    for (const auto& [rate, sampleRate] : cases)
    {
        SCOPED_TRACE(testing::Message() << rate << " Hz at " << sampleRate << " Hz");
        dsp::SineLfo lfo;
        lfo.setRate(2.0f, fs);
        sines(lfo, 100);
        const float before = lfo.phase();
        lfo.setRate(rate, sampleRate);
        sines(lfo, 100);
        // Exact equality is meant: after an unusable rate the step must be zero, not merely small.
        EXPECT_EQ(lfo.phase(), before);
    }
}

TEST(SineLfo, StepsOfAWholeTurnOrMoreKeepThePhaseInRangeAndAlias)
{
    // fs + 1 Hz steps one turn and a bit per sample: the same sine as 1 Hz.
    dsp::SineLfo fast, slow;
    fast.setRate(fs + 1.0f, fs);
    slow.setRate(1.0f, fs);
    for (int i = 0; i < 48000; ++i)
    {
        ASSERT_LE(std::abs(fast.phase()), std::numbers::pi_v<float>);
        ASSERT_NEAR(fast.sine(), slow.sine(), 2e-3f) << i;
        fast.advance();
        slow.advance();
    }
    dsp::SineLfo absurd;
    // Both arguments are finite, but their quotient, 3e68, is beyond the range of float.
    absurd.setRate(3e38f, 1e-30f);
    sines(absurd, 1000);
    EXPECT_LE(std::abs(absurd.phase()), std::numbers::pi_v<float>);
}

} // namespace sineLfoTest

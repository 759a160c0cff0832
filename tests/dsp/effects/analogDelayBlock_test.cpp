// The bucket-brigade delay's laws, measured from its output: the delay by
// correlation with a noise input, the filtering of its repeats by the tone
// gains around the "filter" corner, the bounded wet signal at full feedback
// and the LFO's sweep of the delay.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

namespace analogDelayBlockTest
{
using namespace effectTest;

namespace
{
std::shared_ptr<BlockInstanceWrapper> analogDelay(double time, double feedback, double filter, double depth)
{
    const auto block = makeBlock(type::analogDelay);
    set(*block, "time", time);
    set(*block, "feedback", feedback);
    set(*block, "filter", filter);
    set(*block, "modDepth", depth);
    set(*block, "mix", 1.0);
    return block;
}

// The lag in [from, to) at which y correlates best with x.
std::size_t bestLag(const Signal& x, const Signal& y, std::size_t from, std::size_t to)
{
    std::size_t best = from;
    double bestValue = 0.0;
    for (std::size_t lag = from; lag < to; ++lag)
    {
        double c = 0.0;
        for (std::size_t i = 0; i + lag < y.size(); ++i)
            c += double(x[i]) * y[i + lag];
        if (c > bestValue)
        {
            bestValue = c;
            best = lag;
        }
    }
    return best;
}
} // namespace

TEST(AnalogDelay, RepeatsComeAtTheTimePlusTheFiltersShortDelay)
{
    for (const double time : {0.02, 0.1, 0.35, 1.0})
    {
        SCOPED_TRACE(time);
        const auto block = analogDelay(time, 0.0, 2000.0, 0.0);
        // The smoothed time first settles, in silence.
        run(*block, {Signal(30000, 0.0f)});
        const Signal x = testSupport::whiteNoise(static_cast<std::size_t>(time * fs) + 24000, 1, 0.1f);
        const auto y = run(*block, {x, x})[0];
        // Four low-passes and the bucket hold add a few samples, never a repeat's worth.
        const auto delay = static_cast<std::size_t>(time * fs);
        const std::size_t lag = bestLag(x, y, delay - 20, delay + 100);
        EXPECT_GE(lag, delay);
        EXPECT_LE(lag, delay + 60);
    }
}

TEST(AnalogDelay, RepeatsPassBelowTheFilterCornerAndLoseHighFrequencies)
{
    for (const double corner : {1000.0, 2000.0, 5000.0})
    {
        SCOPED_TRACE(corner);
        const auto gainAt = [&](double frequency)
        {
            const auto block = analogDelay(0.05, 0.0, corner, 0.0);
            const Signal x = tone(frequency, 72000, 0.3f);
            const auto y = run(*block, {x, x})[0];
            return 20.0 * std::log10(rms(slice(y, 48000, 72000)) / rms(slice(x, 48000, 72000)));
        };
        // The compander brings a steady tone back near its own level...
        const double pass = gainAt(corner / 4.0);
        EXPECT_GT(pass, -8.0);
        EXPECT_LT(pass, 2.0);
        // ...the two low-pass pairs (at the corner and at 1.3 x it) take about
        // 3.5 dB at the corner, which the expander doubles...
        EXPECT_NEAR(gainAt(corner) - pass, -7.0, 2.0);
        // ...and remove what lies well above it.
        EXPECT_LT(gainAt(3.0 * corner) - pass, -60.0);
    }
}

TEST(AnalogDelay, AtFullFeedbackTheRepeatsSustainButNeverExceedHalfScale)
{
    const auto block = analogDelay(0.05, 1.0, 5000.0, 0.005);
    Signal x = testSupport::whiteNoise(96000, 1, 1.0f);
    std::fill(x.begin() + 48000, x.end(), 0.0f); // then silence: the repeats alone
    const auto y = run(*block, {x, x})[0];
    float largest = 0.0f;
    for (const float s : y)
        largest = std::max(largest, std::abs(s));
    EXPECT_LE(largest, 0.5f);
    EXPECT_GT(rms(slice(y, 90000, 96000)), 0.01) << "still repeating a second after the input stopped";
}

TEST(AnalogDelay, TheLfoSweepsTheDelayByTheDepthAtItsRate)
{
    struct Case
    {
        double rate;
        double depth;
    };
    for (const Case c : {Case{1.0, 0.005}, Case{3.0, 0.002}})
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.depth << " s");
        const auto block = analogDelay(0.02, 0.0, 5000.0, c.depth);
        set(*block, "modRate", c.rate);
        const auto turn = static_cast<std::size_t>(fs / c.rate);
        const Signal x = tone(200.0, 30000 + 3 * turn + 1000);
        const auto y = run(*block, {x, x})[0];
        auto delay = toneDelay(y, 200.0);
        for (std::size_t i = 1; i < delay.size(); ++i)
            delay[i] = delay[i - 1] + std::remainder(delay[i] - delay[i - 1], 240.0);
        const Swing s = measureSwing(delay, 30000, 30000 + 3 * turn);
        EXPECT_NEAR(s.highest - s.lowest, 2.0 * c.depth * fs, 0.03 * 2.0 * c.depth * fs);
        EXPECT_NEAR(s.period, fs / c.rate, 0.005 * fs / c.rate);
    }
}

} // namespace analogDelayBlockTest

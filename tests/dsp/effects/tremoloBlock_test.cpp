// The tremolo's gain law, read straight from its output for a constant input.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

namespace tremoloBlockTest
{
using namespace effectTest;

namespace
{
struct TremoloLaw
{
    double rate;
    double depth;
    double shape;

    double gain(double phi) const { return 1.0 - (0.5 * std::tanh(std::sin(phi) - shape) + 0.5) * depth; }
};
} // namespace

TEST(Tremolo, GainSwingRateAndShapeFollowTheLaw)
{
    const TremoloLaw cases[] = {
        {4.0, 0.5, 0.0},  {4.0, 1.0, 0.0}, // 1 - 0.5 (1 + tanh 1) ... 1 - 0.5 (1 - tanh 1)
        {2.0, 0.3, 0.5},  {6.0, 1.0, 1.0}, // near full level for most of the turn
        {6.0, 1.0, -1.0}, {10.0, 0.8, -0.5},
    };
    for (const TremoloLaw& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, depth " << c.depth << ", shape " << c.shape);
        const auto block = makeBlock(type::tremolo);
        set(*block, "rate", c.rate);
        set(*block, "depth", c.depth);
        set(*block, "shape", c.shape);
        const auto turn = static_cast<std::size_t>(fs / c.rate);
        const auto gain = run(*block, {Signal(4 * turn, 1.0f)})[0];
        const std::vector<double> g(gain.begin(), gain.end());

        // The law over one turn, finely.
        double lowest = 1.0, highest = 0.0;
        for (int k = 0; k < 10000; ++k)
        {
            lowest = std::min(lowest, c.gain(2.0 * pi * k / 10000.0));
            highest = std::max(highest, c.gain(2.0 * pi * k / 10000.0));
        }
        const Swing s = measureSwing(g, 0, g.size());
        EXPECT_NEAR(s.lowest, lowest, 1e-4);
        EXPECT_NEAR(s.highest, highest, 1e-4);
        EXPECT_NEAR(s.period, fs / c.rate, 0.01);

        // The shape: the share of the turn spent above the middle of the swing.
        const double mid = 0.5 * (lowest + highest);
        int lawAbove = 0;
        for (int k = 0; k < 10000; ++k)
            lawAbove += c.gain(2.0 * pi * k / 10000.0) > mid;
        const auto measuredAbove = std::count_if(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(4 * turn),
                                                 [&](double x) { return x > mid; });
        EXPECT_NEAR(double(measuredAbove) / double(4 * turn), lawAbove / 10000.0, 0.002);
    }
    // The Part's own figures for depth 1, shape 0.
    EXPECT_NEAR(TremoloLaw({4.0, 1.0, 0.0}).gain(pi / 2.0), 0.1192029, 1e-6);
    EXPECT_NEAR(TremoloLaw({4.0, 1.0, 0.0}).gain(-pi / 2.0), 0.8807971, 1e-6);
}

TEST(Tremolo, DepthZeroPassesTheInputUnchanged)
{
    const auto block = makeBlock(type::tremolo);
    set(*block, "depth", 0.0);
    const Signal x = testSupport::whiteNoise(20000, 1, 0.8f);
    EXPECT_EQ(run(*block, {x})[0], x);
}

TEST(Tremolo, RateZeroHoldsTheGainOfThePhaseReached)
{
    const auto block = makeBlock(type::tremolo);
    set(*block, "rate", 1.0);
    set(*block, "depth", 1.0);
    run(*block, {Signal(12000, 1.0f)}); // a quarter turn: sin = 1
    set(*block, "rate", 0.0);
    const Signal held = run(*block, {Signal(5000, 1.0f)})[0];
    for (const float g : held)
        ASSERT_NEAR(g, TremoloLaw({0.0, 1.0, 0.0}).gain(pi / 2.0), 1e-4);
}

} // namespace tremoloBlockTest

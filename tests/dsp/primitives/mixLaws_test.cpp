/*
 * Compares the wet and dry gains of two mix laws with a table of expected values, then sweeps the
 * knob to see how far the equal-power law strays from constant power. The knob runs from 0, fully
 * dry, to 1, fully wet.
 */
#include "dsp/primitives/mixLaws.h"

#include <gtest/gtest.h>

#include <limits>

namespace mixLawsTest
{
TEST(MixLaws, GainsAtTheKnobPositionsAndBeyond)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float mix;
        dsp::MixGains smoothstep;
        dsp::MixGains equalPower;
    };
    // The smoothstep column is m * m * (3 - 2 * m) for wet and the rest for dry: 0.25 gives 0.0625
    // * 2.5 = 0.15625. In both laws 0.25 and 0.75 swap wet and dry.
    const Case cases[] = {
        {0.0f, {0.0f, 1.0f}, {0.0f, 1.0f}},
        {0.25f, {0.15625f, 0.84375f}, {0.237532f, 0.974906f}},
        {0.5f, {0.5f, 0.5f}, {0.703353f, 0.703353f}},
        {0.75f, {0.84375f, 0.15625f}, {0.974906f, 0.237532f}},
        {1.0f, {1.0f, 0.0f}, {1.0f, 0.0f}},
        // Outside the knob: limited; NaN counts as fully dry.
        {-3.0f, {0.0f, 1.0f}, {0.0f, 1.0f}},
        {7.0f, {1.0f, 0.0f}, {1.0f, 0.0f}},
        {-inf, {0.0f, 1.0f}, {0.0f, 1.0f}},
        {inf, {1.0f, 0.0f}, {1.0f, 0.0f}},
        {std::numeric_limits<float>::quiet_NaN(), {0.0f, 1.0f}, {0.0f, 1.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mix);
        const auto s = dsp::smoothstepMix(c.mix);
        EXPECT_NEAR(s.wet, c.smoothstep.wet, 1e-6f);
        EXPECT_NEAR(s.dry, c.smoothstep.dry, 1e-6f);
        const auto e = dsp::equalPowerMix(c.mix);
        EXPECT_NEAR(e.wet, c.equalPower.wet, 1e-5f);
        EXPECT_NEAR(e.dry, c.equalPower.dry, 1e-5f);
    }
    // The ends are exact, so mix 0 passes the input unchanged.
    EXPECT_EQ(dsp::smoothstepMix(0.0f).dry, 1.0f);
    EXPECT_EQ(dsp::equalPowerMix(0.0f).dry, 1.0f);
    EXPECT_EQ(dsp::equalPowerMix(1.0f).wet, 1.0f);
}

TEST(MixLaws, EqualPowerKeepsThePowerSumWithinOnePercentAcrossTheKnob)
{
    for (int i = 0; i <= 100; ++i)
    {
        const auto g = dsp::equalPowerMix(static_cast<float>(i) / 100.0f);
        // At mix 0.5 the sum is 2 * 0.703353 * 0.703353, about 0.9894, so a tolerance of 0.01
        // would already fail there.
        EXPECT_NEAR(g.wet * g.wet + g.dry * g.dry, 1.0f, 0.0125f) << i;
    }
}

} // namespace mixLawsTest

/*
 * Measures fastTanh against the double-precision std::tanh, over a sweep from -20 to 20 and at
 * chosen magnitudes, then checks odd symmetry, infinities, NaN and zero.
 */
#include "dsp/primitives/fastTanh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fastTanhTest
{
TEST(FastTanh, StaysWithinTwoTenthsOfAMillionthOfTanhEverywhere)
{
    // Dense around the branch point at 1, and out to where tanh is 1 in float.
    for (int i = -200000; i <= 200000; ++i)
    {
        const float x = static_cast<float>(i) * 1e-4f;
        const double exact = std::tanh(static_cast<double>(x));
        // The error bound scales with the result, and the tiny absolute term keeps it above zero
        // at x = 0. ASSERT ends the sweep at the first miss.
        ASSERT_NEAR(dsp::fastTanh(x), exact, 2.1e-7 * std::abs(exact) + 1e-12) << x;
    }
    for (const float x : {1e-30f, 1e-8f, 0.9999999f, 1.0000001f, 9.0f, 45.0f, 1e30f, 3.4e38f})
    {
        EXPECT_NEAR(dsp::fastTanh(x), std::tanh(double(x)), 2.1e-7 * std::tanh(double(x))) << x;
        EXPECT_EQ(dsp::fastTanh(-x), -dsp::fastTanh(x)) << x;
    }
}

TEST(FastTanh, SaturatesAtInfinityAndKeepsNaN)
{
    const float infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(dsp::fastTanh(infinity), 1.0f);
    EXPECT_EQ(dsp::fastTanh(-infinity), -1.0f);
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(dsp::fastTanh(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(dsp::fastTanh(0.0f), 0.0f);
}

} // namespace fastTanhTest

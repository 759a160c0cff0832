#include "dsp/blockHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace blockHelpersTest
{
namespace
{
constexpr float largest = std::numeric_limits<float>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
} // namespace

TEST(NumberNarrowing, SaturatesAtFloatsRangeAndReadsNaNAsZero)
{
    struct Case
    {
        double value;
        float expected;
    };
    const Case cases[] = {
        {1.5, 1.5f},        {-0.1, -0.1f},     {1e300, largest},
        {-1e300, -largest}, {3.5e38, largest}, // just past float's largest
        {inf, largest},     {-inf, -largest},  {std::nan(""), 0.0f},
        {1e-300, 0.0f}, // below float's smallest: rounds to zero, no trap
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(dsp::narrowToFloat(c.value), c.expected);
    }
    static_assert(dsp::narrowToFloat(1e300) == largest, "usable in constant expressions");
}

TEST(NumberNarrowing, StoredNumberIsLimitedToItsBound)
{
    struct Case
    {
        ParamValue value;
        dsp::NumberBound bound;
        float expected;
    };
    const Case cases[] = {
        {12.0, dsp::levelBound, 12.0f},
        {-60.0, dsp::levelBound, -60.0f},
        {1000.0, dsp::levelBound, 200.0f},
        {-1e300, dsp::levelBound, -200.0f},
        {1e300, {}, largest}, // no bound: only the narrowing
        {0.75, {0.0f, 1.0f}, 0.75f},
        {-3.0, {0.0f, 1.0f}, 0.0f},
        {std::string("NaN"), {0.5f, 1.0f}, 0.5f}, // the zero value, then the bound
        {std::nan(""), dsp::levelBound, 0.0f},
    };
    for (const Case& c : cases)
    {
        std::atomic<float> member{-1.0f};
        dsp::storeNumber(member, "level", &c.value, c.bound);
        EXPECT_EQ(member.load(), c.expected) << "case " << (&c - cases);
    }
    // Within the bound the gain of a level is finite at both ends.
    EXPECT_TRUE(std::isfinite(dsp::dbToGain(dsp::levelBound.highest * 2)));
    EXPECT_GT(dsp::dbToGain(dsp::levelBound.lowest * 2), -1.0f);
}

TEST(NonFiniteGuard, ZeroesBadSamplesAndCountsEachRunOnceAcrossCalls)
{
    const float nan = std::nanf("");
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> left = {0.5f, nan, nan, 0.25f, 0.0f, -infinity, 1.0f, 2.0f};
    std::vector<float> right = {0.5f, 0.5f, nan, 0.25f, nan, 0.5f, 1.0f, nan};
    const std::vector<float> expectedLeft = {0.5f, 0, 0, 0.25f, 0, 0, 1.0f, 2.0f};
    const std::vector<float> expectedRight = {0.5f, 0.5f, 0, 0.25f, 0, 0.5f, 1.0f, 0};

    dsp::NonFiniteGuard guard;
    // Frames 1-2, 4-5 and 7 hold bad samples: three runs. The calls split
    // the run of frames 4-5, which still counts once.
    float* channels[] = {left.data(), nullptr, right.data()};
    guard.process(channels, 3, 5);
    float* rest[] = {left.data() + 5, nullptr, right.data() + 5};
    guard.process(rest, 3, 3);

    EXPECT_EQ(left, expectedLeft);
    EXPECT_EQ(right, expectedRight);
    EXPECT_EQ(guard.takeEpisodes(), 3u);
    EXPECT_EQ(guard.takeEpisodes(), 0u);

    // A run still going when the count was taken is not counted again.
    std::vector<float> more = {nan, 0.0f};
    float* next[] = {more.data()};
    guard.process(next, 1, 2);
    EXPECT_EQ(guard.takeEpisodes(), 0u);
}

} // namespace blockHelpersTest

#include "dsp/fractionalDelayLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{
// Runs silence through until the smoothed settings sit on their targets.
void settle(FractionalDelayLine& line)
{
    for (int i = 0; i < 30000; ++i)
        line.processSample(0.0f);
}
} // namespace

TEST(FractionalDelayLine, AnIntegerDelayMovesAClickExactly)
{
    FractionalDelayLine line(97);
    line.setTargets(FractionalDelayLine::targetsFor(96.0f));
    settle(line);
    std::vector<float> y(200);
    for (std::size_t t = 0; t < y.size(); ++t)
        y[t] = line.processSample(t == 0 ? 1.0f : 0.0f);
    for (std::size_t t = 0; t < y.size(); ++t)
        EXPECT_NEAR(y[t], t == 96 ? 1.0f : 0.0f, 1e-4f) << t;
}

// The allpass adds the fraction: a low tone comes out delayed by the whole
// delay, fraction included.
TEST(FractionalDelayLine, AFractionalDelayShiftsALowToneByTheWholeDelay)
{
    for (const float delay : {0.2f, 0.5f, 10.5f, 40.25f})
    {
        SCOPED_TRACE(delay);
        FractionalDelayLine line(97);
        line.setTargets(FractionalDelayLine::targetsFor(delay));
        settle(line);
        const double w = 2.0 * std::numbers::pi * 100.0 / 48000.0; // 100 Hz
        double largest = 0.0;
        for (int t = 0; t < 4000; ++t)
        {
            const float y = line.processSample(static_cast<float>(std::sin(w * t)));
            if (t > 1000)
                largest = std::max(largest, std::abs(y - std::sin(w * (t - double(delay)))));
        }
        EXPECT_LT(largest, 1e-3);
    }
}

TEST(FractionalDelayLine, ReadsStayInsideTheLineWhateverTheTargets)
{
    FractionalDelayLine line(10);
    line.setTargets({500.0f, 500.0f, 0.0f}); // far beyond the line: read at length - 2
    settle(line);
    std::vector<float> y(30);
    for (std::size_t t = 0; t < y.size(); ++t)
        y[t] = line.processSample(t == 0 ? 1.0f : 0.0f);
    EXPECT_NEAR(y[9], 1.0f, 1e-3f); // 8 samples of line, one of allpass

    line.setTargets({1.0f, std::nanf(""), 0.5f});
    for (int t = 0; t < 100; ++t)
        line.processSample(1.0f); // a smoothed value that is not a number reads at 0
    FractionalDelayLine empty;
    EXPECT_EQ(empty.processSample(0.25f), 0.25f);
}

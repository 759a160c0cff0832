#include "dsp/fractionalDelayLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace fractionalDelayLineTest
{
namespace
{
// Runs silence through until the smoothed settings sit on their targets.
void settle(FractionalDelayLine& line)
{
    std::vector<float> silence(30000);
    line.process(silence.data(), static_cast<int>(silence.size()));
}

std::vector<float> click(std::size_t length)
{
    std::vector<float> x(length);
    x[0] = 1.0f;
    return x;
}
} // namespace

TEST(FractionalDelayLine, AnIntegerDelayMovesAClickExactly)
{
    FractionalDelayLine line(97);
    line.setTargets(FractionalDelayLine::targetsFor(96.0f));
    settle(line);
    std::vector<float> y = click(200);
    line.process(y.data(), 150); // in two calls
    line.process(y.data() + 150, 50);
    for (std::size_t t = 0; t < y.size(); ++t)
        EXPECT_NEAR(y[t], t == 96 ? 1.0f : 0.0f, 1e-5f) << t;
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
        std::vector<float> y(4000);
        for (std::size_t t = 0; t < y.size(); ++t)
            y[t] = static_cast<float>(std::sin(w * double(t)));
        line.process(y.data(), static_cast<int>(y.size()));
        double largest = 0.0;
        for (std::size_t t = 1000; t < y.size(); ++t)
            largest = std::max(largest, std::abs(y[t] - std::sin(w * (double(t) - delay))));
        EXPECT_LT(largest, 1e-3);
    }
}

TEST(FractionalDelayLine, ReadsStayInsideTheLineWhateverTheTargets)
{
    FractionalDelayLine line(10);
    line.setTargets({500.0f, 500.0f, 0.0f}); // far beyond the line: read at length - 2
    settle(line);
    std::vector<float> y = click(30);
    line.process(y.data(), 30);
    EXPECT_NEAR(y[9], 1.0f, 1e-3f); // 8 samples of line, one of allpass

    line.setTargets({1.0f, std::nanf(""), 0.5f}); // a smoothed value that is not a number reads at 0
    std::vector<float> ones(100, 1.0f);
    line.process(ones.data(), 100);

    FractionalDelayLine empty;
    std::vector<float> passed{0.25f, -0.5f};
    empty.process(passed.data(), 2);
    EXPECT_EQ(passed, (std::vector<float>{0.25f, -0.5f}));
}

} // namespace fractionalDelayLineTest

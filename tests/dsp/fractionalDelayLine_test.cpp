#include "dsp/fractionalDelayLine.h"

#include "support/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace
{
// The line sample by sample, as its description states it: each setting
// glides by 0.001 of its distance per sample, the integer delay is read with
// linear interpolation, the allpass adds the fraction and is bypassed while
// the total delay is at most 0.01 samples.
class ReferenceLine
{
public:
    explicit ReferenceLine(int length) : line(std::size_t(length)) {}
    void setTargets(const FractionalDelayLine::Targets& t) { target = t; }

    float step(float x)
    {
        total += (target.totalDelay - total) * 0.001;
        integer += (target.integerDelay - integer) * 0.001;
        coefficient += (target.coefficient - coefficient) * 0.001;
        const int length = static_cast<int>(line.size());
        const int written = w;
        line[std::size_t(written)] = x;
        w = (w + 1) % length;
        const double e = std::clamp(integer, 0.0, double(length - 2));
        const int whole = static_cast<int>(e);
        const auto f = static_cast<float>(e - whole);
        const int r = (written - whole + length) % length;
        const int r1 = (r - 1 + length) % length;
        const float g = (1.0f - f) * line[std::size_t(r)] + f * line[std::size_t(r1)];
        const auto a = static_cast<float>(coefficient);
        const float v = g - a * state;
        const float y = a * v + state;
        state = v;
        return total <= 0.01 ? g : y;
    }

private:
    std::vector<float> line;
    int w = 0;
    float state = 0.0f;
    double total = 0.0, integer = 0.0, coefficient = 0.0;
    FractionalDelayLine::Targets target;
};
} // namespace

// Settled on a nil delay the line only stores what passes; once the delay
// moves again its allpass must hold the state it would have had had it run
// all along, exactly after a short bypass and within rounding after one
// longer than the line.
TEST(FractionalDelayLine, AfterPassingSamplesStraightOnADelayChangeSoundsAsIfItHadRunAllAlong)
{
    struct Case
    {
        std::size_t bypassed; // samples at rest on the nil delay before the change
        std::size_t call;
    };
    for (const Case c : {Case{50, 1}, Case{50, 64}, Case{300, 64}, Case{300, 512}, Case{5000, 37}})
    {
        SCOPED_TRACE(testing::Message() << c.bypassed << " samples bypassed, calls of " << c.call);
        const std::size_t settleLength = 40000; // the allpass coefficient's glide to 0.8 ends by then
        const std::size_t length = settleLength + c.bypassed + 3000;
        const std::vector<float> x = testSupport::whiteNoise(length, 5, 0.5f);
        FractionalDelayLine line(97);
        ReferenceLine reference(97);
        line.setTargets(FractionalDelayLine::targetsFor(0.0f));
        reference.setTargets(FractionalDelayLine::targetsFor(0.0f));
        std::vector<float> y = x, expected(length);
        for (std::size_t t = 0; t < length; t += c.call)
        {
            const std::size_t n = std::min(c.call, length - t);
            if (t >= settleLength + c.bypassed)
            {
                line.setTargets(FractionalDelayLine::targetsFor(10.5f));
                reference.setTargets(FractionalDelayLine::targetsFor(10.5f));
            }
            line.process(y.data() + t, static_cast<int>(n));
            for (std::size_t i = t; i < t + n; ++i)
                expected[i] = reference.step(x[i]);
        }
        double largest = 0.0;
        for (std::size_t t = 0; t < length; ++t)
            largest = std::max(largest, double(std::abs(y[t] - expected[t])));
        EXPECT_LT(largest, 1e-6);
    }
}

} // namespace fractionalDelayLineTest

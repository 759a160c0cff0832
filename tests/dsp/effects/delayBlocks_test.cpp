// The digital delays' laws, measured from their impulse and burst responses:
// echo times, the decay of the repeats with the feedback, the loop filters,
// the longest usable delay, the alternation of the ping-pong echoes between
// the channels, and the modulated delay's LFO on a steady tone.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

namespace delayBlocksTest
{
using namespace effectTest;

namespace
{
constexpr std::size_t settle = 30000; // the smoothed time reaches its setting

// A Hann-windowed burst of 1 kHz (192 samples: 4 ms), small enough that the feedback's tanh
// acts as a plain gain on it; and the same burst a quarter period on, to find
// echoes whatever phase the loop filters give them.
Signal burst(std::size_t length, double phase = 0.0)
{
    Signal b(length);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = 0.01f * static_cast<float>((0.5 - 0.5 * std::cos(2.0 * pi * double(i) / double(b.size()))) *
                                          std::sin(2.0 * pi * 1000.0 * double(i) / fs + phase));
    return b;
}

struct Echo
{
    std::size_t delay; // samples after the burst, where the echo's envelope matches best
    double gain;       // relative to the burst
};

// The echo of the burst (sent at start) found nearest to delay samples later,
// by correlation with the burst and its quadrature.
Echo echoNear(const Signal& out, std::size_t start, std::size_t delay, std::size_t length)
{
    const Signal b = burst(length), q = burst(length, pi / 2.0);
    double norm = 0.0;
    for (const float s : b)
        norm += double(s) * s;
    Echo best{delay, 0.0};
    for (std::size_t lag = delay - 40; lag <= delay + 40; ++lag)
    {
        double c = 0.0, d = 0.0;
        for (std::size_t i = 0; i < b.size() && start + lag + i < out.size(); ++i)
        {
            c += double(out[start + lag + i]) * b[i];
            d += double(out[start + lag + i]) * q[i];
        }
        if (std::hypot(c, d) / norm > best.gain)
            best = {lag, std::hypot(c, d) / norm};
    }
    return best;
}
} // namespace

TEST(ModDelay, EchoesComeAtTheTimeAndDecayByTheFeedbackThroughTheLoopFilters)
{
    struct Case
    {
        double time;
        double feedback;
        double lowFreq;
        double highFreq;
        std::size_t delay;         // samples
        std::size_t filterDelay;   // the loop filters' group delay at 1 kHz, samples
        std::vector<double> gains; // of the echoes at 1, 2, 3 ... delays
        std::size_t burstLength = 192;
    };
    const Case cases[] = {
        {0.1, 0.0, 10, 15000, 4800, 0, {1.0, 0.0}}, // feedback 0: one echo
        {0.25, 0.5, 10, 15000, 12000, 0, {1.0, 0.55, 0.3025}},
        {0.01, 0.9, 10, 15000, 480, 0, {1.0, 0.99, 0.9801, 0.970299}},
        {1.0, 0.0, 10, 15000, 47998, 0, {1.0}}, // the longest delay the line allows
        // Both corners at the burst's 1 kHz: each filter passes 0.707, and
        // each delays the envelope by about 2 q / (2 pi 1 kHz), 11 samples. A
        // 20 ms burst stays close enough to 1 kHz to see the corner gain.
        {0.1, 0.5, 1000, 1000, 4800, 22, {0.5, 0.1375}, 960},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.time << " s, feedback " << c.feedback << ", filters "
                                        << c.lowFreq << " ... " << c.highFreq << " Hz");
        const auto block = makeBlock(type::modDelay);
        set(*block, "time", c.time);
        set(*block, "feedback", c.feedback);
        set(*block, "lowFreq", c.lowFreq);
        set(*block, "highFreq", c.highFreq);
        set(*block, "modDepth", 0.0);
        set(*block, "mix", 1.0);
        const Signal b = burst(c.burstLength);
        Signal x(settle + c.delay * (c.gains.size() + 1) + 1000, 0.0f);
        std::copy(b.begin(), b.end(), x.begin() + settle);
        const Channels out = run(*block, {x, x});
        EXPECT_EQ(out[0], out[1]);
        for (std::size_t k = 0; k < c.gains.size(); ++k)
        {
            const std::size_t expectedDelay = (k + 1) * (c.delay + c.filterDelay);
            const Echo e = echoNear(out[0], settle, expectedDelay, c.burstLength);
            EXPECT_NEAR(e.gain, c.gains[k], 0.02 * c.gains[k] + 1e-3) << "echo " << k + 1;
            if (c.gains[k] > 0.0)
            {
                EXPECT_NEAR(double(e.delay), double(expectedDelay), 2.0) << "echo " << k + 1;
            }
        }
        EXPECT_EQ(energy(out[0], 0, settle), 0.0) << "nothing before the burst";
    }
}

TEST(ModDelay, TheLfoSwingsTheDelayByTheDepthAtItsRate)
{
    struct Case
    {
        double rate;
        double depth;
    };
    for (const Case c : {Case{0.75, 0.0005}, Case{2.0, 0.002}, Case{5.0, 0.005}})
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.depth << " s");
        const auto block = makeBlock(type::modDelay);
        set(*block, "time", 0.01);
        set(*block, "feedback", 0.0);
        set(*block, "modRate", c.rate);
        set(*block, "modDepth", c.depth);
        set(*block, "mix", 1.0);
        const auto turn = static_cast<std::size_t>(fs / c.rate);
        const Signal x = tone(100.0, settle + 3 * turn + 1000);
        const auto y = run(*block, {x, x})[0];

        // The delay, followed across whole periods of the tone.
        auto delay = toneDelay(y, 100.0);
        for (std::size_t i = 1; i < delay.size(); ++i)
            delay[i] = delay[i - 1] + std::remainder(delay[i] - delay[i - 1], 480.0);
        const Swing s = measureSwing(delay, settle, settle + 3 * turn);
        // Measured over one period of the tone, which averages the sine's peaks
        // down by sinc(pi rate / 100 Hz).
        const double averaging = std::sin(pi * c.rate / 100.0) / (pi * c.rate / 100.0);
        EXPECT_NEAR(s.highest - s.lowest, 2.0 * c.depth * fs * averaging, 0.01 * c.depth * fs + 0.5);
        EXPECT_NEAR(s.period, fs / c.rate, 0.005 * fs / c.rate);

        // A delay moving by 2 pi rate depth samples per sample at most.
        const double slope = 2.0 * pi * c.rate * c.depth;
        const auto pitch = periodCents(y, 100.0, settle, settle + 3 * turn);
        const double up = 1200.0 * std::log2(1.0 + slope), down = 1200.0 * std::log2(1.0 - slope);
        EXPECT_NEAR(*std::max_element(pitch.begin(), pitch.end()), up, 0.03 * up + 0.1);
        EXPECT_NEAR(*std::min_element(pitch.begin(), pitch.end()), down, 0.03 * std::abs(down) + 0.1);
    }
}

//==============================================================================
TEST(PingPongDelay, EchoesAlternateLeftRightAndDecayByTheLaw)
{
    struct Case
    {
        double time;
        double feedback;
        std::size_t delay;
    };
    const Case cases[] = {
        {0.05, 0.0, 2400}, // one echo left, one half as loud right
        {0.1, 0.5, 4800},
        {0.2, 1.0, 9600},
        {1.0, 0.3, 47998}, // the longest delay the lines allow
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.time << " s, feedback " << c.feedback);
        const auto block = makeBlock(type::pingPongDelay);
        set(*block, "time", c.time);
        set(*block, "feedback", c.feedback);
        set(*block, "mix", 1.0);
        const std::size_t echoes = c.delay > 10000 ? 2 : 6;
        const Signal x = impulse(settle + (echoes + 1) * c.delay, settle, 0.5f);
        const Channels out = run(*block, {x, x});

        // Line A hears the mid signal (0.5) and tanh(feedback x B's tap);
        // line B hears (0.5 feedback + 0.5) x A's tap.
        std::vector<double> expected;
        double level = 0.5;
        for (std::size_t k = 1; k <= echoes; ++k)
        {
            expected.push_back(level);
            level = k % 2 == 1 ? (0.5 * c.feedback + 0.5) * level : std::tanh(c.feedback * level);
        }
        std::size_t previous = settle;
        for (std::size_t k = 1; k <= echoes; ++k)
        {
            const std::size_t at = settle + k * c.delay;
            const std::size_t sounding = k % 2 == 1 ? 0 : 1;
            double sum = 0.0;
            for (std::size_t i = at - 2; i <= at + 2; ++i)
                sum += out[sounding][i];
            EXPECT_NEAR(sum, expected[k - 1], 1e-4) << "echo " << k << " on channel " << sounding;
            // Silence on the other side, and between the echoes.
            EXPECT_LT(energy(out[1 - sounding], previous, at + 3), 1e-12) << "echo " << k;
            EXPECT_LT(energy(out[sounding], previous + 3, at - 2), 1e-12) << "before echo " << k;
            previous = at + 3;
        }
    }
}

} // namespace delayBlocksTest

// The choruses' laws, measured from what they do to a steady tone: the delay
// they give it follows the LFO (its rate, its extremes, the pitch bend that
// follows from its slope), the depth glides, and a frozen LFO leaves a fixed
// delay.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

namespace chorusBlocksTest
{
using namespace effectTest;

namespace
{
struct ChorusLaw
{
    double rate;
    double depth;
    double asymmetry;
};

// The delay the Part's law gives at LFO phase phi, in samples.
double lawDelay(const ChorusLaw& c, double phi)
{
    return (0.5 * std::tanh(std::sin(phi) - 2.0 * c.asymmetry) + 0.5) * c.depth * fs;
}

// Steepest fall and rise of the law's delay per sample, over one LFO turn.
std::pair<double, double> lawSlopes(const ChorusLaw& c)
{
    double fall = 0.0, rise = 0.0;
    const double step = 2.0 * pi * c.rate / fs;
    for (double phi = 0.0; phi < 2.0 * pi; phi += step / 4.0)
    {
        const double slope = lawDelay(c, phi + step) - lawDelay(c, phi);
        fall = std::min(fall, slope);
        rise = std::max(rise, slope);
    }
    return {fall, rise};
}

// Pitch change, in cents, of a tone whose delay changes by slope samples per sample.
double cents(double slope)
{
    return 1200.0 * std::log2(1.0 - slope);
}

// The delay and the pitch of a tone of frequency f0 after the chorus, against the law.
void expectLaw(const Signal& out, double f0, const ChorusLaw& c, std::size_t from, std::size_t to)
{
    const Swing s = measureSwing(toneDelay(out, f0), from, to);
    EXPECT_NEAR(s.lowest, lawDelay(c, -pi / 2.0), 1.0);
    EXPECT_NEAR(s.highest, lawDelay(c, pi / 2.0), 1.0);
    EXPECT_NEAR(s.period, fs / c.rate, 0.005 * fs / c.rate);

    // Pitch up while the delay shortens, down while it grows.
    const auto [fall, rise] = lawSlopes(c);
    const auto pitch = periodCents(out, f0, from, to);
    const double up = *std::max_element(pitch.begin(), pitch.end());
    const double down = *std::min_element(pitch.begin(), pitch.end());
    EXPECT_NEAR(up, cents(fall), 0.02 * std::abs(cents(fall)) + 0.05);
    EXPECT_NEAR(down, cents(rise), 0.02 * std::abs(cents(rise)) + 0.05);
}
} // namespace

TEST(StompChorus, DelaySweepLfoRateAndPitchDeviationFollowTheLaw)
{
    const ChorusLaw cases[] = {
        {1.0, 0.01, 0.0},                    // delay 57 ... 423 samples, about +-54 cents
        {2.5, 0.005, 0.0}, {1.0, 0.01, 0.5}, // held near the short end
        {0.5, 0.008, 1.0}, {4.0, 0.002, 0.25},
    };
    for (const ChorusLaw& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.depth << " s, asymmetry " << c.asymmetry);
        const auto block = makeBlock(type::stompChorus);
        set(*block, "rate", c.rate);
        set(*block, "depth", c.depth);
        set(*block, "asymmetry", c.asymmetry);
        set(*block, "mix", 1.0);
        // 100 Hz: one period (480 samples) is longer than the line, so the
        // tone's phase tells the delay without ambiguity.
        const auto periods = static_cast<std::size_t>(3.0 * fs / c.rate);
        const auto out = run(*block, {tone(100.0, 30000 + periods + 1000)});
        expectLaw(out[0], 100.0, c, 30000, 30000 + periods);
    }
}

TEST(StereoChorus, EachChannelFollowsTheLawWithTheRightAQuarterTurnAhead)
{
    // Each with a tone whose period (samples) is longer than the longest delay.
    const std::pair<ChorusLaw, double> cases[] = {
        {{1.0, 0.025, 0.0}, 40.0}, // up to 1058 samples
        {{2.0, 0.01, 0.3}, 100.0},
    };
    for (const auto& [c, f0] : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.depth << " s, asymmetry " << c.asymmetry);
        const auto block = makeBlock(type::stereoChorus);
        set(*block, "rate", c.rate);
        set(*block, "depth", c.depth);
        set(*block, "asymmetry", c.asymmetry);
        set(*block, "mix", 1.0);
        const std::size_t period = static_cast<std::size_t>(fs / c.rate);
        const Signal x = tone(f0, 30000 + 3 * period + 2000);
        const auto out = run(*block, {x, x});
        expectLaw(out[0], f0, c, 30000, 30000 + 3 * period);
        expectLaw(out[1], f0, c, 30000, 30000 + 3 * period);
        const auto left = toneDelay(out[0], f0);
        const auto right = toneDelay(out[1], f0);

        // The right channel's longest delay comes a quarter turn before the left's.
        const std::size_t from = 30000, to = from + period;
        const auto peakOf = [&](const std::vector<double>& d)
        {
            return static_cast<double>(std::max_element(d.begin() + static_cast<std::ptrdiff_t>(from),
                                                        d.begin() + static_cast<std::ptrdiff_t>(to)) -
                                       d.begin());
        };
        const double lead = std::fmod(peakOf(left) - peakOf(right) + double(period), double(period));
        EXPECT_NEAR(lead, period / 4.0, 0.01 * period);
    }
}

TEST(StompChorus, FrozenLfoIsAFixedDelayOfTheLaw)
{
    // Rate 0 from the start holds the phase at 0: sin 0 = 0.
    for (const double asymmetry : {0.0, 0.5, 1.0})
    {
        SCOPED_TRACE(asymmetry);
        const auto block = makeBlock(type::stompChorus);
        set(*block, "rate", 0.0);
        set(*block, "depth", 0.01);
        set(*block, "asymmetry", asymmetry);
        set(*block, "mix", 1.0);
        const auto out = run(*block, {impulse(32000, 30000)});
        // The impulse comes back at the law's delay, split between the two
        // neighbouring samples of a fractional one: its centre of mass.
        double sum = 0.0, moment = 0.0;
        for (std::size_t i = 30000; i < 32000; ++i)
        {
            sum += out[0][i];
            moment += out[0][i] * double(i - 30000);
        }
        EXPECT_NEAR(sum, 1.0, 1e-4);
        EXPECT_NEAR(moment / sum, lawDelay({0.0, 0.01, asymmetry}, 0.0), 0.001);
        EXPECT_EQ(energy(out[0], 0, 30000), 0.0);
    }
}

TEST(StompChorus, DepthGlidesToANewSettingInAboutAThousandSamples)
{
    const auto block = makeBlock(type::stompChorus);
    set(*block, "rate", 0.0);
    set(*block, "depth", 0.002);
    set(*block, "mix", 1.0);
    const std::size_t change = 30000;
    Signal x = tone(100.0, change + 8000);
    Signal first = slice(x, 0, change), second = slice(x, change, x.size());
    auto out = run(*block, {first})[0];
    set(*block, "depth", 0.01);
    const auto after = run(*block, {second})[0];
    out.insert(out.end(), after.begin(), after.end());
    const auto delay = toneDelay(out, 100.0);

    // Half the depth, at phase 0: from 48 towards 240 samples by 0.001 per sample.
    const auto expected = [](double n) { return 0.5 * fs * (0.01 - 0.008 * std::pow(0.999, n)); };
    EXPECT_NEAR(delay[change - 1000], 0.5 * fs * 0.002, 0.05);
    for (const double n : {1000.0, 2000.0, 4000.0, 7000.0})
        EXPECT_NEAR(delay[change + static_cast<std::size_t>(n)], expected(n), 1.5) << n;
}

} // namespace chorusBlocksTest

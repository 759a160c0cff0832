/*
 * Checks the second-order Butterworth designs and the four-pole low-pass, both as formulas and as
 * running filters. The response() overloads evaluate coefficients in double for the gain checks,
 * while decays() runs a section on an impulse to show that it is stable. Out-of-range arguments
 * must give a filter that decays, and non-finite ones the identity. The last test measures tones
 * through the four-pole filter and exercises its state handling.
 */
#include "dsp/filters/butterworth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace butterworthTest
{
namespace
{
constexpr double fs = 48000.0;

std::complex<double> response(const BiquadCoefficients& c, double hz)
{
    const auto z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / fs);
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    return (b0 + b1 * z1 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1);
}

// The feedback coefficients have the opposite sign to those of the second-order section: they are
// subtracted here, so the filter adds them to its output. The numerator is the constant c0, so
// there are no zeros to pull the response down at Nyquist.
std::complex<double> response(const FourPoleCoefficients& c, double hz)
{
    const auto z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / fs);
    const double c0 = c.c0, c1 = c.c1, c2 = c.c2, c3 = c.c3, c4 = c.c4;
    return c0 / (1.0 - c1 * z1 - c2 * z1 * z1 - c3 * z1 * z1 * z1 - c4 * z1 * z1 * z1 * z1);
}

double db(std::complex<double> h)
{
    return 20.0 * std::log10(std::abs(h));
}

// An impulse response that has died away after two seconds: every pole lies
// inside the unit circle, with the coefficients rounded to float as the
// sections hold them.
template <typename Section> bool decays(Section section)
{
    // The section is a copy, so the caller's state stays untouched. The identity passes as well:
    // it returns the impulse once and then zeros.
    float last = section.processSample(1.0f);
    for (int i = 0; i < 96000; ++i)
        last = section.processSample(0.0f);
    return std::isfinite(last) && std::abs(last) < 1e-6f;
}
} // namespace

TEST(ButterworthDesign, GainIsOneInThePassBandZeroAtTheFarEndAndQAtTheCorner)
{
    struct Case
    {
        bool lowPass;
        double corner;
    };
    // The corners the blocks use: low-passes from 100 Hz, high-passes from 10 Hz.
    const Case cases[] = {{true, 100.0}, {true, 1000.0}, {true, 5000.0},  {true, 15000.0},
                          {false, 10.0}, {false, 80.0},  {false, 1000.0}, {false, 5000.0}};
    for (const Case& c : cases)
        for (const float q : {0.707f, 0.9f})
        {
            SCOPED_TRACE(testing::Message()
                         << (c.lowPass ? "low-pass " : "high-pass ") << c.corner << " Hz, q " << q);
            const float f = static_cast<float>(c.corner / fs);
            const auto section = c.lowPass ? designButterworthLowPass(f, q) : designButterworthHighPass(f, q);
            // The pass band's far end is 0 Hz for a low-pass and Nyquist for a high-pass; the next
            // check takes the opposite end.
            EXPECT_NEAR(std::abs(response(section, c.lowPass ? 0.0 : fs / 2)), 1.0, 1e-3);
            EXPECT_NEAR(std::abs(response(section, c.lowPass ? fs / 2 : 0.0)), 0.0, 1e-4);
            // The prewarped corner lands where it was asked for, at gain q.
            EXPECT_NEAR(std::abs(response(section, c.corner)), q, 2e-3);
            EXPECT_TRUE(decays(Biquad{section}));
        }
    // Second order: 12 dB per octave away from the corner.
    EXPECT_NEAR(db(response(designButterworthLowPass(100.0f / 48000.0f), 800.0)), -36.1, 0.3);
    // Both checks sit three octaves into the stop band, 100 to 800 Hz and 1000 down to 125 Hz: 10
    // log10(1 + 8^4) = 36.1 dB.
    EXPECT_NEAR(db(response(designButterworthHighPass(1000.0f / 48000.0f), 125.0)), -36.1, 0.3);
}

TEST(ButterworthDesign, ArgumentsOutsideTheDesignRangeGiveStableSectionsOrTheIdentity)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The list runs from negative through tiny to far beyond Nyquist, and q includes zero and a
    // negative value. Only stability is asked for here, not a particular response.
    for (const float f : {-1.0f, 0.0f, 1e-12f, 1e-4f, 0.4999f, 0.5f, 0.75f, 1e9f})
        for (const float q : {0.707f, 0.0f, -2.0f, 100.0f})
        {
            SCOPED_TRACE(testing::Message() << "f " << f << ", q " << q);
            EXPECT_TRUE(decays(Biquad{designButterworthLowPass(f, q)}));
            EXPECT_TRUE(decays(Biquad{designButterworthHighPass(f, q)}));
            EXPECT_TRUE(decays(FourPoleLowPass{designFourPoleLowPass(f)}));
        }
    for (const float bad : {nan, inf, -inf})
    {
        EXPECT_EQ(designButterworthLowPass(bad), BiquadCoefficients{});
        // Here the frequency is valid and q is the bad argument, so both parameters have their
        // non-finite values checked.
        EXPECT_EQ(designButterworthHighPass(0.1f, bad), BiquadCoefficients{});
        EXPECT_EQ(designFourPoleLowPass(bad), FourPoleCoefficients{});
    }
}

TEST(FourPoleLowPass, UnityAtZeroHertzThreeDecibelsDownAtTheCornerAndTwentyFourPerOctave)
{
    for (const double corner : {1000.0, 1300.0, 2000.0, 2600.0})
    {
        SCOPED_TRACE(corner);
        // The expected figures are those of a fourth-order Butterworth, 10 log10(1 + r^8) dB down
        // at r times the corner: 0.02 dB at half, 3.01 at the corner, 24.1 at twice and 48.2 at
        // four times. The last bound of -45 leaves some room.
        const auto c = designFourPoleLowPass(static_cast<float>(corner / fs));
        EXPECT_NEAR(std::abs(response(c, 0.0)), 1.0, 1e-3);
        EXPECT_NEAR(db(response(c, corner / 2.0)), 0.0, 0.1);
        EXPECT_NEAR(db(response(c, corner)), -3.0, 0.2);
        EXPECT_NEAR(db(response(c, 2.0 * corner)), -24.0, 1.0);
        EXPECT_LT(db(response(c, 4.0 * corner)), -45.0);
    }
}

TEST(FourPoleLowPass, RunsTheDesignedResponseAndClearsItsState)
{
    // A 1 kHz design passes 200 Hz and stops 4 kHz when run sample by sample.
    FourPoleLowPass filter;
    filter.c = designFourPoleLowPass(1000.0f / 48000.0f);
    const auto gainAt = [&](double hz)
    {
        // The same filter serves both tones, so the tail of the first must not leak into the
        // second.
        filter.resetState();
        double in = 0.0, out = 0.0;
        for (int i = 0; i < 48000; ++i)
        {
            const float x = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / fs));
            const float y = filter.processSample(x);
            // The first half second is left out so that the filter's start-up transient does not
            // count.
            if (i >= 24000)
            {
                in += double(x) * x;
                out += double(y) * y;
            }
        }
        // These are sums of squares, hence 10 and not 20 times the logarithm.
        return 10.0 * std::log10(out / in);
    };
    EXPECT_NEAR(gainAt(200.0), 0.0, 0.1);
    EXPECT_LT(gainAt(4000.0), -45.0);
    // In a recursive filter a NaN feeds back into later outputs and does not die away, so it has
    // to be detected by hasFiniteState() and removed by resetState().
    filter.y3 = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(filter.hasFiniteState());
    filter.resetState();
    EXPECT_TRUE(filter.hasFiniteState());
}

} // namespace butterworthTest

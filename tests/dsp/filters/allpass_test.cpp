/*
 * Runs steady tones through the two allpass stages and compares gain and phase with the transfer
 * functions evaluated in double. Both tests go through measure(), which takes a callable, so a
 * stage with a fixed coefficient and one that is handed its coefficient per sample share the same
 * path. A separate test feeds the coefficient design extreme and non-finite corners.
 */
#include "dsp/filters/allpass.h"

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

namespace allpassTest
{
using namespace effectTest;

namespace
{
// Gain and phase of a tone after the stage, measured in the second half of a
// second of it.
template <typename Stage> std::pair<double, double> measure(Stage&& processSample, double frequency)
{
    const Signal x = tone(frequency, 48000);
    Signal y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = processSample(x[i]);
    // The phase is read at sample 36000, the middle of the stretch used for the gain, well after
    // the start-up transient.
    const auto phase = tonePhase(y, frequency, 4800);
    return {rms(slice(y, 24000, 48000)) / rms(slice(x, 24000, 48000)), phase[36000]};
}

double wrapped(double phase)
{
    // Equal phases can differ by a whole turn, so differences are brought into -pi to pi before
    // they meet a tolerance.
    return std::remainder(phase, 2.0 * pi);
}
} // namespace

TEST(FirstOrderAllpass, PassesEveryFrequencyAtUnityAndShiftsAQuarterTurnAtItsCorner)
{
    for (const double corner : {100.0, 1000.0, 5000.0})
    {
        SCOPED_TRACE(corner);
        const float a = firstOrderAllpassCoefficient(static_cast<float>(corner / fs));
        for (const double f : {corner / 4.0, corner, 4.0 * corner})
        {
            // A new stage for each tone, so no state carries over from the previous one.
            FirstOrderAllpass stage{a};
            const auto [gain, phase] = measure([&](float x) { return stage.processSample(x); }, f);
            EXPECT_NEAR(gain, 1.0, 2e-3) << f;
            const auto z1 = std::polar(1.0, -2.0 * pi * f / fs);
            EXPECT_NEAR(wrapped(phase - std::arg((double(a) + z1) / (1.0 + double(a) * z1))), 0.0, 0.01) << f;
            if (f == corner)
            {
                EXPECT_NEAR(phase, -pi / 2.0, 0.01);
            }
        }
    }
}

TEST(FirstOrderAllpass, CoefficientStaysInsideTheUnitCircleForAnyCorner)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const float f :
         {-inf, -1.0f, 0.0f, 1e-20f, 0.25f, 0.49f, 0.5f, 3.0f, inf, std::numeric_limits<float>::quiet_NaN()})
    {
        const float a = firstOrderAllpassCoefficient(f);
        // A NaN coefficient fails this too, since comparisons with NaN are false.
        EXPECT_TRUE(std::abs(a) < 1.0f) << f << " gives " << a;
    }
    EXPECT_EQ(firstOrderAllpassCoefficient(0.25f), firstOrderAllpassCoefficient(0.25f));
    EXPECT_NEAR(firstOrderAllpassCoefficient(0.25f), 0.0f, 1e-6f); // tan(pi / 4) = 1
}

TEST(SecondOrderAllpass, PassesEveryFrequencyAtUnityWithTheFirstOrderPhaseOfTwiceTheFrequency)
{
    for (const float k : {-0.9f, -0.3f, 0.0f, 0.5f, 0.95f})
        for (const double f : {200.0, 3000.0, 9000.0, 17000.0})
        {
            SCOPED_TRACE(testing::Message() << "k " << k << ", " << f << " Hz");
            SecondOrderAllpass section;
            const auto [gain, phase] = measure([&](float x) { return section.processSample(x, k); }, f);
            EXPECT_NEAR(gain, 1.0, 5e-3);
            // The section works on two-sample delays, hence twice the angle. With k = 0 it is a
            // plain two-sample delay: 3000 Hz gives -4 pi / 16, an eighth of a turn.
            const auto z2 = std::polar(1.0, -4.0 * pi * f / fs);
            EXPECT_NEAR(wrapped(phase - std::arg((double(k) + z2) / (1.0 + double(k) * z2))), 0.0, 0.02);
        }
}

} // namespace allpassTest

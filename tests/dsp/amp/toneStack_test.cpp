/*
 * Checks the tone stack and the speaker compression by measuring what they do to samples and
 * comparing it with gains worked out from their design. In the stack, knobs are plain fields that
 * update turns into coefficients, pullCoefficients adopts them at the start of a block, and
 * processSample filters with them. The compression is set up once per rate by
 * prepareHighPassAndSmoother, then prepare reads the amount for each block and processSample
 * applies a gain that depends on its own envelopes. Filter and envelope state runs on between
 * blocks, so the tests also cover how it recovers from non-finite input and how both stages behave
 * while another thread changes their settings.
 */
#include "dsp/amp/toneStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace toneStackTest
{
namespace
{
const double plus6 = std::pow(10.0, 6.0 / 20.0);

double toDb(double gain)
{
    return 20.0 * std::log10(gain);
}

// The stack's frequency response measured from its impulse response.
struct Response
{
    std::vector<float> impulse;
    double rate;

    // Evaluates the Fourier sum at one frequency, which need not fall on an FFT bin. At 0 Hz it is
    // the plain sum of the impulse response, at half the rate the sum with alternating signs. The
    // response must have died away within the recorded length, or the cut-off tail would falsify
    // the low frequencies.
    double at(double hz) const
    {
        std::complex<double> sum = 0.0;
        for (std::size_t n = 0; n < impulse.size(); ++n)
            sum += double(impulse[n]) * std::polar(1.0, -2.0 * std::numbers::pi * hz / rate * double(n));
        return std::abs(sum);
    }
};

// Adopts the latest coefficients first, so the caller only has to call update. The rate is used
// just to convert hertz later on; it does not reach the stack.
Response measure(ToneStack& stack, double rate)
{
    stack.pullCoefficients();
    Response response{std::vector<float>(16384), rate};
    for (std::size_t n = 0; n < response.impulse.size(); ++n)
        response.impulse[n] = stack.processSample(n == 0 ? 1.0f : 0.0f);
    return response;
}

// Compared bit for bit: centred knobs must yield coefficients that cancel exactly, since a mere
// near-identity would leave rounding noise on a signal that should be untouched.
TEST(ToneStack, CentredKnobsPassTheSignalUnchanged)
{
    ToneStack stack;
    stack.update(48000.0);
    stack.pullCoefficients();
    std::mt19937 random(2);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int n = 0; n < 48000; ++n)
    {
        const float x = noise(random);
        ASSERT_EQ(stack.processSample(x), x) << n;
    }
}

// Each knob at an end, the others centred (so their stages are exact
// identities): the response has the stage's analytic gain where the design
// fixes it, at every rate the stack is prepared with.
TEST(ToneStack, EachKnobActsWithItsDesignAtEveryRate)
{
    struct Case
    {
        const char* name;
        float ToneStack::*knob;
        float value;
        double hz;
        double expected;
    };
    // The treble shelf at 2 kHz has a power gain halfway between 1 and 1.995^2 = 3.98, that is
    // 2.49, so its gain is 1.578 or 3.96 dB. Elsewhere the expected gain is the full 6 dB or its
    // inverse where the knob acts, and unity where it should not reach.
    const Case cases[] = {
        {"bass 1 at 0 Hz", &ToneStack::bass, 1.0f, 0.0, plus6},
        {"bass 1 at 20 Hz", &ToneStack::bass, 1.0f, 20.0, plus6},
        {"bass 0 at 0 Hz", &ToneStack::bass, 0.0f, 0.0, 1.0 / plus6},
        {"bass 1 at 10 kHz", &ToneStack::bass, 1.0f, 10000.0, 1.0},
        {"middle 1 at 750 Hz", &ToneStack::middle, 1.0f, 750.0, plus6},
        {"middle 0 at 750 Hz", &ToneStack::middle, 0.0f, 750.0, 1.0 / plus6},
        {"middle 1 at 0 Hz", &ToneStack::middle, 1.0f, 0.0, 1.0},
        {"treble 1 at 0 Hz", &ToneStack::treble, 1.0f, 0.0, 1.0},
        {"treble 1 at 2 kHz", &ToneStack::treble, 1.0f, 2000.0, std::sqrt((1.0 + plus6 * plus6) / 2.0)},
        {"presence 1 at 20 kHz", &ToneStack::presence, 1.0f, 20000.0, plus6},
        {"presence 0 at 20 kHz", &ToneStack::presence, 0.0f, 20000.0, 1.0 / plus6},
        {"presence 1 at 0 Hz", &ToneStack::presence, 1.0f, 0.0, 1.0},
    };
    // A new stack for each case keeps filter state from leaking between measurements. The highest
    // test frequency, 20 kHz, still lies below half the lowest rate, 22.05 kHz.
    for (const double rate : {44100.0, 48000.0, 96000.0})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at rate " << rate);
            ToneStack stack;
            stack.*c.knob = c.value;
            stack.update(rate);
            EXPECT_NEAR(toDb(measure(stack, rate).at(c.hz)), toDb(c.expected), 0.05);
        }
}

TEST(ToneStack, TrebleAtOneLiftsNyquistBySixDecibels)
{
    ToneStack stack;
    stack.treble = 1.0f;
    stack.update(48000.0);
    EXPECT_NEAR(toDb(measure(stack, 48000.0).at(24000.0)), 6.0, 0.01);
}

TEST(ToneStack, AKnobChangedBeforeTheFirstPrepareTakesEffectAtIt)
{
    ToneStack stack;
    stack.bass = 1.0f;
    // The measurement that follows has to find 0 dB although bass is at its end: a rate of 0 must
    // neither publish coefficients nor lose the knob, which the next update with a real rate then
    // applies.
    stack.update(0.0); // no rate yet: the knob is only kept
    EXPECT_NEAR(toDb(measure(stack, 48000.0).at(0.0)), 0.0, 1e-6);
    stack.update(48000.0);
    EXPECT_NEAR(toDb(measure(stack, 48000.0).at(0.0)), 6.0, 0.01);
}

// An update during a block must not change the filter halfway through it. The first sample after
// update still passes unchanged, and only pullCoefficients brings in the new middle setting.
TEST(ToneStack, NewCoefficientsWaitForTheNextBlock)
{
    ToneStack stack;
    stack.update(48000.0);
    stack.pullCoefficients();
    stack.middle = 1.0f;
    stack.update(48000.0);
    EXPECT_EQ(stack.processSample(0.5f), 0.5f);
    stack.pullCoefficients();
    EXPECT_NE(stack.processSample(0.5f), 0.5f);
}

// A NaN in a recursive filter feeds itself back for ever, so the state has to be cleaned when the
// next block begins. Bass is off centre so that a stage really filters.
TEST(ToneStack, ANonFiniteInputSpoilsAtMostOneBlock)
{
    ToneStack stack;
    stack.bass = 0.9f;
    stack.update(48000.0);
    stack.pullCoefficients();
    stack.processSample(std::numeric_limits<float>::quiet_NaN());
    stack.pullCoefficients();
    for (int n = 0; n < 64; ++n)
        ASSERT_TRUE(std::isfinite(stack.processSample(0.1f)));
}

// Speaker compression. The detector's filters are switched off where a test
// needs to set the detector power directly.
struct SettledCase
{
    float amountDb;
    double rate;
};

// Plays the input in blocks of 256, calling prepare before each, and returns output over input for
// the last non-zero sample. Zero samples are skipped because they have no ratio; with silence
// alone the result stays 1. Repeated calls on one object keep its envelopes, which the release
// test relies on.
float settle(SpeakerCompression& compression, double rate, double seconds, const auto& input)
{
    compression.prepareHighPassAndSmoother(rate);
    const int block = 256;
    float gain = 1.0f;
    for (int n = 0; n < static_cast<int>(seconds * rate); ++n)
    {
        if (n % block == 0)
            compression.prepare(rate);
        const float x = input(n);
        const float y = compression.processSample(x);
        if (x != 0.0f)
            gain = y / x;
    }
    return gain;
}

// With the detector's power held at the reference, 7.5 dB below full scale,
// the gain settles exactly amountDb below unity, and both envelopes at g r^2.
TEST(SpeakerCompression, AtTheReferenceLevelTheGainSettlesAmountDbDown)
{
    // r2 = 10^-0.75 = 0.178 is the reference power, so the constant level below is 0.422. With the
    // detector's filters off its square reaches the envelopes without ripple. At 6 dB the gain
    // settles at 0.501 and both envelopes at 0.501 * 0.178 = 0.089.
    const double r2 = std::pow(10.0, -0.75);
    for (const SettledCase c : {SettledCase{6.0f, 48000.0}, SettledCase{3.0f, 48000.0}, SettledCase{12.0f, 44100.0},
                                SettledCase{6.0f, 96000.0}})
    {
        SCOPED_TRACE(::testing::Message() << c.amountDb << " dB at " << c.rate);
        SpeakerCompression compression;
        compression.filterEnabled = false;
        compression.amountDb = c.amountDb;
        const float level = static_cast<float>(std::sqrt(r2));
        const float gain = settle(compression, c.rate, 12.0, [&](int) { return level; });
        const double expected = std::pow(10.0, -c.amountDb / 20.0);
        EXPECT_NEAR(toDb(gain), toDb(expected), 0.001);
        // 32-bit envelopes stall once a step is below half a unit in the last
        // place: the slow one settles within a few tenths of a percent.
        EXPECT_NEAR(compression.getEnvelopeFast() / (expected * r2), 1.0, 0.003);
        EXPECT_NEAR(compression.getEnvelopeSlow() / (expected * r2), 1.0, 0.003);
    }
}

// A tone through the whole detector: 1.8 times the 600 Hz one-pole low-pass and
// the 100 Hz Butterworth high-pass (bilinear, pre-warped) set the detector
// power P, and the gain settles where g = 1 / (k g P + 1).
TEST(SpeakerCompression, ASteadyToneSettlesWhereTheGainLawPutsIt)
{
    for (const double hz : {150.0, 300.0, 1000.0})
        for (const double rate : {48000.0, 96000.0})
        {
            SCOPED_TRACE(::testing::Message() << hz << " Hz at " << rate);
            const double amplitude = 0.5;
            SpeakerCompression compression;
            compression.amountDb = 6.0f;
            settle(compression, rate, 10.0,
                   [&](int n) { return float(amplitude * std::sin(2.0 * std::numbers::pi * hz / rate * n)); });
            // Gain over the last full periods, from the output's power.
            double in = 0.0, out = 0.0;
            const int samples = static_cast<int>(rate);
            // Goes on at the sample where settle stopped, so the sine has no jump in phase that
            // would disturb the settled gain. One second holds a whole number of periods of every
            // tone used.
            const int start = static_cast<int>(10.0 * rate);
            for (int n = start; n < start + samples; ++n)
            {
                const double x = amplitude * std::sin(2.0 * std::numbers::pi * hz / rate * n);
                if (n % 256 == 0)
                    compression.prepare(rate);
                const double y = compression.processSample(float(x));
                in += x * x;
                out += y * y;
            }
            const double gain = std::sqrt(out / in);

            const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
            const double c = 1.0 - std::exp(-2.0 * std::numbers::pi * 600.0 / rate);
            const double lowPass = std::abs(c / (1.0 - (1.0 - c) * z1));
            // The bilinear transform bends the frequency axis by a tangent; dividing by the
            // tangent at 100 Hz places the corner exactly there, so omega is 1 for a 100 Hz tone.
            const double omega = std::tan(std::numbers::pi * hz / rate) / std::tan(std::numbers::pi * 100.0 / rate);
            const std::complex<double> s(0.0, omega);
            const double highPass = std::abs(s * s / (s * s + s / 0.707 + 1.0));
            const double power = std::pow(1.8 * lowPass * highPass * amplitude, 2.0) / 2.0;
            const double d = std::pow(10.0, -6.0 / 20.0), r2 = std::pow(10.0, -0.75);
            // k follows from requiring g = d at P = r2. For 6 dB, d = 0.501 and k = 0.499 / (0.178
            // * 0.251), about 11.2.
            const double k = (1.0 - d) / (r2 * d * d);
            // The positive root of k P g^2 + g - 1 = 0, which is the gain law multiplied out. At P
            // = r2 it gives back 0.501.
            const double expected = (-1.0 + std::sqrt(1.0 + 4.0 * k * power)) / (2.0 * k * power);
            EXPECT_NEAR(toDb(gain), toDb(expected), 0.02);
        }
}

// A tiny, a negative and a NaN amount all count as none. The factor must be exactly 0, as only
// then is the gain 1 / (0 + 1) and the output equal to the input bit for bit.
TEST(SpeakerCompression, NoAmountLeavesTheSignalUntouched)
{
    for (const float amount : {0.0f, 0.001f, -3.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        SpeakerCompression compression;
        compression.amountDb = amount;
        compression.prepareHighPassAndSmoother(48000.0);
        compression.prepare(48000.0);
        EXPECT_EQ(compression.getCompressionFactor(), 0.0f);
        for (int n = 0; n < 4800; ++n)
        {
            const float x = 0.9f * std::sin(0.05f * float(n));
            ASSERT_EQ(compression.processSample(x), x) << amount << " " << n;
        }
    }
}

// Calls only the per-block prepare. With no detector filters set up, even a 12 dB amount and a
// loud tone must leave the gain at exactly 1.
TEST(SpeakerCompression, BeforeItsFirstPrepareTheDetectorHearsNothing)
{
    SpeakerCompression compression;
    compression.amountDb = 12.0f;
    compression.prepare(48000.0);
    for (int n = 0; n < 48000; ++n)
    {
        const float x = 0.9f * std::sin(0.05f * float(n));
        ASSERT_EQ(compression.processSample(x), x) << n;
    }
}

TEST(SpeakerCompression, SilenceReleasesTheGainBackToUnity)
{
    SpeakerCompression compression;
    compression.filterEnabled = false;
    compression.amountDb = 6.0f;
    // At 0.5 the power is 0.25, above the reference, and the gain law gives about 0.45. The
    // following ten seconds of zeros let the envelopes drain, and the last call plays a single
    // small sample just to read the gain.
    ASSERT_LT(settle(compression, 48000.0, 5.0, [](int) { return 0.5f; }), 0.6f);
    settle(compression, 48000.0, 10.0, [](int) { return 0.0f; });
    EXPECT_GT(settle(compression, 48000.0, 1.0 / 48000.0, [](int) { return 1e-3f; }), 0.9999f);
}

TEST(SpeakerCompression, AnAmountChangeTakesEffectAtTheNextBlock)
{
    SpeakerCompression compression;
    compression.amountDb = 6.0f;
    compression.prepare(48000.0);
    const float six = compression.getCompressionFactor();
    compression.amountDb = 12.0f;
    // The amount is taken over only in prepare, so a change in the middle of a block has no effect
    // until the next one.
    EXPECT_EQ(compression.getCompressionFactor(), six);
    compression.prepare(48000.0);
    EXPECT_GT(compression.getCompressionFactor(), six);
}

TEST(SpeakerCompression, AnAbsurdAmountStillGivesFiniteSamples)
{
    // In the gain law an infinite amount makes d zero and k infinite, and during the silent first
    // half infinity times an empty envelope would be NaN. The jump to 0.5 then meets the largest
    // factor with the envelopes still at rest.
    for (const float amount : {100.0f, 1000.0f, std::numeric_limits<float>::infinity()})
    {
        SpeakerCompression compression;
        compression.amountDb = amount;
        compression.prepareHighPassAndSmoother(48000.0);
        for (int n = 0; n < 4800; ++n)
        {
            if (n % 256 == 0)
                compression.prepare(48000.0);
            ASSERT_TRUE(std::isfinite(compression.processSample(n < 2400 ? 0.0f : 0.5f))) << amount << " " << n;
        }
    }
}

TEST(SpeakerCompression, ANonFiniteInputSpoilsAtMostOneBlock)
{
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        SpeakerCompression compression;
        compression.amountDb = 6.0f;
        compression.prepareHighPassAndSmoother(48000.0);
        compression.prepare(48000.0);
        // What this sample itself becomes is left open; the rule is that prepare at the next block
        // leaves no trace of it in the filters or envelopes.
        compression.processSample(bad);
        compression.prepare(48000.0);
        for (int n = 0; n < 64; ++n)
            ASSERT_TRUE(std::isfinite(compression.processSample(0.1f))) << bad;
    }
}

// Knob and amount changes from a control thread while the audio thread runs
// both stages: coefficients arrive whole, and no sample is ever non-finite.
TEST(ToneStackConcurrency, KnobChangesUnderLoadNeverGiveANonFiniteSample)
{
    ToneStack stack;
    SpeakerCompression compression;
    stack.update(48000.0);
    compression.prepareHighPassAndSmoother(48000.0);
    std::atomic<bool> done{false};
    std::thread control(
        [&]
        {
            // Each thread has its own generator, as sharing one would be a data race of the test's
            // own making.
            std::mt19937 random(4);
            std::uniform_real_distribution<float> knob(0.0f, 1.0f), amount(0.0f, 24.0f);
            for (int i = 0; !done.load(); ++i)
            {
                stack.bass = knob(random);
                stack.middle = knob(random);
                stack.treble = knob(random);
                stack.presence = knob(random);
                stack.update(48000.0);
                compression.amountDb = amount(random);
                if (i % 16 == 0)
                    std::this_thread::yield();
            }
        });

    std::mt19937 random(6);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // Collected and checked after join rather than asserted in the loop: leaving the test early
    // would destroy a running std::thread, which ends the program.
    bool allFinite = true;
    for (int block = 0; block < 2000 && allFinite; ++block)
    {
        stack.pullCoefficients();
        compression.prepare(48000.0);
        for (int n = 0; n < 64; ++n)
            allFinite = allFinite && std::isfinite(compression.processSample(stack.processSample(noise(random))));
    }
    done = true;
    control.join();
    EXPECT_TRUE(allFinite);
}

} // namespace

} // namespace toneStackTest

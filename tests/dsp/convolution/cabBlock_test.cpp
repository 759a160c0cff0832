/*
 * Exercises CabBlock as a whole: sound, descriptor, parameter handling, failure cases and use from
 * two threads. Tests build a block from a parameter map, call prepare, change parameters with
 * setParam, push stereo signals through process in fixed call sizes and compare the result. The
 * expected signal comes from scipy, a formula, direct convolution, a sample-by-sample model or a
 * second CabBlock set up alike. Parameter changes glide, so a comparison either settles the block
 * on silence first or makes both sides glide in step. Other tests read back the coefficient sets
 * and delay targets that process has taken up.
 */
#include "dsp/convolution/cabBlock.h"

#include "dsp/convolution/impulseLoader.h"

#include "convolutionTestSupport.h"
#include "support/allocationCounting.h"
#include "support/logLines.h"
#include "support/signals.h"
#include "support/requireTool.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

namespace cabBlockTest
{
namespace
{
using namespace convolutionTest;

constexpr float rate = 48000.0f;

// Building the item does not touch the disk, so a path to a missing or unreadable file can be
// handed over just as well.
dsp::ResolvedItemData item(const std::string& path, const std::string& name = "4x12 Greenback")
{
    return dsp::ResolvedItemData{name, LocalDataRef{path}, {}};
}

// Every impulse gets the same id here; the tests tell impulses apart by path and name alone.
dsp::ParamMap withImpulse(const dsp::ResolvedItemData& resolved)
{
    return dsp::ParamMap{
        {"impulse", ParamValue{dsp::ItemRevisionReference{
                        qdx::core::parseUUID("018f0000-0000-7000-8000-000000000001"), resolved}}}};
}

void set(CabBlock& cab, const std::string& id, double value)
{
    // The value is a local, so the pointer handed to setParam is good only until that call
    // returns.
    const ParamValue v{value};
    cab.setParam(id, &v);
}

// The block over a stereo signal in calls of `call` samples.
Channels run(CabBlock& cab, const Channels& input, std::size_t call)
{
    // The length n comes from the helper on each call, while the rate stays the one given to
    // prepare.
    return testSupport::runInBlocks(input, 2, call,
                                    [&](const float* const* in, float* const* out, std::size_t n)
                                    { cab.process(in, out, dsp::BlockProcessInfo{n, rate}); });
}

// maxBlock has to cover the largest call a test makes. The default suits calls of up to 128
// samples; tests with calls of 557 or 1000 pass a larger value.
std::unique_ptr<CabBlock> prepared(const dsp::ParamMap& params = {}, std::uint64_t maxBlock = 128)
{
    auto cab = std::make_unique<CabBlock>(params);
    cab->prepare(dsp::BlockProcessInfo{maxBlock, rate});
    return cab;
}

Channels silence(std::size_t length)
{
    return Channels(2, std::vector<float>(length));
}

// Lets the gliding sections and the delay settle on their targets.
void settle(CabBlock& cab)
{
    // 30000 samples are 0.625 s at 48 kHz. The input is silent, so the filter memories and the
    // delay line still hold zeros afterwards, and a test signal that follows starts from a clean
    // state with steady coefficients.
    run(cab, silence(30000), 128);
}
} // namespace

//==============================================================================
// The defaults: a 5 Hz high-pass and a 20 kHz low-pass (second-order
// Butterworth, scipy's design as the reference), flat shelves, no delay.
TEST(CabBlock, WithoutImpulseAndAtDefaultsItIsTheLowAndHighCutAlone)
{
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, scipy.signal"),
                 "Debian's python3 with numpy and scipy");
    auto cab = prepared();
    EXPECT_FALSE(cab->hasConvolver());
    // scipy's filter has fixed coefficients and starts from zero state. Settling on silence gives
    // the block the same start.
    settle(*cab);
    const Channels x{whiteNoise(20000, 1, 0.5f), whiteNoise(20000, 2, 0.5f)};
    const Channels y = run(*cab, x, 128);

    testSupport::TempFolder folder("gravelume-cab");
    // The stream is a temporary, closed at the end of this statement, so all samples are on disk
    // before Python reads them.
    std::ofstream(folder.file("x.f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(x[0].data()),
               static_cast<std::streamsize>(x[0].size() * sizeof(float)));
    // The script chains the two cuts in double precision. Both files are raw samples without a
    // header, float32 in and float64 out, which the C++ side has to match.
    folder.write("oracle.py", R"(
import sys
import numpy as np
from scipy import signal
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
b, a = signal.butter(2, 5.0, 'highpass', fs=48000.0)
y = signal.lfilter(b, a, x)
b, a = signal.butter(2, 20000.0, 'lowpass', fs=48000.0)
signal.lfilter(b, a, y).tofile(sys.argv[2])
)");
    ASSERT_TRUE(testSupport::runCommand(std::string(testSupport::debianPython) + " '" +
                                        folder.file("oracle.py") + "' '" + folder.file("x.f32") + "' '" +
                                        folder.file("y.f64") + "'"));
    std::ifstream in(folder.file("y.f64"), std::ios::binary);
    // Sized to the input and zero-filled, so a missing or short result file leaves zeros that the
    // comparison then rejects.
    std::vector<double> expected(x[0].size());
    in.read(reinterpret_cast<char*>(expected.data()),
            static_cast<std::streamsize>(expected.size() * sizeof(double)));
    // Only the left channel is held against scipy; the right one is covered below.
    EXPECT_LT(largestDifference(y[0], expected), 2e-4);

    // And the right channel alike, through its own sections.
    auto mono = prepared();
    settle(*mono);
    // The right channel's noise goes into both inputs, so the left output z[0] must repeat what
    // the right channel's sections gave in y[1].
    const Channels same{x[1], x[1]};
    const Channels z = run(*mono, same, 128);
    EXPECT_LT(largestDifference(z[0], y[1]), 1e-7);
}

// The gain of steady tones against the second-order Butterworth magnitude
// (bilinear transform): -3 dB at both corners, flat between them.
TEST(CabBlock, AtDefaultsTonesKeepTheButterworthGainsOfTheTwoCuts)
{
    const auto butterworthDb = [](double hz)
    {
        // The bilinear transform bends the frequency axis by this tangent; comparing warped
        // frequencies makes the corners land exactly on 5 Hz and 20 kHz.
        const auto warped = [](double f) { return std::tan(std::numbers::pi * f / 48000.0); };
        // The fourth power is twice the filter order, since this is a squared magnitude. At 5 Hz
        // the ratio is 1 and the loss 10 log10(2) = 3.01 dB; at 10 Hz it is about 1/2, giving 10
        // log10(1 + 1/16) = 0.26 dB.
        const double high = std::pow(warped(5.0) / warped(hz), 4.0);
        const double low = std::pow(warped(hz) / warped(20000.0), 4.0);
        return -10.0 * std::log10(1.0 + high) - 10.0 * std::log10(1.0 + low);
    };
    // Whole numbers of hertz, so each tone fits a whole number of periods into the one-second
    // measuring window.
    for (const double hz : {5.0, 10.0, 1000.0, 10000.0, 20000.0})
    {
        SCOPED_TRACE(hz);
        auto cab = prepared();
        const std::size_t length = 96000; // 2 s: the 5 Hz transient has long gone in the second one
        Channels tone(2, std::vector<float>(length));
        for (std::size_t t = 0; t < length; ++t)
            tone[0][t] = tone[1][t] =
                static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * double(t) / 48000.0));
        const Channels y = run(*cab, tone, 128);
        // Quadrature over the last second (a whole number of periods).
        double re = 0.0, im = 0.0;
        // Correlating with both sine and cosine makes the measured level independent of the phase
        // shift the filters add.
        for (std::size_t t = length / 2; t < length; ++t)
        {
            re += y[0][t] * std::sin(2.0 * std::numbers::pi * hz * double(t) / 48000.0);
            im += y[0][t] * std::cos(2.0 * std::numbers::pi * hz * double(t) / 48000.0);
        }
        // A tone of amplitude A sums to A times N/2, with N = 48000, so 2/N recovers A. Dividing
        // by the input amplitude 0.5 turns it into a gain.
        const double gain = 2.0 * std::hypot(re, im) / double(length / 2) / 0.5;
        EXPECT_NEAR(20.0 * std::log10(gain), butterworthDb(hz), 0.01);
    }
}

// Neither prepare nor process is called here: the descriptor has to be right from construction and
// setParam alone.
TEST(CabBlock, DescriptorNamesTheImpulseAndReportsCurrentValues)
{
    CabBlock plain{dsp::ParamMap{}};
    const dsp::BlockDescriptor d = plain.getDescriptor();
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.category, "cab");
    // The block processes a stereo pair; its descriptor reports one channel each way.
    EXPECT_EQ(d.numInputChannels, 1);
    EXPECT_EQ(d.numOutputChannels, 1);
    // The order counts as well as the contents, because callers of getDescriptor in these tests
    // index params by position. The third number of each NumberSpec is its defaultValue.
    const dsp::ParamDescriptor expected[] = {
        {"lowCutFreq", "Low Cut Freq", dsp::NumberSpec{5, 200, 5, 2, dsp::unitFrequency}},
        {"bottomGain", "Bottom", dsp::NumberSpec{-6, 6, 0, 2, dsp::unitDb}},
        {"airGain", "Air", dsp::NumberSpec{-6, 6, 0, 2, dsp::unitDb}},
        {"highCutFreq", "High Cut Freq", dsp::NumberSpec{1000, 20000, 20000, 2, dsp::unitFrequency}},
        {"delay", "Delay", dsp::NumberSpec{0, 0.002, 0, 2, dsp::unitTime}},
    };
    // Stops the test on a wrong count, before the loop indexes five entries.
    ASSERT_EQ(d.params.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(d.params[i], expected[i]) << i;

    set(plain, "bottomGain", 2.5);
    set(plain, "delay", 0.001);
    // defaultValue carries the value last set, not the one the block started with.
    const auto after = plain.getDescriptor();
    EXPECT_EQ(std::get<dsp::NumberSpec>(after.params[1].spec).defaultValue, 2.5);
    // The delay matches only after rounding to float, as a double 0.001 differs from 0.001f. The
    // 2.5 above is exact in both types and needs no such care.
    EXPECT_EQ(std::get<dsp::NumberSpec>(after.params[4].spec).defaultValue, 0.001f);

    testSupport::TempFolder folder("gravelume-cab");
    // The file does not exist, which shows that the name is taken from the resolved item and not
    // from loaded audio.
    const CabBlock named(withImpulse(item(folder.file("absent.wav"))));
    EXPECT_EQ(named.getDescriptor().name, "4x12 Greenback");
    // A reference that was never resolved is no impulse.
    const CabBlock unresolved(dsp::ParamMap{{"impulse", ParamValue{dsp::ItemRevisionReference{}}}});
    EXPECT_EQ(unresolved.getDescriptor().name, "");
}

// Covers every parameter id, plus an unknown one, with every kind of value in the list. The same
// block is used throughout, so a NaN that got into a filter memory would also show in the runs for
// later values.
TEST(CabBlock, SetParamNeverThrowsWhateverTheValue)
{
    auto cab = prepared();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The numbers include NaN, infinity and magnitudes far beyond the float range; the rest are
    // other alternatives of ParamValue.
    const std::vector<ParamValue> values = {
        ParamValue{1.0},
        ParamValue{nan},
        ParamValue{std::numeric_limits<double>::infinity()},
        ParamValue{-1e300},
        ParamValue{1e300},
        ParamValue{true},
        ParamValue{std::string("loud")},
        ParamValue{dsp::ItemRevisionReference{}},
        ParamValue{dsp::BlobReference{}},
        ParamValue{dsp::ValueList{{{"a", "b"}}}},
    };
    const Channels x{whiteNoise(256, 3), whiteNoise(256, 4)};
    for (const char* id :
         {"lowCutFreq", "bottomGain", "airGain", "highCutFreq", "delay", "impulse", "unknown"})
    {
        for (const auto& value : values)
        {
            EXPECT_NO_THROW(cab->setParam(id, &value)) << id;
            // The value must be harmless in processing too, not only when it is stored.
            for (const auto& channel : run(*cab, x, 128))
                for (const float v : channel)
                    ASSERT_TRUE(std::isfinite(v)) << id << " " << value.index();
        }
        EXPECT_NO_THROW(cab->setParam(id, nullptr)) << id;
    }
    // A value of another kind, or none, stores 0.
    set(*cab, "airGain", 3.0);
    // airGain was just set to 3, so reading 0 below shows that the text replaced the value instead
    // of being ignored.
    const ParamValue text{std::string("loud")};
    cab->setParam("airGain", &text);
    EXPECT_EQ(std::get<dsp::NumberSpec>(cab->getDescriptor().params[2].spec).defaultValue, 0.0);
}

//==============================================================================
TEST(CabBlock, DelayTargetsFollowTheParameterClampedToItsRange)
{
    struct Case
    {
        double seconds;
        // In the order total delay, integer part, coefficient. The expected coefficients follow (1
        // - f) / (1 + f) for a fraction f: f = 0.5 gives 0.5/1.5 and f = 1 gives 0. At f = 0 the
        // formula would give 1, but 0.8 is expected.
        FractionalDelayLine::Targets targets;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // 0.002 s at 48 kHz: 96 samples, integer part 95, fraction 1, coefficient 0.
        {0.002, {96.0f, 95.0f, 0.0f}},
        {0.0, {0.0f, 0.0f, 0.8f}},
        // 0.2 samples: below 0.3 the fraction is the delay itself.
        {0.2 / 48000.0, {0.2f, 0.0f, 0.8f / 1.2f}},
        // 0.5 samples: integer trunc(0.2) = 0, fraction 0.5.
        {0.5 / 48000.0, {0.5f, 0.0f, 0.5f / 1.5f}},
        // Out of range and not a number: clamped before the line is read.
        {1.0, {96.0f, 95.0f, 0.0f}},
        {-0.5, {0.0f, 0.0f, 0.8f}},
        {nan, {0.0f, 0.0f, 0.8f}},
        {1e300, {96.0f, 95.0f, 0.0f}},
    };
    auto cab = prepared();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.seconds);
        set(*cab, "delay", c.seconds);
        // The targets are read after a process call, not straight after setParam. One short call
        // is enough, as targets do not wait for the glide.
        run(*cab, silence(16), 16);
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto& t = cab->delayLine(channel).getTargets();
            EXPECT_FLOAT_EQ(t.totalDelay, c.targets.totalDelay);
            EXPECT_FLOAT_EQ(t.integerDelay, c.targets.integerDelay);
            EXPECT_NEAR(t.coefficient, c.targets.coefficient, 1e-6f);
        }
    }
    // The line holds 1 + trunc(0.002 fs) samples.
    EXPECT_EQ(cab->delayLine(0).getLength(), 97);
}

// Once the delay has glided to its target the block's output is the
// undelayed output 96 samples later.
TEST(CabBlock, ADelayOfTwoMillisecondsMovesTheOutputBy96Samples)
{
    auto delayed = prepared();
    auto straight = prepared();
    set(*delayed, "delay", 0.002);
    // Both blocks settle, so that the delay is steady and the two differ in nothing but the delay.
    settle(*delayed);
    settle(*straight);
    const Channels x{whiteNoise(2000, 7), whiteNoise(2000, 8)};
    const Channels y = run(*delayed, x, 128);
    const Channels reference = run(*straight, x, 128);
    for (std::size_t c = 0; c < 2; ++c)
    {
        // The delay line still holds the silence from settling, so that comes out first.
        for (std::size_t t = 0; t < 96; ++t)
            ASSERT_NEAR(y[c][t], 0.0f, 1e-6f) << t;
        for (std::size_t t = 96; t < y[c].size(); ++t)
            ASSERT_NEAR(y[c][t], reference[c][t - 96], 1e-5f) << t;
    }
}

//==============================================================================
TEST(CabBlock, ConvolvesWithTheLoadedImpulseBeforeItsFilters)
{
    testSupport::TempFolder folder("gravelume-cab");
    const std::vector<float> left = decayingNoise(3000, 11), right = decayingNoise(3000, 12);
    const dsp::ResolvedItemData ir = item(writeWav(folder, "cab.wav", {left, right}));
    // Loaded with the same length limit and rate as the block uses, so the direct convolution
    // works with the same samples and scaling.
    const juce::AudioBuffer<float> loaded = loadImpulseResponse(ir, CabBlock::maxImpulseLength, rate);
    // 3000 is below the 4096 limit, so nothing is cut, and the fixed reads of 3000 samples further
    // down stay inside the buffer.
    ASSERT_EQ(loaded.getNumSamples(), 3000);

    // 557 is 2 * 256 + 45, so the convolver's block boundaries fall at a different place in each
    // successive call.
    auto cab = prepared(withImpulse(ir), 557);
    ASSERT_TRUE(cab->hasConvolver());
    // Zero latency is what lets the outputs be compared below without a shift.
    EXPECT_EQ(cab->getConvolver()->getLatency(), 0);
    EXPECT_EQ(cab->getConvolver()->getHeadLength(), CabBlock::headSize);
    set(*cab, "bottomGain", 4.0);
    set(*cab, "airGain", -3.0);
    set(*cab, "lowCutFreq", 80.0);

    // The same filters without an impulse, fed the convolution computed directly.
    auto filtersOnly = prepared({}, 557);
    set(*filtersOnly, "bottomGain", 4.0);
    set(*filtersOnly, "airGain", -3.0);
    set(*filtersOnly, "lowCutFreq", 80.0);

    // Neither block is settled. Equal parameters and equal call sizes make their filters glide
    // alike from the first sample.
    const Channels x{whiteNoise(12000, 13, 0.5f), whiteNoise(12000, 14, 0.5f)};
    Channels convolved(2);
    for (std::size_t c = 0; c < 2; ++c)
    {
        // Left and right impulses differ, so swapped channels would fail the comparison.
        const float* h = loaded.getReadPointer(static_cast<int>(c));
        const std::vector<double> y = directConvolution(x[c], std::vector<float>(h, h + 3000));
        convolved[c].assign(y.begin(), y.end());
    }
    const Channels got = run(*cab, x, 557);
    const Channels expected = run(*filtersOnly, convolved, 557);
    for (std::size_t c = 0; c < 2; ++c)
    {
        const std::vector<float> h(loaded.getReadPointer(static_cast<int>(c)),
                                   loaded.getReadPointer(static_cast<int>(c)) + 3000);
        // The sum of absolute impulse values bounds how much convolution can amplify a signal, so
        // the allowed error grows with it.
        EXPECT_LT(largestDifference(got[c], expected[c]), 2e-5 * l1Norm(h)) << c;
    }
}

// The tail count checked here works out as 3840 / 256 + 1 = 16.
TEST(CabBlock, AnImpulseLongerThan4096SamplesIsCut)
{
    testSupport::TempFolder folder("gravelume-cab");
    std::vector<float> h(6000, 0.0f);
    h[0] = 1.0f;
    h[5000] = 1.0f; // beyond the cut
    // The file has one channel, yet both outputs are expected to carry its spike.
    auto cab = prepared(withImpulse(item(writeWav(folder, "long.wav", {h}))), 128);
    ASSERT_TRUE(cab->hasConvolver());
    // Heads over samples 0 to 255, tails over 256 to 4095 (partitions of 256).
    EXPECT_EQ(cab->getConvolver()->tail(0)->getNumPartitions(), (4096 - 256) / 256 + 1);

    Channels click = silence(8000);
    click[0][0] = click[1][0] = 1.0f;
    const Channels y = run(*cab, click, 128);
    for (const auto& channel : y)
    {
        // Even a spike of height 1 comes out lower, because the 20 kHz low-pass has a first
        // coefficient of about 0.69; hence the threshold of 0.5.
        EXPECT_GT(std::abs(channel[0]), 0.5f); // the first spike, scaled to unit energy of the cut impulse
        // A window around the removed spike at 5000. The limit is not zero because the 5 Hz
        // high-pass is still ringing there, at roughly 6e-5.
        for (std::size_t t = 4990; t < 5010; ++t)
            EXPECT_LT(std::abs(channel[t]), 1e-4f) << t;
    }
}

// A missing or undecodable impulse: one error in the log, prepare carries
// on, and the block runs its filters and delay alone.
TEST(CabBlock, AnImpulseThatCannotBeLoadedLeavesTheFiltersRunningWithOneError)
{
    testSupport::TempFolder folder("gravelume-cab");
    // This file can be opened but not decoded, while missing.wav cannot even be opened.
    folder.write("text.wav", "not audio at all");
    const Channels x{whiteNoise(4000, 21), whiteNoise(4000, 22)};
    // A block that never had an impulse. The high cut is moved off its default to show that
    // parameters still act after a failed load.
    auto reference = prepared();
    set(*reference, "highCutFreq", 3000.0);
    const Channels expected = run(*reference, x, 128);

    for (const char* file : {"missing.wav", "text.wav"})
    {
        SCOPED_TRACE(file);
        // Declared before the block, so that errors from construction and from prepare both count.
        testSupport::LogLines log;
        CabBlock cab(withImpulse(item(folder.file(file))));
        EXPECT_NO_THROW(cab.prepare(dsp::BlockProcessInfo{128, rate}));
        EXPECT_FALSE(cab.hasConvolver());
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("Failed to load impulse response"), std::string::npos) << errors[0];

        set(cab, "highCutFreq", 3000.0);
        const Channels y = run(cab, x, 128);
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_LT(largestDifference(y[c], expected[c]), 1e-7);
    }
}

// Non-finite input samples count as 0, with and without convolution: the
// output stays finite and is what zeros there would have given.
TEST(CabBlock, NonFiniteInputNeverLeavesTheBlockNotANumber)
{
    testSupport::TempFolder folder("gravelume-cab");
    const std::string wav = writeWav(folder, "cab.wav", {decayingNoise(2048, 31)});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The bad samples include an adjacent pair and fall into calls 0, 7 and 23 of 128 samples
    // each.
    Channels bad{whiteNoise(6000, 32), whiteNoise(6000, 33)};
    Channels clean = bad;
    for (const std::size_t t : {5u, 1000u, 1001u, 3000u})
    {
        bad[0][t] = nan;
        // The right channel gets both signs of infinity, the left one NaN, and the clean copy has
        // 0 at the same places.
        bad[1][t] = t == 3000 ? -inf : inf;
        clean[0][t] = clean[1][t] = 0.0f;
    }
    for (const bool convolve : {false, true})
    {
        SCOPED_TRACE(convolve ? "with an impulse" : "without an impulse");
        const dsp::ParamMap params = convolve ? withImpulse(item(wav)) : dsp::ParamMap{};
        auto cab = prepared(params);
        auto reference = prepared(params);
        // A delay of 0.0013 s is 62.4 samples, so the fractional part of the delay is in use as
        // well.
        for (CabBlock* block : {cab.get(), reference.get()})
        {
            set(*block, "bottomGain", 6.0);
            set(*block, "delay", 0.0013);
        }
        const Channels y = run(*cab, bad, 128);
        const Channels expected = run(*reference, clean, 128);
        for (std::size_t c = 0; c < 2; ++c)
        {
            // A NaN caught in a recursive filter's memory would stay there, so checking every
            // sample also covers the time after the bad input.
            for (const float v : y[c])
                ASSERT_TRUE(std::isfinite(v));
            EXPECT_LT(largestDifference(y[c], expected[c]), 1e-6) << c;
        }
    }
}

// Without prepare the filters do not act at all, not even the default cuts. The tolerance is so
// tight that it amounts to an exact copy.
TEST(CabBlock, ProcessBeforePrepareCopiesTheInput)
{
    CabBlock cab{dsp::ParamMap{}};
    const Channels x{whiteNoise(300, 41), whiteNoise(300, 42)};
    const Channels y = run(cab, x, 100);
    EXPECT_LT(largestDifference(y[0], x[0]), 1e-9);
    EXPECT_LT(largestDifference(y[1], x[1]), 1e-9);
}

// At rest the high cut and the shelves run block-wise; the output stays what
// the gliding sections give sample by sample, through a parameter's glide and
// back to rest, at every call size.
TEST(CabBlock, FiltersAtRestGiveTheSamplesOfTheGlidingSections)
{
    // A sample-by-sample model of one channel: the low cut in double precision, then high cut,
    // bottom and air as gliding sections in float.
    struct ReferenceChannel
    {
        CabBlock::LowCutCoefficients lowCut;
        double s1 = 0.0, s2 = 0.0;
        SmoothedBiquad sections[3];

        float step(float in)
        {
            const double x = std::isfinite(in) ? in : 0.0f;
            const double y = lowCut.b0 * x + s1;
            // s1 needs the old s2, so it must be updated first; swapping these two lines would
            // lose one sample of delay.
            s1 = lowCut.b1 * x - lowCut.a1 * y + s2;
            s2 = lowCut.b2 * x - lowCut.a2 * y;
            // The low cut's result is rounded to float before the sections, which work on float
            // samples.
            float u = static_cast<float>(y);
            for (auto& section : sections)
                u = section.processSample(u);
            return u;
        }
    };

    const std::size_t length = 12000, change = 6000;
    const Channels x{whiteNoise(length, 61, 0.5f), whiteNoise(length, 62, 0.5f)};
    // From single samples to the full prepared size. 37 does not divide the length, so the last
    // call is only 12 samples long.
    for (const std::size_t call : {std::size_t{1}, std::size_t{37}, std::size_t{128}, std::size_t{1000}})
    {
        SCOPED_TRACE(call);
        auto cab = prepared({}, 1000);
        set(*cab, "lowCutFreq", 80.0);
        set(*cab, "highCutFreq", 8000.0);
        set(*cab, "bottomGain", 4.0);
        set(*cab, "airGain", -3.0);
        ReferenceChannel reference[2];
        for (auto& channel : reference)
            for (auto& section : channel.sections)
                section.setAlpha(0.01f);

        Channels y = silence(length);
        Channels expected = silence(length);
        for (std::size_t start = 0; start < length; start += call)
        {
            const std::size_t n = std::min(call, length - start);
            // True for exactly one call, the one containing sample 6000. The change takes effect
            // from that call's start: at sample 5888 for calls of 128, at 5994 for calls of 37.
            if (start <= change && change < start + n)
                set(*cab, "bottomGain", -2.0);
            const float* in[] = {x[0].data() + start, x[1].data() + start};
            float* out[] = {y[0].data() + start, y[1].data() + start};
            // The block has to run first, since the sets copied into the reference below are the
            // ones this call took up.
            cab->process(in, out, dsp::BlockProcessInfo{n, rate});
            for (int c = 0; c < 2; ++c)
            {
                // The sets the block adopted for this call.
                auto& channel = reference[c];
                // The low cut is replaced at once and keeps its memories, while the three sections
                // glide to their new targets.
                channel.lowCut = cab->appliedLowCut(c);
                channel.sections[0].setTarget(cab->highCutTarget(c));
                channel.sections[1].setTarget(cab->bottomTarget(c));
                channel.sections[2].setTarget(cab->airTarget(c));
                for (auto& section : channel.sections)
                    section.pullTarget();
                for (std::size_t i = start; i < start + n; ++i)
                    expected[std::size_t(c)][i] = channel.step(x[std::size_t(c)][i]);
            }
        }
        for (int c = 0; c < 2; ++c)
        {
            // Without this check the test could pass with sections that never stopped gliding, and
            // the block-wise path would go uncompared.
            for (const auto& section : reference[c].sections)
                EXPECT_TRUE(section.atRest()); // the last blocks took the block-wise path
            EXPECT_LT(largestDifference(y[std::size_t(c)], expected[std::size_t(c)]), 1e-6) << "channel " << c;
        }
    }
}

TEST(CabBlock, ProcessAllocatesNothingEvenWhileParametersChange)
{
    // Without the counting hooks the total would be 0 whatever process did, and the test would
    // prove nothing.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    testSupport::TempFolder folder("gravelume-cab");
    // 4096 samples is the longest impulse the block keeps, so the convolver works at full size.
    auto cab = prepared(withImpulse(item(writeWav(folder, "cab.wav", {decayingNoise(4096, 51)}))), 128);
    ASSERT_TRUE(cab->hasConvolver());
    // All buffers exist before the loop, so their allocations stay out of the count.
    Channels x{whiteNoise(128, 52), whiteNoise(128, 53)};
    Channels y = silence(128);
    const float* in[] = {x[0].data(), x[1].data()};
    float* out[] = {y[0].data(), y[1].data()};
    std::size_t allocations = 0;
    for (int call = 0; call < 100; ++call)
    {
        set(*cab, "highCutFreq", call % 2 ? 5000.0 : 12000.0); // on this thread, outside the count
        // Created after setParam and read right after process, so only process is measured. The
        // high cut alternates between 12 and 5 kHz, giving each call a new target.
        testSupport::AllocationCounter counter;
        cab->process(in, out, dsp::BlockProcessInfo{128, rate});
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0u);
}

//==============================================================================
// setParam on the committing thread while the audio thread processes: every
// filter's coefficients, and the delay targets, are always one whole set of
// the two the writer alternates between, never a mixture.
TEST(CabBlockConcurrency, ParameterChangesDuringProcessingNeverTearACoefficientSet)
{
    struct Values
    {
        double lowCut, bottom, air, highCut, delay;
    };
    // The two sets differ in every value and sit at opposite ends of the ranges, so that a mixture
    // of old and new coefficients stands out from both.
    const Values sets[2] = {{5.0, -6.0, -6.0, 1000.0, 0.0}, {200.0, 6.0, 6.0, 20000.0, 0.002}};
    const auto apply = [](CabBlock& cab, const Values& v)
    {
        set(cab, "lowCutFreq", v.lowCut);
        set(cab, "bottomGain", v.bottom);
        set(cab, "airGain", v.air);
        set(cab, "highCutFreq", v.highCut);
        set(cab, "delay", v.delay);
    };

    // The designs of each set, read from blocks that only ever saw that set.
    struct Designs
    {
        CabBlock::LowCutCoefficients lowCut;
        BiquadCoefficients highCut, bottom, air;
        FractionalDelayLine::Targets delay;
    };
    Designs designs[2];
    // A fresh block for each set, with one short call so that it takes the values up.
    for (int i = 0; i < 2; ++i)
    {
        auto cab = prepared();
        apply(*cab, sets[i]);
        run(*cab, silence(16), 16);
        designs[i] = {cab->appliedLowCut(0), cab->highCutTarget(0), cab->bottomTarget(0), cab->airTarget(0),
                      cab->delayLine(0).getTargets()};
    }

    auto cab = prepared();
    // Done before the thread starts. The block's defaults belong to neither set, so a first call
    // ahead of the writer would otherwise count as torn.
    apply(*cab, sets[0]);
    std::atomic<bool> done{false};
    std::thread committer(
        [&]
        {
            // Each parameter moves on its own, so the filters' sets change in
            // every combination while the audio thread runs.
            for (int i = 0; !done.load(std::memory_order_relaxed); ++i)
            {
                // The divisors change the parameters at different paces. At i = 7 the low cut,
                // air, high cut and delay come from sets[1], but the bottom gain from sets[0].
                const Values& v = sets[i % 2];
                set(*cab, "lowCutFreq", v.lowCut);
                set(*cab, "highCutFreq", sets[(i / 2) % 2].highCut);
                set(*cab, "bottomGain", sets[(i / 3) % 2].bottom);
                set(*cab, "airGain", v.air);
                set(*cab, "delay", sets[(i / 5) % 2].delay);
            }
        });

    const Channels x{whiteNoise(64, 61), whiteNoise(64, 62)};
    Channels y = silence(64);
    const float* in[] = {x[0].data(), x[1].data()};
    float* out[] = {y[0].data(), y[1].data()};
    // Each filter is checked on its own with exact equality; filters may come from different sets,
    // as the parameters move separately.
    const auto oneOf = [&](const auto& value, auto Designs::*member)
    { return value == designs[0].*member || value == designs[1].*member; };
    int torn = -1; // the first call that saw a torn set
    // 3000 calls of 64 samples are 4 s of audio; the loop ends early at the first torn set.
    for (int call = 0; call < 3000 && torn < 0; ++call)
    {
        cab->process(in, out, dsp::BlockProcessInfo{64, rate});
        for (int c = 0; c < 2; ++c)
            if (!oneOf(cab->appliedLowCut(c), &Designs::lowCut) ||
                !oneOf(cab->highCutTarget(c), &Designs::highCut) ||
                !oneOf(cab->bottomTarget(c), &Designs::bottom) || !oneOf(cab->airTarget(c), &Designs::air) ||
                !oneOf(cab->delayLine(c).getTargets(), &Designs::delay))
                torn = call;
    }
    // Relaxed reads of this flag are enough, as it only ends the loop and hands over no data.
    done = true;
    // Failures are only recorded in torn until here. Leaving the test early with the thread still
    // joinable would end the whole program through std::terminate.
    committer.join();
    EXPECT_EQ(torn, -1);
}

} // namespace cabBlockTest

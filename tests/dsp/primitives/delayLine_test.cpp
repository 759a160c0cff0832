/*
 * Drives the delay line through its public calls and compares what comes back with values worked
 * out by hand. The read tests mostly fill a line with a ramp, so the value returned reveals how
 * many samples ago it was written. Other cases cover limits on the requested delay, lines too
 * short to use, non-finite input and turning seconds into a length.
 */
#include "dsp/primitives/delayLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace delayLineTest
{
namespace
{
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A line of 8 samples that has been written 1, 2, ..., count: the sample
// written d samples ago is count + 1 - d.
dsp::DelayLine rampLine(int count)
{
    dsp::DelayLine line(8);
    for (int i = 1; i <= count; ++i)
        line.write(static_cast<float>(i));
    return line;
}
} // namespace

TEST(DelayLine, ReadsTheSampleWrittenThatManySamplesAgoInterpolatingFractions)
{
    // Twenty writes go round the 8 samples more than twice, leaving 13 to 20 as the last eight
    // written.
    const dsp::DelayLine line = rampLine(20);
    EXPECT_EQ(line.length(), 8);
    EXPECT_EQ(line.read(1.0f), 20.0f);
    EXPECT_EQ(line.read(3.0f), 18.0f);
    EXPECT_EQ(line.read(6.0f), 15.0f);
    EXPECT_FLOAT_EQ(line.read(2.25f), 18.75f); // between 19 (2 ago) and 18 (3 ago)
    EXPECT_FLOAT_EQ(line.read(5.5f), 15.5f);
}

TEST(DelayLine, AnyDelayIsLimitedToOneToLengthMinusTwoBeforeItBecomesAnIndex)
{
    struct Case
    {
        float delay;
        float samplesAgo; // what the read must return, as a delay within the line
    };
    // NaN must land on the shortest delay, and 6.5 must give exactly 6 ago, not a blend.
    // Converting NaN or 1e30 to an integer is undefined in C++, so the limit has to come first.
    const Case cases[] = {
        {notANumber, 1.0f}, {-infinity, 1.0f}, {-1e30f, 1.0f}, {-3.0f, 1.0f},
        {0.0f, 1.0f},       {0.5f, 1.0f},      {6.0f, 6.0f},   {6.5f, 6.0f},
        {7.0f, 6.0f},       {7.99f, 6.0f},     {1e9f, 6.0f},   {std::numeric_limits<float>::max(), 6.0f},
        {infinity, 6.0f},
    };
    // Every position of the write index, so that both wraps of the read are met;
    // a read outside the buffer fails under the address sanitizer.
    for (int written = 8; written < 16; ++written)
    {
        const dsp::DelayLine line = rampLine(written);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "delay " << c.delay << " after " << written << " writes");
            // For example, after 10 writes a delay of 7.99 is limited to 6, so the read gives 11 -
            // 6 = 5.
            EXPECT_EQ(line.read(c.delay), static_cast<float>(written + 1) - c.samplesAgo);
        }
    }
}

TEST(DelayLine, LinesTooShortToReadFromHoldNothingAndReadSilence)
{
    for (const int length : {0, 1, 2, -5})
    {
        SCOPED_TRACE(length);
        dsp::DelayLine line(length);
        line.write(1.0f);
        EXPECT_EQ(line.length(), 0);
        EXPECT_EQ(line.longestDelay(), 0.0f);
        for (const float d : {1.0f, 0.0f, 5.0f, notANumber})
            EXPECT_EQ(line.read(d), 0.0f);
    }
    const dsp::DelayLine unprepared;
    EXPECT_EQ(unprepared.read(1.0f), 0.0f);
    // Three is the shortest usable length: its limit, 3 - 2 = 1, just meets the minimum delay of
    // 1.
    EXPECT_EQ(dsp::DelayLine(3).longestDelay(), 1.0f);
}

TEST(DelayLine, NonFiniteSamplesAreStoredAsSilence)
{
    dsp::DelayLine line(8);
    line.write(notANumber);
    line.write(infinity);
    line.write(-infinity);
    line.write(0.25f);
    EXPECT_EQ(line.read(1.0f), 0.25f);
    EXPECT_EQ(line.read(2.0f), 0.0f);
    EXPECT_EQ(line.read(3.0f), 0.0f);
    // This read blends the samples 3 and 4 ago, where infinity and NaN were written; either one,
    // if stored, would spoil the result.
    EXPECT_EQ(line.read(3.5f), 0.0f);
}

TEST(DelayLine, LengthIsTheTruncatedProductOfRateAndTime)
{
    struct Case
    {
        float rate;
        double seconds;
        std::int32_t length;
    };
    // 44100 * 0.025 is 1102.5 and truncates to 1102. A huge finite rate is capped at 1 << 24,
    // while an infinite one gives 0.
    const Case cases[] = {
        {48000.0f, 0.01, 480},   {48000.0f, 0.025, 1200}, {48000.0f, 1.0, 48000}, {44100.0f, 0.01, 441},
        {44100.0f, 0.025, 1102}, {96000.0f, 1.0, 96000},  {0.0f, 1.0, 0},         {-48000.0f, 1.0, 0},
        {notANumber, 1.0, 0},    {infinity, 1.0, 0},      {3e38f, 1.0, 1 << 24},  {48000.0f, -1.0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dsp::delayLineLength(c.rate, c.seconds), c.length)
            << c.rate << " Hz, " << c.seconds << " s";
}

} // namespace delayLineTest

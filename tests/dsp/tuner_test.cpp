#include "dsp/tunerBlock.h"

#include "dsp/blockTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

namespace tunerTest
{
namespace
{
// Feeds samples k0 .. k0 + count of a tone (fundamental plus optional
// harmonics) in blocks of 256, as the audio thread does.
struct ToneFeeder
{
    double frequency;
    float sampleRate = 48000.0f;
    double amplitude = 0.5;
    int harmonics = 1;
    std::uint64_t position = 0;

    void feed(TunerBlock& tuner, std::uint64_t count)
    {
        std::vector<float> block(256);
        while (count > 0)
        {
            const auto n = std::min<std::uint64_t>(count, block.size());
            for (std::uint64_t i = 0; i < n; ++i)
            {
                const double t = double(position + i) / sampleRate;
                double s = 0.0;
                for (int h = 1; h <= harmonics; ++h)
                    s += std::sin(2.0 * std::numbers::pi * frequency * h * t + 0.3 * h) / h;
                block[i] = static_cast<float>(amplitude * s);
            }
            const float* inputs[] = {block.data()};
            tuner.process(inputs, nullptr, {n, sampleRate});
            position += n;
            count -= n;
        }
    }
};

struct Expected
{
    std::int32_t noteIndex;
    double cents;
};

// The nearest equal-tempered note around A = 440 Hz, counted from A.
Expected expectedReading(double frequency)
{
    const double semitones = 12.0 * std::log2(frequency / 440.0);
    const double note = std::round(semitones);
    return {static_cast<std::int32_t>(((static_cast<long>(note) % 12) + 12) % 12),
            (semitones - note) * 100.0};
}
} // namespace

TEST(TunerBlock, ReadsNoteAndCentsOfTones)
{
    struct Case
    {
        double frequency;
        float sampleRate;
        int harmonics;
    };
    const Case cases[] = {
        {82.41, 48000.0f, 1},  // low E string
        {110.0, 48000.0f, 1},  // A string
        {329.63, 48000.0f, 1}, // high E string
        {445.0, 48000.0f, 1},  // A, about 19.6 cents sharp
        {146.83, 44100.0f, 1}, // other sample rates
        {196.0, 96000.0f, 1},  {1000.0, 48000.0f, 1},
        {82.41, 48000.0f, 6}, // a string's harmonics do not pull the reading
        {246.94, 48000.0f, 6},
    };
    for (const auto& c : cases)
    {
        TunerBlock tuner;
        ToneFeeder tone{c.frequency, c.sampleRate, 0.5, c.harmonics};
        tone.feed(tuner, TunerBlock::analysisSize);
        const auto reading = tuner.estimatePitch();
        const auto expected = expectedReading(c.frequency);
        EXPECT_TRUE(reading.updated);
        EXPECT_TRUE(reading.signalPresent) << c.frequency;
        EXPECT_EQ(reading.noteIndex, expected.noteIndex) << c.frequency << " Hz at " << c.sampleRate;
        EXPECT_NEAR(reading.centsOffset, expected.cents, 0.1) << c.frequency << " Hz at " << c.sampleRate;
    }
    EXPECT_NEAR(expectedReading(445.0).cents, 19.56, 0.01);
}

// The buffer belongs to the analysis once 8192 samples are in: later samples
// are dropped, and until the next 8192 arrive the last reading comes back
// without `updated`.
TEST(TunerBlock, AnalysesEachFullBufferOnce)
{
    TunerBlock tuner;
    const auto initial = tuner.estimatePitch();
    EXPECT_FALSE(initial.updated);
    EXPECT_FALSE(initial.signalPresent);
    EXPECT_EQ(initial.noteIndex, 0);
    EXPECT_EQ(initial.centsOffset, 0.0f);

    ToneFeeder a{110.0}, e{329.63};
    a.feed(tuner, 8000);
    EXPECT_FALSE(tuner.estimatePitch().updated);
    a.feed(tuner, 192);
    e.feed(tuner, 4096); // arrives while the buffer is full: dropped
    const auto first = tuner.estimatePitch();
    EXPECT_TRUE(first.updated);
    EXPECT_EQ(first.noteIndex, 0);

    e.feed(tuner, 8191);
    const auto waiting = tuner.estimatePitch();
    EXPECT_FALSE(waiting.updated);
    EXPECT_EQ(waiting.noteIndex, first.noteIndex);
    EXPECT_EQ(waiting.centsOffset, first.centsOffset);
    EXPECT_EQ(waiting.signalPresent, first.signalPresent);

    e.feed(tuner, 1);
    const auto second = tuner.estimatePitch();
    EXPECT_TRUE(second.updated);
    EXPECT_EQ(second.noteIndex, expectedReading(329.63).noteIndex);
}

// The signal counts as present above -75 dB (the level of the windowed
// samples: a sine of amplitude a reads about a * 0.612); silence and broken
// input give a reading without NaN that keeps the last note.
TEST(TunerBlock, SignalPresenceAndSilence)
{
    const double amplitudeAtThreshold = std::pow(10.0, -75.0 / 20.0) / std::sqrt(3.0 / 8.0);
    for (const auto& [decibels, present] : {std::pair{1.0, true}, std::pair{-1.0, false}})
    {
        TunerBlock tuner;
        ToneFeeder tone{110.0, 48000.0f, amplitudeAtThreshold * std::pow(10.0, decibels / 20.0)};
        tone.feed(tuner, TunerBlock::analysisSize);
        EXPECT_EQ(tuner.estimatePitch().signalPresent, present) << decibels << " dB from the threshold";
    }

    TunerBlock tuner;
    ToneFeeder tone{110.0};
    tone.feed(tuner, TunerBlock::analysisSize);
    const auto note = tuner.estimatePitch();
    ASSERT_TRUE(note.signalPresent);

    const std::vector<float> silence(TunerBlock::analysisSize, 0.0f);
    const auto broken = []
    {
        std::vector<float> samples(TunerBlock::analysisSize, 0.1f);
        samples[100] = std::numeric_limits<float>::quiet_NaN();
        samples[200] = std::numeric_limits<float>::infinity();
        return samples;
    }();
    for (const std::vector<float>* input : {&silence, &broken})
    {
        const float* inputs[] = {input->data()};
        tuner.process(inputs, nullptr, {input->size(), 48000.0f});
        const auto reading = tuner.estimatePitch();
        EXPECT_TRUE(reading.updated);
        EXPECT_FALSE(reading.signalPresent);
        EXPECT_FALSE(std::isnan(reading.centsOffset));
        EXPECT_EQ(reading.noteIndex, note.noteIndex);
        EXPECT_EQ(reading.centsOffset, note.centsOffset);
    }

    // Pitches outside the lag range find no peak either (above fs / 25 here).
    TunerBlock high;
    ToneFeeder whistle{3000.0};
    whistle.feed(high, TunerBlock::analysisSize);
    const auto reading = high.estimatePitch();
    EXPECT_TRUE(reading.updated);
    EXPECT_FALSE(std::isnan(reading.centsOffset));
}

TEST(TunerBlock, TypeTableMakesATunerStage)
{
    const auto wrapper =
        createBlockInstance({qdx::core::parseUUID("9b32132e-5ee7-453c-a442-21eef523526f"), {}});
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->numInputChannels, 1);
    EXPECT_EQ(wrapper->numOutputChannels, 0);

    const auto descriptor = wrapper->getDescriptor();
    EXPECT_EQ(descriptor.name, "Tuner");
    EXPECT_EQ(descriptor.category, "tuner");
    EXPECT_EQ(descriptor.numInputChannels, 1);
    EXPECT_EQ(descriptor.numOutputChannels, 0);
    EXPECT_TRUE(descriptor.params.empty());
    EXPECT_TRUE(descriptor.extraParams.empty());

    // The signal flow reaches the concrete block for the estimate.
    auto& tuner = *static_cast<TunerBlock*>(wrapper->getBlock());
    std::vector<float> samples(TunerBlock::analysisSize);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 110.0 * double(i) / 48000.0));
    const float* inputs[] = {samples.data()};
    wrapper->process(inputs, nullptr, {samples.size(), 48000.0f});
    EXPECT_TRUE(tuner.estimatePitch().updated);
}

// The audio thread keeps feeding while the meter thread estimates: each
// reading is made from one coherent stretch of the tone.
TEST(TunerBlockConcurrency, EstimatesWhileTheAudioThreadFeeds)
{
    TunerBlock tuner;
    std::atomic<bool> stop{false};
    std::thread audio(
        [&]
        {
            ToneFeeder tone{196.0};
            while (!stop.load())
                tone.feed(tuner, 128);
        });

    const auto expected = expectedReading(196.0);
    int readings = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readings < 8 && std::chrono::steady_clock::now() < deadline)
    {
        const auto reading = tuner.estimatePitch();
        if (!reading.updated)
        {
            std::this_thread::yield();
            continue;
        }
        ++readings;
        EXPECT_TRUE(reading.signalPresent);
        EXPECT_EQ(reading.noteIndex, expected.noteIndex);
        EXPECT_NEAR(reading.centsOffset, expected.cents, 0.1);
    }
    stop = true;
    audio.join();
    EXPECT_EQ(readings, 8);
}

} // namespace tunerTest

#include "dsp/meterBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace meterBlockTest
{
namespace
{
void feed(MonoMeterBlock& meter, const std::vector<float>& samples)
{
    const float* in[] = {samples.data()};
    meter.process(in, nullptr, {samples.size(), 48000.0f});
}
} // namespace

TEST(MonoMeterBlock, ClipHoldBallistics)
{
    struct Case
    {
        float sample;
        bool clips;
    };
    const Case cases[] = {{0.999f, true}, {-0.999f, true}, {1.5f, true}, {0.9989f, false}, {-0.9989f, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sample);
        MonoMeterBlock meter;
        meter.prepare({128, 48000.0f});
        feed(meter, {c.sample});
        EXPECT_EQ(meter.takeReading().clip, c.clips);
        if (!c.clips)
            continue;
        // One second of indication: still on after 47999 quiet samples, off after 48000.
        feed(meter, std::vector<float>(47999, 0.0f));
        EXPECT_TRUE(meter.takeReading().clip);
        feed(meter, {0.0f});
        EXPECT_FALSE(meter.takeReading().clip);
    }
}

TEST(MonoMeterBlock, PeakSinceTheLastReading)
{
    MonoMeterBlock meter;
    meter.prepare({128, 48000.0f});
    EXPECT_EQ(meter.takeReading().levelDb, -std::numeric_limits<float>::infinity());

    feed(meter, {0.5f, -0.8f, 0.3f});
    const auto first = meter.takeReading();
    EXPECT_FLOAT_EQ(first.peak, 0.8f);
    EXPECT_NEAR(first.levelDb, 20.0f * std::log10(0.8f), 1e-5f);
    EXPECT_FLOAT_EQ(meter.lastReading.load(), 0.8f);

    // The reset takes effect with the next sample: the louder past is gone.
    feed(meter, {0.1f, -0.05f});
    EXPECT_FLOAT_EQ(meter.takeReading().peak, 0.1f);
    // Without a reading in between, the peak holds.
    feed(meter, {0.2f});
    feed(meter, {0.0f});
    EXPECT_FLOAT_EQ(meter.peak.load(), 0.2f);
}

TEST(MonoMeterConcurrency, ReadingsWhileTheAudioThreadRuns)
{
    // The signal only grows, so every reading is a level that really occurred,
    // and readings never go down even though each one resets the peak.
    MonoMeterBlock meter;
    meter.prepare({128, 48000.0f});
    constexpr int blocks = 20000;
    std::atomic<bool> done{false};
    std::thread audio(
        [&]
        {
            std::vector<float> block(128);
            for (int b = 0; b < blocks; ++b)
            {
                for (std::size_t i = 0; i < block.size(); ++i)
                    block[i] = (b % 2 == 0 ? 1.0f : -1.0f) *
                               static_cast<float>(static_cast<std::size_t>(b) * 128 + i) / (blocks * 128.0f);
                feed(meter, block);
            }
            done = true;
        });

    float previous = 0.0f;
    int readings = 0;
    while (!done)
    {
        const auto r = meter.takeReading();
        ASSERT_GE(r.peak, previous);
        ASSERT_LT(r.peak, 1.0f);
        previous = r.peak;
        ++readings;
        std::this_thread::yield();
    }
    audio.join();
    EXPECT_GT(readings, 1);
    EXPECT_NEAR(meter.takeReading().peak, 1.0f, 1e-4f);
}

} // namespace meterBlockTest

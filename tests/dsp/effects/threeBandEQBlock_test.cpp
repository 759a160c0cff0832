#include "dsp/effects/threeBandEQBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

namespace threeBandEQBlockTest
{
namespace
{
constexpr float rate = 48000.0f;
using Complex = std::complex<double>;

void set(ThreeBandEQBlock& eq, const std::string& id, double value)
{
    const ParamValue v{value};
    eq.setParam(id, &v);
}

// The amplitude of the steady response to a sine of integer frequency f (one
// second after one second of settling, an integer number of periods), on
// both channels.
std::array<double, 2> gainAt(ThreeBandEQBlock& eq, double f)
{
    const std::size_t n = 48000;
    std::vector<float> x(2 * n);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * f * i / rate));
    std::vector<float> left(x.size()), right(x.size());
    const float* in[] = {x.data(), x.data()};
    float* out[] = {left.data(), right.data()};
    eq.process(in, out, dsp::BlockProcessInfo{x.size(), rate});
    std::array<double, 2> gains{};
    for (std::size_t c = 0; c < 2; ++c)
    {
        const auto& y = c == 0 ? left : right;
        Complex sum = 0.0;
        for (std::size_t i = n; i < 2 * n; ++i)
            sum += double(y[i]) * std::polar(1.0, -2.0 * std::numbers::pi * f * i / rate);
        gains[c] = 2.0 * std::abs(sum) / n / 0.25;
    }
    return gains;
}

// The analog prototypes that the designs map by the bilinear transform, at
// the pre-warped normalised frequency: shelves of Butterworth shape, the peak
// with Q scaled by sqrt 2. A cut is the inverse of the boost of the same size.
double prototypeGain(const std::string& band, double f0, double f, double q, double gainDb)
{
    const Complex s(0.0, std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * f0 / rate));
    const double v = std::pow(10.0, std::abs(gainDb) / 20.0);
    const double r2 = std::sqrt(2.0);
    Complex boost;
    if (band == "low")
        boost = (s * s + std::sqrt(2.0 * v) * s + v) / (s * s + r2 * s + 1.0);
    else if (band == "high")
        boost = (v * s * s + std::sqrt(2.0 * v) * s + 1.0) / (s * s + r2 * s + 1.0);
    else
        boost = (s * s + v / (q * r2) * s + 1.0) / (s * s + s / (q * r2) + 1.0);
    return gainDb >= 0.0 ? std::abs(boost) : 1.0 / std::abs(boost);
}
} // namespace

// Each band at its own frequency and an octave away, boosted and cut, against
// the analog prototype: the peak reaches its full gain at its centre, the
// shelves the half-way point (in power) at their corners.
TEST(ThreeBandEQBlock, BandGainsMatchTheirAnalogPrototypes)
{
    struct Case
    {
        const char* band;
        double corner, q, gainDb, probe;
    };
    const Case cases[] = {
        {"low", 250, 0, 12, 250},     {"low", 250, 0, 12, 40},      {"low", 100, 0, -18, 100},
        {"low", 100, 0, -18, 200},    {"mid", 1000, 0.707, 9, 1000}, {"mid", 1000, 0.707, 9, 2000},
        {"mid", 3000, 4, -24, 3000},  {"mid", 3000, 4, -24, 3300},  {"high", 6000, 0, 6, 6000},
        {"high", 6000, 0, 6, 15000},  {"high", 2000, 0, -12, 2000}, {"high", 2000, 0, -12, 1000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.band << " " << c.corner << " Hz " << c.gainDb << " dB at " << c.probe);
        ThreeBandEQBlock eq;
        const std::string band = c.band;
        set(eq, band + "Freq", c.corner);
        set(eq, band + "Gain", c.gainDb);
        if (band == "mid")
            set(eq, "midQ", c.q);
        eq.prepare(dsp::BlockProcessInfo{96000, rate});
        const double expected = prototypeGain(band, c.corner, c.probe, c.q, c.gainDb);
        for (const double g : gainAt(eq, c.probe))
            EXPECT_NEAR(20.0 * std::log10(g), 20.0 * std::log10(expected), 0.05);
    }
}

TEST(ThreeBandEQBlock, AllGainsAtZeroPassAudioUnchanged)
{
    ThreeBandEQBlock eq;
    set(eq, "midQ", 3.0);
    set(eq, "lowFreq", 900.0);
    eq.prepare(dsp::BlockProcessInfo{1000, rate});
    std::vector<float> x(1000), left(1000), right(1000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.37 * i) + 0.3 * std::cos(2.1 * i));
    const float* in[] = {x.data(), x.data()};
    float* out[] = {left.data(), right.data()};
    eq.process(in, out, dsp::BlockProcessInfo{x.size(), rate});
    EXPECT_EQ(left, x);
    EXPECT_EQ(right, x);
}

TEST(ThreeBandEQBlock, DescriptorReportsTheSevenParametersWithTheirCurrentValues)
{
    ThreeBandEQBlock eq;
    set(eq, "midGain", -7.5);
    const auto d = eq.getDescriptor();
    EXPECT_EQ(d.name, "3-Band EQ");
    EXPECT_EQ(d.category, "eq");
    EXPECT_EQ(d.numInputChannels, 2);
    ASSERT_EQ(d.params.size(), 7u);
    const char* ids[] = {"lowFreq", "lowGain", "midFreq", "midQ", "midGain", "highFreq", "highGain"};
    const double defaults[] = {250, 0, 1000, 0.707f, -7.5, 6000, 0};
    for (std::size_t i = 0; i < 7; ++i)
    {
        EXPECT_EQ(d.params[i].id, ids[i]);
        EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[i].spec).defaultValue, defaults[i]) << ids[i];
    }
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[0].spec).unit, dsp::unitFrequency);
}

// Parameter changes while the audio thread processes: every section the
// audio thread applies is one that was designed, never half of one and half
// of another.
TEST(ThreeBandEQBlockConcurrency, ChangesDuringProcessingReachTheAudioThreadAsWholeSections)
{
    ThreeBandEQBlock eq;
    eq.prepare(dsp::BlockProcessInfo{64, rate});
    const auto design = [](float gain) {
        return ThreeBandEQBlock::Sections{designLowShelfFilter(250.0f / rate, gain),
                                          designPeakFilter(1000.0f / rate, 0.707f, gain),
                                          designHighShelfFilter(6000.0f / rate, gain)};
    };
    const ThreeBandEQBlock::Sections designed[] = {design(6.0f), design(-6.0f), design(0.0f)};
    const auto known = [&](const ThreeBandEQBlock::Sections& s) {
        bool low = false, peak = false, high = false;
        for (const auto& d : designed)
        {
            low = low || s.lowShelf == d.lowShelf;
            peak = peak || s.peak == d.peak;
            high = high || s.highShelf == d.highShelf;
        }
        return low && peak && high;
    };

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread audio([&] {
        std::vector<float> x(64, 0.1f), l(64), r(64);
        const float* in[] = {x.data(), x.data()};
        float* out[] = {l.data(), r.data()};
        while (!done.load())
        {
            eq.process(in, out, dsp::BlockProcessInfo{64, rate});
            if (!known(eq.appliedSections()))
                torn.fetch_add(1);
        }
    });
    for (int i = 0; i < 3000; ++i)
        for (const char* id : {"lowGain", "midGain", "highGain"})
            set(eq, id, i % 2 ? 6.0 : -6.0);
    done.store(true);
    audio.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace threeBandEQBlockTest

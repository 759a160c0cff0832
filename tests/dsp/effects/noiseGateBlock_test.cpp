#include "dsp/effects/noiseGateBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace noiseGateBlockTest
{
namespace
{
constexpr float rate = 48000.0f;
constexpr double dbPerNeper = 8.685889;

void set(NoiseGateBlock& gate, const std::string& id, double value)
{
    const ParamValue v{value};
    gate.setParam(id, &v);
}

// A 1 kHz tone whose level in dB moves linearly between the given points
// (seconds, dB); -200 dB reads as silence.
std::vector<float> tone(const std::vector<std::pair<double, double>>& levels)
{
    const auto length = static_cast<std::size_t>(levels.back().first * rate);
    std::vector<float> x(length);
    std::size_t segment = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = i / double(rate);
        while (segment + 2 < levels.size() && t >= levels[segment + 1].first)
            ++segment;
        const auto [t0, l0] = levels[segment];
        const auto [t1, l1] = levels[segment + 1];
        const double level = l0 + (l1 - l0) * std::min(1.0, (t - t0) / (t1 - t0));
        x[i] = level <= -200.0 ? 0.0f
                               : static_cast<float>(std::pow(10.0, level / 20.0) *
                                                    std::sin(2.0 * std::numbers::pi * 1000.0 * t));
    }
    return x;
}

struct Trace
{
    std::vector<float> gain;
    std::vector<bool> open;
    std::vector<float> output;
};

// One sample per call, so that the gain and state of every sample are seen.
Trace run(NoiseGateBlock& gate, const std::vector<float>& x)
{
    Trace trace;
    for (float sample : x)
    {
        float out = 0.0f;
        const float* in[] = {&sample};
        float* outs[] = {&out};
        gate.process(in, outs, dsp::BlockProcessInfo{1, rate});
        trace.gain.push_back(gate.gainDb());
        trace.open.push_back(gate.isOpen());
        trace.output.push_back(out);
    }
    return trace;
}

std::size_t firstChange(const std::vector<bool>& open, std::size_t from)
{
    for (std::size_t i = from + 1; i < open.size(); ++i)
        if (open[i] != open[from])
            return i;
    return open.size();
}
} // namespace

// The envelope is the analytic signal's magnitude: a steady tone reads as its
// amplitude on every sample, across the guitar's range and beyond, so the
// gate neither chatters within a cycle nor mistakes the phase of a tone for a
// change of level.
TEST(NoiseGateBlock, TheInstantaneousLevelOfASteadyToneIsItsAmplitude)
{
    for (const double f : {60.0, 110.0, 440.0, 1000.0, 4000.0, 15000.0})
    {
        NoiseGateBlock gate;
        const auto length = static_cast<std::size_t>(0.3 * rate);
        float lowest = 1e9f, highest = -1e9f;
        for (std::size_t i = 0; i < length; ++i)
        {
            float x = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * f * i / rate)), y = 0.0f;
            const float* in[] = {&x};
            float* out[] = {&y};
            gate.process(in, out, dsp::BlockProcessInfo{1, rate});
            if (i > length / 2)
            {
                lowest = std::min(lowest, gate.levelDb());
                highest = std::max(highest, gate.levelDb());
            }
        }
        EXPECT_NEAR(lowest, -20.0f, 0.15f) << f << " Hz";
        EXPECT_NEAR(highest, -20.0f, 0.15f) << f << " Hz";
    }
}

// Threshold -40 dB: with the default hysteresis of 3 dB the gate opens on the
// instantaneous level above -38.5 dB and closes once the smoothed level falls
// below -41.5 dB; with hysteresis 0 both are -40 dB. Levels glide over 10 ms so
// that the envelope network's transient plays no part.
TEST(NoiseGateBlock, OpensOnTheInstantaneousLevelAndClosesOnTheSmoothedOneWithHysteresis)
{
    struct Case
    {
        const char* what;
        double hysteresis;
        double first, second; // dB, each held for 0.4 s
        bool openAfterFirst, openAfterSecond;
    };
    const Case cases[] = {
        {"closed, 1 dB above the open threshold: opens", 3, -37.5, -37.5, true, true},
        {"closed, between the thresholds: stays closed", 3, -39.5, -39.5, false, false},
        {"open, then between the thresholds: stays open", 3, -30, -40.5, true, true},
        {"open, then 1 dB below the close threshold: closes", 3, -30, -42.5, true, false},
        {"no hysteresis, closed, just above: opens", 0, -39.5, -39.5, true, true},
        {"no hysteresis, open, then just below: closes", 0, -30, -40.5, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        NoiseGateBlock gate;
        set(gate, "thresh", -40.0);
        set(gate, "hysteresis", c.hysteresis);
        const auto trace = run(gate, tone({{0.0, -200.0}, {0.01, -200.0}, {0.02, c.first}, {0.4, c.first},
                                           {0.41, c.second}, {0.8, c.second}}));
        EXPECT_EQ(trace.open[static_cast<std::size_t>(0.39 * rate)], c.openAfterFirst);
        EXPECT_EQ(trace.open.back(), c.openAfterSecond);
    }
}

// From -120 dB the gain climbs 8.685889 dB per attack time, starting with the
// opening sample, to 0 dB and stays there; the gate never amplifies.
TEST(NoiseGateBlock, TheGainClimbsAtTheAttackRateFromTheOpeningSample)
{
    for (const double attack : {0.0001, 0.0003, 0.005})
    {
        SCOPED_TRACE(attack);
        NoiseGateBlock gate;
        set(gate, "attack", attack);
        set(gate, "releaseMax", 0.01); // reach the floor sooner in the silence
        const auto x = tone({{0.0, -200.0}, {0.5, -200.0}, {0.51, -20.0}, {0.7, -20.0}});
        const auto trace = run(gate, x);
        const std::size_t opened = firstChange(trace.open, 0);
        ASSERT_LT(opened, trace.open.size());
        EXPECT_EQ(trace.gain[opened - 1], NoiseGateBlock::gainFloorDb);

        const double perSample = dbPerNeper / (attack * rate);
        for (std::size_t j = 0; j < 2000 && opened + j < trace.gain.size(); ++j)
            ASSERT_NEAR(trace.gain[opened + j], std::min(0.0, -120.0 + (j + 1) * perSample), 1e-2) << j;
        for (std::size_t i = 0; i < trace.output.size(); ++i)
            ASSERT_LE(std::abs(trace.output[i]), std::abs(x[i])) << i;
    }
}

// When the gate closes, the release follows the speed at which the level was
// falling, bounded by the fast (releaseMin) and slow (releaseMax) rates; in
// silence the gain ends at -120 dB.
TEST(NoiseGateBlock, ReleaseFollowsTheFallingLevelBoundedByTheTwoReleaseTimes)
{
    const double fast = dbPerNeper / (0.05 * rate);
    const double slow = dbPerNeper / (0.3 * rate);
    struct Case
    {
        const char* what;
        double fadeSeconds; // from -20 to -80 dB
        double expectedRate;
    };
    const Case cases[] = {
        {"an abrupt stop releases at the fast rate", 0.001, fast},
        {"a fade of 120 dB/s releases at its own speed", 0.5, 120.0 / rate},
        {"a fade of 20 dB/s releases at the slow rate", 3.0, slow},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        NoiseGateBlock gate;
        set(gate, "thresh", -50.0);
        const auto trace = run(gate, tone({{0.0, -20.0}, {0.3, -20.0}, {0.3 + c.fadeSeconds, -80.0},
                                           {0.3 + c.fadeSeconds + 6.0, -80.0}}));
        const std::size_t opened = firstChange(trace.open, 0);
        const std::size_t closed = firstChange(trace.open, opened);
        ASSERT_LT(closed, trace.open.size());
        const double measured = (trace.gain[closed + 99] - trace.gain[closed + 199]) / 100.0;
        EXPECT_NEAR(measured, c.expectedRate, 0.03 * c.expectedRate);
        EXPECT_EQ(trace.gain.back(), NoiseGateBlock::gainFloorDb);
        EXPECT_FALSE(trace.open.back());
    }
}

TEST(NoiseGateBlock, DescriptorListsTheVisibleParametersWithTheirCurrentValues)
{
    NoiseGateBlock gate;
    set(gate, "thresh", -55.0);
    set(gate, "hysteresis", 9.0); // hidden: accepted, not listed
    const auto d = gate.getDescriptor();
    EXPECT_EQ(d.name, "Noise Gate");
    EXPECT_EQ(d.category, "gate");
    ASSERT_EQ(d.params.size(), 3u);
    EXPECT_EQ(d.params[0].id, "thresh");
    EXPECT_EQ(d.params[1].id, "attack");
    EXPECT_EQ(d.params[2].id, "releaseMin");
    const auto& thresh = std::get<dsp::NumberSpec>(d.params[0].spec);
    EXPECT_EQ(thresh.defaultValue, -55.0);
    EXPECT_EQ(thresh.min, -90.0);
    EXPECT_EQ(thresh.unit, dsp::unitDb);
    EXPECT_EQ(std::get<dsp::NumberSpec>(d.params[2].spec).defaultValue, 0.05f);
}

} // namespace noiseGateBlockTest

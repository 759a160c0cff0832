// The photo-cell vibrato's laws, measured from a steady tone: the phase the
// four stages give it at rest follows the lamp's resting glow and the cell's
// resistance; a slow LFO sweeps the phase between the resting values of its
// extremes, bending the pitch as the phase moves; a fast one meets the lamp's
// inertia.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

namespace univibeBlockTest
{
using namespace effectTest;

namespace
{
constexpr double toneFrequency = 500.0; // 96 samples a period

// The lamp's glow at rest for a drive: where heating, 800 d^2 / (10 (q^0.25 + 1))
// with q = glow / 4, equals the leak, 18.5 (glow - 1e-5).
double restingGlow(double drive)
{
    const auto change = [drive](double glow)
    { return 800.0 * drive * drive / (10.0 * (std::pow(glow / 4.0, 0.25) + 1.0)) + 18.5 * (1e-5 - glow); };
    double low = 1e-5, high = 1e4;
    for (int i = 0; i < 200; ++i)
    {
        const double mid = 0.5 * (low + high);
        (change(mid) > 0.0 ? low : high) = mid;
    }
    return low;
}

// Phase (radians, unwrapped, 0 ... -4 pi) of the four stages at the tone for a glow.
double chainPhase(double glow)
{
    const double resistance = (1e6 - 100.0) / (glow + 1.0) + 100.0;
    const auto z1 = std::polar(1.0, -2.0 * pi * toneFrequency / fs);
    double phase = 0.0;
    for (const double capacitor : {15e-9, 220e-9, 470e-12, 4.7e-9})
    {
        const double fc = 1.0 / (2.0 * pi * resistance * capacitor);
        const double t = std::tan(pi * std::min(fc / fs, 0.49));
        const double a = (t - 1.0) / (t + 1.0);
        phase += std::arg((a + z1) / (1.0 + a * z1));
    }
    return phase;
}

double restingPhase(double drive)
{
    return chainPhase(restingGlow(std::max(0.0, drive)));
}

double wrapped(double phase)
{
    return std::remainder(phase, 2.0 * pi);
}

// The wet signal for a tone into both channels.
Signal vibe(double rate, double intensity, double bias, std::size_t n)
{
    const auto block = makeBlock(type::univibe);
    set(*block, "rate", rate);
    set(*block, "intensity", intensity);
    set(*block, "bias", bias);
    set(*block, "mix", 1.0);
    const Signal x = tone(toneFrequency, n);
    const Channels out = run(*block, {x, x});
    EXPECT_EQ(out[0], out[1]); // one wet signal for both channels
    return out[0];
}

// The phase track, unwrapped along time.
std::vector<double> unwrappedPhase(const Signal& y)
{
    auto phase = tonePhase(y, toneFrequency);
    for (std::size_t i = 1; i < phase.size(); ++i)
        phase[i] = phase[i - 1] + wrapped(phase[i] - phase[i - 1]);
    return phase;
}
} // namespace

TEST(Univibe, AtRestThePhaseFollowsTheLampGlowAndTheCell)
{
    // Rate 0 holds the LFO at phase 0, so the drive is bias + 0.7.
    for (const double bias : {-1.0, -0.5, 0.0, 0.5, 1.0})
    {
        SCOPED_TRACE(bias);
        const Signal y = vibe(0.0, 1.0, bias, 96000);
        const double measured = tonePhase(y, toneFrequency, 9600)[90000];
        EXPECT_NEAR(wrapped(measured - restingPhase(bias + 0.7)), 0.0, 0.01)
            << "glow " << restingGlow(std::max(0.0, bias + 0.7));
        EXPECT_NEAR(rms(slice(y, 48000, 96000)), 0.5 / std::sqrt(2.0), 1e-3) << "every stage passes at unity";
    }
}

TEST(Univibe, ASlowLfoSweepsThePhaseBetweenTheRestingValuesOfItsExtremesAndBendsThePitch)
{
    struct Case
    {
        double intensity;
        double bias;
    };
    for (const Case c : {Case{0.5, 0.0}, Case{1.0, 0.5}, Case{0.3, -0.2}})
    {
        SCOPED_TRACE(testing::Message() << "intensity " << c.intensity << ", bias " << c.bias);
        const double rate = 0.25;
        const auto turn = static_cast<std::size_t>(fs / rate);
        const Signal y = vibe(rate, c.intensity, c.bias, 2 * turn + 1000);
        const auto phase = unwrappedPhase(y);
        const Swing s = measureSwing(phase, turn, 2 * turn);

        const double brightest = restingPhase(c.bias + 0.7 + c.intensity);
        const double darkest = restingPhase(c.bias + 0.7 - c.intensity);
        EXPECT_NEAR(s.highest - s.lowest, std::abs(brightest - darkest), 0.03);

        // The pitch bend of a phase that follows the drive: (d phase / dt) / 2 pi.
        double up = 0.0, down = 0.0;
        const double dt = 1.0 / fs;
        for (std::size_t k = 0; k < turn; k += 10)
        {
            const double t = double(k) * dt;
            const auto at = [&](double time)
            { return restingPhase(c.intensity * std::sin(2.0 * pi * rate * time) + c.bias + 0.7); };
            const double bend = (at(t + 48.0 * dt) - at(t - 48.0 * dt)) / (96.0 * dt) / (2.0 * pi);
            up = std::max(up, 1200.0 * std::log2(1.0 + bend / toneFrequency));
            down = std::min(down, 1200.0 * std::log2(1.0 + bend / toneFrequency));
        }
        const auto pitch = periodCents(y, toneFrequency, turn, 2 * turn);
        EXPECT_NEAR(*std::max_element(pitch.begin(), pitch.end()), up, 0.1 * up + 0.05);
        EXPECT_NEAR(*std::min_element(pitch.begin(), pitch.end()), down, 0.1 * std::abs(down) + 0.05);
    }
}

TEST(Univibe, TheLfoRunsAtItsRate)
{
    for (const double rate : {0.75, 2.0, 5.0})
    {
        SCOPED_TRACE(rate);
        const auto turn = static_cast<std::size_t>(fs / rate);
        const Signal y = vibe(rate, 0.5, 0.0, 48000 + 4 * turn + 1000);
        const Swing s = measureSwing(unwrappedPhase(y), 48000, 48000 + 4 * turn);
        EXPECT_NEAR(s.period, fs / rate, 0.005 * fs / rate);
    }
    // Intensity 0: once the lamp has settled, nothing moves.
    const Signal still = vibe(5.0, 0.0, 0.0, 97000);
    const Swing s = measureSwing(unwrappedPhase(still), 48000, 96000);
    EXPECT_LT(s.highest - s.lowest, 1e-3);
}

TEST(Univibe, AFastLfoMeetsTheLampsInertiaAndBendsThePitchMoreUpThanDown)
{
    // The lamp heats quickly and cools slowly: at 5 Hz it cannot follow the
    // drive all the way, and the phase falls back more slowly than it rises.
    struct Sweep
    {
        double swing;
        double upOverDown;
    };
    const auto sweep = [](double rate)
    {
        const auto turn = static_cast<std::size_t>(fs / rate);
        const Signal y = vibe(rate, 1.0, 0.0, 96000 + 2 * turn + 1000);
        const Swing s = measureSwing(unwrappedPhase(y), 96000, 96000 + 2 * turn);
        const auto pitch = periodCents(y, toneFrequency, 96000, 96000 + 2 * turn);
        return Sweep{s.highest - s.lowest, *std::max_element(pitch.begin(), pitch.end()) /
                                               -*std::min_element(pitch.begin(), pitch.end())};
    };
    const Sweep slow = sweep(0.25), fast = sweep(5.0);
    EXPECT_LT(fast.swing, 0.98 * slow.swing);
    EXPECT_GT(fast.upOverDown, 1.5 * slow.upOverDown);
}

} // namespace univibeBlockTest

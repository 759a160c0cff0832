// The phasers' laws, measured from their output: with the LFO frozen at a
// chosen point, the response to an impulse has its notches where the allpass
// chain turns the phase by an odd multiple of pi, and matches the chain's
// response with its feedback; the notches move between the LFO's extremes,
// and the LFO runs at its rate.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

#include <functional>

namespace phaserBlocksTest
{
using namespace effectTest;

namespace
{
constexpr int order = 15; // 32768-point spectra: 1.46 Hz per bin

using Complex = std::complex<double>;

// Phase of the first-order allpass (a + z^-1) / (1 + a z^-1) at theta,
// continuous from 0 (theta 0) to -2 pi (theta 2 pi).
double allpassPhase(double a, double theta)
{
    return -theta + 2.0 * std::atan2(a * std::sin(theta), 1.0 + a * std::cos(theta));
}

Complex allpass(double a, double theta)
{
    const Complex z1 = std::polar(1.0, -theta);
    return (a + z1) / (1.0 + a * z1);
}

// Frequencies (Hz) where a phase law phi(w), falling steadily from 0, crosses
// each of the targets (radians), found by bisection.
std::vector<double> crossings(const std::function<double(double)>& phi, const std::vector<double>& targets)
{
    std::vector<double> found;
    for (const double target : targets)
    {
        double low = 1e-9, high = pi - 1e-9;
        for (int i = 0; i < 100; ++i)
        {
            const double mid = 0.5 * (low + high);
            (phi(mid) > target ? low : high) = mid;
        }
        found.push_back(0.5 * (low + high) * fs / (2.0 * pi));
    }
    return found;
}

// The block's response to an impulse once its coefficient has settled, as a
// magnitude spectrum. The LFO is first run to the given point of its turn
// (at 1 Hz, or for the four-stage phaser at a rate whose step is exact in
// float), then frozen.
std::vector<float> frozenResponse(BlockInstanceWrapper& block, std::size_t lfoSamples, double lfoRate)
{
    const std::size_t settle = 30000;
    set(block, "rate", lfoRate);
    run(block, {Signal(lfoSamples, 0.0f)});
    set(block, "rate", 0.0);
    const auto out = run(block, {impulse(settle + (std::size_t{1} << order), settle)});
    return magnitudeSpectrum(slice(out[0], settle, out[0].size()), order);
}

void expectNotches(const std::vector<float>& measured, const std::vector<double>& expected,
                   double depthDb = 30.0)
{
    const auto found = notches(measured, order, depthDb);
    ASSERT_EQ(found.size(), expected.size()) << testing::PrintToString(found);
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_NEAR(found[i], expected[i], std::max(3.0, 0.003 * expected[i])) << "notch " << i;
}

void expectResponse(const std::vector<float>& measured, const std::function<Complex(double)>& law)
{
    for (std::size_t bin = 14; bin < measured.size() - 700; bin += 7)
    {
        const double expected = std::abs(law(2.0 * pi * binFrequency(bin, order) / fs));
        ASSERT_NEAR(measured[bin], expected, 1e-3 + 0.01 * expected) << binFrequency(bin, order) << " Hz";
    }
}
} // namespace

//==============================================================================
TEST(StompPhaser, NotchesAndResponseAtFrozenLfoPointsFollowTheAllpassChain)
{
    struct Case
    {
        const char* what;
        double depth;
        double offset;
        double lfo; // sin of the frozen LFO phase: 0, 1 or -1
        bool negK;
        bool negPolarity;
        double feedback;
    };
    const Case cases[] = {
        {"centre", 0.2, 0.5, 0.0, false, false, 0.0},
        {"swept up", 0.2, 0.5, 1.0, false, false, 0.0},
        {"swept down", 0.2, 0.5, -1.0, false, false, 0.0},
        {"full depth, top", 1.0, 0.0, 1.0, false, false, 0.0},
        {"deep, bottom", 0.8, 0.2, -1.0, false, false, 0.0},
        {"negK at depth 0: -offset", 0.0, 0.5, 0.0, true, false, 0.0},
        {"negative polarity", 0.2, 0.5, 0.0, false, true, 0.0},
        {"feedback", 0.2, 0.5, 0.0, false, false, 0.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto block = makeBlock(type::stompPhaser);
        set(*block, "depth", c.depth);
        set(*block, "offset", c.offset);
        set(*block, "feedback", c.feedback);
        set(*block, "mix", 0.5);
        setToggle(*block, "negK", c.negK);
        setToggle(*block, "negPolarity", c.negPolarity);
        const std::size_t lfoSamples = c.lfo > 0.0 ? 12000 : (c.lfo < 0.0 ? 36000 : 0);
        const auto measured = frozenResponse(*block, lfoSamples, 1.0);

        const double k = (c.negK ? -1.0 : 1.0) * ((1.0 - c.depth) * c.offset + 0.99 * c.depth * c.lfo);
        const double wet = c.negPolarity ? -0.5 : 0.5;
        // Four sections in z^2, a loop of 0.99 x feedback through one sample's delay.
        expectResponse(measured,
                       [&](double w)
                       {
                           const Complex chain = std::pow(allpass(k, 2.0 * w), 4);
                           const Complex loop = 0.99 * c.feedback * std::polar(1.0, -w) * chain;
                           return 0.5 + wet * chain / (1.0 - loop);
                       });
        // Notches where the chain turns the phase by an odd multiple of pi
        // (an even one with the polarity inverted), four below Nyquist.
        const auto phi = [&](double w) { return 4.0 * allpassPhase(k, 2.0 * w); };
        const std::vector<double> turns = c.negPolarity ? std::vector<double>{-2 * pi, -4 * pi, -6 * pi}
                                                        : std::vector<double>{-pi, -3 * pi, -5 * pi, -7 * pi};
        if (c.feedback == 0.0)
            expectNotches(measured, crossings(phi, turns));
    }
}

TEST(StompPhaser, TheLfoSweepsAToneAtItsRate)
{
    for (const double rate : {0.5, 3.0, 10.0})
    {
        SCOPED_TRACE(rate);
        const auto block = makeBlock(type::stompPhaser);
        set(*block, "rate", rate);
        set(*block, "depth", 0.6);
        set(*block, "mix", 1.0);
        const auto turn = static_cast<std::size_t>(fs / rate);
        const auto y = run(*block, {tone(1000.0, 24000 + 3 * turn + 1000)})[0];
        auto phase = tonePhase(y, 1000.0);
        for (std::size_t i = 1; i < phase.size(); ++i)
            phase[i] = phase[i - 1] + std::remainder(phase[i] - phase[i - 1], 2.0 * pi);
        const Swing s = measureSwing(phase, 24000, 24000 + 3 * turn);
        EXPECT_NEAR(s.period, fs / rate, 0.005 * fs / rate);
        EXPECT_GT(s.highest - s.lowest, 1.0);
    }
}

//==============================================================================
namespace
{
// The four-stage phaser's stage coefficient at a position of its triangle
// (0 ... 1): the shared resistance against 47 nF.
double phase90Coefficient(double position)
{
    const double conductance = (1.0 - position) / 1e6 + position / 2200.0;
    const double resistance = 1.0 / (conductance + 4.1666666e-5);
    const double fc = 1.0 / (2.0 * pi * resistance * 47e-9);
    const double t = std::tan(pi * std::min(fc / fs, 0.49));
    return (t - 1.0) / (t + 1.0);
}

// 48000 / 65536 Hz: a triangle step of exactly 2^-16, so whole quarter turns
// land exactly on the triangle's corners.
constexpr double exactRate = 48000.0 / 65536.0;
} // namespace

TEST(Phase90, NotchesAndResponseAtTheTrianglesCornersFollowTheFourStages)
{
    struct Case
    {
        const char* what;
        std::size_t lfoSamples; // run at exactRate before freezing
        double position;        // 0.5 v + 0.5 of the triangle v there
        double feedback;
    };
    const Case cases[] = {
        {"start of the turn", 0, 0.5, 0.0},
        {"top corner", 16384, 1.0, 0.0},
        {"bottom corner", 49152, 0.0, 0.0},
        {"full feedback", 0, 0.5, 1.0},
        {"full feedback, top corner", 16384, 1.0, 1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto block = makeBlock(type::phase90);
        set(*block, "feedback", c.feedback);
        set(*block, "mix", 0.5);
        const auto measured = frozenResponse(*block, c.lfoSamples, exactRate);

        const double a = phase90Coefficient(c.position);
        const double g = 0.95 * c.feedback;
        // The loop feeds the last stage's previous output into the second stage.
        expectResponse(measured,
                       [&](double w)
                       {
                           const Complex stage = allpass(a, w);
                           const Complex chain = std::pow(stage, 4);
                           return 0.5 + 0.5 * chain / (1.0 - g * std::polar(1.0, -w) * std::pow(stage, 3));
                       });
        if (c.feedback == 0.0)
            expectNotches(measured,
                          crossings([&](double w) { return 4.0 * allpassPhase(a, w); }, {-pi, -3 * pi}));
    }
}

TEST(Phase90, TheTriangleSweepsAToneAtItsRate)
{
    for (const double rate : {0.75, 2.0, 5.0})
    {
        SCOPED_TRACE(rate);
        const auto block = makeBlock(type::phase90);
        set(*block, "rate", rate);
        set(*block, "mix", 1.0);
        const auto turn = static_cast<std::size_t>(fs / rate);
        const Signal x = tone(1000.0, 3 * turn + 1000);
        const auto y = run(*block, {x, x})[0];
        auto phase = tonePhase(y, 1000.0);
        for (std::size_t i = 1; i < phase.size(); ++i)
            phase[i] = phase[i - 1] + std::remainder(phase[i] - phase[i - 1], 2.0 * pi);
        const Swing s = measureSwing(phase, 100, 3 * turn);
        EXPECT_NEAR(s.period, fs / rate, 0.005 * fs / rate);
        // Between the phases of the two corners.
        const auto chainPhase = [](double position)
        { return 4.0 * allpassPhase(phase90Coefficient(position), 2.0 * pi * 1000.0 / fs); };
        EXPECT_NEAR(s.highest - s.lowest, chainPhase(1.0) - chainPhase(0.0), 0.05);
    }
}

} // namespace phaserBlocksTest

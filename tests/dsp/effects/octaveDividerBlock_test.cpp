// The octave divider's laws, measured from the spectrum of its output: a tone
// in gives its strongest component an octave below, nothing two octaves
// below; the output low-pass shapes that signal as a second-order
// Butterworth section does; a crossing threshold above the envelope stops the
// division.

#include "dsp/effects/effectMeasurements.h"

#include <gtest/gtest.h>

namespace octaveDividerBlockTest
{
using namespace effectTest;

namespace
{
constexpr float amplitude = 0.5f;
constexpr int order = 15;

// The wet output for a second of a tone, and its last 32768 samples, Hann-windowed.
struct Divided
{
    Signal tail;
    std::vector<float> spectrum;
};

Divided divide(double frequency, double filter, double hysteresis = 1.0)
{
    const auto block = makeBlock(type::octaveDivider);
    set(*block, "mix", 1.0);
    set(*block, "filterFreq", filter);
    set(*block, "hyst", hysteresis);
    const auto y = run(*block, {tone(frequency, 48000 + 32768, amplitude)})[0];
    Divided d{slice(y, 48000, y.size()), {}};
    Signal windowed = d.tail;
    for (std::size_t i = 0; i < windowed.size(); ++i)
        windowed[i] *=
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * double(i) / double(windowed.size())));
    d.spectrum = magnitudeSpectrum(windowed, order);
    return d;
}

double strongestFrequency(const std::vector<float>& spectrum)
{
    const auto peak = std::max_element(spectrum.begin() + 1, spectrum.end());
    return binFrequency(static_cast<std::size_t>(peak - spectrum.begin()), order);
}

// |H| of the second-order Butterworth low-pass at corner fc (bilinear, prewarped).
double butterworth(double f, double fc)
{
    const double k = std::tan(pi * fc / fs);
    const auto z1 = std::polar(1.0, -2.0 * pi * f / fs);
    const double n = 1.0 / (1.0 + k / 0.707 + k * k);
    const double b0 = k * k * n, a1 = 2.0 * (k * k - 1.0) * n, a2 = (1.0 - k / 0.707 + k * k) * n;
    return std::abs(b0 * (1.0 + z1) * (1.0 + z1) / (1.0 + a1 * z1 + a2 * z1 * z1));
}
} // namespace

TEST(OctaveDivider, AToneComesOutStrongestAnOctaveBelow)
{
    struct Case
    {
        double frequency;
        double filter;
    };
    // 220 Hz at the default filter, then low E, A and a higher A with the
    // filter opened above the sub-octave.
    for (const Case c : {Case{220.0, 250.0}, Case{82.41, 250.0}, Case{110.0, 250.0}, Case{440.0, 500.0}})
    {
        SCOPED_TRACE(c.frequency);
        const Divided d = divide(c.frequency, c.filter);
        EXPECT_NEAR(strongestFrequency(d.spectrum), c.frequency / 2.0, 2.0 * fs / (1 << order));
        const double sub = amplitudeAt(d.tail, c.frequency / 2.0);
        EXPECT_GT(sub, 0.35 * amplitude) << "the octave below is strong";
        EXPECT_GT(sub, amplitudeAt(d.tail, c.frequency)) << "and stronger than the tone itself";
        EXPECT_LT(amplitudeAt(d.tail, c.frequency / 4.0), 0.01 * amplitude) << "nothing two octaves below";
    }
}

TEST(OctaveDivider, TheOutputLowPassShapesTheDividedSignalAsAButterworthSection)
{
    // The sign pattern depends on the detector alone, so two filter settings
    // see the same signal before their low-pass.
    const Divided open = divide(220.0, 10000.0);
    for (const double filter : {100.0, 250.0, 1000.0})
    {
        SCOPED_TRACE(filter);
        const Divided shaped = divide(220.0, filter);
        for (const double f : {110.0, 220.0, 330.0, 550.0})
        {
            const double measured = amplitudeAt(shaped.tail, f) / amplitudeAt(open.tail, f);
            const double law = butterworth(f, filter) / butterworth(f, 10000.0);
            EXPECT_NEAR(20.0 * std::log10(measured), 20.0 * std::log10(law), 0.3) << f << " Hz";
        }
    }
}

TEST(OctaveDivider, ACrossingThresholdAboveTheEnvelopeStopsTheDivision)
{
    // The filtered tone never rises to twice its own envelope: after the
    // first few crossings of the attack, the sign holds.
    const Divided held = divide(220.0, 1000.0, 2.0);
    EXPECT_LT(amplitudeAt(held.tail, 110.0), 0.01 * amplitude);
    EXPECT_GT(amplitudeAt(held.tail, 220.0), 0.5 * amplitude);
    // Silence: no crossing, no count, and nothing comes out.
    const auto block = makeBlock(type::octaveDivider);
    set(*block, "mix", 1.0);
    EXPECT_EQ(energy(run(*block, {Signal(10000, 0.0f)})[0], 0, 10000), 0.0);
}

} // namespace octaveDividerBlockTest

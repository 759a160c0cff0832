/*
 * Turns knob settings and sample rates into the coefficients that the per-sample methods in the
 * header run with. ToneStack::update designs five filters and publishes them as one set, which
 * pullCoefficients later installs in the stages. SpeakerCompression's two prepare methods write
 * their members directly, with no buffer between, so neither may overlap processSample.
 */
#include "dsp/amp/toneStack.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
bool usableRate(double sampleRate)
{
    return std::isfinite(sampleRate) && sampleRate > 0.0;
}

// Knob 0 ... 1 to -6 ... +6 dB.
float knobGainDb(float knob)
{
    // std::clamp would pass a NaN through, so non-finite knobs are replaced first, by the flat
    // middle position.
    const float k = std::isfinite(knob) ? std::clamp(knob, 0.0f, 1.0f) : 0.5f;
    // For example, 0.75 gives (1.5 - 1) * 6 = +3 dB.
    return (k * 2.0f - 1.0f) * 6.0f;
}

bool finite(const Biquad& section)
{
    return std::isfinite(section.s1) && std::isfinite(section.s2);
}
} // namespace

void ToneStack::update(double sampleRate)
{
    if (!usableRate(sampleRate))
        return;
    // The design functions take frequency as a fraction of the sample rate: 750 Hz at 48000 Hz is
    // 0.015625.
    const auto f = [sampleRate](double hz) { return static_cast<float>(hz / sampleRate); };
    // The order here is the order of processing, since entry i goes to stages[i].
    pending.write({
        designLowShelfFilter(f(150.0), knobGainDb(lowShelf)),
        designLowShelfFilter(f(300.0), knobGainDb(bass)),
        designPeakFilter(f(750.0), 0.707f, knobGainDb(middle)),
        designHighShelfFilter(f(2000.0), knobGainDb(treble)),
        designPeakFilter(f(20000.0), 0.03f, knobGainDb(presence)),
    });
}

void ToneStack::pullCoefficients()
{
    if (pending.hasNewValue())
    {
        const Coefficients& next = pending.read();
        for (std::size_t i = 0; i < stages.size(); ++i)
            stages[i].c = next[i];
    }
    // Runs even without new coefficients, because a NaN in a recursive state would otherwise feed
    // itself forever. Only the affected stage loses its state.
    for (auto& stage : stages)
        if (!finite(stage))
            stage.s1 = stage.s2 = 0.0f;
}

void SpeakerCompression::prepareHighPassAndSmoother(double sampleRate)
{
    if (!usableRate(sampleRate))
        return;
    // Second-order Butterworth high-pass at 100 Hz (Q 0.707).
    const double k = std::tan(100.0 / sampleRate * std::numbers::pi);
    const double norm = 1.0 / (k / 0.707 + 1.0 + k * k);
    // The first three sum to zero, so a constant input leaves no steady output.
    highPass.c = {static_cast<float>(norm), static_cast<float>(-2.0 * norm), static_cast<float>(norm),
                  static_cast<float>(2.0 * (k * k - 1.0) * norm),
                  static_cast<float>((1.0 - k / 0.707 + k * k) * norm)};
    // One-pole low-pass at 600 Hz. expm1 keeps the small coefficient exact.
    smootherCoefficient = static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * 600.0 / sampleRate));
}

void SpeakerCompression::prepare(double sampleRate)
{
    if (usableRate(sampleRate))
    {
        coefficientFast = static_cast<float>(-std::expm1(-1.0 / (sampleRate * timeConstantFast)));
        coefficientSlow = static_cast<float>(-std::expm1(-1.0 / (sampleRate * timeConstantSlow)));
    }

    const float amount = amountDb.load(std::memory_order_relaxed);
    // The negated comparison also catches NaN. An infinite amount turns compression off instead of
    // being limited to 60 dB.
    if (!(amount > 0.001f) || !std::isfinite(amount))
        compressionFactor = 0.0f;
    else
    {
        // Beyond 60 dB the factor would overflow a float, and 0 times infinity
        // in the gain law is not a number.
        const double d = std::pow(10.0, -std::min(static_cast<double>(amount), 60.0) / 20.0);
        const double r = std::pow(10.0, static_cast<double>(referenceDb) / 20.0);
        // Solves d = 1 / (k * d * r * r + 1) for k. With 3 dB and -7.5 dB, d is about 0.708 and r
        // * r about 0.178, giving k of about 3.28.
        compressionFactor = static_cast<float>((1.0 - d) / (r * r * d * d));
    }

    // The states feed one another from smoother to slow envelope, so one bad value clears them
    // all.
    if (!std::isfinite(envelopeFast) || !std::isfinite(envelopeSlow) || !std::isfinite(smootherState) ||
        !finite(highPass))
        envelopeFast = envelopeSlow = smootherState = highPass.s1 = highPass.s2 = 0.0f;
}

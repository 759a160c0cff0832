/*
 * Computes peak and shelf coefficients by the bilinear transform and implements the control and
 * block parts of the gliding section. Each design rejects non-finite arguments, gets its clamped
 * frequency and gain from terms(), builds a boost polynomial and a flat one, and leaves it to
 * fromPolynomials() to decide which is the numerator. For the gliding section, setTarget() only
 * queues a set; it takes effect once pullTarget() runs.
 */
#include "dsp/filters/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr float sqrt2 = 1.4142135f;

// A boost is numerator / denominator; the cut of the same size swaps them,
// which makes it the exact inverse. Either way the result is normalised so
// that the leading denominator coefficient is 1.
BiquadCoefficients fromPolynomials(const float (&boost)[3], const float (&flat)[3], float gainDb)
{
    const auto& num = gainDb >= 0.0f ? boost : flat;
    const auto& den = gainDb >= 0.0f ? flat : boost;
    // Every den[0] passed in is at least 1, because k >= 0 and v >= 1, so the division cannot hit
    // zero.
    return {num[0] / den[0], num[1] / den[0], num[2] / den[0], den[1] / den[0], den[2] / den[0]};
}

struct DesignTerms
{
    float k; // tan(pi f), the pre-warped frequency
    float v; // linear size of the gain, >= 1
};

bool usable(float f, float q, float gainDb)
{
    // Tested before any clamping, since std::clamp would let a NaN through.
    return std::isfinite(f) && std::isfinite(q) && std::isfinite(gainDb);
}

DesignTerms terms(float f, float gainDb)
{
    const float clampedF = std::clamp(f, 0.0f, 0.49f);
    const float clampedGain = std::clamp(gainDb, -120.0f, 120.0f);
    // The sign of the gain is dropped here and handled in fromPolynomials: 6 dB and -6 dB both
    // give v of about 1.995.
    return {std::tan(std::numbers::pi_v<float> * clampedF), std::pow(10.0f, std::abs(clampedGain) / 20.0f)};
}
} // namespace

BiquadCoefficients designPeakFilter(float f, float q, float gainDb)
{
    if (!usable(f, q, gainDb))
        return {};
    const auto [k, v] = terms(f, gainDb);
    const float scaledQ = std::max(q, 0.001f) * sqrt2;
    const float k2 = k * k;
    const float p = 1.0f + k / scaledQ + k2;
    const float m = 1.0f - k / scaledQ + k2;
    // v scales only the k / scaledQ term, which is all that remains at the centre frequency, so
    // the gain there is v; at 0 Hz and Nyquist the term cancels.
    const float pv = 1.0f + v * k / scaledQ + k2;
    const float mv = 1.0f - v * k / scaledQ + k2;
    const float mid = 2.0f * (k2 - 1.0f);
    return fromPolynomials({pv, mid, mv}, {p, mid, m}, gainDb);
}

BiquadCoefficients designLowShelfFilter(float f, float gainDb)
{
    if (!usable(f, 1.0f, gainDb))
        return {};
    const auto [k, v] = terms(f, gainDb);
    const float k2 = k * k;
    // At 0 dB v is 1 and root equals sqrt 2, so both polynomials agree. At 0 Hz they sum to 4 v k2
    // and 4 k2, a gain of v.
    const float root = std::sqrt(2.0f * v);
    const float d = 1.0f + sqrt2 * k + k2;
    const float e = 1.0f - sqrt2 * k + k2;
    const float dv = 1.0f + root * k + v * k2;
    const float ev = 1.0f - root * k + v * k2;
    return fromPolynomials({dv, 2.0f * (v * k2 - 1.0f), ev}, {d, 2.0f * (k2 - 1.0f), e}, gainDb);
}

BiquadCoefficients designHighShelfFilter(float f, float gainDb)
{
    if (!usable(f, 1.0f, gainDb))
        return {};
    const auto [k, v] = terms(f, gainDb);
    const float k2 = k * k;
    const float root = std::sqrt(2.0f * v);
    const float d = 1.0f + sqrt2 * k + k2;
    const float e = 1.0f - sqrt2 * k + k2;
    // Here v sits on the constant term instead of k2, which moves the gain to Nyquist: 4 v against
    // 4.
    const float hv = v + root * k + k2;
    const float gv = v - root * k + k2;
    return fromPolynomials({hv, 2.0f * (k2 - v), gv}, {d, 2.0f * (k2 - 1.0f), e}, gainDb);
}

void SmoothedBiquad::setAlpha(float newAlpha)
{
    // An alpha of 0 freezes the coefficients, 1 jumps to the target within one sample.
    alpha = std::isfinite(newAlpha) ? std::clamp(newAlpha, 0.0f, 1.0f) : 0.0f;
}

void SmoothedBiquad::setTarget(const BiquadCoefficients& newTarget)
{
    pending.write(newTarget);
}

void SmoothedBiquad::pullTarget()
{
    if (pending.hasNewValue())
        target = pending.read();
}

void SmoothedBiquad::process(float* samples, int numSamples)
{
    // Pulled once per buffer, so a target set during the loop waits for the next call.
    pullTarget();
    for (int i = 0; i < numSamples; ++i)
        samples[i] = processSample(samples[i]);
}

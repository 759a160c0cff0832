/*
 * Turns a normalised corner frequency into low- and high-pass coefficients. The four second-order
 * designs share sectionTerms(), which clamps the arguments and computes the common denominator in
 * double; they differ in numerator, lowest frequency and final precision. The four-pole design
 * instead places its poles directly from the corner. Each design tests for non-finite arguments
 * before clamping and then returns the default coefficients.
 */
#include "dsp/filters/butterworth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr double lowestF = 2e-4;
constexpr double lowestDoubleF = 1e-6;
constexpr double lowestFourPoleF = 0.01;
constexpr double highestF = 0.49;

bool usable(float f, float q)
{
    return std::isfinite(f) && std::isfinite(q);
}

struct SectionTerms
{
    double k2; // K^2, K = tan(pi f)
    double n;  // 1 / (1 + K / q + K^2)
    double a1;
    double a2;
};

// Computed in double and rounded once: at the lowest corners 1 + a1 + a2
// (4 K^2 n) is only a few float steps above 0.
SectionTerms sectionTerms(double f, double q, double lowest = lowestF)
{
    // For f = 0.25 and q = 0.707, k is 1, n about 0.293, a1 about 0 and a2 about 0.172. The
    // low-pass b0 is then 0.293, and its numerator sum of 1.172 equals 1 + a1 + a2, hence unity
    // gain at 0 Hz.
    const double k = std::tan(std::numbers::pi * std::clamp(f, lowest, highestF));
    const double quality = std::clamp(static_cast<double>(q), 0.1, 10.0);
    const double k2 = k * k;
    const double n = 1.0 / (1.0 + k / quality + k2);
    return {k2, n, 2.0 * (k2 - 1.0) * n, (1.0 - k / quality + k2) * n};
}
} // namespace

BiquadCoefficients designButterworthLowPass(float f, float q)
{
    if (!usable(f, q))
        return {};
    const auto t = sectionTerms(f, q);
    const double b0 = t.k2 * t.n;
    return {static_cast<float>(b0), static_cast<float>(2.0 * b0), static_cast<float>(b0),
            static_cast<float>(t.a1), static_cast<float>(t.a2)};
}

BiquadCoefficients designButterworthHighPass(float f, float q)
{
    if (!usable(f, q))
        return {};
    const auto t = sectionTerms(f, q);
    return {static_cast<float>(t.n), static_cast<float>(-2.0 * t.n), static_cast<float>(t.n),
            static_cast<float>(t.a1), static_cast<float>(t.a2)};
}

DoubleBiquadCoefficients designButterworthLowPassDouble(double f, double q)
{
    if (!std::isfinite(f) || !std::isfinite(q))
        return {};
    // Double coefficients keep the poles inside the unit circle at far lower corners, so the lower
    // limit replaces the default one.
    const auto t = sectionTerms(f, q, lowestDoubleF);
    const double b0 = t.k2 * t.n;
    return {b0, 2.0 * b0, b0, t.a1, t.a2};
}

DoubleBiquadCoefficients designButterworthHighPassDouble(double f, double q)
{
    if (!std::isfinite(f) || !std::isfinite(q))
        return {};
    const auto t = sectionTerms(f, q, lowestDoubleF);
    return {t.n, -2.0 * t.n, t.n, t.a1, t.a2};
}

FourPoleCoefficients designFourPoleLowPass(float f)
{
    if (!std::isfinite(f))
        return {};
    // The corner in radians per sample, about 1.571 for f = 0.25.
    const double w = 2.0 * std::numbers::pi * std::clamp(static_cast<double>(f), lowestFourPoleF, highestF);
    // Two conjugate pole pairs, at s = w (-0.9238 +- 0.3827 j) and w (-0.3827 +- 0.9238 j).
    const double pairA = 2.0 * std::exp(-0.9238 * w) * std::cos(0.3827 * w);
    // The squared pole magnitude. Each pair contributes the factor 1 - pair z^-1 + radius z^-2.
    const double radiusA = std::exp(-2.0 * 0.9238 * w);
    const double pairB = 2.0 * std::exp(-0.3827 * w) * std::cos(0.9238 * w);
    const double radiusB = std::exp(-2.0 * 0.3827 * w);
    // c1 to c4 are the product of both factors with the signs flipped, because the past outputs
    // are added in processSample.
    const double c1 = pairA + pairB;
    const double c2 = -(pairA * pairB + radiusA + radiusB);
    const double c3 = pairA * radiusB + pairB * radiusA;
    const double c4 = -radiusA * radiusB;
    // c0 is what the feedback terms leave of 1, so a constant input settles at its own value.
    return {static_cast<float>(1.0 - c1 - c2 - c3 - c4), static_cast<float>(c1), static_cast<float>(c2),
            static_cast<float>(c3), static_cast<float>(c4)};
}

bool FourPoleLowPass::hasFiniteState() const
{
    // All four outputs feed back, so a single non-finite one would spread to the following
    // samples.
    return std::isfinite(y1) && std::isfinite(y2) && std::isfinite(y3) && std::isfinite(y4);
}

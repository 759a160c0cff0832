#pragma once

// Second-order filter sections shared by the equaliser, the delays, the cabinet
// and the amplifier tone stack: one coefficient set, three equaliser designs
// and a section whose coefficients glide towards new targets so that parameter
// changes do not click. All arithmetic is in 32-bit floats.
//
// Frequencies reach the designs normalised: the frequency in Hz divided by the
// sample rate (cycles per sample).

#include "core/tripleBuffer.h"

#include <cmath>

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]; the leading
// denominator coefficient is 1 and not stored. The default is the identity.
struct BiquadCoefficients
{
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;

    friend bool operator==(const BiquadCoefficients&, const BiquadCoefficients&) = default;
};

// The designs. A cut (gainDb < 0) is the exact inverse of the boost of the same
// size, and 0 dB gives a flat section (numerator equal to denominator).
// Edges: f is taken within [0, 0.49] (a section at or beyond half the rate
// would be unstable), q below 0.001 as 0.001, gainDb within [-120, 120], and
// any non-finite argument gives the identity, so no input makes a section
// that can blow up.

// Peaking equaliser at normalised centre f, quality q (scaled by sqrt 2, so
// q 0.707 is the textbook Q of 1), gain gainDb at f and unity at 0 Hz and Nyquist.
BiquadCoefficients designPeakFilter(float f, float q, float gainDb);
// Second-order shelf with a Butterworth-shaped transition: gainDb at 0 Hz,
// unity at Nyquist.
BiquadCoefficients designLowShelfFilter(float f, float gainDb);
// The mirror image: unity at 0 Hz, gainDb at Nyquist.
BiquadCoefficients designHighShelfFilter(float f, float gainDb);

// A plain section, as blocks hold it: coefficients and the two states of the
// transposed direct form II. Owned by one thread.
struct Biquad
{
    BiquadCoefficients c;
    float s1 = 0.0f;
    float s2 = 0.0f;

    float processSample(float x)
    {
        const float y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

// A section whose coefficients move towards a target by the fraction alpha
// per sample (alpha 0.01 covers about 63 % of a step in 100 samples). It
// starts as the identity, at rest.
//
// Threads: setTarget on one control thread at a time (parameter changes,
// prepare); pullTarget and processSample on the audio thread. Targets pass
// through the triple buffer, so the audio thread never sees half a set.
class SmoothedBiquad
{
public:
    SmoothedBiquad() = default;
    SmoothedBiquad(const SmoothedBiquad&) = delete;
    SmoothedBiquad& operator=(const SmoothedBiquad&) = delete;

    // The glide factor, clamped to [0, 1]. Set by the owner before processing.
    void setAlpha(float newAlpha);
    float getAlpha() const { return alpha; }

    // Control thread: the coefficients to glide towards. The audio thread
    // adopts them at its next pullTarget.
    void setTarget(const BiquadCoefficients& target);

    // Audio thread, once per processed block before processSample: adopts the
    // newest target set since the last call. Wait-free, allocates nothing.
    void pullTarget();

    // Audio thread: one sample through the gliding section. No branches.
    float processSample(float x)
    {
        current.b0 += (target.b0 - current.b0) * alpha;
        current.b1 += (target.b1 - current.b1) * alpha;
        current.b2 += (target.b2 - current.b2) * alpha;
        current.a1 += (target.a1 - current.a1) * alpha;
        current.a2 += (target.a2 - current.a2) * alpha;
        // Double states: at low corners the poles sit close to 1 and float
        // states would magnify rounding (and any tiny input difference) a
        // thousandfold.
        const double u = x;
        const double y = double(current.b0) * u + s1;
        s1 = double(current.b1) * u + s2 - double(current.a1) * y;
        s2 = double(current.b2) * u - double(current.a2) * y;
        return static_cast<float>(y);
    }

    // pullTarget, then processSample over the buffer in place.
    void process(float* samples, int numSamples);

    // True when a sample's glide would leave every coefficient as it is (the
    // glide stops on a float, possibly a hair short of its target). Until the
    // next target the section is then a fixed biquad, which an owner may run
    // block-wise with the same arithmetic as processSample.
    bool atRest() const
    {
        const auto settled = [this](float c, float t) { return c + (t - c) * alpha == c; };
        return settled(current.b0, target.b0) && settled(current.b1, target.b1) &&
               settled(current.b2, target.b2) && settled(current.a1, target.a1) && settled(current.a2, target.a2);
    }
    // The two states, for an owner that runs the section at rest itself.
    double state1() const { return s1; }
    double state2() const { return s2; }
    void setStates(double newS1, double newS2) { s1 = newS1, s2 = newS2; }

    // Audio thread: a state left non-finite by a non-finite input would keep
    // the section silent (NaN) for good; its owner clears it here.
    bool hasFiniteState() const { return std::isfinite(s1) && std::isfinite(s2); }
    void resetState() { s1 = s2 = 0.0; }

    // Audio-thread views, for tests and owners that inspect the glide.
    const BiquadCoefficients& currentCoefficients() const { return current; }
    const BiquadCoefficients& targetCoefficients() const { return target; }

private:
    BiquadCoefficients current;
    BiquadCoefficients target;
    double s1 = 0.0;
    double s2 = 0.0;
    float alpha = 0.0f;
    qdx::core::TripleBuffer<BiquadCoefficients> pending;
};

#pragma once

// Allpass stages of the phasers and the photo-cell vibrato. Each passes every
// frequency at unity gain and shifts its phase; mixed with the dry signal,
// the frequencies shifted by an odd multiple of pi cancel into notches.
// Owned by one thread; no stage allocates or branches.

#include <cmath>
#include <numbers>

// First order, (a + z^-1) / (1 + a z^-1): phase 0 at 0 Hz, -pi/2 at the corner,
// -pi at Nyquist. w = u - a z1; y = a w + z1; z1 = w.
struct FirstOrderAllpass
{
    float a = 0.0f;
    float z1 = 0.0f;

    float processSample(float u)
    {
        const float w = u - a * z1;
        const float y = a * w + z1;
        z1 = w;
        return y;
    }
};

// The coefficient for a corner at normalised frequency f (Hz / sample rate):
// a = (t - 1) / (t + 1), t = tan(pi min(f, 0.49)). f is taken within
// [1e-5, 0.49] and NaN as 0.49, so |a| < 1 and the stage stays stable. Cheap enough for the
// blocks that move their corners every sample.
inline float firstOrderAllpassCoefficient(float f)
{
    const float limited = f < 0.49f ? (f > 1e-5f ? f : 1e-5f) : 0.49f; // NaN fails the first test
    const float t = std::tan(std::numbers::pi_v<float> * limited);
    return (t - 1.0f) / (t + 1.0f);
}

// The first-order allpass in z^2, (k + z^-2) / (1 + k z^-2): two notches' worth
// of phase per stage. w = u - k w2; y = k w + w2, w2 being w of two samples
// before. The coefficient comes with each sample, as the compact phaser glides
// it; |k| <= 1 keeps the stage stable.
struct SecondOrderAllpass
{
    float w1 = 0.0f;
    float w2 = 0.0f;

    float processSample(float u, float k)
    {
        const float w = u - k * w2;
        const float y = k * w + w2;
        w2 = w1;
        w1 = w;
        return y;
    }
};

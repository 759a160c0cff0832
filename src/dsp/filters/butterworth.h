#pragma once

// Low- and high-pass designs for the delays and the octave divider: the
// second-order Butterworth sections (quality 0.707 is maximally flat; other
// qualities peak or droop at the corner) and a fourth-order all-pole low-pass
// whose poles are those of the analog fourth-order Butterworth low-pass,
// mapped by z = e^(sT) (the bucket-brigade delay's anti-aliasing and
// reconstruction filters).
//
// Frequencies reach the designs normalised, as for the equaliser designs: the
// frequency in Hz divided by the sample rate. The sections run in float, whose
// rounding of the coefficients moves poles that sit close to z = 1 onto or
// beyond the unit circle; the designs therefore take f within a range where
// every section stays stable: [2e-4, 0.49] for the second-order ones (9.6 Hz
// to 23.5 kHz at 48 kHz) and [0.01, 0.49] for the fourth-order one. Quality is
// taken within [0.1, 10]. A non-finite argument gives the identity. So no
// parameter makes a section that can blow up.

#include "dsp/filters/biquad.h"

// K = tan(pi f), n = 1 / (1 + K / q + K^2); b0 = K^2 n, b1 = 2 b0, b2 = b0;
// a1 = 2 (K^2 - 1) n, a2 = (1 - K / q + K^2) n. Unity gain at 0 Hz.
BiquadCoefficients designButterworthLowPass(float f, float q = 0.707f);
// As the low-pass with b0 = n, b1 = -2 n, b2 = n. Unity gain at Nyquist.
BiquadCoefficients designButterworthHighPass(float f, float q = 0.707f);

// The same second-order sections designed and kept in double precision, for
// sections that run in double (the cabinet's and the reverb's low cuts): at a
// corner of a few hertz the poles lie within 1e-3 of the unit circle, where
// float coefficients shift the response by tenths of a dB and float states
// add audible rounding noise. These take f within [1e-6, 0.49].
struct DoubleBiquadCoefficients
{
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    friend bool operator==(const DoubleBiquadCoefficients&, const DoubleBiquadCoefficients&) = default;
};
DoubleBiquadCoefficients designButterworthLowPassDouble(double f, double q = 0.707);
DoubleBiquadCoefficients designButterworthHighPassDouble(double f, double q = 0.707);

// y = c0 u + c1 y1 + c2 y2 + c3 y3 + c4 y4, y1 ... y4 the past outputs. The
// default is the identity.
struct FourPoleCoefficients
{
    float c0 = 1.0f;
    float c1 = 0.0f;
    float c2 = 0.0f;
    float c3 = 0.0f;
    float c4 = 0.0f;

    friend bool operator==(const FourPoleCoefficients&, const FourPoleCoefficients&) = default;
};

// The all-pole low-pass at normalised corner f, c0 chosen for unity gain at 0 Hz.
FourPoleCoefficients designFourPoleLowPass(float f);

// The section as a block holds it: coefficients and the four past outputs.
// Owned by one thread.
struct FourPoleLowPass
{
    FourPoleCoefficients c;
    float y1 = 0.0f;
    float y2 = 0.0f;
    float y3 = 0.0f;
    float y4 = 0.0f;

    float processSample(float u)
    {
        const float y = c.c0 * u + c.c1 * y1 + c.c2 * y2 + c.c3 * y3 + c.c4 * y4;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = y;
        return y;
    }

    bool hasFiniteState() const;
    void resetState() { y1 = y2 = y3 = y4 = 0.0f; }
};

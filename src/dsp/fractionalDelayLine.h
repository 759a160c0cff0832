#pragma once

// A short delay of a fractional number of samples, gliding to new settings:
// an integer delay read with linear interpolation, then a first-order allpass
// for the fraction. The cabinet uses it to line its signal up with other
// paths of the chain (at most 2 ms).
//
// All three settings (total delay, integer delay, allpass coefficient) move
// towards their targets by 0.001 of the difference per sample, so a change
// never clicks; a fresh line starts from 0 and glides to its targets.
//
// Threads: one owner thread (the audio thread); targets reach it as a whole
// set through the owner's hand-over.

#include <vector>

class FractionalDelayLine
{
public:
    struct Targets
    {
        float totalDelay = 0.0f;   // samples
        float integerDelay = 0.0f; // samples, read with linear interpolation
        float coefficient = 0.0f;  // of the allpass, (1 - fraction) / (1 + fraction)

        friend bool operator==(const Targets&, const Targets&) = default;
    };

    // The targets for a delay of delaySamples: the fraction that the allpass
    // adds is kept in [0.3, 1.3), where its delay is nearly flat with
    // frequency, except below 0.3 samples, where the integer part is 0 and the
    // fraction the delay itself. A delay of 0 or less (or not a number) gives
    // integer 0 and coefficient 0.8, and the line passes samples straight on.
    static Targets targetsFor(float delaySamples);

    FractionalDelayLine() = default; // no samples: passes samples straight on
    // Room for delays up to length - 1 samples (the integer part is limited
    // to length - 2 when read). Allocates; zeroed.
    explicit FractionalDelayLine(int length);

    int getLength() const { return static_cast<int>(samples.size()); }

    void setTargets(const Targets& newTargets) { target = newTargets; }
    const Targets& getTargets() const { return target; }

    // The samples in place, one after the other.
    void process(float* samples, int numSamples);

private:
    static constexpr double smoothing = 0.001;

    // Settled on a nil delay the line passes samples straight on: the block
    // is only written into the line, and the allpass, whose output is unused
    // meanwhile, catches up on those samples when the line next reads.
    bool passesStraightOn() const;
    void writeOnly(const float* io, int numSamples);
    void catchUpAllpass();

    std::vector<float> samples;
    int writeIndex = 0;
    float allpassState = 0.0f;
    Targets target;
    // In double precision: a float moving by 0.001 of a small difference
    // stops short of its target (about 0.004 samples below a delay of 95).
    double smoothedTotal = 0.0;
    double smoothedInteger = 0.0;
    double smoothedCoefficient = 0.0;
    // Samples written since the allpass state was last brought up to date
    // (counted up to the line's length plus one).
    int allpassBehind = 0;
};

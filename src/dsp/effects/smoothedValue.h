#pragma once

// Parameter smoothing: a copy of a parameter that moves towards it by a fixed
// fraction of the difference every sample, so that a knob turn glides instead
// of stepping. The fraction is per sample, independent of the sample rate
// (0.001 covers about 63 % of a change in 1000 samples).
//
// Audio thread only.

namespace dsp
{

class SmoothedValue
{
public:
    constexpr SmoothedValue(float initial, float fractionPerSample) noexcept
        : current(initial), fraction(fractionPerSample)
    {
    }

    // One sample's step towards target; returns the new value.
    float next(float target) noexcept
    {
        current += (target - current) * fraction;
        return current;
    }

    float value() const noexcept { return current; }

    // The smoothed copy is derived state: a caller that finds it non-finite
    // (after a non-finite target) restarts it here.
    void reset(float value) noexcept { current = value; }

private:
    float current;
    float fraction;
};

} // namespace dsp

#pragma once

// Parameter smoothing: a copy of a parameter that moves towards it by a fixed
// fraction of the difference every sample, so that a knob turn glides instead
// of stepping. The fraction is per sample, independent of the sample rate
// (0.001 covers about 63 % of a change in 1000 samples).
//
// The copy is kept in double: in float the step (difference x fraction) rounds
// to nothing while the difference is still several hundred float steps, so a
// delay time would settle up to a sample short of its setting.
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
        current += (static_cast<double>(target) - current) * fraction;
        return static_cast<float>(current);
    }

    float value() const noexcept { return static_cast<float>(current); }

private:
    double current;
    double fraction;
};

} // namespace dsp

#pragma once

// The two dry/wet laws of the effect blocks. Both take the "mix" knob, limit it
// to 0 ... 1 (a NaN mix counts as 0, fully dry) and give the two gains; mix 0
// is exactly dry 1 and wet 0, so the input passes unchanged.

namespace dsp
{

struct MixGains
{
    float wet = 0.0f;
    float dry = 1.0f;
};

namespace detail
{
// NaN fails both comparisons and ends at 0.
constexpr float unitMix(float mix) noexcept
{
    return mix >= 1.0f ? 1.0f : (mix > 0.0f ? mix : 0.0f);
}
} // namespace detail

// Smoothstep crossfade: wet = (3 - 2b) b^2, dry = 1 - wet; mix 0.5 gives 0.5 each.
constexpr MixGains smoothstepMix(float mix) noexcept
{
    const float b = detail::unitMix(mix);
    const float wet = (3.0f - 2.0f * b) * b * b;
    return {wet, 1.0f - wet};
}

// Near equal-power crossfade for the delays, so that a half mix does not dip:
// k = b (1 - b), c = k (1 + 1.4186 k), wet = (b + c)^2, dry = (1 - b + c)^2;
// mix 0.5 gives about 0.703 each.
constexpr MixGains equalPowerMix(float mix) noexcept
{
    const float b = detail::unitMix(mix);
    const float k = b * (1.0f - b);
    const float c = k * (1.0f + 1.4186f * k);
    return {(b + c) * (b + c), (1.0f - b + c) * (1.0f - b + c)};
}

} // namespace dsp

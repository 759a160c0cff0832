#pragma once

// What the neural amplifier models read. A network carries its state from
// sample to sample, so one sample that is not a number, or infinite, would
// leave that state not a number for good; and a huge finite sample drives the
// sums in its layers past what a float holds. Every sample a model reads goes
// through cleanModelInput first: a value that is not finite reads as silence,
// and the rest is held within +-maxModelInput, 80 dB above full scale. No
// instrument signal comes near that, and the weights of a real model times it
// stay far from a float's range.

#include <cmath>

namespace dsp
{

inline constexpr float maxModelInput = 1e4f;

template <typename Sample> Sample cleanModelInput(Sample x) noexcept
{
    constexpr auto bound = static_cast<Sample>(maxModelInput);
    if (std::abs(x) <= bound)
        return x;
    return std::isfinite(x) ? std::copysign(bound, x) : Sample(0);
}

} // namespace dsp

#pragma once

// The low-frequency oscillator of the modulation effects and modulated
// delays: a phase in radians that starts at 0 and steps once per sample.
// The step is set at the start of every process call from that call's rate,
// so a rate change takes effect at the next call and a rate of 0 freezes the
// phase where it stands.
//
// Audio thread only.

#include <cmath>
#include <numbers>

namespace dsp
{

class SineLfo
{
public:
    // Once per process call. Negative, non-finite or otherwise unusable
    // values (a sample rate that is not positive) freeze the phase. Steps of
    // a full turn or more are reduced to their remainder, so the phase stays
    // within -pi ... pi whatever the rate.
    void setRate(float rateHz, float sampleRate) noexcept
    {
        const double step =
            2.0 * std::numbers::pi * static_cast<double>(rateHz) / static_cast<double>(sampleRate);
        increment = std::isfinite(step) && step > 0.0
                        ? static_cast<float>(std::fmod(step, 2.0 * std::numbers::pi))
                        : 0.0f;
        // fmod of a step just below a full turn may round up to it in float.
        if (increment >= twoPi)
            increment = 0.0f;
    }

    float phase() const noexcept { return phaseRadians; }
    float sine() const noexcept { return std::sin(phaseRadians); }
    float cosine() const noexcept { return std::cos(phaseRadians); }

    // After the sample's values are taken: one step, wrapped past +pi.
    void advance() noexcept
    {
        phaseRadians += increment;
        if (phaseRadians > pi)
            phaseRadians -= twoPi;
    }

private:
    static constexpr float pi = std::numbers::pi_v<float>;
    static constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;

    float phaseRadians = 0.0f;
    float increment = 0.0f; // 0 ... 2 pi (exclusive)
};

} // namespace dsp

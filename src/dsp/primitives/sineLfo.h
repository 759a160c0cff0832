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
        const double step = twoPi * static_cast<double>(rateHz) / static_cast<double>(sampleRate);
        increment = std::isfinite(step) && step > 0.0 ? std::fmod(step, twoPi) : 0.0;
    }

    float phase() const noexcept { return static_cast<float>(phaseRadians); }
    float sine() const noexcept { return std::sin(phase()); }
    float cosine() const noexcept { return std::cos(phase()); }

    // After the sample's values are taken: one step, wrapped past +pi.
    void advance() noexcept
    {
        phaseRadians += increment;
        if (phaseRadians > std::numbers::pi)
            phaseRadians -= twoPi;
    }

private:
    static constexpr double twoPi = 2.0 * std::numbers::pi;

    // Kept in double: float steps of a slow rate round by up to 1e-4 of
    // themselves, which would put the rate off by as much.
    double phaseRadians = 0.0;
    double increment = 0.0; // 0 ... 2 pi (exclusive)
};

} // namespace dsp

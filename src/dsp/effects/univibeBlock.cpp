#include "dsp/effects/univibeBlock.h"

#include "dsp/primitives/mixLaws.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
enum UnivibeParam : std::size_t
{
    vibeRate,
    vibeIntensity,
    vibeBias,
    vibeMix,
};

constexpr std::array<dsp::NumberParam, 4> univibeParams{{
    {"rate", "Rate", 0.0, 5.0, 0.75f, dsp::unitRate},
    {"intensity", "Intensity", 0.0, 1.0, 1.0f, dsp::unitPercent},
    {"bias", "Bias", -1.0, 1.0, 0.0f, dsp::unitPercent},
    {"mix", "Mix", 0.0, 1.0, 0.5f, dsp::unitPercent},
}};

// The lamp and cell model.
constexpr float lampScale = 4.0f;
constexpr float lampLeak = 18.5f;
constexpr float lampDrive = 800.0f;
constexpr float lampCurve = 1.0f;
constexpr float darkLamp = 1e-5f;          // the glow the lamp decays towards
constexpr float darkResistance = 1e6f;     // ohm
constexpr float brightResistance = 100.0f; // ohm
// Stage capacitors in processing order, farad.
constexpr float capacitors[4] = {15e-9f, 220e-9f, 470e-12f, 4.7e-9f};
} // namespace

UnivibeBlock::UnivibeBlock() : params(univibeParams) {}

void UnivibeBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor UnivibeBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Classic Vibe", "vibrato", numInputs, numOutputs, params.describeAll());
}

void UnivibeBlock::process(const float* const* inputs, float* const* outputs,
                           const dsp::BlockProcessInfo& info)
{
    const float fs = info.sampleRate;
    lfo.setRate(params[vibeRate], fs);
    const float dt = 1.0f / fs;
    const auto gains = dsp::smoothstepMix(params[vibeMix]);
    const float depth = params[vibeIntensity];
    const float offset = params[vibeBias] + 0.7f;
    // fc / fs = 1 / (2 pi R C fs) for each stage.
    float cornerScale[4];
    for (std::size_t s = 0; s < 4; ++s)
        cornerScale[s] = 1.0f / (2.0f * std::numbers::pi_v<float> * capacitors[s] * fs);

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        const float m = 0.5f * (left + right);

        const float drive = std::max(0.0f, depth * lfo.sine() + offset);
        lfo.advance();

        // The lamp heats with the square of the drive, less as it glows, and
        // leaks towards dark; both faster when it is hot (q^0.75).
        const float q = lamp / lampScale;
        const float q25 = std::sqrt(std::sqrt(q));
        const float change =
            lampDrive * drive * drive / (10.0f * (lampCurve * q25 + 1.0f)) + lampLeak * (darkLamp - lamp);
        // Never below dark: the roots above need a glow of at least 0.
        lamp = std::max(0.0f, lamp + change * 4.0f * lampScale * (q25 * std::sqrt(q)) * dt);

        const float resistance = (darkResistance - brightResistance) / (lamp + 1.0f) + brightResistance;
        float y = m;
        for (std::size_t s = 0; s < 4; ++s)
        {
            stages[s].a = firstOrderAllpassCoefficient(cornerScale[s] / resistance);
            y = stages[s].processSample(y);
        }
        outputs[0][i] = gains.dry * left + gains.wet * y;
        outputs[1][i] = gains.dry * right + gains.wet * y;
    }

    // A non-finite input leaves the stages (or the lamp, at an absurd rate)
    // non-finite; the block starts afresh from the next call.
    bool finite = std::isfinite(lamp);
    for (const auto& stage : stages)
        finite = finite && std::isfinite(stage.z1);
    if (!finite)
    {
        lamp = darkLamp;
        for (auto& stage : stages)
            stage.z1 = 0.0f;
    }
}

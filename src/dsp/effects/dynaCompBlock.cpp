#include "dsp/effects/dynaCompBlock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
enum DynaCompParam : std::size_t
{
    sensitivity,
    output,
};

constexpr std::array<dsp::NumberParam, 2> dynaCompParams{{
    {"sensitivity", "Sensitivity", 0.0, 1.0, 0.5f, dsp::unitPercent},
    {"output", "Output", 0.0, 1.0, 0.5f, dsp::unitPercent},
}};

// Shockley diode current with a saturation current of 1e-12 A at the thermal
// voltage's inverse 38.681725 / V, limited to 0.1 mA. Beyond an exponent of
// 50 the exponential continues as its tangent, so no voltage overflows it.
float diodeCurrent(float u)
{
    const float t = 38.681725f * u;
    const float d = t < 50.0f ? std::exp(t) - 1.0f : t * 5.1847055e21f - 2.5405056e23f;
    return std::min(1e-12f * d, 1e-4f);
}
} // namespace

DynaCompBlock::DynaCompBlock() : params(dynaCompParams) {}

float DynaCompBlock::taper(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    if (v >= 1.0f)
        return 1.0f;
    return std::pow(81.0f, v) * 0.0125f - 0.0125f;
}

void DynaCompBlock::prepare(const dsp::BlockProcessInfo& info)
{
    dcCoefficient = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 5.0f / info.sampleRate);
}

void DynaCompBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

void DynaCompBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float g = 1.0f / (taper(1.0f - params[sensitivity]) * 500000.0f + 27000.0f);
    const float outputGain = taper(params[output]);
    const float dt = 1.0f / info.sampleRate;
    const float kB = dt / 0.002f;
    const float kA = dt / 2e-5f;
    const float kO = dt / 1e-9f;
    const float kL = dt / 1.5e-4f;
    const float kD = dt / 1e-8f;
    const float kC = dt / 1e-5f;

    const float* in = inputs[0];
    float* out = outputs[0];
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float s = std::isfinite(in[i]) ? in[i] : 0.0f;
        dc += (s - dc) * dcCoefficient;
        const float v = 4.0f * (s - dc);

        // Side chain and output node, all from the previous states.
        const float side = sideA + sideB;
        const float e = v - side;
        const float newSideA = sideA + kA * e - kL * sideA;
        const float newSideB = sideB + kB * e;
        vOut += kO * (19.2f * g * vCap * (side - v) - vOut / 150000.0f);
        sideA = newSideA;
        sideB = newSideB;

        // The diode pair clamps the output node.
        const float a = -vOut - diodeA;
        const float b = vOut - diodeB;
        const float ia = diodeCurrent(a);
        const float ib = diodeCurrent(b);
        diodeA = std::clamp(diodeA + kD * (ia - diodeCurrent(-a) + a / 1e6f), -10.0f, 10.0f);
        diodeB = std::clamp(diodeB + kD * (ib - diodeCurrent(-b) + b / 1e6f), -10.0f, 10.0f);

        // Their forward currents discharge the control capacitor, which the
        // supply recharges.
        const float q = std::clamp(vCap, 0.0f, 0.7f) * 142.857147f;
        vCap = std::clamp(vCap + kC * ((supplyVolts - vCap) / 150000.0f - q * (ia + ib)), 0.0f, supplyVolts);

        out[i] = -0.25f * outputGain * vOut;
    }
}

dsp::BlockDescriptor DynaCompBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Pedal Comp", "compressor", numInputs, numOutputs, params.describeAll());
}

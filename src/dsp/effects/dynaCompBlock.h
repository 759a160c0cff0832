#pragma once

// The pedal compressor: a small model of the classic transconductance
// compressor pedal circuit, advanced once per sample with forward-Euler
// steps. A side-chain filter of two integrators feeds an output node whose
// drive current is proportional to the control capacitor's voltage; two diode
// nodes clamp that output, and the diode currents discharge the capacitor, so
// that loud playing lowers the gain until the capacitor recharges from the
// supply. The output is inverted in polarity, as the circuit's is.
//
// Threads: process on the audio thread; setParam on the committing thread,
// possibly during process: each parameter is one atomic float, read once per
// call. Non-finite input samples count as 0.

#include "dsp/block.h"
#include "dsp/blockParams.h"

#include <atomic>
#include <string>

class DynaCompBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    static constexpr float supplyVolts = 9.0f;

    DynaCompBlock();

    // The input's DC tracker, from a fixed 5 Hz corner at the given rate.
    void prepare(const dsp::BlockProcessInfo& info);

    // Any number of samples at the call's sample rate. Input and output are
    // distinct arrays.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "sensitivity" and "output", 0 to 1 (dsp::NumberParams: kept within the
    // knob's range; a value of another kind, none, or one that is not finite
    // counts as 0). Never throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    // The pot law: 0 up to 0, 1 from 1 on, an audio taper between.
    static float taper(float v);

    // Audio-thread state, for tests.
    float controlVoltage() const { return vCap; }

private:
    dsp::NumberParams<2> params;

    float dc = 0.0f;
    float dcCoefficient = 0.0f;
    float sideA = 0.0f;
    float sideB = 0.0f;
    float vOut = 0.0f;
    float diodeA = 0.0f;
    float diodeB = 0.0f;
    float vCap = supplyVolts;
};

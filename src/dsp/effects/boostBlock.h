#pragma once

// The clean boost: a gain (-15 to +15 dB) inside a one-pole low-pass at
// "highCut" followed by a one-pole high-pass at "lowCut" (the low-pass output
// minus a one-pole tracker of it). Even at 0 dB the two poles shape the
// signal slightly.
//
// Threads: prepare on the thread that prepares the chain, never during
// process; setParam on the committing thread, possibly during process. The
// gain is one atomic float; the two filter coefficients travel together
// through a triple buffer. Non-finite input samples count as 0.

#include "core/tripleBuffer.h"
#include "dsp/block.h"
#include "dsp/blockParams.h"

#include <atomic>
#include <string>

class BoostBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    struct Coefficients
    {
        float lowPass = 0.0f;  // 1 - exp(-2 pi highCut / fs)
        float highPass = 0.0f; // 1 - exp(-2 pi lowCut / fs)
    };

    BoostBlock();

    // Stores the rate and computes both coefficients for it.
    void prepare(const dsp::BlockProcessInfo& info);

    // One input, one output, distinct arrays.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "gain" (-15 to 15 dB), "lowCut" (5 to 500 Hz) and "highCut" (1000 to
    // 20000 Hz), each kept within its knob's range (dsp::NumberParams; a value
    // of another kind, none, or one that is not finite counts as 0). Never
    // throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    const Coefficients& appliedCoefficients() const { return applied; } // audio thread, for tests

private:
    void computeCoefficients();

    dsp::NumberParams<3> params;

    float sampleRate = 0.0f; // of the last prepare
    qdx::core::TripleBuffer<Coefficients> pending;
    Coefficients applied; // audio thread
    float lowPassState = 0.0f;
    float tracker = 0.0f;
};

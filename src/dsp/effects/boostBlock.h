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

#include <atomic>
#include <string>

class BoostBlock
{
public:
    struct Coefficients
    {
        float lowPass = 0.0f;  // 1 - exp(-2 pi highCut / fs)
        float highPass = 0.0f; // 1 - exp(-2 pi lowCut / fs)
    };

    // Stores the rate and computes both coefficients for it.
    void prepare(const dsp::BlockProcessInfo& info);

    // One input, one output, distinct arrays.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "gain" (dB, kept within dsp::levelBound), "lowCut" and "highCut" (Hz,
    // kept at or above 0, where each one-pole section stays stable). A value of
    // another kind, none, or one that is not finite counts as 0. Never throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    const Coefficients& appliedCoefficients() const { return applied; } // audio thread, for tests

private:
    void computeCoefficients();

    std::atomic<float> gain{6.0f};
    std::atomic<float> lowCut{20.0f};
    std::atomic<float> highCut{20000.0f};

    float sampleRate = 0.0f; // of the last prepare
    qdx::core::TripleBuffer<Coefficients> pending;
    Coefficients applied; // audio thread
    float lowPassState = 0.0f;
    float tracker = 0.0f;
};

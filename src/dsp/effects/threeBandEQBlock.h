#pragma once

// The three-band equaliser: per channel a low shelf, a peaking section and a
// high shelf (src/dsp/filters/biquad.h), in that order, both channels with
// the same settings. Changes are not smoothed.
//
// Threads: prepare on the thread that prepares the chain, never during
// process; setParam on the committing thread, possibly during process. Each
// setParam designs the three sections and hands them to the audio thread as
// one set through a triple buffer, so a process call uses the old or the new
// set, never a mixture. Non-finite input samples count as 0.

#include "core/tripleBuffer.h"
#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/filters/biquad.h"

#include <array>
#include <atomic>
#include <string>

class ThreeBandEQBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    struct Sections
    {
        BiquadCoefficients lowShelf;
        BiquadCoefficients peak;
        BiquadCoefficients highShelf;
    };

    ThreeBandEQBlock();

    // Stores the rate and designs the sections for it (before it, a rate of 0
    // leaves them flat).
    void prepare(const dsp::BlockProcessInfo& info);

    // Two inputs (left, right), two outputs, distinct from the inputs.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "lowFreq", "midFreq", "highFreq" (Hz), "midQ", "lowGain", "midGain",
    // "highGain" (dB), each kept within its knob's range (dsp::NumberParams; a
    // value of another kind, none, or one that is not finite counts as 0).
    // The designs keep every section stable at any rate. Never throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    // The set the audio thread used last, for tests.
    const Sections& appliedSections() const { return applied; }

private:
    struct Section
    {
        double s1 = 0.0;
        double s2 = 0.0;
    };

    void design();

    dsp::NumberParams<7> params;

    float sampleRate = 0.0f; // of the last prepare
    qdx::core::TripleBuffer<Sections> pending;
    Sections applied;                              // audio thread
    std::array<std::array<Section, 3>, 2> states; // [channel][section]
};

#pragma once

// An analog-style octave down: a low-passed copy of the input is counted in
// half cycles (a crossing counts once it passes the signal's own envelope times
// "hyst", so noise near zero does not count), and the copy is multiplied by +1
// for one half cycle in four and by -1 for the other three. The product
// repeats every two input cycles, so its strongest part lies an octave below;
// a low-pass at "filter" Hz smooths the switching. Dry and wet follow the
// smoothstep law.
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread. "mix" and "hyst" are atomics read once per call; the two
// frequencies design both biquads on the committing thread and hand them over
// together through a triple buffer. prepare never runs with process.

#include "core/tripleBuffer.h"
#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/filters/biquad.h"

#include <array>
#include <cstdint>
#include <string>

class OctaveDividerBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    OctaveDividerBlock();

    // "mix" (0 ... 1) and "filterFreq" (Hz, 100 ... 10000) are described;
    // "detFilterFreq" (the detector's corner, Hz, default 500) and "hyst" (the
    // crossing threshold relative to the envelope, default 1) are hidden.
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    // Committing thread (setParam, prepare): both low-passes at the prepared rate.
    void designFilters();

    dsp::NumberParams<4> params;
    float preparedRate = 0.0f; // written by prepare only
    qdx::core::TripleBuffer<std::array<BiquadCoefficients, 2>> pendingFilters;

    // Audio thread (and prepare).
    Biquad detector;
    Biquad output;
    float envelope = 0.0f;
    float attack = 0.0f; // follow factors, from 1 ms
    float release = 0.0f;
    // Half cycles counted, modulo 4: only the parity and the residue matter,
    // and a plain count would overflow after a day of a high note.
    std::uint32_t halfCycles = 0;
};

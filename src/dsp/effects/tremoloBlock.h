#pragma once

// Amplitude modulation by the sine LFO. The gain dips by
// depth x (0.5 tanh(sin - shape) + 0.5): shape 0 swings it evenly, a positive
// shape keeps it near full level for longer, a negative one near the dip.
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread; each parameter is one atomic, read once per call. Nothing to prepare.

#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/primitives/sineLfo.h"

#include <string>

class TremoloBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    TremoloBlock();

    // "rate" (Hz, 0 ... 10), "depth" (0 ... 1), "shape" (-1 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<3> params;
    dsp::SineLfo lfo; // audio thread
};

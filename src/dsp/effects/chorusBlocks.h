#pragma once

// The two choruses: the input mixed with a copy read from a delay line whose
// delay the sine LFO sweeps, which bends the copy's pitch up and down. The
// delay swings between (0.5 tanh(-1 - 2 asymmetry) + 0.5) and
// (0.5 tanh(1 - 2 asymmetry) + 0.5) times the depth, so a large asymmetry
// holds it near its shortest. The depth glides (0.001 of the difference per
// sample), so turning it does not click. Dry and wet follow the smoothstep law.
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread; each parameter is one atomic, read once per call. prepare makes new,
// silent delay lines and never runs with process; until the first prepare the
// lines are empty and the wet path is silent. The LFO phase and the smoothed
// depth survive a prepare.

#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/primitives/delayLine.h"
#include "dsp/primitives/sineLfo.h"
#include "dsp/primitives/smoothedValue.h"

#include <string>

// One channel; one line of 10 ms.
class StompChorusBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    StompChorusBlock();

    // "rate" (Hz, 0 ... 10), "depth" (s, 0 ... 0.01), "asymmetry" and "mix" (0 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<4> params;

    // Audio thread (and prepare).
    dsp::DelayLine line;
    dsp::SineLfo lfo;
    dsp::SmoothedValue smoothedDepth{0.005f, 0.001f};
    float preparedRate = 0.0f;
};

// Two channels, each with its own line of 25 ms; the right channel's LFO runs
// a quarter turn ahead of the left's (cosine against sine), which spreads the
// image.
class StereoChorusBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    StereoChorusBlock();

    // "rate" (Hz, 0 ... 5), "depth" (s, 0 ... 0.025), "asymmetry" and "mix" (0 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<4> params;

    // Audio thread (and prepare).
    dsp::DelayLine lines[2];
    dsp::SineLfo lfo;
    dsp::SmoothedValue smoothedDepth{0.005f, 0.001f};
    float preparedRate = 0.0f;
};

#pragma once

// The two digital delays. Both mix the input (as one mono signal) into one
// second of delay line, glide the delay time by 0.001 of the difference per
// sample (a time change bends the repeats instead of clicking), keep their
// feedback bounded with a tanh and mix dry and wet by the equal-power law.
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread; each parameter is one atomic, read once per call, and filter
// coefficients reach the audio thread through the biquads' triple buffers.
// prepare makes new, silent lines and never runs with process; until the
// first prepare the lines are empty and the wet path is silent. The LFO
// phase, the smoothed time and the filter states survive a prepare.

#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/filters/biquad.h"
#include "dsp/primitives/delayLine.h"
#include "dsp/primitives/sineLfo.h"
#include "dsp/primitives/smoothedValue.h"

#include <string>

// Repeats of the mono sum, band-limited in the loop by a high-pass at
// "lowFreq" and a low-pass at "highFreq" (each repeat darker and thinner than
// the last), the delay time swept by the sine LFO for a slight chorus on the
// repeats. Both channels receive the same wet signal.
class ModDelayBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    ModDelayBlock();

    // "time" (s, 0.01 ... 1), "feedback" and "mix" (0 ... 1), "modDepth"
    // (s, 0 ... 0.005), "modRate" (Hz, 0 ... 5), "lowFreq" (Hz, 10 ... 1000),
    // "highFreq" (Hz, 1000 ... 15000). The two frequencies redesign the loop
    // filters, which glide to the new response.
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    // Committing thread (setParam, prepare): new filter targets at the prepared rate.
    void designFilters();

    dsp::NumberParams<7> params;
    float preparedRate = 0.0f; // written by prepare only

    // Audio thread (and prepare).
    dsp::DelayLine line;
    dsp::SineLfo lfo;
    dsp::SmoothedValue smoothedTime{0.35f, 0.001f};
    SmoothedBiquad lowPass;
    SmoothedBiquad highPass;
};

// Repeats that bounce between the channels: line A feeds the left output and
// line B, line B the right output and (through the feedback) line A, so
// echoes alternate left, right, left... Line B receives
// (0.5 feedback + 0.5) of A's tap: at feedback 0 one echo on the left and one
// half as loud on the right.
class PingPongDelayBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    PingPongDelayBlock();

    // "time" (s, 0.01 ... 1), "feedback" and "mix" (0 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<3> params;
    float preparedRate = 0.0f; // written by prepare only

    // Audio thread (and prepare).
    dsp::DelayLine lineA;
    dsp::DelayLine lineB;
    dsp::SmoothedValue smoothedTime{0.25f, 0.001f};
};

#pragma once

// The two phasers: allpass stages whose phase shift an LFO sweeps, mixed with
// the dry signal, so the frequencies where the shift reaches an odd multiple
// of pi cancel into notches that move up and down the spectrum.
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread; each parameter is one atomic, read once per call. Nothing to
// prepare: the LFOs follow the call's sample rate.

#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/filters/allpass.h"
#include "dsp/primitives/sineLfo.h"
#include "dsp/primitives/smoothedValue.h"

#include <array>
#include <atomic>
#include <string>

// One channel through four second-order allpass stages sharing one coefficient
// k = (1 - depth) offset + 0.99 depth sin(LFO), which glides towards that
// target by 0.003 of the difference per sample. Four notches below Nyquist.
// Feedback returns 0.99 of the last stage's output to the input. "negPolarity"
// inverts the wet signal (notches and peaks trade places), "negK" negates the
// coefficient (the notches move to the mirror frequencies about fs / 4).
class StompPhaserBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    StompPhaserBlock();

    // "rate" (Hz, 0 ... 10), "depth", "offset", "feedback" and "mix" (0 ... 1);
    // "negPolarity" and "negK" are toggles (a value that is not a toggle counts
    // as off, with a warning).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<7> params;

    // Audio thread.
    dsp::SineLfo lfo;
    dsp::SmoothedValue coefficient{0.0f, 0.003f};
    float feedbackState = 0.0f;
    std::array<SecondOrderAllpass, 4> sections{};
    float preparedRate = 0.0f; // kept for reference only: the LFO follows each call's rate
};

// Two channels mixed to one through four first-order allpass stages, as in the
// classic four-transistor pedal: a triangle LFO moves the stages' shared
// resistance between 1 Mohm and 2.2 kohm (in parallel with 24 kohm) against
// 47 nF. Two notches below Nyquist. Feedback takes 0.95 x "feedback" of the
// last stage's output back into the second stage. Each channel mixes its own
// dry input with the one wet signal (smoothstep law).
class Phase90Block
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    Phase90Block();

    // "rate" (Hz, 0 ... 5), "feedback" and "mix" (0 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<3> params;

    // Audio thread.
    float phase = 0.0f; // of the triangle, 0 ... 1
    std::array<FirstOrderAllpass, 4> stages{};
    float feedbackState = 0.0f;
};

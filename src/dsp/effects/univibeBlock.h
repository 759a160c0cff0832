#pragma once

// The photo-cell vibrato: four first-order allpass stages whose corners follow
// a light-dependent resistor lit by a lamp. The LFO drives the lamp, the lamp
// heats and cools with its own inertia (a fast rise, a slow, level-dependent
// decay), and its glow sets the resistance: the phase shift, and with it the
// pitch of the wet signal, swings with a lag and an asymmetry that a plain
// LFO lacks. The stages run on the mean of both inputs; each channel mixes its
// own dry input with the one wet signal (smoothstep law).
//
// Threads: setParam on the committing thread may overlap process on the audio
// thread; each parameter is one atomic, read once per call. Nothing to
// prepare: every coefficient follows the call's sample rate.

#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/filters/allpass.h"
#include "dsp/primitives/sineLfo.h"

#include <array>
#include <string>

class UnivibeBlock
{
public:
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    UnivibeBlock();

    // "rate" (Hz, 0 ... 5), "intensity" (0 ... 1), "bias" (-1 ... 1), "mix" (0 ... 1).
    void setParam(const std::string& id, const ParamValue* value);
    dsp::BlockDescriptor getDescriptor() const;

    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

private:
    dsp::NumberParams<4> params;

    // Audio thread.
    dsp::SineLfo lfo;
    float lamp = 1e-5f; // the lamp's glow, 1e-5 when dark
    std::array<FirstOrderAllpass, 4> stages{};
};

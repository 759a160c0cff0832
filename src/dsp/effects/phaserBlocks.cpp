/*
 * Runs two phasers that share one scheme: per sample, an LFO yields a single coefficient for all
 * four allpass stages, the signal passes through them in series, and the last output is mixed with
 * the dry input and kept as feedback for the next sample. The first sweeps the coefficient
 * directly with a sine and smooths it; the second derives it from a resistance moved by a
 * triangle. Parameters are read once at the start of process, so a change takes effect at the next
 * call. Each process ends with a check that clears the loop if it is no longer finite.
 */
#include "dsp/effects/phaserBlocks.h"

#include "dsp/blockHelpers.h"
#include "dsp/primitives/mixLaws.h"

#include <cmath>
#include <numbers>

//==============================================================================
namespace
{
enum StompPhaserParam : std::size_t
{
    stompRate,
    stompDepth,
    stompOffset,
    stompFeedback,
    stompNegPolarity,
    stompNegK,
    stompMix,
};

// The rows stand in the order of StompPhaserParam, whose enumerators index params.
constexpr std::array<dsp::NumberParam, 7> stompPhaserParams{{
    {"rate", "Rate", 0.0, 10.0, 1.0f, dsp::unitRate},
    {"depth", "Depth", 0.0, 1.0, 0.2f, dsp::unitPercent},
    {"offset", "Offset", 0.0, 1.0, 0.5f, dsp::unitPercent},
    {"feedback", "Feedback", 0.0, 1.0, 0.0f, dsp::unitPercent},
    dsp::toggleParam("negPolarity", "Neg. Polarity", false),
    dsp::toggleParam("negK", "(Neg. K)", false),
    {"mix", "Mix", 0.0, 1.0, 0.3f, dsp::unitPercent},
}};
} // namespace

StompPhaserBlock::StompPhaserBlock() : params(stompPhaserParams) {}

void StompPhaserBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor StompPhaserBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Stomp Phaser", "phaser", numInputs, numOutputs, params.describeAll());
}

void StompPhaserBlock::prepare(const dsp::BlockProcessInfo& info)
{
    preparedRate = info.sampleRate;
}

void StompPhaserBlock::process(const float* const* inputs, float* const* outputs,
                               const dsp::BlockProcessInfo& info)
{
    lfo.setRate(params[stompRate], info.sampleRate);
    const auto gains = dsp::smoothstepMix(params[stompMix]);
    // Only the wet gain changes sign; the feedback path keeps its polarity.
    const float wet = params.on(stompNegPolarity) ? -gains.wet : gains.wet;
    const float depth = params[stompDepth];
    // Depth takes room from the offset so that the sum stays within 1: depth 0.2 and offset 0.5
    // give a centre of 0.4 and a swing of 0.198, so k sweeps from 0.202 to 0.598.
    const float centre = (1.0f - depth) * params[stompOffset];
    const float swing = 0.99f * depth;
    const float sign = params.on(stompNegK) ? -1.0f : 1.0f;
    const float feedback = params[stompFeedback];

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float s = inputs[0][i];
        const float target = sign * (centre + swing * lfo.sine());
        lfo.advance();
        // The smoothing also covers the "negK" toggle: going from 0.4 to -0.4, k first moves by
        // 0.003 * 0.8 = 0.0024 and passes gradually through 0.
        const float k = coefficient.next(target);
        float y = feedback * feedbackState + s;
        for (auto& section : sections)
            y = section.processSample(y, k);
        // Stored for the next sample, since the loop needs a delay of one sample. The factor keeps
        // the loop gain below 1 even with the feedback knob at its maximum.
        feedbackState = 0.99f * y;
        outputs[0][i] = wet * y + gains.dry * s;
    }

    // A non-finite input leaves the loop non-finite; the block starts afresh
    // from the next call. (|k| <= 1 and a loop gain of at most 0.99 keep it
    // bounded otherwise.)
    bool finite = std::isfinite(feedbackState);
    for (const auto& section : sections)
        finite = finite && std::isfinite(section.w1) && std::isfinite(section.w2);
    if (!finite)
    {
        // The LFO and the smoothed coefficient do not depend on the input, so they are left alone
        // and the sweep continues where it was.
        feedbackState = 0.0f;
        for (auto& section : sections)
            section = {};
    }
}

//==============================================================================
namespace
{
enum Phase90Param : std::size_t
{
    phase90Rate,
    phase90Feedback,
    phase90Mix,
};

constexpr std::array<dsp::NumberParam, 3> phase90Params{{
    {"rate", "Rate", 0.0, 5.0, 0.75f, dsp::unitRate},
    {"feedback", "Feedback", 0.0, 1.0, 0.0f, dsp::unitPercent},
    {"mix", "Mix", 0.0, 1.0, 0.5f, dsp::unitPercent},
}};

// The stages' network, ohm and farad.
constexpr float maximumResistance = 1e6f;
// With the parallel 24 kohm, the sweep runs from about 23.4 kohm to 2.02 kohm, which puts the
// stages' corner between about 145 Hz and 1680 Hz.
constexpr float minimumResistance = 2200.0f;
constexpr float parallelConductance = 4.1666666e-5f; // 1 / 24 kohm
constexpr float capacitor = 47e-9f;

// -1 ... 1 ... -1 over one turn of p (0 ... 1): 1 at 0.25, -1 at 0.75.
float triangle(float p)
{
    if (p < 0.25f)
        return 4.0f * p;
    if (p < 0.75f)
        return 2.0f - 4.0f * p;
    return 4.0f * p - 4.0f;
}
} // namespace

Phase90Block::Phase90Block() : params(phase90Params) {}

void Phase90Block::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor Phase90Block::getDescriptor() const
{
    return dsp::blockDescriptor("Classic Phaser", "phaser", numInputs, numOutputs, params.describeAll());
}

void Phase90Block::process(const float* const* inputs, float* const* outputs,
                           const dsp::BlockProcessInfo& info)
{
    const float fs = info.sampleRate;
    // A step of a whole turn or more (an absurd rate) is reduced to its
    // remainder, so one subtraction keeps the phase within 0 ... 1.
    const float step = params[phase90Rate] / fs;
    // A zero or non-finite step stops the LFO at its current phase. The default 0.75 Hz at 48 kHz
    // gives 1.5625e-5, one turn in 64000 samples.
    const float increment = std::isfinite(step) && step > 0.0f ? step - std::floor(step) : 0.0f;
    const float feedbackGain = 0.95f * params[phase90Feedback];
    const auto gains = dsp::smoothstepMix(params[phase90Mix]);
    // fc / fs = 1 / (2 pi R C fs).
    const float cornerScale = 1.0f / (2.0f * std::numbers::pi_v<float> * capacitor * fs);

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        const float m = 0.5f * (left + right);

        const float p = phase;
        phase += increment;
        // A phase of exactly 1 may stand for one sample; the triangle is 0 there, just as at phase
        // 0.
        if (phase > 1.0f)
            phase -= 1.0f;
        // Maps the triangle to 0 ... 1; a new block starts at phase 0 and so at 0.5, the middle of
        // the sweep.
        const float position = 0.5f * triangle(p) + 0.5f;

        // The blend is linear in conductance, not resistance. The corner is proportional to
        // conductance, so the triangle moves it at a constant number of Hz per second, with 912 Hz
        // halfway.
        const float conductance = (1.0f - position) / maximumResistance + position / minimumResistance;
        const float resistance = 1.0f / (conductance + parallelConductance);
        const float a = firstOrderAllpassCoefficient(cornerScale / resistance);
        for (auto& stage : stages)
            stage.a = a;

        float y = stages[0].processSample(m);
        // Feedback enters after the first stage, so the loop spans the last three stages only.
        // feedbackState still holds the previous sample's output here.
        y = stages[1].processSample(y + feedbackGain * feedbackState);
        y = stages[2].processSample(y);
        y = stages[3].processSample(y);
        feedbackState = y;

        outputs[0][i] = gains.dry * left + gains.wet * y;
        outputs[1][i] = gains.dry * right + gains.wet * y;
    }

    // A non-finite input leaves the stages non-finite; the block starts afresh
    // from the next call.
    bool finite = std::isfinite(feedbackState);
    // Only z1 needs the check and the reset, because the coefficient a is written anew for every
    // sample.
    for (const auto& stage : stages)
        finite = finite && std::isfinite(stage.z1);
    if (!finite)
    {
        feedbackState = 0.0f;
        for (auto& stage : stages)
            stage.z1 = 0.0f;
    }
}

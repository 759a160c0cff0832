/*
 * Mixes each input sample with a tap from a short delay line whose position follows a shaped sine.
 * Per sample, the LFO value is shifted by the asymmetry, squashed by a tanh, mapped to a share of
 * the gliding depth and converted to samples; then the tap is read and the input written. The mono
 * and stereo blocks follow the same path, the stereo one with a line per channel and a single LFO
 * and depth for both. prepare sizes the lines and stores the rate that turns seconds into samples.
 */
#include "dsp/effects/chorusBlocks.h"

#include "dsp/primitives/fastTanh.h"
#include "dsp/primitives/mixLaws.h"

#include <cmath>

namespace
{
// Indexes both tables below, which therefore have to keep their entries in this same order.
enum ChorusParam : std::size_t
{
    rate,
    depth,
    asymmetry,
    mix,
};

constexpr std::array<dsp::NumberParam, 4> stompChorusParams{{
    {"rate", "Rate", 0.0, 10.0, 1.0f, dsp::unitRate},
    {"depth", "Depth", 0.0, 0.01, 0.005f, dsp::unitTime},
    {"asymmetry", "Asymmetry", 0.0, 1.0, 0.0f, dsp::unitPercent},
    {"mix", "Mix", 0.0, 1.0, 0.3f, dsp::unitPercent},
}};

constexpr std::array<dsp::NumberParam, 4> stereoChorusParams{{
    {"rate", "Rate", 0.0, 5.0, 1.0f, dsp::unitRate},
    {"depth", "Depth", 0.0, 0.025, 0.005f, dsp::unitTime},
    {"asymmetry", "Asymmetry", 0.0, 1.0, 0.0f, dsp::unitPercent},
    {"mix", "Mix", 0.0, 1.0, 0.3f, dsp::unitPercent},
}};

// Where the LFO value m (-1 ... 1 after the tanh) puts the tap: 0 ... 1 of the depth.
float sweep(float m)
{
    return 0.5f * m + 0.5f;
}
} // namespace

//==============================================================================
StompChorusBlock::StompChorusBlock() : params(stompChorusParams) {}

void StompChorusBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor StompChorusBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Stomp Chorus", "chorus", numInputs, numOutputs, params.describeAll());
}

void StompChorusBlock::prepare(const dsp::BlockProcessInfo& info)
{
    preparedRate = info.sampleRate;
    // The 0.01 s equals the top of the depth range, and sweep yields at most 1, so the longest
    // delay asked for matches the line.
    line = dsp::DelayLine(dsp::delayLineLength(info.sampleRate, 0.01));
}

void StompChorusBlock::process(const float* const* inputs, float* const* outputs,
                               const dsp::BlockProcessInfo& info)
{
    lfo.setRate(params[rate], info.sampleRate);
    const auto gains = dsp::smoothstepMix(params[mix]);
    const float targetDepth = params[depth];
    // Runs from 0 to 2. At 2 the tanh sees -3 to -1, so the tap stays within about 0.002 to 0.12
    // of the depth.
    const float offset = 2.0f * params[asymmetry];
    const float fs = preparedRate;

    const float* in = inputs[0];
    float* out = outputs[0];
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float s = in[i];
        const float d = smoothedDepth.next(targetDepth);
        const float m = dsp::fastTanh(lfo.sine() - offset);
        lfo.advance();
        // Read before the write, so the tap holds earlier samples only. With a depth of 0.005 s at
        // 48000 Hz and m at 0, the delay is 0.5 x 240 = 120 samples.
        const float tap = line.read(sweep(m) * d * fs);
        line.write(s);
        out[i] = gains.wet * tap + gains.dry * s;
    }
}

//==============================================================================
StereoChorusBlock::StereoChorusBlock() : params(stereoChorusParams) {}

void StereoChorusBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor StereoChorusBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Stereo Chorus", "chorus", numInputs, numOutputs, params.describeAll());
}

void StereoChorusBlock::prepare(const dsp::BlockProcessInfo& info)
{
    preparedRate = info.sampleRate;
    for (auto& line : lines)
        line = dsp::DelayLine(dsp::delayLineLength(info.sampleRate, 0.025));
}

void StereoChorusBlock::process(const float* const* inputs, float* const* outputs,
                                const dsp::BlockProcessInfo& info)
{
    lfo.setRate(params[rate], info.sampleRate);
    const auto gains = dsp::smoothstepMix(params[mix]);
    const float targetDepth = params[depth];
    const float offset = 2.0f * params[asymmetry];
    const float fs = preparedRate;

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        const float d = smoothedDepth.next(targetDepth);
        const float sn = lfo.sine();
        const float cs = lfo.cosine();
        // Advanced once, after both values are taken, so left and right come from the same phase.
        // Where the sine is 0 and the cosine 1, without asymmetry, the left tap sits at 0.5 of the
        // depth and the right at about 0.88.
        lfo.advance();
        const float tapLeft = lines[0].read(sweep(dsp::fastTanh(sn - offset)) * d * fs);
        const float tapRight = lines[1].read(sweep(dsp::fastTanh(cs - offset)) * d * fs);
        lines[0].write(left);
        lines[1].write(right);
        outputs[0][i] = gains.wet * tapLeft + gains.dry * left;
        outputs[1][i] = gains.wet * tapRight + gains.dry * right;
    }
}

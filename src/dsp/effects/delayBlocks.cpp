/*
 * Two stereo echoes fed by the mono sum of their inputs, each keeping its repeats in delay lines
 * and limiting the recirculated signal with a tanh. The modulated one has a single line whose tap
 * is swept by an LFO and filtered before it is both heard and fed back. The ping-pong one crosses
 * two lines: the first takes the input and the second's output, the second takes only the first's
 * output, so repeats alternate between left and right. In both, prepare sizes the lines, and every
 * sample reads its taps before writing.
 */
#include "dsp/effects/delayBlocks.h"

#include "dsp/filters/butterworth.h"
#include "dsp/primitives/fastTanh.h"
#include "dsp/primitives/mixLaws.h"

#include <cmath>

namespace
{
// The glide of the loop filters towards a new design, per sample.
constexpr float delayFilterGlide = 0.01f;
} // namespace

//==============================================================================
namespace
{
enum ModDelayParam : std::size_t
{
    modTime,
    modFeedback,
    modMix,
    modDepth,
    modRate,
    modLowFreq,
    modHighFreq,
};

constexpr std::array<dsp::NumberParam, 7> modDelayParams{{
    {"time", "Time", 0.01, 1.0, 0.35f, dsp::unitTime},
    {"feedback", "Feedback", 0.0, 1.0, 0.2f, dsp::unitPercent},
    {"mix", "Mix", 0.0, 1.0, 0.15f, dsp::unitPercent},
    {"modDepth", "Mod Depth", 0.0, 0.005, 0.0005f, dsp::unitTime},
    {"modRate", "Mod Rate", 0.0, 5.0, 0.75f, dsp::unitRate},
    {"lowFreq", "Low Freq", 10.0, 1000.0, 80.0f, dsp::unitFrequency},
    {"highFreq", "High Freq", 1000.0, 15000.0, 5000.0f, dsp::unitFrequency},
}};
} // namespace

ModDelayBlock::ModDelayBlock() : params(modDelayParams)
{
    lowPass.setAlpha(delayFilterGlide);
    highPass.setAlpha(delayFilterGlide);
}

void ModDelayBlock::setParam(const std::string& id, const ParamValue* value)
{
    // Only these two shape the filters; process reads the other parameters directly.
    if (params.set(id, value) && (id == "lowFreq" || id == "highFreq"))
        designFilters();
}

dsp::BlockDescriptor ModDelayBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Mod Delay", "delay", numInputs, numOutputs, params.describeAll());
}

void ModDelayBlock::designFilters()
{
    // Before the first prepare there is no rate to design for; prepare designs.
    if (!(preparedRate > 0.0f) || !std::isfinite(preparedRate))
        return;
    // The upper frequency drives the low-pass and the lower one the high-pass, leaving the band
    // between them. Corners are passed as a fraction of the rate: 5000 Hz at 48000 Hz is about
    // 0.104.
    lowPass.setTarget(designButterworthLowPass(params[modHighFreq] / preparedRate));
    highPass.setTarget(designButterworthHighPass(params[modLowFreq] / preparedRate));
}

void ModDelayBlock::prepare(const dsp::BlockProcessInfo& info)
{
    preparedRate = info.sampleRate;
    line = dsp::DelayLine(dsp::delayLineLength(info.sampleRate, 1.0));
    // Has to follow the assignment of preparedRate, which the design divides by.
    designFilters();
}

void ModDelayBlock::process(const float* const* inputs, float* const* outputs,
                            const dsp::BlockProcessInfo& info)
{
    lowPass.pullTarget();
    highPass.pullTarget();
    lfo.setRate(params[modRate], info.sampleRate);
    const auto gains = dsp::equalPowerMix(params[modMix]);
    const float time = params[modTime];
    const float depth = params[modDepth];
    // Full feedback gives 1.1, so quiet repeats within the filters' passband can grow until the
    // tanh holds them.
    const float feedback = 1.1f * params[modFeedback];
    const float fs = preparedRate;

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        const float m = 0.5f * (left + right);
        const float t = smoothedTime.next(time);
        // For 0.35 s, a depth of 0.0005 s and the sine at 1, this is 0.3505 x 48000 = 16824
        // samples. The shortest settled delay, 0.01 - 0.005 s, is still positive.
        const float delay = (lfo.sine() * depth + t) * fs;
        lfo.advance();
        const float w = highPass.processSample(lowPass.processSample(line.read(delay)));
        // The input is added outside the tanh, so only the recirculated part is saturated.
        line.write(dsp::fastTanh(feedback * w) + m);
        outputs[0][i] = gains.dry * left + gains.wet * w;
        outputs[1][i] = gains.dry * right + gains.wet * w;
    }

    // The line only ever holds finite samples, but an input near float's
    // limit can overflow a filter; the filters then start afresh.
    if (!lowPass.hasFiniteState() || !highPass.hasFiniteState())
    {
        lowPass.resetState();
        highPass.resetState();
    }
}

//==============================================================================
namespace
{
enum PingPongParam : std::size_t
{
    pingPongTime,
    pingPongFeedback,
    pingPongMix,
};

constexpr std::array<dsp::NumberParam, 3> pingPongParams{{
    {"time", "Time", 0.01, 1.0, 0.25f, dsp::unitTime},
    {"feedback", "Feedback", 0.0, 1.0, 0.3f, dsp::unitPercent},
    {"mix", "Mix", 0.0, 1.0, 0.3f, dsp::unitPercent},
}};
} // namespace

PingPongDelayBlock::PingPongDelayBlock() : params(pingPongParams) {}

void PingPongDelayBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
}

dsp::BlockDescriptor PingPongDelayBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Ping Pong Delay", "delay", numInputs, numOutputs, params.describeAll());
}

void PingPongDelayBlock::prepare(const dsp::BlockProcessInfo& info)
{
    preparedRate = info.sampleRate;
    lineA = dsp::DelayLine(dsp::delayLineLength(info.sampleRate, 1.0));
    lineB = dsp::DelayLine(dsp::delayLineLength(info.sampleRate, 1.0));
}

void PingPongDelayBlock::process(const float* const* inputs, float* const* outputs,
                                 const dsp::BlockProcessInfo& info)
{
    const auto gains = dsp::equalPowerMix(params[pingPongMix]);
    const float time = params[pingPongTime];
    const float feedback = params[pingPongFeedback];
    // Never below 0.5, so the right channel gets its echo even with feedback at 0; a feedback of
    // 0.3 gives 0.65.
    const float crossGain = 0.5f * feedback + 0.5f;
    const float fs = preparedRate;

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        const float delay = smoothedTime.next(time) * fs;
        const float tapA = lineA.read(delay);
        const float tapB = lineB.read(delay);
        // With feedback 0.3, a single sample of 1 on both inputs comes out of line A as 1 after
        // one delay, out of B as 0.65 after two, and out of A again as tanh(0.195), about 0.19,
        // after three.
        lineA.write(dsp::fastTanh(tapB * feedback) + 0.5f * (left + right));
        lineB.write(crossGain * tapA);
        outputs[0][i] = gains.wet * tapA + gains.dry * left;
        outputs[1][i] = gains.wet * tapB + gains.dry * right;
    }
}

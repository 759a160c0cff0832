#include "dsp/effects/analogDelayBlock.h"

#include "dsp/primitives/fastTanh.h"
#include "dsp/primitives/mixLaws.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
enum AnalogDelayParam : std::size_t
{
    analogTime,
    analogFeedback,
    analogFilter,
    analogModDepth,
    analogModRate,
    analogMix,
};

constexpr std::array<dsp::NumberParam, 6> analogDelayParams{{
    {"time", "Time", 0.02, 1.0, 0.35f, dsp::unitTime},
    {"feedback", "Feedback", 0.0, 1.0, 0.2f, dsp::unitPercent},
    {"filter", "Filter", 1000.0, 5000.0, 2000.0f, dsp::unitFrequency},
    {"modDepth", "Mod Depth", 0.0, 0.005, 0.0005f, dsp::unitTime},
    {"modRate", "Mod Rate", 0.0, 5.0, 0.75f, dsp::unitRate},
    {"mix", "Mix", 0.0, 1.0, 0.15f, dsp::unitPercent},
}};

constexpr float reconstructionRatio = 1.3f; // reconstruction corner over "filter"
constexpr float biquadQ = 0.9f;
constexpr float filterGlide = 0.01f;
constexpr float dcCorner = 10.0f; // Hz
// At most one full turn of the line per sample: only an absurd sample rate
// asks for more, and the loop below must stay short on the audio thread.
constexpr float mostStepsPerSample = static_cast<float>(AnalogDelayBlock::bucketCount);
} // namespace

AnalogDelayBlock::AnalogDelayBlock() : params(analogDelayParams)
{
    antiAliasingBiquad.setAlpha(filterGlide);
    reconstructionBiquad.setAlpha(filterGlide);
}

void AnalogDelayBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (params.set(id, value) && id == "filter")
        designFilters();
}

dsp::BlockDescriptor AnalogDelayBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Analog Delay", "delay", numInputs, numOutputs, params.describeAll());
}

void AnalogDelayBlock::designFilters()
{
    // Before the first prepare there is no rate to design for; prepare designs.
    if (!(preparedRate > 0.0f) || !std::isfinite(preparedRate))
        return;
    const float corner = params[analogFilter] / preparedRate;
    const float reconstructionCorner = reconstructionRatio * corner;
    pendingAllPole.write({designFourPoleLowPass(corner), designFourPoleLowPass(reconstructionCorner)});
    antiAliasingBiquad.setTarget(designButterworthLowPass(corner, biquadQ));
    reconstructionBiquad.setTarget(designButterworthLowPass(reconstructionCorner, biquadQ));
}

void AnalogDelayBlock::prepare(const dsp::BlockProcessInfo& info)
{
    preparedRate = info.sampleRate;
    buckets.assign(static_cast<std::size_t>(bucketCount), 0.0f);
    bucketIndex = 0;
    clock = 0.0f;
    heldOutput = 0.0f;
    previousInput = 0.0f;
    compressor = {};
    expander = {};
    const double coefficient =
        -std::expm1(-2.0 * std::numbers::pi * dcCorner / static_cast<double>(info.sampleRate));
    dcCoefficient = std::isfinite(coefficient) ? static_cast<float>(std::clamp(coefficient, 0.0, 1.0)) : 0.0f;
    designFilters();
}

void AnalogDelayBlock::clockBuckets(float j, float stepsPerSample)
{
    // Between steps the output holds; the hold factor smooths the steps of a
    // slow clock (less than one step per sample) a little.
    const float hold = 1.0f - std::min(1.0f, stepsPerSample) / 2.0f;
    const float start = clock;
    clock += stepsPerSample;
    float fraction = 0.0f;
    bool first = true;
    while (clock >= 1.0f)
    {
        // Where in this sample the step falls, to interpolate the input there.
        fraction += first ? (1.0f - start) / stepsPerSample : 1.0f / stepsPerSample;
        first = false;
        float& bucket = buckets[static_cast<std::size_t>(bucketIndex)];
        heldOutput += (bucket - heldOutput) * hold;
        // Finite inputs near float's limit can still overflow in between.
        const float sample = previousInput + (j - previousInput) * fraction;
        bucket = std::isfinite(sample) ? sample : 0.0f;
        if (++bucketIndex == bucketCount)
            bucketIndex = 0;
        clock -= 1.0f;
    }
    previousInput = j;
}

float AnalogDelayBlock::processSample(float mono, float lfoSine, float time, float depth, float fs)
{
    const float in = mono + feedbackSignal;
    dc += (in - dc) * dcCoefficient;

    // Compander, first half: the signal divided by its own level.
    const float u = (in - dc) / std::max(compressor.value, 1e-4f);
    compressor.track(std::abs(u));

    float j = antiAliasingBiquad.processSample(antiAliasing.processSample(u));
    // Only finite samples enter the line, so a non-finite input cannot
    // circulate in it.
    if (!std::isfinite(j))
        j = 0.0f;

    if (!buckets.empty())
    {
        float steps = static_cast<float>(bucketCount) / ((lfoSine * depth + time) * fs);
        if (!(steps > 0.0f)) // NaN too: an unusable rate stops the clock
            steps = 0.0f;
        clockBuckets(j, std::min(steps, mostStepsPerSample));
    }

    float y = dsp::fastTanh(heldOutput + 0.2f) - 0.2f;
    y = reconstructionBiquad.processSample(reconstruction.processSample(y));

    // Compander, second half: the level restored from the output's own level.
    expander.track(std::abs(y));
    const float z = 0.5f * dsp::fastTanh(2.0f * expander.value * y);
    return z;
}

void AnalogDelayBlock::process(const float* const* inputs, float* const* outputs,
                               const dsp::BlockProcessInfo& info)
{
    if (pendingAllPole.hasNewValue())
    {
        const AllPolePair& next = pendingAllPole.read();
        antiAliasing.c = next.antiAliasing;
        reconstruction.c = next.reconstruction;
    }
    antiAliasingBiquad.pullTarget();
    reconstructionBiquad.pullTarget();
    lfo.setRate(params[analogModRate], info.sampleRate);
    const auto gains = dsp::equalPowerMix(params[analogMix]);
    const float time = params[analogTime];
    const float depth = params[analogModDepth];
    const float feedback = params[analogFeedback];
    const float fs = preparedRate;

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        const float t = smoothedTime.next(time);
        const float s = lfo.sine();
        lfo.advance();
        const float z = processSample(0.5f * (left + right), s, t, depth, fs);
        feedbackSignal = z * feedback;
        outputs[0][i] = gains.dry * left + gains.wet * z;
        outputs[1][i] = gains.dry * right + gains.wet * z;
    }
    restartIfNotFinite();
}

void AnalogDelayBlock::restartIfNotFinite()
{
    // The line holds finite samples only; what a non-finite input (or one
    // near float's limit) can spoil is the state around it, which then
    // starts afresh from the next call.
    const bool finite = std::isfinite(dc) && std::isfinite(compressor.value) &&
                        std::isfinite(expander.value) && std::isfinite(feedbackSignal) &&
                        std::isfinite(heldOutput) && antiAliasing.hasFiniteState() &&
                        reconstruction.hasFiniteState() && antiAliasingBiquad.hasFiniteState() &&
                        reconstructionBiquad.hasFiniteState();
    if (finite)
        return;
    dc = 0.0f;
    compressor.value = 0.0f;
    expander.value = 0.0f;
    feedbackSignal = 0.0f;
    heldOutput = 0.0f;
    antiAliasing.resetState();
    reconstruction.resetState();
    antiAliasingBiquad.resetState();
    reconstructionBiquad.resetState();
}

#include "dsp/convolution/cabBlock.h"

#include "core/logging.h"
#include "dsp/blockHelpers.h"
#include "dsp/convolution/impulseLoader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>

namespace
{
// Each parameter works within its knob's range: frequencies outside it could
// put a section at or beyond half the rate, and the delay must stay within
// the line.
enum CabParam : std::size_t
{
    cabLowCutFreq,
    cabBottomGain,
    cabAirGain,
    cabHighCutFreq,
    cabDelay,
};

constexpr std::array<dsp::NumberParam, 5> cabParams{{
    {"lowCutFreq", "Low Cut Freq", 5.0, 200.0, 5.0f, dsp::unitFrequency},
    {"bottomGain", "Bottom", -6.0, 6.0, 0.0f, dsp::unitDb},
    {"airGain", "Air", -6.0, 6.0, 0.0f, dsp::unitDb},
    {"highCutFreq", "High Cut Freq", 1000.0, 20000.0, 20000.0f, dsp::unitFrequency},
    {"delay", "Delay", 0.0, CabBlock::maxDelaySeconds, 0.0f, dsp::unitTime},
}};

float finiteOrZero(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

} // namespace

CabBlock::CabBlock(const dsp::ParamMap& ctorParams) : params(cabParams)
{
    if (const auto* resolved = dsp::resolvedReference(ctorParams, "impulse"))
        impulse = *resolved;
    for (auto& channel : channels)
    {
        channel.highCut.setAlpha(0.01f);
        channel.bottom.setAlpha(0.01f);
        channel.air.setAlpha(0.01f);
    }
}

void CabBlock::prepare(const dsp::BlockProcessInfo& info)
{
    sampleRate = std::isfinite(info.sampleRate) && info.sampleRate > 0.0f ? double(info.sampleRate) : 0.0;
    convolver.reset();

    // 1 + trunc(0.002 fs) samples: 97 at 48 kHz, room for the longest delay.
    const int delayLength = sampleRate > 0.0 ? 1 + static_cast<int>(maxDelaySeconds * sampleRate) : 0;
    for (auto& channel : channels)
        channel.delay = FractionalDelayLine(delayLength);

    const int maxBlock =
        static_cast<int>(std::min<std::uint64_t>(info.numSamples, FFTConvolver::maxBlockSizeLimit));
    if (impulse && sampleRate > 0.0 && maxBlock > 0)
    {
        // A missing or unreadable file must not stop the rest of the chain
        // from preparing: the block runs on without convolution.
        try
        {
            const auto samples = loadImpulseResponse(*impulse, maxImpulseLength, sampleRate);
            if (samples.getNumSamples() > 0 && samples.getNumChannels() > 0)
                convolver = std::make_unique<StereoFFTConvolver>(
                    samples.getArrayOfReadPointers(), samples.getNumChannels(), samples.getNumSamples(),
                    maxBlock, maxBlock, headSize, true);
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("Failed to load impulse response \"" << impulse->name << "\" (" << impulse->data.path
                                                           << "): " << e.what());
        }
    }
    updateFilters();
}

void CabBlock::setParam(const std::string& id, const ParamValue* value)
{
    params.set(id, value);
    updateFilters();
}

void CabBlock::updateFilters()
{
    if (sampleRate <= 0.0)
        return; // kept until the first prepare designs from it
    const double fs = sampleRate;
    const double nyquistGuard = 0.49 * fs; // a section at or beyond half the rate is unstable

    LowCutAndDelay set;
    set.lowCut = designButterworthHighPassDouble(std::min(double(params[cabLowCutFreq]), nyquistGuard) / fs);
    // In samples, at most 0.002 s of them: the float parameter's 0.002 is a
    // hair above, which would make the longest delay's fraction exceed 1.
    const double delaySamples = std::min(double(params[cabDelay]) * fs, maxDelaySeconds * fs);
    set.delay = FractionalDelayLine::targetsFor(static_cast<float>(delaySamples));
    pendingLowCutAndDelay.write(set);

    const auto lowPass =
        designButterworthLowPassDouble(std::min(double(params[cabHighCutFreq]), nyquistGuard) / fs);
    const BiquadCoefficients highCut{float(lowPass.b0), float(lowPass.b1), float(lowPass.b2), float(lowPass.a1),
                                     float(lowPass.a2)};
    const BiquadCoefficients bottom =
        designLowShelfFilter(static_cast<float>(100.0 / fs), params[cabBottomGain]);
    const BiquadCoefficients air = designHighShelfFilter(static_cast<float>(4500.0 / fs), params[cabAirGain]);
    for (auto& channel : channels)
    {
        channel.highCut.setTarget(highCut);
        channel.bottom.setTarget(bottom);
        channel.air.setTarget(air);
    }
}

void CabBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    if (pendingLowCutAndDelay.hasNewValue())
    {
        const LowCutAndDelay& set = pendingLowCutAndDelay.read();
        for (auto& channel : channels)
        {
            channel.lowCut.c = set.lowCut;
            channel.delay.setTargets(set.delay);
        }
    }
    for (auto& channel : channels)
    {
        channel.highCut.pullTarget();
        channel.bottom.pullTarget();
        channel.air.pullTarget();
    }

    // In pieces that fit an int; in practice one piece.
    for (std::uint64_t done = 0; done < info.numSamples;)
    {
        const int n = static_cast<int>(std::min<std::uint64_t>(info.numSamples - done, 1u << 20));
        const float* in[2] = {inputs[0] + done, inputs[1] + done};
        float* out[2] = {outputs[0] + done, outputs[1] + done};
        if (convolver)
            convolver->process(in, 2, out, 2, n);
        else
            for (std::size_t c = 0; c < 2; ++c)
                if (out[c] != in[c])
                    std::memmove(out[c], in[c], static_cast<std::size_t>(n) * sizeof(float));

        filterAndDelay(out[0], out[1], n);
        done += static_cast<std::uint64_t>(n);
    }
}

void CabBlock::filterAndDelay(float* left, float* right, int numSamples)
{
    Channel& a = channels[0];
    Channel& b = channels[1];

    // The low cut with its state in locals (no store can alias them), both
    // channels in one pass so that their recurrences overlap. Non-finite
    // samples count as 0 from here on.
    {
        const LowCutCoefficients c = a.lowCut.c; // both channels share the set
        double l1 = a.lowCut.s1, l2 = a.lowCut.s2, r1 = b.lowCut.s1, r2 = b.lowCut.s2;
        for (int i = 0; i < numSamples; ++i)
        {
            const double x = finiteOrZero(left[i]);
            const double z = finiteOrZero(right[i]);
            const double yl = c.b0 * x + l1;
            const double yr = c.b0 * z + r1;
            l1 = c.b1 * x - c.a1 * yl + l2;
            r1 = c.b1 * z - c.a1 * yr + r2;
            l2 = c.b2 * x - c.a2 * yl;
            r2 = c.b2 * z - c.a2 * yr;
            left[i] = static_cast<float>(yl);
            right[i] = static_cast<float>(yr);
        }
        a.lowCut.s1 = l1, a.lowCut.s2 = l2, b.lowCut.s1 = r1, b.lowCut.s2 = r2;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        left[i] = a.air.processSample(a.bottom.processSample(a.highCut.processSample(left[i])));
        right[i] = b.air.processSample(b.bottom.processSample(b.highCut.processSample(right[i])));
    }

    a.delay.process(left, numSamples);
    b.delay.process(right, numSamples);
}

dsp::BlockDescriptor CabBlock::getDescriptor() const
{
    // Described as a mono block, as stored documents and the editor know it;
    // the graph wires it by the instance's own counts, never by these.
    return dsp::blockDescriptor(impulse ? impulse->name : std::string(), "cab", 1, 1, params.describeAll());
}

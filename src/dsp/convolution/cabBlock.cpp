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

// Both channels side by side in one register: at rest each section is a
// fixed biquad, so the per-sample glide drops out and the two channels'
// recurrences share each instruction.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
typedef float FloatPair __attribute__((vector_size(2 * sizeof(float))));

// The cascade of sections at rest over both channels, with the arithmetic of
// SmoothedBiquad::processSample (double states, a float between sections), so
// the output is the same as the per-sample path's.
void fixedSections(const std::array<SmoothedBiquad*, 3>& left, const std::array<SmoothedBiquad*, 3>& right,
                   float* leftSamples, float* rightSamples, int numSamples)
{
    struct Section
    {
        Pair b0, b1, b2, a1, a2, s1, s2;
    };
    std::array<Section, 3> sections;
    for (std::size_t k = 0; k < sections.size(); ++k)
    {
        const BiquadCoefficients& l = left[k]->currentCoefficients();
        const BiquadCoefficients& r = right[k]->currentCoefficients();
        sections[k] = {Pair{l.b0, r.b0},
                       Pair{l.b1, r.b1},
                       Pair{l.b2, r.b2},
                       Pair{l.a1, r.a1},
                       Pair{l.a2, r.a2},
                       Pair{left[k]->state1(), right[k]->state1()},
                       Pair{left[k]->state2(), right[k]->state2()}};
    }
    auto [h, m, t] = sections; // in locals: the sample stores cannot alias them
    for (int i = 0; i < numSamples; ++i)
    {
        Pair u = __builtin_convertvector((FloatPair{leftSamples[i], rightSamples[i]}), Pair);
        const auto section = [&u](Section& s)
        {
            const Pair y = s.b0 * u + s.s1;
            s.s1 = s.b1 * u + s.s2 - s.a1 * y;
            s.s2 = s.b2 * u - s.a2 * y;
            u = __builtin_convertvector(__builtin_convertvector(y, FloatPair), Pair);
        };
        section(h);
        section(m);
        section(t);
        leftSamples[i] = static_cast<float>(u[0]);
        rightSamples[i] = static_cast<float>(u[1]);
    }
    sections = {h, m, t};
    for (std::size_t k = 0; k < sections.size(); ++k)
    {
        left[k]->setStates(sections[k].s1[0], sections[k].s2[0]);
        right[k]->setStates(sections[k].s1[1], sections[k].s2[1]);
    }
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

    if (a.highCut.atRest() && a.bottom.atRest() && a.air.atRest() && b.highCut.atRest() && b.bottom.atRest() &&
        b.air.atRest())
        fixedSections({&a.highCut, &a.bottom, &a.air}, {&b.highCut, &b.bottom, &b.air}, left, right, numSamples);
    else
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

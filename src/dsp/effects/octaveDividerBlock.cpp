/*
 * Builds the octave from a low-passed copy of the input whose sign is flipped by a modulo-4 count
 * of half cycles, then low-passes the product and mixes it with the dry input. setParam and
 * prepare both go through designFilters, which publishes a pair of coefficient sets that process
 * picks up at the start of a call. Filter memories, envelope and count run on from one call to the
 * next.
 */
#include "dsp/effects/octaveDividerBlock.h"

#include "dsp/filters/butterworth.h"
#include "dsp/primitives/mixLaws.h"

#include <algorithm>
#include <cmath>

namespace
{
enum OctaveParam : std::size_t
{
    octaveMix,
    octaveFilter,
    octaveDetectorFilter,
    octaveHysteresis,
};

// The rows stand in the order of OctaveParam, whose enumerators index params.
constexpr std::array<dsp::NumberParam, 4> octaveParams{{
    {"mix", "Mix", 0.0, 1.0, 0.3f, dsp::unitPercent},
    {"filterFreq", "Filter", 100.0, 10000.0, 250.0f, dsp::unitFrequency},
    dsp::hiddenParam("detFilterFreq", 500.0f, dsp::unitFrequency),
    dsp::hiddenParam("hyst", 1.0f, dsp::unitPlain),
}};

constexpr double envelopeTime = 0.001; // s, attack and release alike

bool finiteState(const Biquad& section)
{
    // These memories feed back into the filter, so a value that is not finite would otherwise stay
    // in it.
    return std::isfinite(section.s1) && std::isfinite(section.s2);
}
} // namespace

OctaveDividerBlock::OctaveDividerBlock() : params(octaveParams) {}

void OctaveDividerBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (params.set(id, value) && (id == "filterFreq" || id == "detFilterFreq"))
        designFilters();
}

dsp::BlockDescriptor OctaveDividerBlock::getDescriptor() const
{
    return dsp::blockDescriptor("Octave Divider", "pitch", numInputs, numOutputs, params.describeAll());
}

void OctaveDividerBlock::designFilters()
{
    // Before the first prepare there is no rate to design for; prepare designs.
    if (!(preparedRate > 0.0f) || !std::isfinite(preparedRate))
        return;
    // The detector's set comes first and the output's second, as process unpacks them; corners are
    // fractions of the sample rate, 250 Hz at 48 kHz being about 0.0052.
    pendingFilters.write({designButterworthLowPass(params[octaveDetectorFilter] / preparedRate),
                          designButterworthLowPass(params[octaveFilter] / preparedRate)});
}

void OctaveDividerBlock::prepare(const dsp::BlockProcessInfo& info)
{
    // This is 1 - exp(-1 / (rate * time)), computed by expm1 without losing digits when the
    // exponent is tiny; 48 kHz gives about 0.0206.
    const double factor = -std::expm1(-1.0 / (static_cast<double>(info.sampleRate) * envelopeTime));
    attack = release =
        std::isfinite(factor) && factor > 0.0 ? static_cast<float>(std::min(factor, 1.0)) : 0.0f;
    // Must be set before designFilters, which divides by it.
    preparedRate = info.sampleRate;
    designFilters();
}

void OctaveDividerBlock::process(const float* const* inputs, float* const* outputs,
                                 const dsp::BlockProcessInfo& info)
{
    if (pendingFilters.hasNewValue())
    {
        const auto& next = pendingFilters.read();
        // Only the coefficients are replaced; the filter memories stay, so the signal runs on
        // through a change.
        detector.c = next[0];
        output.c = next[1];
    }
    const auto gains = dsp::smoothstepMix(params[octaveMix]);
    const float hysteresis = params[octaveHysteresis];

    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float s = inputs[0][i];
        const float e = detector.processSample(s);
        // The envelope moves only part of the way to |e|, so a rising signal stays above it and
        // can pass the crossing test even at a "hyst" of 1.
        const float diff = std::abs(e) - envelope;
        envelope += (diff > 0.0f ? attack : release) * diff;
        // Odd counts wait for the rise above the envelope, even ones for the fall below it.
        if (((halfCycles & 1u) != 0 ? e : -e) > envelope * hysteresis)
            halfCycles = (halfCycles + 1) & 3u;
        // For input half cycles + - + - at counts 0 to 3, the signs + - - - give + + - +, a
        // pattern that repeats after two input cycles.
        const float sign = halfCycles == 0 ? 1.0f : -1.0f;
        outputs[0][i] = gains.wet * output.processSample(sign * e) + gains.dry * s;
    }

    // A non-finite input leaves the filters or the envelope non-finite; they
    // start afresh from the next call (the count keeps its place).
    if (!std::isfinite(envelope) || !finiteState(detector) || !finiteState(output))
    {
        envelope = 0.0f;
        detector.s1 = detector.s2 = output.s1 = output.s2 = 0.0f;
    }
}

#pragma once

// The loudspeaker cabinet: the stereo signal convolved with a cabinet impulse
// response from the library (at most 4096 samples), then per channel a low
// cut, a high cut, a bass shelf ("Bottom" at 100 Hz), a treble shelf ("Air"
// at 4500 Hz) and a short fractional delay (up to 2 ms) that lines the
// cabinet up with other paths of the chain.
//
// The block has two inputs and two outputs; its descriptor reports one of
// each (the graph never reads those counts).
//
// Threads: prepare on the thread that prepares the chain, never during
// process; setParam on the committing thread, possibly during process of the
// same block. setParam recomputes the filter coefficients and delay targets
// and hands them to the audio thread as whole sets (the high cut's and the
// shelves' targets through their gliding sections, the low cut and the delay
// targets together through one triple buffer): a process call uses the old
// or the new set of each filter, never a mixture.
//
// Without an impulse, or when the impulse cannot be loaded (logged once, at
// prepare), the block still applies its filters and delay. Non-finite input
// samples count as 0, so one bad sample never leaves a filter or the delay
// line not a number.

#include "core/tripleBuffer.h"
#include "dsp/block.h"
#include "dsp/blockParams.h"
#include "dsp/convolution/fftConvolver.h"
#include "dsp/filters/biquad.h"
#include "dsp/filters/butterworth.h"
#include "dsp/fractionalDelayLine.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

class CabBlock
{
public:
    // The graph feeds the cabinet a stereo pair (a mono signal duplicated first).
    static constexpr std::int32_t numInputs = 2;
    static constexpr std::int32_t numOutputs = 2;

    static constexpr int maxImpulseLength = 4096; // samples, after resampling
    static constexpr int headSize = 256;          // samples convolved in the short head convolver
    static constexpr double maxDelaySeconds = 0.002;

    // Takes the "impulse" parameter (a library revision or blob reference
    // with its resolved local data); anything else means no impulse.
    explicit CabBlock(const dsp::ParamMap& ctorParams);

    // Loads the impulse (resampled to the rate, cut to maxImpulseLength) and
    // builds the convolver for blocks of up to info.numSamples, makes new
    // delay lines and recomputes the filters. An impulse that cannot be
    // loaded is logged as one error and leaves the block without convolution.
    void prepare(const dsp::BlockProcessInfo& info);

    // Two inputs, two outputs (each output may be its own input).
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "lowCutFreq" (5 to 200 Hz), "bottomGain" and "airGain" (-6 to 6 dB),
    // "highCutFreq" (1000 to 20000 Hz), "delay" (0 to 0.002 s). A value of
    // another kind, none, or one that is not finite counts as 0; every value
    // is limited to its range (dsp::storeNumber), and the frequencies also to
    // below half the sample rate when the filters are designed. Never throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    // Inspection for tests, on the audio thread or while nothing processes.
    bool hasConvolver() const { return convolver != nullptr; }
    const StereoFFTConvolver* getConvolver() const { return convolver.get(); }
    // The low cut runs in double precision: at 5 Hz its poles lie within 7e-4
    // of the unit circle, where 32-bit coefficients shift its response by up
    // to 0.2 dB and 32-bit states add rounding noise 60 dB below the signal,
    // different for every host block size.
    using LowCutCoefficients = DoubleBiquadCoefficients;

    const LowCutCoefficients& appliedLowCut(int channel) const { return channels[index(channel)].lowCut.c; }
    const BiquadCoefficients& highCutTarget(int channel) const
    {
        return channels[index(channel)].highCut.targetCoefficients();
    }
    const BiquadCoefficients& bottomTarget(int channel) const
    {
        return channels[index(channel)].bottom.targetCoefficients();
    }
    const BiquadCoefficients& airTarget(int channel) const
    {
        return channels[index(channel)].air.targetCoefficients();
    }
    const FractionalDelayLine& delayLine(int channel) const { return channels[index(channel)].delay; }

private:
    // What the audio thread adopts whole at the start of a process call.
    struct LowCutAndDelay
    {
        LowCutCoefficients lowCut;
        FractionalDelayLine::Targets delay;
    };

    struct LowCut
    {
        LowCutCoefficients c;
        double s1 = 0.0;
        double s2 = 0.0;
    };

    struct Channel
    {
        LowCut lowCut;
        SmoothedBiquad highCut;
        SmoothedBiquad bottom;
        SmoothedBiquad air;
        FractionalDelayLine delay;
    };

    static std::size_t index(int channel) { return channel == 0 ? 0 : 1; }
    void updateFilters();
    void filterAndDelay(float* left, float* right, int numSamples);

    std::optional<dsp::ResolvedItemData> impulse;
    dsp::NumberParams<5> params;

    double sampleRate = 0.0; // of the last prepare; 0 before it
    std::unique_ptr<StereoFFTConvolver> convolver;
    std::array<Channel, 2> channels;
    qdx::core::TripleBuffer<LowCutAndDelay> pendingLowCutAndDelay;
};

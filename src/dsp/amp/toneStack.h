#pragma once

// The two stages both amplifier blocks place after their network, in this
// order: the tone stack (bass, middle, treble and presence knobs over five
// biquads) and the speaker compression (a feedback compressor whose detector
// takes the power of a band-passed copy of the signal, weighted by the gain).
// Both are owned by value by their block and advanced one sample at a time.

#include "core/tripleBuffer.h"
#include "dsp/filters/biquad.h"

#include <array>
#include <atomic>
#include <cmath>

// Five biquads: a fixed low shelf at 150 Hz, the bass shelf at 300 Hz, the
// middle peak at 750 Hz, the treble shelf at 2 kHz and the presence peak at
// 20 kHz. Each knob spans -6 dB (0) to +6 dB (1), flat at 0.5.
//
// Threads: the knobs and update belong to the control thread (the block's
// prepare and setParam); pullCoefficients and processSample to the audio
// thread. New coefficients pass through the triple buffer and take effect at
// the next pullCoefficients, never half-written. Filter states are never
// reset by an update.
class ToneStack
{
public:
    // Knobs, 0 to 1; values outside are clamped, a non-finite one counts as 0.5.
    float lowShelf = 0.5f; // no parameter sets it: the stage stays flat
    float bass = 0.5f;
    float middle = 0.5f;
    float treble = 0.5f;
    float presence = 0.5f;

    ToneStack() = default;
    ToneStack(const ToneStack&) = delete;
    ToneStack& operator=(const ToneStack&) = delete;

    // Designs the five stages from the knobs at sampleRate (Hz). A rate that is
    // not positive and finite designs nothing: before the first prepare a knob
    // change is only stored, and the first prepare designs from it.
    void update(double sampleRate);

    // Audio thread, at the start of every processed block: adopts the newest
    // coefficients. A filter state left non-finite by a non-finite input is
    // cleared here, so such an input spoils at most one block.
    void pullCoefficients();

    float processSample(float x)
    {
        for (auto& stage : stages)
            x = stage.processSample(x);
        return x;
    }

private:
    using Coefficients = std::array<BiquadCoefficients, 5>;

    std::array<Biquad, 5> stages{};
    qdx::core::TripleBuffer<Coefficients> pending;
};

// Feedback compression with a detector band-passed between 100 and 600 Hz.
// With a steady detector power P the gain settles where g = 1 / (k g P + 1);
// k is chosen so that the gain is exactly amountDb below unity when P is the
// power referenceDb below full scale.
//
// Threads: amountDb may be written from any thread at any time (it takes
// effect at the next prepare); everything else belongs to the audio thread,
// or to the owner's prepare while no processing runs.
class SpeakerCompression
{
public:
    std::atomic<float> amountDb{3.0f}; // reduction at the reference level, dB ("spkrComp")

    // Fixed by design; no parameter changes them.
    float timeConstantFast = 0.1635f; // seconds
    float timeConstantSlow = 0.8393f; // seconds
    float slowMix = 0.2f;             // weight of the slow envelope in the gain law
    float referenceDb = -7.5f;        // detector reference level, dB
    bool filterEnabled = true;        // detector fed with the band-passed signal

    // The owner's prepare: detector high-pass (100 Hz) and low-pass (600 Hz)
    // coefficients. Filter states are kept. A rate that is not positive and
    // finite changes nothing.
    void prepareHighPassAndSmoother(double sampleRate);

    // Start of every processed block: envelope coefficients and the gain law's
    // factor from the current amountDb (0 for amounts up to 0.001 dB: no
    // compression; amounts above 60 dB act as 60). Also clears a state left
    // non-finite by a non-finite input.
    void prepare(double sampleRate);

    float processSample(float x)
    {
        float a = x;
        if (filterEnabled)
        {
            smootherState += (x - smootherState) * smootherCoefficient;
            a = highPass.processSample(smootherState) * 1.8f;
        }
        const float g =
            1.0f / (((1.0f - slowMix) * envelopeFast + slowMix * envelopeSlow) * compressionFactor + 1.0f);
        envelopeFast += (std::abs(g * a * a) - envelopeFast) * coefficientFast;
        envelopeSlow += (envelopeFast - envelopeSlow) * coefficientSlow;
        return g * x;
    }

    // The current gain law factor and envelopes, for tests and meters.
    float getCompressionFactor() const { return compressionFactor; }
    float getEnvelopeFast() const { return envelopeFast; }
    float getEnvelopeSlow() const { return envelopeSlow; }

private:
    float envelopeFast = 0.0f;
    float envelopeSlow = 0.0f;
    float coefficientFast = 0.0f;
    float coefficientSlow = 0.0f;
    float compressionFactor = 0.0f;
    Biquad highPass;
    float smootherState = 0.0f;
    float smootherCoefficient = 0.0f; // 0 before the first prepare: the detector hears nothing
};

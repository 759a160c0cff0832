#pragma once

// The noise gate: one channel whose gain falls to -120 dB while the signal's
// envelope stays below the threshold and climbs back to 0 dB when it rises
// above it. The envelope is the magnitude of the analytic signal (a
// 90-degree phase-difference network of two allpass chains), so it follows
// the signal's level without ripple at the signal's own frequency.
//
// The gate opens on the instantaneous level (thresh + hysteresis / 2) and
// closes on the smoothed level (thresh - hysteresis / 2). It releases at the
// speed at which the level was falling when it closed, bounded by the two
// release times; it attacks at 8.685889 dB per attack time (the natural log
// scale: one neper per attack time).
//
// Threads: process on the audio thread; setParam on the committing thread,
// possibly during process: each parameter is one atomic float, read once per
// call. Non-finite input samples count as 0, so one bad sample never leaves
// the envelope network not a number.

#include "dsp/block.h"
#include "dsp/blockParams.h"

#include <array>
#include <string>

class NoiseGateBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    static constexpr float gainFloorDb = -120.0f;

    NoiseGateBlock();

    // Any number of samples at the call's sample rate. Input and output are
    // distinct arrays.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "thresh" (dB), "attack", "releaseMin" (s), each kept within its knob's
    // range, and the hidden "releaseMax", "filterTime" (s), kept within
    // [1e-5, 100] so that every rate stays finite, and "hysteresis" (dB, within
    // dsp::levelBound). A value of another kind, none, or one that is not
    // finite counts as 0 (dsp::NumberParams). Never throws.
    void setParam(const std::string& id, const ParamValue* value);

    dsp::BlockDescriptor getDescriptor() const;

    // Audio-thread state, for tests.
    float gainDb() const { return gain; }
    bool isOpen() const { return open; }
    float levelDb() const { return instantaneous; } // of the latest sample

private:
    // (c - z^-2) / (1 - c z^-2) with c = a^2: the two chains of the
    // classic polyphase IIR phase splitter, whose outputs (chain A's one
    // sample later) stay 90 +- 0.7 degrees apart from 50 Hz to 20 kHz at
    // 48 kHz.
    struct AllpassSection
    {
        explicit AllpassSection(float a) : c(a * a) {}

        float c;
        float w1 = 0.0f; // w of one sample before
        float w2 = 0.0f; // w of two samples before

        float process(float u)
        {
            const float w = u + c * w2;
            const float y = c * w - w2;
            w2 = w1;
            w1 = w;
            return y;
        }
    };
    using Chain = std::array<AllpassSection, 4>;
    static float run(Chain& chain, float u)
    {
        for (auto& section : chain)
            u = section.process(u);
        return u;
    }

    dsp::NumberParams<6> params;

    Chain chainA{AllpassSection{0.6923878f}, AllpassSection{0.9360654f}, AllpassSection{0.9882295f},
                 AllpassSection{0.9987488f}};
    Chain chainB{AllpassSection{0.4021921f}, AllpassSection{0.8561711f}, AllpassSection{0.9722910f},
                 AllpassSection{0.9952885f}};
    float previousA = 0.0f; // chain A's output of the previous sample
    float instantaneous = 0.0f; // dB
    float smoothed = 0.0f;  // dB
    float gain = 0.0f;      // dB
    bool open = false;
    float lastOpenStep = 0.0f;
};

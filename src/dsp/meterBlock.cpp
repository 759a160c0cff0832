#include "dsp/meterBlock.h"

#include <algorithm>
#include <cmath>

void MonoMeterBlock::prepare(const dsp::BlockProcessInfo& info)
{
    clipHoldSamples = static_cast<std::int32_t>(clipHoldTime * info.sampleRate);
}

void MonoMeterBlock::process(const float* const* inputs, float* const*, const dsp::BlockProcessInfo& info)
{
    constexpr float clipLevel = 0.999f;
    constexpr auto relaxed = std::memory_order_relaxed;

    // Only this thread writes peak and clipHold, so the local copies are exact.
    float p = peak.load(relaxed);
    std::int32_t hold = clipHold.load(relaxed);
    const float* in = inputs[0];
    for (std::uint64_t i = 0; i < info.numSamples; ++i)
    {
        const float x = in[i];
        if (x >= clipLevel || x <= -clipLevel)
            hold = clipHoldSamples;
        else if (hold > 0)
            --hold;

        // The cheap load first; the exchange only when a reset is pending, so a
        // reset takes effect at the very next sample.
        const float magnitude = std::abs(x);
        if (resetRequested.load(relaxed) && resetRequested.exchange(false, std::memory_order_acq_rel))
            p = magnitude;
        else
            p = std::max(p, magnitude);
        peak.store(p, relaxed);
    }
    clipHold.store(hold, relaxed);
}

MonoMeterBlock::Reading MonoMeterBlock::takeReading()
{
    Reading r;
    r.peak = peak.load(std::memory_order_relaxed);
    lastReading.store(r.peak, std::memory_order_relaxed);
    resetRequested.exchange(true, std::memory_order_acq_rel);
    r.levelDb = 20.0f * std::log10(r.peak); // log10(0) is minus infinity
    r.clip = clipHold.load(std::memory_order_relaxed) != 0;
    return r;
}

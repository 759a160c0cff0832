#pragma once

// Peak and clip measurement of one channel, read from another thread (the
// meter poll) while the audio thread writes it. Every field that crosses
// threads is atomic, so readings are lock-free and free of data races; a
// reading may be one sample stale, which is fine for display and calibration.

#include "dsp/block.h"

#include <atomic>
#include <cstdint>

class MonoMeterBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 0;

    struct Reading
    {
        float peak = 0.0f;    // largest absolute sample since the previous reading
        float levelDb = 0.0f; // 20 log10 peak; minus infinity for silence
        bool clip = false;    // a sample reached +-0.999 within the clip hold time
    };

    void prepare(const dsp::BlockProcessInfo& info);
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // The reader's step (any one thread): takes the peak, keeps it as
    // lastReading and asks the audio thread to start a new peak with its next
    // sample.
    Reading takeReading();

    std::atomic<float> peak{0.0f};              // written by the audio thread only
    std::atomic<bool> resetRequested{false};    // set by the reader, cleared by the audio thread
    std::atomic<std::int32_t> clipHold{0};      // samples left in the clip indication
    std::atomic<float> lastReading{0.0f};       // the peak the reader last took
    static constexpr float clipHoldTime = 1.0f; // seconds

private:
    std::int32_t clipHoldSamples = 0;
};

#pragma once

// The tuner stage: collects 8192 input samples on the audio thread, and the
// thread that polls the meters turns them into a reading of the nearest note
// (equal temperament around A = 440 Hz) and the deviation from it in cents.

#include "core/meterReadings.h"
#include "dsp/block.h"
#include "dsp/primitives/realFft.h"

#include <atomic>
#include <cstdint>
#include <vector>

class TunerBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 0;

    struct PitchReading
    {
        float centsOffset = 0.0f;   // -50 to 50
        std::int32_t noteIndex = 0; // 0 = A, 1 = A sharp ... 11 = G sharp
        bool updated = false;       // this call computed a new estimate
        bool signalPresent = false; // level of the analysed samples above -75 dB
    };

    static constexpr std::uint32_t analysisSize = 8192;

    TunerBlock();
    ~TunerBlock();
    TunerBlock(const TunerBlock&) = delete;
    TunerBlock& operator=(const TunerBlock&) = delete;

    // Audio thread: stores the sample rate and appends input samples while fewer
    // than analysisSize are collected; later samples of a full buffer are dropped.
    void process(const float* const* inputs, float* const* outputs,
                 const dsp::BlockProcessInfo& info) noexcept;

    dsp::BlockDescriptor getDescriptor() const;

    // Thread that polls the meters (one at a time). With a full buffer: analyses
    // it, hands it back to the audio thread for a fresh collection and returns
    // the new reading with `updated` set. Otherwise returns the last reading with
    // `updated` clear and leaves the buffer alone. Allocates nothing.
    PitchReading estimatePitch() noexcept;

private:
    // Autocorrelation of the first analysisSize samples of `work` (zero padded
    // to twice that) into work[0 .. 2 * analysisSize).
    void autocorrelate() noexcept;

    std::vector<float> analysisBuffer; // collected samples, then zero padding
    AlignedFloats work;                // 2 x the transform size
    AlignedFloats spectrum;            // the transform's bins
    std::atomic<std::uint32_t> fillCount{0};
    RealFft fft;
    std::atomic<float> sampleRate{48000.0f};
    PitchReading lastReading;

    std::vector<float> window;            // Hann, periodic
    std::vector<float> windowCorrelation; // autocorrelation of the window itself
};

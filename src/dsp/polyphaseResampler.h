#pragma once

// Fixed-ratio polyphase FIR resampler between the host rate and the engine's
// 48000 Hz: 44100, 88200 and 96000 Hz to 48000 Hz and back. New input is
// appended to an interleaved history; outputs are computed from it on demand,
// 63 taps per output sample and channel.
//
// The caller keeps the filter window inside the history: after writing n
// input samples it asks for floor((n * L + r) / M) outputs, r being the carried
// remainder, and stores (n * L + r) mod M as the new remainder. Those outputs
// advance the window by at most n input samples, so over any run the output
// count is exactly the input count times L / M.

#include <cstddef>
#include <cstdint>
#include <vector>

class PolyphaseResampler
{
public:
    // True when the pair is one of the six supported conversions; otherwise the
    // resampler stays inactive (and process writes silence). Clears the history
    // and the carried remainder and restarts the phase. Allocates.
    bool prepare(std::int32_t inputRate, std::int32_t outputRate, std::size_t numChannels,
                 std::size_t largestInputBlock);

    bool isActive() const noexcept { return coefficients != nullptr; }
    // L and M: the conversion produces L output samples per M input samples
    // (0 while inactive).
    std::size_t getOutputFactor() const noexcept { return outputFactor; }
    std::size_t getInputFactor() const noexcept { return inputFactor; }

    // The caller's fraction of an output sample (in units of 1 / M) left over by
    // its last output count; 0 after prepare, never read by the resampler.
    std::uint64_t getCarriedRemainder() const noexcept { return carriedRemainder; }
    void setCarriedRemainder(std::uint64_t remainder) noexcept { carriedRemainder = remainder; }

    // Appends count samples of every channel (a null channel reads as silence).
    // More than the history can take since the last read: the excess is dropped
    // and a warning is logged, once per process for all resamplers.
    void writeInputBuffer(const float* const* inputs, std::size_t count) noexcept;

    // Computes count output samples of every channel (null channels are
    // skipped). Outputs the history cannot support yet come out as silence.
    void process(float* const* outputs, std::size_t count) noexcept;

private:
    const float* coefficients = nullptr;
    const std::uint8_t* steps = nullptr;
    std::size_t tapsPerPhase = 0;
    std::size_t outputFactor = 0; // L
    std::size_t inputFactor = 0;  // M
    std::size_t numChannels = 0;
    std::size_t readOfs = 0; // first history sample of the current window
    std::size_t phase = 0;
    std::uint64_t carriedRemainder = 0;
    std::size_t historyLength = 0; // samples per channel
    // Interleaved, newest sample last, followed by the few zeros the kernels may read past it.
    std::vector<float> history;
    // The coefficients in the kernels' interleaved layout, when the channel count takes it.
    std::vector<float> interleavedCoefficients;
    std::vector<float> scratch; // the kernels' sums of one output
};

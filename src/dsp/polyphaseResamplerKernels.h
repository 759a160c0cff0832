#pragma once

// The resampler's filter loop, compiled once per instruction set (see
// dsp/simd/kernelVariants.h) and called through the table of the level in
// force. Nothing here allocates.
//
// Every output sample of a channel is the same sum at every channel count:
// tap k adds into partial sum k mod G (G: the level's vector width, 4, 8 or
// 16 floats), each partial in tap order, and the partials are then folded in
// halves. A channel of a stereo or multichannel resampler thus gives exactly
// the samples of a mono one at the same level.

#include "dsp/simd/kernelVariants.h"

#include <cstddef>
#include <cstdint>

namespace polyphaseResamplerKernels
{

// Taps per phase in the interleaved coefficient layout: the taps padded with
// zeros to a multiple of the widest vector.
constexpr std::size_t paddedTaps(std::size_t taps)
{
    return (taps + 15) / 16 * 16;
}

// Channel counts that read interleaved coefficients; others read one coefficient per tap.
constexpr bool interleavesCoefficients(std::size_t channels)
{
    return channels == 1 || channels == 2 || channels == 4;
}

// Floats of history past its end that the kernels may read (and ignore).
constexpr std::size_t historyOverread(std::size_t channels)
{
    return 16 * channels;
}

struct Filter
{
    // Phase after phase, phaseStride floats each. With interleaved
    // coefficients each tap's coefficient is repeated once per channel and
    // the phase padded with zero taps to paddedTaps(taps); otherwise one
    // coefficient per tap.
    const float* coefficients;
    std::size_t phaseStride;
    const std::uint8_t* steps; // input samples to advance after each phase
    std::size_t phases;
    std::size_t taps;
    std::size_t channels;
    // Interleaved, historyLength samples per channel, readable for
    // historyOverread(channels) floats beyond.
    const float* history;
    std::size_t historyLength;
    // Scratch of channels floats.
    float* scratch;
};

struct Position
{
    std::size_t readOfs; // first history sample of the window
    std::size_t phase;
};

struct Table
{
    simd::Isa isa;
    // Up to count output samples of every channel (null outputs are skipped)
    // from the window at position, advancing it; stops where the window would
    // leave the history. Returns the number computed.
    std::size_t (*run)(const Filter& filter, Position& position, float* const* outputs, std::size_t count);
};

GRAVELUME_DECLARE_KERNEL_VARIANTS(Table, table)

inline const Table& forIsa(simd::Isa isa) noexcept
{
    return simd::pickVariant(isa, isa_baseline::table, isa_avx2::table, isa_avx512::table);
}

// The table of the level in force; choosing it writes nothing to the log.
inline const Table& active() noexcept
{
    return forIsa(simd::activeIsaUnlogged());
}

} // namespace polyphaseResamplerKernels

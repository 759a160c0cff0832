// The body of the resampler kernels, compiled once per instruction set
// through polyphaseResamplerKernels_baseline.cpp, _avx2.cpp and _avx512.cpp
// (see dsp/simd/kernelVariants.h). Only what the variant's namespace holds,
// and nothing with a library template, may be defined here.

#include "dsp/polyphaseResamplerKernels.h"
#include "dsp/simd/vectorMath.h"

#include <utility>

namespace polyphaseResamplerKernels::GRAVELUME_ISA_NS
{
namespace
{
using namespace simd::GRAVELUME_ISA_NS;

// Partial sums per channel: one per lane of a vector.
constexpr std::size_t partials = static_cast<std::size_t>(lanes);

// Every path folds a channel's partials in halves, p[i] += p[i + width] for
// width = partials / 2 down to 1, so a channel's sum is the same whichever
// path computed it.
GRAVELUME_VECTOR_INLINE float fold(float* p)
{
    for (std::size_t width = partials / 2; width >= 1; width /= 2)
        for (std::size_t i = 0; i < width; ++i)
            p[i] += p[i + width];
    return p[0];
}

template <int shift, int... i>
constexpr vint shiftDownMask(std::integer_sequence<int, i...>)
{
    return vint{((i + shift) & (lanes - 1))...};
}

// v plus v moved down by shift lanes (the upper lanes get junk).
template <int shift>
GRAVELUME_VECTOR_INLINE vfloat addUpperPart(vfloat v)
{
    constexpr vint mask = shiftDownMask<shift>(std::make_integer_sequence<int, lanes>{});
    return v + __builtin_shuffle(v, mask);
}

// Folds C interleaved channels' partials held in one vector (partial r of
// channel j in lane r * C + j) down to lanes 0 .. C - 1.
template <std::size_t C, int width = lanes / 2>
GRAVELUME_VECTOR_INLINE vfloat foldLanes(vfloat v)
{
    if constexpr (width < int(C))
        return v;
    else
        return foldLanes<C, width / 2>(addUpperPart<width>(v));
}

GRAVELUME_VECTOR_INLINE vint laneIndices()
{
    vint indices{};
    for (int i = 0; i < lanes; ++i)
        indices[i] = i;
    return indices;
}

// One output of C channels (C divides the vector width) from interleaved
// coefficients: a vector holds lanes / C taps of every channel, so C vectors
// hold one tap for each partial of each channel, partial r of channel j at
// float r * C + j. Lanes past the window's last tap read as 0 (their
// coefficients are 0 too, but a history sample beyond the window may not be
// finite).
template <std::size_t C>
GRAVELUME_VECTOR_INLINE void interleavedOutput(const float* c, const float* h, std::size_t taps, float* sums)
{
    constexpr std::size_t stepFloats = partials * C;
    const std::size_t floats = taps * C;
    vfloat acc[C] = {};
    std::size_t f = 0;
    for (; f + stepFloats <= floats; f += stepFloats)
        for (std::size_t v = 0; v < C; ++v)
            acc[v] += load(c + f + v * lanes) * load(h + f + v * lanes);
    if (f < floats)
    {
        const vint indices = laneIndices();
        for (std::size_t v = 0; v < C; ++v)
        {
            const vint position = indices + static_cast<std::int32_t>(f + v * lanes);
            const vfloat history = load(h + f + v * lanes);
            acc[v] += load(c + f + v * lanes) * (position < static_cast<std::int32_t>(floats) ? history : vfloat{});
        }
    }
    // The first halvings add whole vectors, the rest happen within one.
    for (std::size_t count = C; count > 1; count /= 2)
        for (std::size_t v = 0; v < count / 2; ++v)
            acc[v] += acc[v + count / 2];
    const vfloat folded = foldLanes<C>(acc[0]);
    for (std::size_t j = 0; j < C; ++j)
        sums[j] = folded[j];
}

// One output of any number of channels from one coefficient per tap:
// vectors across channels, each partial in a register of its own.
GRAVELUME_VECTOR_INLINE void channelwiseOutput(const float* c, const float* h, std::size_t taps,
                                               std::size_t channels, float* sums)
{
    std::size_t j = 0;
    for (; j + lanes <= channels; j += lanes)
    {
        vfloat acc[partials] = {};
        std::size_t k = 0;
        for (; k + partials <= taps; k += partials)
            for (std::size_t r = 0; r < partials; ++r)
                acc[r] += splat(c[k + r]) * load(h + (k + r) * channels + j);
        for (std::size_t r = 0; k + r < taps; ++r)
            acc[r] += splat(c[k + r]) * load(h + (k + r) * channels + j);
        for (std::size_t width = partials / 2; width >= 1; width /= 2)
            for (std::size_t i = 0; i < width; ++i)
                acc[i] += acc[i + width];
        store(sums + j, acc[0]);
    }
    for (; j < channels; ++j)
    {
        float p[partials] = {};
        for (std::size_t k = 0; k < taps; ++k)
            p[k % partials] += c[k] * h[k * channels + j];
        sums[j] = fold(p);
    }
}

template <std::size_t C>
std::size_t runInterleaved(const Filter& filter, Position& position, float* const* outputs, std::size_t count)
{
    std::size_t done = 0;
    for (; done < count && position.readOfs + filter.taps <= filter.historyLength; ++done)
    {
        float sums[C];
        interleavedOutput<C>(filter.coefficients + position.phase * filter.phaseStride,
                             filter.history + position.readOfs * C, filter.taps, sums);
        for (std::size_t j = 0; j < C; ++j)
            if (outputs[j] != nullptr)
                outputs[j][done] = sums[j];
        position.readOfs += filter.steps[position.phase];
        if (++position.phase == filter.phases)
            position.phase = 0;
    }
    return done;
}

std::size_t runChannelwise(const Filter& filter, Position& position, float* const* outputs, std::size_t count)
{
    const std::size_t channels = filter.channels;
    float* sums = filter.scratch;
    std::size_t done = 0;
    for (; done < count && position.readOfs + filter.taps <= filter.historyLength; ++done)
    {
        channelwiseOutput(filter.coefficients + position.phase * filter.phaseStride,
                          filter.history + position.readOfs * channels, filter.taps, channels, sums);
        for (std::size_t j = 0; j < channels; ++j)
            if (outputs[j] != nullptr)
                outputs[j][done] = sums[j];
        position.readOfs += filter.steps[position.phase];
        if (++position.phase == filter.phases)
            position.phase = 0;
    }
    return done;
}

std::size_t run(const Filter& filter, Position& position, float* const* outputs, std::size_t count)
{
    switch (filter.channels)
    {
    case 1:
        return runInterleaved<1>(filter, position, outputs, count);
    case 2:
        return runInterleaved<2>(filter, position, outputs, count);
    case 4:
        return runInterleaved<4>(filter, position, outputs, count);
    default:
        return runChannelwise(filter, position, outputs, count);
    }
}
} // namespace

extern const Table table;
const Table table = {static_cast<simd::Isa>(GRAVELUME_ISA_LEVEL), run};

} // namespace polyphaseResamplerKernels::GRAVELUME_ISA_NS

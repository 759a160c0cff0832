#pragma once

// The hot loop of the partitioned convolvers, compiled once per instruction
// set (see dsp/simd/kernelVariants.h) and called through the table of the
// level in force: the complex multiply-accumulate of spectra. Spectra are
// arrays of complex values with real and imaginary parts interleaved, as
// RealFft writes them. Nothing here allocates.

#include "dsp/simd/kernelVariants.h"

#include <cstddef>

namespace convolution::kernels
{

struct Table
{
    simd::Isa isa;
    // y[k] += sum over t < terms of x_t[k] * h_t[k] (complex) for k < count,
    // where x_t = x + t * xStride and h_t = h + t * hStride (strides in
    // floats): one partitioned convolution's products of input spectra and
    // impulse partitions. Any count; multiples of 8 run in whole vectors of
    // every instruction set.
    void (*multiplyAccumulate)(const float* x, std::ptrdiff_t xStride, const float* h, std::ptrdiff_t hStride,
                               std::size_t terms, float* y, std::size_t count);
};

GRAVELUME_DECLARE_KERNEL_VARIANTS(Table, table)

inline const Table& forIsa(simd::Isa isa) noexcept
{
    return simd::pickVariant(isa, isa_baseline::table, isa_avx2::table, isa_avx512::table);
}

// The table of the level in force (simd::activeIsa()).
inline const Table& active() noexcept
{
    return forIsa(simd::activeIsa());
}

} // namespace convolution::kernels

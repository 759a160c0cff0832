// The body of the convolution kernels, compiled once per instruction set
// through convolutionKernels_baseline.cpp, _avx2.cpp and _avx512.cpp (see
// dsp/simd/kernelVariants.h). Only what the variant's namespace holds, and
// nothing with a library template, may be defined here.

#include "dsp/convolution/convolutionKernels.h"
#include "dsp/simd/vectorMath.h"

namespace convolution::kernels::GRAVELUME_ISA_NS
{
namespace
{
using namespace simd::GRAVELUME_ISA_NS;

// Lane permutations of interleaved complex values, (re, im) pairs, written
// out as constants: a shuffle with a mask the compiler cannot see through
// becomes a slow generic permutation.
#if GRAVELUME_ISA_LEVEL == 2
constexpr vint realParts = {0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14};
constexpr vint imaginaryParts = {1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15};
constexpr vint swapped = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
constexpr vfloat realLaneSign = {-1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1};
#elif GRAVELUME_ISA_LEVEL == 1
constexpr vint realParts = {0, 0, 2, 2, 4, 4, 6, 6};
constexpr vint imaginaryParts = {1, 1, 3, 3, 5, 5, 7, 7};
constexpr vint swapped = {1, 0, 3, 2, 5, 4, 7, 6};
constexpr vfloat realLaneSign = {-1, 1, -1, 1, -1, 1, -1, 1};
#else
constexpr vint realParts = {0, 0, 2, 2};
constexpr vint imaginaryParts = {1, 1, 3, 3};
constexpr vint swapped = {1, 0, 3, 2};
constexpr vfloat realLaneSign = {-1, 1, -1, 1};
#endif

// (xr + i xi)(hr + i hi) = (xr hr - xi hi) + i (xi hr + xr hi): the real
// lanes take x times the duplicated real parts of h, plus the swapped x times
// the duplicated imaginary parts with the sign of the real lane flipped.
GRAVELUME_VECTOR_INLINE vfloat product(vfloat x, vfloat h)
{
    return x * __builtin_shuffle(h, realParts) +
           __builtin_shuffle(x, swapped) * (__builtin_shuffle(h, imaginaryParts) * realLaneSign);
}

GRAVELUME_VECTOR_INLINE void scalarProducts(const float* x, const float* h, float* y, std::size_t from,
                                            std::size_t floats)
{
    for (std::size_t i = from; i < floats; i += 2)
    {
        const float xr = x[i], xi = x[i + 1], hr = h[i], hi = h[i + 1];
        y[i] += xr * hr - xi * hi;
        y[i + 1] += xi * hr + xr * hi;
    }
}

// Short spectra (small transforms) stay in registers over all terms.
template <int vectors>
GRAVELUME_VECTOR_INLINE void accumulateInRegisters(const float* x, std::ptrdiff_t xStride, const float* h,
                                                   std::ptrdiff_t hStride, std::size_t terms, float* y)
{
    vfloat acc[vectors];
    for (int v = 0; v < vectors; ++v)
        acc[v] = load(y + v * lanes);
    for (std::size_t t = 0; t < terms; ++t, x += xStride, h += hStride)
        for (int v = 0; v < vectors; ++v)
            acc[v] += product(load(x + v * lanes), load(h + v * lanes));
    for (int v = 0; v < vectors; ++v)
        store(y + v * lanes, acc[v]);
}

void multiplyAccumulate(const float* x, std::ptrdiff_t xStride, const float* h, std::ptrdiff_t hStride,
                        std::size_t terms, float* y, std::size_t count)
{
    const std::size_t floats = 2 * count;
    const std::size_t whole = floats / lanes * lanes;
    if (whole == floats && floats <= 4 * lanes && floats > 0)
    {
        switch (floats / lanes)
        {
        case 1:
            return accumulateInRegisters<1>(x, xStride, h, hStride, terms, y);
        case 2:
            return accumulateInRegisters<2>(x, xStride, h, hStride, terms, y);
        case 3:
            return accumulateInRegisters<3>(x, xStride, h, hStride, terms, y);
        default:
            return accumulateInRegisters<4>(x, xStride, h, hStride, terms, y);
        }
    }

    // Longer spectra: one streaming pass per term; y stays in the first-level cache.
    for (std::size_t t = 0; t < terms; ++t, x += xStride, h += hStride)
    {
        std::size_t i = 0;
        for (; i + 2 * lanes <= whole; i += 2 * lanes)
        {
            const vfloat y0 = load(y + i) + product(load(x + i), load(h + i));
            const vfloat y1 = load(y + i + lanes) + product(load(x + i + lanes), load(h + i + lanes));
            store(y + i, y0);
            store(y + i + lanes, y1);
        }
        for (; i < whole; i += lanes)
            store(y + i, load(y + i) + product(load(x + i), load(h + i)));
        scalarProducts(x, h, y, whole, floats);
    }
}
} // namespace

const Table table = {
    static_cast<simd::Isa>(GRAVELUME_ISA_LEVEL),
    multiplyAccumulate,
};

} // namespace convolution::kernels::GRAVELUME_ISA_NS

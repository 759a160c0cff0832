#pragma once

// The hot loops of the WaveNet, compiled once per instruction set (see
// dsp/simd/kernelVariants.h) and called through the table of the level in
// force. A WaveNet keeps every matrix in the kernels' layout: column-major,
// each column's rows padded with zeros to a multiple of 8 (the column stride),
// so that every product and activation works on whole vectors. Nothing here
// allocates.

#include "dsp/nam/namKernels.h"

#include <cstddef>

namespace NAMCore::kernels
{

// Rows of every output matrix come in multiples of this.
inline constexpr int waveNetRowMultiple = 8;

inline constexpr int paddedRows(int rows) noexcept
{
    return (rows + waveNetRowMultiple - 1) / waveNetRowMultiple * waveNetRowMultiple;
}

// One term of a product: a weight matrix (rows x inputs, column j at
// weights + j * weightStride) times the first `inputs` rows of an input
// matrix, whose column for output column t is input + t * inputStride.
struct ProductTerm
{
    const float* weights = nullptr;
    std::ptrdiff_t weightStride = 0;
    const float* input = nullptr;
    std::ptrdiff_t inputStride = 0;
    int inputs = 0;
};

// For each of `columns` output columns t, all `rows` rows:
//   output[t] = bias + addend[t] + sum over the terms of weights x input[t]
// (bias and addend optional). rows is a multiple of waveNetRowMultiple and
// the output must not overlap any input or the addend: a column may be
// computed twice, and must come out the same both times. A column's sum runs
// in the same order wherever the column lies, so the result does not depend
// on how a signal is cut into blocks.
struct Product
{
    int rows = 0;
    const ProductTerm* terms = nullptr;
    int numTerms = 0;
    const float* bias = nullptr;
    const float* addend = nullptr;
    std::ptrdiff_t addendStride = 0;
    float* output = nullptr;
    std::ptrdiff_t outputStride = 0;
    std::ptrdiff_t columns = 0;
};

struct WaveNetTable
{
    simd::Isa isa;
    void (*product)(const Product& p);
    // A layer's activations over count values (a multiple of
    // waveNetRowMultiple), then the head: for each i,
    //   z[i] = f(z[i]) x (gate ? sigmoid(f(gate[i])) : 1);   head[i] += z[i].
    void (*activateLayer)(Function f, float* z, const float* gate, float* head, std::size_t count);
};

GRAVELUME_DECLARE_KERNEL_VARIANTS(WaveNetTable, waveNetTable)

inline const WaveNetTable& waveNetForIsa(simd::Isa isa) noexcept
{
    return simd::pickVariant(isa, isa_baseline::waveNetTable, isa_avx2::waveNetTable, isa_avx512::waveNetTable);
}

// The table of the level in force (simd::activeIsa()).
inline const WaveNetTable& activeWaveNet() noexcept
{
    return waveNetForIsa(simd::activeIsa());
}

} // namespace NAMCore::kernels

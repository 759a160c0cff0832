#pragma once

// The hot loops of the NAM models, compiled once per instruction set (see
// dsp/simd/kernelVariants.h) and called through the table of the level in
// force. Matrices are column-major float arrays: element (r, c) of a matrix
// with column stride ld sits at [c * ld + r]. Nothing here allocates.

#include "dsp/simd/kernelVariants.h"

#include <cstddef>

namespace NAMCore::kernels
{

enum class Function : unsigned char
{
    tanh,
    hardTanh,
    fastTanh,
    relu,
    sigmoid,
};

// output columns [outputColumn, outputColumn + columns) of an M-row matrix =
//   sum over taps k of weights[k] (M x I, column stride M) times the input
//   columns starting at inputColumn + (k + 1 - taps) * dilation, plus bias (M
//   values, or null). Sums run over k, then input rows, in increasing order.
struct Convolution
{
    int outChannels = 0; // M
    int inChannels = 0;  // I
    int taps = 0;        // K
    int dilation = 0;
    const float* const* weights = nullptr;
    const float* bias = nullptr;
    const float* input = nullptr; // column 0 of the input matrix
    std::ptrdiff_t inputStride = 0;
    std::ptrdiff_t inputColumn = 0; // the column the last tap reads for output column 0
    float* output = nullptr;        // column 0 of the output matrix
    std::ptrdiff_t outputStride = 0;
    std::ptrdiff_t outputColumn = 0;
    std::ptrdiff_t columns = 0;
};

// One LSTM layer in the kernels' layout. Each gate occupies a run of
// paddedHidden rows (input, forget, candidate, output), the rows beyond the
// real hidden size being zero, so that padded hidden units stay exactly 0.
struct LstmLayer
{
    const float* weights = nullptr; // 4 * paddedHidden rows x (inputs + paddedHidden) columns
    const float* bias = nullptr;    // 4 * paddedHidden
    float* inputAndHidden = nullptr; // inputs + paddedHidden (+ one vector of slack)
    float* cellState = nullptr;      // paddedHidden (+ one vector of slack)
    float* gates = nullptr;          // 4 * paddedHidden (+ one vector of slack)
    int inputs = 0;
    int paddedHidden = 0; // a multiple of 4
};

struct Lstm
{
    const LstmLayer* layers = nullptr;
    int numLayers = 0;
    const float* headWeight = nullptr; // paddedHidden of the last layer
    float headBias = 0.0f;
    bool fastTanh = false;
    const float* input = nullptr; // written into element 0 of the first layer's input
    float* output = nullptr;
    std::ptrdiff_t samples = 0;
};

struct Table
{
    simd::Isa isa;
    // Replaces each of the count values by f(value).
    void (*activate)(Function f, float* data, std::size_t count);
    void (*convolve)(const Convolution& c);
    // For each of the rows x columns elements of a matrix: value * scale[row] + offset[row].
    void (*scaleAndOffsetRows)(float* data, std::ptrdiff_t stride, int rows, std::ptrdiff_t columns,
                               const float* scale, const float* offset);
    // output[t] = bias + sum over k < count of taps[k] * input[t + k], for t < samples.
    void (*fir)(const float* taps, int count, const float* input, float bias, float* output,
                std::ptrdiff_t samples);
    // output[t] = bias + weights . (column t of an M-row matrix), for t < columns.
    void (*dotColumns)(const float* weights, int rows, const float* input, std::ptrdiff_t stride, float bias,
                       float* output, std::ptrdiff_t columns);
    // Runs the layers over the block, one sample at a time, and the head.
    void (*lstm)(const Lstm& l);
    // One step of one layer on the input already in its inputAndHidden.
    void (*lstmStep)(const LstmLayer& layer, bool fastTanh);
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

} // namespace NAMCore::kernels

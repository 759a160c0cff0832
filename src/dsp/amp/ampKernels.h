#pragma once

// The recurrent networks of the amp block's own models: a stack of GRU layers,
// a dense head and (for most layouts) a convolution head over the last dense
// outputs, evaluated one sample at a time, and the model's optional 1024-tap
// output (cabinet) filter.
//
// Every supported network shape is one of twelve layouts with all sizes fixed
// in its record, so a step decides no size and allocates nothing. The bodies
// are compiled once per instruction set (see dsp/simd/kernelVariants.h) and
// called through the table of the level in force.
//
// Record layout. Matrices are stored one column per input, each column
// holding the reset, update and candidate rows of every hidden unit, and each
// gate's rows padded with zeros to a multiple of 16 (the widest vector): a
// product is then a run of broadcast multiply-adds over whole vectors, with
// no horizontal sums. Padded hidden units have zero weights and biases, so
// their state stays exactly 0. Histories are doubled rings: every value is
// written twice, T apart, so the last T values are always contiguous and
// nothing is shifted per sample.
//
// The activations are the 13/6 rational tanh (exactly x below |x| = 0.0004,
// exactly ±1 from |x| = 7.90531111) and sigmoid(x) = (tanh(x / 2) + 1) / 2.

#include "dsp/simd/kernelVariants.h"

#include <cstddef>
#include <cstdint>

namespace ampKernels
{

struct LayoutShape
{
    int inputs; // I: network inputs
    int layers; // L: GRU layers
    int hidden; // H: units per layer
    int dense;  // D: outputs of the dense head
    int taps;   // T: taps of the convolution head; 0 = the dense head is the output (D = 1)
};

inline constexpr int layoutCount = 12;

inline constexpr LayoutShape layoutShapes[layoutCount] = {
    {1, 3, 32, 8, 32}, {3, 3, 32, 8, 32}, {4, 3, 16, 4, 16}, {4, 3, 32, 8, 32},
    {5, 3, 32, 8, 32}, {7, 1, 64, 8, 32}, {7, 1, 64, 1, 0},  {7, 3, 16, 4, 16},
    {7, 3, 24, 8, 32}, {7, 3, 32, 8, 32}, {8, 3, 32, 8, 32}, {9, 3, 32, 8, 32},
};

inline constexpr int maxInputs = 9;

// Rows of one gate (or of the dense head) rounded up to whole 16-float vectors.
constexpr int paddedRows(int rows)
{
    return (rows + 15) / 16 * 16;
}

// One GRU layer of In inputs and H units. Column c of inputWeights holds the
// weights of input c: rows [0, P) the reset gate (Wgi), [P, 2P) the update
// gate (Wui), [2P, 3P) the candidate (Whi); hiddenWeights likewise for the
// previous hidden state (Wgh, Wuh, Whh).
template <int In, int H> struct GruLayer
{
    static constexpr int padded = paddedRows(H); // P
    static constexpr int rows = 3 * padded;

    alignas(64) float inputWeights[In][rows] = {};
    alignas(64) float hiddenWeights[H][rows] = {};
    alignas(64) float resetBias[padded] = {};           // bg
    alignas(64) float updateBias[padded] = {};          // bu
    alignas(64) float candidateHiddenBias[padded] = {}; // bhh, inside the reset gate's product
    alignas(64) float candidateInputBias[padded] = {};  // bhi
};

// Layers 1 .. L-1 (each fed by the layer before); none for a single layer.
template <int L, int H> struct DeeperLayers
{
    GruLayer<H, H> layer[L - 1];
};

template <int H> struct DeeperLayers<1, H>
{
};

// The history of the last T dense outputs, a doubled ring: entries start and
// start + T .. start + 2T - 1 hold the same values, so the window
// [start, start + T) is always the last T outputs, oldest first.
template <int T, int D> struct ConvolutionHead
{
    alignas(64) float history[2 * T][D] = {};
    alignas(64) float weights[T][D] = {}; // tap T - 1 weights the newest dense output
    std::int32_t start = 0;
};

template <int D> struct ConvolutionHead<0, D>
{
};

template <int Layout> struct GruRecord
{
    static constexpr int layout = Layout;
    static constexpr LayoutShape shape = layoutShapes[Layout];
    static constexpr int inputs = shape.inputs;
    static constexpr int layers = shape.layers;
    static constexpr int hidden = shape.hidden;
    static constexpr int paddedHidden = paddedRows(shape.hidden);
    static constexpr int dense = shape.dense;
    static constexpr int paddedDense = paddedRows(shape.dense);
    static constexpr int taps = shape.taps;

    // Running state: zero at load, advanced by every step, never reset
    // (except after a non-finite output, see Table::run).
    alignas(64) float hiddenState[layers][paddedHidden] = {};

    GruLayer<inputs, hidden> first;
    DeeperLayers<layers, hidden> deeper;

    // Dense head: column c holds the weights of hidden unit c for the D outputs.
    alignas(64) float denseWeights[hidden][paddedDense] = {};
    alignas(64) float denseBias[paddedDense] = {};

    ConvolutionHead<taps, dense> convolution;

    // The new hidden state of each layer is (1 - stateBlend) h + stateBlend h'.
    float stateBlend = 1.0f;
};

inline constexpr int filterTaps = 1024;

// The output (cabinet) filter: a causal convolution with taps in reverse time
// order (tap 1023 weights the current sample) over a doubled ring of inputs.
struct OutputFilter
{
    alignas(64) float taps[filterTaps] = {};
    alignas(64) float history[2 * filterTaps] = {};
    std::int32_t start = 0;
};

struct Table
{
    simd::Isa isa;
    // Runs the record of layout L (a GruRecord<L>, passed untyped) over
    // `samples` steps: inputs holds the record's I network inputs of each
    // step one after the other, outputs receives one value per step. A step
    // whose output is not finite (weights beyond what a float product can
    // hold) gives 0 and clears the running state, so the model recovers.
    void (*run[layoutCount])(void* record, const float* inputs, float* outputs, int samples);
    // Replaces each of the count samples by the filter's output.
    void (*filter)(OutputFilter* filter, float* samples, int count);
    // The activations, element by element, for tests.
    void (*fastTanh)(float* data, std::size_t count);
    void (*sigmoid)(float* data, std::size_t count);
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

template <int Layout>
void run(const Table& kernels, GruRecord<Layout>& record, const float* inputs, float* outputs, int samples)
{
    kernels.run[Layout](&record, inputs, outputs, samples);
}

} // namespace ampKernels

// The body of the NAM kernels, compiled once per instruction set through
// namKernels_baseline.cpp, namKernels_avx2.cpp and namKernels_avx512.cpp (see
// dsp/simd/kernelVariants.h). Only what the variant's namespace holds, and
// nothing with a library template, may be defined here.

#include "dsp/nam/namKernels.h"
#include "dsp/simd/vectorMath.h"

namespace NAMCore::kernels::GRAVELUME_ISA_NS
{
namespace
{
using namespace simd::GRAVELUME_ISA_NS;

// Accumulators a register tile may hold: AVX-512 has 32 vector registers, the
// others 16 (a few stay free for weights and the broadcast input).
constexpr int accumulatorBudget = lanes == 16 ? 24 : 8;
constexpr int maxRowVectors = lanes == 16 ? 4 : 2;

template <typename F>
void activateWith(float* data, std::size_t count, F f)
{
    transform(data, count, f);
}

void activate(Function f, float* data, std::size_t count)
{
    switch (f)
    {
    case Function::tanh:
        activateWith(data, count, [](vfloat x) { return simd::GRAVELUME_ISA_NS::tanh(x); });
        break;
    case Function::hardTanh:
        activateWith(data, count, [](vfloat x) { return hardTanh(x); });
        break;
    case Function::fastTanh:
        activateWith(data, count, [](vfloat x) { return fastTanh(x); });
        break;
    case Function::relu:
        activateWith(data, count, [](vfloat x) { return relu(x); });
        break;
    case Function::sigmoid:
        activateWith(data, count, [](vfloat x) { return sigmoid(x); });
        break;
    }
}

// A tile of rowVectors x lanes output rows from `row` and tileColumns columns from `column`.
template <int rowVectors, int tileColumns>
__attribute__((always_inline)) inline void convolveTile(const Convolution& c, int row, std::ptrdiff_t column)
{
    vfloat acc[rowVectors][tileColumns];
    for (int v = 0; v < rowVectors; ++v)
        for (int t = 0; t < tileColumns; ++t)
            acc[v][t] = vfloat{};
    for (int k = 0; k < c.taps; ++k)
    {
        const float* w = c.weights[k] + row;
        const float* x = c.input + (c.inputColumn + column + std::ptrdiff_t(k + 1 - c.taps) * c.dilation) *
                                       c.inputStride;
        for (int j = 0; j < c.inChannels; ++j, w += c.outChannels)
        {
            vfloat wv[rowVectors];
            for (int v = 0; v < rowVectors; ++v)
                wv[v] = load(w + v * lanes);
            for (int t = 0; t < tileColumns; ++t)
            {
                const vfloat xb = splat(x[t * c.inputStride + j]);
                for (int v = 0; v < rowVectors; ++v)
                    acc[v][t] += wv[v] * xb;
            }
        }
    }
    for (int t = 0; t < tileColumns; ++t)
    {
        float* out = c.output + (c.outputColumn + column + t) * c.outputStride + row;
        for (int v = 0; v < rowVectors; ++v)
            store(out + v * lanes, c.bias != nullptr ? acc[v][t] + load(c.bias + row + v * lanes) : acc[v][t]);
    }
}

template <int rowVectors>
void convolveRows(const Convolution& c, int row)
{
    constexpr int tileColumns = accumulatorBudget / rowVectors > 8 ? 8 : accumulatorBudget / rowVectors;
    std::ptrdiff_t column = 0;
    for (; column + tileColumns <= c.columns; column += tileColumns)
        convolveTile<rowVectors, tileColumns>(c, row, column);
    for (; column < c.columns; ++column)
        convolveTile<rowVectors, 1>(c, row, column);
}

// Rows below a whole vector, one at a time, summed in the same order.
void convolveRow(const Convolution& c, int row)
{
    for (std::ptrdiff_t column = 0; column < c.columns; ++column)
    {
        float acc = 0.0f;
        for (int k = 0; k < c.taps; ++k)
        {
            const float* x = c.input + (c.inputColumn + column + std::ptrdiff_t(k + 1 - c.taps) * c.dilation) *
                                           c.inputStride;
            const float* w = c.weights[k] + row;
            for (int j = 0; j < c.inChannels; ++j)
                acc += w[std::ptrdiff_t(j) * c.outChannels] * x[j];
        }
        c.output[(c.outputColumn + column) * c.outputStride + row] = c.bias != nullptr ? acc + c.bias[row] : acc;
    }
}

void convolve(const Convolution& c)
{
    int row = 0;
    const int wholeVectors = c.outChannels / lanes;
    int remaining = wholeVectors;
    while (remaining >= maxRowVectors)
    {
        convolveRows<maxRowVectors>(c, row);
        row += maxRowVectors * lanes;
        remaining -= maxRowVectors;
    }
    if constexpr (maxRowVectors > 2)
        if (remaining >= 2)
        {
            convolveRows<2>(c, row);
            row += 2 * lanes;
            remaining -= 2;
        }
    if (remaining >= 1)
    {
        convolveRows<1>(c, row);
        row += lanes;
    }
    for (; row < c.outChannels; ++row)
        convolveRow(c, row);
}

void scaleAndOffsetRows(float* data, std::ptrdiff_t stride, int rows, std::ptrdiff_t columns, const float* scale,
                        const float* offset)
{
    for (std::ptrdiff_t column = 0; column < columns; ++column)
    {
        float* col = data + column * stride;
        int r = 0;
        for (; r + lanes <= rows; r += lanes)
            store(col + r, load(col + r) * load(scale + r) + load(offset + r));
        if (r < rows)
        {
            float tail[lanes] = {}, tailScale[lanes] = {}, tailOffset[lanes] = {};
            const std::size_t bytes = std::size_t(rows - r) * sizeof(float);
            __builtin_memcpy(tail, col + r, bytes);
            __builtin_memcpy(tailScale, scale + r, bytes);
            __builtin_memcpy(tailOffset, offset + r, bytes);
            store(tail, load(tail) * load(tailScale) + load(tailOffset));
            __builtin_memcpy(col + r, tail, bytes);
        }
    }
}

void fir(const float* taps, int count, const float* input, float bias, float* output, std::ptrdiff_t samples)
{
    constexpr int unroll = 4;
    std::ptrdiff_t t = 0;
    for (; t + unroll * lanes <= samples; t += unroll * lanes)
    {
        vfloat acc[unroll] = {};
        for (int k = 0; k < count; ++k)
        {
            const vfloat tap = splat(taps[k]);
            for (int u = 0; u < unroll; ++u)
                acc[u] += tap * load(input + t + u * lanes + k);
        }
        for (int u = 0; u < unroll; ++u)
            store(output + t + u * lanes, bias + acc[u]);
    }
    for (; t < samples; ++t)
    {
        float acc = 0.0f;
        for (int k = 0; k < count; ++k)
            acc += taps[k] * input[t + k];
        output[t] = bias + acc;
    }
}

__attribute__((always_inline)) inline float dot(const float* a, const float* b, int count)
{
    vfloat acc = vfloat{};
    int i = 0;
    for (; i + lanes <= count; i += lanes)
        acc += load(a + i) * load(b + i);
    float sum = horizontalSum(acc);
    for (; i < count; ++i)
        sum += a[i] * b[i];
    return sum;
}

void dotColumns(const float* weights, int rows, const float* input, std::ptrdiff_t stride, float bias,
                float* output, std::ptrdiff_t columns)
{
    for (std::ptrdiff_t t = 0; t < columns; ++t)
        output[t] = bias + dot(weights, input + t * stride, rows);
}

// gates = weights x inputAndHidden + bias, the rows in tiles whose
// accumulators stay in registers over the whole column loop. Even and odd
// columns go to separate accumulators, halving the chain of dependent
// multiply-adds that the recurrence waits for at every sample.
template <int rowVectors>
__attribute__((always_inline)) inline void gateTile(const LstmLayer& layer, int row, int columns, int gateRows)
{
    vfloat even[rowVectors], odd[rowVectors];
    for (int v = 0; v < rowVectors; ++v)
        even[v] = odd[v] = vfloat{};
    const float* w = layer.weights + row;
    const float* x = layer.inputAndHidden;
    int k = 0;
    for (; k + 1 < columns; k += 2, w += 2 * gateRows)
    {
        const vfloat x0 = splat(x[k]), x1 = splat(x[k + 1]);
        for (int v = 0; v < rowVectors; ++v)
        {
            even[v] += load(w + v * lanes) * x0;
            odd[v] += load(w + gateRows + v * lanes) * x1;
        }
    }
    if (k < columns)
    {
        const vfloat x0 = splat(x[k]);
        for (int v = 0; v < rowVectors; ++v)
            even[v] += load(w + v * lanes) * x0;
    }
    for (int v = 0; v < rowVectors; ++v)
        store(layer.gates + row + v * lanes, (even[v] + odd[v]) + load(layer.bias + row + v * lanes));
}

// Two accumulators per row vector: 8 of 16 registers, or 16 of 32 with AVX-512.
constexpr int maxGateVectors = lanes == 16 ? 8 : 4;

// AVX2: eight row vectors with one accumulator each (8 of 16 registers): each
// column's broadcast then serves twice the rows, and eight independent
// multiply-adds per column already cover the unit's latency.
__attribute__((always_inline)) inline void gateTileOfEight(const LstmLayer& layer, int row, int columns, int gateRows)
{
    vfloat acc[8];
    for (int v = 0; v < 8; ++v)
        acc[v] = vfloat{};
    const float* w = layer.weights + row;
    const float* x = layer.inputAndHidden;
    for (int k = 0; k < columns; ++k, w += gateRows)
    {
        const vfloat xk = splat(x[k]);
        for (int v = 0; v < 8; ++v)
            acc[v] += load(w + v * lanes) * xk;
    }
    for (int v = 0; v < 8; ++v)
        store(layer.gates + row + v * lanes, acc[v] + load(layer.bias + row + v * lanes));
}

__attribute__((always_inline)) inline void gates(const LstmLayer& layer)
{
    const int gateRows = 4 * layer.paddedHidden;
    const int columns = layer.inputs + layer.paddedHidden;
    int remaining = gateRows / lanes; // gate rows are a multiple of 16
    int row = 0;
    if constexpr (lanes == 8)
        for (; remaining >= 8; remaining -= 8, row += 8 * lanes)
            gateTileOfEight(layer, row, columns, gateRows);
    for (; remaining >= maxGateVectors; remaining -= maxGateVectors, row += maxGateVectors * lanes)
        gateTile<maxGateVectors>(layer, row, columns, gateRows);
    if constexpr (maxGateVectors > 4)
        switch (remaining)
        {
        case 7:
            gateTile<maxGateVectors < 7 ? 1 : 7>(layer, row, columns, gateRows);
            return;
        case 6:
            gateTile<maxGateVectors < 6 ? 1 : 6>(layer, row, columns, gateRows);
            return;
        case 5:
            gateTile<maxGateVectors < 5 ? 1 : 5>(layer, row, columns, gateRows);
            return;
        case 4:
            gateTile<4>(layer, row, columns, gateRows);
            return;
        default:
            break;
        }
    switch (remaining)
    {
    case 3:
        gateTile<3>(layer, row, columns, gateRows);
        break;
    case 2:
        gateTile<2>(layer, row, columns, gateRows);
        break;
    case 1:
        gateTile<1>(layer, row, columns, gateRows);
        break;
    default:
        break;
    }
}

// The element step of one layer. Hidden units are independent, so they run a
// vector at a time; lanes beyond paddedHidden compute values nobody reads
// (the buffers have a vector of slack for them).
template <bool fast>
__attribute__((always_inline)) inline void cellStep(const LstmLayer& layer)
{
    const int h = layer.paddedHidden;
    float* hidden = layer.inputAndHidden + layer.inputs;
    for (int j = 0; j < h; j += lanes)
    {
        const float* g = layer.gates + j;
        vfloat inputGate, forgetGate, candidate, outputGate;
        if constexpr (fast)
        {
            inputGate = fastSigmoid(load(g));
            forgetGate = fastSigmoid(load(g + h));
            candidate = fastTanh(load(g + 2 * h));
            outputGate = fastSigmoid(load(g + 3 * h));
        }
        else
        {
            inputGate = sigmoid(load(g));
            forgetGate = sigmoid(load(g + h));
            candidate = simd::GRAVELUME_ISA_NS::tanh(load(g + 2 * h));
            outputGate = sigmoid(load(g + 3 * h));
        }
        const vfloat cell = inputGate * candidate + forgetGate * load(layer.cellState + j);
        store(layer.cellState + j, cell);
        store(hidden + j, outputGate * (fast ? fastTanh(cell) : simd::GRAVELUME_ISA_NS::tanh(cell)));
    }
}

template <bool fast>
void lstmBlock(const Lstm& l)
{
    if (l.numLayers == 0)
    {
        for (std::ptrdiff_t t = 0; t < l.samples; ++t)
            l.output[t] = l.input[t];
        return;
    }
    const LstmLayer& last = l.layers[l.numLayers - 1];
    for (std::ptrdiff_t t = 0; t < l.samples; ++t)
    {
        l.layers[0].inputAndHidden[0] = l.input[t];
        for (int i = 0; i < l.numLayers; ++i)
        {
            const LstmLayer& layer = l.layers[i];
            if (i > 0)
            {
                const LstmLayer& previous = l.layers[i - 1];
                __builtin_memcpy(layer.inputAndHidden, previous.inputAndHidden + previous.inputs,
                                 std::size_t(previous.paddedHidden) * sizeof(float));
            }
            gates(layer);
            cellStep<fast>(layer);
        }
        l.output[t] = l.headBias + dot(l.headWeight, last.inputAndHidden + last.inputs, last.paddedHidden);
    }
}

void lstm(const Lstm& l)
{
    if (l.fastTanh)
        lstmBlock<true>(l);
    else
        lstmBlock<false>(l);
}

void lstmStep(const LstmLayer& layer, bool fastTanh)
{
    gates(layer);
    if (fastTanh)
        cellStep<true>(layer);
    else
        cellStep<false>(layer);
}

} // namespace

extern const Table table;
const Table table = {
    static_cast<simd::Isa>(GRAVELUME_ISA_LEVEL), activate, convolve, scaleAndOffsetRows, fir, dotColumns, lstm, lstmStep,
};

} // namespace NAMCore::kernels::GRAVELUME_ISA_NS

// The body of the WaveNet kernels, compiled once per instruction set through
// waveNetKernels_baseline.cpp, waveNetKernels_avx2.cpp and
// waveNetKernels_avx512.cpp (see dsp/simd/kernelVariants.h). Only what the
// variant's namespace holds, and nothing with a library template, may be
// defined here.

#include "dsp/nam/waveNetKernels.h"
#include "dsp/simd/vectorMath.h"

namespace NAMCore::kernels::GRAVELUME_ISA_NS
{
namespace
{
using namespace simd::GRAVELUME_ISA_NS;

#if GRAVELUME_ISA_LEVEL == 2
// Rows that fill half a register: the 8-row matrices of small layer arrays.
typedef float halfVector __attribute__((vector_size(sizeof(float) * 8)));
#endif

template <typename V>
constexpr int widthOf = int(sizeof(V) / sizeof(float));

template <typename V>
GRAVELUME_VECTOR_INLINE V loadAs(const float* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
GRAVELUME_VECTOR_INLINE void storeAs(float* p, V v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

template <typename V>
GRAVELUME_VECTOR_INLINE V splatAs(float x)
{
    return x - V{}; // x - 0 folds away: a plain broadcast
}

// Accumulators a register tile may hold, leaving room for the weights and the
// broadcast input: AVX-512 has 32 vector registers, the others 16.
constexpr int accumulatorBudget = GRAVELUME_ISA_LEVEL == 2 ? 24 : 12;
constexpr int maxRowVectors = 4;

template <int rowVectors>
constexpr int tileColumns = accumulatorBudget / rowVectors > 16 ? 16 : accumulatorBudget / rowVectors;

// acc += the term's weights x its input columns from `column`. With the
// input's column stride known at compile time (stride > 0) every broadcast is
// addressed from one pointer, leaving the registers to the accumulators.
template <typename V, int rowVectors, int tile, int stride>
GRAVELUME_VECTOR_INLINE void addTerm(V (&acc)[tile][rowVectors], const ProductTerm& term, int row,
                                     std::ptrdiff_t column)
{
    constexpr int width = widthOf<V>;
    const std::ptrdiff_t inputStride = stride > 0 ? stride : term.inputStride;
    const float* w = term.weights + row;
    const float* x = term.input + column * inputStride;
    for (int j = 0; j < term.inputs; ++j, w += term.weightStride, ++x)
    {
        V weight[rowVectors];
        for (int v = 0; v < rowVectors; ++v)
            weight[v] = loadAs<V>(w + v * width);
        for (int t = 0; t < tile; ++t)
        {
            const V broadcast = splatAs<V>(x[t * inputStride]);
            for (int v = 0; v < rowVectors; ++v)
                acc[t][v] += weight[v] * broadcast;
        }
    }
}

// rowVectors x width rows from `row` and tile columns from `column`: the bias,
// the addend, then each term's inputs in order, each input row's weight
// column times that row of every column.
template <typename V, int rowVectors, int tile>
GRAVELUME_VECTOR_INLINE void productTile(const Product& p, int row, std::ptrdiff_t column)
{
    constexpr int width = widthOf<V>;
    V acc[tile][rowVectors];
    for (int t = 0; t < tile; ++t)
        for (int v = 0; v < rowVectors; ++v)
            acc[t][v] = p.bias != nullptr ? loadAs<V>(p.bias + row + v * width) : V{};
    if (p.addend != nullptr)
        for (int t = 0; t < tile; ++t)
            for (int v = 0; v < rowVectors; ++v)
                acc[t][v] += loadAs<V>(p.addend + (column + t) * p.addendStride + row + v * width);
    for (int i = 0; i < p.numTerms; ++i)
    {
        // The strides of the layer buffers of 8, 16 and 32 channels and of a
        // condition without parameters.
        const ProductTerm& term = p.terms[i];
        switch (term.inputStride)
        {
        case 1:
            addTerm<V, rowVectors, tile, 1>(acc, term, row, column);
            break;
        case 8:
            addTerm<V, rowVectors, tile, 8>(acc, term, row, column);
            break;
        case 16:
            addTerm<V, rowVectors, tile, 16>(acc, term, row, column);
            break;
        case 32:
            addTerm<V, rowVectors, tile, 32>(acc, term, row, column);
            break;
        default:
            addTerm<V, rowVectors, tile, 0>(acc, term, row, column);
            break;
        }
    }
    for (int t = 0; t < tile; ++t)
        for (int v = 0; v < rowVectors; ++v)
            storeAs(p.output + (column + t) * p.outputStride + row + v * width, acc[t][v]);
}

// Whole tiles over the columns; a last partial tile is moved back to end at
// the last column, recomputing a few columns with the same result, so that
// every column runs through the wide tile.
template <typename V, int rowVectors>
void productColumns(const Product& p, int row)
{
    constexpr int tile = tileColumns<rowVectors>;
    const std::ptrdiff_t n = p.columns;
    std::ptrdiff_t column = 0;
    if (n >= tile)
    {
        for (; column + tile <= n; column += tile)
            productTile<V, rowVectors, tile>(p, row, column);
        if (column < n)
            productTile<V, rowVectors, tile>(p, row, n - tile);
        return;
    }
    if constexpr (tile > 4)
        if (n >= 4)
        {
            for (; column + 4 <= n; column += 4)
                productTile<V, rowVectors, 4>(p, row, column);
            if (column < n)
                productTile<V, rowVectors, 4>(p, row, n - 4);
            return;
        }
    for (; column < n; ++column)
        productTile<V, rowVectors, 1>(p, row, column);
}

void product(const Product& p)
{
    int row = 0;
    for (; p.rows - row >= maxRowVectors * lanes; row += maxRowVectors * lanes)
        productColumns<vfloat, maxRowVectors>(p, row);
    switch ((p.rows - row) / lanes)
    {
    case 3:
        productColumns<vfloat, 3>(p, row);
        break;
    case 2:
        productColumns<vfloat, 2>(p, row);
        break;
    case 1:
        productColumns<vfloat, 1>(p, row);
        break;
    default:
        break;
    }
    row += (p.rows - row) / lanes * lanes;
#if GRAVELUME_ISA_LEVEL == 2
    if (p.rows - row >= 8)
        productColumns<halfVector, 1>(p, row);
#endif
}

template <bool gated, typename F>
GRAVELUME_VECTOR_INLINE vfloat activated(F f, vfloat z, vfloat gate)
{
    if constexpr (gated)
        return f(z) * sigmoid(f(gate));
    else
        return f(z);
}

template <bool gated, typename F>
void activateLayerWith(F f, float* z, const float* gate, float* head, std::size_t count)
{
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
    {
        const vfloat a = activated<gated>(f, load(z + i), gated ? load(gate + i) : vfloat{});
        store(z + i, a);
        store(head + i, load(head + i) + a);
    }
    if (i < count)
    {
        // The last part of a vector, padded: each element is computed on its own.
        float zs[lanes] = {}, gs[lanes] = {}, hs[lanes] = {};
        const std::size_t bytes = (count - i) * sizeof(float);
        __builtin_memcpy(zs, z + i, bytes);
        if constexpr (gated)
            __builtin_memcpy(gs, gate + i, bytes);
        __builtin_memcpy(hs, head + i, bytes);
        const vfloat a = activated<gated>(f, load(zs), load(gs));
        store(zs, a);
        store(hs, load(hs) + a);
        __builtin_memcpy(z + i, zs, bytes);
        __builtin_memcpy(head + i, hs, bytes);
    }
}

template <typename F>
void activateLayerAs(F f, float* z, const float* gate, float* head, std::size_t count)
{
    if (gate != nullptr)
        activateLayerWith<true>(f, z, gate, head, count);
    else
        activateLayerWith<false>(f, z, gate, head, count);
}

void activateLayer(Function f, float* z, const float* gate, float* head, std::size_t count)
{
    switch (f)
    {
    case Function::tanh:
        activateLayerAs([](vfloat x) { return simd::GRAVELUME_ISA_NS::tanh(x); }, z, gate, head, count);
        break;
    case Function::hardTanh:
        activateLayerAs([](vfloat x) { return hardTanh(x); }, z, gate, head, count);
        break;
    case Function::fastTanh:
        activateLayerAs([](vfloat x) { return fastTanh(x); }, z, gate, head, count);
        break;
    case Function::relu:
        activateLayerAs([](vfloat x) { return relu(x); }, z, gate, head, count);
        break;
    case Function::sigmoid:
        activateLayerAs([](vfloat x) { return sigmoid(x); }, z, gate, head, count);
        break;
    }
}

} // namespace

extern const WaveNetTable waveNetTable;
const WaveNetTable waveNetTable = {
    static_cast<simd::Isa>(GRAVELUME_ISA_LEVEL),
    product,
    activateLayer,
};

} // namespace NAMCore::kernels::GRAVELUME_ISA_NS

// The body of the amp model kernels, compiled once per instruction set through
// ampKernels_baseline.cpp, ampKernels_avx2.cpp and ampKernels_avx512.cpp (see
// dsp/simd/kernelVariants.h). Only what the variant's namespace holds, and
// nothing with a library template, may be defined here.

#include "dsp/amp/ampKernels.h"
#include "dsp/simd/vectorMath.h"

namespace ampKernels::GRAVELUME_ISA_NS
{
namespace
{
using namespace simd::GRAVELUME_ISA_NS;

// Steps of one layer run back to back before the next layer starts, so that
// one layer's weights stay in the first-level cache for the whole run.
constexpr int chunk = 32;

// Row vectors of one tile of a product; each has two accumulators (even and
// odd columns), which halves the chain of dependent multiply-adds. AVX-512
// has 32 vector registers, the others 16.
constexpr int maxTileVectors = lanes == 16 ? 8 : 4;

// The 13/6 rational tanh of vectorMath.h.
GRAVELUME_VECTOR_INLINE vfloat gruTanh(vfloat x)
{
    return simd::GRAVELUME_ISA_NS::tanh(x);
}

GRAVELUME_VECTOR_INLINE vfloat gruSigmoid(vfloat x)
{
    return (gruTanh(0.5f * x) + 1.0f) * 0.5f;
}

// y[first .. first + Tile vectors) of a product with Cols columns of Rows rows.
template <int Cols, int Rows, int Tile>
GRAVELUME_VECTOR_INLINE void productTile(const float* m, const float* x, float* y)
{
    vfloat even[Tile], odd[Tile];
#pragma GCC unroll 16
    for (int v = 0; v < Tile; ++v)
        even[v] = odd[v] = vfloat{};
    int c = 0;
    for (; c + 1 < Cols; c += 2)
    {
        const vfloat x0 = splat(x[c]), x1 = splat(x[c + 1]);
        const float* m0 = m + c * Rows;
        const float* m1 = m0 + Rows;
#pragma GCC unroll 16
        for (int v = 0; v < Tile; ++v)
        {
            even[v] += load(m0 + v * lanes) * x0;
            odd[v] += load(m1 + v * lanes) * x1;
        }
    }
    if constexpr (Cols % 2 != 0)
    {
        const vfloat x0 = splat(x[Cols - 1]);
        const float* m0 = m + (Cols - 1) * Rows;
#pragma GCC unroll 16
        for (int v = 0; v < Tile; ++v)
            even[v] += load(m0 + v * lanes) * x0;
    }
#pragma GCC unroll 16
    for (int v = 0; v < Tile; ++v)
        store(y + v * lanes, even[v] + odd[v]);
}

template <int Cols, int Rows, int First, int Remaining>
GRAVELUME_VECTOR_INLINE void productTiles(const float* m, const float* x, float* y)
{
    if constexpr (Remaining > 0)
    {
        constexpr int tile = Remaining < maxTileVectors ? Remaining : maxTileVectors;
        productTile<Cols, Rows, tile>(m + First * lanes, x, y + First * lanes);
        productTiles<Cols, Rows, First + tile, Remaining - tile>(m, x, y);
    }
}

// y[r] = sum over c < Cols of m[c * Rows + r] x[c], for r < Rows (a multiple of 16).
template <int Cols, int Rows> GRAVELUME_VECTOR_INLINE void product(const float* m, const float* x, float* y)
{
    static_assert(Rows % 16 == 0);
    productTiles<Cols, Rows, 0, Rows / lanes>(m, x, y);
}

// sum of a[i] b[i] for i < Count, in an order fixed by Count alone.
template <int Count> GRAVELUME_VECTOR_INLINE float dot(const float* a, const float* b)
{
    constexpr int accumulators = 8;
    vfloat acc[accumulators];
#pragma GCC unroll 8
    for (int k = 0; k < accumulators; ++k)
        acc[k] = vfloat{};
    int i = 0;
    for (; i + accumulators * lanes <= Count; i += accumulators * lanes)
    {
#pragma GCC unroll 8
        for (int k = 0; k < accumulators; ++k)
            acc[k] += load(a + i + k * lanes) * load(b + i + k * lanes);
    }
    for (; i + lanes <= Count; i += lanes)
        acc[0] += load(a + i) * load(b + i);
    const vfloat sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    float total = horizontalSum(sum);
    for (; i < Count; ++i)
        total += a[i] * b[i];
    return total;
}

// One step of one layer: h becomes the blend of h and the cell's new state.
// x (the layer's In inputs) must not overlap h.
template <int In, int H>
GRAVELUME_VECTOR_INLINE void gruStep(const GruLayer<In, H>& w, const float* x, float* h, float blend)
{
    constexpr int P = GruLayer<In, H>::padded;
    constexpr int R = GruLayer<In, H>::rows;
    alignas(64) float fromInput[R];
    alignas(64) float fromHidden[R];
    product<In, R>(&w.inputWeights[0][0], x, fromInput);
    product<H, R>(&w.hiddenWeights[0][0], h, fromHidden);
    const vfloat keep = splat(1.0f - blend);
    const vfloat take = splat(blend);
    for (int j = 0; j < P; j += lanes)
    {
        const vfloat reset = gruSigmoid(load(fromInput + j) + load(w.resetBias + j) + load(fromHidden + j));
        const vfloat update =
            gruSigmoid(load(fromInput + P + j) + load(w.updateBias + j) + load(fromHidden + P + j));
        const vfloat candidate =
            gruTanh(reset * (load(fromHidden + 2 * P + j) + load(w.candidateHiddenBias + j)) +
                    load(fromInput + 2 * P + j) + load(w.candidateInputBias + j));
        const vfloat previous = load(h + j);
        const vfloat next = update * previous + (1.0f - update) * candidate;
        store(h + j, keep * previous + take * next);
    }
}

// The dense head on the last layer's state h, then the convolution head.
template <typename Record> GRAVELUME_VECTOR_INLINE float head(Record& r, const float* h)
{
    constexpr int D = Record::dense;
    constexpr int T = Record::taps;
    alignas(64) float d[Record::paddedDense];
    product<Record::hidden, Record::paddedDense>(&r.denseWeights[0][0], h, d);
    for (int j = 0; j < Record::paddedDense; j += lanes)
        store(d + j, load(d + j) + load(r.denseBias + j));
    if constexpr (T == 0)
    {
        return d[0];
    }
    else
    {
        auto& conv = r.convolution;
        const int start = conv.start + 1 == T ? 0 : conv.start + 1;
        const int newest = start + T - 1;
        const int twin = start == 0 ? 2 * T - 1 : start - 1;
        __builtin_memcpy(conv.history[newest], d, sizeof(float) * D);
        __builtin_memcpy(conv.history[twin], d, sizeof(float) * D);
        conv.start = start;
        return dot<T * D>(conv.history[start], &conv.weights[0][0]);
    }
}

template <typename Record> void clearState(Record& r)
{
    __builtin_memset(r.hiddenState, 0, sizeof r.hiddenState);
    if constexpr (Record::taps > 0)
        __builtin_memset(r.convolution.history, 0, sizeof r.convolution.history);
}

template <int Layout> void run(void* opaque, const float* inputs, float* outputs, int samples)
{
    using Record = GruRecord<Layout>;
    Record& r = *static_cast<Record*>(opaque);
    constexpr int I = Record::inputs;
    constexpr int P = Record::paddedHidden;
    alignas(64) float sequence[chunk][P];
    const float blend = r.stateBlend;
    for (int start = 0; start < samples; start += chunk)
    {
        const int n = samples - start < chunk ? samples - start : chunk;
        float* h = r.hiddenState[0];
        for (int t = 0; t < n; ++t)
        {
            gruStep(r.first, inputs + (start + t) * I, h, blend);
            __builtin_memcpy(sequence[t], h, sizeof sequence[t]);
        }
        if constexpr (Record::layers > 1)
            for (int l = 1; l < Record::layers; ++l)
            {
                h = r.hiddenState[l];
                for (int t = 0; t < n; ++t)
                {
                    gruStep(r.deeper.layer[l - 1], sequence[t], h, blend);
                    __builtin_memcpy(sequence[t], h, sizeof sequence[t]);
                }
            }
        bool finite = true;
        for (int t = 0; t < n; ++t)
        {
            const float y = head(r, sequence[t]);
            finite = finite && __builtin_isfinite(y);
            outputs[start + t] = y;
        }
        if (!finite)
        {
            for (int t = 0; t < n; ++t)
                if (!__builtin_isfinite(outputs[start + t]))
                    outputs[start + t] = 0.0f;
            clearState(r);
        }
    }
}

void filter(OutputFilter* f, float* samples, int count)
{
    constexpr int T = filterTaps;
    for (int t = 0; t < count; ++t)
    {
        const int start = f->start + 1 == T ? 0 : f->start + 1;
        f->history[start + T - 1] = samples[t];
        f->history[start == 0 ? 2 * T - 1 : start - 1] = samples[t];
        f->start = start;
        samples[t] = dot<T>(f->history + start, f->taps);
    }
}

void fastTanh(float* data, std::size_t count)
{
    transform(data, count, [](vfloat x) { return gruTanh(x); });
}

void sigmoid(float* data, std::size_t count)
{
    transform(data, count, [](vfloat x) { return gruSigmoid(x); });
}

} // namespace

extern const Table table;
const Table table = {
    static_cast<simd::Isa>(GRAVELUME_ISA_LEVEL),
    {run<0>, run<1>, run<2>, run<3>, run<4>, run<5>, run<6>, run<7>, run<8>, run<9>, run<10>, run<11>},
    filter,
    fastTanh,
    sigmoid,
};

} // namespace ampKernels::GRAVELUME_ISA_NS

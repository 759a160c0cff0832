#pragma once

// Vectors of the variant being compiled, for kernel bodies only (see
// kernelVariants.h): a GCC vector type as wide as the instruction set's
// registers (4 floats baseline, 8 with AVX2, 16 with AVX-512) and the few
// element functions the kernels need, each written so that every lane is
// computed on its own with the same operations as a lone scalar would be.
// Everything here lives in the variant's namespace and is always inlined, so
// no variant shares a symbol with another.

#ifndef GRAVELUME_ISA_NS
#error "vectorMath.h belongs to kernel variant bodies, compiled through cmake/SimdVariants.cmake"
#endif

#include <cstddef>
#include <cstdint>

#define GRAVELUME_VECTOR_INLINE inline __attribute__((always_inline))

namespace simd::GRAVELUME_ISA_NS
{

#if GRAVELUME_ISA_LEVEL == 2
inline constexpr int lanes = 16;
#elif GRAVELUME_ISA_LEVEL == 1
inline constexpr int lanes = 8;
#else
inline constexpr int lanes = 4;
#endif

typedef float vfloat __attribute__((vector_size(sizeof(float) * lanes)));
typedef std::int32_t vint __attribute__((vector_size(sizeof(std::int32_t) * lanes)));
typedef std::uint32_t vuint __attribute__((vector_size(sizeof(std::uint32_t) * lanes)));

GRAVELUME_VECTOR_INLINE vfloat load(const float* p)
{
    vfloat v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

GRAVELUME_VECTOR_INLINE void store(float* p, vfloat v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

GRAVELUME_VECTOR_INLINE vfloat splat(float x)
{
    return x - vfloat{}; // x - 0 folds away: a plain broadcast
}

GRAVELUME_VECTOR_INLINE vfloat abs(vfloat x)
{
    return reinterpret_cast<vfloat>(reinterpret_cast<vint>(x) & 0x7fffffff);
}

// Bounds that keep a NaN a NaN (a comparison with NaN is false).
GRAVELUME_VECTOR_INLINE vfloat atMost(vfloat x, float high)
{
    return x > high ? splat(high) : x;
}

GRAVELUME_VECTOR_INLINE vfloat atLeast(vfloat x, float low)
{
    return x < low ? splat(low) : x;
}

GRAVELUME_VECTOR_INLINE float horizontalSum(vfloat v)
{
    float sum = 0.0f;
    for (int i = 0; i < lanes; ++i)
        sum += v[i];
    return sum;
}

// e^x to about one unit in the last place: x = n ln2 + r with |r| <= ln2 / 2,
// a degree-6 polynomial for e^r, then 2^n put into the exponent bits. The
// range is limited to what keeps 2^n a normal float; outside it the result
// saturates at e^88 or e^-87 (sigmoid needs no more).
GRAVELUME_VECTOR_INLINE vfloat exp(vfloat x)
{
    x = atLeast(atMost(x, 88.0f), -87.0f);
    const vfloat rounded = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f; // nearest integer
    vfloat r = x - rounded * 0.693359375f;
    r = r - rounded * -2.12194440e-4f;
    vfloat p = splat(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const vuint exponent = reinterpret_cast<vuint>(__builtin_convertvector(rounded, vint) + 127) << 23;
    return p * reinterpret_cast<vfloat>(exponent);
}

// The single-precision hyperbolic tangent as a 13/6 rational function (the
// form Eigen uses), accurate to a few units in the last place, exactly x for
// |x| < 0.0004 and ±1 beyond ±7.905.
GRAVELUME_VECTOR_INLINE vfloat tanh(vfloat x)
{
    const vfloat c = atLeast(atMost(x, 7.90531111f), -7.90531111f);
    const vfloat z = c * c;
    vfloat p = splat(-2.76076837e-16f);
    p = p * z + 2.00018794e-13f;
    p = p * z + -8.60467184e-11f;
    p = p * z + 5.12229725e-8f;
    p = p * z + 1.48572235e-5f;
    p = p * z + 6.37261954e-4f;
    p = p * z + 4.89352457e-3f;
    vfloat q = splat(1.19825836e-6f);
    q = q * z + 1.18534706e-4f;
    q = q * z + 2.26843474e-3f;
    q = q * z + 4.89352504e-3f;
    const vfloat result = c * p / q;
    // Saturate explicitly: with fused multiply-adds the rational function ends
    // a unit in the last place below 1 at the clamp.
    const vfloat saturated = x < 0.0f ? splat(-1.0f) : splat(1.0f);
    return abs(x) < 0.0004f ? x : (abs(x) >= 7.90531111f ? saturated : result);
}

// 1 / (1 + e^-x).
GRAVELUME_VECTOR_INLINE vfloat sigmoid(vfloat x)
{
    return 1.0f / (1.0f + exp(-x));
}

// The rational approximation of tanh that NAM models use when fast tanh is on.
// Its numerator and denominator grow as x^4 and overflow together above about
// 4.5e9, where their quotient would be a NaN; beyond +-1e8 the function is
// flat to a float's precision, so the input is held there.
GRAVELUME_VECTOR_INLINE vfloat fastTanh(vfloat input)
{
    const vfloat x = atLeast(atMost(input, 1e8f), -1e8f);
    const vfloat ax = abs(x);
    const vfloat x2 = x * x;
    return x * (2.4555075f + 2.4555075f * ax + (0.89322984f + 0.82122666f * ax) * x2) /
           (2.4450665f + (2.4450665f + x2) * abs(x + 0.8146427f * x * ax));
}

GRAVELUME_VECTOR_INLINE vfloat fastSigmoid(vfloat x)
{
    return (fastTanh(0.5f * x) + 1.0f) * 0.5f;
}

GRAVELUME_VECTOR_INLINE vfloat hardTanh(vfloat x)
{
    return atLeast(atMost(x, 1.0f), -1.0f);
}

// x when x > 0, else 0 (a NaN gives 0).
GRAVELUME_VECTOR_INLINE vfloat relu(vfloat x)
{
    return x > 0.0f ? x : vfloat{};
}

// Applies f to count floats in place, whole vectors first; the last partial
// vector is padded, computed whole and copied back, so that every element goes
// through the same vector code whatever its position.
template <typename F>
GRAVELUME_VECTOR_INLINE void transform(float* data, std::size_t count, F f)
{
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        store(data + i, f(load(data + i)));
    if (i < count)
    {
        float tail[lanes] = {};
        __builtin_memcpy(tail, data + i, (count - i) * sizeof(float));
        store(tail, f(load(tail)));
        __builtin_memcpy(data + i, tail, (count - i) * sizeof(float));
    }
}

} // namespace simd::GRAVELUME_ISA_NS

#pragma once

// A yardstick for the benchmarks: Eigen's single-precision matrix product,
// compiled once per instruction set like the product's kernels (see
// dsp/simd/kernelVariants.h), so that a kernel's speed can be given as a
// fraction of what Eigen reaches on a product at the same level.

#include "dsp/simd/kernelVariants.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace gemmReference
{

struct Table
{
    simd::Isa isa;
    // c (m x n) = a (m x k) b (k x n), all column-major and contiguous.
    void (*multiply)(const float* a, const float* b, float* c, int m, int k, int n);
};

GRAVELUME_DECLARE_KERNEL_VARIANTS(Table, table)

inline const Table& forIsa(simd::Isa isa) noexcept
{
    return simd::pickVariant(isa, isa_baseline::table, isa_avx2::table, isa_avx512::table);
}

// Eigen's m x k by k x n product at a level, in GFLOP/s (2 m k n per product),
// over half a second.
inline double rate(simd::Isa isa, int m, int k, int n)
{
    const auto& gemm = forIsa(isa);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> a(std::size_t(m) * std::size_t(k)), b(std::size_t(k) * std::size_t(n)),
        c(std::size_t(m) * std::size_t(n));
    for (auto& v : a)
        v = uniform(random);
    for (auto& v : b)
        v = uniform(random);
    gemm.multiply(a.data(), b.data(), c.data(), m, k, n); // warm up
    long products = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    while (elapsed.count() < 0.5)
    {
        gemm.multiply(a.data(), b.data(), c.data(), m, k, n);
        ++products;
        elapsed = std::chrono::steady_clock::now() - start;
    }
    benchmark::DoNotOptimize(c.data());
    return 2.0 * m * k * double(n) * double(products) / elapsed.count() * 1e-9;
}

// rate, measured once per level, shape and run, at the first benchmark that needs it.
inline double sameRunRate(simd::Isa isa, int m, int k, int n)
{
    static std::map<std::tuple<simd::Isa, int, int, int>, double> rates;
    const auto key = std::make_tuple(isa, m, k, n);
    const auto found = rates.find(key);
    return found != rates.end() ? found->second : rates[key] = rate(isa, m, k, n);
}

} // namespace gemmReference

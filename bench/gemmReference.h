#pragma once

// A yardstick for the benchmarks: Eigen's single-precision matrix product,
// compiled once per instruction set like the product's kernels (see
// dsp/simd/kernelVariants.h), so that a kernel's speed can be given as a
// fraction of what Eigen reaches on a large product at the same level.

#include "dsp/simd/kernelVariants.h"

namespace gemmReference
{

struct Table
{
    simd::Isa isa;
    // c = a b for column-major n x n matrices.
    void (*multiply)(const float* a, const float* b, float* c, int n);
};

GRAVELUME_DECLARE_KERNEL_VARIANTS(Table, table)

inline const Table& forIsa(simd::Isa isa) noexcept
{
    return simd::pickVariant(isa, isa_baseline::table, isa_avx2::table, isa_avx512::table);
}

} // namespace gemmReference

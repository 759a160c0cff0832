#pragma once

// One mechanism for every hot kernel that is compiled once per instruction set.
//
// A kernel family is a table of plain function pointers (raw pointers and
// sizes in, no library types across the boundary). Its body lives in one
// source that is compiled three times through three small wrapper files named
//   <family>_baseline.cpp, <family>_avx2.cpp, <family>_avx512.cpp
// each of which only includes the body. cmake/SimdVariants.cmake gives every
// file with one of those suffixes its compiler flags and these macros:
//   GRAVELUME_ISA_NS     isa_baseline | isa_avx2 | isa_avx512
//   GRAVELUME_ISA_LEVEL  0 | 1 | 2 (the value of simd::Isa)
// and renames Eigen's namespace (Eigen -> Eigen_isa_avx2 ...). The body
// defines everything inside a namespace named GRAVELUME_ISA_NS, ending with
//   const Table table = {...};
// and the family's header declares the three copies with
// GRAVELUME_DECLARE_KERNEL_VARIANTS and picks one with pickVariant.
//
// Why the namespaces: inline functions and templates (the standard library's,
// Eigen's) instantiated in several object files are merged by the linker,
// which keeps one body for all callers. Compiled with different -m flags, an
// AVX2 body could then serve the baseline path and crash an older processor.
// With every variant's code in its own namespace no two variants ever define
// the same symbol; scripts/check-kernel-variants verifies it on the build.

#include "dsp/simd/isa.h"

#define GRAVELUME_DECLARE_KERNEL_VARIANTS(Type, name)                                                        \
    namespace isa_baseline                                                                                   \
    {                                                                                                        \
    extern const Type name;                                                                                  \
    }                                                                                                        \
    namespace isa_avx2                                                                                       \
    {                                                                                                        \
    extern const Type name;                                                                                  \
    }                                                                                                        \
    namespace isa_avx512                                                                                     \
    {                                                                                                        \
    extern const Type name;                                                                                  \
    }

namespace simd
{

template <typename Table>
const Table& pickVariant(Isa isa, const Table& baseline, const Table& avx2, const Table& avx512) noexcept
{
    switch (isa)
    {
    case Isa::avx512:
        return avx512;
    case Isa::avx2:
        return avx2;
    case Isa::baseline:
        break;
    }
    return baseline;
}

} // namespace simd

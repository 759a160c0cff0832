#pragma once

// The instruction set that the hot kernels run with, chosen once per process.
//
// The program is compiled for baseline x86-64 (SSE2), so it runs on any
// 64-bit x86 processor. Kernels that pay for wider vectors are compiled a
// second and third time, for AVX2+FMA and for AVX-512, each copy in its own
// namespace (see cmake/SimdVariants.cmake and kernelVariants.h), and the copy
// that the processor can run is picked here, at the first use:
//
//   - the level is the highest one the processor (and operating system)
//     supports: avx512 needs AVX-512 F, DQ, BW, VL and CD; avx2 needs AVX2 and FMA;
//   - the environment variable GRAVELUME_ISA=baseline|avx2|avx512 lowers it
//     (tests and benchmarks compare the variants); it never raises it above
//     what the processor supports, and an unknown value is ignored with a warning;
//   - one INFO line in the log names the level chosen.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace simd
{

// Ordered: each level includes the ones before it.
enum class Isa : std::uint8_t
{
    baseline = 0,
    avx2 = 1,
    avx512 = 2,
};

// "baseline", "avx2", "avx512".
const char* isaName(Isa isa) noexcept;

// The level named by text, or nothing for an unknown name (exact, lower case).
std::optional<Isa> parseIsa(std::string_view name) noexcept;

// The highest level this processor and its operating system support.
Isa processorIsa() noexcept;

// The level for a processor supporting `supported` when GRAVELUME_ISA holds
// `request` (null when unset): the lower of the two; `supported` for an unknown name.
Isa chooseIsa(Isa supported, const char* request) noexcept;

// The level in force: chosen and logged once, at the first call (thread-safe),
// unless a ScopedIsaOverride is alive.
Isa activeIsa() noexcept;

// The same level as activeIsa, without writing the log line: for kernels
// that run where nothing else is logged, the host-rate resamplers of every
// stream among them, so that their first use does not add a line to a log
// that is silent otherwise. The line comes with the first activeIsa call.
Isa activeIsaUnlogged() noexcept;

// Every level this processor can run, baseline first.
std::vector<Isa> supportedIsas();

// Tests and benchmarks: while alive, activeIsa() returns the given level,
// lowered to what the processor supports. Kernel tables are looked up at each
// call, so everything run meanwhile uses that level. Not for the product:
// overrides are process-wide and do not nest across threads.
class ScopedIsaOverride
{
public:
    explicit ScopedIsaOverride(Isa isa) noexcept;
    ~ScopedIsaOverride();
    ScopedIsaOverride(const ScopedIsaOverride&) = delete;
    ScopedIsaOverride& operator=(const ScopedIsaOverride&) = delete;

    // The level actually in force (the request lowered to the processor's).
    Isa isa() const noexcept { return granted; }

private:
    int previous;
    Isa granted;
};

} // namespace simd

/*
 * Settles the level the hot kernels run at from the processor's features and GRAVELUME_ISA.
 * activeIsa and activeIsaUnlogged each keep that choice in a static of their own, then let
 * overrideLevel win, so an override counts even after the choice is made. ScopedIsaOverride writes
 * that atomic and puts the earlier value back when destroyed.
 */
#include "dsp/simd/isa.h"

#include "core/logging.h"

#include <atomic>
#include <cstdlib>

namespace simd
{
namespace
{
// -1: no override; otherwise the overriding level.
std::atomic<int> overrideLevel{-1};

Isa chooseOnce() noexcept
{
    const Isa supported = processorIsa();
    const char* request = std::getenv("GRAVELUME_ISA");
    // chooseIsa passes over an unknown name silently, so the warning has to come from here.
    if (request != nullptr && !parseIsa(request))
        LOG_WARNING("Ignoring GRAVELUME_ISA=" << request << ": expected baseline, avx2 or avx512");
    const Isa chosen = chooseIsa(supported, request);
    LOG_INFO("Kernels use the " << isaName(chosen) << " instruction set (processor supports "
                                << isaName(supported) << (request ? ", GRAVELUME_ISA=" : "")
                                << (request ? request : "") << ")");
    return chosen;
}
} // namespace

const char* isaName(Isa isa) noexcept
{
    switch (isa)
    {
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    case Isa::baseline:
        break;
    }
    return "baseline";
}

std::optional<Isa> parseIsa(std::string_view name) noexcept
{
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
        if (name == isaName(isa))
            return isa;
    return std::nullopt;
}

Isa processorIsa() noexcept
{
    // libgcc's answers include the operating system's consent (XCR0) for the
    // AVX and AVX-512 register state, not only the processor's feature bits.
    __builtin_cpu_init();
    // A processor with AVX2 but no FMA stays at baseline, because the avx2 kernels are compiled to
    // use both.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // Requiring avx2 here keeps the levels ordered, which the comparisons and the loop in
    // supportedIsas depend on.
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512cd");
    return avx512 ? Isa::avx512 : avx2 ? Isa::avx2 : Isa::baseline;
}

Isa chooseIsa(Isa supported, const char* request) noexcept
{
    if (request == nullptr)
        return supported;
    const auto requested = parseIsa(request);
    if (!requested)
        return supported;
    // With avx2 supported, a request for avx512 gives avx2 and a request for baseline gives
    // baseline.
    return *requested < supported ? *requested : supported;
}

Isa activeIsa() noexcept
{
    static const Isa chosen = chooseOnce();
    const int forced = overrideLevel.load(std::memory_order_acquire);
    return forced >= 0 ? static_cast<Isa>(forced) : chosen;
}

Isa activeIsaUnlogged() noexcept
{
    // A separate static, so a first call here leaves the log line in chooseOnce still to be
    // written.
    static const Isa chosen = chooseIsa(processorIsa(), std::getenv("GRAVELUME_ISA"));
    const int forced = overrideLevel.load(std::memory_order_acquire);
    return forced >= 0 ? static_cast<Isa>(forced) : chosen;
}

std::vector<Isa> supportedIsas()
{
    std::vector<Isa> levels;
    for (int level = 0; level <= static_cast<int>(processorIsa()); ++level)
        levels.push_back(static_cast<Isa>(level));
    return levels;
}

// The earlier value may be -1 or an outer override, so nested scopes must end in reverse order.
ScopedIsaOverride::ScopedIsaOverride(Isa isa) noexcept
    : previous(overrideLevel.load(std::memory_order_acquire)),
      granted(isa < processorIsa() ? isa : processorIsa())
{
    overrideLevel.store(static_cast<int>(granted), std::memory_order_release);
}

ScopedIsaOverride::~ScopedIsaOverride()
{
    overrideLevel.store(previous, std::memory_order_release);
}

} // namespace simd

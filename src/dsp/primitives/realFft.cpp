#include "dsp/primitives/realFft.h"

#include <fftw3.h>

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace
{
constexpr std::align_val_t alignment{64};

struct Plans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// The one lock around FFTW's planner for the whole process. Only planning
// takes it; executing a plan does not.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Planned once per size (index: log2 of the size), kept until the process ends.
const Plans& plansFor(int size)
{
    static std::array<Plans, 21> plans{};
    const auto order = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(size)));
    std::lock_guard lock(plannerMutex());
    Plans& p = plans[order];
    if (p.forward == nullptr)
    {
        // FFTW_ESTIMATE leaves the arrays untouched; they only show the
        // planner the alignment and the out-of-place layout of later calls.
        AlignedFloats time(static_cast<std::size_t>(size));
        AlignedFloats spectrum(static_cast<std::size_t>(size) + 2);
        auto* complex = reinterpret_cast<fftwf_complex*>(spectrum.data());
        const fftwf_plan forward = fftwf_plan_dft_r2c_1d(size, time.data(), complex, FFTW_ESTIMATE);
        const fftwf_plan inverse = fftwf_plan_dft_c2r_1d(size, complex, time.data(), FFTW_ESTIMATE);
        if (forward == nullptr || inverse == nullptr)
            throw std::runtime_error("FFTW could not plan a transform of " + std::to_string(size) +
                                     " points");
        p = {forward, inverse};
    }
    return p;
}

// Only the assertions use it, which a release build leaves out.
[[maybe_unused]] bool aligned(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p) % static_cast<std::size_t>(alignment) == 0;
}
} // namespace

RealFft::RealFft(int n) : size(n)
{
    if (n < minSize || n > maxSize || !std::has_single_bit(static_cast<unsigned>(n)))
        throw std::invalid_argument("Transform size must be a power of two from " + std::to_string(minSize) +
                                    " to " + std::to_string(maxSize) + ", not " + std::to_string(n));
    const Plans& plans = plansFor(n);
    forwardPlan = plans.forward;
    inversePlan = plans.inverse;
}

void RealFft::forward(const float* time, float* spectrum) const noexcept
{
    assert(aligned(time) && aligned(spectrum));
    // FFTW's new-array interface takes a non-const input; r2c never writes it.
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forwardPlan), const_cast<float*>(time),
                          reinterpret_cast<fftwf_complex*>(spectrum));
}

void RealFft::inverse(float* spectrum, float* time) const noexcept
{
    assert(aligned(time) && aligned(spectrum));
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inversePlan), reinterpret_cast<fftwf_complex*>(spectrum),
                          time);
}

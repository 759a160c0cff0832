/*
 * Allocates storage in whole cache lines, zeroes it with its padding, and frees it with the same
 * alignment it was allocated with.
 */
#include "dsp/primitives/alignedFloats.h"

#include <cstring>
#include <new>

namespace
{
constexpr std::size_t cacheLine = 64;

std::size_t paddedBytes(std::size_t count)
{
    // 17 floats are 68 bytes and take 128.
    const std::size_t bytes = (count * sizeof(float) + cacheLine - 1) / cacheLine * cacheLine;
    return bytes == 0 ? cacheLine : bytes;
}
} // namespace

AlignedFloats::AlignedFloats(std::size_t n)
    : values(static_cast<float*>(::operator new[](paddedBytes(n), std::align_val_t{cacheLine}))), count(n)
{
    std::memset(values.get(), 0, paddedBytes(n));
}

void AlignedFloats::Free::operator()(float* p) const noexcept
{
    ::operator delete[](p, std::align_val_t{cacheLine});
}

void AlignedFloats::clear() noexcept
{
    // A default-made object holds a null pointer, which memset must not get.
    if (count > 0)
        std::memset(values.get(), 0, count * sizeof(float));
}

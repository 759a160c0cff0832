#pragma once

// Zeroed floats on a 64-byte boundary (a cache line; enough for every SIMD
// width), rounded up to whole cache lines: the model kernels read weights a
// whole vector at a time, and the transforms' plans assume the alignment.
// Fixed size; allocates only when made.

#include <cstddef>
#include <memory>

class AlignedFloats
{
public:
    AlignedFloats() = default;
    explicit AlignedFloats(std::size_t count);

    float* data() noexcept { return values.get(); }
    const float* data() const noexcept { return values.get(); }
    std::size_t size() const noexcept { return count; }
    float& operator[](std::size_t i) noexcept { return values[i]; }
    const float& operator[](std::size_t i) const noexcept { return values[i]; }

    void clear() noexcept;

private:
    struct Free
    {
        void operator()(float* p) const noexcept;
    };
    std::unique_ptr<float[], Free> values;
    std::size_t count = 0;
};

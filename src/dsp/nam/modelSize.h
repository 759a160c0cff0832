#pragma once

// Model sizes come from documents anyone can share, so every size is checked
// before anything is allocated: dimensions against their minimum, products
// and sums in 64 bits with overflow detection, and the bytes of all of a
// model's buffers against one bound. Weights are read through a cursor that
// refuses to step past the end of the vector.

#include "dsp/primitives/alignedFloats.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NAMCore
{

// The most that one model's weights, histories and working buffers may take.
inline constexpr std::uint64_t maxModelBytes = std::uint64_t(512) << 20;

// Throws "Invalid model shape: <what> must be at least <minimum> (got <value>)".
void requireAtLeast(std::int64_t value, std::int64_t minimum, const char* what);

// a * b and a + b; an overflow throws the too-large error of checkModelBytes.
std::uint64_t sizeProduct(std::uint64_t a, std::uint64_t b);
std::uint64_t sizeSum(std::uint64_t a, std::uint64_t b);

// Throws std::length_error "Model too large: its buffers would take more than
// 512 MiB" when bytes exceeds maxModelBytes.
void checkModelBytes(std::uint64_t bytes);

// The bytes of that many floats, checked against the bound.
std::uint64_t floatBytes(std::uint64_t count);

// The model buffers are the engine's aligned floats.
using ::AlignedFloats;

// Reads a weights vector front to back. take() hands out the next count
// values and throws std::runtime_error(tooShortMessage) instead of reading
// beyond the end.
class WeightCursor
{
public:
    WeightCursor(const std::vector<float>& weights, std::string tooShortMessage);
    WeightCursor(std::vector<float>&&, std::string) = delete; // it keeps a reference

    const float* take(std::size_t count);
    float next() { return *take(1); }
    std::size_t consumed() const noexcept { return position; }
    std::size_t remaining() const noexcept { return weights.size() - position; }

private:
    const std::vector<float>& weights;
    std::size_t position = 0;
    std::string tooShortMessage;
};

} // namespace NAMCore

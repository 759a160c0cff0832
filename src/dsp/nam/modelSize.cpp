/*
 * Checks model shapes and sizes and hands out the flat weight list in consecutive pieces. Size
 * calculations go through the overflow-checked sum and product, and floatBytes then holds the
 * result against the byte limit.
 */
#include "dsp/nam/modelSize.h"

#include <new>
#include <stdexcept>

namespace NAMCore
{
namespace
{
[[noreturn]] void tooLarge()
{
    throw std::length_error("Model too large: its buffers would take more than 512 MiB");
}
} // namespace

void requireAtLeast(std::int64_t value, std::int64_t minimum, const char* what)
{
    if (value < minimum)
        throw std::runtime_error(std::string("Invalid model shape: ") + what + " must be at least " +
                                 std::to_string(minimum) + " (got " + std::to_string(value) + ")");
}

std::uint64_t sizeProduct(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t result;
    // A wrapped product could look small enough to pass the later limit check, so overflow is
    // reported as too large.
    if (__builtin_mul_overflow(a, b, &result))
        tooLarge();
    return result;
}

std::uint64_t sizeSum(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t result;
    if (__builtin_add_overflow(a, b, &result))
        tooLarge();
    return result;
}

void checkModelBytes(std::uint64_t bytes)
{
    if (bytes > maxModelBytes)
        tooLarge();
}

std::uint64_t floatBytes(std::uint64_t count)
{
    const std::uint64_t bytes = sizeProduct(count, sizeof(float));
    checkModelBytes(bytes);
    return bytes;
}

WeightCursor::WeightCursor(const std::vector<float>& weights, std::string tooShortMessage)
    : weights(weights), tooShortMessage(std::move(tooShortMessage))
{
}

const float* WeightCursor::take(std::size_t count)
{
    // position never exceeds the size, so the subtraction cannot wrap, whereas position + count
    // could. With 10 weights and position 7, take(3) succeeds and take(4) throws, leaving position
    // unchanged.
    if (count > weights.size() - position)
        throw std::runtime_error(tooShortMessage);
    const float* first = weights.data() + position;
    position += count;
    return first;
}

} // namespace NAMCore

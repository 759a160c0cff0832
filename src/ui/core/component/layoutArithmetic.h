#pragma once

// Integer arithmetic of measuring and placing. Props may carry any int and
// float, so sums of sizes, spacings, margins and offsets are taken in 64 bits
// and saturate at the int range when they become a size or a position again,
// and a fraction of an extent never goes through a plain float-to-int cast.
// For ordinary values every result is the exact one.

#include <cmath>
#include <cstdint>
#include <limits>

namespace layoutArithmetic
{

constexpr int clampToInt(std::int64_t value)
{
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

constexpr int add(std::int64_t a, std::int64_t b)
{
    return clampToInt(a + b);
}

constexpr int subtract(std::int64_t a, std::int64_t b)
{
    return clampToInt(a - b);
}

// extent x fraction, the product taken in single precision and truncated
// toward zero; a NaN product gives 0, one beyond the int range the nearest int.
inline int fractionOf(int extent, float fraction)
{
    const float product = static_cast<float>(extent) * fraction;
    if (std::isnan(product))
        return 0;
    // 2^31 is exact in float; every float below it truncates into the range.
    if (product >= 2147483648.0f)
        return std::numeric_limits<int>::max();
    if (product <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return static_cast<int>(product);
}

// value truncated toward zero; NaN gives 0, a value beyond the int range the
// nearest int.
inline int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Whole pixels a JUCE component is given. JUCE adds positions and sizes in
// plain int (right edges, parent offsets, repaint areas); within these bounds
// no such sum overflows, and no screen comes near them.
constexpr int juceCoordinateLimit = 1 << 29;

constexpr int toJuceCoordinate(std::int64_t value)
{
    return value > juceCoordinateLimit
               ? juceCoordinateLimit
               : (value < -juceCoordinateLimit ? -juceCoordinateLimit : static_cast<int>(value));
}

constexpr int toJuceSize(std::int64_t value)
{
    return value > juceCoordinateLimit ? juceCoordinateLimit : (value < 0 ? 0 : static_cast<int>(value));
}

} // namespace layoutArithmetic

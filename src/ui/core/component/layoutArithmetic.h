#pragma once

// Integer arithmetic of measuring and placing. Props may carry any int and
// float, so sums of sizes, spacings, margins and offsets are taken in 64 bits
// and saturate at the int range when they become a size or a position again,
// and a fraction of an extent never goes through a plain float-to-int cast.
// For ordinary values every result is the exact one.

#include <algorithm>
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

// value truncated toward zero; NaN gives 0, a value beyond the int range the
// nearest int. Every float or double that becomes a size or a position goes
// through here: converting NaN or an out-of-range value directly is undefined.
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

// A measured size: as truncateToInt, never below 0.
inline int truncateToSize(double value)
{
    return std::max(0, truncateToInt(value));
}

// extent x fraction, the product taken in single precision and truncated
// toward zero; a NaN product gives 0, one beyond the int range the nearest int.
inline int fractionOf(int extent, float fraction)
{
    // Rounded to float first; widening to double then is exact.
    const float product = static_cast<float>(extent) * fraction;
    return truncateToInt(product);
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

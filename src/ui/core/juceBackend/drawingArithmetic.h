#pragma once

// Conversions from props numbers to pixels. Props may hold NaN, infinite,
// negative or huge values; converting such a float to an int directly is
// undefined behaviour, so every conversion goes through here. For ordinary
// values each result is the plain one.

#include <algorithm>
#include <cmath>
#include <limits>

namespace ui::juceBackend::drawing
{

// Truncated toward zero; NaN gives 0, values beyond the int range the nearest int.
inline int truncToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Rounded up, then as truncToInt.
inline int ceilToInt(double value)
{
    return truncToInt(std::ceil(value));
}

// A measured size: truncated, never below 0.
inline int sizeFrom(double value)
{
    return std::max(0, truncToInt(value));
}

// No drawing extent goes beyond this many pixels: JUCE's path and edge-table
// code works in float and int, and nothing on a screen comes near it.
constexpr float maxDrawingExtent = 1.0e6f;

// A length to draw with: NaN and values below 0 give 0, larger ones at most
// maxDrawingExtent.
inline float drawingLength(float value)
{
    if (!(value > 0.0f))
        return 0.0f;
    return std::min(value, maxDrawingExtent);
}

// A finite value within +-maxDrawingExtent; NaN gives `fallback`.
inline float drawingCoordinate(float value, float fallback = 0.0f)
{
    if (std::isnan(value))
        return fallback;
    return std::clamp(value, -maxDrawingExtent, maxDrawingExtent);
}

} // namespace ui::juceBackend::drawing

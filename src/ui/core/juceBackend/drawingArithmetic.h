#pragma once

// Conversions from props numbers to pixels. Props may hold NaN, infinite,
// negative or huge values; converting such a float to an int directly is
// undefined behaviour, so every conversion goes through here. For ordinary
// values each result is the plain one.

#include "ui/core/component/layoutArithmetic.h"

#include <algorithm>
#include <cmath>

namespace ui::juceBackend::drawing
{

using ::layoutArithmetic::truncateToInt;
using ::layoutArithmetic::truncateToSize;

// Rounded up, then as truncateToInt.
inline int ceilToInt(double value)
{
    return truncateToInt(std::ceil(value));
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

#pragma once

// Checks of what a component draws: a snapshot into an ARGB image, colours at
// chosen points, and the bounding box of the ink. Text is checked by where its
// ink lies, never byte for byte.

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdlib>

namespace testSupport
{

// The component and its children as drawn, at scale 1.
inline juce::Image snapshotOf(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f)
        .convertedToFormat(juce::Image::ARGB);
}

// The bounding box of the pixels that differ from `background` by more than
// `tolerance` in any channel; empty when there are none.
inline juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Colour background, int tolerance = 8)
{
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
    int left = image.getWidth(), top = image.getHeight(), right = -1, bottom = -1;
    const auto differs = [&](juce::Colour c)
    {
        return std::abs(c.getRed() - background.getRed()) > tolerance ||
               std::abs(c.getGreen() - background.getGreen()) > tolerance ||
               std::abs(c.getBlue() - background.getBlue()) > tolerance ||
               std::abs(c.getAlpha() - background.getAlpha()) > tolerance;
    };
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (differs(pixels.getPixelColour(x, y)))
            {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    if (right < 0)
        return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

} // namespace testSupport

#pragma once

// The one way a FontSpec becomes a juce::Font, and the map from the props'
// justification values to JUCE's.

#include "ui/core/component/textNatives.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

class UIResourceManager;

namespace ui::juceBackend
{

// The resource manager's default font (JUCE's default font without a
// manager) at height size x its height factor (JUCE keeps heights within
// 0.1 to 10000), with the style flags of `style`. When the platform has no
// face for bold or italic (FreeType finds those only among installed fonts,
// not for a typeface read from a file), the text is drawn in the plain face,
// underlined when asked: text never turns invisible.
juce::Font resolveFont(const declarative::FontSpec& spec, UIResourceManager* resources);

// JUCE's style flags for a FontSpec style; plain outside 1 to 7.
int fontStyleFlags(std::int32_t style);

// JUCE's justification for the values 0 to 8; centred for any other.
juce::Justification justificationFor(std::int32_t justification);

} // namespace ui::juceBackend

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
// 0.1 to 10000), with the style flags of `style`. JUCE finds bold and italic
// faces only among the installed fonts, by family name, and a typeface read
// from a file is not among them: then the text keeps the plain face of the
// interface font (underlined when asked) instead of falling to some other
// installed font, or to none.
juce::Font resolveFont(const declarative::FontSpec& spec, UIResourceManager* resources);

// JUCE's style flags for a FontSpec style; plain outside 1 to 7.
int fontStyleFlags(std::int32_t style);

// JUCE's justification for the values 0 to 8; centred for any other.
juce::Justification justificationFor(std::int32_t justification);

} // namespace ui::juceBackend

/*
 * Gives JUCE widgets the interface typeface and the popup menu colours. The constructor reads the
 * default font once and keeps its height factor, which getPopupMenuFont applies later without
 * asking the resource manager again.
 */
#include "ui/core/juceBackend/gravelumeLookAndFeel.h"

#include "ui/core/resources/uiResourceManager.h"

const std::array<GravelumeLookAndFeel::ColourEntry, 5> GravelumeLookAndFeel::popupMenuColours{{
    {juce::PopupMenu::backgroundColourId, 0xff333333},
    {juce::PopupMenu::textColourId, 0xffcccccc},
    {juce::PopupMenu::headerTextColourId, 0xff888888},
    {juce::PopupMenu::highlightedBackgroundColourId, 0xff666666},
    {juce::PopupMenu::highlightedTextColourId, 0xffffffff},
}};

GravelumeLookAndFeel::GravelumeLookAndFeel(UIResourceManager& resources)
{
    auto font = resources.getDefaultFont();
    interfaceFont = font.font;
    fontHeightFactor = font.heightFactor;
    // Every framework font that names the default sans-serif face now draws
    // with the interface typeface.
    setDefaultSansSerifTypeface(interfaceFont.getTypefacePtr());
    for (const auto& entry : popupMenuColours)
        setColour(entry.id, juce::Colour(entry.argb));
}

GravelumeLookAndFeel::~GravelumeLookAndFeel() = default;

juce::Font GravelumeLookAndFeel::getPopupMenuFont()
{
    auto font = juce::LookAndFeel_V2::getPopupMenuFont();
    // Scales the height JUCE's own menu font has instead of fixing one: a height of 20 with a
    // factor of 1.1 gives 22.
    return font.withHeight(font.getHeight() * fontHeightFactor);
}

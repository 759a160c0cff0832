#pragma once

// The look-and-feel of whatever the framework draws itself (pop-up menus,
// tooltips, standard dialogs, the standalone settings): JUCE's V4 look with
// the interface typeface as the default sans-serif face, menus in the
// program's greys, and menu text scaled by the interface font's height factor.
// One per process, installed as the default by the service container.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

class UIResourceManager;

class GravelumeLookAndFeel : public juce::LookAndFeel_V4
{
public:
    struct ColourEntry
    {
        int id;
        juce::uint32 argb;
    };
    // The pop-up menu colours the constructor sets.
    static const std::array<ColourEntry, 5> popupMenuColours;

    // Takes the resource manager's default font (JUCE's default font and a
    // factor of 1 when it names none or its file does not load).
    explicit GravelumeLookAndFeel(UIResourceManager& resources);
    ~GravelumeLookAndFeel() override;

    // JUCE's menu font (height 17) scaled by the height factor.
    juce::Font getPopupMenuFont() override;

    float getFontHeightFactor() const { return fontHeightFactor; }

private:
    juce::Font interfaceFont;
    float fontHeightFactor = 1.0f;
};

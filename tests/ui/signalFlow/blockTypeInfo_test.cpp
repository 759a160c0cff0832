// The one table of colours, short names and icons of the kinds of block.

#include "ui/signalFlow/blockTypeInfo.h"

#include "ui/core/resources/uiResourceManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace blockTypeInfoTest
{
namespace
{

// Each row pairs a category key with the values blockTypeInfo must return for it. One test
// compares those values through expectRow, and another takes the same keys and loads the icons
// they lead to from the built resources. The other two tests bring their own keys, for near misses
// and for kinds without an icon. A new kind of block needs a row here, or neither table-driven
// test reaches it.
struct Row
{
    const char* category;
    std::uint32_t colour;
    const char* shortName;
    const char* icon;
};

// Written out from the documented table, not from the code.
const Row documented[] = {
    {"amp", 0xFFFF0000, "Amp", "images/blockIcons/Amp.png"},
    {"ampCapture", 0xFFFF0000, "Quillet", "images/blockIcons/Amp.png"},
    {"ampCabCapture", 0xFFFF0000, "Quillet", "images/blockIcons/Amp.png"},
    {"pedalCapture", 0xFFFF0000, "Quillet", "images/blockIcons/Drive.png"},
    {"namModel", 0xFFFF0000, "NAM", "images/blockIcons/NAM.png"},
    {"cab", 0xFFFF0000, "Cab", "images/blockIcons/Cab.png"},
    {"drive", 0xFFFFFF00, "Drive", "images/blockIcons/Drive.png"},
    {"boost", 0xFFFFFF00, "Boost", "images/blockIcons/Boost.png"},
    {"compressor", 0xFFFFFF00, "Comp", "images/blockIcons/Compressor.png"},
    {"eq", 0xFFFF8800, "EQ", "images/blockIcons/EQ.png"},
    {"delay", 0xFF00FF00, "Delay", "images/blockIcons/TimeBased.png"},
    {"gate", 0xFF00FFFF, "Gate", "images/blockIcons/Gate.png"},
    {"reverb", 0xFF88AAFF, "Reverb", "images/blockIcons/TimeBased.png"},
    {"chorus", 0xFF4433FF, "Chorus", "images/blockIcons/Modulation.png"},
    {"flanger", 0xFF4433FF, "Flanger", "images/blockIcons/Modulation.png"},
    {"phaser", 0xFF4433FF, "Phaser", "images/blockIcons/Modulation.png"},
    {"tremolo", 0xFF4433FF, "Trem", "images/blockIcons/Modulation.png"},
    {"vibrato", 0xFF6633FF, "Vibe", "images/blockIcons/Modulation.png"},
    {"wah", 0xFFFF8800, "Wah", "images/blockIcons/EQ.png"},
    {"pitch", 0xFF8800FF, "Pitch", "images/blockIcons/Modulation.png"},
    {"split", 0xFFFFFFFF, "Split", ""},
    {"join", 0xFFFFFFFF, "Join", ""},
    {"utility", 0xFFFFFFFF, "Utility", ""},
    {"input", 0xFF999999, "Input", "images/blockIcons/Input.png"},
    {"output", 0xFF999999, "Output", "images/blockIcons/Output.png"},
    {"tuner", 0xFF999999, "Tuner", "icons/tuner.svg"},
};

// Comparing through view() checks only the characters, so it passes however the text is held. The
// form() checks are separate for that reason.
void expectRow(const BlockTypeInfo& info, std::uint32_t colour, const std::string& shortName,
               const std::string& icon)
{
    EXPECT_EQ(info.colour, colour);
    EXPECT_EQ(info.shortName.view(), shortName);
    EXPECT_EQ(info.icon.view(), icon);
    // Literals, borrowed: building a row allocates no text.
    EXPECT_NE(info.shortName.form(), 2u);
    EXPECT_NE(info.icon.form(), 2u);
}

TEST(BlockTypeDisplay, EveryCategoryGivesItsDocumentedColourNameAndIcon)
{
    for (const Row& row : documented)
    {
        SCOPED_TRACE(row.category);
        expectRow(blockTypeInfo(row.category), row.colour, row.shortName, row.icon);
    }
}

TEST(BlockTypeDisplay, OnlyTheWholeKeyMatchesAndAnythingElseIsTheWhiteQuestionMark)
{
    // Each key is one slip away from a real one: "Amp" is a short name, not a key, and "ampC" both
    // extends "amp" and begins "ampCapture". The explicit length 5 keeps the embedded null and the
    // "x" after it; a lookup that compared C strings would stop at the null and match "amp".
    for (const std::string& category : std::vector<std::string>
         {"Amp", "amp ", " amp", "", "ampC", "AMP", "unknownKind", std::string("amp\0x", 5)})
    {
        SCOPED_TRACE("\"" + category + "\"");
        expectRow(blockTypeInfo(category), 0xFFFFFFFF, "?", "");
    }
}

// These kinds share white and the empty icon with the fallback row, so the name alone tells a
// known kind from an unknown one.
TEST(BlockTypeDisplay, RoutingAndUtilityBlocksHaveANameButNoIcon)
{
    for (const char* category : {"split", "join", "utility"})
    {
        SCOPED_TRACE(category);
        const BlockTypeInfo info = blockTypeInfo(category);
        EXPECT_NE(info.shortName.view(), "?");
        EXPECT_TRUE(info.icon.view().empty());
    }
}

TEST(BlockTypeDisplay, EveryIconLoadsFromTheAssembledResources)
{
    // Declared before the resources, so it is destroyed after them and JUCE stays initialised
    // while images and drawables exist.
    juce::ScopedJuceInitialiser_GUI gui;
    UIResourceManager_FS resources{std::string(GRAVELUME_BINARY_DIR) + "/Resources"};
    for (const Row& row : documented)
    {
        // Copied into a string because the row is a temporary that ends with this statement, while
        // the path is used until the end of the loop body.
        const std::string icon(blockTypeInfo(row.category).icon.view());
        if (icon.empty())
            continue;
        SCOPED_TRACE(icon);
        // Vector and bitmap icons load through different calls; in this table only the tuner's
        // icon takes the SVG branch.
        if (icon.ends_with(".svg"))
            EXPECT_NE(resources.getDrawable(icon).drawable, nullptr);
        else
            EXPECT_TRUE(resources.getImage(icon).isValid());
    }
}

} // namespace
} // namespace blockTypeInfoTest

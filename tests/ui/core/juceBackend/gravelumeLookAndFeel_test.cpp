/*
 * Checks the fonts and colours that the look-and-feel hands to JUCE. Each test starts JUCE, opens
 * the assembled resource folder through a file-system resource manager and builds a look-and-feel
 * on it. The font test sets the manager's default font before that construction, then asks for the
 * popup menu font and for the face behind the default sans-serif name.
 */
#include "ui/core/juceBackend/gravelumeLookAndFeel.h"

#include "ui/core/resources/uiResourceManager.h"

#include <gtest/gtest.h>

#include <string>

namespace gravelumeLookAndFeelTest
{
namespace
{
const std::string assembledResources = std::string(GRAVELUME_BINARY_DIR) + "/Resources";
}

// The interface font drives the menus: without one, JUCE's default face at
// 17; with the program's own resources, Source Sans 3 at 17 x 1.4.
TEST(GravelumeLookAndFeel, TakesTheDefaultFontOfTheResourceManager)
{
    // Declared first so that it is destroyed last: JUCE has to stay initialised while fonts and
    // the look-and-feel exist.
    juce::ScopedJuceInitialiser_GUI gui;
    struct Case
    {
        const char* label;
        std::optional<UIResourceManager::DefaultFontSpec> defaultFont;
        float menuHeight;
        bool interfaceFace;
    };
    // When the font file is missing, the factor of 1.4 is dropped along with the face, and the
    // height stays at 17.
    const Case cases[] = {
        {"no default font", std::nullopt, 17.0f, false},
        {"the program's own font", UIResourceManager::DefaultFontSpec{"fonts/SourceSans3-Regular.ttf", 1.4f}, 23.8f,
         true},
        {"a font file that is missing", UIResourceManager::DefaultFontSpec{"fonts/Missing.ttf", 1.4f}, 17.0f, false},
    };
    // Asked of JUCE and not written down as a name, since the default face differs between
    // platforms.
    const auto defaultFace = juce::Font().getTypefacePtr()->getName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        UIResourceManager_FS resources(assembledResources);
        resources.defaultFont = c.defaultFont;
        GravelumeLookAndFeel lookAndFeel(resources);
        const auto menuFont = lookAndFeel.getPopupMenuFont();
        // Compared with a tolerance because 17 * 1.4 is not exact in float arithmetic.
        EXPECT_NEAR(menuFont.getHeight(), c.menuHeight, 1e-4f);
        // What the framework draws with when it names the default sans-serif face.
        const auto face = lookAndFeel.getTypefaceForFont(juce::Font(juce::Font::getDefaultSansSerifFontName(), 12.0f,
                                                                   juce::Font::plain));
        ASSERT_NE(face, nullptr);
        if (c.interfaceFace)
            EXPECT_EQ(face->getName(), "Source Sans 3");
        else
            EXPECT_EQ(face->getName(), defaultFace);
    }
}

TEST(GravelumeLookAndFeel, PaintsPopupMenusInTheProgramsGreys)
{
    juce::ScopedJuceInitialiser_GUI gui;
    UIResourceManager_FS resources(assembledResources);
    GravelumeLookAndFeel lookAndFeel(resources);
    const struct
    {
        int id;
        // Alpha comes first: 0xff333333 is an opaque dark grey.
        juce::uint32 argb;
    } expected[] = {
        {0x1000700, 0xff333333}, {0x1000600, 0xffcccccc}, {0x1000601, 0xff888888},
        {0x1000900, 0xff666666}, {0x1000800, 0xffffffff},
    };
    for (const auto& colour : expected)
        EXPECT_EQ(lookAndFeel.findColour(colour.id).getARGB(), colour.argb) << std::hex << colour.id;
}

} // namespace gravelumeLookAndFeelTest

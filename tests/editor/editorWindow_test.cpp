#include "support/editorHost.h"
#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testDisplay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace editorWindow_test
{
using editorTest::EditorHost;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

const juce::Colour background(0xff0b0b0b);

// The placeholder main window in a real window at the smallest, the logical
// and the largest size: the background fills every quarter, and the login
// state's label sits in the middle, at the editor's scale. The snapshots
// are kept for review.
TEST(EditorWindowDisplay, TheMainWindowFillsTheEditorAtEverySize)
{
    REQUIRE_TEST_DISPLAY();
    const std::filesystem::path folder = std::filesystem::path(GRAVELUME_BINARY_DIR) / "screens";
    std::filesystem::create_directories(folder);
    struct Case
    {
        int width, height;
        float scale;
    };
    EditorHost host;
    GravelumePluginEditor& editor = host.open(true);
    ASSERT_TRUE(editor.isShowing());
    juce::Rectangle<int> logicalInk; // the label's ink at scale 1
    for (const Case& c : std::vector<Case>{{1372, 852, 1.0f}, {686, 426, 0.5f}, {2744, 1704, 2.0f}})
    {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        editor.setBoundsConstrained(editor.getBounds().withSize(c.width, c.height));
        ASSERT_EQ(editor.getWidth(), c.width);
        ASSERT_EQ(editor.getHeight(), c.height);
        testSupport::pumpMessages(30);
        const juce::Image image = testSupport::snapshotOf(editor);
        const auto file = folder / ("main-window-placeholder-" + size + ".png");
        {
            juce::File out(file.string());
            out.deleteFile();
            juce::FileOutputStream stream(out);
            ASSERT_TRUE(stream.openedOk());
            ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
        }
        EXPECT_TRUE(std::filesystem::file_size(file) > 0);
        for (const auto& probe : {juce::Point<float>(0.1f, 0.1f), juce::Point<float>(0.9f, 0.1f),
                                  juce::Point<float>(0.1f, 0.9f), juce::Point<float>(0.9f, 0.9f)})
            EXPECT_EQ(image.getPixelAt(int(probe.x * float(c.width)), int(probe.y * float(c.height))), background)
                << probe.toString();
        // Below the top bar (its logo and version are ink too) and above the
        // corner resizer, which is drawn unscaled at the bottom right.
        const int barBottom = int(54 * c.scale);
        const auto ink = testSupport::inkBounds(
                             image.getClippedImage({0, barBottom, c.width, c.height - 24 - barBottom}), background)
                             .translated(0, barBottom);
        ASSERT_FALSE(ink.isEmpty()) << "the label is drawn";
        EXPECT_NEAR(ink.getCentreX(), c.width / 2, 6.0 * c.scale);
        EXPECT_NEAR(ink.getCentreY(), c.height / 2, 6.0 * c.scale);
        if (c.scale == 1.0f)
            logicalInk = ink;
        else
        {
            EXPECT_NEAR(ink.getWidth(), float(logicalInk.getWidth()) * c.scale, 4.0 * c.scale);
            EXPECT_NEAR(ink.getHeight(), float(logicalInk.getHeight()) * c.scale, 4.0 * c.scale);
        }
    }
}

// A real drag of the bottom-right resizer: the editor follows at the aspect
// ratio and within its limits, and the size it records for the save follows.
TEST(EditorResizeInput, DraggingTheCornerResizesAtTheAspectRatioWithinTheLimits)
{
    REQUIRE_REAL_INPUT();
    EditorHost host;
    GravelumePluginEditor& editor = host.open(true);
    testSupport::pumpMessages(50);
    struct Case
    {
        const char* label;
        juce::Point<int> shrinkBy;     // from the corner...
        juce::Point<int> absoluteEnd;  // ...or to this screen point when not zero
        int minWidth, maxWidth;
    };
    const std::vector<Case> cases = {{"smaller", {300, 200}, {}, 900, 1200},
                                     {"beyond the minimum", {}, {40, 40}, 686, 686}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const auto corner = editor.getScreenBounds().getBottomRight() - juce::Point<int>(4, 4);
        const auto end = c.absoluteEnd.isOrigin() ? corner - c.shrinkBy : c.absoluteEnd;
        testSupport::dragMouse(corner, end, 12);
        testSupport::pumpMessages(100);
        EXPECT_GE(editor.getWidth(), c.minWidth);
        EXPECT_LE(editor.getWidth(), c.maxWidth);
        EXPECT_NEAR(editor.getHeight(), editor.getWidth() * 852.0 / 1372.0, 1.0);
        EXPECT_EQ(editor.getUIState()["size"],
                  nlohmann::json::array({editor.getWidth(), editor.getHeight()}));
        EXPECT_NEAR(editor.getRootComponent()->getTransform().mat00, float(editor.getWidth()) / 1372.0f, 1e-4);
    }
}

} // namespace editorWindow_test

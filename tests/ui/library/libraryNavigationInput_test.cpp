// A real click on the preset header, through the editor, its dispatcher and
// the library service, opens the presets folder in the library browser with
// its children already loaded when the folder is first drawn.

#include "support/editorHost.h"
#include "support/libraryActionsRig.h"
#include "support/realInput.h"
#include "support/testDisplay.h"

#include "gravelumePluginEditor.h"
#include "ui/core/juceBackend/textNatives.h"
#include "ui/mainWindow/placeholderFrame.h"

#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace libraryNavigationInputTest
{

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

TEST(LibraryNavigationInput, AClickOnThePresetHeaderOpensThePresetsFolderWithItsChildrenLoaded)
{
    REQUIRE_REAL_INPUT();
    editorTest::LibraryActionsWorld world;
    const LibraryPath presets = world.library().resolveSystemPath({"presets"}).wait().value();
    std::unique_ptr<GravelumePluginEditor> editor(
        dynamic_cast<GravelumePluginEditor*>(world.rig->processor.createEditor()));
    auto window = std::make_unique<editorTest::EditorWindow>(editor.get());
    // What the browser's placeholder shows, first line "Library <path>".
    const auto shown = [&]() -> std::string
    {
        const auto* label = testSupport::findNative<ui::juceBackend::MultiLineLabel>(
            *editor, [](auto& native) { return native.getShownText().startsWith("Library "); });
        return label != nullptr ? label->getShownText().toStdString() : std::string();
    };
    ASSERT_TRUE(
        testSupport::pumpUntil([&] { return editor->isShowing() && shown().rfind("Library /\n", 0) == 0; }))
        << shown();

    // The header's middle, in the editor's logical space of 1372 by 852.
    const double scale = editor->getWidth() / 1372.0;
    testSupport::moveMouseTo(editor->getScreenPosition() +
                             juce::Point<int>(juce::roundToInt(1000 * scale), juce::roundToInt(73 * scale)));
    testSupport::clickMouse(1);
    const std::string opened = "Library " + ui::pathText(presets) + "\n";
    ASSERT_TRUE(testSupport::pumpUntil([&] { return shown().rfind(opened, 0) == 0; }, 10000)) << shown();
    // Checked at the first render that shows the folder.
    const std::string text = shown();
    EXPECT_NE(text.find("\n  My Presets"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  Factory Presets"), std::string::npos) << text;
    EXPECT_EQ(text.find("children not loaded"), std::string::npos) << text;
    EXPECT_EQ(editor->getMainWindow().libraryRootPath, presets);

    window.reset();
    editor.reset();
}

} // namespace libraryNavigationInputTest

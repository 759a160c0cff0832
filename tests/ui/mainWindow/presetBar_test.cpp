// The preset bar: what it shows in each mode, the history buttons' state,
// and the "Save..." menu's entries run in an open editor, through their
// confirmation and metadata panel to the save records they dispatch.

#include "mainWindowFixture.h"
#include "overlayScreen.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/overlays.h"
#include "ui/mainWindow/presetBar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace presetBarTest
{
namespace
{
using namespace mainWindowFixture;
namespace decl = ui::declarative;


// Captions in the order in which allOf finds the buttons. The tests compare the whole vector, so
// an extra, missing or reordered button fails them. A MenuButton does not count as a ToolbarButton
// here: "Save..." is absent from the list expected below.
std::vector<std::string> buttonTexts(const CDesc& tree)
{
    std::vector<std::string> texts;
    for (const ToolbarButton* button : allOf<ToolbarButton>(tree))
        texts.push_back(button->text.toStdString());
    return texts;
}

// Throws when no button has the caption, so a test that asks for a hidden button fails instead of
// reading through a null pointer. The first match wins. Keep the tree alive while using the
// returned reference.
const ToolbarButton& buttonNamed(const CDesc& tree, const std::string& text)
{
    for (const ToolbarButton* button : allOf<ToolbarButton>(tree))
        if (button->text.toStdString() == text)
            return *button;
    throw std::runtime_error("no button " + text);
}

// Counts only lines with both the separator's colour and a fixed height of 32. The sum adds a
// bool, so each match counts one and any other vertical line zero.
std::size_t separators(const CDesc& tree)
{
    std::size_t found = 0;
    for (const decl::VerticalLine* line : allOf<decl::VerticalLine>(tree))
        found += line->colour == 0xff333333u && line->layout.height == LayoutSize(32);
    return found;
}

// Builds an equal value on each call, so a preset's metadata and the metadata in the expected
// record can be made separately and still compare equal.
LibraryItemRevision::Metadata someMetadata()
{
    LibraryItemRevision::Metadata metadata;
    metadata.description = "lead channel";
    metadata.tags = std::vector<std::string>{"category:lead"};
    return metadata;
}
} // namespace

// Capture mode leaves only the way out; leaving it brings the whole bar back,
// each button sending its record.
TEST(PresetBar, CaptureModeShowsOnlyTheWayOut)
{
    MainWindow window = loggedInWindow(); // a plug-in: no window buttons
    Renderer renderer;
    window.signalFlowState.capture.captureMode = true;
    const CDesc capture = renderer.render(window);
    EXPECT_EQ(buttonTexts(capture), std::vector<std::string>{"Exit Quillet Mode"});
    EXPECT_EQ(allOf<MenuButton>(capture).size(), 1u) << "the main menu alone";
    EXPECT_EQ(dispatched(buttonNamed(capture, "Exit Quillet Mode").onClick),
              std::vector<ComparableAny>{ComparableAny(appActions::SetCaptureMode{false})});

    // The same window and renderer are used again, so this also checks that a second render
    // follows the changed state and keeps nothing of the capture bar.
    window.signalFlowState.capture.captureMode = false;
    const CDesc normal = renderer.render(window);
    EXPECT_EQ(buttonTexts(normal), (std::vector<std::string>{"Quillet Mode", "Undo", "Redo"}));
    const auto menus = allOf<MenuButton>(normal);
    // Must stop the test on a mismatch, since menus[1] is read next.
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[1]->text, UIString("Save..."));
    // Checks only that the bar passes its own preset to makeSaveMenuItems. What the entries do is
    // covered by the last test.
    EXPECT_EQ(menus[1]->items, ui::makeSaveMenuItems(window.presetInfo));
    EXPECT_EQ(separators(normal), 3u) << "the menu's, and two of the bar's";
    EXPECT_EQ(dispatched(buttonNamed(normal, "Quillet Mode").onClick),
              std::vector<ComparableAny>{ComparableAny(appActions::SetCaptureMode{true})});
    EXPECT_EQ(dispatched(buttonNamed(normal, "Undo").onClick),
              std::vector<ComparableAny>{ComparableAny(appActions::Undo{})});
    EXPECT_EQ(dispatched(buttonNamed(normal, "Redo").onClick),
              std::vector<ComparableAny>{ComparableAny(appActions::Redo{})});
}

TEST(PresetBar, UndoAndRedoAreShownDisabledWhenThereIsNowhereToGo)
{
    // All four combinations run, each with a fresh window and renderer. The mixed ones matter
    // most: with canUndo false and canRedo true, swapped flags would fail both expectations.
    // buttonNamed throws if a button is left out, so a disabled button must still be in the tree.
    for (const bool canUndo : {false, true})
        for (const bool canRedo : {false, true})
        {
            SCOPED_TRACE(std::string(canUndo ? "undo" : "no undo") + ", " + (canRedo ? "redo" : "no redo"));
            MainWindow window = loggedInWindow();
            window.canUndo = canUndo;
            window.canRedo = canRedo;
            Renderer renderer;
            const CDesc tree = renderer.render(window);
            EXPECT_EQ(buttonNamed(tree, "Undo").enabled, canUndo);
            EXPECT_EQ(buttonNamed(tree, "Redo").enabled, canRedo);
        }
}

// The "Save..." entries in an open editor, as the user goes through them:
// the prompt and the name the panel starts from, what the user types, and
// the records handled, the save among them with the name typed and the
// preset's metadata.
TEST(PresetBar, TheSaveEntriesLeadThroughTheirPanelsToTheirRecords)
{
    const LibraryPath path{Dot{1, 3}, Dot{1, 7}};
    // The two flags select the case: readOnly puts a confirmation before the panel, and a path
    // gives the save an item to overwrite. Without inLibrary the path stays unset.
    const auto preset = [&](bool readOnly, bool inLibrary)
    {
        PresetInfo info;
        info.revisionId = id(60);
        info.name = "Factory Lead";
        info.metadata = someMetadata();
        info.readOnly = readOnly;
        if (inLibrary)
            info.path = path;
        return std::optional<PresetInfo>(info);
    };
    const auto saveAsNew = [](const char* name, std::optional<LibraryItemRevision::Metadata> metadata)
    { return ComparableAny(appActions::SavePresetAsNewLibraryItem{name, std::move(metadata)}); };

    struct Case
    {
        const char* name;
        std::optional<PresetInfo> preset;
        std::size_t entry;              // 0: "Save Over Existing", 1: "Save Copy..."
        std::optional<std::string> confirm; // the confirmation's button clicked first
        std::string prompt;
        std::string startName;
        std::optional<ComparableAny> saved; // the record the panel's "Save" dispatches
    };
    const std::string update = "Update information for the existing preset:";
    // Entry 0 keeps the preset's name and metadata, and entry 1 starts empty even when a preset is
    // loaded. So the read-only copy starts from "Factory Lead" and saves someMetadata(), while the
    // copy of a writable preset starts from "" and saves no metadata. A writable preset without a
    // path gets the update prompt, yet is saved as a new item, as there is no path to overwrite.
    const std::vector<Case> cases = {
        {"no preset, save copy", std::nullopt, 1, std::nullopt, "Enter information for the new preset:", "",
         saveAsNew("Typed Name", std::nullopt)},
        {"read-only, confirmed", preset(true, true), 0, "Save As New Preset", "Enter information for the copied preset:",
         "Factory Lead", saveAsNew("Typed Name", someMetadata())},
        {"writable in the library", preset(false, true), 0, std::nullopt, update, "Factory Lead",
         ComparableAny(appActions::SavePresetOverExistingLibraryItem{path, "Typed Name", someMetadata()})},
        {"writable, not in the library", preset(false, false), 0, std::nullopt, update, "Factory Lead",
         saveAsNew("Typed Name", someMetadata())},
        {"a copy of a writable preset", preset(false, true), 1, std::nullopt, "Enter information for the new preset:",
         "", saveAsNew("Typed Name", std::nullopt)},
    };

    // One editor serves all the cases below, so each has to end with its overlay closed and its
    // handled records read; otherwise they would leak into the next comparison.
    overlayTest::OverlayScreen screen;
    actions::ActionDispatcher& dispatcher = *screen.editor.getActionDispatcher();
    // Empty branches for both save records: the test checks which record arrives and what it
    // carries, not the saving itself.
    dispatcher.setTestBranch<appActions::SavePresetAsNewLibraryItem>(
        [](actions::ActionContext&, const appActions::SavePresetAsNewLibraryItem&) {});
    dispatcher.setTestBranch<appActions::SavePresetOverExistingLibraryItem>(
        [](actions::ActionContext&, const appActions::SavePresetOverExistingLibraryItem&) {});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto items = ui::makeSaveMenuItems(c.preset);
        screen.run(items[c.entry].action);
        // The expected records grow along with the user's steps. For the confirmed read-only case
        // they end as ShowOverlay, HideOverlay, ShowOverlay, HideOverlay,
        // SavePresetAsNewLibraryItem.
        std::vector<std::string> expected = {"ShowOverlay"};
        if (c.confirm.has_value())
        {
            screen.click(*c.confirm);
            expected.insert(expected.end(), {"HideOverlay", "ShowOverlay"});
        }
        // Guards the dereference on the next line. The at(0) there throws if the overlay is still
        // the confirmation and holds no input panel.
        ASSERT_TRUE(screen.window().overlay.has_value());
        const auto* panel = allOf<ui::InputOverlay>(*screen.window().overlay).at(0);
        EXPECT_EQ(panel->prompt, UIString(c.prompt));
        // Read before typing, as typing replaces the starting name: the record expected later
        // holds "Typed Name" alone, not "Factory Lead" with the typed text added.
        EXPECT_EQ(screen.fieldText(), c.startName);
        EXPECT_EQ(screen.buttons(), (std::vector<std::string>{"Cancel", "Save"}));
        screen.type("Typed Name");
        screen.click("Save");
        EXPECT_FALSE(screen.window().overlay.has_value());
        ASSERT_FALSE(screen.host.dispatchLog.empty());
        // The log's last record is compared by value, so the name, the metadata and any path must
        // match, while handled() below compares only names and their order.
        EXPECT_EQ(screen.host.dispatchLog.back(), *c.saved);
        // The panel closes before the save is handled, so HideOverlay comes first. The record's
        // type gives the name to expect.
        expected.insert(expected.end(), {"HideOverlay", c.saved->value.type() == typeid(appActions::SavePresetAsNewLibraryItem)
                                                            ? "SavePresetAsNewLibraryItem"
                                                            : "SavePresetOverExistingLibraryItem"});
        EXPECT_EQ(screen.handled(), expected);
    }

    {
        SCOPED_TRACE("no preset: saving over does nothing");
        // Without a preset the entry is still in the list, but its action is empty, so there is
        // nothing to run.
        EXPECT_EQ(ui::makeSaveMenuItems(std::nullopt)[0].action, Action<>());
    }
    {
        SCOPED_TRACE("read-only, cancelled: nothing is dispatched");
        screen.run(ui::makeSaveMenuItems(preset(true, true))[0].action);
        screen.click("Cancel");
        EXPECT_FALSE(screen.window().overlay.has_value());
        EXPECT_EQ(screen.handled(), (std::vector<std::string>{"ShowOverlay", "HideOverlay"}));
    }
    {
        SCOPED_TRACE("an empty name cannot be saved");
        screen.run(ui::makeSaveMenuItems(std::nullopt)[1].action);
        EXPECT_FALSE(screen.enabled("Save"));
        screen.click("Cancel");
        screen.handled();
    }
}

} // namespace presetBarTest

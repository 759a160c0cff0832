// The top bar's description: the menu per deliverable and per snapshot, the
// plain bar under an overlay, the window buttons and the About text.

#include "mainWindowFixture.h"
#include "core/programVersion.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/overlays.h"
#include "ui/mainWindow/siteOrigin.h"
#include "ui/mainWindow/topBar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace topBarTest
{
namespace
{
using namespace mainWindowFixture;
namespace decl = ui::declarative;

std::vector<std::string> entryTexts(const MenuButton& menu)
{
    std::vector<std::string> texts;
    for (const MenuButton::Item& item : menu.items)
        texts.push_back(item.text.toStdString());
    return texts;
}

// What running the action dispatches.
std::vector<ComparableAny> dispatched(const Action<>& action)
{
    std::vector<ComparableAny> sent;
    ComponentContext context;
    context.dispatchExternalAction = [&](const ComparableAny& record) { sent.push_back(record); };
    dispatchAction(context, action);
    return sent;
}
} // namespace

TEST(TopBar, TheMenuListsTheEntriesOfTheDeliverableInOrder)
{
    struct Case
    {
        bool standalone;
        std::vector<std::string> texts;
        std::size_t windowButtons;
    };
    const std::vector<Case> cases = {
        {true,
         {"New Preset", "Discard Changes to Preset", "Audio Settings", "Log Out (No User)", "About Gravelume", "Quit"},
         3},
        {false, {"New Preset", "Discard Changes to Preset", "Log Out (No User)", "About Gravelume"}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.standalone ? "standalone" : "plug-in");
        MainWindow window = loggedInWindow();
        window.isStandalone = c.standalone;
        Renderer renderer;
        const CDesc tree = renderer.render(window);
        const auto menus = allOf<MenuButton>(tree);
        ASSERT_EQ(menus.size(), 1u);
        EXPECT_EQ(entryTexts(*menus[0]), c.texts);
        EXPECT_EQ(allOf<ToolbarButton>(tree).size(), c.windowButtons);
        // The separators: the menu's, and the window buttons' in the standalone program.
        std::size_t separators = 0;
        for (const decl::VerticalLine* line : allOf<decl::VerticalLine>(tree))
            separators += line->colour == 0xff333333u && line->layout.height == LayoutSize(32);
        EXPECT_EQ(separators, c.standalone ? 2u : 1u);
        // Each entry does what it names.
        const std::vector<ComparableAny> quit = dispatched(menus[0]->items[menus[0]->items.size() - 1].action);
        if (c.standalone)
            EXPECT_EQ(quit, std::vector<ComparableAny>{ComparableAny(appActions::RequestQuit{})});
        EXPECT_EQ(dispatched(menus[0]->items[0].action),
                  std::vector<ComparableAny>{ComparableAny(appActions::NewPreset{})});
    }
}

TEST(TopBar, DiscardReloadsTheLoadedPresetsRevisionAndLogOutNamesTheUser)
{
    MainWindow window = loggedInWindow();
    window.presetInfo.reset();
    Renderer renderer;
    const CDesc plain = renderer.render(window);
    const MenuButton* menu = allOf<MenuButton>(plain)[0];
    EXPECT_EQ(menu->items[1].action, Action<>()) << "no preset: nothing to discard";
    EXPECT_TRUE(dispatched(menu->items[1].action).empty());

    const LibraryPath path = {};
    window.presetInfo = PresetInfo{.revisionId = id(40), .path = path, .name = "Clean Plexi"};
    window.userStatus.user = UserManager::CurrentUser{id(50), "abc"};
    renderer.state.selectedSlotId = reverb;
    const CDesc tree = renderer.render(window);
    menu = allOf<MenuButton>(tree)[0];
    EXPECT_EQ(dispatched(menu->items[1].action),
              std::vector<ComparableAny>{ComparableAny(appActions::LoadLibraryItem{reverb, id(40), path})});
    EXPECT_EQ(menu->items[2].text, UIString("Log Out 'abc'"));
    EXPECT_EQ(dispatched(menu->items[2].action), std::vector<ComparableAny>{ComparableAny(appActions::LogOut{})});
}

TEST(TopBar, AnOverlayLeavesOnlyTheWindowsOwnPartsOfTheBar)
{
    for (const bool standalone : {true, false})
    {
        SCOPED_TRACE(standalone ? "standalone" : "plug-in");
        MainWindow window = loggedInWindow();
        window.isStandalone = standalone;
        window.overlay = CDesc(ui::NotificationOverlay{.message = UIString("Saved.")});
        Renderer renderer;
        const CDesc tree = renderer.render(window);
        const auto* bar = keyed<decl::Stack>(tree, "toolbar");
        ASSERT_NE(bar, nullptr);
        EXPECT_TRUE(allOf<MenuButton>(tree).empty());
        EXPECT_EQ(allOf<decl::WindowDragHandle>(tree).size(), 1u);
        const auto buttons = allOf<ToolbarButton>(tree);
        ASSERT_EQ(buttons.size(), standalone ? 3u : 0u);
        const std::vector<ComparableAny> expected = {ComparableAny(appActions::MaximizeWindow{}),
                                                     ComparableAny(appActions::MinimizeWindow{}),
                                                     ComparableAny(appActions::RequestQuit{})};
        for (std::size_t i = 0; i < buttons.size(); ++i)
        {
            EXPECT_EQ(dispatched(buttons[i]->onClick), std::vector<ComparableAny>{expected[i]});
            EXPECT_EQ(buttons[i]->iconScale, 0.5);
        }
        bool logo = false;
        for (const decl::Icon* icon : allOf<decl::Icon>(tree))
            logo |= icon->resource == UIString("images/GravelumeLogo.svg") && icon->colour == 0xff999999u;
        EXPECT_TRUE(logo);
        bool version = false;
        for (const decl::Label* label : allOf<decl::Label>(tree))
            version |= label->text.toStdString() == std::string("v") + qdx::core::programVersion;
        EXPECT_TRUE(version);
    }
}

TEST(TopBar, AboutNamesTheVersionAndTheSite)
{
    const std::string message = ui::aboutMessage();
    EXPECT_EQ(message.rfind(std::string("Gravelume v") + qdx::core::programVersion + "\n\n", 0), 0u);
    EXPECT_NE(message.find("please visit " + ui::siteOrigin()), std::string::npos);
    EXPECT_EQ(dispatched(ui::makeAboutAction()).size(), 1u) << "one ShowOverlay record";
}

} // namespace topBarTest

// The top bar's description: the menu per deliverable and per snapshot, the
// plain bar under an overlay, the window buttons and the About text.

#include "mainWindowFixture.h"
#include "overlayScreen.h"
#include "actions/windowActions.h"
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

#include <algorithm>
#include <filesystem>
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


int brightest(juce::Colour c)
{
    return std::max({c.getRed(), c.getGreen(), c.getBlue()});
}

// The bounds, in logical pixels, of the pixels in `area` (logical) whose
// brightest channel lies in [low, high]: the bar's parts are told apart by
// their greys (logo 0x99, buttons 0x88, version 0x66, separators 0x33, the
// window 0x0b).
juce::Rectangle<int> inkBetween(const juce::Image& image, float scale, juce::Rectangle<int> area, int low, int high)
{
    const juce::Rectangle<int> pixels = (area.toFloat() * scale).getSmallestIntegerContainer();
    int left = pixels.getRight(), top = pixels.getBottom(), right = -1, bottom = -1;
    for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
        for (int x = pixels.getX(); x < pixels.getRight(); ++x)
            if (const int b = brightest(image.getPixelAt(x, y)); b >= low && b <= high)
            {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    if (right < 0)
        return {};
    return juce::Rectangle<float>(left / scale, top / scale, (right + 1 - left) / scale, (bottom + 1 - top) / scale)
        .getSmallestIntegerContainer();
}

// The runs of columns of `area` (logical) that hold a pixel of the given
// greys: one per separate shape along the row.
int inkRuns(const juce::Image& image, float scale, juce::Rectangle<int> area, int low, int high)
{
    const juce::Rectangle<int> pixels = (area.toFloat() * scale).getSmallestIntegerContainer();
    int runs = 0;
    bool inRun = false;
    for (int x = pixels.getX(); x < pixels.getRight(); ++x)
    {
        bool inked = false;
        for (int y = pixels.getY(); y < pixels.getBottom() && !inked; ++y)
        {
            const int b = brightest(image.getPixelAt(x, y));
            inked = b >= low && b <= high;
        }
        runs += inked && !inRun;
        inRun = inked;
    }
    return runs;
}

// The columns drawn in the separators' grey from top to bottom of their
// 32 pixels: near both ends and in the middle (an icon's or a letter's
// anti-aliased edge passes through that grey only here and there).
int separatorColumns(const juce::Image& image, float scale)
{
    const auto isSeparator = [](juce::Colour c)
    {
        return std::abs(c.getRed() - 0x33) <= 2 && std::abs(c.getGreen() - 0x33) <= 2 &&
               std::abs(c.getBlue() - 0x33) <= 2;
    };
    int columns = 0;
    for (int x = 0; x < image.getWidth(); ++x)
    {
        bool all = true;
        for (const int y : {13, 27, 40})
            all = all && isSeparator(image.getPixelAt(x, juce::roundToInt(y * scale)));
        columns += all;
    }
    return columns;
}
} // namespace

// The logged-in window's bar as drawn with the program's resources: the
// wordmark in its box at the centre, the version under it clear of the
// panels, the menu button's icon beside its label, and the window buttons
// at the right end of the standalone program only.
TEST(TopBar, TheBarIsDrawnWithEachPartInItsPlace)
{
    struct Case
    {
        const char* name;
        bool standalone;
        float scale;
    };
    const std::vector<Case> cases = {
        {"topBar-standalone-1372x852", true, 1.0f},
        {"topBar-plugin-1372x852", false, 1.0f},
        {"topBar-standalone-2744x1704", true, 2.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DrawnWindow drawn;
        MainWindow window = loggedInWindow();
        window.isStandalone = c.standalone;
        drawn.render(window);
        const juce::Image image = drawn.snapshot(c.scale);
        ASSERT_EQ(image.getWidth(), juce::roundToInt(1372 * c.scale));
        writeScreen(image, c.name);

        // The wordmark (0x99): inside its 220 x 30 box at the bar's centre,
        // and spread over most of it.
        const juce::Rectangle<int> logoBox(686 - 110, 27 - 15, 220, 30);
        const juce::Rectangle<int> logo = inkBetween(image, c.scale, {300, 0, 772, 54}, 0x90, 0xa0);
        EXPECT_TRUE(logoBox.contains(logo)) << logo.toString();
        EXPECT_GT(logo.getWidth(), 150) << logo.toString();

        // The version (0x66) at the bottom centre, below the logo and clear
        // of the panels' top edge at 54.
        const juce::Rectangle<int> version = inkBetween(image, c.scale, {586, 43, 200, 11}, 0x50, 0x70);
        EXPECT_FALSE(version.isEmpty());
        EXPECT_NEAR(version.getCentreX(), 686, 2) << version.toString();
        EXPECT_GE(version.getBottom(), 48) << version.toString();
        EXPECT_LE(version.getBottom(), 52) << "two clear rows above the panels: " << version.toString();

        // The menu button (0x88): its icon and label side by side at the
        // left, not spread over the bar; the preset bar's enabled buttons
        // after it, all left of the wordmark, and "Undo" and "Redo" drawn
        // disabled (0x44) with an empty history.
        const juce::Rectangle<int> menu = inkBetween(image, c.scale, {0, 0, 91, 54}, 0x80, 0x8f);
        EXPECT_GT(menu.getX(), 0) << menu.toString();
        EXPECT_LT(menu.getRight(), 91) << menu.toString();
        const juce::Rectangle<int> enabled = inkBetween(image, c.scale, {0, 0, 560, 54}, 0x80, 0x8f);
        EXPECT_LT(enabled.getRight(), 270) << enabled.toString();
        const juce::Rectangle<int> disabled = inkBetween(image, c.scale, {enabled.getRight(), 10, 300, 34}, 0x3c, 0x4c);
        EXPECT_GT(disabled.getWidth(), 60) << disabled.toString();
        EXPECT_LT(disabled.getRight(), 560) << disabled.toString();

        // The window buttons: three shapes at the right end, centred on the
        // bar's height; none in a plug-in.
        const juce::Rectangle<int> right(1100, 0, 272, 54);
        const juce::Rectangle<int> buttons = inkBetween(image, c.scale, right, 0x80, 0x8f);
        if (c.standalone)
        {
            EXPECT_EQ(inkRuns(image, c.scale, right, 0x80, 0x8f), 3);
            EXPECT_GT(buttons.getRight(), 1300) << buttons.toString();
            EXPECT_NEAR(buttons.getCentreY(), 27, 2) << buttons.toString();
        }
        else
        {
            EXPECT_TRUE(buttons.isEmpty()) << buttons.toString();
        }

        // The separators: the menu's, the preset bar's two, and the window
        // buttons' in the standalone program, one logical pixel wide each.
        EXPECT_EQ(separatorColumns(image, c.scale), (c.standalone ? 4 : 3) * juce::roundToInt(c.scale));
    }
}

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
        ASSERT_EQ(menus.size(), 2u) << "the menu and the preset bar's \"Save...\"";
        EXPECT_EQ(entryTexts(*menus[0]), c.texts);
        EXPECT_EQ(allOf<ToolbarButton>(tree).size(), 3u + c.windowButtons) << "the preset bar's three";
        // The separators: the menu's, the preset bar's two, and the window
        // buttons' in the standalone program.
        std::size_t separators = 0;
        for (const decl::VerticalLine* line : allOf<decl::VerticalLine>(tree))
            separators += line->colour == 0xff333333u && line->layout.height == LayoutSize(32);
        EXPECT_EQ(separators, c.standalone ? 4u : 3u);
        // Each entry does what it names.
        const std::vector<ComparableAny> quit = dispatched(menus[0]->items[menus[0]->items.size() - 1].action);
        if (c.standalone)
        {
            EXPECT_EQ(quit, std::vector<ComparableAny>{ComparableAny(appActions::RequestQuit{})});
        }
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

// The menu's About entry in an open editor: the confirmation shows the
// version and the site, and its confirm button opens the site through the
// browser opener (replaced here: no browser starts); Cancel opens nothing.
TEST(TopBar, AboutsConfirmButtonOpensTheSiteAndCancelOpensNothing)
{
    MainWindow window = loggedInWindow();
    Renderer renderer;
    const CDesc tree = renderer.render(window);
    const MenuButton* menu = allOf<MenuButton>(tree).at(0);
    const MenuButton::Item& about = menu->items[menu->items.size() - 1];
    ASSERT_EQ(about.text, UIString("About Gravelume"));
    EXPECT_EQ(about.action, ui::makeAboutAction());

    std::vector<std::string> opened;
    struct OpenerScope
    {
        windowActions::BrowserOpener previous;
        ~OpenerScope() { windowActions::setBrowserOpener(std::move(previous)); }
    } scope{windowActions::setBrowserOpener([&](const std::string& url) { opened.push_back(url); })};
    overlayTest::OverlayScreen screen;
    for (const bool confirm : {false, true})
    {
        SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
        screen.run(about.action);
        ASSERT_TRUE(screen.window().overlay.has_value());
        std::string message;
        for (const decl::MultiLineLabel* label : allOf<decl::MultiLineLabel>(*screen.window().overlay))
            message += label->text.toStdString();
        EXPECT_NE(message.find(std::string("Gravelume v") + qdx::core::programVersion), std::string::npos);
        EXPECT_NE(message.find(ui::siteOrigin()), std::string::npos) << message;
        const std::vector<std::string> buttons = screen.buttons();
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0], "Cancel");
        screen.click(confirm ? buttons[1] : buttons[0]);
        EXPECT_FALSE(screen.window().overlay.has_value());
        EXPECT_EQ(opened, confirm ? std::vector<std::string>{ui::siteOrigin()} : std::vector<std::string>{});
        EXPECT_EQ(screen.handled(),
                  confirm ? (std::vector<std::string>{"ShowOverlay", "HideOverlay", "OpenExternalBrowserLink"})
                          : (std::vector<std::string>{"ShowOverlay", "HideOverlay"}));
    }
}

} // namespace topBarTest

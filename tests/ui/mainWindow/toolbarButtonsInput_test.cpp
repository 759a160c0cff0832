// The toolbar and menu buttons under real clicks on the test display: JUCE's
// own mouse events reach the input area, the press is stored through the
// window's state, and the release decides.

#include "mainWindowFixture.h"

#include "ui/appActions/appActions.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/mainWindow/buttonsAndLogin.h"

#include "support/realInput.h"
#include "support/testDisplay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace toolbarButtonsInputTest
{
namespace
{
using namespace mainWindowFixture;
namespace decl = ui::declarative;

const juce::Rectangle<int> windowArea{0, 0, 600, 300};
const juce::Rectangle<int> enabledPlace{20, 20, 160, 40}, disabledPlace{220, 20, 160, 40},
    menuPlace{20, 120, 200, 40};


// The menu's window on the desktop (JUCE names its menu windows "menu").
juce::Component* openMenu()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (juce::Component* window = desktop.getComponent(i); window->getName() == "menu" && window->isShowing())
            return window;
    return nullptr;
}
} // namespace

// An enabled button (NewPreset), a disabled one (Undo) and a menu of three
// entries (Redo, LogOut, RequestQuit) on a black window at the screen's
// top-left corner, so that window and screen coordinates agree.
struct ToolbarButtonsInput : ::testing::Test
{
    std::unique_ptr<DrawnWindow> drawn;
    std::unique_ptr<testSupport::OnDesktop> shown;

    void SetUp() override
    {
        ToolbarButton enabled;
        enabled.layout = LayoutProps::at(enabledPlace.getX(), enabledPlace.getY(), enabledPlace.getWidth(),
                                         enabledPlace.getHeight());
        enabled.text = "New";
        enabled.onClick = makeAppAction<appActions::NewPreset>();
        ToolbarButton disabled = enabled;
        disabled.layout = LayoutProps::at(disabledPlace.getX(), disabledPlace.getY(), disabledPlace.getWidth(),
                                          disabledPlace.getHeight());
        disabled.text = "Undo";
        disabled.onClick = makeAppAction<appActions::Undo>();
        disabled.enabled = false;
        MenuButton menu;
        menu.layout =
            LayoutProps::at(menuPlace.getX(), menuPlace.getY(), menuPlace.getWidth(), menuPlace.getHeight());
        menu.icon = UIString("icons/menu.svg");
        menu.text = "Menu";
        menu.items = qdx::core::PersistentVector<MenuButton::Item>{
            {makeAppAction<appActions::Redo>(), "Redo"},
            {makeAppAction<appActions::LogOut>(), "Log Out"},
            {makeAppAction<appActions::RequestQuit>(), "Quit"}};
        decl::Rectangle black;
        black.fill = 0xff000000;
        black.border = 0xff000000;
        decl::Stack stack;
        stack.children = {CDesc(enabled), CDesc(disabled), CDesc(menu), CDesc(black)};

        drawn = std::make_unique<DrawnWindow>();
        drawn->host->render(CDesc(stack));
        shown = std::make_unique<testSupport::OnDesktop>(drawn->host->rootJuce(), windowArea);
        drawn->host->layout();
    }

    void TearDown() override
    {
        shown.reset();
        drawn.reset();
    }

    // What the editor's update does after an event: apply the mutations, render.
    void settle()
    {
        testSupport::pumpMessages(50);
        drawn->host->runPosted();
    }

    void pointAt(juce::Point<int> screen)
    {
        // A synchronous move to where the pointer already is waits for a
        // motion event that never comes.
        if (juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt() == screen)
            testSupport::moveMouseTo(screen + juce::Point<int>(1, 1));
        testSupport::moveMouseTo(screen);
    }

    bool pressed(const juce::Rectangle<int>& place)
    {
        auto* button = testSupport::findNative<ui::juceBackend::CompositeComponent>(
            drawn->host->rootJuce(),
            [&](ui::juceBackend::CompositeComponent& c)
            {
                return c.getProps().value.type() == typeid(ToolbarButton) &&
                       drawn->host->rootJuce().getLocalArea(&c, c.getLocalBounds()) == place;
            });
        EXPECT_NE(button, nullptr);
        return button != nullptr &&
               std::any_cast<const ToolbarButton::State&>(button->getCompositeState().value).pressed;
    }

    std::vector<ComparableAny>& sent() { return drawn->host->externalActions; }
};

// A click runs onClick once, on the release; a release that comes before
// the press was rendered only clears the press; a disabled button runs
// nothing.
TEST_F(ToolbarButtonsInput, AClickRunsOnClickOnceOnTheReleaseAndADisabledButtonNothing)
{
    REQUIRE_REAL_INPUT();
    pointAt(enabledPlace.getCentre());
    testSupport::pressMouse(testSupport::mouseButton::left);
    settle();
    EXPECT_TRUE(pressed(enabledPlace));
    EXPECT_TRUE(sent().empty()) << "nothing on the press";
    testSupport::releaseMouse(testSupport::mouseButton::left);
    settle();
    EXPECT_EQ(sent(), std::vector<ComparableAny>{ComparableAny(appActions::NewPreset{})});
    EXPECT_FALSE(pressed(enabledPlace));

    // Press and release before the window applies the press.
    sent().clear();
    testSupport::pressMouse(testSupport::mouseButton::left);
    testSupport::pumpMessages(50);
    testSupport::releaseMouse(testSupport::mouseButton::left);
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(pressed(enabledPlace));

    pointAt(disabledPlace.getCentre());
    testSupport::pressMouse(testSupport::mouseButton::left);
    settle();
    EXPECT_FALSE(pressed(disabledPlace));
    testSupport::releaseMouse(testSupport::mouseButton::left);
    settle();
    EXPECT_TRUE(sent().empty());
}

// A click opens the menu below the button, at least as wide; a click on its
// second entry runs that entry's action and nothing else.
TEST_F(ToolbarButtonsInput, AClickOpensTheMenuAtTheButtonAndAClickedEntryRunsOnlyItsAction)
{
    REQUIRE_REAL_INPUT();
    pointAt(menuPlace.getCentre());
    testSupport::pressMouse(testSupport::mouseButton::left);
    settle();
    testSupport::releaseMouse(testSupport::mouseButton::left);
    settle();
    ASSERT_TRUE(testSupport::pumpUntil([] { return openMenu() != nullptr; }));
    juce::Component* menu = openMenu();
    const juce::Rectangle<int> bounds = menu->getScreenBounds();
    EXPECT_NEAR(bounds.getX(), menuPlace.getX(), 4) << bounds.toString();
    EXPECT_NEAR(bounds.getY(), menuPlace.getBottom(), 4) << bounds.toString();
    EXPECT_GE(bounds.getWidth(), menuPlace.getWidth());
    EXPECT_TRUE(sent().empty()) << "opening runs no entry";

    // The entries stand one below the other, each of the look's ideal height,
    // inside the menu's border.
    int itemWidth = 0, itemHeight = 0;
    menu->getLookAndFeel().getIdealPopupMenuItemSize("Log Out", false, -1, itemWidth, itemHeight);
    const int border = menu->getLookAndFeel().getPopupMenuBorderSizeWithOptions(juce::PopupMenu::Options());
    testSupport::pumpMessages(100); // a click right after opening is taken for the opening one
    pointAt({bounds.getCentreX(), bounds.getY() + border + itemHeight + itemHeight / 2});
    testSupport::pumpMessages(100);
    testSupport::clickMouse(testSupport::mouseButton::left);
    EXPECT_TRUE(testSupport::pumpUntil([] { return openMenu() == nullptr; }));
    settle();
    settle();
    EXPECT_EQ(sent(), std::vector<ComparableAny>{ComparableAny(appActions::LogOut{})});
}

} // namespace toolbarButtonsInputTest

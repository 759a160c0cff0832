/*
 * Drives popup menus and dialogs of the JUCE backend on a real desktop and checks what opens, what
 * closes and which callbacks run. Each test renders a description built by a scene helper, fires a
 * trigger or renders changed props, then pumps messages, because menus and modal states finish
 * through later messages. Popup callbacks append to a log held by the scene; comparing the whole
 * log shows both that the expected call came and that no second one followed. Dialog tests instead
 * look at the native window and at counts of created, updated and removed natives.
 */
#include "ui/core/juceBackend/popupDialog.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/popupDialog.h"

#include "support/colourSwatch.h"
#include "support/instrumentedLeaf.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace popupDialogTest
{
namespace
{
using testSupport::CountedUI;
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using Kind = testSupport::CountingRegistry::Kind;
using Calls = std::vector<std::string>;

void note(Calls* log, const char* what)
{
    log->push_back(what);
}

// The chosen value arrives as the entry's value: a std::string here.
void noteChoice(Calls* log, const std::string& value)
{
    log->push_back("select " + value);
}

// The predicate accepts every candidate, so the search ends at the first native of type T. The
// result is null when there is none, which one test uses to show that the popup is gone.
template <typename T> T* first(testSupport::UITestHost& host)
{
    return testSupport::findNative<T>(host.rootJuce(), [](T&) { return true; });
}

// The menu window showing on the desktop (JUCE names its menu windows
// "menu"; their shadows are windows too).
juce::Component* openMenu(const juce::Component&)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        juce::Component* window = desktop.getComponent(i);
        // Both conditions are needed: the name leaves out the shadow windows and the root window,
        // and isShowing leaves out a menu that exists but is hidden. The pointer is good only
        // while that menu lives, so callers fetch it anew.
        if (window->getName() == "menu" && window->isShowing())
            return window;
    }
    return nullptr;
}

// Each text serves as both value and label. The value is wrapped as a std::string, not a const
// char*, because noteChoice takes its argument as a std::string.
decl::PopupItems entries(std::initializer_list<const char*> texts)
{
    std::vector<decl::PopupItem> items;
    for (const char* text : texts)
        items.push_back({ComparableAny(std::string(text)), text});
    return decl::PopupItems(items);
}

// A popup of 120 x 30 at the top left of a 400 x 300 window at (100, 100).
struct MenuScene
{
    // Shared so that a test can hold on to a replaced trigger and still fire it.
    std::shared_ptr<TriggerState<>> trigger = TriggerState<>::create();
    Calls log;

    // Two calls with the same arguments give equal props, since the trigger, the bound functions
    // and the log address stay the same. The equal-props test depends on this. The actions hold
    // the address of log, so the scene must stay in place while a popup may still call them.
    decl::Popup popup(decl::PopupItems items, bool anchored = true, int width = 120)
    {
        decl::Popup props;
        props.layout = LayoutProps::at(0, 0, width, 30);
        if (anchored)
            props.anchor = 4;
        props.items = std::move(items);
        props.trigger = trigger;
        props.onSelect = Action<ComparableAny>(TypeErasedFunction::bind(&noteChoice, &log));
        props.onDismiss = Action<>(TypeErasedFunction::bind(&note, &log, "dismiss"));
        return props;
    }

    // The stack has the size of windowArea, so a local position plus 100 is the screen position.
    // The background leaf comes first and the popup is added after it.
    CDesc inWindow(decl::Popup props)
    {
        decl::Stack stack;
        stack.layout = LayoutProps::at(0, 0, 400, 300);
        stack.children = {uiTest::leaf("background", 0), std::move(props)};
        return stack;
    }
};

// With this origin the default popup covers 100..220 x 100..130 on screen; the mouse positions and
// expected menu bounds below are worked out from it.
const juce::Rectangle<int> windowArea{100, 100, 400, 300};

// Closing takes messages, so the desktop is polled while they are pumped; a single look right
// after a key press could still find the menu.
bool menuCloses(CountedUI& ui)
{
    return testSupport::pumpUntil([&] { return openMenu(ui.host.rootJuce()) == nullptr; });
}

// Waits for a menu to show. Its window takes no keyboard focus: key presses
// reach it through the window that has it, here the root's.
bool menuOpens(CountedUI& ui)
{
    // The outcome is stored first and returned after the focus change, so that the focus is in
    // place for the first key press a test sends.
    const bool opened = testSupport::pumpUntil([&] { return openMenu(ui.host.rootJuce()) != nullptr; });
    testSupport::giveKeyboardFocus(ui.host.rootJuce());
    return opened;
}

TEST(PopupDialog, ATriggerOpensAOneColumnMenuAndAChoiceRunsOnSelectOnly)
{
    REQUIRE_REAL_INPUT();
    CountedUI ui;
    MenuScene scene;
    ui.host.render(scene.inWindow(scene.popup(entries({"Clean", "Crunch", "Lead"}))));
    testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
    auto* popup = first<backend::Popup>(ui.host);

    // Every entry enabled, with the identifier -1.
    std::vector<juce::String> texts;
    // The built menu is read before the trigger fires, so these checks concern its contents alone
    // and need no window.
    for (juce::PopupMenu::MenuItemIterator it(popup->getMenu()); it.next();)
    {
        texts.push_back(it.getItem().text);
        EXPECT_EQ(it.getItem().itemID, -1);
        EXPECT_TRUE(it.getItem().isEnabled);
    }
    EXPECT_EQ(texts, (std::vector<juce::String>{"Clean", "Crunch", "Lead"}));

    scene.trigger->fire();
    ASSERT_TRUE(menuOpens(ui));
    juce::Component* menu = openMenu(ui.host.rootJuce());
    int itemWidth = 0, itemHeight = 0;
    // Asks the menu's own look and feel for the height of one entry, with -1 setting no standard
    // height. Three entries in two columns would need only two rows, so a height of at least three
    // entries rules that out.
    menu->getLookAndFeel().getIdealPopupMenuItemSize("Crunch", false, -1, itemWidth, itemHeight);
    EXPECT_GE(menu->getHeight(), 3 * itemHeight) << "one column: the entries stand one below the other";

    // The first Down highlights "Clean", the second "Crunch", and Return chooses the highlighted
    // entry.
    testSupport::pressKey("Down");
    testSupport::pressKey("Down");
    testSupport::pressKey("Return");
    EXPECT_TRUE(menuCloses(ui));
    EXPECT_TRUE(testSupport::pumpUntil([&] { return !scene.log.empty(); }));
    // Pumping goes on after the choice so that a "dismiss" arriving late would still land in the
    // log and fail the comparison.
    testSupport::pumpMessages(100);
    EXPECT_EQ(scene.log, Calls{"select Crunch"});
}

TEST(PopupDialog, EscapeOrAClickOutsideRunsOnDismissOnce)
{
    REQUIRE_REAL_INPUT();
    // Each pass builds its own UI and scene, so the log starts empty and the second way of closing
    // can't profit from the first.
    for (const bool escape : {true, false})
    {
        SCOPED_TRACE(escape ? "Escape" : "click outside");
        CountedUI ui;
        MenuScene scene;
        ui.host.render(scene.inWindow(scene.popup(entries({"Clean", "Crunch", "Lead"}))));
        testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
        scene.trigger->fire();
        ASSERT_TRUE(menuOpens(ui));
        testSupport::pumpMessages(100); // a click right after opening is taken for the opening one

        if (escape)
            testSupport::pressKey("Escape");
        else
        {
            // This point lies inside the window (100..500 x 100..400) but outside the popup and
            // away from the small menu below it, so the click chooses nothing.
            testSupport::moveMouseTo({450, 350});
            testSupport::clickMouse(testSupport::mouseButton::left);
        }
        EXPECT_TRUE(menuCloses(ui));
        // A second "dismiss" would arrive in this time; the comparison demands exactly one.
        testSupport::pumpMessages(150);
        EXPECT_EQ(scene.log, Calls{"dismiss"});
    }
}

TEST(PopupDialog, AnAnchoredMenuOpensAtItsAnchorAndAnUnanchoredOneAtTheMouse)
{
    REQUIRE_REAL_INPUT();
    for (const bool anchored : {true, false})
    {
        SCOPED_TRACE(anchored ? "anchored" : "at the mouse");
        CountedUI ui;
        MenuScene scene;
        // The width of 260 is far more than one-letter entries need. That makes the menu's width
        // tell whether the anchor was used.
        ui.host.render(scene.inWindow(scene.popup(entries({"A", "B"}), anchored, 260)));
        testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
        // The mouse is placed before the trigger fires, since an unanchored menu takes its
        // position on opening. It is also away from the anchor's lower left corner (100, 130), so
        // the two cases can't be confused.
        testSupport::moveMouseTo({300, 250});
        scene.trigger->fire();
        ASSERT_TRUE(menuOpens(ui));
        const juce::Rectangle<int> menu = openMenu(ui.host.rootJuce())->getScreenBounds();
        if (anchored)
        {
            // Below the anchor (100..360 x 100..130), at least as wide.
            EXPECT_NEAR(menu.getX(), 100, 4);
            EXPECT_NEAR(menu.getY(), 130, 4);
            EXPECT_GE(menu.getWidth(), 260);
        }
        else
        {
            EXPECT_NEAR(menu.getX(), 300, 4);
            EXPECT_NEAR(menu.getY(), 250, 4);
            EXPECT_LT(menu.getWidth(), 260) << "the anchor's size plays no part";
        }
        testSupport::pressKey("Escape");
        EXPECT_TRUE(menuCloses(ui));
    }
}

TEST(PopupDialog, OpenImmediatelyOpensAtCreationAndAtEveryDifferingUpdate)
{
    REQUIRE_REAL_INPUT();
    CountedUI ui;
    MenuScene scene;
    // The window goes on the desktop before the first render here, because that render already
    // opens the menu.
    testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
    // The props are kept in a variable and passed by copy, so the same value can be rendered again
    // unchanged and later with one field altered.
    decl::Popup props = scene.popup(entries({"Copy", "Paste"}), false);
    props.openImmediately = true;

    ui.host.render(scene.inWindow(props));
    EXPECT_TRUE(menuOpens(ui));
    EXPECT_EQ(scene.trigger->listenerCount(), 0u) << "an immediate popup never subscribes";
    testSupport::pressKey("Escape");
    EXPECT_TRUE(menuCloses(ui));

    ui.counting.clear();
    ui.host.render(scene.inWindow(props)); // equal props
    // Gives a wrongly opened menu time to appear before its absence is checked.
    testSupport::pumpMessages(200);
    EXPECT_EQ(openMenu(ui.host.rootJuce()), nullptr);
    EXPECT_EQ(ui.counting.count(Kind::update, testSupport::CountingRegistry::typeName<decl::Popup>()), 0);

    // A third entry makes the props differ, which is what has to open the menu again.
    props.items = entries({"Copy", "Paste", "Delete"});
    ui.host.render(scene.inWindow(props));
    EXPECT_TRUE(menuOpens(ui));
    testSupport::pressKey("Escape");
    EXPECT_TRUE(menuCloses(ui));
    testSupport::pumpMessages(100);
    // One "dismiss" for each of the two openings; the render with equal props in between adds
    // none.
    EXPECT_EQ(scene.log, (Calls{"dismiss", "dismiss"}));
}

TEST(PopupDialog, EqualPropsNeitherRebuildNorResubscribeAndAnOldTriggerOpensNothing)
{
    REQUIRE_REAL_INPUT();
    CountedUI ui;
    MenuScene scene;
    testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
    ui.host.render(scene.inWindow(scene.popup(entries({"A", "B"}))));
    // Dropping the subscription and taking it again would leave the listener count as it was, but
    // would use up another id. Comparing the next id therefore reveals it.
    const std::uint64_t idsUsed = scene.trigger->getNextListenerId();
    ui.counting.clear();
    ui.host.render(scene.inWindow(scene.popup(entries({"A", "B"}))));
    EXPECT_EQ(ui.counting.count(Kind::update, testSupport::CountingRegistry::typeName<decl::Popup>()), 0);
    EXPECT_EQ(scene.trigger->getNextListenerId(), idsUsed);

    // This copy keeps the old trigger alive after the scene gets a new one, so it can still be
    // fired below. The new trigger makes the props differ and the popup has to move its
    // subscription.
    const auto old = scene.trigger;
    scene.trigger = TriggerState<>::create();
    ui.host.render(scene.inWindow(scene.popup(entries({"A", "B"}))));
    EXPECT_EQ(old->listenerCount(), 0u);
    old->fire();
    testSupport::pumpMessages(200);
    EXPECT_EQ(openMenu(ui.host.rootJuce()), nullptr);
    scene.trigger->fire();
    EXPECT_TRUE(menuOpens(ui));
    testSupport::pressKey("Escape");
    EXPECT_TRUE(menuCloses(ui));
}

TEST(PopupDialog, AnEmptyMenuCountsAsClosedAtOnceWithoutAChoice)
{
    // No key or mouse input is sent in this test, so a display is enough.
    REQUIRE_TEST_DISPLAY();
    CountedUI ui;
    MenuScene scene;
    testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
    ui.host.render(scene.inWindow(scene.popup(decl::PopupItems())));
    scene.trigger->fire();
    // The dismissal may come through a later message, so it is awaited; the pumping after it would
    // expose a second one.
    EXPECT_TRUE(testSupport::pumpUntil([&] { return !scene.log.empty(); }));
    testSupport::pumpMessages(100);
    EXPECT_EQ(scene.log, Calls{"dismiss"});
    EXPECT_EQ(openMenu(ui.host.rootJuce()), nullptr);
}

// Runs `action` once, when the watched component is being deleted.
struct WhenDeleted : juce::ComponentListener
{
    std::function<void()> action;
    void componentBeingDeleted(juce::Component& component) override
    {
        // The listener lives on the test's stack, so it detaches itself instead of leaving its
        // address with the component.
        component.removeComponentListener(this);
        // The action is emptied before it runs, so a nested call can't run it twice. The test also
        // reads the empty action as proof that it ran.
        if (action)
            std::exchange(action, nullptr)();
    }
};

TEST(PopupDialog, APopupDestroyedWithItsMenuOpenOrItsChoiceUndeliveredRunsNothing)
{
    REQUIRE_REAL_INPUT();
    for (const bool chooseFirst : {false, true})
    {
        SCOPED_TRACE(chooseFirst ? "choice made, not yet delivered" : "menu open");
        CountedUI ui;
        MenuScene scene;
        ui.host.render(scene.inWindow(scene.popup(entries({"Clean", "Crunch"}))));
        testSupport::OnDesktop window(ui.host.rootJuce(), windowArea);
        scene.trigger->fire();
        ASSERT_TRUE(menuOpens(ui));

        // The same stack without the popup: rendering it removes the popup and keeps the
        // background.
        decl::Stack without;
        without.layout = LayoutProps::at(0, 0, 400, 300);
        without.children = {uiTest::leaf("background", 0)};
        WhenDeleted whenDeleted;
        if (chooseFirst)
        {
            // On the choice the menu posts the entry's action and ends its
            // modal state; the toolkit deletes the menu window, and the popup
            // goes right then, before the completion and the action arrive.
            whenDeleted.action = [&] { ui.host.render(without); };
            openMenu(ui.host.rootJuce())->addComponentListener(&whenDeleted);
            testSupport::pressKey("Down");
            testSupport::pressKey("Down");
            testSupport::pressKey("Return");
            // Checked without pumping in between: the popup must already be gone here, while the
            // choice is still waiting to be delivered.
            EXPECT_FALSE(whenDeleted.action) << "the popup went with its menu window";
        }
        else
            ui.host.render(without);
        EXPECT_TRUE(menuCloses(ui)) << "the menu closes with its popup";
        // Were the menu still alive, this Return could choose an entry and write to the log.
        testSupport::pressKey("Return");
        testSupport::pumpMessages(200);
        EXPECT_TRUE(scene.log.empty());
        EXPECT_EQ(first<backend::Popup>(ui.host), nullptr);
    }
}

// ---------------------------------------------------------------------------
// Dialog

struct DialogScene
{
    decl::Dialog dialog(CDesc content, const char* title = "Settings")
    {
        decl::Dialog props;
        props.content = std::move(content);
        props.title = title;
        props.backgroundColour = 0xff202020;
        return props;
    }
};

// The modal manager takes ownership of an attached callback and deletes it, so the test creates it
// with new and never frees it. The int it writes to must outlive the modal state.
struct ModalResult : juce::ModalComponentManager::Callback
{
    explicit ModalResult(int* into) : result(into) {}
    void modalStateFinished(int value) override { *result = value; }
    int* result;
};

TEST(PopupDialog, ADialogWithoutContentOpensNoWindowAndNeverTakesLayoutSpace)
{
    REQUIRE_TEST_DISPLAY();
    CountedUI ui;
    DialogScene scene;
    decl::HBox row;
    row.layout = LayoutProps::at(0, 0, 300, 100);
    row.children = {scene.dialog(CDesc()), uiTest::leaf("fill", 1, {0, 0, true, true})};
    ui.host.render(row);
    auto* dialog = first<backend::Dialog>(ui.host);
    EXPECT_EQ(dialog->getWindow(), nullptr);

    // Only the content of the first child changes, so the dialog's native is updated in place and
    // the pointer taken above stays valid.
    row.children[0] = scene.dialog(uiTest::leaf({}, 2, {200, 120}));
    ui.host.render(row);
    ASSERT_NE(dialog->getWindow(), nullptr);
    EXPECT_TRUE(dialog->getWindow()->isCurrentlyModal());
    EXPECT_EQ(dialog->getIntrinsicSize(), SizeHint{});
    EXPECT_TRUE(dialog->getBounds().isEmpty());
    // The leaf still gets the full 300 x 100 of the row, although the dialog beside it has content
    // of 200 x 120.
    EXPECT_EQ(testSupport::leafShowing(ui.host.rootJuce(), 1)->lastAllotted, juce::Rectangle<int>(0, 0, 300, 100));
    // Replacing the root destroys the dialog, so its modal window doesn't outlast the test.
    ui.host.render(uiTest::leaf({}, 3));
}

TEST(PopupDialog, TheCloseButtonOrEscapeEndTheModalStateAndDeleteContentAndWindow)
{
    REQUIRE_REAL_INPUT();
    for (const bool escape : {true, false})
    {
        SCOPED_TRACE(escape ? "Escape" : "close button");
        CountedUI ui;
        DialogScene scene;
        ui.host.render(scene.dialog(uiTest::leaf({}, 2, {240, 160})));
        auto* dialog = first<backend::Dialog>(ui.host);
        backend::CustomDialogWindow* window = dialog->getWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->getName(), "Settings");
        // Starts at a value other than the expected 0, so a callback that never ran is noticed.
        int result = -1;
        juce::ModalComponentManager::getInstance()->attachCallback(window, new ModalResult(&result));
        testSupport::pumpMessages(200);
        // Clears the creations made by opening, so the counts below cover only the closing.
        ui.counting.clear();

        if (escape)
            testSupport::pressKey("Escape");
        else
        {
            juce::Button* close = window->getCloseButton();
            ASSERT_NE(close, nullptr);
            testSupport::moveMouseTo(testSupport::screenCentreOf(*close));
            testSupport::clickMouse(testSupport::mouseButton::left);
        }
        // The dialog's native stays and is asked again and again; only its window and content go.
        EXPECT_TRUE(testSupport::pumpUntil([&] { return dialog->getWindow() == nullptr; }));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ui.counting.count(Kind::remove, testSupport::CountingRegistry::typeName<uiTest::Leaf>()), 1);
        EXPECT_EQ(dialog->getChildWrapper().native, nullptr);
    }
}

TEST(PopupDialog, AnOpenDialogReplacesContentOfAnotherTypeAndFollowsItsTitleAndSize)
{
    REQUIRE_TEST_DISPLAY();
    CountedUI ui(&uiTest::registerSwatch);
    DialogScene scene;
    ui.host.render(scene.dialog(uiTest::leaf({}, 2, {200, 100})));
    auto* dialog = first<backend::Dialog>(ui.host);
    backend::CustomDialogWindow* window = dialog->getWindow();
    ASSERT_NE(window, nullptr);
    const int firstWidth = window->getWidth();
    // The bounds are compared with themselves resized, which checks the size and leaves the
    // position within the window free.
    EXPECT_EQ(window->getContentComponent()->getBounds(), window->getContentComponent()->getBounds().withSize(200, 100));

    ui.counting.clear();
    ui.host.render(scene.dialog(uiTest::swatch({}, 0xff00ff00, {320, 180}), "Settings: amp"));
    EXPECT_EQ(dialog->getWindow(), window) << "the same window";
    // A leaf can't be updated into a swatch, so exactly one native is created and one removed; the
    // dialog itself is only updated.
    EXPECT_EQ(ui.counting.count(Kind::create), 1);
    EXPECT_EQ(ui.counting.count(Kind::remove), 1);
    EXPECT_EQ(window->getContentComponent(), ui::juceBackend::juceComponentOf(dialog->getChildWrapper().native.get()));
    EXPECT_EQ(window->getContentComponent()->getWidth(), 320);
    EXPECT_EQ(window->getContentComponent()->getHeight(), 180);
    // The content grows from 200 to 320, so the window must grow by 120. Using the difference
    // keeps the width of the window frame out of the check.
    EXPECT_EQ(window->getWidth(), firstWidth + 120);
    EXPECT_EQ(window->getName(), "Settings: amp") << "the title bar shows the current title";
    EXPECT_EQ(window->getTitle(), "Settings: amp");

    // No content any more: the window goes.
    ui.host.render(scene.dialog(CDesc()));
    EXPECT_EQ(dialog->getWindow(), nullptr);
}

TEST(PopupDialog, ADialogDestroyedWhileModalGetsNoCallback)
{
    REQUIRE_TEST_DISPLAY();
    CountedUI ui;
    DialogScene scene;
    ui.host.render(scene.dialog(uiTest::leaf({}, 2, {200, 100})));
    ASSERT_NE(first<backend::Dialog>(ui.host)->getWindow(), nullptr);
    testSupport::pumpMessages(100);
    ui.counting.clear();

    // Another type at the root destroys the dialog while its window is still modal. The one leaf
    // counted as removed is the dialog's content, as leaf 3 is only created.
    ui.host.render(uiTest::leaf({}, 3));
    EXPECT_EQ(ui.counting.count(Kind::remove, testSupport::CountingRegistry::typeName<uiTest::Leaf>()), 1);
    // The toolkit's modal manager delivers its (cancelled) callback later; it
    // must find nothing.
    testSupport::pumpMessages(300);
    EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_NE(testSupport::leafShowing(ui.host.rootJuce(), 3), nullptr);
}

} // namespace

} // namespace popupDialogTest

// The main window under real clicks and keys on the test display: the
// collapse and expand buttons, the preset header, and the overlay layer
// that must keep every click and key from what lies below it.

#include "mainWindowFixture.h"

#include "ui/appActions/appActions.h"
#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/juceBackend/textNatives.h"
#include "ui/mainWindow/overlays.h"
#include "ui/signalFlow/signalFlowPanels.h"

#include "support/realInput.h"
#include "support/testDisplay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mainWindowInputTest
{
namespace
{
using namespace mainWindowFixture;
namespace decl = ui::declarative;
using Calls = std::vector<std::string>;

void noteText(Calls* log, const char* what, const std::string& text)
{
    log->push_back(std::string(what) + ":" + text);
}

bool received(const testSupport::UITestHost& host, const ComparableAny& record)
{
    for (const ComparableAny& action : host.externalActions)
        if (action == record)
            return true;
    return false;
}

// The window at the screen's top-left corner, so window and screen
// coordinates agree.
struct MainWindowInput : ::testing::Test
{
    std::unique_ptr<DrawnWindow> drawn;
    std::unique_ptr<testSupport::OnDesktop> shown;

    void show(const MainWindow& window)
    {
        drawn = std::make_unique<DrawnWindow>();
        drawn->render(window);
        shown = std::make_unique<testSupport::OnDesktop>(drawn->host->rootJuce(),
                                                         juce::Rectangle<int>{0, 0, 1372, 852});
        drawn->host->layout();
    }

    // What the editor's update does after an event: apply the mutations, render.
    void settle()
    {
        testSupport::pumpMessages(50);
        drawn->host->runPosted();
    }

    // A click whose press reaches the window's state before the release, as
    // the editor's update between the two events does (a button's press
    // state decides whether its release is a click).
    void click(juce::Point<int> screen)
    {
        // A synchronous move to where the pointer already is waits for a
        // motion event that never comes.
        if (juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt() == screen)
            testSupport::moveMouseTo(screen + juce::Point<int>(1, 1));
        testSupport::moveMouseTo(screen);
        testSupport::pressMouse(testSupport::mouseButton::left);
        settle();
        testSupport::releaseMouse(testSupport::mouseButton::left);
        settle();
    }

    // The button composite showing `text`, centred, in screen pixels.
    juce::Point<int> buttonShowing(const char* text)
    {
        auto* button = testSupport::findNative<ui::juceBackend::CompositeComponent>(
            drawn->host->rootJuce(),
            [&](ui::juceBackend::CompositeComponent& c)
            {
                const auto* props = std::any_cast<decl::Button>(&c.getProps().value);
                return props != nullptr && props->text == UIString(text);
            });
        EXPECT_NE(button, nullptr) << text;
        return button == nullptr ? juce::Point<int>() : testSupport::screenCentreOf(*button);
    }

    void TearDown() override
    {
        shown.reset();
        drawn.reset();
    }
};

TEST_F(MainWindowInput, TheChevronsCollapseAndExpandTheAmplifierPanel)
{
    REQUIRE_REAL_INPUT();
    show(loggedInWindow());
    ASSERT_TRUE(drawn->state().ampExpanded);

    click({1327 + 17, 318 + 19});
    EXPECT_FALSE(drawn->state().ampExpanded);
    EXPECT_EQ(drawn->boundsOf("ampPanelBG"), juce::Rectangle<int>(308, 549, 1061, 26));

    click({1327 + 17, 549 + 13});
    EXPECT_TRUE(drawn->state().ampExpanded);
    EXPECT_EQ(drawn->compositeProps<AmpPanel>()->slotId, firstAmp);
}

TEST_F(MainWindowInput, AClickOnThePresetHeaderOpensTheLibrarysPresets)
{
    REQUIRE_REAL_INPUT();
    show(loggedInWindow());
    click({1000, 73});
    settle();
    EXPECT_TRUE(received(*drawn->host, ComparableAny(appActions::ShowLibraryPresets{})));
}

TEST_F(MainWindowInput, UnderANotificationClicksReachOnlyItsDismissButton)
{
    REQUIRE_REAL_INPUT();
    MainWindow window = loggedInWindow();
    show(window);
    const auto blockCentre = [&](const UUID& slot) { return drawn->boundsOf(slot.toString().c_str()).getCentre(); };
    click(blockCentre(reverb));
    settle();
    ASSERT_EQ(drawn->state().selectedSlotId, reverb) << "the routing takes clicks without an overlay";

    window.overlay = CDesc(ui::NotificationOverlay{.message = UIString("Saved."),
                                                   .onDismiss = makeAppAction<appActions::HideOverlay>()});
    drawn->render(window);
    testSupport::pumpMessages(100);
    click(blockCentre(secondAmp));
    click({1000, 73});
    click({1327 + 17, 318 + 19});
    settle();
    EXPECT_EQ(drawn->state().selectedSlotId, reverb);
    EXPECT_TRUE(drawn->host->externalActions.empty());
    EXPECT_TRUE(drawn->state().ampExpanded);

    click(buttonShowing("Dismiss"));
    settle();
    EXPECT_TRUE(received(*drawn->host, ComparableAny(appActions::HideOverlay{})));
    // What the dispatcher then does: the overlay goes, and the routing takes clicks again.
    window.overlay.reset();
    drawn->render(window);
    click(blockCentre(secondAmp));
    settle();
    EXPECT_EQ(drawn->state().selectedSlotId, secondAmp);
}

// A text field below a notification could hold the keyboard focus (one
// shown for the first time takes it, wherever it lies): it took the keys
// typed while the notification was shown, and Return there ran its action
// (a log-in, a search) behind the user's back.
TEST_F(MainWindowInput, KeysTypedUnderANotificationReachNothingBelowIt)
{
    REQUIRE_REAL_INPUT();
    Calls log;
    std::string text; // the field's text as its owner keeps it
    bool overlayShown = false;
    const char* fieldKey = "field";
    const auto tree = [&]
    {
        decl::TextEntry field;
        field.key = ComponentKey(fieldKey);
        field.layout = LayoutProps::at(400, 300, 300, 30);
        field.text = text;
        field.updateMode = 1;
        field.onChange = Action<std::string>(TypeErasedFunction::bind(&noteText, &log, "change"));
        field.onReturn = Action<std::string>(TypeErasedFunction::bind(&noteText, &log, "return"));
        decl::Stack stack;
        if (overlayShown)
        {
            MainWindow window;
            window.overlay = CDesc(ui::NotificationOverlay{
                .message = UIString("Saved."), .onDismiss = makeAppAction<appActions::HideOverlay>()});
            window.renderOverlayLayer(stack.children);
        }
        stack.children.emplace_back(std::move(field));
        return CDesc(std::move(stack));
    };
    // What the field's owner does with a change: keeps the text and renders it.
    const auto renderBack = [&]
    {
        settle();
        if (!log.empty() && log.back().rfind("change:", 0) == 0)
            text = log.back().substr(7);
        drawn->host->render(tree());
    };

    drawn = std::make_unique<DrawnWindow>();
    drawn->host->render(tree());
    shown = std::make_unique<testSupport::OnDesktop>(drawn->host->rootJuce(),
                                                     juce::Rectangle<int>{0, 0, 1372, 852});
    drawn->host->layout();
    auto* entry = testSupport::findNative<ui::juceBackend::TextEntry>(
        drawn->host->rootJuce(), [](ui::juceBackend::TextEntry&) { return true; });
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(testSupport::pumpUntil([&] { return entry->hasKeyboardFocus(true); }));
    testSupport::pressKey("a");
    renderBack();
    ASSERT_EQ(log, Calls{"change:a"});

    overlayShown = true;
    renderBack();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !entry->hasKeyboardFocus(true); }))
        << "the overlay takes the focus";
    for (const char* key : {"b", "BackSpace", "BackSpace", "Return", "space", "Tab", "Return"})
        testSupport::pressKey(key);
    renderBack();
    EXPECT_EQ(log, Calls{"change:a"}) << "nothing below the notification saw a key";
    EXPECT_EQ(entry->getText(), "a");

    // A new field below the notification, which takes the focus when it is
    // first drawn.
    fieldKey = "new field";
    renderBack();
    entry = testSupport::findNative<ui::juceBackend::TextEntry>(
        drawn->host->rootJuce(), [](ui::juceBackend::TextEntry&) { return true; });
    ASSERT_NE(entry, nullptr);
    testSupport::pumpMessages(200);
    for (const char* key : {"x", "Return"})
        testSupport::pressKey(key);
    renderBack();
    EXPECT_EQ(log, Calls{"change:a"}) << "nor did a field shown under it";
    EXPECT_EQ(entry->getText(), "a");

    click(buttonShowing("Dismiss"));
    EXPECT_TRUE(received(*drawn->host, ComparableAny(appActions::HideOverlay{})));
    overlayShown = false;
    renderBack();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return entry->hasKeyboardFocus(true); }))
        << "the focus comes back to the field";
    testSupport::pressKey("End");
    testSupport::pressKey("c");
    renderBack();
    testSupport::pressKey("Return");
    renderBack();
    EXPECT_EQ(log, (Calls{"change:a", "change:ac", "return:ac"}));
}

} // namespace
} // namespace mainWindowInputTest

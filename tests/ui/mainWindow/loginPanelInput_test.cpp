// The login screen of an open editor in a window on the test display, under
// real keys and clicks: what reaches the LogIn record, how many records a
// double click sends, and that the password field never shows the password.
// The stand-in backend answers a log-in only after a while, so a log-in stays
// in progress while the test looks.

#include "support/accountRig.h"
#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/uiTestHost.h"

#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/mainWindow/buttonsAndLogin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace loginPanelInputTest
{
using editorTest::AccountHost;
using editorTest::AccountWorld;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

class LoginPanelInput : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { world = std::make_unique<AccountWorld>(AccountWorld::Factory::none); }
    static void TearDownTestSuite() { world.reset(); }

    void SetUp() override
    {
        REQUIRE_REAL_INPUT();
        // Long enough to look, short enough not to hold the host's end.
        world->standin.control("DELETE", "faults");
        // The 1500 ms delay exceeds the longest wait before records are counted, 600 ms, so the
        // reply cannot end the log-in while a test is still looking. It is set before the editor
        // opens, so it covers the first request as well.
        world->standin.control("POST", "faults",
                               {{"path", "/api/v1/login"}, {"delayMs", 1500}, {"count", "always"}});
        host = std::make_unique<AccountHost>(*world, /*inWindow*/ true);
        ASSERT_TRUE(testSupport::pumpUntil([&] { return host->host.window->isShowing() && userField() != nullptr; }));
        testSupport::pumpMessages(150);
        // Keys go to whichever window has the focus, so this must follow the wait for the window
        // to show.
        testSupport::giveKeyboardFocus(*host->host.window);
    }
    // GoogleTest also runs this when SetUp stops at a failed assertion; resetting an empty pointer
    // does nothing.
    void TearDown() override { host.reset(); }

    juce::Component& root() { return *host->editor().getRootComponent(); }
    // Tells the two fields apart by their masking character, which is zero in a plain field. The
    // result is null until a matching field is on screen, and SetUp polls for that.
    juce::TextEditor* field(bool password)
    {
        return testSupport::findNative<juce::TextEditor>(
            root(), [&](juce::TextEditor& e) { return (e.getPasswordCharacter() != 0) == password && e.isShowing(); });
    }
    juce::TextEditor* userField() { return field(false); }
    juce::TextEditor* passwordField() { return field(true); }
    juce::Component* logInButton()
    {
        return testSupport::findNative<ui::juceBackend::CompositeComponent>(
            root(),
            [](ui::juceBackend::CompositeComponent& c)
            {
                // The pointer form of any_cast gives null for props of another type, so the search
                // passes over other composites without throwing.
                const auto* props = std::any_cast<ui::declarative::Button>(&c.getProps().value);
                return props != nullptr && props->text.view() == "Log In";
            });
    }
    // Reads the panel's own state, which can differ from what the native fields show until their
    // changes have been handled. Tests call it afresh for each look.
    const LoginPanel::State& panelState()
    {
        auto* panel = testSupport::findNative<ui::juceBackend::CompositeComponent>(
            root(), [](ui::juceBackend::CompositeComponent& c) { return c.getProps().value.type() == typeid(LoginPanel); });
        return std::any_cast<const LoginPanel::State&>(panel->getCompositeState().value);
    }

    static void clickAt(juce::Point<int> point)
    {
        testSupport::moveMouseTo(point);
        testSupport::clickMouse(testSupport::mouseButton::left);
    }
    // The text stands between single quotes in the command, so it must not contain one.
    static void type(const std::string& text) { testSupport::xdotool("type --delay 4 '" + text + "'", 100); }

    // The host is new for each test, so the count starts at zero.
    std::vector<appActions::LogIn> logIns() { return host->handled<appActions::LogIn>(); }
    // Runs the message loop for a while, then the records sent so far.
    std::vector<appActions::LogIn> logInsAfter(int milliseconds)
    {
        testSupport::pumpMessages(milliseconds);
        return logIns();
    }

    static inline std::unique_ptr<AccountWorld> world;
    std::unique_ptr<AccountHost> host;
};

TEST_F(LoginPanelInput, TypedNameAndPasswordThenAClickSendOneRecordWithBothTexts)
{
    clickAt(testSupport::screenCentreOf(*userField()));
    type("ann");
    clickAt(testSupport::screenCentreOf(*passwordField()));
    type("pw-typed");
    clickAt(testSupport::screenCentreOf(*logInButton()));

    // Waiting a fixed time, not just until the first record arrives, gives a surplus record the
    // chance to show in the count.
    const auto sent = logInsAfter(400);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].userName, "ann");
    EXPECT_EQ(sent[0].password, "pw-typed");
    EXPECT_EQ(sent[0].debugServer, "");
}

// The second click lands while the first log-in is still waiting for its delayed reply, so it must
// add no record.
TEST_F(LoginPanelInput, AQuickDoubleClickOnLogInSendsOneRecord)
{
    clickAt(testSupport::screenCentreOf(*userField()));
    type("ann");
    testSupport::moveMouseTo(testSupport::screenCentreOf(*logInButton()));
    // Two clicks within a tenth of a second, each press seen before its release.
    for (int click = 0; click < 2; ++click)
    {
        testSupport::xdotool("mousedown 1", 25);
        testSupport::xdotool("mouseup 1", 25);
    }

    EXPECT_EQ(logInsAfter(600).size(), 1u);
}

TEST_F(LoginPanelInput, ReturnInTheUserNameFieldSendsARecordWithAnEmptyPassword)
{
    clickAt(testSupport::screenCentreOf(*userField()));
    type("ann");
    testSupport::pressKey("Return");

    const auto sent = logInsAfter(400);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].userName, "ann");
    EXPECT_EQ(sent[0].password, "");
}

TEST_F(LoginPanelInput, KeysTypedUnderAnErrorNotificationReachNeitherFieldNorSendARecord)
{
    // The field gets the focus first; otherwise the keys would miss it even if the notification
    // let them through.
    clickAt(testSupport::screenCentreOf(*userField()));
    host->editor().showError("The library could not be read");
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host->editor().getMainWindow().overlay.has_value(); }));
    testSupport::pumpMessages(100);

    type("zz");
    testSupport::pressKey("Return");
    // Absence can only be checked after a wait, in which a stray record or text change would have
    // come through.
    testSupport::pumpMessages(300);

    EXPECT_TRUE(logIns().empty());
    EXPECT_EQ(panelState().userName, "");
    EXPECT_EQ(panelState().password, "");
    EXPECT_EQ(userField()->getText(), "");
}

// The password field takes 200 characters and shows one dot for each, its
// text nowhere on screen.
TEST_F(LoginPanelInput, ThePasswordFieldTakes200CharactersAndShowsOnlyDots)
{
    // An unusual run of letters, so that finding it in a label below would mean the password
    // itself is displayed.
    const std::string start = "kqxzv";
    clickAt(testSupport::screenCentreOf(*passwordField()));
    type(start);
    // With the focus elsewhere the field draws no caret.
    clickAt(testSupport::screenCentreOf(*userField()));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return panelState().password == start; }));
    testSupport::pumpMessages(100);

    juce::TextEditor& masked = *passwordField();
    const juce::Image image = testSupport::snapshotOf(masked);
    // This pixel lies inside the field's edge and clear of the dots, so it serves as the reference
    // for both ink checks.
    const juce::Colour background = image.getPixelAt(2, 2);
    const auto ink = testSupport::inkBounds(image.getClippedImage(image.getBounds().reduced(3)), background, 40);
    // Runs of columns with ink: one per masked character.
    int runs = 0;
    bool inRun = false;
    for (int x = 3; x < image.getWidth() - 3; ++x)
    {
        bool inked = false;
        for (int y = 3; y < image.getHeight() - 3 && !inked; ++y)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            inked = std::abs(c.getBrightness() - background.getBrightness()) > 0.25f;
        }
        // A run is counted where ink follows a blank column: blank, ink, ink, blank, ink gives
        // two. The five typed letters must give five runs, so dots that touched would fail the
        // check.
        runs += inked && !inRun ? 1 : 0;
        inRun = inked;
    }
    EXPECT_FALSE(ink.isEmpty());
    EXPECT_EQ(runs, static_cast<int>(start.size()));
    const std::vector<juce::String> shown = [&]
    {
        std::vector<juce::String> texts;
        // Returning false for each label keeps the search going, which turns it into a visit that
        // collects the texts.
        testSupport::findNative<juce::Label>(root(),
                                             [&](juce::Label& label)
                                             {
                                                 texts.push_back(label.getText());
                                                 return false;
                                             });
        return texts;
    }();
    for (const auto& text : shown)
        EXPECT_FALSE(text.contains(juce::String(start))) << text;

    clickAt(testSupport::screenCentreOf(masked));
    // The click may put the caret among the dots, so End moves it behind them and the new
    // characters follow the first five.
    testSupport::pressKey("End");
    // Five characters are already there, so 196 more make 201. The limit of 200 leaves room for
    // 195 of them.
    type(std::string(196, 'p'));
    testSupport::pressKey("Return");
    const auto sent = logInsAfter(400);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].password, start + std::string(195, 'p')) << "200 characters, the 201st refused";
}

} // namespace loginPanelInputTest

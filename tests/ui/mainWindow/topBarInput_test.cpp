// The top bar of an open editor in the standalone program's kind of window,
// under a real drag and a real click on the test display.

#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testDisplay.h"
#include "support/uiTestHost.h"

#include "services/store/localDatabase.h"
#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/overlayScreen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace topBarInputTest
{
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// The editor in a window at the screen's top-left corner, under the fake
// standalone host, which hands a quit request to the editor as the program
// does.
struct TopBarInput : ::testing::Test
{
    editorTest::FakeStandaloneHost standaloneHost;
    editorTest::EditorHost host;
    std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);

    void SetUp() override
    {
        host.open(true);
        standaloneHost.onQuitRequest = [this]
        { host.editor->onSystemRequestedQuit([count = quits] { ++*count; }); };
        ASSERT_TRUE(testSupport::pumpUntil([&]
                                           { return host.window->isShowing() && host.editor->getRenderCount() > 0; }));
        testSupport::pumpMessages(150);
    }

    void TearDown() override
    {
        host.global().localDatabase->clearGlobal("unsyncedLibraryChanges").wait();
        standaloneHost.onQuitRequest = nullptr;
        host.close();
    }

    // The window button showing `icon`, its centre in screen pixels.
    juce::Point<int> windowButton(const char* icon)
    {
        auto* button = testSupport::findNative<ui::juceBackend::CompositeComponent>(
            *host.editor->getRootComponent(),
            [&](ui::juceBackend::CompositeComponent& c)
            {
                const auto* props = std::any_cast<ToolbarButton>(&c.getProps().value);
                return props != nullptr && props->icon == std::optional<UIString>(icon);
            });
        EXPECT_NE(button, nullptr) << icon;
        return button == nullptr ? juce::Point<int>() : testSupport::screenCentreOf(*button);
    }
};

// A drag on an empty stretch of the bar moves the whole window by the
// pointer's way.
TEST_F(TopBarInput, ADragOnTheBarMovesTheWindow)
{
    REQUIRE_REAL_INPUT();
    const juce::Point<int> before = host.window->getScreenPosition();
    testSupport::dragMouse({before.x + 300, before.y + 12}, {before.x + 340, before.y + 42});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host.window->getScreenPosition() != before; }))
        << host.window->getScreenPosition().toString();
    testSupport::pumpMessages(50);
    EXPECT_EQ(host.window->getScreenPosition(), before + juce::Point<int>(40, 30));
}

// The close button asks the editor before quitting: with published changes
// not yet synchronised, it shows the confirmation and nothing quits.
TEST_F(TopBarInput, TheCloseButtonShowsTheQuitConfirmationWhenPublishedChangesWait)
{
    REQUIRE_REAL_INPUT();
    host.global().localDatabase->setGlobal("unsyncedLibraryChanges", "published").wait();
    const juce::Point<int> close = windowButton("images/WindowCloseIcon.png");
    testSupport::moveMouseTo(close + juce::Point<int>(1, 1));
    testSupport::moveMouseTo(close);
    testSupport::pressMouse(testSupport::mouseButton::left);
    testSupport::pumpMessages(60);
    testSupport::releaseMouse(testSupport::mouseButton::left);
    ASSERT_TRUE(testSupport::pumpUntil([&] { return host.mainWindow().overlay.has_value(); }));
    EXPECT_EQ(standaloneHost.quitRequests, 1);
    EXPECT_EQ(*quits, 0);
    std::vector<std::string> buttons;
    std::vector<ui::juceBackend::CompositeComponent*> shown;
    overlayTest::collect<ui::declarative::Button>(overlayTest::overlayLayerOf(*host.editor->getRootComponent()), shown);
    std::sort(shown.begin(), shown.end(),
              [](auto* a, auto* b) { return a->getScreenPosition().x < b->getScreenPosition().x; });
    for (auto* composite : shown)
        buttons.push_back(overlayTest::propsOf<ui::declarative::Button>(*composite).text.toStdString());
    EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Exit"}));
}

} // namespace topBarInputTest

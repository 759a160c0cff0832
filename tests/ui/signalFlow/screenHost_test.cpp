// The screen host's stand-ins for the main window, which every screen test
// relies on: the overlay shown and hidden by its records, with its close
// action, and the records that reach the test's hook.

#include "ui/core/component/textNatives.h"

#include "support/screenHost.h"

#include <gtest/gtest.h>

namespace screenHostTest
{
namespace
{
namespace decl = ui::declarative;

int closes = 0;
void noteClose()
{
    ++closes;
}

// A native keyed `key` is shown.
bool shows(juce::Component& window, const char* key)
{
    return testSupport::findNative<NativeComponent>(window, [&](NativeComponent& native) {
               const auto& path = native.getContext().path;
               return !path.empty() && keyToString(path.back()) == key;
           }) != nullptr;
}

TEST(ScreenHost, OverlayRecordsShowAndHideTheOverlayAndOtherRecordsReachTheHook)
{
    testSupport::ScreenHost host;
    host.screen = []
    {
        decl::Label label;
        label.key = ComponentKey("screen");
        label.text = UIString("the screen");
        return CDesc(label);
    };
    std::vector<ComparableAny> applied;
    host.applyRecord = [&](const ComparableAny& record) { applied.push_back(record); };
    host.render();
    closes = 0;

    decl::Label message;
    message.key = ComponentKey("message");
    message.text = UIString("Delete it?");
    host.externalActions().push_back(
        ComparableAny(appActions::ShowOverlay{CDesc(message), Action<>(TypeErasedFunction(&noteClose))}));
    host.settle();
    EXPECT_TRUE(host.overlayShown());
    EXPECT_TRUE(shows(host.window(), "message"));
    EXPECT_TRUE(shows(host.window(), "screen"));

    host.externalActions().push_back(ComparableAny(appActions::HideOverlay{}));
    host.externalActions().push_back(ComparableAny(appActions::DeleteSignalFlowBlock{}));
    host.settle();
    EXPECT_FALSE(host.overlayShown());
    EXPECT_FALSE(shows(host.window(), "message"));
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(applied.front() == ComparableAny(appActions::DeleteSignalFlowBlock{}));
    EXPECT_EQ(host.recordsOf<appActions::DeleteSignalFlowBlock>().size(), 1u);
}

} // namespace
} // namespace screenHostTest

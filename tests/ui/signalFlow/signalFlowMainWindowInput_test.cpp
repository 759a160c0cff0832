// The chain view inside the real main window, rendered from a fixture
// snapshot: where the window puts it, and a press on one of its blocks with
// the display's real pointer.

#include "../mainWindow/mainWindowFixture.h"

#include "ui/signalFlow/signalFlow.h"
#include "ui/signalFlow/signalFlowBlocks.h"

#include "support/realInput.h"
#include "support/testDisplay.h"

#include <gtest/gtest.h>

namespace signalFlowMainWindowTest
{
namespace
{
using namespace mainWindowFixture;
using CompositeComponent = ui::juceBackend::CompositeComponent;

TEST(SignalFlowMainWindowInput, TheWindowShowsTheViewAtItsRoutingPanelAndAPressThereSelectsABlock)
{
    REQUIRE_REAL_INPUT();
    DrawnWindow drawn;
    drawn.render(loggedInWindow());
    testSupport::OnDesktop shown(drawn.host->rootJuce(), {0, 0, 1372, 852});
    drawn.host->layout();

    CompositeComponent* view = drawn.composite<ui::SignalFlow>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(keyToString(view->getContext().path.back()), "signalFlow");
    // The view fills the routing panel's rectangle unscaled, its drop
    // targets reaching 5 px beyond it above and below.
    const juce::Rectangle<int> routing(308, 54, 1061, 261);
    EXPECT_EQ(drawn.host->rootJuce().getLocalArea(view, view->getLocalBounds()), routing.expanded(0, 5));
    // The window's three slots, as blocks of the view.
    for (const UUID& slot : {firstAmp, reverb, secondAmp})
        EXPECT_FALSE(drawn.boundsOf(slot.toString().c_str()).isEmpty()) << slot.toString();

    const juce::Point<int> reverbBlock = drawn.boundsOf(reverb.toString().c_str()).getCentre();
    testSupport::moveMouseTo(reverbBlock);
    testSupport::clickMouse(testSupport::mouseButton::left);
    testSupport::pumpMessages(50);
    drawn.host->runPosted();
    EXPECT_EQ(drawn.state().selectedSlotId, reverb);
    const ui::SignalFlow* props = drawn.compositeProps<ui::SignalFlow>();
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->selectedBlockId, reverb) << "the selection comes back to the view";
}

} // namespace
} // namespace signalFlowMainWindowTest

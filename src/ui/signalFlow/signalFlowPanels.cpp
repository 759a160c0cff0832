#include "ui/signalFlow/signalFlowPanels.h"

#include "ui/mainWindow/placeholderFrame.h"

namespace ui
{

int SignalFlow::placeholderClicks = 0;

namespace
{
void countPlaceholderClick()
{
    ++SignalFlow::placeholderClicks;
}
} // namespace

CDesc SignalFlow::render(RenderContext<State>&) const
{
    declarative::InputArea clicks;
    clicks.onMouseDown = Action<>(TypeErasedFunction(&countPlaceholderClick));
    return placeholderFrame(
        "Routing", "selected " + idText(selectedSlotId) + ", amplifier " + idText(shownAmpSlotId), &clicks);
}

} // namespace ui

CDesc AmpPanel::render(RenderContext<void>&) const
{
    return ui::placeholderFrame("Amplifier", ui::idText(slotId));
}

CDesc Parameters::render(RenderContext<void>&) const
{
    return ui::placeholderFrame("Parameters", ui::idText(slotId) + (systemSlot ? " (system)" : ""));
}

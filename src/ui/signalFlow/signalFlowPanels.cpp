/*
 * Draws each panel as a titled placeholder frame showing its slot id, which Parameters marks for
 * system slots.
 */
#include "ui/signalFlow/signalFlowPanels.h"

#include "ui/mainWindow/placeholderFrame.h"


CDesc AmpPanel::render(RenderContext<void>&) const
{
    return ui::placeholderFrame("Amplifier", ui::idText(slotId));
}

CDesc Parameters::render(RenderContext<void>&) const
{
    return ui::placeholderFrame("Parameters", ui::idText(slotId) + (systemSlot ? " (system)" : ""));
}

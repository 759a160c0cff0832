/*
 * Turns each action record into a direct call: the overlay records change two members of the main
 * window, the link and clipboard records go on to windowActions, and the ones that need the
 * standalone program go through its host or host window. A null host or window ends the action
 * silently, whereas a missing quit callback is logged.
 */
#include "actions/windowActionBranches.h"

#include "actions/windowActions.h"
#include "core/logging.h"
#include "standalone/standaloneHost.h"
#include "ui/mainWindow/mainWindow.h"

namespace actions
{

void Branch<appActions::ShowOverlay>::run(ActionContext& context, const appActions::ShowOverlay& record)
{
    MainWindow& window = context.mainWindow();
    // An empty description describes nothing to show: no overlay rather than
    // a window that cannot render.
    if (record.content.get() == nullptr)
    {
        // The action goes with its overlay, so that none stays behind for an overlay that is gone.
        window.overlay.reset();
        window.overlayAction = {};
        return;
    }
    window.overlay = record.content; // a copy of the node: the record's stays the record's
    window.overlayAction = record.action;
}

void Branch<appActions::HideOverlay>::run(ActionContext& context, const appActions::HideOverlay&)
{
    MainWindow& window = context.mainWindow();
    window.overlay.reset();
    window.overlayAction = {};
}

void Branch<appActions::Quit>::run(ActionContext& context, const appActions::Quit&)
{
    // The local copy keeps the function alive while it runs, even if the callback in the context
    // is replaced meanwhile.
    if (const std::function<void()> quit = context.quitCallback())
        quit();
    else
        LOG_ERROR("Quit requested, but no quit callback set");
}

void Branch<appActions::RequestQuit>::run(ActionContext&, const appActions::RequestQuit&)
{
    if (StandaloneHost* host = standalone::host())
        host->requestQuit();
}

void Branch<appActions::MinimizeWindow>::run(ActionContext& context, const appActions::MinimizeWindow&)
{
    // The window may be null here; windowActions takes that as nothing to do.
    windowActions::minimise(context.hostWindow());
}

void Branch<appActions::MaximizeWindow>::run(ActionContext& context, const appActions::MaximizeWindow&)
{
    windowActions::maximise(context.hostWindow());
}

void Branch<appActions::OpenExternalBrowserLink>::run(ActionContext&,
                                                      const appActions::OpenExternalBrowserLink& record)
{
    // The address is passed on as it is: openLink applies the checks, and a refusal shows only in
    // the log.
    windowActions::openLink(record.url);
}

void Branch<appActions::CopyToClipboard>::run(ActionContext&, const appActions::CopyToClipboard& record)
{
    windowActions::copyToClipboard(record.text);
}

void Branch<appActions::ShowAudioSettings>::run(ActionContext&, const appActions::ShowAudioSettings&)
{
    if (StandaloneHost* host = standalone::host())
        host->showAudioSettings();
}

void Branch<appActions::SetInputMuted>::run(ActionContext&, const appActions::SetInputMuted& record)
{
    // The host stores the setting and tells the editor, which passes it on
    // to the signal flow.
    if (StandaloneHost* host = standalone::host())
        host->setInputMuted(record.muted);
}

} // namespace actions

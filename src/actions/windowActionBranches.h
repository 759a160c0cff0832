#pragma once

// The branches of the overlay, window and system kinds. All are immediate:
// they run on the message thread and are done before the render that follows.
// The same code runs in the standalone program and in the plug-ins; where the
// plug-ins lack the standalone's window, application or audio settings, the
// branch does nothing there and says nothing.

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "ui/appActions/appActions.h"

namespace actions
{

// Shows the record's overlay (a copy of its description) with its kept
// action, replacing any overlay that is shown.
template <> struct Branch<appActions::ShowOverlay>
{
    static void run(ActionContext& context, const appActions::ShowOverlay& record);
};

// No overlay and an empty kept action, also when none was shown.
template <> struct Branch<appActions::HideOverlay>
{
    static void run(ActionContext& context, const appActions::HideOverlay& record);
};

// Runs the quit callback; without one (always in the plug-ins) logs the
// ERROR "Quit requested, but no quit callback set".
template <> struct Branch<appActions::Quit>
{
    static void run(ActionContext& context, const appActions::Quit& record);
};

// The standalone program's quit request, as if the system had asked; the
// program may ask the user first. Nothing in the plug-ins.
template <> struct Branch<appActions::RequestQuit>
{
    static void run(ActionContext& context, const appActions::RequestQuit& record);
};

// Minimise and fit the standalone program's window; nothing without one.
template <> struct Branch<appActions::MinimizeWindow>
{
    static void run(ActionContext& context, const appActions::MinimizeWindow& record);
};
template <> struct Branch<appActions::MaximizeWindow>
{
    static void run(ActionContext& context, const appActions::MaximizeWindow& record);
};

// Opens http and https addresses with a host in the user's browser and
// refuses everything else (windowActions.h).
template <> struct Branch<appActions::OpenExternalBrowserLink>
{
    static void run(ActionContext& context, const appActions::OpenExternalBrowserLink& record);
};

template <> struct Branch<appActions::CopyToClipboard>
{
    static void run(ActionContext& context, const appActions::CopyToClipboard& record);
};

// The standalone program's audio settings dialog and input mute; nothing in
// the plug-ins.
template <> struct Branch<appActions::ShowAudioSettings>
{
    static void run(ActionContext& context, const appActions::ShowAudioSettings& record);
};
template <> struct Branch<appActions::SetInputMuted>
{
    static void run(ActionContext& context, const appActions::SetInputMuted& record);
};

} // namespace actions

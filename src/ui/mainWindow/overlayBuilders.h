#pragma once

// How every screen asks for an overlay. Each builder only builds a value: an
// Action<> that takes no event arguments and, when it runs, builds the
// overlay's description and dispatches it in a ShowOverlay record. Nothing
// is shown until then, so the builders may be called while rendering; the
// actions hold their arguments as bound values compared member by member,
// and two renders that build the same overlay give equal actions.
//
// The order of the records: every way out of a prompt, a confirmation or a
// choice dispatches HideOverlay before the caller's action, so that action may
// open the next overlay. A notification's "Dismiss" runs the caller's action
// first and hides after it, so an overlay that action opens is closed again.
//
// A builder's action run with event arguments fails with "Invalid number of
// arguments" (logged by the action's dispatch) and shows nothing.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/uiString.h"
#include "ui/mainWindow/overlays.h"

#include <string>
#include <vector>

namespace ui
{

// A text prompt. `onOk` receives the text; `maxLength` 0 means no limit; a
// null `validator` accepts every text.
Action<> makeInputOverlayAction(const UIString& prompt, int fieldWidth, int maxLength,
                                const std::string& initialText, const Action<std::string>& onOk,
                                TextValidator validator);

// "Cancel" and a button labelled `confirmLabel` that runs `onConfirm`.
Action<> makeConfirmOverlayAction(const UIString& message, const UIString& confirmLabel, const Action<>& onConfirm);

// "Cancel" and one button per choice; the i-th runs `onChoice` with i.
Action<> makeChoiceOverlayAction(const UIString& prompt, const std::vector<UIString>& choices,
                                 const Action<int>& onChoice);

// A notification; `onDismiss` may be the empty action. The dismiss action
// (the caller's, then the hide) is also the one kept with the overlay.
Action<> makeNotificationOverlayAction(NotificationOverlay::Type type, const UIString& message,
                                       const Action<>& onDismiss);

// Dispatches OpenExternalBrowserLink with the url.
Action<> makeOpenLinkAction(const std::string& url);

// The ShowOverlay maker with copies of the description and the kept action
// bound as its arguments.
Action<> bindShowOverlay(const Action<CDesc, Action<>>& showOverlayMaker, const CDesc& content,
                         const Action<>& kept);

} // namespace ui

/*
 * Builds overlay actions in two stages. A public maker only stores a pointer to one of the private
 * show functions together with the caller's arguments. When that action runs, the show function
 * assembles the overlay's content, wires its buttons to the hide action and the caller's action,
 * and returns a second action with the content already bound. Running that second action is what
 * dispatches the record.
 */
#include "ui/mainWindow/overlayBuilders.h"

#include "ui/appActions/appActions.h"
#include "ui/mainWindow/actionChains.h"

namespace ui
{

namespace
{
Action<> hideOverlay()
{
    return makeAppAction<appActions::HideOverlay>();
}

// The argument order, description then kept action, is the one bindShowOverlay binds in.
Action<CDesc, Action<>> showOverlay()
{
    return makeAppAction<appActions::ShowOverlay, CDesc, Action<>>();
}

// The functions the builders' actions call when they run, with the
// builders' arguments bound: each makes the description and returns the
// action that dispatches it.

Action<> showInput(const UIString& prompt, const int& fieldWidth, const int& maxLength,
                   const std::string& initialText, const Action<std::string>& onOk, const TextValidator& validator)
{
    const Action<> hide = hideOverlay();
    InputOverlay overlay;
    overlay.prompt = prompt;
    overlay.initialText = initialText;
    overlay.fieldWidth = fieldWidth;
    overlay.maxLength = maxLength;
    // The hide takes no text: it gets the arguments less the last.
    overlay.onOk = chainActionsDropLast(hide, onOk);
    // Cancelling only hides, so onOk never runs and the typed text is dropped.
    overlay.onCancel = hide;
    overlay.validator = validator;
    // The empty braces are an empty kept action: only a notification keeps one.
    return bindShowOverlay(showOverlay(), overlay, {});
}

Action<> showConfirm(const UIString& message, const UIString& confirmLabel, const Action<>& onConfirm)
{
    return bindShowOverlay(showOverlay(), confirmOverlayContent(message, confirmLabel, hideOverlay(), onConfirm),
                           {});
}

Action<> showChoice(const UIString& prompt, const std::vector<UIString>& choices, const Action<int>& onChoice)
{
    return bindShowOverlay(showOverlay(), choiceOverlayContent(prompt, choices, hideOverlay(), onChoice), {});
}

Action<> showNotification(const NotificationOverlay::Type& type, const UIString& message,
                          const Action<>& onDismiss)
{
    // One sequence serves as both the button's action and the kept one, so either route runs the
    // caller's action and then hides.
    const Action<> dismiss = Action<>::sequence(onDismiss, hideOverlay());
    NotificationOverlay overlay;
    overlay.type = type;
    overlay.message = message;
    overlay.onDismiss = dismiss;
    return bindShowOverlay(showOverlay(), overlay, dismiss);
}
} // namespace

Action<> makeInputOverlayAction(const UIString& prompt, int fieldWidth, int maxLength,
                                const std::string& initialText, const Action<std::string>& onOk,
                                TextValidator validator)
{
    // The bound values must follow showInput's parameter order. A plain function pointer can be
    // compared for equality, which a lambda cannot, so equal arguments can give equal actions.
    return Action<>::fromFunction(&showInput, prompt, fieldWidth, maxLength, initialText, onOk, validator);
}

Action<> makeConfirmOverlayAction(const UIString& message, const UIString& confirmLabel, const Action<>& onConfirm)
{
    return Action<>::fromFunction(&showConfirm, message, confirmLabel, onConfirm);
}

Action<> makeChoiceOverlayAction(const UIString& prompt, const std::vector<UIString>& choices,
                                 const Action<int>& onChoice)
{
    return Action<>::fromFunction(&showChoice, prompt, choices, onChoice);
}

Action<> makeNotificationOverlayAction(NotificationOverlay::Type type, const UIString& message,
                                       const Action<>& onDismiss)
{
    return Action<>::fromFunction(&showNotification, type, message, onDismiss);
}

Action<> makeOpenLinkAction(const std::string& url)
{
    // There is no content to build here, so the url is bound straight to the record's maker.
    return Action<>::bindArgs(makeAppAction<appActions::OpenExternalBrowserLink, std::string>(), url);
}

Action<> bindShowOverlay(const Action<CDesc, Action<>>& showOverlayMaker, const CDesc& content,
                         const Action<>& kept)
{
    // Binding both arguments leaves none open, which turns the two-argument maker into an
    // Action<>.
    return Action<>::bindArgs(showOverlayMaker, content, kept);
}

} // namespace ui

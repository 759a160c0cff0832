#pragma once

// What the modal overlay of the main window shows: a text prompt
// (InputOverlay), a notification (NotificationOverlay), and the contents of a
// confirmation and of a choice between a few answers. They fill whatever area
// the overlay layer gives them; the panel around them, the dimming and the
// blocking of the window below belong to that layer.
//
// None of them closes itself: every way out is an Action that the builders of
// overlayBuilders.h put into the props, which dispatches the hide and the
// caller's action in the order the builder chose.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ui
{

// Decides whether a prompt's text may be confirmed. It is called on every
// render of the prompt and on Return, so it must be a pure function of the
// text. A null validator accepts every text.
using TextValidator = bool (*)(const std::string& text);

// A question above a one-line text field, with "Cancel" and "OK" below.
struct InputOverlay
{
    ComponentKey key;
    LayoutProps layout;
    UIString prompt;
    std::string initialText; // shown until the user first edits the field
    std::int32_t fieldWidth = 0;
    std::int32_t maxLength = 0; // characters; 0: no limit
    Action<std::string> onOk;   // with the text; already closes the overlay
    Action<> onCancel;
    TextValidator validator = nullptr;
    UIString confirmLabel = UIString("OK"); // the button that runs onOk

    // What the user typed. Once edited, the field shows the typed text even
    // when it is empty: a cleared field must not fall back to initialText.
    // Not comparable (a render never needs to compare two of them) and not
    // saved with the UI state.
    struct State
    {
        bool hasEdited = false;
        std::string text;

        static State withEdited(const State& state, const bool& edited);
        static State withText(const State& state, const std::string& text);
    };

    // The text the field shows for this state.
    std::string shownText(const State& state) const;
    // True when the text may be confirmed.
    bool accepts(const std::string& text) const;

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const InputOverlay&, const InputOverlay&) = default;
};

// A titled message with an icon and a "Dismiss" button.
struct NotificationOverlay
{
    // Stored as a plain 32-bit number: any value may arrive, and every value
    // that is not Warning or Error shows as Info.
    enum class Type : std::int32_t
    {
        Info = 0,
        Warning = 1,
        Error = 2,
    };

    ComponentKey key;
    LayoutProps layout;
    Type type = Type::Info;
    UIString message;
    Action<> onDismiss; // the caller's dismiss action, then the hide

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const NotificationOverlay&, const NotificationOverlay&) = default;
};

// The title and icon resource a notification of this type shows.
struct NotificationStyle
{
    const char* title;
    const char* icon;
};
NotificationStyle notificationStyle(NotificationOverlay::Type type);

// The contents of a confirmation and of a choice. Every button closes the
// overlay first (`hide`) and only then runs the caller's action, so that
// action may open the next overlay without the first one's hide closing it.

// A message with "Cancel" and a confirming button labelled `confirmLabel`
// (then `onConfirm`).
CDesc confirmOverlayContent(const UIString& message, const UIString& confirmLabel, const Action<>& hide,
                            const Action<>& onConfirm);

// A prompt with "Cancel" first, then one button per choice in list order; the
// button of entry i runs `onChoice` with i.
CDesc choiceOverlayContent(const UIString& prompt, const std::vector<UIString>& choices, const Action<>& hide,
                           const Action<int>& onChoice);

} // namespace ui

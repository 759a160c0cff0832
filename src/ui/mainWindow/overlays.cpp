/*
 * Builds the contents of the overlays as component descriptions, with shared helpers for the
 * message label, the buttons and the column that stacks them. InputOverlay is the stateful one:
 * edits go into its State through mutations, and the next render reads them back through shownText
 * to fill the field and the confirm button. The notification draws purely from its props.
 * InputOverlay and NotificationOverlay run the actions they are given unchanged, while the
 * confirmation and choice builders put the hide in front of the caller's action themselves.
 */
#include "ui/mainWindow/overlays.h"

#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/formComposites.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/mainWindow/actionChains.h"

#include <utility>

namespace ui
{

namespace
{
namespace decl = declarative;

constexpr std::uint32_t white = 0xffffffff;
constexpr std::int32_t contentSpacing = 20;
constexpr std::int32_t messageFontSize = 14;
constexpr std::int32_t titleFontSize = 20;
constexpr std::int32_t iconSize = 36;
decl::MultiLineLabel messageLabel(const UIString& text)
{
    decl::MultiLineLabel label;
    label.maxLines = 0;
    label.text = text;
    label.font = decl::FontSpec{UIString(), messageFontSize, 0};
    label.justification = Alignment::topLeft;
    label.colour = white;
    return label;
}

decl::Button button(const UIString& text, const Action<>& onClick, bool enabled = true)
{
    decl::Button made;
    made.text = text;
    made.onClick = onClick;
    made.enabled = enabled;
    return made;
}

// The row of buttons under a message: as wide as its buttons, centred.
decl::HBox buttonRow(std::vector<CDesc> buttons)
{
    decl::HBox row;
    row.layout.width = LayoutSize::Intrinsic{};
    row.spacing = contentSpacing;
    row.children = std::move(buttons);
    return row;
}

decl::VBox column(std::vector<CDesc> children)
{
    decl::VBox box;
    box.spacing = contentSpacing;
    box.children = std::move(children);
    return box;
}

// Fixes the index now, so the result takes no argument and fits a button's onClick.
Action<> choose(const Action<int>& onChoice, int index)
{
    return Action<>::bindArgs(onChoice, index);
}

// The field's Return: confirms only text the validator accepts; other text
// gives the empty action, so Return does nothing.
Action<> returnAction(const TextValidator& validator, const Action<std::string>& onOk, const std::string& text)
{
    // The null test must come first, since the validator is a plain function pointer. This is the
    // same rule as InputOverlay::accepts; if the two differed, Return and the confirm button would
    // disagree about the same text.
    if (validator == nullptr || validator(text))
        return Action<>::bindArgs(onOk, text);
    return {};
}
} // namespace

InputOverlay::State InputOverlay::State::withEdited(const State& state, const bool& edited)
{
    // Changes a copy and leaves the text alone, so the two mutations can run one after the other
    // without losing each other's field.
    State next = state;
    next.hasEdited = edited;
    return next;
}

InputOverlay::State InputOverlay::State::withText(const State& state, const std::string& text)
{
    // Leaves hasEdited as it was: the stored text shows only once withEdited has set the flag.
    State next = state;
    next.text = text;
    return next;
}

std::string InputOverlay::shownText(const State& state) const
{
    // The flag tells a cleared field from an untouched one. With initialText "Lead", an untouched
    // field shows "Lead"; after the user deletes it, hasEdited is true and text is "", so the
    // field stays empty.
    return state.hasEdited ? state.text : initialText;
}

bool InputOverlay::accepts(const std::string& text) const
{
    return validator == nullptr || validator(text);
}

CDesc InputOverlay::render(RenderContext<State>& context) const
{
    // Taken once, so the field, the text bound to the confirm button and the button's enabled flag
    // agree within a render. For an untouched field that is initialText, which can be confirmed
    // without typing.
    const std::string shown = shownText(context.state);

    decl::MultiLineLabel question = messageLabel(prompt);

    decl::InputField field;
    field.layout.width = fieldWidth;
    field.text = shown;
    field.multiLine = false;
    field.updateMode = 1;
    field.maxLength = maxLength;
    // Every change first marks the field as edited (without the text), then stores the text.
    field.onChange =
        chainActionsDropLast(Action<>::bindArgs(context.mutation(&State::withEdited), true),
                             context.mutation(&State::withText));
    // The validator and onOk are fixed here and the field supplies the text on Return, so
    // returnAction judges that text and not the `shown` of this render.
    field.onReturn = Action<std::string>::fromFunction(&returnAction, validator, onOk);
    field.editable = true;

    std::vector<CDesc> buttons;
    buttons.emplace_back(button("Cancel", onCancel));
    buttons.emplace_back(button(confirmLabel, Action<>::bindArgs(onOk, shown), accepts(shown)));

    return column({std::move(question), std::move(field), buttonRow(std::move(buttons))});
}

NotificationStyle notificationStyle(NotificationOverlay::Type type)
{
    switch (type)
    {
    case NotificationOverlay::Type::Warning:
        return {"Warning", "icons/alert-icon-filled.svg"};
    case NotificationOverlay::Type::Error:
        return {"Error", "icons/alert-circle-filled.svg"};
    case NotificationOverlay::Type::Info:
        // Info shares the return below the switch with numbers that have no case, such as 7.
        break;
    }
    return {"Info", "icons/info-circle-filled.svg"};
}

CDesc NotificationOverlay::render(RenderContext<void>&) const
{
    const NotificationStyle style = notificationStyle(type);

    decl::Icon icon;
    icon.layout.width = iconSize;
    icon.layout.height = iconSize;
    icon.resource = style.icon;
    icon.scale = 1.0;
    icon.colour = white;

    decl::Label title;
    title.text = style.title;
    title.font = decl::FontSpec{UIString(), titleFontSize, 0};
    title.justification = Alignment::centred;
    title.colour = white;

    decl::HBox header;
    header.layout.width = LayoutSize::Intrinsic{};
    header.spacing = contentSpacing;
    header.children = {std::move(icon), std::move(title)};

    // No hide is added here, unlike in confirmOverlayContent, so onDismiss must already contain
    // it.
    decl::Button dismiss = button("Dismiss", onDismiss);
    dismiss.layout.width = LayoutSize::Intrinsic{};

    return column({std::move(header), messageLabel(message), std::move(dismiss)});
}

CDesc confirmOverlayContent(const UIString& message, const UIString& confirmLabel, const Action<>& hide,
                            const Action<>& onConfirm)
{
    std::vector<CDesc> buttons;
    buttons.emplace_back(button("Cancel", hide));
    buttons.emplace_back(button(confirmLabel, Action<>::sequence(hide, onConfirm)));
    return column({messageLabel(message), buttonRow(std::move(buttons))});
}

CDesc choiceOverlayContent(const UIString& prompt, const std::vector<UIString>& choices, const Action<>& hide,
                           const Action<int>& onChoice)
{
    std::vector<CDesc> buttons;
    // One more than the choices, for "Cancel".
    buttons.reserve(choices.size() + 1);
    buttons.emplace_back(button("Cancel", hide));
    // The index counts choices, not buttons: for two choices the row is Cancel, 0, 1, so the third
    // button sends 1. An empty list leaves "Cancel" alone.
    for (std::size_t i = 0; i < choices.size(); ++i)
        buttons.emplace_back(
            button(choices[i], Action<>::sequence(hide, choose(onChoice, static_cast<int>(i)))));
    return column({messageLabel(prompt), buttonRow(std::move(buttons))});
}

} // namespace ui

#include "ui/mainWindow/buttonsAndLogin.h"

#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/popupDialog.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/textNatives.h"

namespace
{
namespace decl = ui::declarative;

constexpr std::uint32_t enabledText = 0xffcccccc;
constexpr std::uint32_t disabledText = 0xff555555;

decl::Label textLabel(const UIString& text, std::uint32_t colour)
{
    decl::Label label;
    label.text = text;
    label.font.size = 16;
    label.colour = colour;
    return label;
}

const char* loginStateText(UserManager::LoginState state)
{
    switch (state)
    {
    case UserManager::LoginState::LoggedOut:
        return "Logged out";
    case UserManager::LoginState::LoggingIn:
        return "Logging in";
    case UserManager::LoginState::LoggedIn:
        return "Logged in";
    case UserManager::LoginState::LoginFailed:
        return "Login failed";
    }
    return "Logged out";
}
} // namespace

ToolbarButton::State ToolbarButton::State::withPressed(const State& state, const bool& pressed)
{
    State next = state;
    next.pressed = pressed;
    return next;
}

std::uint32_t ToolbarButton::stateColour(bool enabled, bool pressed)
{
    if (!enabled)
        return decl::interpolateColour(baseColour, 0xff000000, 0.5f);
    return pressed ? decl::interpolateColour(baseColour, 0xffffffff, 0.3f) : baseColour;
}

CDesc ToolbarButton::render(RenderContext<State>& context) const
{
    const std::uint32_t colour = stateColour(enabled, context.state.pressed);

    // A disabled button ignores the pointer and keeps the pressed flag it had.
    decl::InputArea area;
    if (enabled)
    {
        const Action<bool> setPressed = context.mutation(&State::withPressed);
        area.onMouseDown = Action<>::bindArgs(setPressed, true);
        // The release runs onClick only when this render saw the press: a
        // release that overtakes the press's render only clears the flag.
        area.onMouseUp = Action<>::sequence(context.state.pressed ? onClick : Action<>(),
                                            Action<>::bindArgs(setPressed, false));
    }

    // Icon and label sit together at the button's centre. The row takes its
    // content's size: a label that grew would push the icon to the button's
    // left edge and make the button claim spare width in its bar.
    decl::HBox row;
    row.layout.width = LayoutSize::Intrinsic{};
    row.layout.height = LayoutSize::Intrinsic{};
    row.spacing = 8;
    if (icon)
    {
        decl::Icon glyph;
        glyph.layout.width = LayoutSize::Intrinsic{};
        glyph.layout.height = LayoutSize::Intrinsic{};
        glyph.resource = *icon;
        glyph.scale = iconScale;
        glyph.colour = iconColour.value_or(colour);
        row.children.emplace_back(std::move(glyph));
    }
    // An icon-only button (the window buttons) has no empty label beside its
    // icon, whose spacing would shift the icon off the centre.
    if (!icon || !text.view().empty())
    {
        decl::Label label;
        label.text = text;
        label.font = decl::FontSpec{UIString(), 16, 0};
        label.justification = Alignment::centred;
        label.colour = colour;
        row.children.emplace_back(std::move(label));
    }

    decl::Stack button;
    button.children = {CDesc(std::move(area)), CDesc(std::move(row))};
    return button;
}

CDesc MenuButton::render(RenderContext<void>& context) const
{
    const Trigger<> show = context.makeTrigger<>("show");

    decl::PopupItems entries;
    for (const Item& item : items)
        entries = entries.push_back(decl::PopupItem{ComparableAny(item.action), item.text});

    decl::Popup popup;
    popup.anchor = 0; // below the button and at least as wide
    popup.items = std::move(entries);
    popup.trigger = show.state;
    // The chosen value is the entry's own action: handed on as it is, the
    // callable receives it as an Action<> and returns it to be run.
    popup.onSelect = Action<ComparableAny>(
        actionDetail::FromStorage{},
        ActionBase::Storage(std::in_place_index<5>, ActionBase::ActionCallback{TypeErasedFunction(&chosenMenuEntry)}));

    ToolbarButton button;
    button.icon = icon;
    button.iconScale = 1.0;
    button.text = text;
    button.onClick = show.fire;
    button.enabled = enabled;

    decl::Stack stack;
    stack.children = {CDesc(std::move(popup)), CDesc(std::move(button))};
    return stack;
}

Action<> chosenMenuEntry(Action<> entry)
{
    return entry;
}

LoginPanel::State LoginPanel::State::withDebugServer(const State& state, const std::string& text)
{
    State next = state;
    next.debugServer = text;
    return next;
}

LoginPanel::State LoginPanel::State::withUserName(const State& state, const std::string& text)
{
    State next = state;
    next.userName = text;
    return next;
}

LoginPanel::State LoginPanel::State::withPassword(const State& state, const std::string& text)
{
    State next = state;
    next.password = text;
    return next;
}

LoginPanel::State LoginPanel::State::withSubmitRequested(const State& state)
{
    State next = state;
    next.submitRequested = true;
    return next;
}

CDesc LoginPanel::render(RenderContext<State>&) const
{
    decl::Label title = textLabel(UIString("Log in"), 0xffffffff);
    title.layout = LayoutProps::at(0, 0, 240, 30);
    decl::Label state = textLabel(UIString(std::string(loginStateText(status.state))), enabledText);
    state.layout = LayoutProps::at(0, 0, 240, 30);
    decl::VBox column;
    column.layout.width = LayoutSize::Intrinsic{};
    column.layout.height = LayoutSize::Intrinsic{};
    column.spacing = 8;
    column.children = {CDesc(std::move(title)), CDesc(std::move(state))};
    return column;
}

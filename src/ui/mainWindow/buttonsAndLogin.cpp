#include "ui/mainWindow/buttonsAndLogin.h"

#include "ui/core/component/layoutContainers.h"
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

CDesc ToolbarButton::render(RenderContext<State>&) const
{
    // The text, and the click while the button is enabled.
    decl::InputArea area;
    if (enabled)
        area.onMouseDown = onClick;
    decl::Stack button;
    button.children = {CDesc(std::move(area)), CDesc(textLabel(text, enabled ? enabledText : disabledText))};
    return button;
}

CDesc MenuButton::render(RenderContext<void>&) const
{
    return textLabel(text, enabled ? enabledText : disabledText);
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

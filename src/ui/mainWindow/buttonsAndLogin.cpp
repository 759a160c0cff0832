#include "ui/mainWindow/buttonsAndLogin.h"

#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/popupDialog.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/component/formComposites.h"
#include "ui/appActions/appActions.h"
#include "ui/mainWindow/overlayBuilders.h"
#include "ui/mainWindow/siteOrigin.h"

#include <string>
#include <utility>

namespace
{
namespace decl = ui::declarative;

// The web site's address as its button names it: without the scheme.
std::string siteLinkText()
{
    const std::string& origin = ui::siteOrigin();
    const auto scheme = origin.find("://");
    return scheme == std::string::npos ? origin : origin.substr(scheme + 3);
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

LoginPanel::State LoginPanel::State::withSubmitRequested(const State& state, const std::uint32_t& seenSent)
{
    State next = state;
    next.submitRequested = next.submitRequested || seenSent == state.sent;
    return next;
}

CDesc LoginPanel::render(RenderContext<State>& context) const
{
    const State& state = context.state;
    const Action<std::string> setUserName = context.mutation(&State::withUserName);
    const Action<std::string> setPassword = context.mutation(&State::withPassword);
    const bool loggingIn = status.state == UserManager::LoginState::LoggingIn;

    // A click or Return only raises the flag; the render that follows sends
    // the texts it sees, once. The flag is lowered, and the count raised, in
    // the live state itself: a state change would cost a render of its own
    // and could be overtaken by another request. While a log-in runs the
    // button is disabled, and a request that slipped in is dropped the same way.
    if (state.submitRequested)
    {
        State& live = const_cast<State&>(state);
        live.submitRequested = false;
        ++live.sent;
        if (!loggingIn)
            dispatchAction(context.context,
                           Action<>::bindArgs(makeAppAction<appActions::LogIn, std::string, std::string,
                                                            std::string, Action<LibraryPath>>(),
                                              state.userName, state.password, state.debugServer, onLoggedIn));
    }
    // Built after the count above: they ask for the next record.
    const Action<> requestSubmit = Action<>::bindArgs(context.mutation(&State::withSubmitRequested), state.sent);
    const Action<std::string> submitOnReturn = Action<std::string>::dropArgs<0, 1>(requestSubmit);

    const auto label = [](std::string text, std::int32_t size, std::int32_t style, std::int32_t justification,
                          std::uint32_t colour)
    {
        decl::Label made;
        made.text = UIString(std::move(text));
        made.font = decl::FontSpec{UIString(), size, style};
        made.justification = justification;
        made.colour = colour;
        return made;
    };
    const auto rowOf20 = [](decl::Label made)
    {
        made.layout.height = 20;
        return CDesc(std::move(made));
    };
    const auto spacer = [](std::int32_t height)
    {
        decl::Spacer gap;
        gap.layout.height = height;
        return CDesc(gap);
    };

    decl::InputField userField;
    userField.layout.width = 200;
    userField.text = state.userName;
    userField.updateMode = 0;
    userField.maxLength = maxFieldLength;
    userField.onChange = setUserName;
    userField.onReturn = submitOnReturn;

    decl::PasswordField passwordField;
    passwordField.layout.width = 200;
    passwordField.text = state.password;
    passwordField.maxLength = maxFieldLength;
    passwordField.onChange = setPassword;
    passwordField.onReturn = submitOnReturn;

    decl::Grid form;
    form.layout.width = LayoutSize::Intrinsic{};
    form.spacing = 20;
    form.columns = 2;
    form.children = {CDesc(label("Username or EMail:", 14, 0, Alignment::centredRight, 0xffffffff)),
                     CDesc(std::move(userField)),
                     CDesc(label("Password:", 14, 0, Alignment::centredRight, 0xffffffff)),
                     CDesc(std::move(passwordField))};

    decl::Button logInButton;
    logInButton.layout.width = LayoutSize::Intrinsic{};
    logInButton.icon = UIString("icons/circle-arrow-right-filled.svg");
    logInButton.text = UIString("Log In");
    logInButton.onClick = requestSubmit;
    logInButton.enabled = !loggingIn;

    decl::Button siteButton;
    siteButton.layout.width = LayoutSize::Intrinsic{};
    siteButton.text = UIString(siteLinkText());
    siteButton.onClick = ui::makeOpenLinkAction(ui::siteOrigin());

    decl::VBox panel;
    panel.spacing = 20;
    panel.children.push_back(label("Log in with your Gravelume account:", 20, 0, Alignment::centred, 0xffffffff));
    panel.children.push_back(spacer(20));
    panel.children.emplace_back(std::move(form));
    switch (status.state)
    {
    case UserManager::LoginState::LoginFailed:
        panel.children.push_back(rowOf20(label(status.loginError.value_or("Login Failed"), 14, 4,
                                               Alignment::centred, failureColour)));
        if (status.loginErrorDetail.has_value())
            panel.children.push_back(rowOf20(label("More information: " + *status.loginErrorDetail, 10, 0,
                                                   Alignment::centred, failureDetailColour)));
        break;
    case UserManager::LoginState::LoggingIn:
    {
        decl::Spinner spinner;
        spinner.layout.width = 20;
        spinner.layout.height = 20;
        spinner.tailColour = 0xbb444444;
        spinner.headColour = 0xbb888888;
        spinner.spokes = 12;
        spinner.innerRadius = 0.45f;
        spinner.outerRadius = 0.95f;
        spinner.spokeHalfWidth = 0.1f;
        spinner.intervalMs = 100;
        decl::HBox progress;
        progress.layout.width = LayoutSize::Intrinsic{};
        progress.spacing = 10;
        progress.children = {CDesc(spinner),
                             rowOf20(label("Logging in...", 14, 2, Alignment::centred, 0xffcccccc))};
        panel.children.emplace_back(std::move(progress));
        break;
    }
    default:
        panel.children.push_back(spacer(20));
        break;
    }
    panel.children.emplace_back(std::move(logInButton));
    panel.children.push_back(spacer(60));
    panel.children.push_back(rowOf20(
        label("Don't have an account, or need to reset your password?", 14, 0, Alignment::centred, 0xffffffff)));
    panel.children.emplace_back(std::move(siteButton));
    return panel;
}

#pragma once

// The main window's own small composites: the toolbar button, the menu button
// and the login panel.
//
// The login panel is the form shown while nobody is logged in: user name,
// password, the progress or failure of a log-in (from the user manager's
// status), the "Log In" button and a link to the web site. It sends one
// LogIn record per request, carrying onLoggedIn, which the log-in flow runs
// with the default preset's library path. The record's debug server is
// always empty: the panel has no field for it.
//
// A toolbar button draws its icon and text in one state colour: 0xff888888,
// lighter (0xffababab) while pressed, darker (0xff444444) when disabled; an
// icon colour of its own overrides the icon's. Its press protocol is the
// framework buttons': the press stores `pressed`, the render puts onClick
// into the release, and the release runs it and clears the flag.
//
// A menu button is a toolbar button that opens its entries in a menu below
// itself, at least as wide; the chosen entry's action runs.

#include "core/persistent.h"
#include "services/account/userManager.h"
#include "services/library/libraryPath.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <optional>
#include <string>

struct ToolbarButton
{
    ComponentKey key;
    LayoutProps layout;
    std::optional<UIString> icon; // resource name; absent: no icon
    double iconScale = 1.0;
    std::optional<std::uint32_t> iconColour; // absent: the button's state colour
    UIString text;
    Action<> onClick;
    bool enabled = true;

    // Whether the pointer holds the button down. Never compared: a change of
    // it always re-renders the button.
    struct State
    {
        bool pressed = false;
        static State withPressed(const State& state, const bool& pressed);
    };

    static constexpr std::uint32_t baseColour = 0xff888888;
    static std::uint32_t stateColour(bool enabled, bool pressed);

    CDesc render(RenderContext<State>& context) const;
    // A NaN scale is unequal to itself, so such a button is updated on every
    // render of its parent; that is the floating-point rule, kept on purpose.
    friend bool operator==(const ToolbarButton&, const ToolbarButton&) = default;
};

struct MenuButton
{
    struct Item
    {
        Action<> action;
        UIString text;
        friend bool operator==(const Item&, const Item&) = default;
    };

    ComponentKey key;
    LayoutProps layout;
    std::optional<UIString> icon;
    UIString text;
    qdx::core::PersistentVector<Item> items; // in menu order
    bool enabled = true;

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const MenuButton&, const MenuButton&) = default;
};

// The callable a menu entry's choice runs through: the chosen entry's action
// itself, handed on as the event's only argument.
Action<> chosenMenuEntry(Action<> entry);

struct LoginPanel
{
    ComponentKey key;
    LayoutProps layout;
    UserManager::Status status;
    Action<LibraryPath> onLoggedIn; // carried into the log-in record

    // What the user types. Never compared and never saved: the password must
    // not reach the saved UI state.
    struct State
    {
        std::string debugServer;
        std::string userName;
        std::string password;
        bool submitRequested = false;
        // How many records the panel has sent. A request names the count its
        // render saw, and counts only while no record has been sent since:
        // every state change renders the panel at once, so two clicks that
        // reach the state together would otherwise send two records.
        std::uint32_t sent = 0;

        static State withDebugServer(const State& state, const std::string& text);
        static State withUserName(const State& state, const std::string& text);
        static State withPassword(const State& state, const std::string& text);
        static State withSubmitRequested(const State& state, const std::uint32_t& seenSent);
    };

    // Longest user name and password the fields take.
    static constexpr std::int32_t maxFieldLength = 200;
    static constexpr std::uint32_t failureColour = 0xffff5555;
    static constexpr std::uint32_t failureDetailColour = 0xffaa2222;

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const LoginPanel&, const LoginPanel&) = default;
};

#pragma once

// The composite primitives that every screen uses to be clicked and framed:
// a filled button, borderless text buttons, a panel with a title bar and a
// progress bar; and the two colour functions that shade them. None reaches a
// service: every effect is an Action the parent puts into the props.
//
// A button's press is its own State: the press stores pressed = true, the
// re-render puts onClick into the release, and the release runs it and
// stores false again. A release whose press no render has seen yet runs no
// onClick.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ui::declarative
{

// Channel by channel, in single precision with k = the float nearest 1/255:
// trunc(((to x k x t) + (from x k x (1 - t))) x 255), clamped to 0..255. The
// truncation can come out one step low: white half-way to black is 0x7f7f7f.
// `t` is not clamped; the channel clamp bounds the result.
std::uint32_t interpolateColour(std::uint32_t from, std::uint32_t to, float t);

// Toward white with the colour's own alpha.
std::uint32_t lightenColour(std::uint32_t colour, float t);

// The State of the three buttons.
struct PressState
{
    bool pressed = false;
    friend bool operator==(const PressState&, const PressState&) = default;
};

// The press protocol's input area for a button's State: enabled, a press
// stores pressed and the release runs onClick (if the press was rendered)
// then clears it; disabled, no Action at all.
template <typename State>
InputArea pressInputArea(const RenderContext<State>& context, bool enabled, const Action<>& onClick,
                         UIString tooltip)
{
    InputArea area;
    area.tooltip = std::move(tooltip);
    if (!enabled)
        return area;
    const Action<bool> setPressed = context.mutation(&State::setPressed);
    area.onMouseDown = Action<>::bindArgs(setPressed, true);
    area.onMouseUp = Action<>::sequence(context.state.pressed ? onClick : Action<>(),
                                        Action<>::bindArgs(setPressed, false));
    return area;
}

// A rounded filled button with an optional 16 x 16 icon left of its caption.
struct Button
{
    ComponentKey key;
    LayoutProps layout;
    std::optional<UIString> icon;
    UIString text;
    UIString tooltip;
    Action<> onClick;
    bool enabled = true;
    bool highlighted = false;

    struct State : PressState
    {
        static State setPressed(const State&, const bool& pressed) { return State{{pressed}}; }
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const Button&, const Button&) = default;
};

// A progress bar: a rounded track with a bar `progress` of its inner width.
struct ProgressBar
{
    ComponentKey key;
    LayoutProps layout;
    float progress = 0.0f;
    std::uint32_t borderColour = 0xffcccccc;
    std::uint32_t barColour = 0xff444466;
    std::uint32_t backgroundColour = 0xff222222;

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const ProgressBar&, const ProgressBar&) = default;
};

// The two children of a clickable row, for a Stack: the box over the input
// area, so a click on an empty part of the row reaches the area while
// buttons inside the box keep their own clicks.
std::vector<CDesc> hboxWithInputArea(HBox box, InputArea area);

} // namespace ui::declarative

namespace ui::appComponents
{

// A borderless button: an optional icon and a caption in one colour, which
// shows pressed (lighter), highlighted (lighter) and disabled (darker).
struct TextButton
{
    ComponentKey key;
    LayoutProps layout;
    std::optional<UIString> icon;
    double iconScale = 1.0;
    std::int32_t spacing = 0;
    UIString text; // empty: no label
    declarative::FontSpec font;
    std::uint32_t colour = 0xffcccccc;
    Action<> onClick;
    bool enabled = true;
    bool highlighted = false;

    struct State : declarative::PressState
    {
        static State setPressed(const State&, const bool& pressed) { return State{{pressed}}; }
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const TextButton&, const TextButton&) = default;
};

// The TextButton with its icon above the caption.
struct VerticalTextButton
{
    ComponentKey key;
    LayoutProps layout;
    std::optional<UIString> icon;
    double iconScale = 1.0;
    std::int32_t spacing = 0;
    UIString text;
    declarative::FontSpec font;
    std::uint32_t colour = 0xffcccccc;
    Action<> onClick;
    bool enabled = true;
    bool highlighted = false;

    struct State : declarative::PressState
    {
        static State setPressed(const State&, const bool& pressed) { return State{{pressed}}; }
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const VerticalTextButton&, const VerticalTextButton&) = default;
};

// A dark rounded panel with a title bar above its content. The title bar is
// there with an empty title too.
struct PanelWithHeader
{
    ComponentKey key;
    LayoutProps layout;
    UIString title;
    CDesc content;

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const PanelWithHeader&, const PanelWithHeader&) = default;
};

// The colour a TextButton draws in: darker toward black (alpha kept) when
// disabled, lighter when pressed or highlighted.
std::uint32_t textButtonColour(std::uint32_t colour, bool enabled, bool pressed, bool highlighted);

} // namespace ui::appComponents

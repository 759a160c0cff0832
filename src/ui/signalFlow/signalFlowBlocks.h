#pragma once

// The pieces the chain view draws its blocks with: the block square
// (SignalFlowBlockBase, also the face of the input and output blocks), a
// routed block with everything a user does to it (SignalFlowBlock: select,
// bypass, drag, drop onto, hover for its header), and the invisible drop
// target between and around blocks (SignalFlowDropTarget).
//
// None of them dispatches anything of its own making: every effect is an
// Action the view put into the props. Their states hold only pointer and drag
// feedback and are not saved.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/dragData.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <utility>
#include <vector>

// What a dragged block carries. Empty: its only meaning is "a block of the
// chain view, not a library item" (the view knows which block from its own
// state). Any two are equal, so drag data holding it can be compared.
struct SignalFlowBlockDragData
{
    friend bool operator==(const SignalFlowBlockDragData&, const SignalFlowBlockDragData&) { return true; }
};

// The block square: frame, tinted icon, short name, and the selection fill or
// the amp panel's outline. No state.
struct SignalFlowBlockBase
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t iconOffset = 0; // horizontal, px
    UIString label;
    std::uint32_t colour = 0xffffffff;
    UIString icon; // empty: no icon
    bool selected = false;
    bool outlined = false; // the block the amp panel shows

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const SignalFlowBlockBase&, const SignalFlowBlockBase&) = default;
};

struct SignalFlowBlock
{
    ComponentKey key;
    LayoutProps layout;
    UIString label;
    std::uint32_t colour = 0xffffffff;
    UIString icon;
    bool selected = false;
    bool outlined = false;
    bool enabled = true; // false: bypassed, drawn grey
    Action<> onPress;
    Action<> onDoubleClick;
    Action<> onDragStart;
    Action<> onDragEnd;
    Action<ui::declarative::DragData> onDrop;
    Action<> onDelete;
    Action<> onMenu;

    struct State
    {
        bool dragging = false; // this block is the source of a running drag
        bool dragOver = false; // a drag is over the block
        bool hovered = false;  // the pointer is over the block or its header

        static State setDragging(const State& state, const bool& value);
        static State setDragOver(const State& state, const bool& value);
        static State setHovered(const State& state, const bool& value);
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const SignalFlowBlock&, const SignalFlowBlock&) = default;
};

// An invisible area that lights up while something is dragged over it and
// hands what is dropped to onDrop.
struct SignalFlowDropTarget
{
    ComponentKey key;
    LayoutProps layout;
    Action<ui::declarative::DragData> onDrop;

    struct State
    {
        bool dragOver = false;

        static State setDragOver(const State& state, const bool& value);
        friend bool operator==(const State&, const State&) = default;
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const SignalFlowDropTarget&, const SignalFlowDropTarget&) = default;
};

// A block's drag action: past the framework's drag threshold, the action that
// fires the block's "beginDrag" trigger (`fire`) with a SignalFlowBlockDragData
// and no files; within it, nothing.
Action<> dragThresholdAction(const Action<ui::declarative::DragData>& fire, const std::pair<int, int>& offset);

// Appends the hovered block's header buttons (delete, menu) to `row`. The
// buttons are not built yet: it appends nothing.
void blockHeaderButtons(std::vector<CDesc>& row, bool hovered, const Action<bool>& setHovered,
                        const Action<>& onDelete, const Action<>& onMenu);

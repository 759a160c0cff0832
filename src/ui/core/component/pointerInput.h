#pragma once

// Props of the invisible natives that turn pointer input into Actions:
// components never handle the pointer themselves. Each Action runs with
// dispatchAction on the native's own context; an empty Action does nothing,
// so a render sets only the events it wants.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/dragData.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/component/uiString.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace ui::declarative
{

// Mouse cursors of an input area; any other value shows the normal arrow.
struct Cursor
{
    enum : std::int32_t
    {
        normal = 0,
        pointingHand = 1,
        draggingHand = 2,
    };
};

// A transparent rectangle that reports presses, releases, double clicks,
// entering, leaving and pointer drags, is a drop target for every drag (from
// inside the program and files from outside), shows a tooltip and sets the
// mouse cursor. Wheel events pass on to its parents.
struct InputArea
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t cursor = Cursor::normal;
    UIString tooltip; // empty for none
    Action<> onMouseDown;      // any button but the right one
    Action<> onDoubleClick;
    Action<> onRightMouseDown;
    Action<> onMouseUp;        // any button, the right one included
    Action<> onMouseEnter;
    Action<> onMouseExit;
    Action<std::pair<int, int>> onMouseDrag; // (dx, dy) from the press, rounded to whole pixels
    Action<DragData> onDragEnter;
    Action<DragData> onDragExit; // left without being dropped
    Action<DragData> onDrop;
    // Takes the keyboard focus when first shown (unless something beside it
    // in its parent already holds it), takes it back from anything outside
    // its parent in the same window that gets it meanwhile, swallows every
    // key, and hands the focus back to its last holder once it is gone: what
    // lies below a modal layer gets no keys.
    bool holdsKeyboardFocus = false;
    friend bool operator==(const InputArea&, const InputArea&) = default;
};

// Shows its child and, whenever its trigger fires (while the pointer is being
// dragged), starts a platform drag carrying the fired DragData. onDragEnd runs
// once for every drag that started: when it ends, dropped or not, or when the
// source is destroyed while still dragging.
struct DragSource
{
    ComponentKey key;
    LayoutProps layout;
    CDesc child;
    std::shared_ptr<TriggerState<DragData>> trigger; // may be empty; compared by pointer
    Action<> onDragStart;
    Action<> onDragEnd;
    friend bool operator==(const DragSource&, const DragSource&) = default;
};

// Draws nothing. onVisible runs the first time the native is actually painted
// (visible, with a size, inside every clipping ancestor); onChanged runs at
// once whenever a differing Action arrives (so a non-empty one at creation);
// onRemoved runs at destruction, only when onVisible has run.
struct VisibilityTrigger
{
    ComponentKey key;
    LayoutProps layout;
    Action<> onVisible;
    Action<> onChanged;
    Action<> onRemoved;
    friend bool operator==(const VisibilityTrigger&, const VisibilityTrigger&) = default;
};

// A rectangle by which the user drags the whole top-level window.
struct WindowDragHandle
{
    ComponentKey key;
    LayoutProps layout;
    friend bool operator==(const WindowDragHandle&, const WindowDragHandle&) = default;
};

} // namespace ui::declarative

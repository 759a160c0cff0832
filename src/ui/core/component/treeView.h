#pragma once

// A hierarchy shown as an ordered column of rows. The tree view knows no
// hierarchy: the caller walks its own tree, builds one description per
// visible row (indentation, caret, icon and text inside the row) and hands
// over the flat list. Rows are the keyed children of one column, so a row
// with a stable key keeps its native and its state when rows are inserted or
// removed above it.
//
// Rows start drags themselves, with the framework's primitives: a trigger in
// their "beginDrag" slot, a DragSource listening to it around their content,
// and an InputArea whose onMouseDrag is rowDragAction: the trigger fires once
// the pointer is more than 9 pixels away along either axis.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/dragData.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"

#include <utility>
#include <vector>

namespace ui::declarative
{

struct TreeView
{
    ComponentKey key;
    LayoutProps layout;
    std::vector<CDesc> rows; // top to bottom

    // A column of the rows; reads nothing from its context.
    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const TreeView&, const TreeView&) = default;
};

// The slot of a draggable composite's drag trigger.
inline constexpr char beginDragSlot[] = "beginDrag";

// The pointer's larger distance along one axis exceeds the threshold of 9
// pixels; the straight-line distance does not count.
bool isPastDragThreshold(const std::pair<int, int>& offset);

// The Action a drag event runs: nothing within the threshold, beyond it
// `fire` with the payload and no files.
Action<> beginDragPastThreshold(const Action<DragData>& fire, const ComparableAny& payload,
                                const std::pair<int, int>& offset);

// An input area's onMouseDrag that fires the row's trigger with `payload`.
Action<std::pair<int, int>> rowDragAction(const Trigger<DragData>& trigger, const ComparableAny& payload);

} // namespace ui::declarative

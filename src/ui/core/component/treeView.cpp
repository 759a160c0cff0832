#include "ui/core/component/treeView.h"

#include "ui/core/component/layoutContainers.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace ui::declarative
{

CDesc TreeView::render(RenderContext<void>&) const
{
    // Always one unkeyed column: the composite keeps a single box native and
    // only its children are reconciled from render to render.
    VBox column;
    column.spacing = 0;
    column.fixed = false;
    column.children = rows;
    return column;
}

bool isPastDragThreshold(const std::pair<int, int>& offset)
{
    // In 64 bits: the magnitude of INT_MIN does not fit an int.
    const std::int64_t dx = std::llabs(offset.first), dy = std::llabs(offset.second);
    return std::max(dx, dy) > 9;
}

Action<> beginDragPastThreshold(const Action<DragData>& fire, const ComparableAny& payload,
                                const std::pair<int, int>& offset)
{
    if (!isPastDragThreshold(offset))
        return {};
    return Action<>::bindArgs(fire, DragData{payload, {}});
}

Action<std::pair<int, int>> rowDragAction(const Trigger<DragData>& trigger, const ComparableAny& payload)
{
    return Action<std::pair<int, int>>::fromFunction(&beginDragPastThreshold, trigger.fire, payload);
}

} // namespace ui::declarative

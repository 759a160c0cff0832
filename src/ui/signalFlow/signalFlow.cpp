/*
 * Draws one chain as a row: the input block, the routing's entries and the output block, with a
 * drop cell before each entry and another after the last. SignalFlow::render makes a Cells for a
 * single call, which walks the routing, recursing into parallel entries, and extends a cursor path
 * that tells each drop cell its place. The dragged slot in the view's state decides what drops
 * mean: while it is set they move or swap that block, otherwise they add or load a library item.
 * That choice is made while rendering, whereas libraryDrop and blockDrop inspect the payload when
 * the drop happens.
 */
#include "ui/signalFlow/signalFlow.h"

#include "core/logging.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/signalFlow/blockTypeInfo.h"
#include "ui/signalFlow/libraryDragPayloads.h"
#include "ui/signalFlow/signalFlowBlocks.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ui
{

namespace
{
namespace decl = ui::declarative;
using decl::DragData;
using qdx::core::UUID;
using signalFlow::Cursor;
using signalFlow::CursorPath;

// Both are opaque ARGB greys. wireGrey also tints the corner images, so the bends and the straight
// wires change colour together.
constexpr std::uint32_t wireGrey = 0xff666666, selectedDiamond = 0xffaaaaaa;
constexpr std::int32_t belowBlocks = -1; // drop targets lie under blocks and wires

// A library row or search result dropped at `cursor` becomes a new block
// there; anything else (files, other payloads) does nothing.
Action<> libraryDrop(const Cursor& cursor, const DragData& drag)
{
    // The pointer form of any_cast gives null for another payload type instead of throwing, so the
    // kinds can be tried in turn. A block dragged out of a chain view matches neither and ends at
    // the empty action.
    const auto add = makeAppAction<appActions::AddSignalFlowBlock, UUID, Cursor>();
    if (const auto* row = std::any_cast<LibraryDragData>(&drag.data.value))
        return Action<>::bindArgs(add, row->revision, cursor);
    if (const auto* result = std::any_cast<SearchResultDragData>(&drag.data.value))
        return Action<>::bindArgs(add, result->revision, cursor);
    return {};
}

// A library row or search result dropped on the block in `slot` is loaded
// into it; anything else does nothing.
Action<> blockDrop(const UUID& slot, const DragData& drag)
{
    // The slot is bound first and the revision second; both are UUIDs, so the compiler would not
    // notice them swapped.
    const auto load = makeAppAction<appActions::LoadLibraryItem, UUID, UUID, std::optional<LibraryPath>>();
    if (const auto* row = std::any_cast<LibraryDragData>(&drag.data.value))
        return Action<>::bindArgs(load, slot, row->revision, std::optional<LibraryPath>(row->path));
    // A search result carries no library path, so the last argument is an empty optional.
    if (const auto* result = std::any_cast<SearchResultDragData>(&drag.data.value))
        return Action<>::bindArgs(load, slot, result->revision, std::optional<LibraryPath>());
    return {};
}

LayoutProps filling()
{
    return LayoutProps{};
}

CDesc routingWire()
{
    decl::HorizontalLine wire;
    wire.layout.height = 2;
    wire.thickness = 2.0f;
    wire.colour = wireGrey;
    return wire;
}

// Works on a copy, so the caller can extend the same path again: parallelEntry turns {2} into {2,
// 0} for the upper branch and then {2} into {2, 1} for the lower one.
CursorPath followedBy(const CursorPath& path, std::int32_t index)
{
    CursorPath longer = path;
    longer.push_back(index);
    return longer;
}

// Builds the cells of one render. The shared actions are made once and
// bound per cell.
class Cells
{
public:
    Cells(const SignalFlow& props, const SignalFlow::State& state, ComponentContext& context,
          Action<UUID> setDragged)
        : props(props), dragged(state.dragged), hasDrag(state.dragged.isSet()), context(context),
          setDragged(std::move(setDragged)),
          libraryDropAction(Action<Cursor, DragData>::fromFunction(&libraryDrop)),
          blockDropAction(Action<UUID, DragData>::fromFunction(&blockDrop))
    {
    }

    // With an empty routing the row still holds one drop cell, at path {0}, between the input and
    // output blocks, so a first block can be dropped.
    CDesc routingRow()
    {
        decl::HBox row;
        row.spacing = 0;
        row.children.push_back(systemBlockCell(props.inputSlot));
        routingLevel(props.graph.routing, {}, row.children);
        row.children.push_back(systemBlockCell(props.outputSlot));
        return row;
    }

private:
    // Appends one level of the routing to `row`. Paths alternate between an index within a level
    // and a branch (0 upper, 1 lower): the second entry in the upper branch of the chain's third
    // entry has path {2, 0, 1}.
    void routingLevel(const signalFlow::Routing& routing, const CursorPath& parent, std::vector<CDesc>& row)
    {
        for (std::size_t i = 0; i < routing.size(); ++i)
        {
            const CursorPath path = followedBy(parent, static_cast<std::int32_t>(i));
            // Only the first cell of a level and the closing one after the loop grow; those
            // between entries have a fixed width. With three entries, the cells before entries 1
            // and 2 are fixed.
            const bool edge = i == 0;
            if (const UUID* slot = std::get_if<UUID>(&routing.at(i)))
                slotEntry(path, *slot, edge, row);
            else
                parallelEntry(path, *std::get<signalFlow::ParallelBox>(routing.at(i)), edge, row);
        }
        // The closing cell's index is one past the last entry, for example {3} after three
        // entries, so whatever handles the cursor must accept an index equal to the level's size.
        row.push_back(seriesDropCell(Cursor{followedBy(parent, static_cast<std::int32_t>(routing.size())), 0}, true));
    }

    // The cursor's second value names the side of the entry: 0 before it, 1 above the block, 2
    // below it. The column stacks its children from top to bottom, so their order must match those
    // values.
    void slotEntry(const CursorPath& path, const UUID& slot, bool edge, std::vector<CDesc>& row)
    {
        row.push_back(seriesDropCell(Cursor{path, 0}, edge));
        decl::VBox column;
        column.layout.height = LayoutSize::Intrinsic{};
        column.spacing = 0;
        column.children.push_back(blockDropTarget(Cursor{path, 1}));
        column.children.push_back(blockCell(slot));
        column.children.push_back(blockDropTarget(Cursor{path, 2}));
        row.push_back(std::move(column));
    }

    // The low z-order matters because the target reaches past its own bounds: where it overlaps
    // the block, the block has to get the pointer.
    SignalFlowDropTarget blockDropTarget(const Cursor& cursor)
    {
        SignalFlowDropTarget target;
        target.layout.height = 30;
        target.layout.zOrder = belowBlocks;
        target.layout.margin = -5;
        target.onDrop = dropAction(cursor);
        return target;
    }

    // The entry itself gets only the drop cell in front of it. Each branch is a complete level
    // with its own growing end cells, so an empty branch still offers a target.
    void parallelEntry(const CursorPath& path, const signalFlow::Parallel& parallel, bool edge,
                       std::vector<CDesc>& row)
    {
        row.push_back(seriesDropCell(Cursor{path, 0}, edge));
        decl::HBox upper, lower;
        upper.spacing = lower.spacing = 0;
        routingLevel(parallel.upper, followedBy(path, 0), upper.children);
        routingLevel(parallel.lower, followedBy(path, 1), lower.children);
        row.push_back(parallelFrame(parallel, std::move(upper), std::move(lower)));
    }

    // Lays the split and join junctions over a grid holding the two branches. The spacer between
    // the junctions grows and so pushes them to the left and right ends.
    CDesc parallelFrame(const signalFlow::Parallel& parallel, CDesc upper, CDesc lower)
    {
        decl::HBox junctions;
        junctions.spacing = 0;
        junctions.children.push_back(junction(parallel.split));
        decl::Spacer gap;
        gap.layout.growX = true;
        junctions.children.push_back(gap);
        junctions.children.push_back(junction(parallel.join));

        decl::Grid branches;
        branches.layout.height = LayoutSize::Intrinsic{};
        branches.spacing = 0;
        // The six children fill two rows of three: corner, upper branch, corner, then corner,
        // lower branch, corner. Their order must follow the column count.
        branches.columns = 3;
        branches.children = {corner("images/RoutingCorner1.png"), std::move(upper),
                             corner("images/RoutingCorner2.png"), corner("images/RoutingCorner3.png"),
                             std::move(lower), corner("images/RoutingCorner4.png")};

        decl::Stack frame;
        // Keeps the growing drop cells inside the branches from making the
        // whole frame grow.
        frame.fixed = true;
        frame.children = {std::move(junctions), std::move(branches)};
        return frame;
    }

    static CDesc corner(const char* image)
    {
        decl::NineSliceImage bend;
        // As wide as a junction, so the split and join sit exactly over the corner columns.
        bend.layout.width = 26;
        bend.resource = UIString(image);
        bend.left = bend.right = bend.top = bend.bottom = 4;
        bend.fixedCentre = true;
        bend.tint = wireGrey;
        return bend;
    }

    // Split and join points are slots too, so a press selects them just as it selects a block.
    // They take no drops and cannot be dragged.
    CDesc junction(const UUID& slot)
    {
        decl::Stack stack;
        stack.layout.width = 26;
        stack.layout.height = 26;
        LayoutProps intrinsic;
        intrinsic.width = intrinsic.height = LayoutSize::Intrinsic{};
        if (isSelected(slot))
        {
            decl::MaskImage diamond;
            diamond.layout = intrinsic;
            diamond.resource = UIString("images/SplitDiamondSelected.png");
            diamond.scale = 0.5;
            diamond.colour = selectedDiamond;
            stack.children.push_back(std::move(diamond));
        }
        else
        {
            decl::Image diamond;
            diamond.layout = intrinsic;
            diamond.resource = UIString("images/SplitDiamond.png");
            diamond.scale = 0.5;
            stack.children.push_back(std::move(diamond));
        }
        decl::InputArea press;
        press.onMouseDown = Action<>::bindArgs(props.selectBlock, slot);
        stack.children.push_back(std::move(press));
        return stack;
    }

    // A piece of wire with a drop target on it. The whole cell is placed below the blocks, since
    // the target's negative margin makes it overlap its neighbours.
    CDesc seriesDropCell(const Cursor& cursor, bool edge)
    {
        SignalFlowDropTarget target;
        if (edge)
            target.layout.growX = true;
        else
            target.layout.width = 30;
        target.layout.margin = -5;
        target.onDrop = dropAction(cursor);

        decl::Stack cell;
        cell.layout.zOrder = belowBlocks;
        cell.children.push_back(std::move(target));
        if (edge)
        {
            // A growing cell could shrink to nothing in a crowded row; the spacer holds it at 20
            // or more.
            decl::Spacer least;
            least.layout.width = 20;
            cell.children.push_back(least);
        }
        cell.children.push_back(routingWire());
        return cell;
    }

    // The nil id selects nothing, also when slots of an unset chain are nil.
    bool isSelected(const UUID& slot) const
    {
        return slot.isSet() && slot == props.selectedBlockId;
    }

    // A move of the dragged block to `cursor`, or a library drop there.
    Action<DragData> dropAction(const Cursor& cursor) const
    {
        // Decided when rendering, so the targets turn into move targets once a drag start has
        // stored the slot in the view's state. The move needs only the stored id, so the drag data
        // is discarded.
        if (hasDrag)
            return Action<DragData>::dropArgs<0, 1>(Action<>::bindArgs(
                makeAppAction<appActions::MoveSignalFlowBlockBefore, UUID, Cursor>(), dragged, cursor));
        return Action<DragData>::bindArgs(libraryDropAction, cursor);
    }

    // Looks up by the block instance's id, not the slot's id. The fallback is static because the
    // function returns a reference.
    const dsp::BlockDescriptor& descriptorOf(const signalFlow::BlockInstance& instance) const
    {
        static const dsp::BlockDescriptor none{};
        const dsp::BlockDescriptor* found = props.blockDescriptors.find(instance.id);
        return found != nullptr ? *found : none;
    }

    // A slot that the slot map lacks is drawn as an enabled block of unknown
    // kind, so one broken entry leaves the rest of the chain usable; it is
    // logged once for as long as the view lives.
    const signalFlow::GraphSlot& slotOf(const UUID& slot)
    {
        static const signalFlow::GraphSlot missing{};
        if (const signalFlow::GraphSlot* found = props.graph.slots.find(slot))
            return *found;
        // The named list outlives this Cells, which is rebuilt on every render; a plain member
        // would log the same slot again each time.
        auto& reported = context.getOrCreateNamed<std::vector<UUID>>("missingSlots");
        if (std::find(reported.begin(), reported.end(), slot) == reported.end())
        {
            reported.push_back(slot);
            LOG_ERROR("Routing entry names slot " << slot.toString() << ", which the slot map lacks");
        }
        return missing;
    }

    CDesc blockCell(const UUID& slot)
    {
        const signalFlow::GraphSlot& entry = slotOf(slot);
        const BlockTypeInfo info = blockTypeInfo(descriptorOf(entry.instance).category);

        SignalFlowBlock block;
        // Keyed by slot id rather than position, so the key stays the same when entries are
        // inserted or moved around the block.
        block.key = ComponentKey(slot.toString());
        block.layout.margin = 3;
        block.label = info.shortName;
        block.colour = info.colour;
        block.icon = info.icon;
        block.selected = isSelected(slot);
        // Needs the same nil check as isSelected: with no amp panel block set, a nil slot would
        // otherwise compare equal and be outlined.
        block.outlined = slot.isSet() && slot == props.ampPanelBlockId;
        block.enabled = entry.enabled;
        block.onPress = Action<>::bindArgs(props.selectBlock, slot);
        // Sends the wanted state, not a toggle: an enabled block binds false. The value is as
        // fresh as the last render.
        block.onDoubleClick = Action<>::bindArgs(
            makeAppAction<appActions::ChangeSignalFlowBlockEnabled, UUID, bool>(), slot, !entry.enabled);
        // Storing the slot here is what switches the view's drop targets to moving and swapping;
        // the nil id at the drag's end switches them back to library drops.
        block.onDragStart = Action<>::bindArgs(setDragged, slot);
        block.onDragEnd = Action<>::bindArgs(setDragged, UUID{});
        // As in dropAction, the running drag decides: another block of the view swaps places with
        // this one, a library item is loaded into its slot.
        block.onDrop = hasDrag ? Action<DragData>::dropArgs<0, 1>(Action<>::bindArgs(
                                     makeAppAction<appActions::SwapSignalFlowBlocks, UUID, UUID>(), dragged, slot))
                               : Action<DragData>::bindArgs(blockDropAction, slot);
        block.onDelete =
            Action<>::bindArgs(makeAppAction<appActions::DeleteSignalFlowBlock, UUID>(), slot);

        decl::Stack cell;
        cell.children.push_back(std::move(block));
        cell.children.push_back(routingWire());
        return cell;
    }

    // The input and output blocks: their face, and a press that selects them.
    CDesc systemBlockCell(const signalFlow::Slot& slot)
    {
        // These slots come from the props, not from the slot map, so slotOf and its missing-slot
        // fallback play no part. Without drag, drop or delete actions, they cannot be moved or
        // replaced from here.
        const BlockTypeInfo info = blockTypeInfo(descriptorOf(slot.instance).category);
        SignalFlowBlockBase face;
        face.label = info.shortName;
        face.colour = info.colour;
        face.icon = info.icon;
        face.selected = isSelected(slot.slotId);

        decl::InputArea press;
        press.onMouseDown = Action<>::bindArgs(props.selectBlock, slot.slotId);

        decl::Stack block;
        block.layout.width = 50;
        block.layout.height = 50;
        block.children = {std::move(face), std::move(press)};

        // Room beside the block for its meters, so that it keeps clear of
        // the panel's edge.
        decl::Stack cell;
        cell.layout.width = 80;
        cell.children = {std::move(block), routingWire()};
        return cell;
    }

    // A reference into the running render call, like `context` below, so a Cells must not be kept
    // beyond it.
    const SignalFlow& props;
    const UUID dragged;
    const bool hasDrag;
    ComponentContext& context;
    const Action<UUID> setDragged;
    const Action<Cursor, DragData> libraryDropAction;
    const Action<UUID, DragData> blockDropAction;
};

} // namespace

// Leaves the given state untouched and returns a changed copy, so an open popup survives the start
// and end of a drag.
SignalFlow::State SignalFlow::State::setDragged(const State& state, const UUID& value)
{
    State next = state;
    next.dragged = value;
    return next;
}

SignalFlow::State SignalFlow::State::setPopup(const State& state,
                                              const std::optional<declarative::Popup>& value)
{
    State next = state;
    next.popup = value;
    return next;
}

CDesc SignalFlow::render(RenderContext<State>& context) const
{
    Cells cells(*this, context.state, context.context, context.mutation(&State::setDragged));
    decl::Stack stack;
    stack.layout = filling();
    // Earlier children of a stack lie in front, so the popup has to be added before the routing
    // row to cover it.
    if (context.state.popup.has_value())
        stack.children.push_back(*context.state.popup);
    // The input-muted alert and the tuner and recorder corners come here, in
    // front of the routing row.
    stack.children.push_back(cells.routingRow());
    return stack;
}

} // namespace ui

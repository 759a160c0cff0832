/*
 * Draws the block square, the routed block around it and the drop target as stacks whose earlier
 * children lie in front, and connects pointer events to the actions in the props. A mouse drag on
 * a block goes through dragThresholdAction, which past the threshold fires a trigger; the block's
 * DragSource holds the other end of that trigger and reports the drag's start and end. On drag
 * start, drag end and drop, the component's own state changes first and the handed-in action runs
 * after it. Blocks and drop targets share setDropActions, so both highlight in the same way.
 */
#include "ui/signalFlow/signalFlowBlocks.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/component/treeView.h"

namespace
{
namespace decl = ui::declarative;
using decl::DragData;

// ARGB values: the alpha 0x22 of dragOverFill is 34 of 255, a white veil of about 13 percent that
// leaves what it covers readable.
constexpr std::uint32_t labelGrey = 0xff888888, bypassedGrey = 0xff666666, black = 0xff000000,
                        dragOverFill = 0x22ffffff, transparent = 0x00000000;

// A negative margin reaches outside the parent: -10 on a 50 by 50 block covers 70 by 70.
LayoutProps filling(std::int32_t margin = 0)
{
    LayoutProps layout;
    layout.margin = margin;
    return layout;
}

LayoutProps intrinsic()
{
    LayoutProps layout;
    layout.width = LayoutSize::Intrinsic{};
    layout.height = LayoutSize::Intrinsic{};
    return layout;
}

// `first` without the drag data, then `second` with it: a drop clears the
// highlight before the drop action runs.
Action<DragData> chainActionsDropLast(const Action<>& first, const Action<DragData>& second)
{
    return Action<DragData>::sequence(Action<DragData>::dropArgs<0, 1>(first), second);
}

// The drag enter, exit and drop actions shared by blocks and drop targets.
void setDropActions(decl::InputArea& area, const Action<bool>& setDragOver, const Action<DragData>& onDrop)
{
    // Enter and exit ignore the payload, so the highlight also appears for drags whose drop will
    // do nothing, such as files.
    area.onDragEnter = Action<DragData>::dropArgs<0, 1>(Action<>::bindArgs(setDragOver, true));
    area.onDragExit = Action<DragData>::dropArgs<0, 1>(Action<>::bindArgs(setDragOver, false));
    area.onDrop = chainActionsDropLast(Action<>::bindArgs(setDragOver, false), onDrop);
}

} // namespace

// The layers run from front to back: name, icon, selection mark, frame. Adding them in another
// order would let the mark or the frame cover the icon.
CDesc SignalFlowBlockBase::render(RenderContext<void>&) const
{
    decl::Stack stack;
    stack.layout = filling();

    decl::Label name;
    name.layout.height = LayoutSize::Intrinsic{};
    name.layout.alignment = Alignment::centredBottom;
    name.text = label;
    name.font = decl::FontSpec{UIString(), 16, 0};
    name.justification = Alignment::centred;
    name.colour = labelGrey;
    stack.children.emplace_back(std::move(name));

    if (!icon.view().empty())
    {
        decl::MaskImage glyph;
        glyph.layout = intrinsic();
        glyph.layout.x = iconOffset;
        glyph.resource = icon;
        glyph.scale = 0.5;
        // When selected, the mark behind the icon is painted in the block's colour, so an icon in
        // that same colour would vanish; black keeps it visible.
        glyph.colour = selected ? black : colour;
        stack.children.emplace_back(std::move(glyph));
    }

    if (selected || outlined)
    {
        decl::MaskImage mark;
        mark.key = ComponentKey("selection");
        mark.layout = filling();
        // Selection wins when the block is also the one outlined: only one mark is drawn.
        mark.resource = selected ? UIString("images/BlockSelected.png") : UIString("images/BlockOutline.png");
        mark.scale = 0.5;
        mark.colour = colour;
        stack.children.emplace_back(std::move(mark));
    }

    decl::Image frame;
    frame.layout = filling();
    frame.resource = UIString("images/BlockEmpty.png");
    frame.scale = 0.5;
    stack.children.emplace_back(std::move(frame));
    return stack;
}

// Copies the state and changes one field, as the two setters below do, because dragging, dragOver
// and hovered change independently of each other.
SignalFlowBlock::State SignalFlowBlock::State::setDragging(const State& state, const bool& value)
{
    State next = state;
    next.dragging = value;
    return next;
}

SignalFlowBlock::State SignalFlowBlock::State::setDragOver(const State& state, const bool& value)
{
    State next = state;
    next.dragOver = value;
    return next;
}

SignalFlowBlock::State SignalFlowBlock::State::setHovered(const State& state, const bool& value)
{
    State next = state;
    next.hovered = value;
    return next;
}

// The old state can be ignored only because dragOver is the sole field; a second field would be
// reset here unless it is copied.
SignalFlowDropTarget::State SignalFlowDropTarget::State::setDragOver(const State&, const bool& value)
{
    return State{value};
}

// Runs on each mouse movement with the button down. `fire` comes first because render binds it in
// advance, while the offset arrives with the event.
Action<> dragThresholdAction(const Action<DragData>& fire, const std::pair<int, int>& offset)
{
    return decl::beginDragPastThreshold(fire, ComparableAny(SignalFlowBlockDragData{}), offset);
}

void blockHeaderButtons(std::vector<CDesc>&, bool, const Action<bool>&, const Action<>&, const Action<>&) {}

CDesc SignalFlowBlock::render(RenderContext<State>& context) const
{
    const State& state = context.state;
    const Action<bool> setHovered = context.mutation(&State::setHovered);
    const Action<bool> setDragOver = context.mutation(&State::setDragOver);
    const Action<bool> setDragging = context.mutation(&State::setDragging);
    // The trigger has two ends: `fire` goes into the input area's drag action and `state` into the
    // DragSource, which links the pointer movement to the drag.
    const Trigger<DragData> beginDrag = context.makeTrigger<DragData>(decl::beginDragSlot);

    decl::Stack stack;
    stack.layout.width = 50;
    stack.layout.height = 50;

    // The header sits above the top-right corner; it goes while the block is
    // carried or something is dragged over it, so its buttons never cover a
    // drop.
    if (!state.dragging && !state.dragOver)
    {
        decl::Stack header;
        header.layout = intrinsic();
        header.layout.x = 5;
        header.layout.y = -25;
        header.layout.alignment = Alignment::topRight;
        blockHeaderButtons(header.children, state.hovered, setHovered, onDelete, onMenu);
        // The header reaches above the block's own input area, so it needs its own hover tracking;
        // otherwise `hovered` would drop to false on the way to the buttons. Added last, it lies
        // behind them and leaves them their clicks.
        decl::InputArea hover;
        hover.onMouseEnter = Action<>::bindArgs(setHovered, true);
        hover.onMouseExit = Action<>::bindArgs(setHovered, false);
        header.children.emplace_back(std::move(hover));
        stack.children.emplace_back(std::move(header));
    }

    SignalFlowBlockBase face;
    face.layout = filling();
    face.label = label;
    // The face uses this one colour for both icon and mark, so a bypassed block turns grey in
    // both, selected or not.
    face.colour = enabled ? colour : bypassedGrey;
    face.icon = icon;
    face.selected = selected;
    face.outlined = outlined;

    // The face fills the block: measured, it would only be as large as its
    // icon or label, and the frame would shrink to a quarter of the block.
    decl::DragSource source;
    // The header in front of it comes and goes, so the source's index shifts between 1 and 0, just
    // when a drag starts. The key identifies it independently of that index.
    source.key = ComponentKey("dragSource");
    source.layout = filling();
    source.child = std::move(face);
    source.trigger = beginDrag.state;
    // Setting `dragging` first removes the header and the drag handler of this block; then the
    // view's action records which slot is being carried.
    source.onDragStart = Action<>::sequence(Action<>::bindArgs(setDragging, true), onDragStart);
    source.onDragEnd = Action<>::sequence(Action<>::bindArgs(setDragging, false), onDragEnd);
    stack.children.emplace_back(std::move(source));

    if (state.dragOver)
    {
        decl::Rectangle highlight;
        highlight.layout = filling(-10);
        highlight.fill = dragOverFill;
        highlight.border = transparent;
        highlight.borderWidth = 1.0f;
        stack.children.emplace_back(std::move(highlight));
    }

    decl::InputArea input;
    // Keyed for the same reason as the drag source: its index is 2 with the header, 1 while the
    // block is carried, and 2 again when the highlight appears.
    input.key = ComponentKey("input");
    input.layout = filling(-10);
    input.cursor = decl::Cursor::draggingHand;
    // Acts on the press rather than the release, so a block is already selected when a drag of it
    // begins.
    input.onMouseDown = onPress;
    input.onDoubleClick = onDoubleClick;
    input.onMouseEnter = Action<>::bindArgs(setHovered, true);
    input.onMouseExit = Action<>::bindArgs(setHovered, false);
    // Once the drag runs, later movements must not fire the trigger again.
    if (!state.dragging)
        input.onMouseDrag = Action<std::pair<int, int>>::fromFunction(&dragThresholdAction, beginDrag.fire);
    setDropActions(input, setDragOver, onDrop);
    stack.children.emplace_back(std::move(input));
    return stack;
}

CDesc SignalFlowDropTarget::render(RenderContext<State>& context) const
{
    decl::Stack stack;
    stack.layout = filling();

    decl::Rectangle shade;
    shade.layout = filling();
    // The rectangle is present in both states and only its fill changes, so the input area after
    // it keeps its place while a drag enters or leaves.
    shade.fill = context.state.dragOver ? dragOverFill : transparent;
    shade.border = transparent;
    shade.borderWidth = 1.0f;
    stack.children.emplace_back(std::move(shade));

    decl::InputArea area;
    setDropActions(area, context.mutation(&State::setDragOver), onDrop);
    stack.children.emplace_back(std::move(area));
    return stack;
}

#include "ui/core/juceBackend/pointerInput.h"

#include "ui/core/juceBackend/guardedCallback.h"
#include "ui/core/juceBackend/rootComponent.h"
#include "ui/core/juceBackend/varAnyWrapper.h"

#include <any>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ui::juceBackend
{

using declarative::DragData;

std::optional<DragData> dragDataOf(const juce::var& description)
{
    const auto* wrapper = dynamic_cast<const VarAnyWrapper*>(description.getObject());
    if (wrapper == nullptr)
        return std::nullopt;
    // The pointer form: a wrapper of another type is a drag without DragData,
    // not a std::bad_any_cast inside JUCE's drag callbacks.
    if (const auto* data = std::any_cast<DragData>(&wrapper->value))
        return *data;
    return std::nullopt;
}

DragData dragDataOfFiles(const juce::StringArray& files)
{
    DragData data{ComparableAny(nullptr), {}};
    data.files.reserve(static_cast<std::size_t>(files.size()));
    for (const juce::String& file : files)
        data.files.push_back(file.toStdString());
    return data;
}

namespace
{
juce::MouseCursor cursorFor(std::int32_t cursor)
{
    switch (cursor)
    {
    case declarative::Cursor::pointingHand:
        return juce::MouseCursor::PointingHandCursor;
    case declarative::Cursor::draggingHand:
        return juce::MouseCursor::DraggingHandCursor;
    default:
        return juce::MouseCursor::NormalCursor;
    }
}
} // namespace

// ---------------------------------------------------------------------------

InputArea::InputArea(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(true, false);
}

InputArea::~InputArea()
{
    juce::Desktop::getInstance().removeFocusChangeListener(this);
    // Later, when the layer is gone completely: handing the focus back while
    // a field of the layer still exists would make that field report a
    // focus loss into a screen that is closing.
    if (props.holdsKeyboardFocus && focusBefore != nullptr)
        juce::MessageManager::callAsync(
            [before = focusBefore]
            {
                if (before != nullptr && before->isShowing())
                    before->grabKeyboardFocus();
            });
}

void InputArea::paint(juce::Graphics&)
{
    // Only a component on the screen can take the focus; the first paint is
    // the first moment it surely is.
    if (!focusPending || !isShowing())
        return;
    focusPending = false;
    const juce::Component* focused = juce::Component::getCurrentlyFocusedComponent();
    const juce::Component* layer = getParentComponent();
    if (focused != nullptr && layer != nullptr && layer->isParentOf(focused))
        return;
    grabKeyboardFocus();
}

void InputArea::globalFocusChanged(juce::Component* focused)
{
    // Something below the layer took the focus (a field shown for the first
    // time takes it, wherever it lies): take it back, and hand it to that
    // component once the layer goes.
    if (!props.holdsKeyboardFocus || focused == nullptr || focused == this || !isShowing())
        return;
    const juce::Component* layer = getParentComponent();
    if (layer == nullptr || layer->isParentOf(focused) ||
        focused->getTopLevelComponent() != getTopLevelComponent())
        return;
    focusBefore = focused;
    grabKeyboardFocus();
}

void InputArea::update(const declarative::InputArea& next)
{
    // The tooltip text first: a text left without alternative throws before
    // anything changed.
    const juce::String tooltip = juce::String::fromUTF8(next.tooltip.view().data(),
                                                        static_cast<int>(next.tooltip.view().size()));
    if (next.holdsKeyboardFocus && !props.holdsKeyboardFocus)
    {
        // Noted before the area joins the window: placing the layer may
        // already take the focus from where it was.
        focusBefore = juce::Component::getCurrentlyFocusedComponent();
        focusPending = true;
        repaint();
        juce::Desktop::getInstance().addFocusChangeListener(this);
    }
    else if (!next.holdsKeyboardFocus && props.holdsKeyboardFocus)
    {
        juce::Desktop::getInstance().removeFocusChangeListener(this);
        focusPending = false;
        focusBefore = nullptr;
    }
    props = next;
    setWantsKeyboardFocus(props.holdsKeyboardFocus);
    // A click on an area that holds the focus leaves the focus where it is:
    // it must not take it from a field of the layer it belongs to.
    setMouseClickGrabsKeyboardFocus(!props.holdsKeyboardFocus);
    setMouseCursor(cursorFor(props.cursor));
    setTooltip(tooltip);
}

void InputArea::mouseEnter(const juce::MouseEvent&)
{
    dispatchAction(context, props.onMouseEnter);
}

void InputArea::mouseExit(const juce::MouseEvent&)
{
    dispatchAction(context, props.onMouseExit);
}

void InputArea::mouseDown(const juce::MouseEvent& e)
{
    if (e.mods.isRightButtonDown())
        dispatchAction(context, props.onRightMouseDown);
    else
        dispatchAction(context, props.onMouseDown);
}

void InputArea::mouseDrag(const juce::MouseEvent& e)
{
    const juce::Point<int> offset = e.getOffsetFromDragStart();
    dispatchAction(context, props.onMouseDrag, std::pair<int, int>(offset.x, offset.y));
}

void InputArea::mouseUp(const juce::MouseEvent&)
{
    dispatchAction(context, props.onMouseUp);
}

void InputArea::mouseDoubleClick(const juce::MouseEvent&)
{
    dispatchAction(context, props.onDoubleClick);
}

void InputArea::runDragAction(const char* callback, const Action<DragData>& action,
                              const juce::var& description)
{
    runGuarded(callback,
               [&]
               {
                   if (const std::optional<DragData> data = dragDataOf(description))
                       dispatchAction(context, action, *data);
               });
}

void InputArea::runFileAction(const char* callback, const Action<DragData>& action,
                              const juce::StringArray& files)
{
    runGuarded(callback, [&] { dispatchAction(context, action, dragDataOfFiles(files)); });
}

void InputArea::itemDragEnter(const SourceDetails& details)
{
    runDragAction("InputArea::itemDragEnter", props.onDragEnter, details.description);
}

void InputArea::itemDragExit(const SourceDetails& details)
{
    runDragAction("InputArea::itemDragExit", props.onDragExit, details.description);
}

void InputArea::itemDropped(const SourceDetails& details)
{
    runDragAction("InputArea::itemDropped", props.onDrop, details.description);
}

void InputArea::fileDragEnter(const juce::StringArray& files, int, int)
{
    runFileAction("InputArea::fileDragEnter", props.onDragEnter, files);
}

void InputArea::fileDragExit(const juce::StringArray& files)
{
    runFileAction("InputArea::fileDragExit", props.onDragExit, files);
}

void InputArea::filesDropped(const juce::StringArray& files, int, int)
{
    runFileAction("InputArea::filesDropped", props.onDrop, files);
}

// ---------------------------------------------------------------------------

DragSource::DragSource(ComponentContext&& ownContext) : SingleContainerBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, true);
}

DragSource::~DragSource()
{
    runGuarded("DragSource::~DragSource",
               [this]
               {
                   if (dragging)
                   {
                       dragging = false;
                       dispatchAction(context, onDragEnd);
                   }
               });
    binding.release();
}

void DragSource::update(const declarative::DragSource& props)
{
    onDragStart = props.onDragStart;
    onDragEnd = props.onDragEnd;
    TriggerBinding next;
    if (props.trigger)
        next = props.trigger->subscribe([this](const DragData& data) { startDrag(data); });
    binding = std::move(next);
    if (context.reconcileChild(child, props.child))
        attachAsOnlyChild(*this, child.native.get());
}

juce::Rectangle<int> DragSource::getOwnBounds(int width, int height)
{
    if (!child.native)
        return {};
    return child.setBounds({0, 0, width, height});
}

void DragSource::startDrag(const DragData& data)
{
    RootComponent* root = std::any_cast<RootComponent*>(context.rootHandle);
    // The wrapper, and with it the copy of data, lives as long as the toolkit
    // keeps the description.
    const juce::var description(new VarAnyWrapper(std::any(data)));
    root->startDragging(description, this, juce::ScaledImage(), false, nullptr, nullptr);
}

void DragSource::dragStarted()
{
    dragging = true;
    dispatchAction(context, onDragStart);
}

void DragSource::dragEnded()
{
    if (!dragging)
        return;
    dragging = false;
    dispatchAction(context, onDragEnd);
}

// ---------------------------------------------------------------------------

VisibilityTrigger::VisibilityTrigger(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

VisibilityTrigger::~VisibilityTrigger()
{
    if (shown && onRemoved.kind() != 0)
        dispatchAction(context, onRemoved);
}

void VisibilityTrigger::update(const declarative::VisibilityTrigger& props)
{
    onVisible = props.onVisible;
    onRemoved = props.onRemoved;
    if (!(props.onChanged == onChanged))
    {
        onChanged = props.onChanged;
        dispatchAction(context, onChanged);
    }
}

void VisibilityTrigger::paint(juce::Graphics&)
{
    if (shown)
        return;
    shown = true;
    dispatchAction(context, onVisible);
}

// ---------------------------------------------------------------------------

WindowDragHandle::WindowDragHandle(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(true, false);
}

void WindowDragHandle::mouseDown(const juce::MouseEvent& e)
{
    runGuarded("WindowDragHandle::mouseDown",
               [&] { dragger.startDraggingComponent(getTopLevelComponent(), e); });
}

void WindowDragHandle::mouseDrag(const juce::MouseEvent& e)
{
    runGuarded("WindowDragHandle::mouseDrag",
               [&] { dragger.dragComponent(getTopLevelComponent(), e, nullptr); });
}

} // namespace ui::juceBackend

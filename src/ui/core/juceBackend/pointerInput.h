#pragma once

// The invisible natives that turn pointer input into the Actions of their
// props: input area, drag source, visibility trigger, window drag handle.
// Each keeps copies of the Actions it runs (from the latest update) and runs
// them with dispatchAction on its own context. Nothing thrown in their JUCE
// callbacks or destructors leaves them: it is logged once per callback.
// Message thread only.

#include "ui/core/component/pointerInput.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/juceBackend/nativeComponentBase.h"
#include "ui/core/juceBackend/singleContainerBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace ui::juceBackend
{

// The DragData of a drag started inside the program: a copy of the one inside
// a VarAnyWrapper description. Nothing for any other description, a wrapper
// holding another type included (such a drag runs no drag Action).
std::optional<declarative::DragData> dragDataOf(const juce::var& description);

// A file drag: a null payload and the paths as UTF-8, in JUCE's order.
declarative::DragData dragDataOfFiles(const juce::StringArray& files);

// Takes clicks for itself (it has no children) and accepts every drag.
class InputArea : public juce::Component,
                  private juce::FocusChangeListener,
                  public juce::DragAndDropTarget,
                  public juce::FileDragAndDropTarget,
                  public juce::SettableTooltipClient,
                  public NativeComponentBase
{
public:
    explicit InputArea(ComponentContext&& context);
    ~InputArea() override;
    void update(const declarative::InputArea& next);

    void paint(juce::Graphics&) override;
    bool keyPressed(const juce::KeyPress&) override { return props.holdsKeyboardFocus; }
    void globalFocusChanged(juce::Component* focused) override;

    SizeHint getIntrinsicSize() const override { return {}; }

    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;

    bool isInterestedInDragSource(const SourceDetails&) override { return true; }
    void itemDragEnter(const SourceDetails& details) override;
    void itemDragExit(const SourceDetails& details) override;
    void itemDropped(const SourceDetails& details) override;
    bool shouldDrawDragImageWhenOver() override { return true; }

    bool isInterestedInFileDrag(const juce::StringArray&) override { return true; }
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragMove(const juce::StringArray&, int, int) override {}
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    const declarative::InputArea& getProps() const { return props; }

private:
    void runDragAction(const char* callback, const Action<declarative::DragData>& action,
                       const juce::var& description);
    void runFileAction(const char* callback, const Action<declarative::DragData>& action,
                       const juce::StringArray& files);

    declarative::InputArea props;
    bool focusPending = false; // holds the focus but has not been on the screen yet
    juce::Component::SafePointer<juce::Component> focusBefore; // gets the focus back
};

// Lets clicks through to its child. Covers exactly its child.
class DragSource : public juce::Component, public SingleContainerBase
{
public:
    explicit DragSource(ComponentContext&& context);
    // Runs onDragEnd first when it is still dragging, then drops its
    // subscription: every started drag gets exactly one onDragEnd.
    ~DragSource() override;

    void update(const declarative::DragSource& props);

    SizeHint getIntrinsicSize() const override { return child.getIntrinsicSize(); }
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

    // Called by the root when the drag this source started begins and ends.
    void dragStarted();
    void dragEnded();

    bool isDragging() const { return dragging; }

private:
    // Asks the root to start a platform drag carrying a copy of data; the
    // toolkit starts nothing when no pointer is being dragged.
    // std::bad_any_cast when the context reaches no root.
    void startDrag(const declarative::DragData& data);

    Action<> onDragStart;
    Action<> onDragEnd;
    TriggerBinding binding;
    bool dragging = false;
};

// Draws nothing and takes no clicks; reports its first paint.
class VisibilityTrigger : public juce::Component, public NativeComponentBase
{
public:
    explicit VisibilityTrigger(ComponentContext&& context);
    ~VisibilityTrigger() override;

    void update(const declarative::VisibilityTrigger& props);
    SizeHint getIntrinsicSize() const override { return {}; }
    void paint(juce::Graphics&) override;

private:
    Action<> onVisible;
    Action<> onChanged;
    Action<> onRemoved;
    bool shown = false;
};

// Moves the outermost ancestor (the component that carries the window) with
// the pointer.
class WindowDragHandle : public juce::Component, public NativeComponentBase
{
public:
    explicit WindowDragHandle(ComponentContext&& context);
    void update(const declarative::WindowDragHandle&) {}
    SizeHint getIntrinsicSize() const override { return {}; }

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;

private:
    juce::ComponentDragger dragger;
};

} // namespace ui::juceBackend

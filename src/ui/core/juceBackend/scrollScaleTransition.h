#pragma once

// Three containers that hold one child and do something to it: a viewport, a
// container that shrinks its child to the space it gets, and one that slides
// and fades from one child to the next when the child's key changes. They
// move and fade existing JUCE components without rendering or laying out the
// tree again. Message thread only (the transition's timer included).

#include "ui/core/component/componentKey.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/juceBackend/juceContainerBase.h"
#include "ui/core/juceBackend/singleContainerBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ui::juceBackend
{

// Takes clicks itself (wheel, scrollbar) and passes clicks on its content to
// the content. The content is the viewport's viewed component, owned by the
// child slot, not by the viewport. Its scroll position lives in the viewport
// and survives updates.
class ScrollView : public juce::Viewport, public SingleContainerBase
{
public:
    explicit ScrollView(ComponentContext&& context);
    void update(const declarative::ScrollView& props);

    // The child's own measure (its layout block is not used in here), plus
    // the scrollbar's thickness and the gap across the scrolling direction.
    SizeHint getIntrinsicSize() const override;
    // The child keeps its scroll offset, clamped so that its end does not
    // stop short of the view's end; the view covers the whole area.
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

    void visibleAreaChanged(const juce::Rectangle<int>& area) override;

private:
    bool isVertical() const { return orientation == declarative::ScrollOrientation::vertical; }
    // Scrollbar thickness plus gap.
    int reserve() const;
    void scrollTo(float position);

    int orientation = declarative::ScrollOrientation::vertical;
    int scrollBarGap = 0;
    Action<float, float> onScroll;
    TriggerBinding binding;
};

// Lets clicks through to its child. Covers the scaled child.
class ScaleToFit : public JuceContainerBase, public SingleContainerBase
{
public:
    explicit ScaleToFit(ComponentContext&& context);
    void update(const declarative::ScaleToFit& props);

    SizeHint getIntrinsicSize() const override { return child.getIntrinsicSize(); }
    // The child is laid out in the area enlarged by the inverse scale and
    // drawn scaled by min(w / its width, h / its height, 1) (a size below 1
    // counts as 1). An area without width or height places the child in an
    // empty rectangle without transform and covers nothing.
    juce::Rectangle<int> getOwnBounds(int width, int height) override;
    // The child's JUCE component stays where its layout put it, in unscaled
    // coordinates; the shift that keeps it in place inside the covered
    // rectangle goes into its transform, after the scale.
    void afterLayout() override;
    // So the child is placed unshifted: moving it in unscaled coordinates
    // would get the shift wrong.
    juce::Point<int> juceChildShift() const override { return {}; }

private:
    double scale = 1.0;
    juce::Point<int> placedAt;
    bool usable = false;
};

// Lets clicks through to its children. Idle, or animating on a 16 ms timer:
// the current child slides in from its eased offset and fades in, in front of
// the outgoing one, which slides away and fades out. The outgoing native is
// deleted when the transition ends, or only detached with keepPrevious, to be
// reused when its key comes back.
class TransitionPanel : public JuceContainerBase, public SingleContainerBase, public juce::Timer
{
public:
    explicit TransitionPanel(ComponentContext&& context);
    ~TransitionPanel() override;

    void update(const declarative::TransitionPanel& props);

    SizeHint getIntrinsicSize() const override { return child.getIntrinsicSize(); }
    // The current child in the whole area; its position there is its rest.
    juce::Rectangle<int> getOwnBounds(int width, int height) override;
    // A layout during a transition keeps the slide.
    void afterLayout() override { applyPositions(); }

    void timerCallback() override;

    float getProgress() const { return progress; }
    float getStep() const { return step; }
    const NativeComponentWrapper& getPreviousWrapper() const { return previous; }

private:
    // Ends the transition: the outgoing native is detached (kept) or deleted.
    void settlePrevious();
    // Every JUCE child removed; the outgoing one added while a transition
    // runs, then the current one in front.
    void reattach();
    void applyPositions();

    NativeComponentWrapper previous;
    ComponentKey currentKey;
    ComponentKey previousKey;
    bool keepPrevious = false;
    float progress = 0.0f;
    float step = 0.0f;
    float slideX = 0.0f;
    float slideY = 0.0f;
    juce::Point<int> restPosition;
    juce::Point<int> previousRestPosition;
};

} // namespace ui::juceBackend

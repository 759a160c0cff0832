/*
 * Implements three single-child containers that scroll, shrink or animate a native child by
 * moving, scaling and fading its JUCE component. In each of them update reconciles the child, and
 * getOwnBounds lays it out and records what later steps need. For the scaling and sliding
 * containers afterLayout then applies the transform or offset, so it depends on values stored by
 * the layout before it. The sliding container also applies its positions from update and from
 * timer ticks, using the last recorded rest position.
 */
#include "ui/core/juceBackend/scrollScaleTransition.h"

#include "ui/core/component/layoutArithmetic.h"
#include "ui/core/juceBackend/guardedCallback.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace la = layoutArithmetic;

namespace ui::juceBackend
{

ScrollView::ScrollView(ComponentContext&& ownContext) : SingleContainerBase(std::move(ownContext)) {}

void ScrollView::update(const declarative::ScrollView& props)
{
    orientation = props.orientation;
    onScroll = props.onScroll;
    scrollBarGap = props.scrollBarGap;
    // 0 or less: the look-and-feel's default (the viewport's own rule).
    setScrollBarThickness(props.scrollBarThickness);
    // Only the bar along the scrolling direction may appear. The two false flags also stop the
    // viewport from scrolling in a direction whose bar is not shown.
    setScrollBarsShown(orientation == declarative::ScrollOrientation::vertical,
                       orientation == declarative::ScrollOrientation::horizontal, false, false);
    juce::ScrollBar& bar = isVertical() ? getVerticalScrollBar() : getHorizontalScrollBar();
    bar.setColour(juce::ScrollBar::thumbColourId, juce::Colour(props.scrollBarColour));

    // The false leaves ownership with the child slot. With true the viewport would delete a
    // component that the slot deletes as well.
    if (context.reconcileChild(child, props.child))
        setViewedComponent(juceComponentOf(child.native.get()), false);

    TriggerBinding next;
    // The callback holds a bare this, so the binding is kept as a member of the view. Without a
    // scrollTo, next stays empty and the assignment below replaces the earlier binding with
    // nothing.
    if (props.scrollTo)
        next = props.scrollTo->subscribe([this](const float& position) { scrollTo(position); });
    binding = std::move(next);
}

int ScrollView::reserve() const
{
    // The thickness is read back from the viewport, not from the props, so a look-and-feel default
    // is counted with its real size.
    return la::add(scrollBarGap, getScrollBarThickness());
}

SizeHint ScrollView::getIntrinsicSize() const
{
    if (!child.native)
        return {};
    SizeHint size = child.native->getIntrinsicSize();
    // The room for the bar is added across the scrolling direction only. A vertical view with a
    // child 200 wide, a gap of 4 and a bar of 8 asks for a width of 212 and the child's own
    // height.
    if (isVertical())
        size.width = la::add(size.width, reserve());
    else
        size.height = la::add(size.height, reserve());
    return size;
}

juce::Rectangle<int> ScrollView::getOwnBounds(int width, int height)
{
    if (!child.native)
        return {0, 0, width, height};
    // The content's current position is the negative scroll offset and must be read before
    // setBounds overwrites it. Example: content 1000 high stands at y = -700 in a view that grows
    // to a height of 400. The limit is 400 - 1000 = -600, so the content moves to -600 and its end
    // meets the view's end. The reserve is taken off the other side whether or not the bar is
    // showing, so the content's width does not depend on that.
    const SizeHint size = child.native->getIntrinsicSize();
    const juce::Component* content = juceComponentOf(child.native.get());
    const int x = content != nullptr ? content->getX() : 0;
    const int y = content != nullptr ? content->getY() : 0;
    if (isVertical())
        child.native->setBounds(
            {0, std::max(la::subtract(height, size.height), y), la::subtract(width, reserve()), size.height});
    else
        child.native->setBounds(
            {std::max(la::subtract(width, size.width), x), 0, size.width, la::subtract(height, reserve())});
    return {0, 0, width, height};
}

// Reports the start and length of the visible part along the scrolling direction: a vertical area
// with y 120 and height 300 calls onScroll with 120 and 300. JUCE calls this for moves made
// through scrollTo too, so a handler also hears of those.
void ScrollView::visibleAreaChanged(const juce::Rectangle<int>& area)
{
    runGuarded("ScrollView::visibleAreaChanged",
               [&]
               {
                   if (isVertical())
                       dispatchAction(context, onScroll, static_cast<float>(area.getY()),
                                      static_cast<float>(area.getHeight()));
                   else
                       dispatchAction(context, onScroll, static_cast<float>(area.getX()),
                                      static_cast<float>(area.getWidth()));
               });
}

void ScrollView::scrollTo(float position)
{
    // NaN and infinity name no position, so the view stays where it is.
    if (!std::isfinite(position))
        return;
    // The fraction is dropped, and the viewport itself limits the result to the content: -50 ends
    // at 0.
    const int p = la::truncateToInt(position);
    if (isVertical())
        setViewPosition(0, p);
    else
        setViewPosition(p, 0);
}

// ---------------------------------------------------------------------------

ScaleToFit::ScaleToFit(ComponentContext&& ownContext) : SingleContainerBase(std::move(ownContext)) {}

void ScaleToFit::update(const declarative::ScaleToFit& props)
{
    if (context.reconcileChild(child, props.child))
        attachAsOnlyChild(*this, child.native.get());
}

juce::Rectangle<int> ScaleToFit::getOwnBounds(int width, int height)
{
    if (!child.native)
        return {};
    juce::Component* content = juceComponentOf(child.native.get());
    // Remembered for afterLayout, which must not apply a scale left over from an earlier layout
    // when this area has none.
    usable = width > 0 && height > 0;
    if (!usable)
    {
        // No usable scale: nothing is shown until a real area arrives.
        child.setBounds({});
        if (content != nullptr)
            content->setTransform({});
        return {};
    }

    const SizeHint measured = child.getIntrinsicSize();
    const double w = width;
    const double h = height;
    // The tighter side decides, and the 1.0 keeps a small child from being enlarged. A child
    // measuring 400 x 200 in an area of 200 x 200 gets min(200/200, 200/400, 1) = 0.5. It is then
    // laid out in 400 x 400, which drawn at half size fills the area.
    scale = std::min({h / std::max(measured.height, 1), w / std::max(measured.width, 1), 1.0});
    const juce::Rectangle<int> placed =
        child.setBounds({0, 0, la::truncateToInt(w / scale), la::truncateToInt(h / scale)});
    placedAt = placed.getPosition();

    // Near edges round down and far edges round up, so the covered rectangle holds the whole
    // scaled child. With x 3, width 5 and scale 0.5 the edges are 1.5 and 4, giving left 1 and
    // width 3. The far edges are summed in 64 bits because position plus size can exceed an int.
    const auto scaled = [s = scale](std::int64_t v, double (*round)(double))
    { return static_cast<std::int64_t>(la::truncateToInt(round(static_cast<double>(v) * s))); };
    const std::int64_t left = scaled(placed.getX(), std::floor);
    const std::int64_t top = scaled(placed.getY(), std::floor);
    const std::int64_t right = scaled(std::int64_t(placed.getX()) + placed.getWidth(), std::ceil);
    const std::int64_t bottom = scaled(std::int64_t(placed.getY()) + placed.getHeight(), std::ceil);
    return {la::clampToInt(left), la::clampToInt(top), la::clampToInt(right - left), la::clampToInt(bottom - top)};
}

void ScaleToFit::afterLayout()
{
    juce::Component* content = juceComponentOf(child.native.get());
    if (content == nullptr || !usable)
        return;
    // The JUCE component sits at the placed position, scaled, then shifted by
    // the offset of the covered rectangle (which moving it in unscaled
    // coordinates would get wrong).
    content->setTopLeftPosition(la::toJuceCoordinate(placedAt.x), la::toJuceCoordinate(placedAt.y));
    // The offset comes after the scale and so is not scaled itself: placed at x 10 with scale 0.5
    // and offset 4, the child appears at 10 * 0.5 + 4 = 9.
    content->setTransform(juce::AffineTransform::scale(static_cast<float>(scale))
                              .translated(static_cast<float>(childOffset.x), static_cast<float>(childOffset.y)));
}

// ---------------------------------------------------------------------------

TransitionPanel::TransitionPanel(ComponentContext&& ownContext) : SingleContainerBase(std::move(ownContext)) {}

TransitionPanel::~TransitionPanel()
{
    stopTimer();
    // The outgoing native is deleted here, inside the guard, and not later with the other members,
    // where no guard would surround it.
    runGuarded("TransitionPanel::~TransitionPanel", [this] { previous.reset(); });
}

void TransitionPanel::update(const declarative::TransitionPanel& props)
{
    const CDescImplBase* node = props.child.get();
    // An empty description counts as the empty key.
    ComponentKey newKey = node != nullptr ? node->key() : ComponentKey{};
    keepPrevious = props.keepPrevious;

    bool started = false;
    // The first child appears without a transition, and an update with the same key leaves a
    // running one alone. The exchange of children must come before the reconcile below, so that a
    // returning child is updated in its own slot.
    if (child.native && newKey != currentKey)
    {
        // Keys compare as text, byte by byte, even when they are numbers.
        const float direction = keyToString(newKey) < keyToString(currentKey) ? -1.0f : 1.0f;
        if (previous.native && previousKey == newKey)
        {
            // The outgoing (or kept) child comes back.
            std::swap(child, previous);
            std::swap(currentKey, previousKey);
        }
        else
        {
            // This replaces whatever previous held, so at most two children exist: a third key
            // arriving during a slide gives up the older outgoing one.
            previous = std::move(child);
            previousKey = currentKey;
        }
        // The outgoing child slides away from where the last layout put it; restPosition will be
        // overwritten when the new child is laid out.
        previousRestPosition = restPosition;
        // With offsetX 40, going from key a to key b starts the new child 40 to the right and ends
        // the old one 40 to the left. Going back mirrors both. From 9 to 10 the direction is -1,
        // because the text 10 sorts before 9.
        slideX = direction * props.offsetX;
        slideY = direction * props.offsetY;
        started = true;

        // A duration that is zero, negative or not a number would never end
        // (or divide by zero): such a transition ends at once.
        if (std::isfinite(props.duration) && props.duration > 0.0f)
        {
            progress = 1.0f;
            // Progress runs from 1 down to 0 in steps meant for 60 ticks a second. A duration of
            // 0.5 gives a step of 1/30, so 30 ticks of 16 ms take about 480 ms.
            step = 1.0f / props.duration / 60.0f;
            startTimer(16);
        }
        else
        {
            stopTimer();
            progress = 0.0f;
            settlePrevious();
        }
    }
    currentKey = std::move(newKey);

    const bool replaced = context.reconcileChild(child, props.child);
    if (started || replaced)
        reattach();
    // Applied at once, not on the first tick: a new child would otherwise show at full opacity in
    // its final place for a moment.
    applyPositions();
}

juce::Rectangle<int> TransitionPanel::getOwnBounds(int width, int height)
{
    // Only the current child gets new bounds; an outgoing one keeps its size for the rest of its
    // slide.
    child.setBounds({0, 0, width, height});
    // The child stands shifted by childOffset; its rest is kept in
    // coordinates of the allotted rectangle, as the animation adds the offset.
    if (const juce::Component* content = juceComponentOf(child.native.get()))
        restPosition = {la::subtract(content->getX(), childOffset.x),
                        la::subtract(content->getY(), childOffset.y)};
    return {0, 0, width, height};
}

void TransitionPanel::timerCallback()
{
    runGuarded("TransitionPanel::timerCallback",
               [this]
               {
                   progress -= step;
                   if (progress <= 0.0f)
                   {
                       progress = 0.0f;
                       // Settled before the positions are applied, so a deleted child is no longer
                       // touched and the current one lands exactly at rest with full opacity.
                       settlePrevious();
                       stopTimer();
                   }
                   applyPositions();
               });
}

void TransitionPanel::settlePrevious()
{
    if (!previous.native)
        return;
    if (keepPrevious)
    {
        if (juce::Component* kept = juceComponentOf(previous.native.get()))
            removeChildComponent(kept);
    }
    else
        previous.reset();
}

void TransitionPanel::reattach()
{
    // Counts down because each removal shifts the indexes of the children after it.
    for (int i = getNumChildComponents(); --i >= 0;)
        removeChildComponent(i);
    // A kept child is attached only while it slides: at rest it stays out of
    // the panel, where it would take clicks while invisible.
    if (progress > 0.0f)
        if (juce::Component* outgoing = juceComponentOf(previous.native.get()))
        {
            outgoing->setVisible(true);
            addChildComponent(outgoing);
        }
    if (juce::Component* current = juceComponentOf(child.native.get()))
    {
        current->setVisible(true);
        addChildComponent(current);
    }
}

void TransitionPanel::applyPositions()
{
    // Squaring makes the slide start fast and end slowly. At progress 0.5 with slideX 40, eased is
    // 0.25: the current child stands 10 from its rest with alpha 0.75, the outgoing one 30 away on
    // the other side with alpha 0.25.
    const float eased = progress * progress;
    if (juce::Component* current = juceComponentOf(child.native.get()))
    {
        current->setTopLeftPosition(
            la::toJuceCoordinate(std::int64_t(childOffset.x) + restPosition.x + la::truncateToInt(eased * slideX)),
            la::toJuceCoordinate(std::int64_t(childOffset.y) + restPosition.y + la::truncateToInt(eased * slideY)));
        current->setAlpha(1.0f - eased);
    }
    if (juce::Component* outgoing = juceComponentOf(previous.native.get()))
    {
        outgoing->setTopLeftPosition(la::toJuceCoordinate(std::int64_t(childOffset.x) + previousRestPosition.x -
                                                          la::truncateToInt((1.0f - eased) * slideX)),
                                     la::toJuceCoordinate(std::int64_t(childOffset.y) + previousRestPosition.y -
                                                          la::truncateToInt((1.0f - eased) * slideY)));
        outgoing->setAlpha(eased);
    }
}

} // namespace ui::juceBackend

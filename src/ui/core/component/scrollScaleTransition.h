#pragma once

// Props of three containers that hold one child and do something to it:
// scroll it, shrink it to the space it gets, or slide and fade to the next
// child when the child's key changes.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/triggerState.h"

#include <cstdint>
#include <memory>

namespace ui::declarative
{

struct ScrollOrientation
{
    enum : std::int32_t
    {
        vertical = 0,   // the content scrolls up and down
        horizontal = 1, // left and right
    };
};

// A viewport around its child. Inside it the child's layout block is not used:
// the child takes its own measured extent along the scrolling direction and
// the view's extent, less the scrollbar's room, across it. Other orientation
// values lay out as horizontal and show no scrollbar.
struct ScrollView
{
    ComponentKey key;
    LayoutProps layout;
    CDesc child;
    // Whenever the visible part changes: its y and height (vertical) or its x
    // and width (horizontal), in the content's coordinates.
    Action<float, float> onScroll;
    std::int32_t orientation = ScrollOrientation::vertical;
    std::int32_t scrollBarThickness = 0; // pixels; 0 or less: the look-and-feel's default
    std::int32_t scrollBarGap = 0;       // pixels kept free beside the content, besides the scrollbar
    std::int32_t extra = 0;              // compared with the props, not read
    std::uint32_t scrollBarColour = 0xff808080; // ARGB of the thumb
    // Scrolls to the fired position (truncated toward zero; not-finite values
    // are ignored). May be empty; compared by pointer.
    std::shared_ptr<TriggerState<float>> scrollTo;
    friend bool operator==(const ScrollView&, const ScrollView&) = default;
};

// Shrinks its child (never enlarges it) so that its measured size fits the
// allotted area. An area without width or height shows nothing.
struct ScaleToFit
{
    ComponentKey key;
    LayoutProps layout;
    CDesc child;
    friend bool operator==(const ScaleToFit&, const ScaleToFit&) = default;
};

// Shows `child`; when its key changes the new child slides in from
// (offsetX, offsetY) away while fading in, and the old one slides out and
// fades. The direction is -1 when the new key's text sorts before the old
// one's, else +1. A duration that is not a positive number ends every
// transition at once. An empty child description has the empty key.
struct TransitionPanel
{
    ComponentKey key;
    LayoutProps layout;
    // The outgoing child stays alive, detached, after the transition, so that
    // switching back to its key reuses it with its state.
    bool keepPrevious = false;
    CDesc child;
    float duration = 0.3f; // seconds, at the nominal 60 steps per second
    float offsetX = 0.0f;  // pixels
    float offsetY = 0.0f;
    friend bool operator==(const TransitionPanel&, const TransitionPanel&) = default;
};

} // namespace ui::declarative

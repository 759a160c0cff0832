#pragma once

// The base of every native that is a JUCE component. Backend classes derive
// from a JUCE component class and from this (directly or through the
// container bases); the JUCE side is reached by a cross-cast.
//
// Placement: a native is allotted a rectangle, works out the part of it that
// it covers (getOwnBounds; containers lay out their children there, relative
// to the allotted corner), and its JUCE component is given only that part.
// Its JUCE children stand at their place relative to the allotted corner plus
// childOffset, so that they keep their place on screen. A container therefore
// covers only the union of its children, and clicks on the rest of its area
// reach whatever lies below.
//
// A layout that changes nothing must move nothing: every JUCE move repaints
// the old and the new area, and layouts run after every render. So a child
// placed during its parent's getOwnBounds already adds the parent's offset of
// the previous placement (the likely result); only when the new offset differs
// are the parent's JUCE children moved once more, by the difference.

#include "ui/core/component/nativeComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ui::juceBackend
{

class NativeComponentBase : public NativeComponent
{
public:
    using NativeComponent::NativeComponent;

    // The steps: own = getOwnBounds(allotted size); childOffset and
    // allottedSize; the JUCE bounds (allotted corner + own, plus the JUCE
    // parent's shift of its children); the JUCE children moved by the change
    // of this native's shift, if any; afterLayout; the covered rectangle.
    juce::Rectangle<int> setBounds(juce::Rectangle<int> allotted) override;

    // The rectangle the JUCE component is to cover, relative to the allotted
    // corner. The whole allotted area by default.
    virtual juce::Rectangle<int> getOwnBounds(int width, int height);

    // Called at the end of every placement.
    virtual void afterLayout() {}

    // What is added to the positions of natives whose JUCE components are
    // children of this one when they are placed: childOffset, or nothing for
    // a native that positions its JUCE children in another way (a transform).
    virtual juce::Point<int> juceChildShift() const { return childOffset; }

    // The JUCE side of this native, or null where there is none.
    juce::Component* getJuceComponent();

    // The negated origin of the covered rectangle inside the last allotted
    // one: a native that positions JUCE children itself, in coordinates of
    // the allotted rectangle, adds it.
    juce::Point<int> childOffset;
    // Width and height of the last allotted rectangle.
    struct Size
    {
        int width = 0;
        int height = 0;
    } allottedSize;

private:
    // Found on first use: a cross-cast cannot be made while the object is
    // still being constructed.
    juce::Component* juceSide = nullptr;
    bool juceSideResolved = false;
};

// The union of two placed rectangles, as containers report what their
// children cover: a rectangle without area is skipped, and the union of an
// empty one with another is the other. Edges are taken in 64 bits, so no
// size or position makes it overflow.
juce::Rectangle<int> unionOfPlaced(juce::Rectangle<int> a, juce::Rectangle<int> b);

// Where a native whose JUCE component is a child of `parent` stands relative
// to the place its layout gives it: the parent's juceChildShift when the
// parent is a native, else nothing.
juce::Point<int> shiftOfJuceChildrenOf(const juce::Component* parent);

// The JUCE component of any native, or null.
juce::Component* juceComponentOf(NativeComponent* native);

// Makes the child's JUCE component the only JUCE child of `parent`, visible:
// every JUCE child is removed (the last first), then the child's is added.
// Nothing is added for an empty slot or a native without JUCE side.
void attachAsOnlyChild(juce::Component& parent, NativeComponent* child);

} // namespace ui::juceBackend

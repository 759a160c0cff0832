/*
 * Places a native and its JUCE component within the rectangle a parent allots. A native may cover
 * only part of that rectangle; the JUCE component then gets just the covered part, and its JUCE
 * children are shifted to make up for the moved corner. The free functions join covered
 * rectangles, read a parent's shift, and find or attach the JUCE component behind a native.
 */
#include "ui/core/juceBackend/nativeComponentBase.h"

#include "ui/core/component/layoutArithmetic.h"

#include <algorithm>
#include <cstdint>

namespace la = layoutArithmetic;

namespace ui::juceBackend
{

// The order matters: children laid out by getOwnBounds() read this native's shift while the old
// offset still holds, so the new offset is stored only afterwards and the difference applied to
// them. If the shift goes from 0 to -30, a JUCE child at x 30 moves to 0.
juce::Rectangle<int> NativeComponentBase::setBounds(juce::Rectangle<int> allotted)
{
    // Children placed in here already stand shifted by the previous offset.
    const juce::Point<int> shiftBefore = juceChildShift();
    // Containers lay their children out in here, relative to the allotted corner.
    const juce::Rectangle<int> own = getOwnBounds(allotted.getWidth(), allotted.getHeight());
    childOffset = {la::clampToInt(-std::int64_t(own.getX())), la::clampToInt(-std::int64_t(own.getY()))};
    allottedSize = {allotted.getWidth(), allotted.getHeight()};

    const int x = la::add(allotted.getX(), own.getX());
    const int y = la::add(allotted.getY(), own.getY());
    if (juce::Component* component = getJuceComponent())
    {
        const juce::Point<int> parentShift = shiftOfJuceChildrenOf(component->getParentComponent());
        component->setBounds(la::toJuceCoordinate(std::int64_t(la::toJuceCoordinate(x)) + parentShift.x),
                             la::toJuceCoordinate(std::int64_t(la::toJuceCoordinate(y)) + parentShift.y),
                             la::toJuceSize(own.getWidth()), la::toJuceSize(own.getHeight()));
        const juce::Point<int> shiftAfter = juceChildShift();
        if (shiftAfter != shiftBefore)
        {
            const std::int64_t dx = std::int64_t(shiftAfter.x) - shiftBefore.x;
            const std::int64_t dy = std::int64_t(shiftAfter.y) - shiftBefore.y;
            for (juce::Component* child : component->getChildren())
                child->setTopLeftPosition(la::toJuceCoordinate(child->getX() + dx),
                                          la::toJuceCoordinate(child->getY() + dy));
        }
    }
    afterLayout();
    // Leaves out the parent's shift, so containers can join it with the rectangles of the other
    // children.
    return {x, y, own.getWidth(), own.getHeight()};
}

juce::Rectangle<int> NativeComponentBase::getOwnBounds(int width, int height)
{
    return {0, 0, width, height};
}

juce::Component* NativeComponentBase::getJuceComponent()
{
    // A null answer is cached too, so the first call must not come from a base constructor, where
    // the cast cannot see the derived class.
    if (!juceSideResolved)
    {
        juceSide = dynamic_cast<juce::Component*>(this);
        juceSideResolved = true;
    }
    return juceSide;
}

juce::Rectangle<int> unionOfPlaced(juce::Rectangle<int> a, juce::Rectangle<int> b)
{
    // An empty rectangle adds nothing wherever it lies, so a union can start from a default one.
    if (b.getWidth() <= 0 || b.getHeight() <= 0)
        return a;
    if (a.getWidth() <= 0 || a.getHeight() <= 0)
        return b;
    const std::int64_t left = std::min(a.getX(), b.getX());
    const std::int64_t top = std::min(a.getY(), b.getY());
    const std::int64_t right =
        std::max(std::int64_t(a.getX()) + a.getWidth(), std::int64_t(b.getX()) + b.getWidth());
    const std::int64_t bottom =
        std::max(std::int64_t(a.getY()) + a.getHeight(), std::int64_t(b.getY()) + b.getHeight());
    return {static_cast<int>(left), static_cast<int>(top), la::clampToInt(right - left),
            la::clampToInt(bottom - top)};
}

juce::Point<int> shiftOfJuceChildrenOf(const juce::Component* parent)
{
    if (const auto* native = dynamic_cast<const NativeComponentBase*>(parent))
        return native->juceChildShift();
    return {};
}

juce::Component* juceComponentOf(NativeComponent* native)
{
    if (auto* base = dynamic_cast<NativeComponentBase*>(native))
        return base->getJuceComponent();
    return dynamic_cast<juce::Component*>(native);
}

void attachAsOnlyChild(juce::Component& parent, NativeComponent* child)
{
    for (int i = parent.getNumChildComponents(); --i >= 0;)
        parent.removeChildComponent(i);
    // With a null child the parent is simply left without children.
    if (juce::Component* component = juceComponentOf(child))
    {
        component->setVisible(true);
        parent.addChildComponent(component);
    }
}

} // namespace ui::juceBackend

/*
 * Connects the owner of the interface to the single native child that holds everything below it.
 * The owner's description goes into the child slot, and layout, size and state requests are handed
 * on to that child. While the slot is empty, these requests do nothing or return an empty result.
 * Drag notices travel the other way, from JUCE to the component the drag began on.
 */
#include "ui/core/juceBackend/rootComponent.h"

#include "ui/core/juceBackend/guardedCallback.h"
#include "ui/core/juceBackend/pointerInput.h"

#include <nlohmann/json.hpp>

namespace ui::juceBackend
{

RootComponent::RootComponent(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    context.rootHandle = this;
}

bool RootComponent::setChild(const CDesc& description)
{
    if (!context.reconcileChild(child, description))
        return false;
    attachAsOnlyChild(*this, child.native.get());
    return true;
}

SizeHint RootComponent::getIntrinsicSize() const
{
    return child.getIntrinsicSize();
}

juce::Rectangle<int> RootComponent::getOwnBounds(int width, int height)
{
    if (!child.native)
        return {};
    return child.setBounds({0, 0, width, height});
}

std::optional<nlohmann::json> RootComponent::getState() const
{
    return child.native ? child.native->getState() : std::nullopt;
}

void RootComponent::setState(const nlohmann::json& state)
{
    if (child.native)
        child.native->setState(state);
}

std::optional<ComparableAny> RootComponent::getStateByPath(StatePathRef path) const
{
    // The index moves one key on for the child: with keys {a, b} and index 0 the child is asked
    // with index 1. An index equal to the number of keys has nothing left to hand down. The cast
    // keeps the comparison signed.
    if (path.index >= static_cast<int>(path.keys.size()) || !child.native)
        return std::nullopt;
    return child.native->getStateByPath({path.keys, path.index + 1});
}

bool RootComponent::setStateByPath(StatePathRef path, const ComparableAny& newState)
{
    if (path.index >= static_cast<int>(path.keys.size()) || !child.native)
        return false;
    return child.native->setStateByPath({path.keys, path.index + 1}, newState);
}

void RootComponent::dragOperationStarted(const juce::DragAndDropTarget::SourceDetails& details)
{
    runGuarded("RootComponent::dragOperationStarted",
               [&]
               {
                   // The cast gives null both for a component that is no DragSource and for an
                   // empty weak reference, so one test covers both cases.
                   if (auto* source = dynamic_cast<DragSource*>(details.sourceComponent.get()))
                       source->dragStarted();
               });
}

void RootComponent::dragOperationEnded(const juce::DragAndDropTarget::SourceDetails& details)
{
    // A source destroyed during its drag has already had its end, and its
    // weak reference here is empty.
    runGuarded("RootComponent::dragOperationEnded",
               [&]
               {
                   if (auto* source = dynamic_cast<DragSource*>(details.sourceComponent.get()))
                       source->dragEnded();
               });
}

} // namespace ui::juceBackend

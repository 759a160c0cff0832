/*
 * Gives natives neutral defaults for placement and state, so a subclass overrides just what it
 * supports; measuring alone has no default.
 */
#include "ui/core/component/nativeComponent.h"

#include <juce_graphics/juce_graphics.h>
#include <nlohmann/json.hpp>

NativeComponent::NativeComponent(ComponentContext&& context) : context(std::move(context)) {}

NativeComponent::~NativeComponent() = default;

juce::Rectangle<int> NativeComponent::setBounds(juce::Rectangle<int>)
{
    return {};
}

std::optional<nlohmann::json> NativeComponent::getState() const
{
    return std::nullopt;
}

// The state is dropped silently; of the two setters, only setStateByPath can report that nothing
// took it.
void NativeComponent::setState(const nlohmann::json&) {}

std::optional<ComparableAny> NativeComponent::getStateByPath(StatePathRef) const
{
    return std::nullopt;
}

bool NativeComponent::setStateByPath(StatePathRef, const ComparableAny&)
{
    return false;
}

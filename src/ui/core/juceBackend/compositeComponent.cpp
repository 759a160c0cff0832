/*
 * Hosts one composite: render calls the render function with props and state and reconciles the
 * single child against the description it returns. New props from the updater, a loaded state and
 * a state set by path all end in that same render, each after storing its value, because render
 * reads the members. Size, bounds and saved child state are delegated to the child.
 */
#include "ui/core/juceBackend/compositeComponent.h"

#include <nlohmann/json.hpp>

namespace ui::juceBackend
{

CompositeComponent::CompositeComponent(ComponentContext&& ownContext, ComparableAny initialProps,
                                       ComparableAny initialState,
                                       CompositeComponentFunctions renderFunctions)
    : NativeComponentBase(std::move(ownContext)), props(std::move(initialProps)),
      state(std::move(initialState)), functions(renderFunctions)
{
}

NativeComponentRegistry::CompositeCreated
CompositeComponent::create(ComponentContext&& context, const ComparableAny& props,
                           const ComparableAny& initialState, const CompositeComponentFunctions& functions)
{
    auto host = std::make_unique<CompositeComponent>(std::move(context), props, initialState, functions);
    host->render();
    // Taken before the move below; moving the unique_ptr hands over ownership but leaves the host
    // at the same address, so the pointer stays valid for the updater.
    CompositeComponent* target = host.get();
    // The updater lives beside the native it updates and is dropped with it.
    return {std::unique_ptr<NativeComponent>(std::move(host)), [target](const ComparableAny& later)
            {
                target->props = later;
                target->render();
            }};
}

void CompositeComponent::render()
{
    // The any must stay a named local: description refers into it and is used by the
    // reconciliation.
    const std::any result = functions.render(context, props, state);
    const CDesc& description = std::any_cast<const CDesc&>(result);
    if (context.reconcileChild(child, description))
        attachAsOnlyChild(*this, child.native.get());
}

SizeHint CompositeComponent::getIntrinsicSize() const
{
    return child.getIntrinsicSize();
}

juce::Rectangle<int> CompositeComponent::getOwnBounds(int width, int height)
{
    if (!child.native)
        return {};
    return child.setBounds({0, 0, width, height});
}

std::optional<nlohmann::json> CompositeComponent::getState() const
{
    nlohmann::json tree = nlohmann::json::object();
    if (child.native)
        if (auto childTree = child.native->getState())
            tree["child"] = std::move(*childTree);
    if (auto own = functions.saveState(state))
        tree["state"] = std::move(*own);
    // An empty object is reported as no state, so a parent composite writes no "child" entry for
    // it.
    if (tree.empty())
        return std::nullopt;
    return tree;
}

void CompositeComponent::setState(const nlohmann::json& saved)
{
    if (!saved.is_object())
        return;
    if (const auto childTree = saved.find("child"); childTree != saved.end() && child.native)
        child.native->setState(*childTree);
    if (const auto own = saved.find("state"); own != saved.end())
    {
        ComparableAny loaded = state;
        functions.loadState(loaded, *own);
        state = std::move(loaded);
        render();
    }
}

std::optional<ComparableAny> CompositeComponent::getStateByPath(StatePathRef path) const
{
    if (!child.native)
        return std::nullopt;
    // The index counts the keys already consumed. With two keys, a host asked at index 0 forwards
    // with index 1, and a host asked at index 2 answers with its own state.
    if (path.index < static_cast<int>(path.keys.size()))
        return child.native->getStateByPath({path.keys, path.index + 1});
    return state;
}

bool CompositeComponent::setStateByPath(StatePathRef path, const ComparableAny& newState)
{
    // Without a child native the host refuses even a path that ends here, matching getStateByPath,
    // which then reports no state.
    if (!child.native)
        return false;
    if (path.index < static_cast<int>(path.keys.size()))
        return child.native->setStateByPath({path.keys, path.index + 1}, newState);
    // The state is replaced before rendering, so a render that throws leaves the new state in
    // place.
    state = newState;
    render();
    return true;
}

} // namespace ui::juceBackend

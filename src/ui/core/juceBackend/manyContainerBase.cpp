/*
 * Keeps a container's JUCE children in step with its keyed list of natives, and passes state to
 * and from those natives. setChildren reconciles the list, sorts pointers to its entries from back
 * to front, and rebuilds the JUCE child list only if the natives or that order differ. State
 * travels either as a JSON object with members named by child key, or along a key path from which
 * this level takes one key and hands the rest to the child it names.
 */
#include "ui/core/juceBackend/manyContainerBase.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ui::juceBackend
{

namespace
{
int zOrderOf(const NativeComponentWrapper& wrapper)
{
    if (!wrapper.lastDesc || wrapper.lastDesc->get() == nullptr)
        return 0;
    const LayoutProps* layout = wrapper.lastDesc->get()->layout();
    return layout != nullptr ? layout->zOrder.value_or(0) : 0;
}
} // namespace

bool ManyContainerBase::setChildren(juce::Component& container, const std::vector<CDesc>& descriptions)
{
    // Has to come first: attachOrder holds pointers into `children`, which adding or removing
    // entries could invalidate.
    const bool sequenceChanged = context.reconcileChildren(children, descriptions);

    // (n - 1 - i, child i): at equal z-order later children come first, so the
    // first child of the description is added last and stands in front.
    const int count = static_cast<int>(children.size());
    attachOrder.clear();
    attachOrder.reserve(children.size());
    for (int i = 0; i < count; ++i)
        attachOrder.emplace_back(count - 1 - i, &children[static_cast<std::size_t>(i)].second);
    // JUCE draws later children on top. Children A, B and C with z-orders 0, 1 and 0 are numbered
    // 2, 1 and 0 and sort as C, A, B. The numbers are distinct, so the result does not depend on
    // the sort being stable.
    std::sort(attachOrder.begin(), attachOrder.end(),
              [](const auto& a, const auto& b)
              {
                  const int za = zOrderOf(*a.second);
                  const int zb = zOrderOf(*b.second);
                  return za != zb ? za < zb : a.first < b.first;
              });

    // The same natives can still need another stacking when only a z-order
    // changed; the JUCE children are touched only when their order is wrong.
    if (!sequenceChanged && isAttachedInOrder(container))
    {
        attachOrder.clear();
        return false;
    }

    // Runs backwards because removing a child moves the later ones down an index.
    for (int i = container.getNumChildComponents(); --i >= 0;)
        container.removeChildComponent(i);
    for (const auto& entry : attachOrder)
        if (juce::Component* component = juceComponentOf(entry.second->native.get()))
        {
            component->setVisible(true);
            container.addChildComponent(component);
        }
    attachOrder.clear();
    return true;
}

bool ManyContainerBase::isAttachedInOrder(const juce::Component& container) const
{
    // Natives without a JUCE component take no index. The final comparison catches JUCE children
    // beyond the expected ones.
    int index = 0;
    for (const auto& entry : attachOrder)
        if (juce::Component* component = juceComponentOf(entry.second->native.get()))
            if (container.getChildComponent(index++) != component)
                return false;
    return index == container.getNumChildComponents();
}

std::optional<nlohmann::json> ManyContainerBase::getState() const
{
    std::optional<nlohmann::json> state;
    for (const auto& [key, wrapper] : children)
    {
        if (!wrapper.native)
            continue;
        if (auto childState = wrapper.native->getState())
        {
            if (!state)
                state = nlohmann::json::object();
            (*state)[keyToString(key)] = std::move(*childState);
        }
    }
    return state;
}

void ManyContainerBase::setState(const nlohmann::json& state)
{
    if (!state.is_object())
        return;
    for (auto& [key, wrapper] : children)
    {
        if (!wrapper.native)
            continue;
        const auto member = state.find(keyToString(key));
        if (member != state.end())
            wrapper.native->setState(*member);
    }
}

NativeComponent* ManyContainerBase::childAt(StatePathRef path) const
{
    // A path that ends at this container names no child, so the getter returns nothing and the
    // setter false.
    if (path.index < 0 || path.index >= static_cast<int>(path.keys.size()))
        return nullptr;
    const ComponentKey& key = path.keys[static_cast<std::size_t>(path.index)];
    for (const auto& [childKey, wrapper] : children)
        if (childKey == key)
            return wrapper.native.get();
    return nullptr;
}

std::optional<ComparableAny> ManyContainerBase::getStateByPath(StatePathRef path) const
{
    NativeComponent* child = childAt(path);
    return child != nullptr ? child->getStateByPath({path.keys, path.index + 1}) : std::nullopt;
}

bool ManyContainerBase::setStateByPath(StatePathRef path, const ComparableAny& newState)
{
    NativeComponent* child = childAt(path);
    return child != nullptr && child->setStateByPath({path.keys, path.index + 1}, newState);
}

} // namespace ui::juceBackend

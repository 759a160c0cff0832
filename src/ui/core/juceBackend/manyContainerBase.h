#pragma once

// The common part of natives with a keyed list of children (row, column, grid,
// stack): reconciling the list, the order in which the JUCE children are
// attached, and saving and restoring the children's state by key.
//
// JUCE children are attached front to back by z-order: a child with a higher
// `zOrder` is in front of one with a lower value (absent counts as 0), and
// among equal values the earlier child of the description is in front. They
// are removed and added again only when the natives or their stacking order
// changed; an update that changes neither leaves the JUCE hierarchy alone.

#include "ui/core/component/nativeComponentWrapper.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <utility>
#include <vector>

namespace ui::juceBackend
{

class ManyContainerBase : public NativeComponentBase
{
public:
    using Children = std::vector<std::pair<ComponentKey, NativeComponentWrapper>>;

    using NativeComponentBase::NativeComponentBase;

    // An object with one member per child that writes a tree, named by the
    // child's key text in child order (a later child with the same text
    // replaces an earlier one); nothing when no child writes one.
    std::optional<nlohmann::json> getState() const override;
    // Each child whose key text is a member of the object gets that member.
    void setState(const nlohmann::json& state) override;
    // The child whose key is the path's key at the index, else nothing.
    std::optional<ComparableAny> getStateByPath(StatePathRef path) const override;
    bool setStateByPath(StatePathRef path, const ComparableAny& newState) override;

    const Children& getChildWrappers() const { return children; }

protected:
    // Reconciles the children with the descriptions and, when the sequence
    // of natives or their stacking order changed, re-attaches the JUCE
    // children of `container` by z-order. True when it re-attached. Layout is
    // left to the tree's owner.
    bool setChildren(juce::Component& container, const std::vector<CDesc>& descriptions);

    Children children;

private:
    // The native of the first child whose key is the path's key at its
    // index; null when there is none or the index is beyond the path.
    NativeComponent* childAt(StatePathRef path) const;
    // Whether the JUCE children already stand in the order of attachOrder.
    bool isAttachedInOrder(const juce::Component& container) const;

    // Scratch of setChildren, empty between calls.
    std::vector<std::pair<int, NativeComponentWrapper*>> attachOrder;
};

} // namespace ui::juceBackend

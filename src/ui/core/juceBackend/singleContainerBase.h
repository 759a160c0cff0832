#pragma once

// The common part of natives with exactly one child (drag source, dialog,
// scroll view, scale-to-fit, transition panel). The subclass reconciles the
// child in its update step with reconcileChild on its own context and attaches
// the child's JUCE component itself. Saved state and state by path pass
// through to the child: a single-child holder consumes one key of a path
// without looking at it, since its only child is the one the key names.

#include "ui/core/component/nativeComponentWrapper.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

namespace ui::juceBackend
{

class SingleContainerBase : public NativeComponentBase
{
public:
    using NativeComponentBase::NativeComponentBase;

    std::optional<nlohmann::json> getState() const override;
    void setState(const nlohmann::json& state) override;
    std::optional<ComparableAny> getStateByPath(StatePathRef path) const override;
    bool setStateByPath(StatePathRef path, const ComparableAny& newState) override;

    const NativeComponentWrapper& getChildWrapper() const { return child; }

protected:
    NativeComponentWrapper child;
};

} // namespace ui::juceBackend

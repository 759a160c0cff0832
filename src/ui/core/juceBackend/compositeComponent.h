#pragma once

// The native that hosts a composite component: props with a render function
// and an optional State. It renders whenever its props or its state change and
// keeps the rendered description's native as its only child. It does not lay
// itself out: it takes its child's size at the owner's next layout pass.
//
// Saved state: an object with "child" (the child's tree, when it writes one)
// and "state" (the composite's own saved form, when it has one); nothing when
// neither exists.

#include "ui/core/component/compositeComponentFunctions.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/component/nativeComponentWrapper.h"
#include "ui/core/juceBackend/juceContainerBase.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

namespace ui::juceBackend
{

class CompositeComponent : public JuceContainerBase, public NativeComponentBase
{
public:
    CompositeComponent(ComponentContext&& context, ComparableAny props, ComparableAny initialState,
                       CompositeComponentFunctions functions);

    // The composite factory: builds the host, renders once and returns it
    // with an updater that takes new props and renders again. Unchanged
    // descriptions never reach the updater.
    static NativeComponentRegistry::CompositeCreated create(ComponentContext&& context,
                                                            const ComparableAny& props,
                                                            const ComparableAny& initialState,
                                                            const CompositeComponentFunctions& functions);

    // Renders with the current props and state and reconciles the child; a
    // new child native becomes the only JUCE child. A render result without
    // a description, and props or state of the wrong type, throw
    // std::bad_any_cast.
    void render();

    SizeHint getIntrinsicSize() const override;
    // The child placed in the whole allotted area; nothing without a child.
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

    std::optional<nlohmann::json> getState() const override;
    // "child" goes to the child (ignored while there is none); "state" is
    // read into a copy of the state with the composite's load function, which
    // replaces the state only when the load succeeded, and a render follows.
    void setState(const nlohmann::json& saved) override;
    // This composite's state where the path ends here, else the child's answer.
    std::optional<ComparableAny> getStateByPath(StatePathRef path) const override;
    // Where the path ends here: the new state, a render, true.
    bool setStateByPath(StatePathRef path, const ComparableAny& newState) override;

    const ComparableAny& getProps() const { return props; }
    const ComparableAny& getCompositeState() const { return state; }
    const NativeComponentWrapper& getChildWrapper() const { return child; }

private:
    // Destroyed in reverse: the child's native first, then state and props.
    ComparableAny props;
    ComparableAny state;
    CompositeComponentFunctions functions;
    NativeComponentWrapper child;
};

} // namespace ui::juceBackend

#pragma once

// The top of the tree, owned by the editor. Its context (built by the owner
// with an empty path) carries a pointer to the root as its root handle, so
// every context created below reaches it. After every render the owner
// reconciles the description of the whole user interface into it with
// setChild and places it with setBounds (the editor gives the fixed logical
// area 1372 x 852 and scales that to its window).
//
// It is also the JUCE drag-and-drop container of the whole user interface:
// it tells a drag source when the drag it started begins and ends. Drags of
// any other source are not its concern.

#include "ui/core/component/nativeComponentWrapper.h"
#include "ui/core/juceBackend/juceContainerBase.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace ui::juceBackend
{

class RootComponent : public JuceContainerBase, public NativeComponentBase, public juce::DragAndDropContainer
{
public:
    // Takes the context and stores a pointer to this root as its root handle.
    explicit RootComponent(ComponentContext&& context);

    // Reconciles the child with the description of the whole user interface;
    // when the child's native changed, it becomes the only JUCE child, made
    // visible. True in that case.
    bool setChild(const CDesc& description);

    SizeHint getIntrinsicSize() const override;
    // The child placed in the whole allotted area; nothing without a child.
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

    // The child's tree unchanged; nothing without a child.
    std::optional<nlohmann::json> getState() const override;
    void setState(const nlohmann::json& state) override;
    // Forwarded to the child while the path has keys left (the root's own
    // path is empty: it is asked with index 0).
    std::optional<ComparableAny> getStateByPath(StatePathRef path) const override;
    bool setStateByPath(StatePathRef path, const ComparableAny& newState) override;

    const NativeComponentWrapper& getChildWrapper() const { return child; }

    // Marks the drag source that started the drag and runs its onDragStart;
    // at the end, clears it and runs its onDragEnd.
    void dragOperationStarted(const juce::DragAndDropTarget::SourceDetails& details) override;
    void dragOperationEnded(const juce::DragAndDropTarget::SourceDetails& details) override;

private:
    NativeComponentWrapper child;
};

} // namespace ui::juceBackend

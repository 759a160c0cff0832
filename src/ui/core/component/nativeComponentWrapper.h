#pragma once

// The slot in which a parent keeps one live child: the child's native, a copy
// of the description it was last given, and the function that hands it a new
// description of the same type. The wrapper also measures and places the child
// as its layout block says (margin, the four size modes, the nine alignments,
// the offsets), so natives see only the size they are to take.
//
// The reconciliation operations that fill these slots, ComponentContext's
// reconcileChild and reconcileChildren, are defined with it. Message thread only.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/nativeComponent.h"

#include <functional>
#include <memory>
#include <optional>

class NativeComponentWrapper
{
public:
    NativeComponentWrapper() = default;
    // The source is left empty: no native, no updater.
    NativeComponentWrapper(NativeComponentWrapper&& other) noexcept;
    // Deletes this wrapper's native first, then takes the source's members.
    NativeComponentWrapper& operator=(NativeComponentWrapper&& other) noexcept;
    NativeComponentWrapper(const NativeComponentWrapper&) = delete;
    NativeComponentWrapper& operator=(const NativeComponentWrapper&) = delete;
    // Deletes the native, then the updater, then the last description.
    ~NativeComponentWrapper();

    // Hands the native a new description of its type. The description
    // becomes lastDesc only once the native has taken it: when the native
    // throws (a child of a container could not be made, say), lastDesc stays
    // the one the native last took, so the same description is tried again
    // at the next render instead of being taken as already applied.
    // std::bad_function_call without an updater (an empty or moved-from slot).
    void update(const CDesc& description);

    // The native's intrinsic size corrected by the layout block: fixed pixels
    // replace the measured size, growth flags add flexibility, the margin
    // counts twice. {0, 0, false, false} for an empty slot.
    SizeHint getIntrinsicSize() const;

    // Places the native inside the allotted rectangle (parent coordinates) as
    // its layout block says; returns what the native really occupies. The
    // empty rectangle for an empty slot.
    juce::Rectangle<int> setBounds(juce::Rectangle<int> allotted);

    // Empties the slot in the destructor's order.
    void reset() noexcept;

    std::unique_ptr<NativeComponent> native;
    std::optional<CDesc> lastDesc;
    std::function<void(const CDesc&)> updater;
};

// Creates the native the description names, with the context moved into it,
// and a wrapper holding it, a copy of the description and its updater.
// std::invalid_argument for an empty description; whatever the creation throws
// goes on, and nothing is left behind.
NativeComponentWrapper makeNativeComponentWrapperForDescriptor(ComponentContext&& context,
                                                               const CDesc& description);

#pragma once

// A leaf native for framework tests: it reports the intrinsic size its props
// give, counts its updates and measures, remembers the rectangle it was last
// given, names its JUCE component after its value (so a tree dump shows its
// props), runs its onPress action when a test presses it, and can be told to
// fail its n-th creation from now.

#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <stdexcept>
#include <string>

namespace uiTest
{

struct Leaf
{
    ComponentKey key;
    LayoutProps layout;
    int value = 0;
    SizeHint size; // the intrinsic size the native reports
    Action<int> onPress;
    friend bool operator==(const Leaf&, const Leaf&) = default;
};

class LeafNative : public juce::Component, public ui::juceBackend::NativeComponentBase
{
public:
    explicit LeafNative(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
    {
        if (creationsUntilFailure > 0 && --creationsUntilFailure == 0)
            throw std::runtime_error("leaf creation failed");
    }

    void update(const Leaf& next)
    {
        setName("leaf " + juce::String(next.value));
        props = next;
        ++updates;
    }

    SizeHint getIntrinsicSize() const override
    {
        ++measures;
        return props.size;
    }

    juce::Rectangle<int> setBounds(juce::Rectangle<int> allotted) override
    {
        lastAllotted = allotted;
        return NativeComponentBase::setBounds(allotted);
    }

    void press(int value) { dispatchAction(context, props.onPress, value); }

    // The n-th leaf creation from now throws (1: the next one); 0 disarms.
    static void failCreation(int n) { creationsUntilFailure = n; }

    Leaf props;
    int updates = 0; // the first props included
    mutable int measures = 0;
    juce::Rectangle<int> lastAllotted;

private:
    static inline int creationsUntilFailure = 0;
};

inline void registerLeaf(NativeComponentRegistry& registry)
{
    registry.registerNativeComponent<Leaf, LeafNative>();
}

// A leaf of the given intrinsic size.
inline Leaf leaf(ComponentKey key, int value, SizeHint size = {}, LayoutProps layout = {})
{
    Leaf result;
    result.key = std::move(key);
    result.value = value;
    result.size = size;
    result.layout = layout;
    return result;
}

} // namespace uiTest

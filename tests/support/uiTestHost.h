#pragma once

// Hosts a declarative tree as the editor does: a root whose context is built
// the editor's way (no root handle yet, the registry, the resource manager
// when one is given, an empty path, the two dispatch functions, no named
// values), a state-mutation queue with one pending post, and a top-level
// description that is rendered and then laid out on the editor's logical
// area (0, 0, 1372, 852).
//
// Posting is explicit: the queue's post only marks an apply as due, and
// runPosted does what the editor's asynchronous update does, so tests need
// no running message loop (and no display).
//
// CountedUI bundles a JUCE GUI initialiser, a registry with the framework's
// natives and the instrumented leaf, a counting instrument and a host;
// PlainUI the same without the instrument (only one instrument can exist at a
// time, so a second tree beside a counted one is a plain one).

#include "countingRegistry.h"
#include "instrumentedLeaf.h"

#include "ui/core/component/cDesc.h"
#include "ui/core/component/uiStateMutationQueue.h"
#include "ui/core/juceBackend/registerNativeComponents.h"
#include "ui/core/juceBackend/rootComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace testSupport
{

class UITestHost
{
public:
    static constexpr int logicalWidth = 1372;
    static constexpr int logicalHeight = 852;

    // `resources` (may be null, as in the editor's tests) reaches every context.
    explicit UITestHost(NativeComponentRegistry& registry, UIResourceManager* resources = nullptr)
        : queue(
              [this]
              {
                  ++posts;
                  applyDue = true;
              })
    {
        ComponentContext context;
        context.registry = &registry;
        context.resources = resources;
        context.dispatchUIStateMutation = queue.dispatchFunction();
        context.dispatchExternalAction = [this](const ComparableAny& action)
        { externalActions.push_back(action); };
        rootComponent = std::make_unique<ui::juceBackend::RootComponent>(std::move(context));
        rootComponent->setVisible(true);
    }

    // Renders the description as the top level and lays the root out. True
    // when the root's child native changed.
    bool render(CDesc description)
    {
        topLevel = std::move(description);
        return render();
    }

    // Renders the last top-level description again, and lays out.
    bool render()
    {
        const bool replaced = rootComponent->setChild(topLevel);
        layout();
        return replaced;
    }

    void layout()
    {
        static_cast<NativeComponent&>(*rootComponent).setBounds({0, 0, logicalWidth, logicalHeight});
    }

    // What the editor's asynchronous update does: applies the queued state
    // mutations and renders once when any reached its composite. False when
    // no apply was posted.
    bool runPosted()
    {
        if (!applyDue)
            return false;
        applyDue = false;
        if (queue.applyPending(*rootComponent))
            render();
        return true;
    }

    ui::juceBackend::RootComponent& root() { return *rootComponent; }
    juce::Component& rootJuce() { return *rootComponent; }
    // The native rendered for the top-level description.
    NativeComponent* top() { return rootComponent->getChildWrapper().native.get(); }

    int posts = 0;
    std::vector<ComparableAny> externalActions;

private:
    UIStateMutationQueue queue; // outlives the root, whose contexts dispatch into it
    bool applyDue = false;
    CDesc topLevel;
    std::unique_ptr<ui::juceBackend::RootComponent> rootComponent;
};

// The first native of type T below `component` (itself included, depth
// first in JUCE child order) that satisfies `match`; null when none does.
template <typename T, typename Match> T* findNative(juce::Component& component, Match&& match)
{
    if (auto* native = dynamic_cast<T*>(&component); native != nullptr && match(*native))
        return native;
    for (juce::Component* child : component.getChildren())
        if (T* found = findNative<T>(*child, match))
            return found;
    return nullptr;
}

// The native whose context path is `path`.
template <typename T = NativeComponent>
T* nativeAtPath(juce::Component& root, const std::vector<ComponentKey>& path)
{
    return findNative<T>(root, [&](T& native) { return native.getContext().path == path; });
}

// The instrumented leaf showing `value`.
inline uiTest::LeafNative* leafShowing(juce::Component& root, int value)
{
    return findNative<uiTest::LeafNative>(root, [&](uiTest::LeafNative& leaf)
                                          { return leaf.props.value == value; });
}

using Registration = void (*)(NativeComponentRegistry&);

inline NativeComponentRegistry& fillTestRegistry(NativeComponentRegistry& registry, Registration extra)
{
    registerNativeComponents(registry);
    uiTest::registerLeaf(registry);
    if (extra != nullptr)
        extra(registry);
    return registry;
}

struct CountedUI
{
    explicit CountedUI(Registration extra = nullptr)
        : counting(fillTestRegistry(registry, extra)), host(registry)
    {
        counting.childOperations.watch(host.rootJuce());
    }

    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    CountingRegistry counting;
    UITestHost host;
};

struct PlainUI
{
    explicit PlainUI(Registration extra = nullptr) : host(fillTestRegistry(registry, extra)) {}

    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    UITestHost host;
};

} // namespace testSupport

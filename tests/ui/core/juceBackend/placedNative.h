#pragma once

// One native made by the registered factory, as reconciliation makes it, with
// a context that reaches a resource manager over a temporary resources folder
// (the editor's host has none), placed in a cell of a plain parent component.
// Drawing tests snapshot the parent, so what a native draws outside its cell
// (own bounds that overhang it) shows too.

#include "ui/core/component/nativeComponentRegistry.h"
#include "ui/core/juceBackend/nativeComponentBase.h"
#include "ui/core/juceBackend/registerNativeComponents.h"
#include "ui/core/resources/uiResourceManager.h"

#include "support/testFiles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <utility>

namespace uiTest
{

// A resource manager over its own temporary folder, and the registry.
struct ResourceBench
{
    ResourceBench() { registerNativeComponents(registry); }

    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    testSupport::TempFolder folder{"gravelume-resources"};
    UIResourceManager_FS resources{folder.path.string()};
};

template <typename Decl> class PlacedNative
{
public:
    // Made from the props and placed in `cell` of a parent of `parentSize`.
    PlacedNative(ResourceBench& bench, const Decl& props, juce::Rectangle<int> cell,
                 juce::Point<int> parentSize = {0, 0})
    {
        const auto factory = bench.registry.findNativeFactory(typeid(Decl));
        EXPECT_NE(factory, nullptr);
        ComponentContext context;
        context.registry = &bench.registry;
        context.resources = &bench.resources;
        auto made = factory(std::move(context), std::any(NativeComponentRegistry::ConstRefBox<Decl>{&props}));
        nativeOwner = std::move(made.first);
        updater = std::move(made.second);
        parent.setSize(parentSize.x > 0 ? parentSize.x : cell.getRight(),
                       parentSize.y > 0 ? parentSize.y : cell.getBottom());
        parent.setOpaque(false);
        if (juce::Component* own = component())
            parent.addAndMakeVisible(own);
        place(cell);
    }

    ~PlacedNative() { parent.removeAllChildren(); }

    void update(const Decl& props) { updater(std::any(NativeComponentRegistry::ConstRefBox<Decl>{&props})); }

    // What the native covers, in the parent's coordinates.
    juce::Rectangle<int> place(juce::Rectangle<int> cell) { return native().setBounds(cell); }

    // Deletes the native, as a render that drops it does; the parent stays.
    void destroy()
    {
        updater = nullptr;
        nativeOwner.reset();
    }

    NativeComponent& native() { return *nativeOwner; }
    juce::Component* component() { return ui::juceBackend::juceComponentOf(nativeOwner.get()); }
    template <typename Backend> Backend& backend() { return dynamic_cast<Backend&>(*nativeOwner); }

    juce::Component parent;

private:
    std::unique_ptr<NativeComponent> nativeOwner;
    std::function<void(const std::any&)> updater;
};

} // namespace uiTest

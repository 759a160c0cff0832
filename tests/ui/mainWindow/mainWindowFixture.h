#pragma once

// A main window to render in tests: a logged-in snapshot whose routing holds
// a reverb and two amplifiers, the description walked by type, and a host
// that draws the window with the program's assembled resources.

#include "ui/mainWindow/mainWindow.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/resources/uiResourceManager.h"

#include "support/pixelChecks.h"
#include "support/screensGallery.h"
#include "support/uiTestHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <any>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mainWindowFixture
{
using qdx::core::UUID;

inline UUID id(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "0190a1b2-0000-7000-8000-%012d", n);
    return qdx::core::parseUUID(text);
}

// Slots and the instances in them: two amplifiers around a reverb.
inline const UUID firstAmp = id(1), reverb = id(2), secondAmp = id(3);
inline const UUID inputSlot = id(11), outputSlot = id(12), tunerSlot = id(13);

inline signalFlow::GraphSlot slotWith(const UUID& instance)
{
    signalFlow::GraphSlot slot;
    slot.instance.id = instance;
    return slot;
}

inline dsp::BlockDescriptor describedAs(const char* category)
{
    dsp::BlockDescriptor descriptor;
    descriptor.name = category;
    descriptor.category = category;
    return descriptor;
}

// The instance in slot id(n) is id(100 + n).
inline signalFlow::SignalFlowState twoAmpsAndAReverb()
{
    signalFlow::SignalFlowState state;
    state.inputSlot.slotId = inputSlot;
    state.outputSlot.slotId = outputSlot;
    state.outputSlot.instance.id = id(112);
    state.tunerSlot.slotId = tunerSlot;
    state.graph.slots = {
        {firstAmp, slotWith(id(101))}, {reverb, slotWith(id(102))}, {secondAmp, slotWith(id(103))}};
    state.graph.routing = {firstAmp, reverb, secondAmp};
    state.blockDescriptors = {
        {id(101), describedAs("amp")}, {id(102), describedAs("reverb")}, {id(103), describedAs("namModel")}};
    return state;
}

inline MainWindow loggedInWindow()
{
    MainWindow window;
    window.userStatus.state = UserManager::LoginState::LoggedIn;
    window.signalFlowState = twoAmpsAndAReverb();
    window.presetInfo = PresetInfo{.name = "Clean Plexi"};
    return window;
}

// The props of a description node of type T; null for another type.
template <typename T> const T* propsOf(const CDesc& node)
{
    if (node.get() == nullptr || node.get()->type() != typeid(T))
        return nullptr;
    return &static_cast<const CDescImpl<T>*>(node.get())->getProps();
}

// Every node of the tree, depth first in child order, through the containers
// the window uses.
inline void walk(const CDesc& node, const std::function<void(const CDesc&)>& visit)
{
    namespace decl = ui::declarative;
    if (node.get() == nullptr)
        return;
    visit(node);
    if (const auto* stack = propsOf<decl::Stack>(node))
        for (const CDesc& child : stack->children)
            walk(child, visit);
    if (const auto* row = propsOf<decl::HBox>(node))
        for (const CDesc& child : row->children)
            walk(child, visit);
    if (const auto* column = propsOf<decl::VBox>(node))
        for (const CDesc& child : column->children)
            walk(child, visit);
    if (const auto* scaled = propsOf<decl::ScaleToFit>(node))
        walk(scaled->child, visit);
    if (const auto* panel = propsOf<decl::TransitionPanel>(node))
        walk(panel->child, visit);
}

template <typename T> std::vector<const T*> allOf(const CDesc& tree)
{
    std::vector<const T*> found;
    walk(tree,
         [&](const CDesc& node)
         {
             if (const T* props = propsOf<T>(node))
                 found.push_back(props);
         });
    return found;
}

// The node keyed `key` of type T; null when there is none. Keys compare by
// text here: a text constant's key compares by address in the framework.
template <typename T> const T* keyed(const CDesc& tree, const char* key)
{
    for (const T* props : allOf<T>(tree))
        if (keyToString(props->key) == key)
            return props;
    return nullptr;
}

// Renders the window's description directly, with one context kept across
// renders (its named slots hold the memos and triggers).
struct Renderer
{
    ComponentContext context;
    MainWindow::State state;

    CDesc render(const MainWindow& window)
    {
        RenderContext<MainWindow::State> renderContext{state, context};
        return window.render(renderContext);
    }
};

// The window drawn by the framework with the program's resources.
struct DrawnWindow
{
    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    UIResourceManager_FS resources{std::string(GRAVELUME_BINARY_DIR) + "/Resources"};
    std::unique_ptr<testSupport::UITestHost> host;

    DrawnWindow()
    {
        testSupport::fillTestRegistry(registry, nullptr);
        host = std::make_unique<testSupport::UITestHost>(registry, &resources);
    }

    void render(const MainWindow& window) { host->render(window); }

    ui::juceBackend::CompositeComponent& mainWindow()
    {
        return dynamic_cast<ui::juceBackend::CompositeComponent&>(*host->top());
    }

    void setState(const MainWindow::State& state)
    {
        const std::vector<ComponentKey> path = mainWindow().getContext().path;
        host->root().setStateByPath({path, 0}, ComparableAny(state));
        host->layout();
    }

    const MainWindow::State& state()
    {
        return std::any_cast<const MainWindow::State&>(mainWindow().getCompositeState().value);
    }

    // The live composite whose props are a T (the first, depth first).
    template <typename T> ui::juceBackend::CompositeComponent* composite()
    {
        return testSupport::findNative<ui::juceBackend::CompositeComponent>(
            host->rootJuce(),
            [](ui::juceBackend::CompositeComponent& c) { return c.getProps().value.type() == typeid(T); });
    }
    template <typename T> const T* compositeProps()
    {
        auto* found = composite<T>();
        return found == nullptr ? nullptr : &std::any_cast<const T&>(found->getProps().value);
    }

    // Where the native keyed `key` lies in the window; empty when none is shown.
    juce::Rectangle<int> boundsOf(const char* key)
    {
        auto* native = testSupport::findNative<NativeComponent>(
            host->rootJuce(),
            [&](NativeComponent& n)
            {
                const auto& path = n.getContext().path;
                return !path.empty() && keyToString(path.back()) == key &&
                       dynamic_cast<juce::Component*>(&n)->isVisible();
            });
        if (native == nullptr)
            return {};
        auto& component = dynamic_cast<juce::Component&>(*native);
        return host->rootJuce().getLocalArea(&component, component.getLocalBounds());
    }

    // The smallest of the shown natives keyed `key` (an inner one of nested
    // nodes sharing a key); empty when none is shown.
    juce::Rectangle<int> innermostBoundsOf(const char* key)
    {
        juce::Rectangle<int> smallest;
        testSupport::findNative<NativeComponent>(
            host->rootJuce(),
            [&](NativeComponent& n)
            {
                const auto& path = n.getContext().path;
                auto& component = dynamic_cast<juce::Component&>(n);
                if (!path.empty() && keyToString(path.back()) == key && component.isVisible())
                {
                    const auto bounds = host->rootJuce().getLocalArea(&component, component.getLocalBounds());
                    if (smallest.isEmpty() ||
                        bounds.getWidth() * bounds.getHeight() < smallest.getWidth() * smallest.getHeight())
                        smallest = bounds;
                }
                return false;
            });
        return smallest;
    }

    // The window drawn at `scale` times the logical size.
    juce::Image snapshot(float scale = 1.0f)
    {
        auto& root = host->rootJuce();
        return root.createComponentSnapshot(root.getLocalBounds(), true, scale)
            .convertedToFormat(juce::Image::ARGB);
    }
};

// Writes the picture to the screens gallery under its name, "<area>-<state>".
inline void writeScreen(const juce::Image& image, const std::string& name)
{
    const auto dash = name.find('-');
    testSupport::saveScreenImage(name.substr(0, dash), name.substr(dash + 1), name, image);
}

// What running the action dispatches.
inline std::vector<ComparableAny> dispatched(const Action<>& action)
{
    std::vector<ComparableAny> sent;
    ComponentContext context;
    context.dispatchExternalAction = [&](const ComparableAny& record) { sent.push_back(record); };
    dispatchAction(context, action);
    return sent;
}

} // namespace mainWindowFixture

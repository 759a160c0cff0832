#pragma once

// An open editor seen as the user sees its overlay: the records its
// dispatcher handled, the composites rendered in it (found by their props
// type), and events run on them as their natives would run them. Three test
// records stand for the callers' actions; the dispatcher handles them with
// test branches that do nothing, so that the handling order shows the
// callers' actions among the overlay's own records.

#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/uiTestHost.h"

#include "actions/actionDispatcher.h"
#include "ui/core/component/action.h"
#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/formComposites.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/mainWindow/overlays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <string>
#include <vector>

namespace overlayTest
{

// The callers' actions: a text, a chosen index, a confirmation.
struct Typed
{
    std::string text;
    friend bool operator==(const Typed&, const Typed&) = default;
};
struct Chosen
{
    int index = 0;
    friend bool operator==(const Chosen&, const Chosen&) = default;
};
struct Confirmed
{
    friend bool operator==(const Confirmed&, const Confirmed&) = default;
};

inline Action<std::string> typed()
{
    return makeAppAction<Typed, std::string>();
}
inline Action<int> chosen()
{
    return makeAppAction<Chosen, int>();
}
inline Action<> confirmed()
{
    return makeAppAction<Confirmed>();
}

// A record as one word ("ShowOverlay", "HideOverlay") or the caller's action
// with its value ("Typed Drums", "Chosen 1", "Confirmed").
inline std::string describe(const ComparableAny& record)
{
    if (const auto* r = std::any_cast<Typed>(&record.value))
        return "Typed " + r->text;
    if (const auto* r = std::any_cast<Chosen>(&record.value))
        return "Chosen " + std::to_string(r->index);
    if (std::any_cast<Confirmed>(&record.value) != nullptr)
        return "Confirmed";
    const std::string name = readableTypeName(record.value.type());
    return name.substr(name.rfind(':') + 1);
}

template <typename T> void collect(juce::Component& component, std::vector<ui::juceBackend::CompositeComponent*>& found)
{
    if (auto* composite = dynamic_cast<ui::juceBackend::CompositeComponent*>(&component))
        if (std::any_cast<T>(&composite->getProps().value) != nullptr)
            found.push_back(composite);
    for (juce::Component* child : component.getChildren())
        collect<T>(*child, found);
}

// The first component of class T below `component` (itself included), depth
// first; null when there is none.
template <typename T> T* firstOf(juce::Component& component)
{
    if (auto* found = dynamic_cast<T*>(&component))
        return found;
    for (juce::Component* child : component.getChildren())
        if (T* found = firstOf<T>(*child))
            return found;
    return nullptr;
}

// The overlay's layer below the editor's root (the screen under it, the
// login form say, holds buttons and fields of its own); the root when no
// overlay is shown.
inline juce::Component& overlayLayerOf(juce::Component& root)
{
    auto* layer = testSupport::findNative<NativeComponent>(root,
                                                           [](NativeComponent& native)
                                                           {
                                                               const auto& path = native.getContext().path;
                                                               return !path.empty() &&
                                                                      keyToString(path.back()) == "overlay";
                                                           });
    return layer != nullptr ? dynamic_cast<juce::Component&>(*layer) : root;
}

template <typename T> const T& propsOf(const ui::juceBackend::CompositeComponent& composite)
{
    return std::any_cast<const T&>(composite.getProps().value);
}

class OverlayScreen
{
public:
    explicit OverlayScreen(bool inWindow = false) : editor(host.open(inWindow))
    {
        actions::ActionDispatcher& dispatcher = *editor.getActionDispatcher();
        dispatcher.setTestBranch<Typed>([](actions::ActionContext&, const Typed&) {});
        dispatcher.setTestBranch<Chosen>([](actions::ActionContext&, const Chosen&) {});
        dispatcher.setTestBranch<Confirmed>([](actions::ActionContext&, const Confirmed&) {});
        settle();
        host.dispatchLog.clear();
    }

    // Lets the editor handle what was dispatched and render it.
    void settle() { testSupport::pumpMessages(40); }

    // Runs the action as a component's event would, on the root's context.
    void run(const Action<>& action)
    {
        dispatchAction(editor.getRootComponent()->getContext(), action);
        settle();
    }

    // The records handled since the last call, described.
    std::vector<std::string> handled()
    {
        std::vector<std::string> described;
        for (const ComparableAny& record : host.dispatchLog)
            described.push_back(describe(record));
        host.dispatchLog.clear();
        return described;
    }

    juce::Component& overlayLayer() { return overlayLayerOf(*editor.getRootComponent()); }

    template <typename T> std::vector<ui::juceBackend::CompositeComponent*> composites()
    {
        std::vector<ui::juceBackend::CompositeComponent*> found;
        collect<T>(overlayLayer(), found);
        return found;
    }

    // The texts of the buttons shown, from left to right.
    std::vector<std::string> buttons()
    {
        auto shown = composites<ui::declarative::Button>();
        juce::Component& root = overlayLayer();
        std::sort(shown.begin(), shown.end(),
                  [&](auto* a, auto* b)
                  { return root.getLocalPoint(a, juce::Point<int>()).x < root.getLocalPoint(b, juce::Point<int>()).x; });
        std::vector<std::string> texts;
        for (auto* composite : shown)
            texts.push_back(propsOf<ui::declarative::Button>(*composite).text.toStdString());
        return texts;
    }

    ui::juceBackend::CompositeComponent& button(const std::string& text)
    {
        for (auto* composite : composites<ui::declarative::Button>())
            if (propsOf<ui::declarative::Button>(*composite).text.toStdString() == text)
                return *composite;
        throw std::runtime_error("no button " + text);
    }

    bool enabled(const std::string& text) { return propsOf<ui::declarative::Button>(button(text)).enabled; }

    void click(const std::string& text)
    {
        auto& composite = button(text);
        dispatchAction(composite.getContext(), propsOf<ui::declarative::Button>(composite).onClick);
        settle();
    }

    ui::juceBackend::CompositeComponent& field()
    {
        const auto found = composites<ui::declarative::InputField>();
        if (found.size() != 1)
            throw std::runtime_error("not one field");
        return *found.front();
    }

    std::string fieldText() { return propsOf<ui::declarative::InputField>(field()).text; }

    // What the field's editor reports when the user changes its text.
    void type(const std::string& text)
    {
        auto& composite = field();
        dispatchAction(composite.getContext(), propsOf<ui::declarative::InputField>(composite).onChange, text);
        settle();
    }

    // Return in the field, with the text it shows.
    void pressReturn()
    {
        auto& composite = field();
        const auto& props = propsOf<ui::declarative::InputField>(composite);
        dispatchAction(composite.getContext(), props.onReturn, props.text);
        settle();
    }

    const MainWindow& window() { return editor.getMainWindow(); }

    editorTest::EditorHost host;
    GravelumePluginEditor& editor;
};

} // namespace overlayTest

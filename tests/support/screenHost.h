#pragma once

// The host of one screen as the main window would show it: the editor's
// test host (UITestHost) with the program's resources, whose top level is
// the screen placed at its rectangle of the 1372 x 852 window, and, on the
// test display, a real window of that size at the screen's top-left corner
// (so window and screen coordinates agree).
//
// What the main window does around a screen, the host does too:
// - the records the screen dispatches are kept in order (externalActions);
//   recordsOf<A>() reads those of one kind, compared by the records' own
//   equality;
// - a record that changes the screen's props reaches the test's hook
//   (applyRecord), which updates the props as the editor would;
// - ShowOverlay shows its description over the screen, as the main window's
//   overlay; HideOverlay removes it and runs its close action;
// - the trigger states "clearSearchMode" and "showLibraryPath" that the main
//   window keeps for its screens.
//
// settle() does what the editor's update does after an event: runs the
// message loop a little, applies the queued state mutations, handles the new
// records and renders again.

#include "support/countingRegistry.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/uiTestHost.h"

#include "services/library/libraryPath.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/triggerState.h"
#include "ui/core/resources/uiResourceManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testSupport
{

// The chain view's rectangle in the main window, inside a ScaleToFit as the
// window hosts it.
inline const juce::Rectangle<int> chainViewArea{308, 54, 1061, 261};

inline CDesc scaledToFitAt(juce::Rectangle<int> area, CDesc screen)
{
    ui::declarative::ScaleToFit scaled;
    scaled.layout = LayoutProps::at(area.getX(), area.getY(), area.getWidth(), area.getHeight());
    scaled.child = std::move(screen);
    return scaled;
}

class ScreenHost
{
public:
    static constexpr std::uint32_t windowBackground = 0xff0b0b0b;

    // `counted`: the registry is instrumented (CountingRegistry) so that a
    // test can count what each render creates and updates.
    explicit ScreenHost(bool counted = false)
    {
        fillTestRegistry(registry, nullptr);
        if (counted)
            counting = std::make_unique<CountingRegistry>(registry);
        host = std::make_unique<UITestHost>(registry, &resources);
    }

    ~ScreenHost()
    {
        shown.reset();
        host.reset();
    }

    // Builds the screen's description, placed at its rectangle; asked again
    // on every render, so it reads the test's current props.
    std::function<CDesc()> screen;
    // Sees every record that is neither ShowOverlay nor HideOverlay.
    std::function<void(const ComparableAny&)> applyRecord;

    void render()
    {
        host->render(describe());
    }

    // Puts the window on the test display (the caller has checked for one).
    void showOnDisplay()
    {
        render();
        shown = std::make_unique<OnDesktop>(host->rootJuce(), juce::Rectangle<int>{0, 0, 1372, 852});
        host->layout();
        pumpMessages(50);
    }

    void settle(int milliseconds = 30)
    {
        if (shown != nullptr)
            pumpMessages(milliseconds);
        host->runPosted();
        handleNewRecords();
        render(); // the reconciler leaves what did not change

        if (shown != nullptr)
            pumpMessages(10);
    }

    template <typename A> std::vector<A> recordsOf() const
    {
        std::vector<A> found;
        for (const ComparableAny& record : host->externalActions)
            if (const A* held = std::any_cast<A>(&record.value))
                found.push_back(*held);
        return found;
    }

    std::vector<ComparableAny>& externalActions() { return host->externalActions; }
    juce::Component& window() { return host->rootJuce(); }
    UITestHost& testHost() { return *host; }
    bool overlayShown() const { return overlay.has_value(); }

    // Where a component lies in the window (screen pixels when shown).
    juce::Rectangle<int> areaOf(juce::Component& component)
    {
        return host->rootJuce().getLocalArea(&component, component.getLocalBounds());
    }

    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    UIResourceManager_FS resources{std::string(GRAVELUME_BINARY_DIR) + "/Resources"};
    std::unique_ptr<CountingRegistry> counting;
    std::shared_ptr<TriggerState<>> clearSearchMode = TriggerState<>::create();
    std::shared_ptr<TriggerState<LibraryPath>> showLibraryPath = TriggerState<LibraryPath>::create();

private:
    CDesc describe()
    {
        namespace decl = ui::declarative;
        decl::Stack window;
        if (overlay.has_value())
        {
            // The content on a dark panel in the middle; the layer takes every
            // click meant for the screen below.
            decl::Stack inset;
            inset.layout.margin = 50;
            inset.children = {*overlay};
            decl::Rectangle panelFill;
            panelFill.cornerRadius = 10.0f;
            panelFill.fill = 0xff222222;
            decl::Stack panel;
            panel.layout.width = panel.layout.height = LayoutSize::Intrinsic{};
            panel.children = {std::move(inset), std::move(panelFill)};
            decl::InputArea blocker;
            blocker.holdsKeyboardFocus = true;
            decl::Stack layer;
            layer.key = ComponentKey("overlay");
            layer.children = {std::move(panel), std::move(blocker)};
            window.children.emplace_back(std::move(layer));
        }
        if (screen)
            window.children.emplace_back(screen());
        decl::Rectangle background;
        background.fill = windowBackground;
        window.children.emplace_back(std::move(background));
        return window;
    }

    void handleNewRecords()
    {
        while (handled < host->externalActions.size())
        {
            const ComparableAny record = host->externalActions[handled++];
            if (const auto* show = std::any_cast<appActions::ShowOverlay>(&record.value))
            {
                overlay = show->content;
                closeAction = show->action;
            }
            else if (std::any_cast<appActions::HideOverlay>(&record.value) != nullptr)
            {
                overlay.reset();
                const Action<> close = std::exchange(closeAction, Action<>());
                dispatchAction(host->root().getContext(), close);
            }
            else if (applyRecord)
                applyRecord(record);
        }
    }

    std::unique_ptr<UITestHost> host;
    std::unique_ptr<OnDesktop> shown;
    std::size_t handled = 0;
    std::optional<CDesc> overlay;
    Action<> closeAction;
};

} // namespace testSupport

#pragma once

// The editor that the processor creates for the host or the standalone
// program. It owns the root of the declarative user interface and is the one
// place where work reaches the message thread: action records, component
// state changes and service continuations are queued in its link
// (editor/editorLink.h) and run by its asynchronous update, which then
// renders the main window once and runs what waits for that render.
//
// The main window is laid out in a fixed logical space of 1372 x 852 and
// scaled to the editor's size, which keeps that aspect ratio between half and
// double of it.
//
// A processor whose services failed to start gets a plain editor that only
// says why: no root, no timer, no hooks, no dispatch.

#include "editor/editorLink.h"
#include "editor/editorTimer.h"
#include "editor/undoHistory.h"
#include "ui/mainWindow/mainWindow.h"

#include "ui/core/component/cDesc.h"
#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/typeErasedFunction.h"
#include "ui/core/component/uiStateMutationQueue.h"
#include "ui/core/juceBackend/rootComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

class GravelumePluginProcessor;

namespace actions
{
class ActionDispatcher;
}
namespace qdx::core
{
class UUIDv7Generator;
}

class GravelumePluginEditor : public juce::AudioProcessorEditor, private juce::AsyncUpdater, private juce::Timer
{
public:
    static constexpr int logicalWidth = 1372;
    static constexpr int logicalHeight = 852;
    static constexpr int tooltipDelayMs = 1500;
    // How long work left over by a run waits for the next one.
    static constexpr int nextRunDelayMs = 1;

    explicit GravelumePluginEditor(GravelumePluginProcessor& processor);
    ~GravelumePluginEditor() override;

    // Work for the message thread, run before (or after) the next render.
    // Any thread; dropped once the editor has closed.
    void postToMessageThread(EditorLink::Work work);
    void postToMessageThreadAfterRender(EditorLink::Work work);
    // The root context's two dispatch functions. Any thread.
    void dispatchExternalAction(const ComparableAny& record);
    void dispatchUIStateMutation(const std::vector<ComponentKey>& path, const TypeErasedFunction& mutation,
                                 const std::type_info& stateType, const std::vector<ComparableAny>& args);
    // Shows the text to the user as an error notification. Any thread.
    void showError(const std::string& text);

    // What continuations hold instead of the editor.
    std::shared_ptr<EditorLink> getLink() const { return link; }
    // The dispatcher of the action records; null without services. Tests
    // install their branches and observers in it.
    actions::ActionDispatcher* getActionDispatcher() const { return dispatcher.get(); }

    // The saved UI state: {"root": the components' state tree or null,
    // "size": [width, height]}. Safe on any thread (the size is the one
    // recorded by the last resize, not read from the component).
    nlohmann::json getUIState();
    // Applies a saved UI state (message thread, renderMutex held): "root" to
    // the rendered tree, then "size" through the constrainer, so a project
    // cannot make the editor vanish or outgrow the screen. A failure is
    // logged; what was applied before it stays.
    void restoreUIState(const nlohmann::json& state);

    // The standalone program's quit request (message thread). Quits through
    // `quit` at once unless the library holds published changes that were
    // not synchronised, or their record cannot be read: then the user is
    // asked first, and `quit` becomes the callback that the Quit record runs.
    // `quit` must be safe to call on any thread.
    void onSystemRequestedQuit(const std::function<void()>& quit);
    // What the Quit record calls; empty until the program handed one over.
    std::function<void()> getQuitCallback() const { return quitCallback; }

    // The standalone program's window; null in the plug-ins.
    juce::ResizableWindow* getHostWindow() const { return hostWindow; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void parentHierarchyChanged() override;

    static juce::String titleText();
    const std::string& getStartupError() const { return startupError; }
    bool isDegraded() const { return !startupError.empty(); }

    // For tests and figures: renders and layouts done, and the root.
    int getRenderCount() const { return renderCount; }
    int getLayoutCount() const { return layoutCount; }
    ui::juceBackend::RootComponent* getRootComponent() const { return rootComponent.get(); }
    // What the main window was last rendered from (message thread).
    const MainWindow& getMainWindow() const { return mainWindow; }
    GravelumePluginProcessor& getProcessor() const { return processor; }
    // The chain's undo history; null without services (message thread).
    UndoHistory* getUndoHistory() const { return undoHistory.get(); }
    juce::TooltipWindow* getTooltipWindow() const { return tooltipWindow.get(); }

    // The queue runner, run by JUCE's asynchronous update.
    void handleAsyncUpdate() override;
    // The 33 ms tick (editor/editorTimer.h); tests also call it directly.
    void timerCallback() override;
    // Tests: the tick's intervals measured on this clock, starting now.
    void setTimerClockForTests(qdx::core::IntervalTimer::Clock clock);

private:
    void runGuarded(const EditorLink::Work& work);
    void renderMainWindow();
    void layoutRoot();
    void createTriggerStates();
    void onInputMuteChanged();
    void storeUIStateInProcessor();

    GravelumePluginProcessor& processor;
    juce::ResizableWindow* hostWindow = nullptr;
    std::shared_ptr<EditorLink> link;
    std::unique_ptr<UIStateMutationQueue> stateMutations; // outlives the root, whose contexts dispatch into it
    std::unique_ptr<ui::juceBackend::RootComponent> rootComponent;
    std::optional<nlohmann::json> pendingUIState; // guarded by renderMutex
    // The main window's props: the services' parts refreshed by every render,
    // the rest written by actions and kept. Message thread only.
    MainWindow mainWindow;
    // Makes the identifiers of what action flows create, also on workers.
    std::shared_ptr<qdx::core::UUIDv7Generator> uuidGenerator;
    std::unique_ptr<UndoHistory> undoHistory; // the chain's, kept by the action branches
    std::unique_ptr<EditorTimer> editorTimer;
    // What the action branches reach of the editor, and their dispatcher.
    class ActionAccess;
    std::unique_ptr<ActionAccess> actionAccess;
    std::unique_ptr<actions::ActionDispatcher> dispatcher;
    std::mutex renderMutex;
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;

    // The size as resized last saw it, for readers on other threads. A lock
    // of its own: resized also runs inside the render step.
    std::mutex sizeMutex;
    int recordedWidth = logicalWidth;  // guarded by sizeMutex
    int recordedHeight = logicalHeight; // guarded by sizeMutex

    std::function<void()> quitCallback; // message thread only

    std::string startupError;
    bool standaloneMuteInstalled = false;
    int renderCount = 0;
    int layoutCount = 0;

    // Starts the next run when a run left work queued (see EditorLink::finishRun).
    struct NextRun final : juce::Timer
    {
        explicit NextRun(juce::AsyncUpdater& owner) : runner(owner) {}
        void timerCallback() override
        {
            stopTimer();
            runner.triggerAsyncUpdate();
        }
        juce::AsyncUpdater& runner;
    } nextRun{*this};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GravelumePluginEditor)
};

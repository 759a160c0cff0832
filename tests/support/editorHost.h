#pragma once

// The editor's test host: a processor with the program's real service
// container in the test program's data folder (servicesRig.h), its editor
// with or without a window, and the message thread pumped until a condition
// holds (realInput.h). The test's own thread is JUCE's message thread.
//
// A fake standalone host stands in for the standalone program's window,
// audio settings and input-mute setting; installing it makes the process
// "standalone" for the editors opened meanwhile.

#include "support/realInput.h"
#include "support/servicesRig.h"

#include "actions/actionDispatcher.h"
#include "gravelumePluginEditor.h"
#include "gravelumePluginProcessor.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "standalone/standaloneHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace editorTest
{

class FakeStandaloneHost final : public StandaloneHost
{
public:
    FakeStandaloneHost() { standalone::installHost(this); }
    ~FakeStandaloneHost() override { standalone::installHost(nullptr); }
    FakeStandaloneHost(const FakeStandaloneHost&) = delete;
    FakeStandaloneHost& operator=(const FakeStandaloneHost&) = delete;

    juce::ResizableWindow* hostWindowOf(juce::Component& editor) override
    {
        return dynamic_cast<juce::ResizableWindow*>(editor.getTopLevelComponent());
    }
    // Counted; and handed on to `onQuitRequest` when set, as the program
    // hands the request to its editor.
    void requestQuit() override
    {
        ++quitRequests;
        if (onQuitRequest)
            onQuitRequest();
    }
    void showAudioSettings() override { ++settingsShown; }
    bool isInputMuted() override { return muted; }
    void setInputMuted(bool newMuted) override
    {
        muted = newMuted;
        if (onMuteChanged)
            onMuteChanged();
    }
    void setInputMuteChanged(std::function<void()> onChange) override { onMuteChanged = std::move(onChange); }
    std::string getAudioDeviceName() override { return deviceName; }

    bool muted = true;
    std::string deviceName = "Fake Device";
    std::function<void()> onMuteChanged;
    std::function<void()> onQuitRequest;
    int quitRequests = 0;
    int settingsShown = 0;
};

// A window of the kind the standalone program shows the editor in.
class EditorWindow final : public juce::DocumentWindow
{
public:
    explicit EditorWindow(GravelumePluginEditor* editor)
        : juce::DocumentWindow("Gravelume", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar(false);
        setTitleBarHeight(0);
        setContentNonOwned(editor, true);
        setTopLeftPosition(0, 0);
        setVisible(true);
    }
    ~EditorWindow() override { clearContentComponent(); }
};

// A processor and, when opened, its editor (optionally in a window).
class EditorHost
{
public:
    EditorHost() : processor(std::make_unique<GravelumePluginProcessor>()) {}
    ~EditorHost() { close(); }

    GravelumePluginEditor& open(bool inWindow = false)
    {
        close();
        editor.reset(dynamic_cast<GravelumePluginEditor*>(processor->createEditor()));
        dispatchLog.clear();
        if (auto* dispatcher = editor->getActionDispatcher())
            dispatcher->setObserverForTests([this](const ComparableAny& record) { dispatchLog.push_back(record); });
        if (inWindow)
            window = std::make_unique<EditorWindow>(editor.get());
        return *editor;
    }

    void close()
    {
        window.reset();
        editor.reset();
    }

    // Runs the message thread until the editor's queue ran (render counted).
    bool pumpUntilRendered(int timeoutMs = 3000)
    {
        const int before = editor->getRenderCount();
        return testSupport::pumpUntil([&] { return editor->getRenderCount() > before; }, timeoutMs);
    }

    InstanceServices& services() const { return *processor->getInstanceServices(); }
    GlobalServices& global() const { return *services().globalServices; }
    // What the main window was last rendered from.
    const MainWindow& mainWindow() const { return editor->getMainWindow(); }
    // The signal flow's working state, copied under its lock.
    signalFlow::SignalFlowState signalFlowState() const
    {
        signalFlow::SignalFlow& flow = *services().signalFlow;
        std::lock_guard lock(flow.stateLock);
        return flow.state;
    }
    std::optional<PresetInfo> presetInfo() const { return services().presetLoadSave->getPresetInfo(); }

    std::unique_ptr<GravelumePluginProcessor> processor;
    std::unique_ptr<GravelumePluginEditor> editor;
    std::unique_ptr<EditorWindow> window;
    // Every record the open editor's dispatcher handled, in handling order
    // (message thread).
    std::vector<ComparableAny> dispatchLog;
};

// The texts shown to the user as error notifications, read from the log
// lines: showing one also logs "Error for the user: <text>".
inline std::vector<std::string> shownErrors(const std::vector<std::string>& lines)
{
    const std::string lead = "ERROR: Error for the user: ";
    std::vector<std::string> texts;
    for (const auto& line : lines)
        if (line.rfind(lead, 0) == 0)
            texts.push_back(line.substr(lead.size(), line.rfind(" (") - lead.size()));
    return texts;
}

inline nlohmann::json savedState(GravelumePluginProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return nlohmann::json::parse(block.toString().toStdString());
}

inline void restoreState(GravelumePluginProcessor& processor, const nlohmann::json& state)
{
    const std::string text = state.dump();
    processor.setStateInformation(text.data(), static_cast<int>(text.size()));
}

} // namespace editorTest

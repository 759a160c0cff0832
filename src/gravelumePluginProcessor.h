#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

class InstanceServices;
namespace juce
{
class AudioDeviceManager;
}

// The audio processor that the host (or the standalone program) drives. It
// holds no signal processing of its own: it hands the host's preparation and
// audio calls to the instance's signal flow.
class GravelumePluginProcessor : public juce::AudioProcessor
{
public:
    GravelumePluginProcessor();
    ~GravelumePluginProcessor() override;

    // Channels of each bus: 32 in the standalone program, 2 in the plug-ins.
    static int busChannelCount(juce::AudioProcessor::WrapperType wrapper);

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return JucePlugin_Name; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 5.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // The state is the compact text of a JSON object {"processor": instance
    // state document, "ui": the editor's saved state}; "processor" is applied
    // only while a user is logged in, "ui" always. Neither call lets an
    // exception reach the host: a failed save is logged and hands back the
    // last state that was saved or restored successfully; a failed restore is
    // logged (with the text it was given) and leaves the instance as it was.
    // A "processor" that could not be applied (nobody logged in) is written
    // back by later saves until the chain is edited, so that a project
    // opened while logged out keeps its chain.
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // Applies the "processor" document kept while nobody was logged in, as a
    // restore applies one for a logged-in user, and lets go of it: true when
    // it was applied. False when none is kept, or when the chain changed
    // after it was kept (it no longer stands for the project). A document
    // that fails to apply stays kept, and the failure is thrown. Message
    // thread, with a user logged in.
    bool applyKeptProcessorState();

    // The services; null when they failed to start. Then the processor runs
    // degraded: audio passes unchanged, the host's state bytes are kept and
    // handed back as they came, and the editor shows startupError.
    InstanceServices* getInstanceServices() const { return instanceServices.get(); }
    const std::string& getStartupError() const { return startupError; }

    // How long a state call waits for the preset loader.
    static constexpr int stateWaitLimitMs = 10000;

    // The standalone program's open device names its channels: the names of
    // the active channels in device order, cut or padded with "(Unused)" to count.
    static std::vector<std::string> deviceChannelNames(const juce::StringArray& names,
                                                       const juce::BigInteger& active, int count);

    // Where the standalone program's audio device manager is found (set by the
    // standalone application at start-up); null or answering null: no device.
    using DeviceManagerSource = juce::AudioDeviceManager* (*)();
    static void setStandaloneDeviceManagerSource(DeviceManagerSource source);

    // The open editor's hooks, run on the host's thread under the state lock:
    // `beforeSave` answers the UI state to write as "ui" (it replaces the one
    // held); `afterLoad` is handed the "ui" of a restored state (none when the
    // state had no "ui"). A hook that throws is logged; a save then writes
    // the current chain with the UI state held before.
    // Installing replaces both; removing waits until a running hook has
    // returned, so that none runs into an editor that is going away. The
    // hooks may take the editor's own locks, never the other way round: an
    // editor calls none of these while it holds a lock of its own.
    using BeforeSaveHook = std::function<std::optional<nlohmann::json>()>;
    using AfterLoadHook = std::function<void(const std::optional<nlohmann::json>& ui)>;
    void installStateHooks(BeforeSaveHook beforeSave, AfterLoadHook afterLoad);
    void removeStateHooks();

    // The UI state that the next save writes as "ui" (from the last restore,
    // the last save's hook or setUIState) and that a new editor opens with.
    std::optional<nlohmann::json> getUIState();
    void setUIState(std::optional<nlohmann::json> state);

private:
    static BusesProperties makeBuses();
    std::vector<std::string> channelNames(bool input, int count) const;

    std::unique_ptr<InstanceServices> instanceServices;
    std::string startupError;

    // Guards the state fields below: hosts save and restore from any thread.
    std::mutex stateMutex;
    std::string lastGoodState; // degraded: the host's bytes as they came
    std::optional<nlohmann::json> unappliedProcessor;
    std::optional<nlohmann::json> uiState;
    BeforeSaveHook beforeStateSave;
    AfterLoadHook afterStateLoad;
    nlohmann::json unappliedBaseline; // the live state when it was kept

    // Kept between audio calls so that their storage is reused.
    std::vector<const float*> inputChannelPointers;
    std::vector<float*> outputChannelPointers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GravelumePluginProcessor)
};

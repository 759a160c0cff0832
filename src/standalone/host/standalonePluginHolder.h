#pragma once

// Connects the standalone program's audio device to its processor: the
// device calls the size enforcer, which cuts each block into pieces no longer
// than the device's buffer, then this holder, then JUCE's processor player.
//
// The holder restores the saved device setup and processor state when it is
// made and stores both when it goes. It owns none of the processor, the device
// manager and the settings; without settings it neither loads nor saves.
//
// Constructor and destructor run on the message thread, the device callbacks
// on the audio device thread.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_data_structures/juce_data_structures.h>

#include <vector>

class StandalonePluginHolder : public juce::AudioIODeviceCallback
{
public:
    static constexpr const char* audioSetupKey = "audioSetup";
    static constexpr const char* filterStateKey = "filterState";

    // Cuts device blocks into pieces of at most the buffer size the device
    // announced when it started. Sized when the device starts, so that a
    // block allocates nothing.
    class CallbackMaxSizeEnforcer final : public juce::AudioIODeviceCallback
    {
    public:
        explicit CallbackMaxSizeEnforcer(juce::AudioIODeviceCallback& inner);

        void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
        // A buffer size below 1 (a device that reports none, or a block that
        // comes before the start) would make no progress: the block then
        // passes in pieces of the spare length. Each side passes the smaller of the channel count
        // stored at start and the call's, and device outputs that the inner
        // callback did not get are cleared, so a device that changes its
        // channels without restarting is never read or written past its
        // arrays. The pointer arrays keep the length of the start, their
        // channels beyond the call's pointing at spare buffers (silent
        // inputs, discarded outputs): JUCE's processor player reads as many
        // output pointers as it had channels at the start, whatever count
        // it is given.
        void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                              float* const* outputChannelData, int numOutputChannels,
                                              int numSamples,
                                              const juce::AudioIODeviceCallbackContext& context) override;
        void audioDeviceStopped() override;

    private:
        // Spare buffers hold at least this many samples; pieces that need
        // them are no longer.
        static constexpr int minimumSpareLength = 4096;

        juce::AudioIODeviceCallback& inner;
        int maximumSize = 0;
        std::vector<const float*> inputs;
        std::vector<float*> outputs;
        int spareLength = 0;
        std::vector<float> spareInputs;  // zeros, spareLength per input channel
        std::vector<float> spareOutputs; // spareLength per output channel, where the inner callback writes
    };

    // Registers the callbacks, restores the device setup and the processor
    // state, then attaches the processor (init with input enabled).
    StandalonePluginHolder(juce::AudioProcessor& processor, juce::AudioDeviceManager& deviceManager,
                           juce::PropertiesFile* settings);
    // Detaches the processor, stores "filterState" and "audioSetup", removes the callbacks.
    ~StandalonePluginHolder() override;

    void init(bool enableInput);
    // Opens the device of the saved setup, if there is one. Never falls back
    // to the default device: without a saved setup, or when its device does
    // not open, no device is open until the user chooses one.
    void reloadAudioDeviceState(bool enableInput);

    // No more audio reaches the processor. Called by the application before
    // it deletes the window and the editor; idempotent.
    void detachProcessor();

    juce::AudioProcessorPlayer& getPlayer() { return player; }

    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

private:
    juce::AudioDeviceManager& deviceManager;
    juce::PropertiesFile* settings;
    juce::AudioProcessor* processor;
    juce::AudioProcessorPlayer player;
    const juce::AudioDeviceManager::AudioDeviceSetup* preferredSetupOptions = nullptr;
    CallbackMaxSizeEnforcer maxSizeEnforcer{*this};

    JUCE_DECLARE_NON_COPYABLE(StandalonePluginHolder)
};

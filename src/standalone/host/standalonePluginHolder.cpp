/*
 * Carries sound between an audio device and a processor, and keeps the device setup and the
 * processor's state across runs. A block enters the size enforcer, reaches the holder's own
 * callback in pieces and goes on to the player; start and stop notices take the same path.
 * Construction registers the callbacks, opens the saved device, restores the state and only then
 * attaches the processor. Destruction detaches first, then saves, then unregisters while the
 * player still exists.
 */
#include "standalone/host/standalonePluginHolder.h"

#include "core/logging.h"

#include <algorithm>
#include <cstring>

StandalonePluginHolder::CallbackMaxSizeEnforcer::CallbackMaxSizeEnforcer(juce::AudioIODeviceCallback& innerCallback)
    : inner(innerCallback)
{
}

void StandalonePluginHolder::CallbackMaxSizeEnforcer::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    maximumSize = device->getCurrentBufferSizeSamples();
    const auto inputCount = static_cast<size_t>(device->getActiveInputChannels().countNumberOfSetBits());
    const auto outputCount = static_cast<size_t>(device->getActiveOutputChannels().countNumberOfSetBits());
    inputs.assign(inputCount, nullptr);
    outputs.assign(outputCount, nullptr);
    // At least 4096 samples: a 512-sample device gets 4096, an 8192-sample one 8192. A reported
    // size of 1 or more is therefore never cut further by the spare length.
    spareLength = std::max(maximumSize, minimumSpareLength);
    // One flat array per side, channel c starting at c * spareLength: two channels of 4096 take
    // 8192 floats, the second starting at 4096.
    spareInputs.assign(inputCount * static_cast<size_t>(spareLength), 0.0f);
    spareOutputs.assign(outputCount * static_cast<size_t>(spareLength), 0.0f);
    // Told last, once the arrays fit the new device.
    inner.audioDeviceAboutToStart(device);
}

void StandalonePluginHolder::CallbackMaxSizeEnforcer::audioDeviceIOCallbackWithContext(
    const float* const* inputChannelData, int numInputChannels, float* const* outputChannelData,
    int numOutputChannels, int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    if (numSamples < 1)
        return;
    const int storedInputs = static_cast<int>(inputs.size());
    const int storedOutputs = static_cast<int>(outputs.size());
    // With 2 channels stored and 4 in the call, 2 pass; with 1 in the call, 1 passes and the other
    // stored channel gets a spare buffer. A negative count becomes 0.
    const int passedInputs = std::clamp(numInputChannels, 0, storedInputs);
    const int passedOutputs = std::clamp(numOutputChannels, 0, storedOutputs);
    // Outputs the inner callback never sees would otherwise hold whatever the
    // device left in them.
    for (int channel = passedOutputs; channel < numOutputChannels; ++channel)
        if (outputChannelData[channel] != nullptr)
            std::memset(outputChannelData[channel], 0, sizeof(float) * static_cast<size_t>(numSamples));

    // The inner callback always works in our own output buffers, and only
    // the finished piece is copied to the device's. JUCE's processor player
    // first copies the inputs into the buffers it is given and then
    // processes them in place; in the device's buffers that dry copy would
    // be what a server reads from a client that runs late (an overrun), and
    // a muted input would leak.
    int pieceSize = maximumSize >= 1 ? maximumSize : numSamples;
    // With no reported size, 10000 samples and a spare length of 4096, the pieces are 4096, 4096
    // and 1808.
    if (spareLength > 0) // none before a start, when no outputs are stored either
        pieceSize = std::min(pieceSize, spareLength);
    for (int channel = passedInputs; channel < storedInputs; ++channel)
        inputs[static_cast<size_t>(channel)] = spareInputs.data() + static_cast<size_t>(channel * spareLength);
    for (int channel = 0; channel < storedOutputs; ++channel)
        outputs[static_cast<size_t>(channel)] = spareOutputs.data() + static_cast<size_t>(channel * spareLength);

    // A 1200-sample block on a 512-sample device runs as 512, 512 and 176.
    for (int position = 0; position < numSamples;)
    {
        const int length = std::min(pieceSize, numSamples - position);
        // Only the input pointers advance. Each piece is written at the start of the same output
        // buffers, so it must be copied out before the next one runs.
        for (int channel = 0; channel < passedInputs; ++channel)
            inputs[static_cast<size_t>(channel)] = inputChannelData[channel] + position;
        inner.audioDeviceIOCallbackWithContext(inputs.data(), passedInputs, outputs.data(), passedOutputs, length,
                                               context);
        // A null device channel is still processed, but its result is dropped.
        for (int channel = 0; channel < passedOutputs; ++channel)
            if (outputChannelData[channel] != nullptr)
                std::memcpy(outputChannelData[channel] + position, outputs[static_cast<size_t>(channel)],
                            sizeof(float) * static_cast<size_t>(length));
        position += length;
    }
}

void StandalonePluginHolder::CallbackMaxSizeEnforcer::audioDeviceStopped()
{
    inner.audioDeviceStopped();
}

StandalonePluginHolder::StandalonePluginHolder(juce::AudioProcessor& processorToPlay,
                                               juce::AudioDeviceManager& manager, juce::PropertiesFile* settingsFile)
    : deviceManager(manager), settings(settingsFile), processor(&processorToPlay)
{
    init(true);
}

StandalonePluginHolder::~StandalonePluginHolder()
{
    // Detached first, so that the player is not running the processor while its state is read. The
    // processor pointer itself stays set and must still be valid here.
    detachProcessor();
    if (settings != nullptr)
    {
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        settings->setValue(filterStateKey, state.toBase64Encoding());
        // Null when the device manager has no explicit setup to store; the next start then opens
        // no device.
        const std::unique_ptr<juce::XmlElement> setup = deviceManager.createStateXml();
        settings->setValue(audioSetupKey, setup.get());
    }
    // Removing the audio callback can still deliver a stop notice through the enforcer to the
    // player, so both must be alive here.
    deviceManager.removeMidiInputDeviceCallback({}, &player);
    deviceManager.removeAudioCallback(&maxSizeEnforcer);
}

void StandalonePluginHolder::init(bool enableInput)
{
    // Registered before the device opens, so that its start notice reaches the player.
    deviceManager.addAudioCallback(&maxSizeEnforcer);
    // The empty identifier stands for every enabled MIDI input.
    deviceManager.addMidiInputDeviceCallback({}, &player);
    reloadAudioDeviceState(enableInput);

    if (settings != nullptr)
    {
        juce::MemoryBlock state;
        // Text that does not decode, or decodes to no bytes, leaves the processor's state as it
        // is.
        if (state.fromBase64Encoding(settings->getValue(filterStateKey)) && state.getSize() > 0)
            processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }
    // The state is in place before the player prepares the processor and
    // starts calling it.
    player.setProcessor(processor);
}

void StandalonePluginHolder::reloadAudioDeviceState(bool enableInput)
{
    std::unique_ptr<juce::XmlElement> savedState;
    if (settings != nullptr)
        savedState = settings->getXmlValue(audioSetupKey);

    const auto busChannels = [this](bool isInput)
    {
        // A processor without a main bus on this side asks for 0 channels.
        const juce::AudioProcessor::Bus* bus = processor->getBus(isInput, 0);
        return bus != nullptr ? bus->getNumberOfChannels() : 0;
    };
    const int inputChannels = busChannels(true);
    const int outputChannels = busChannels(false);

    if (savedState == nullptr)
        return;
    const juce::String error = deviceManager.initialise(enableInput ? inputChannels : 0, outputChannels,
                                                        savedState.get(), false, {}, preferredSetupOptions);
    // A failure is only logged; the holder goes on without a device.
    if (error.isNotEmpty())
        LOG_WARNING("The saved audio device did not open: " << error.toStdString());
}

void StandalonePluginHolder::detachProcessor()
{
    player.setProcessor(nullptr);
}

void StandalonePluginHolder::audioDeviceIOCallbackWithContext(const float* const* inputChannelData,
                                                              int numInputChannels, float* const* outputChannelData,
                                                              int numOutputChannels, int numSamples,
                                                              const juce::AudioIODeviceCallbackContext& context)
{
    player.audioDeviceIOCallbackWithContext(inputChannelData, numInputChannels, outputChannelData, numOutputChannels,
                                            numSamples, context);
}

void StandalonePluginHolder::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    player.audioDeviceAboutToStart(device);
    // setMidiOutput changes the pointer under the player's own lock.
    player.setMidiOutput(deviceManager.getDefaultMidiOutput());
}

void StandalonePluginHolder::audioDeviceStopped()
{
    // Taken away before the player stops and fetched afresh at the next start, so the player keeps
    // no output pointer from an earlier run.
    player.setMidiOutput(nullptr);
    player.audioDeviceStopped();
}

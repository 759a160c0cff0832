#include "gravelumePluginProcessor.h"

#include "gravelumePluginEditor.h"

#include "core/future.h"
#include "core/json.h"
#include "core/logging.h"
#include "services/account/userManager.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/contentLoader.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

namespace
{
std::atomic<GravelumePluginProcessor::DeviceManagerSource> deviceManagerSource{nullptr};

std::chrono::milliseconds stateWaitLimit()
{
    return std::chrono::milliseconds(GravelumePluginProcessor::stateWaitLimitMs);
}
} // namespace

juce::AudioProcessor::BusesProperties GravelumePluginProcessor::makeBuses()
{
    // The wrapper type is set before the wrapper constructs its processor.
    // Two channels are a stereo pair (a layout every host offers); the
    // standalone program's 32 are discrete.
    const int channels = GravelumePluginProcessor::busChannelCount(juce::PluginHostType::getPluginLoadedAs());
    const auto set = channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::discreteChannels(channels);
    return juce::AudioProcessor::BusesProperties().withInput("Input", set, true).withOutput("Output", set, true);
}

GravelumePluginProcessor::GravelumePluginProcessor() : juce::AudioProcessor(makeBuses())
{
    // Nothing may leave: through the plug-in wrappers an exception here
    // reaches the host. Without services the processor runs degraded.
    try
    {
        instanceServices = std::make_unique<InstanceServices>(wrapperType == wrapperType_Standalone);
        instanceServices->signalFlow->resetGraph(true);
    }
    catch (const std::exception& e)
    {
        instanceServices.reset();
        startupError = e.what();
        LOG_ERROR("Failed to create services: " << e.what());
    }
    catch (...)
    {
        instanceServices.reset();
        startupError = "unknown exception";
        LOG_ERROR("Failed to create services (unknown exception)");
    }
}

GravelumePluginProcessor::~GravelumePluginProcessor()
{
    inputChannelPointers = {};
    outputChannelPointers = {};
    {
        std::lock_guard lock(stateMutex);
        uiState.reset();
        afterStateLoad = nullptr;
        beforeStateSave = nullptr;
    }
    instanceServices.reset();
}

void GravelumePluginProcessor::installStateHooks(BeforeSaveHook beforeSave, AfterLoadHook afterLoad)
{
    std::lock_guard lock(stateMutex);
    beforeStateSave = std::move(beforeSave);
    afterStateLoad = std::move(afterLoad);
}

void GravelumePluginProcessor::removeStateHooks()
{
    // The hooks run under this lock: taking it waits for a running one.
    BeforeSaveHook oldBeforeSave;
    AfterLoadHook oldAfterLoad;
    {
        std::lock_guard lock(stateMutex);
        oldBeforeSave = std::exchange(beforeStateSave, nullptr);
        oldAfterLoad = std::exchange(afterStateLoad, nullptr);
    }
    // Their captures are released outside the lock.
}

std::optional<nlohmann::json> GravelumePluginProcessor::getUIState()
{
    std::lock_guard lock(stateMutex);
    return uiState;
}

void GravelumePluginProcessor::setUIState(std::optional<nlohmann::json> state)
{
    std::lock_guard lock(stateMutex);
    uiState = std::move(state);
}

int GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::WrapperType wrapper)
{
    return wrapper == juce::AudioProcessor::wrapperType_Standalone ? 32 : 2;
}

void GravelumePluginProcessor::setStandaloneDeviceManagerSource(DeviceManagerSource source)
{
    deviceManagerSource.store(source);
}

std::vector<std::string> GravelumePluginProcessor::deviceChannelNames(const juce::StringArray& names,
                                                                      const juce::BigInteger& active, int count)
{
    std::vector<std::string> list;
    for (int i = 0; i < names.size() && static_cast<int>(list.size()) < count; ++i)
        if (active[i])
            list.push_back(names[i].toStdString());
    while (static_cast<int>(list.size()) < count)
        list.emplace_back("(Unused)");
    return list;
}

std::vector<std::string> GravelumePluginProcessor::channelNames(bool input, int count) const
{
    if (wrapperType == wrapperType_Standalone)
    {
        const auto source = deviceManagerSource.load();
        juce::AudioDeviceManager* manager = source != nullptr ? source() : nullptr;
        if (auto* device = manager != nullptr ? manager->getCurrentAudioDevice() : nullptr)
            return input ? deviceChannelNames(device->getInputChannelNames(), device->getActiveInputChannels(), count)
                         : deviceChannelNames(device->getOutputChannelNames(), device->getActiveOutputChannels(),
                                              count);
        // No device open: the plug-ins' names below.
    }
    // The channels are numbered from 1 for the user.
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
        names.push_back((input ? "Input " : "Output ") + std::to_string(i));
    return names;
}

void GravelumePluginProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // The audio calls then find room for the pointers of every channel.
    inputChannelPointers.reserve(static_cast<std::size_t>(getTotalNumInputChannels()));
    outputChannelPointers.reserve(static_cast<std::size_t>(getTotalNumOutputChannels()));
    if (instanceServices == nullptr)
        return;

    try
    {
        instanceServices->signalFlow->prepare(channelNames(true, getTotalNumInputChannels()),
                                              channelNames(false, getTotalNumOutputChannels()),
                                              static_cast<float>(sampleRate),
                                              static_cast<std::uint32_t>(std::max(maximumExpectedSamplesPerBlock, 0)));
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to prepare signal flow: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR("Failed to prepare signal flow (unknown exception)");
    }
}

void GravelumePluginProcessor::releaseResources() {}

void GravelumePluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    if (instanceServices == nullptr)
    {
        // Degraded: inputs pass unchanged; outputs without an input are silent.
        for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
            buffer.clear(ch, 0, buffer.getNumSamples());
        return;
    }

    // Input and output pointers of one channel address the same memory: the
    // signal flow reads every input before it writes an output. A channel the
    // buffer does not have stays null.
    const int channels = std::min(buffer.getNumChannels(), static_cast<int>(signalFlow::maxHostChannels));
    inputChannelPointers.resize(static_cast<std::size_t>(getTotalNumInputChannels()));
    outputChannelPointers.resize(static_cast<std::size_t>(getTotalNumOutputChannels()));
    for (int ch = 0; ch < std::min(channels, static_cast<int>(inputChannelPointers.size())); ++ch)
        inputChannelPointers[static_cast<std::size_t>(ch)] = buffer.getReadPointer(ch);
    for (int ch = 0; ch < std::min(channels, static_cast<int>(outputChannelPointers.size())); ++ch)
        outputChannelPointers[static_cast<std::size_t>(ch)] = buffer.getWritePointer(ch);

    // Hosts switch between real-time and offline rendering per call (VST3 sets
    // the mode before each one).
    instanceServices->signalFlow->setOfflineRendering(isNonRealtime());
    instanceServices->signalFlow->process(inputChannelPointers.data(), outputChannelPointers.data(),
                                          static_cast<std::uint32_t>(buffer.getNumSamples()));

    // Emptied, not released: the next call at the same widths allocates nothing.
    inputChannelPointers.clear();
    outputChannelPointers.clear();
}

juce::AudioProcessorEditor* GravelumePluginProcessor::createEditor()
{
    return new GravelumePluginEditor(*this);
}

void GravelumePluginProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    std::lock_guard lock(stateMutex);
    try
    {
        if (beforeStateSave)
        {
            // The chain matters more than the window's layout: a failing
            // hook costs only the newest UI state.
            try
            {
                uiState = beforeStateSave();
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("Failed to store the UI state before saving: " << e.what());
            }
            catch (...)
            {
                LOG_ERROR("Failed to store the UI state before saving: Unknown exception");
            }
        }
        if (instanceServices == nullptr)
        {
            destData.replaceAll(lastGoodState.data(), lastGoodState.size());
            return;
        }
        nlohmann::json state = nlohmann::json::object();
        nlohmann::json live = instanceServices->presetLoadSave->getState().waitFor(stateWaitLimit());
        // A document restored while logged out stands for the project's chain
        // until the chain is edited.
        if (unappliedProcessor.has_value() && live != unappliedBaseline)
            unappliedProcessor.reset();
        state["processor"] = unappliedProcessor.has_value() ? *unappliedProcessor : std::move(live);
        if (uiState.has_value())
            state["ui"] = *uiState;
        // Compact, keys in ascending order (the object type keeps them sorted).
        std::string text = state.dump();
        destData.replaceAll(text.data(), text.size());
        lastGoodState = std::move(text);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to save state: " << e.what());
        destData.replaceAll(lastGoodState.data(), lastGoodState.size());
    }
    catch (...)
    {
        LOG_ERROR("Failed to save state (unknown exception)");
        destData.replaceAll(lastGoodState.data(), lastGoodState.size());
    }
}

bool GravelumePluginProcessor::applyKeptProcessorState()
{
    std::lock_guard lock(stateMutex);
    if (!unappliedProcessor.has_value() || instanceServices == nullptr)
        return false;
    PresetLoadSave& presets = *instanceServices->presetLoadSave;
    if (presets.getState().waitFor(stateWaitLimit()) != unappliedBaseline)
    {
        unappliedProcessor.reset();
        return false;
    }
    presets.loadState(*unappliedProcessor).waitFor(stateWaitLimit());
    unappliedProcessor.reset();
    return true;
}

void GravelumePluginProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto size = data != nullptr && sizeInBytes > 0 ? static_cast<std::size_t>(sizeInBytes) : 0u;
    // No state this program writes comes near this size.
    if (size > maxLocalDataTextBytes)
    {
        LOG_ERROR("Failed to load state: " << size << " bytes is more than a state can hold");
        return;
    }
    std::string text = size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
    std::lock_guard lock(stateMutex);
    if (instanceServices == nullptr)
    {
        // Kept as it came, so that saving gives the project back what it had.
        lastGoodState = std::move(text);
        return;
    }
    try
    {
        const nlohmann::json state = nlohmann::json::parse(text);
        auto& services = *instanceServices;
        if (services.globalServices->userManager->tryGetCurrentUserId().has_value())
        {
            // A missing "processor" reads as null, which the instance state refuses.
            static const nlohmann::json absent;
            const nlohmann::json* processor = qdx::core::findField(state, "processor");
            services.presetLoadSave->loadState(processor != nullptr ? *processor : absent).waitFor(stateWaitLimit());
            unappliedProcessor.reset();
        }
        else
        {
            LOG_WARNING("Not loading processor state because user is not logged in");
            unappliedProcessor.reset();
            if (state.is_object() && state.contains("processor"))
            {
                unappliedBaseline = services.presetLoadSave->getState().waitFor(stateWaitLimit());
                unappliedProcessor = state.at("processor");
            }
        }
        if (state.is_object() && state.contains("ui"))
            uiState = state.at("ui");
        else
            uiState.reset();
        if (afterStateLoad)
        {
            try
            {
                afterStateLoad(uiState);
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("Failed to hand the restored UI state to the editor: " << e.what());
            }
            catch (...)
            {
                LOG_ERROR("Failed to hand the restored UI state to the editor: Unknown exception");
            }
        }
        lastGoodState = std::move(text);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("While loading state: " << text);
        LOG_ERROR("Failed to load state: " << e.what());
    }
    catch (...)
    {
        LOG_ERROR("While loading state: " << text);
        LOG_ERROR("Failed to load state (unknown exception)");
    }
}

// The plug-in wrappers' entry point. The wrappers use what it returns
// without a check, so it never throws: a processor whose services failed
// runs degraded instead.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new GravelumePluginProcessor();
}

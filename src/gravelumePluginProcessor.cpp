#include "gravelumePluginProcessor.h"

#include "gravelumePluginEditor.h"

#include "core/json.h"
#include "core/logging.h"
#include "core/platform.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/contentLoader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

juce::AudioProcessor::BusesProperties GravelumePluginProcessor::makeBuses()
{
    // The wrapper type is set before the wrapper constructs its processor.
    const int channels = GravelumePluginProcessor::busChannelCount(juce::PluginHostType::getPluginLoadedAs());
    return juce::AudioProcessor::BusesProperties()
        .withInput("Input", juce::AudioChannelSet::discreteChannels(channels), true)
        .withOutput("Output", juce::AudioChannelSet::discreteChannels(channels), true);
}

GravelumePluginProcessor::GravelumePluginProcessor()
    : juce::AudioProcessor(makeBuses()),
      flow(std::make_shared<signalFlow::SignalFlow>(nullptr, wrapperType == wrapperType_Standalone)),
      presets(std::make_unique<PresetLoadSave>(flow, nullptr))
{
    flow->resetGraph(true);
}

GravelumePluginProcessor::~GravelumePluginProcessor() = default;

int GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::WrapperType wrapper)
{
    return wrapper == juce::AudioProcessor::wrapperType_Standalone ? 32 : 2;
}

void GravelumePluginProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // The channels are numbered from 1 for the user.
    const auto channelNames = [](const char* prefix, int count)
    {
        std::vector<std::string> names;
        for (int i = 1; i <= count; ++i)
            names.push_back(prefix + std::to_string(i));
        return names;
    };

    // The audio calls then find room for the pointers of every channel.
    inputChannelPointers.reserve(static_cast<std::size_t>(getTotalNumInputChannels()));
    outputChannelPointers.reserve(static_cast<std::size_t>(getTotalNumOutputChannels()));

    try
    {
        flow->prepare(channelNames("Input ", getTotalNumInputChannels()),
                      channelNames("Output ", getTotalNumOutputChannels()), static_cast<float>(sampleRate),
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

    flow->process(inputChannelPointers.data(), outputChannelPointers.data(),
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
    try
    {
        nlohmann::json state = nlohmann::json::object();
        state["processor"] = presets->getState().wait();
        const std::string text = state.dump();
        destData.replaceAll(text.data(), text.size());
    }
    catch (const std::exception& e)
    {
        destData.reset();
        LOG_ERROR("Failed to save state: " << e.what());
    }
    catch (...)
    {
        destData.reset();
        LOG_ERROR("Failed to save state (unknown exception)");
    }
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
    const std::string text = size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
    try
    {
        const nlohmann::json state = nlohmann::json::parse(text);
        // A missing "processor" reads as null, which the instance state refuses.
        static const nlohmann::json absent;
        const nlohmann::json* processor = qdx::core::findField(state, "processor");
        presets->loadState(processor != nullptr ? *processor : absent).wait();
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

// The plug-in wrappers' entry point.
namespace
{
// The program's log file lives in the data folder; the first processor of a
// process opens it (later ones share it). Tests construct processors directly
// and so never touch the user's folder.
void openProcessLog()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       const auto folder = qdx::core::getDataFolder();
                       std::error_code ignored; // a folder that cannot be made is reported by initLogging
                       std::filesystem::create_directories(folder, ignored);
                       const auto path = (folder / "gravelume.log").u8string();
                       qdx::core::initLogging(std::string(path.begin(), path.end()));
                   });
}
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    openProcessLog();
    return new GravelumePluginProcessor();
}

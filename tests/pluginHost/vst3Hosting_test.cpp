// The built VST3 plug-in in a host of its own, on JUCE's VST3 hosting. The
// plug-in is loaded from its bundle, prepared and played as a host does, and
// its state is saved and restored through the VST3 interfaces
// (IComponent::getState and setState), between two instances.
//
// The bundle is the one this build made; GRAVELUME_VST3 names another (a
// release build's, for example).

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace vst3HostingTest
{
using nlohmann::json;

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 64;

// The Input block at its defaults: interface level 12 dBu against its
// reference of 20 log10(3.6495833) dBu. Without a library the chain of a new
// instance passes the signal on unchanged.
const float inputGain = std::pow(10.0f, (12.0f - 20.0f * std::log10(3.6495833f)) / 20.0f);

struct Host
{
    juce::ScopedJuceInitialiser_GUI messageThread; // this thread, as a host's
    juce::VST3PluginFormat format;

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        const char* bundle = std::getenv("GRAVELUME_VST3");
        const std::string path =
            std::filesystem::weakly_canonical(bundle != nullptr ? bundle : GRAVELUME_VST3_BUNDLE).string();
        if (!std::filesystem::is_directory(path))
        {
            ADD_FAILURE() << "no plug-in bundle at " << path;
            return nullptr;
        }
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile(types, path);
        if (types.size() != 1)
        {
            ADD_FAILURE() << path << " holds " << types.size() << " plug-ins";
            return nullptr;
        }
        EXPECT_EQ(types[0]->name, "Gravelume");
        juce::String error;
        auto instance = format.createInstanceFromDescription(*types[0], sampleRate, blockSize, error);
        EXPECT_NE(instance, nullptr) << error;
        if (instance != nullptr)
            instance->prepareToPlay(sampleRate, blockSize);
        return instance;
    }
};

// The last of a few blocks of a constant level on each side.
juce::AudioBuffer<float> play(juce::AudioPluginInstance& plugin, float left, float right)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int call = 0; call < 8; ++call)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            buffer.setSample(0, i, left);
            buffer.setSample(1, i, right);
        }
        plugin.processBlock(buffer, midi);
    }
    return buffer;
}

// What the host keeps for the plug-in: JUCE's host side stores the
// component's state as base64 text in an XML document.
juce::MemoryBlock hostState(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation(block);
    return block;
}

// The component's own bytes: the plug-in's state text, followed by a block of
// the plug-in framework's own (which the JSON reader stops before).
json pluginState(const juce::MemoryBlock& host)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary(host.getData(), static_cast<int>(host.getSize()));
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr)
    {
        ADD_FAILURE() << "no component state in the host's state";
        return {};
    }
    juce::MemoryBlock component;
    component.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText());
    std::istringstream text(component.toString().toStdString());
    json state;
    text >> state;
    return state;
}

// The host's state with the component's part replaced by the given text.
juce::MemoryBlock withPluginState(const juce::MemoryBlock& host, const std::string& state)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary(host.getData(), static_cast<int>(host.getSize()));
    if (xml == nullptr || xml->getChildByName("IComponent") == nullptr)
    {
        ADD_FAILURE() << "no component state in the host's state";
        return {};
    }
    auto* component = xml->getChildByName("IComponent");
    component->deleteAllTextElements();
    component->addTextElement(juce::MemoryBlock(state.data(), state.size()).toBase64Encoding());
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary(*xml, result);
    return result;
}

void restore(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    plugin.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

} // namespace

TEST(Vst3Hosting, TheBuiltPluginLoadsPlaysAndSavesItsInstanceState)
{
    Host host;
    auto plugin = host.load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getTotalNumInputChannels(), 2);
    EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);

    const auto out = play(*plugin, 0.25f, -0.125f);
    EXPECT_NEAR(out.getSample(0, blockSize - 1), 0.25f * inputGain, 1e-5f);
    EXPECT_NEAR(out.getSample(1, blockSize - 1), -0.125f * inputGain, 1e-5f);

    const json state = pluginState(hostState(*plugin));
    ASSERT_TRUE(state.is_object()) << state.dump();
    EXPECT_EQ(state.size(), 1u) << state.dump();
    const json& document = state["processor"];
    EXPECT_EQ(document["schemaVersion"], 3);
    EXPECT_EQ(document["presetInfo"].dump(), "[null]");
    ASSERT_EQ(document["signalFlow"]["chains"].size(), 1u);
    // The Input block offers the channels this host gave the plug-in.
    EXPECT_EQ(document["signalFlow"]["chains"][0]["input"]["instance"]["descriptor"]["value"]["ctorParams"]
                      ["channelList"]["value"]["values"]
                          .dump(),
              R"([["0","Input 1"],["1","Input 2"]])");
}

// Nobody is logged in in this host's data folder: a project opened then
// keeps its chain unapplied, and every instance that restores it saves it
// back unchanged (rather than the default chain), while the sound stays the
// default chain's.
TEST(Vst3Hosting, WhileLoggedOutARestoredProjectIsKeptAndSavedBackUnchanged)
{
    Host host;
    auto first = host.load();
    ASSERT_NE(first, nullptr);

    // The user's settings, as a host hands them back: +6 dB at the input, the
    // output sides swapped, no chain between.
    const juce::MemoryBlock saved = hostState(*first);
    json edited = pluginState(saved);
    json& chain = edited["processor"]["signalFlow"]["chains"][0];
    chain["graph"] = json::parse(R"({"slots":{},"routing":[]})");
    chain["input"]["instance"]["params"]["gain"] = {{"type", "double"}, {"value", 6.0}};
    chain["output"]["instance"]["params"]["leftChannel"] = {{"type", "string"}, {"value", "1"}};
    chain["output"]["instance"]["params"]["rightChannel"] = {{"type", "string"}, {"value", "0"}};
    restore(*first, withPluginState(saved, edited.dump()));
    EXPECT_EQ(pluginState(hostState(*first)), edited);

    auto second = host.load();
    ASSERT_NE(second, nullptr);
    restore(*second, hostState(*first));
    EXPECT_EQ(pluginState(hostState(*second)), edited);

    for (auto* plugin : {first.get(), second.get()})
    {
        const auto out = play(*plugin, 0.25f, -0.125f);
        EXPECT_NEAR(out.getSample(0, blockSize - 1), 0.25f * inputGain, 1e-5f);
        EXPECT_NEAR(out.getSample(1, blockSize - 1), -0.125f * inputGain, 1e-5f);
    }
}

// What a host hands back may be anything: the plug-in keeps what it had and
// the host carries on.
TEST(Vst3Hosting, AStateThatDoesNotReadChangesNothing)
{
    Host host;
    auto plugin = host.load();
    ASSERT_NE(plugin, nullptr);
    const juce::MemoryBlock saved = hostState(*plugin);
    const json before = pluginState(saved);

    for (const std::string& text : {std::string("not JSON"), std::string("{\"processor\":"), std::string("[]")})
    {
        SCOPED_TRACE(text);
        restore(*plugin, withPluginState(saved, text));
        EXPECT_EQ(pluginState(hostState(*plugin)), before);
        const auto out = play(*plugin, 0.25f, -0.125f);
        EXPECT_NEAR(out.getSample(0, blockSize - 1), 0.25f * inputGain, 1e-5f);
    }
}

} // namespace vst3HostingTest

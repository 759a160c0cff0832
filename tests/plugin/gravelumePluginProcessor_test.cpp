#include "gravelumePluginEditor.h"
#include "gravelumePluginProcessor.h"

#include "core/logging.h"
#include "core/platform.h"

#include "support/allocationCounting.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

TEST(GravelumePluginProcessor, BusesMatchTheDeliverable)
{
    EXPECT_EQ(GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::wrapperType_Standalone), 32);
    EXPECT_EQ(GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::wrapperType_VST3), 2);

    GravelumePluginProcessor processor; // created outside any wrapper: plug-in width
    ASSERT_EQ(processor.getBusCount(true), 1);
    ASSERT_EQ(processor.getBusCount(false), 1);
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor.getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::discreteChannels(2));
    EXPECT_EQ(processor.getTailLengthSeconds(), 5.0);
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getName(), "Gravelume");
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

TEST(GravelumePluginProcessor, TheProgramLogsToAFileInItsDataFolder)
{
    // The folder does not exist yet: a first start must make it.
    testSupport::TempFolder folder;
    const auto dataFolder = std::filesystem::path(folder.file("QDX")) / "Gravelume";
    qdx::core::setDataFolderOverride(dataFolder);
    std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
    qdx::core::setDataFolderOverride({});
    LOG_INFO("first line after start");

    std::ifstream log(dataFolder / "gravelume.log");
    ASSERT_TRUE(log.is_open());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("INFO: first line after start ("), std::string::npos) << text.str();
}

namespace
{
// The default chain without a library is the Input block's gain and unity
// stages: the Input block lifts its interface level (12 dBu) against its
// reference of 20 log10(3.6495833) dBu.
const float chainGain = std::pow(10.0f, (12.0f - 20.0f * std::log10(3.6495833f)) / 20.0f);

// A block per call; returns the last one processed.
juce::AudioBuffer<float> processBlocks(GravelumePluginProcessor& processor, int channels, int samples,
                                       int calls, const std::function<float(int channel)>& level)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    juce::MidiBuffer midi;
    for (int call = 0; call < calls; ++call)
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                buffer.setSample(ch, i, level(ch));
        processor.processBlock(buffer, midi);
    }
    return buffer;
}
} // namespace

// The processor hands its buffer to the signal flow: what comes out is the
// default chain's output, for each host rate, in place.
TEST(GravelumePluginProcessor, PassesAudioThroughTheSignalFlow)
{
    for (const double rate : {48000.0, 44100.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        GravelumePluginProcessor processor;
        processor.prepareToPlay(rate, 64);
        const auto out =
            processBlocks(processor, 2, 64, 20, [](int ch) { return ch == 0 ? 0.25f : -0.125f; });
        EXPECT_NEAR(out.getSample(0, 63), 0.25f * chainGain, 1e-4f);
        EXPECT_NEAR(out.getSample(1, 63), -0.125f * chainGain, 1e-4f);
        processor.releaseResources();
    }
}

TEST(GravelumePluginProcessor, ChannelCountsThatDoNotMatch)
{
    // One input and two outputs: the mono input feeds both sides.
    {
        GravelumePluginProcessor processor;
        processor.setPlayConfigDetails(1, 2, 48000.0, 64);
        processor.prepareToPlay(48000.0, 64);
        const auto out = processBlocks(processor, 2, 64, 4, [](int ch) { return ch == 0 ? 0.25f : 0.0f; });
        EXPECT_NEAR(out.getSample(0, 10), 0.25f * chainGain, 1e-6f);
        EXPECT_NEAR(out.getSample(1, 10), 0.25f * chainGain, 1e-6f);
    }
    // A buffer narrower than the buses: the missing channel is silence, and
    // nothing is written where there is no channel.
    {
        GravelumePluginProcessor processor;
        processor.prepareToPlay(44100.0, 64);
        const auto out = processBlocks(processor, 1, 64, 10, [](int) { return 0.25f; });
        EXPECT_NEAR(out.getSample(0, 63), 0.25f * chainGain, 1e-4f);
    }
    // No outputs at all, and blocks of no samples.
    {
        GravelumePluginProcessor processor;
        processor.setPlayConfigDetails(2, 0, 48000.0, 64);
        processor.prepareToPlay(48000.0, 64);
        processBlocks(processor, 2, 64, 2, [](int) { return 0.25f; });
        GravelumePluginProcessor empty;
        empty.prepareToPlay(48000.0, 64);
        const auto out = processBlocks(empty, 2, 0, 2, [](int) { return 0.25f; });
        EXPECT_EQ(out.getNumSamples(), 0);
    }
}

// Every allocation of the plug-in test program goes through here; only those
// of a thread that asked for counting are counted.
GRAVELUME_TEST_COUNTING_OPERATOR_NEW()

TEST(GravelumePluginProcessor, AudioCallsAllocateNothing)
{
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    GravelumePluginProcessor processor;
    processor.prepareToPlay(44100.0, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    std::size_t allocations = 0;
    {
        testSupport::AllocationCounter counter;
        for (int call = 0; call < 20; ++call)
        {
            buffer.clear();
            buffer.setSample(0, 0, 1.0f);
            processor.processBlock(buffer, midi);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST(GravelumePluginProcessor, AFailedPreparationIsLoggedNotThrown)
{
    std::vector<std::string> lines;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
    GravelumePluginProcessor processor;
    EXPECT_NO_THROW(processor.prepareToPlay(0.0, 64));
    const auto failed = std::count_if(
        lines.begin(), lines.end(),
        [](const std::string& line) { return line.rfind("ERROR: Failed to prepare signal flow: ", 0) == 0; });
    EXPECT_EQ(failed, 1);
}

TEST(GravelumePluginEditor, PaintsWithoutADisplay)
{
    juce::ScopedJuceInitialiser_GUI gui;
    GravelumePluginProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    ASSERT_NE(editor, nullptr);
    EXPECT_GT(editor->getWidth(), 0);
    const auto image = editor->createComponentSnapshot(editor->getLocalBounds());
    EXPECT_EQ(image.getWidth(), editor->getWidth());
    EXPECT_TRUE(GravelumePluginEditor::titleText().startsWith("Gravelume v"));
    // The title is drawn: some pixel in the middle row differs from the background.
    const auto background = image.getPixelAt(1, 1);
    bool drawn = false;
    for (int x = 0; x < image.getWidth() && !drawn; ++x)
        drawn = image.getPixelAt(x, image.getHeight() / 2) != background;
    EXPECT_TRUE(drawn);
}

#include "gravelumePluginEditor.h"
#include "gravelumePluginProcessor.h"

#include <gtest/gtest.h>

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

TEST(GravelumePluginProcessor, PassesAudioThrough)
{
    GravelumePluginProcessor processor;
    processor.prepareToPlay(48000.0, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample(ch, i, 0.01f * static_cast<float>(i - 32 * ch));
    juce::AudioBuffer<float> original(buffer);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(buffer.getSample(ch, i), original.getSample(ch, i));
    processor.releaseResources();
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

#include "gravelumePluginProcessor.h"

#include "gravelumePluginEditor.h"

juce::AudioProcessor::BusesProperties GravelumePluginProcessor::makeBuses()
{
    // The wrapper type is set before the wrapper constructs its processor.
    const int channels = GravelumePluginProcessor::busChannelCount(juce::PluginHostType::getPluginLoadedAs());
    return juce::AudioProcessor::BusesProperties()
        .withInput("Input", juce::AudioChannelSet::discreteChannels(channels), true)
        .withOutput("Output", juce::AudioChannelSet::discreteChannels(channels), true);
}

GravelumePluginProcessor::GravelumePluginProcessor() : juce::AudioProcessor(makeBuses()) {}

GravelumePluginProcessor::~GravelumePluginProcessor() = default;

int GravelumePluginProcessor::busChannelCount(juce::AudioProcessor::WrapperType wrapper)
{
    return wrapper == juce::AudioProcessor::wrapperType_Standalone ? 32 : 2;
}

void GravelumePluginProcessor::prepareToPlay(double, int) {}

void GravelumePluginProcessor::releaseResources() {}

void GravelumePluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // Pass-through: the buffer already holds the input; silence outputs with no input.
    for (int ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());
}

juce::AudioProcessorEditor* GravelumePluginProcessor::createEditor()
{
    return new GravelumePluginEditor(*this);
}

void GravelumePluginProcessor::getStateInformation(juce::MemoryBlock&) {}

void GravelumePluginProcessor::setStateInformation(const void*, int) {}

// The plug-in wrappers' entry point.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new GravelumePluginProcessor();
}

#include "gravelumePluginEditor.h"

#include "gravelumePluginProcessor.h"

GravelumePluginEditor::GravelumePluginEditor(GravelumePluginProcessor& processor)
    : juce::AudioProcessorEditor(processor)
{
    setSize(800, 500);
}

GravelumePluginEditor::~GravelumePluginEditor() = default;

juce::String GravelumePluginEditor::titleText()
{
    return juce::String(JucePlugin_Name) + " v" + JucePlugin_VersionString;
}

void GravelumePluginEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff1d1f22));
    g.setColour(juce::Colours::white);
    g.setFont(28.0f);
    g.drawFittedText(titleText(), getLocalBounds(), juce::Justification::centred, 1);
}

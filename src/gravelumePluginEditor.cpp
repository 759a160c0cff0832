#include "gravelumePluginEditor.h"

#include "gravelumePluginProcessor.h"

GravelumePluginEditor::GravelumePluginEditor(GravelumePluginProcessor& owner)
    : juce::AudioProcessorEditor(owner), startupError(owner.getStartupError())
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
    auto area = getLocalBounds();
    if (!startupError.empty())
    {
        // Without its services the program can only say why.
        g.drawFittedText(titleText(), area.removeFromTop(area.getHeight() / 2), juce::Justification::centredBottom, 1);
        g.setFont(16.0f);
        g.setColour(juce::Colour(0xffff8a80));
        g.drawFittedText("The program's services could not start: " + juce::String(startupError),
                         area.reduced(24, 12), juce::Justification::centredTop, 6);
        return;
    }
    g.drawFittedText(titleText(), area, juce::Justification::centred, 1);
}

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class GravelumePluginProcessor;

// The editor window. For now it shows the product name and version.
class GravelumePluginEditor : public juce::AudioProcessorEditor
{
public:
    explicit GravelumePluginEditor(GravelumePluginProcessor& processor);
    ~GravelumePluginEditor() override;

    void paint(juce::Graphics& g) override;

    static juce::String titleText();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GravelumePluginEditor)
};

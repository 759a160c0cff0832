#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

class GravelumePluginProcessor;

// The editor window. For now it shows the product name and version, and why
// the services failed when they did.
class GravelumePluginEditor : public juce::AudioProcessorEditor
{
public:
    explicit GravelumePluginEditor(GravelumePluginProcessor& processor);
    ~GravelumePluginEditor() override;

    void paint(juce::Graphics& g) override;

    static juce::String titleText();

    const std::string& getStartupError() const { return startupError; }

private:
    std::string startupError;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GravelumePluginEditor)
};

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace signalFlow
{
class SignalFlow;
}
class PresetLoadSave;

// The audio processor that the host (or the standalone program) drives. It
// holds no signal processing of its own: it hands the host's preparation and
// audio calls to the instance's signal flow.
class GravelumePluginProcessor : public juce::AudioProcessor
{
public:
    GravelumePluginProcessor();
    ~GravelumePluginProcessor() override;

    // Channels of each bus: 32 in the standalone program, 2 in the plug-ins.
    static int busChannelCount(juce::AudioProcessor::WrapperType wrapper);

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    const juce::String getName() const override { return JucePlugin_Name; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 5.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // The state is the text of a JSON object whose "processor" holds the
    // instance state document. Neither call lets an exception reach the host:
    // a failed save is logged and leaves the block empty; a failed restore is
    // logged (with the text it was given) and leaves the instance as it was.
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

private:
    static BusesProperties makeBuses();

    // Until the instance's services own it, the processor owns the signal
    // flow; without a library its chain's library blocks pass audio unchanged.
    std::shared_ptr<signalFlow::SignalFlow> flow;
    std::unique_ptr<PresetLoadSave> presets; // saves and restores the instance state
    // Kept between audio calls so that their storage is reused.
    std::vector<const float*> inputChannelPointers;
    std::vector<float*> outputChannelPointers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GravelumePluginProcessor)
};

#pragma once

// A stereo processor of the tests' own for the standalone host's suites.

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace standaloneTest
{

// Stereo in and out. Records, without allocating, each block it is handed:
// its length, the address of its first output channel and the first sample of
// its input (the device's inputs hold their sample index). Records on the
// message thread the order of restores and preparations.
class RecordingProcessor final : public juce::AudioProcessor
{
public:
    RecordingProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("in", juce::AudioChannelSet::stereo())
                                   .withOutput("out", juce::AudioChannelSet::stereo()))
    {
    }

    struct Piece
    {
        int samples;
        const float* output;
        float firstInput;
    };

    void prepareToPlay(double, int) override { events.push_back("prepare"); }
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int index = pieceCount.load();
        if (index < static_cast<int>(pieces.size()))
            pieces[static_cast<size_t>(index)] = {buffer.getNumSamples(), buffer.getReadPointer(0),
                                                  buffer.getNumChannels() > 0 ? buffer.getSample(0, 0) : -1.0f};
        pieceCount.store(index + 1);
    }

    void getStateInformation(juce::MemoryBlock& data) override { data.append(savedState.data(), savedState.size()); }
    void setStateInformation(const void* data, int size) override
    {
        events.push_back("restore");
        restored.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    }

    std::vector<Piece> takePieces()
    {
        std::vector<Piece> taken(pieces.begin(), pieces.begin() + std::min<int>(pieceCount, int(pieces.size())));
        pieceCount = 0;
        return taken;
    }

    const juce::String getName() const override { return "recording"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    std::vector<std::string> events;
    std::string restored;
    std::string savedState = "saved state";

private:
    std::array<Piece, 64> pieces{};
    std::atomic<int> pieceCount{0};
};

} // namespace standaloneTest

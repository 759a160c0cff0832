#pragma once

// The base of every NAM model architecture and the processing pipeline they
// share: parameter update, input gain, the architecture's core, output gain
// with loudness normalisation. Buffer adds the input history that the
// windowed architectures (Linear, ConvNet) read.
//
// One thread drives a model at a time: per block one process call followed
// by endBlock with the same frame count. prepare sizes every buffer for the
// largest block to come, after which process allocates nothing for any block
// up to that size (a longer one still works, allocating as it grows).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace NAMCore
{

class DSP
{
public:
    // loudnessDb: the model's declared loudness (-18 when the document has
    // none); modelSampleRate: its declared rate, -1 when unknown (kept, never used).
    DSP(double loudnessDb, double modelSampleRate);
    virtual ~DSP() = default;
    DSP(const DSP&) = delete;
    DSP& operator=(const DSP&) = delete;

    // Sizes the buffers for blocks of up to maxFrames. Not on the audio thread.
    // Throws std::length_error when the model's buffers would exceed maxModelBytes.
    virtual void prepare(int maxFrames);

    // Reads the first input channel (null reads as silence) and writes the
    // same mono result to each non-null output channel below numChannels.
    // The core reads each input sample times inputGain as dsp/modelInput.h
    // cleans it. Output values that are not finite are written as 0; when the
    // core gave any, the model's state is reset before the next block.
    // params: named model parameters, matched case-insensitively.
    virtual void process(const float* const* inputs, float* const* outputs, int numChannels, int numFrames,
                         double inputGain, double outputGain, const std::unordered_map<std::string, double>& params);
    // After each process, with the same frame count.
    virtual void endBlock(int numFrames);

    // Puts the model's running state (what it keeps from earlier samples)
    // back to that of a new model. process calls it itself after a block
    // whose output was not finite. Allocates nothing.
    virtual void resetState() noexcept;

    // The longest block process accepts; a longer one throws. Owners that take
    // blocks of any length cut them into pieces no longer than this.
    virtual int getMaxBlockFrames() const noexcept;

    // On: the output is brought to -18 dB by the declared loudness.
    void setNormaliseLoudness(bool on) noexcept { normaliseLoudness = on; }
    bool getNormaliseLoudness() const noexcept { return normaliseLoudness; }
    double getLoudnessDb() const noexcept { return loudnessDb; }
    double getModelSampleRate() const noexcept { return modelSampleRate; }

    const std::unordered_map<std::string, double>& getParamValues() const noexcept { return paramValues; }
    bool getParamsChanged() const noexcept { return paramsChanged; }
    const std::vector<float>& getBlockInput() const noexcept { return blockInput; }
    const std::vector<float>& getBlockOutput() const noexcept { return blockOutput; }

protected:
    // blockInput -> blockOutput. The base copies.
    virtual void processCore();

    double loudnessDb;
    double modelSampleRate;
    bool normaliseLoudness = false;
    std::unordered_map<std::string, double> paramValues; // lower-case names
    bool paramsChanged = true;
    std::vector<float> blockInput;  // this block's input after the input gain
    std::vector<float> blockOutput; // this block's output before the output gain; never shrinks

private:
    void updateParams(const std::unordered_map<std::string, double>& params);
    std::string lowerName; // reused, so that known names need no allocation
};

// Runs numFrames of mono input through the model as its owner does, one
// process and endBlock per piece of at most maxPiece frames (and never more
// than the model accepts), so that a block of any length reaches the model in
// pieces it takes without allocating: maxPiece is the size it was prepared for.
void processInPieces(DSP& model, const float* input, float* output, int numFrames, int maxPiece, double inputGain,
                     double outputGain, const std::unordered_map<std::string, double>& params);

// A model that reads a window of past input: history holds the current block
// preceded by at least receptiveField older samples, with room for 32 blocks
// so that moving the newest samples back to the front (a rewind) is rare.
class Buffer : public DSP
{
public:
    // receptiveField >= 0: samples the core may read for one output, the current one included.
    Buffer(double loudnessDb, int receptiveField, double modelSampleRate);

    void prepare(int maxFrames) override;
    void endBlock(int numFrames) override;
    // Silence throughout the history.
    void resetState() noexcept override;

    int getReceptiveField() const noexcept { return receptiveField; }
    int getHistoryStart() const noexcept { return historyStart; }
    const std::vector<float>& getHistory() const noexcept { return history; }

protected:
    // Appends the current block to history, growing (and clearing) it or rewinding first.
    virtual void updateBuffers();
    // Moves the newest receptiveField samples to the front.
    virtual void rewindBuffers();
    // The bytes of every buffer whose length follows the history's, at that
    // length; checked against maxModelBytes before the history grows.
    virtual std::uint64_t bytesAtHistoryLength(std::uint64_t length) const;

    // The history length a block of numFrames needs (a power of two, >= 2).
    std::uint64_t historyLengthFor(std::uint64_t numFrames) const;
    // Grows the history to length (zeroing all of it) when it is shorter.
    void growHistory(std::uint64_t length);

    int receptiveField;
    int historyStart;
    std::vector<float> history;
};

} // namespace NAMCore

#pragma once

// The block that plays a NAM model document: a smoothed input gain, the
// model, the tone stack and speaker compression the amplifier blocks share,
// and a smoothed output level. The model is named by the construction
// parameter "model" (a library revision or blob reference whose local file
// the signal flow resolved) and fixed for the life of the block.
//
// Threads: the block is built, prepared and given parameters on control
// threads (the commit, the host's prepare), process runs on the audio thread;
// setParam may overlap process. Gain, level and compression amount are single
// atomics and the tone stack's coefficients pass through its triple buffer,
// so a change takes effect at the next processed block.
//
// The audio thread never throws, allocates or logs: a host block of any
// length reaches the model in pieces no longer than it was prepared for, and
// a model that fails silences the block for good; the failure is logged once,
// from the next control-thread call (prepare, setParam, getDescriptor,
// reportFailure) or at the latest when the block is destroyed.

#include "dsp/amp/toneStack.h"
#include "dsp/block.h"
#include "dsp/nam/dsp.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class NAMBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    struct ModelData
    {
        std::unique_ptr<NAMCore::DSP> model;
        // Handed to every model call; never filled, so models receive no named parameters.
        std::unordered_map<std::string, double> params;
    };

    // Switches the process to the fast tanh (for models built from now on),
    // then loads the model when "model" is a revision or blob reference that
    // the signal flow resolved; any other value, or none, leaves the block
    // without a model. Loading errors propagate and no block is made: "Failed
    // to open file" and the other errors of readBlobData, the JSON parse error,
    // the loader's and the architectures' errors.
    explicit NAMBlock(const dsp::ParamMap& ctorParams);
    // A block around a model already loaded (or none); name is shown as the block's.
    NAMBlock(std::shared_ptr<ModelData> model, std::string name);
    ~NAMBlock();
    NAMBlock(const NAMBlock&) = delete;
    NAMBlock& operator=(const NAMBlock&) = delete;

    // A local model file, read and built with loudness normalisation on (its
    // output brought to -18 dB by the loudness it declares).
    static std::shared_ptr<ModelData> loadModel(const dsp::ResolvedItemData& item);

    // "gain" 0 ... 1 (unity at 0.5, +20 dB at 1), "bass", "middle", "treble",
    // "presence" 0 ... 1, "spkrComp" 0 ... 6 dB, "outLevel" -48 ... 0 dB. A
    // value that is not a finite number counts as 0 (with a warning); the
    // knobs work within 0 ... 1 and the levels within dsp::levelBound, where
    // their laws stay finite. Other ids are ignored.
    void setParam(const std::string& id, const ParamValue* value);
    // The parameters with their current values as defaults; the name is the model's.
    dsp::BlockDescriptor getDescriptor();

    // Sizes the block and the model for blocks of info.numSamples. A model
    // that cannot be prepared silences the block (logged at once).
    void prepare(const dsp::BlockProcessInfo& info);
    // Input channel 0 to output channel 0. Without a model the input passes unchanged.
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // Logs a model failure that the audio thread noted and nobody logged yet. Control threads.
    void reportFailure();

    bool hasModel() const noexcept { return modelData != nullptr; }
    const std::shared_ptr<ModelData>& getModelData() const noexcept { return modelData; }

private:
    void noteFailure(const char* what) noexcept;

    std::shared_ptr<ModelData> modelData;
    std::string name;
    std::vector<float> scratch; // the gained input of one piece, sized by prepare
    int piece = 0;              // frames per model call: the prepared size, at most what the model accepts
    std::atomic<float> gain{0.5f};
    ToneStack toneStack;
    SpeakerCompression speakerCompression;
    std::atomic<float> outLevel{-18.0f}; // dB
    double sampleRate = 0.0;             // of the last prepare; control threads

    // Audio thread.
    float inputGainSmoothed = 0.0f;
    float outputGainSmoothed = 0.0f;

    // 0 no failure, 1 being noted, 2 noted (the block is silent from then
    // on), 3 logged. The text is written by the audio thread before 2 and
    // read by the logger after it.
    std::atomic<int> failure{0};
    std::array<char, 200> failureText{};
};

#pragma once

// The amp block: plays the program's own amplifier models (ampModelData.h),
// a GRU network run one sample at a time by the kernel of its layout
// (ampKernels.h), inside an input stage (input level, gain knob, a simulated
// 60 Hz mains ripple fed to the network as an extra input, the model's own
// control parameters) and an output stage (DC blocker, tone stack for
// captures, speaker compression, the model's cabinet filter, output level).
// Mono: one input and one output channel.
//
// A block without a model, or whose model failed to load (logged once, at
// construction), copies its input to its output.
//
// Threads: construction, prepare, setParam and getDescriptor run on the
// committing thread; process on the audio thread, where it allocates
// nothing and takes no lock. setParam may overlap process: every parameter
// is one atomic value (read once per processed block), and the tone stack's
// coefficients reach the audio thread through its triple buffer.

#include "dsp/amp/ampModelData.h"
#include "dsp/amp/toneStack.h"
#include "dsp/block.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

class AmpBlock
{
public:
    static constexpr std::int32_t numInputs = 1;
    static constexpr std::int32_t numOutputs = 1;

    using ModelData = AmpModelData;

    // Reads "model" (an item revision or blob reference with its resolved
    // file: the model document) and "auditionCapture" (a toggle: read the
    // document's calibration in its audition form and start with levels and
    // speaker compression at 0). "forceCapture" and anything else is ignored.
    explicit AmpBlock(const dsp::ParamMap& ctorParams);

    // Designs the tone stack and the compression's detector filters for the rate.
    void prepare(const dsp::BlockProcessInfo& info);

    // Channel 0 of the input to channel 0 of the output (the two may be the same buffer).
    void process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info);

    // "spkrComp", "ripple", "outLevel", "inLevel" (numbers) and "enableCab" (a
    // toggle); with a capture model "gain", "bass", "middle", "treble",
    // "presence"; with another model the names of its first eight control
    // parameters (knobs, 0 to 1). "spkrCompFilt" and unknown ids are ignored;
    // a value of the wrong kind counts as 0 / false, with a warning.
    void setParam(const std::string& id, const ParamValue* value);

    // The parameters the model offers, each reporting its current value.
    dsp::BlockDescriptor getDescriptor() const;

    // The loaded model, or null.
    const ModelData* getModel() const { return model.get(); }

private:
    static constexpr int numControls = 10;
    static constexpr int numModelParams = 8;
    // Samples per kernel call: the block's scratch buffers hold this many.
    static constexpr int chunk = 64;

    std::shared_ptr<ModelData> model;
    void* record = nullptr;            // the model's kernel record
    float* recordStateBlend = nullptr; // and its blend factor
    std::array<int, ampKernels::maxInputs> inputMap{0, 1, 2, 3, 4, 5, 6, 7, 8};
    // [0] the gained input, [1] the ripple, [2..9] the smoothed model controls.
    std::array<float, numControls> controls{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f};
    std::array<std::atomic<float>, numModelParams> paramTargets;
    float ripplePhase = 0.0f; // radians, within (-pi, pi]
    float ripplePhaseIncrement = 0.0f;
    static constexpr float rippleFrequency = 60.0f; // Hz
    float dcBlockState = 0.0f;
    float dcBlockCoefficient = 0.0f;
    static constexpr float dcBlockCutoff = 10.0f; // Hz
    SpeakerCompression speakerCompression;
    std::atomic<float> gain{0.5f}; // the gain knob of captures
    ToneStack toneStack;
    float inputGainSmoothed = 0.0f;
    float outputGainSmoothed = 0.0f;
    float sampleRate = 0.0f; // of the last prepare; 0 before it
    float stateBlend = 1.0f;
    std::atomic<float> ripple{1.0f};
    std::atomic<float> inLevel{0.0f};    // dB
    std::atomic<float> outLevel{-18.0f}; // dB
    float fadeGain = 3.1622778e-5f;      // -90 dB, rising to 1 over 1440 samples
    std::atomic<bool> enableCab{true};
    std::string name;
    std::vector<std::string> tags;

    // Audio thread scratch.
    std::array<float, chunk * ampKernels::maxInputs> networkInputs{};
    std::array<float, chunk> samples{};
};

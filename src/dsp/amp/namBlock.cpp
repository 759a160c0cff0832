/*
 * Runs one channel through a smoothed input gain, a NAM model, the tone stack, speaker compression
 * and a smoothed output level. Control threads store targets through setParam, and process reads
 * them once per call and glides the two gains towards them sample by sample. With a model loaded,
 * prepare has to come first, because it sizes the scratch buffer and the model. An exception from
 * the model is kept as text and state by noteFailure, silences the block from then on, and is
 * logged by the next control call through reportFailure.
 */
#include "dsp/amp/namBlock.h"

#include "core/logging.h"
#include "dsp/blockHelpers.h"
#include "dsp/nam/activations.h"
#include "dsp/nam/modelLoader.h"
#include "dsp/primitives/blobFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using dsp::relaxed;

// The state only moves forward and nothing resets it, so a failed model stays silent even after
// another prepare.
enum FailureState : int
{
    noFailure = 0,
    failureWriting = 1,
    failureToLog = 2,
    failureLogged = 3,
};

// One-pole glide per sample, whatever the rate: 63 % of a step in 1250 samples.
constexpr float gainSmoothing = 0.0008f;

// The knobs' laws already hold them within 0 ... 1 (the input gain law and the
// tone stack's knob law), so a bound there changes nothing a preset can mean.
constexpr dsp::NumberBound knobRange{0.0f, 1.0f};

// The input gain of the "gain" knob: (81^g - 1) / 8, so 0 at 0, unity at 0.5
// and 10 (+20 dB) at 1.
float inputGainTarget(float g)
{
    // At 0.5 the power is 9, which makes the divisor 0.1 and the gain 1. At 0.25 it is 3, so the
    // level is 0.025 and the gain 0.25, about -12 dB.
    const float level = g <= 0.0f ? 0.0f : g >= 1.0f ? 1.0f : std::pow(81.0f, g) * 0.0125f - 0.0125f;
    return level / (std::pow(81.0f, 0.5f) * 0.0125f - 0.0125f);
}
} // namespace

// Delegating first makes the object complete before the model loads, so the destructor runs even
// when loadModel throws; it then finds no failure to report.
NAMBlock::NAMBlock(const dsp::ParamMap& ctorParams) : NAMBlock(nullptr, {})
{
    // Every model loaded from here on uses the fast tanh.
    NAMCore::activations::Activation::enableFastTanh();
    if (const dsp::ResolvedItemData* item = dsp::resolvedReference(ctorParams, "model"))
    {
        modelData = loadModel(*item);
        name = item->name;
    }
}

NAMBlock::NAMBlock(std::shared_ptr<ModelData> model, std::string modelName)
    : modelData(std::move(model)), name(std::move(modelName))
{
    speakerCompression.amountDb.store(0.0f, relaxed);
}

NAMBlock::~NAMBlock()
{
    reportFailure();
}

std::shared_ptr<NAMBlock::ModelData> NAMBlock::loadModel(const dsp::ResolvedItemData& item)
{
    auto model = NAMCore::loadModelDocument(readBlobData(item));
    model->setNormaliseLoudness(true);
    auto data = std::make_shared<ModelData>();
    data->model = std::move(model);
    return data;
}

void NAMBlock::setParam(const std::string& id, const ParamValue* value)
{
    reportFailure();
    // Tone knobs are plain floats kept on the control side; process gets their effect only through
    // the coefficients that update computes.
    const auto knob = [&](float& member)
    {
        member = dsp::narrowToFloat(std::clamp(dsp::numberParam(id, value), 0.0, 1.0));
        toneStack.update(sampleRate); // before the first prepare only the knob is stored
    };
    if (id == "gain")
        dsp::storeNumber(gain, id, value, knobRange);
    else if (id == "outLevel")
        dsp::storeNumber(outLevel, id, value, dsp::levelBound);
    else if (id == "spkrComp")
        dsp::storeNumber(speakerCompression.amountDb, id, value, dsp::levelBound);
    else if (id == "bass")
        knob(toneStack.bass);
    else if (id == "middle")
        knob(toneStack.middle);
    else if (id == "treble")
        knob(toneStack.treble);
    else if (id == "presence")
        knob(toneStack.presence);
}

dsp::BlockDescriptor NAMBlock::getDescriptor()
{
    reportFailure();
    using dsp::numberDescriptor;
    dsp::BlockDescriptor d;
    d.name = name;
    d.category = "namModel";
    d.numInputChannels = numInputs;
    d.numOutputChannels = numOutputs;
    d.params = {
        numberDescriptor("gain", "Gain", 0.0, 1.0, gain.load(relaxed), dsp::unitPercent),
        numberDescriptor("bass", "Bass", 0.0, 1.0, toneStack.bass, dsp::unitPercent),
        numberDescriptor("middle", "Middle", 0.0, 1.0, toneStack.middle, dsp::unitPercent),
        numberDescriptor("treble", "Treble", 0.0, 1.0, toneStack.treble, dsp::unitPercent),
        numberDescriptor("presence", "Presence", 0.0, 1.0, toneStack.presence, dsp::unitPercent),
        numberDescriptor("spkrComp", "Speaker Compression", 0.0, 6.0, speakerCompression.amountDb.load(relaxed),
                         dsp::unitDb),
        numberDescriptor("outLevel", "Output Level", -48.0, 0.0, outLevel.load(relaxed), dsp::unitDb),
    };
    return d;
}

void NAMBlock::prepare(const dsp::BlockProcessInfo& info)
{
    reportFailure();
    sampleRate = info.sampleRate;
    scratch.assign(static_cast<std::size_t>(info.numSamples), 0.0f);
    if (modelData != nullptr && failure.load(std::memory_order_acquire) == noFailure)
    {
        // For a host block of 4096 and a model limit of 2048, piece is 2048 while scratch holds
        // 4096. The minimum is taken in 64 bits, before the narrowing to int.
        piece = static_cast<int>(std::min<std::uint64_t>(info.numSamples,
                                                          std::uint64_t(modelData->model->getMaxBlockFrames())));
        try
        {
            modelData->model->prepare(piece);
        }
        catch (const std::exception& e)
        {
            noteFailure(e.what());
            reportFailure();
        }
    }
    toneStack.update(sampleRate);
    speakerCompression.prepareHighPassAndSmoother(sampleRate);
}

void NAMBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const auto n = static_cast<std::size_t>(info.numSamples);
    const float* in = inputs[0];
    float* out = outputs[0];
    if (modelData == nullptr)
    {
        // The host may pass the same buffer for both, and memmove also allows a partial overlap.
        if (in != out)
            std::memmove(out, in, n * sizeof(float));
        return;
    }
    // Silent before the first prepare (the signal flow prepares every block it schedules).
    if (failure.load(relaxed) != noFailure || scratch.empty())
    {
        std::fill(out, out + n, 0.0f);
        return;
    }

    toneStack.pullCoefficients();
    const float inputTarget = inputGainTarget(gain.load(relaxed));
    // +6 dB of model output, in single precision as the model's own gain.
    const double modelOutputGain = static_cast<double>(std::pow(10.0f, 0.3f));
    // Finite for every level within dsp::levelBound.
    const float outputTarget =
        std::pow(10.0f, (0.71f * speakerCompression.amountDb.load(relaxed) + outLevel.load(relaxed)) / 20.0f);
    speakerCompression.prepare(info.sampleRate);

    NAMCore::DSP& model = *modelData->model;
    // A block longer than the prepared one is cut up: 1000 samples with a scratch of 512 run as
    // 512 and 488.
    for (std::size_t offset = 0; offset < n; offset += scratch.size())
    {
        const std::size_t m = std::min(scratch.size(), n - offset);
        for (std::size_t i = 0; i < m; ++i)
        {
            // The smoothed gain carries over between calls and starts at 0, so the first sound
            // fades in.
            inputGainSmoothed += (inputTarget - inputGainSmoothed) * gainSmoothing;
            scratch[i] = inputGainSmoothed * in[offset + i];
        }
        try
        {
            NAMCore::processInPieces(model, scratch.data(), out + offset, static_cast<int>(m), piece, 1.0,
                                     modelOutputGain, modelData->params);
        }
        catch (const std::exception& e)
        {
            noteFailure(e.what());
        }
        catch (...)
        {
            noteFailure("unknown exception");
        }
        if (failure.load(relaxed) != noFailure)
        {
            // Clears the whole block, including pieces already written, so no half-processed
            // output is heard.
            std::fill(out, out + n, 0.0f);
            return;
        }
        for (std::size_t i = offset; i < offset + m; ++i)
        {
            outputGainSmoothed += (outputTarget - outputGainSmoothed) * gainSmoothing;
            out[i] = speakerCompression.processSample(toneStack.processSample(out[i])) * outputGainSmoothed;
        }
    }
}

void NAMBlock::noteFailure(const char* what) noexcept
{
    // Only the first failure is kept; the audio thread neither allocates nor logs.
    int expected = noFailure;
    // Only the caller that moves the state from 0 to 1 may write the text, so two failures cannot
    // mix their messages.
    if (!failure.compare_exchange_strong(expected, failureWriting, std::memory_order_acquire))
        return;
    std::size_t n = 0;
    // The bound keeps one place for the terminator: at most 199 characters are stored and a longer
    // message is cut.
    for (; what != nullptr && what[n] != '\0' && n + 1 < failureText.size(); ++n)
        failureText[n] = what[n];
    failureText[n] = '\0';
    // The release pairs with the acquire in reportFailure, so whoever sees this state also sees
    // the finished text.
    failure.store(failureToLog, std::memory_order_release);
}

void NAMBlock::reportFailure()
{
    int expected = failureToLog;
    // One caller wins the exchange, so the failure is logged once. A text still being written does
    // not match and waits for a later call.
    if (!failure.compare_exchange_strong(expected, failureLogged, std::memory_order_acq_rel))
        return;
    LOG_ERROR("NAM model " << (name.empty() ? std::string("(unnamed)") : "\"" + name + "\"")
                           << " failed, its block is silent: " << failureText.data());
}

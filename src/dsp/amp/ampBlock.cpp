/*
 * Wraps a recurrent amplifier network in a sample-by-sample signal chain and exposes its controls
 * as parameters. The constructor loads the model document, borrows the kernel record from it and
 * picks starting values; prepare stores the sample rate that later tone stack redesigns use.
 * setParam only sets targets, which process loads at the start of a block and approaches gradually
 * per sample. Process works in chunks of up to 64 samples through three stages: build the
 * network's inputs, run the kernel, then shape its output. Network, filter and smoother state
 * carries over between chunks and blocks, so audio must arrive in order.
 */
#include "dsp/amp/ampBlock.h"

#include "core/logging.h"
#include "dsp/blockHelpers.h"
#include "dsp/modelInput.h"
#include "dsp/primitives/blobFile.h"
#include "dsp/simd/isa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using dsp::relaxed;

// Every smoothed value moves this fraction of the way to its target per sample.
constexpr float smoothing = 0.0008f;
constexpr float twoPi = 6.2831855f;
constexpr float pi = 3.14159274f;
// The start-up fade rises by 4.5 dB / 1440 per sample: -90 dB to unity in 30 ms at 48 kHz.
constexpr float fadeStep = 1.00722158f;
// Output dB per dB of speaker compression, which loses about that much at the reference level.
constexpr float makeUpPerDb = 0.71f;
// The ripple amount and the model's controls are network inputs, knobs of 0 ... 1.
constexpr dsp::NumberBound controlBound{-200.0f, 200.0f};

// The gain knob of a capture model: (81^g - 1) / 8, 0 at g = 0, 1 at 0.5 and 10 at 1.
float gainKnobLaw(float knob)
{
    // A quarter turn gives 81^0.25 = 3, so (3 - 1) / 8 = 0.25, about -12 dB.
    const float g = std::clamp(knob, 0.0f, 1.0f);
    return (std::pow(81.0f, g) * 0.0125f - 0.0125f) / (std::pow(81.0f, 0.5f) * 0.0125f - 0.0125f);
}

} // namespace

using dsp::dbToGain;
using dsp::numberDescriptor;
using dsp::storeBool;
using dsp::storeNumber;
using dsp::toggleDescriptor;

AmpBlock::AmpBlock(const dsp::ParamMap& ctorParams)
{
    // The class gives this array no initial values, so every target gets mid-travel here, before
    // anything can read it.
    for (auto& target : paramTargets)
        target.store(0.5f, relaxed);

    // Stays false when the parameter is missing or is not a bool.
    bool audition = false;
    if (const ParamValue* value = ctorParams.find("auditionCapture"))
        if (const auto* flag = std::get_if<bool>(value))
            audition = *flag;

    if (const dsp::ResolvedItemData* item = dsp::resolvedReference(ctorParams, "model"))
    {
        // Taken before the load, so the descriptor still names the item when its document fails to
        // parse.
        name = item->name;
        tags = item->tags;
        try
        {
            model = ModelData::fromJson(readBlobData(*item, ModelData::maxDocumentBytes), audition);
        }
        catch (const std::exception& e)
        {
            // The block stays, passing its input through, so that one broken
            // document does not take the rest of the chain with it.
            LOG_ERROR("Failed to load amplifier model " << item->data.path << ": " << e.what());
        }
    }

    if (model != nullptr)
    {
        // Both pointers reach into the model's own storage and stay valid only while the shared
        // pointer holds it.
        record = model->record();
        recordStateBlend = &model->stateBlend();
        if (model->inputCalibrated)
            inLevel.store(0.0f, relaxed);
        if (model->outputCalibrated)
            outLevel.store(0.0f, relaxed);
        // Without a ripple input, slot 1 of the controls must be skipped: a three-input network
        // then reads controls 0, 2 and 3 instead of 0, 1 and 2.
        if (!model->hasRippleInput)
        {
            // The network's inputs are (input, parameter 1, parameter 2, ...).
            inputMap = {0, 2, 3, 4, 5, 6, 7, 8, 9};
            ripple.store(0.0f, relaxed);
        }
        if (!model->speakerCompressionEnabled)
            speakerCompression.amountDb.store(0.0f, relaxed);
    }
    // Comes after the calibration choices so that it overrides them, including the -18 dB default
    // output level.
    if (audition)
    {
        inLevel.store(0.0f, relaxed);
        outLevel.store(0.0f, relaxed);
        speakerCompression.amountDb.store(0.0f, relaxed);
    }
    fadeGain = 3.1622778e-5f;

    // The kernel level is chosen (and logged) at its first use: here, not on the audio thread.
    simd::activeIsa();
}

void AmpBlock::prepare(const dsp::BlockProcessInfo& info)
{
    // Kept because setParam redesigns the tone stack between prepares and has no rate of its own.
    sampleRate = info.sampleRate;
    toneStack.update(sampleRate);
    speakerCompression.prepareHighPassAndSmoother(sampleRate);
}

void AmpBlock::process(const float* const* inputs, float* const* outputs, const dsp::BlockProcessInfo& info)
{
    const float* in = inputs[0];
    float* out = outputs[0];
    const std::uint64_t total = info.numSamples;
    if (model == nullptr)
    {
        // Nothing to do in place; memmove rather than memcpy because the buffers may overlap.
        if (in != out)
            std::memmove(out, in, total * sizeof(float));
        return;
    }

    // Once per block: everything that needs an exponential or a power.
    const float rate = info.sampleRate;
    speakerCompression.prepare(rate);
    // Fetched once here, so one set of coefficients serves the whole block.
    toneStack.pullCoefficients();
    // An unusable rate keeps the previous coefficients. Both start at 0, which leaves the DC
    // blocker transparent and the ripple phase still.
    if (std::isfinite(rate) && rate > 0.0f)
    {
        dcBlockCoefficient = 1.0f - std::exp(-twoPi * dcBlockCutoff / rate);
        // At 48 kHz this is about 0.00785 radians per sample, or 800 samples per ripple cycle.
        ripplePhaseIncrement = twoPi / rate * rippleFrequency;
    }
    const ModelData& m = *model;
    float targetIn = dbToGain(m.inputAdjustDb + inLevel.load(relaxed));
    if (m.isCaptureModel)
        targetIn *= gainKnobLaw(gain.load(relaxed));
    // With 6 dB of compression, an output level of -18 dB and no model adjustment: 0.71 * 6 - 18 =
    // -13.74 dB.
    float targetOut = dbToGain(makeUpPerDb * speakerCompression.amountDb.load(relaxed) + m.outputAdjustDb +
                               outLevel.load(relaxed));
    // Levels too large for a float hold the gains where they are.
    if (!std::isfinite(targetIn))
        targetIn = inputGainSmoothed;
    // An infinity let into the smoother would turn into NaN on the next step and stay there.
    if (!std::isfinite(targetOut))
        targetOut = outputGainSmoothed;
    std::array<float, numModelParams> targets;
    for (int k = 0; k < numModelParams; ++k)
        targets[k] = paramTargets[k].load(relaxed);
    const float rippleAmount = ripple.load(relaxed);
    const bool cab = m.outputFilter != nullptr && enableCab.load(relaxed);
    const int layout = m.layout();
    // Hides the class constant of the same name: here it is the network's input count, which is
    // also the stride of networkInputs.
    const int numInputs = ampKernels::layoutShapes[layout].inputs;
    const ampKernels::Table& kernels = ampKernels::active();
    *recordStateBlend = stateBlend;

    for (std::uint64_t start = 0; start < total; start += chunk)
    {
        // The last chunk may be short: 150 samples run as 64, 64 and 22.
        const int n = static_cast<int>(std::min<std::uint64_t>(chunk, total - start));

        for (int t = 0; t < n; ++t)
        {
            // Closes the gap with a time constant of 1 / 0.0008 = 1250 samples, about 26 ms at 48
            // kHz.
            inputGainSmoothed += (targetIn - inputGainSmoothed) * smoothing;
            controls[0] = dsp::cleanModelInput(in[start + t] * inputGainSmoothed);
            const float s = std::sin(ripplePhase);
            ripplePhase += ripplePhaseIncrement;
            // One subtraction is enough as long as the increment is below a full turn, that is,
            // for rates above 60 Hz.
            if (ripplePhase > pi)
                ripplePhase -= twoPi;
            controls[1] = s * rippleAmount;
            // All eight glide whether or not the network reads them; inputMap makes the selection
            // below.
            for (int k = 0; k < numModelParams; ++k)
                controls[2 + k] += (targets[k] - controls[2 + k]) * smoothing;
            float* networkInput = networkInputs.data() + t * numInputs;
            for (int j = 0; j < numInputs; ++j)
                networkInput[j] = controls[inputMap[j]];
        }

        // Advances the recurrent state held in the record, so each sample must pass through
        // exactly once.
        kernels.run[layout](record, networkInputs.data(), samples.data(), n);

        for (int t = 0; t < n; ++t)
        {
            // The fade sits ahead of the DC blocker and compressor, so they too see the network's
            // start-up quietly.
            float v = m.outputScale * samples[t] * fadeGain;
            fadeGain = std::min(fadeGain * fadeStep, 1.0f);
            // Must precede the DC blocker, whose state would otherwise hold a NaN for good.
            if (!std::isfinite(v))
                v = 0.0f;
            // A one-pole low-pass follows the slow offset; subtracting it leaves a 10 Hz
            // high-pass.
            dcBlockState += (v - dcBlockState) * dcBlockCoefficient;
            v -= dcBlockState;
            if (m.isCaptureModel)
                v = toneStack.processSample(v);
            samples[t] = speakerCompression.processSample(v);
        }

        if (cab)
            kernels.filter(m.outputFilter.get(), samples.data(), n);

        for (int t = 0; t < n; ++t)
        {
            outputGainSmoothed += (targetOut - outputGainSmoothed) * smoothing;
            const float y = samples[t] * outputGainSmoothed;
            // This chunk's input was fully read in the first loop, so writing here is fine when in
            // and out are one buffer.
            out[start + t] = std::isfinite(y) ? y : 0.0f;
        }
    }
}

// Ids common to all models are matched first and are stored even without a model; the rest depend
// on the model's kind.
void AmpBlock::setParam(const std::string& id, const ParamValue* value)
{
    if (id == "spkrComp")
        storeNumber(speakerCompression.amountDb, id, value, dsp::levelBound);
    else if (id == "spkrCompFilt")
        return;
    else if (id == "ripple")
        storeNumber(ripple, id, value, controlBound);
    else if (id == "outLevel")
        storeNumber(outLevel, id, value, dsp::levelBound);
    else if (id == "inLevel")
        storeNumber(inLevel, id, value, dsp::levelBound);
    else if (id == "enableCab")
        storeBool(enableCab, id, value);
    else if (model == nullptr)
        return;
    else if (model->isCaptureModel)
    {
        // Set only for a tone stack knob, so other ids cause no redesign.
        float ToneStack::*knob = nullptr;
        if (id == "gain")
            storeNumber(gain, id, value); // the knob's law clamps it to 0 ... 1
        else if (id == "bass")
            knob = &ToneStack::bass;
        else if (id == "middle")
            knob = &ToneStack::middle;
        else if (id == "treble")
            knob = &ToneStack::treble;
        else if (id == "presence")
            knob = &ToneStack::presence;
        if (knob != nullptr)
        {
            toneStack.*knob = dsp::narrowToFloat(dsp::numberParam(id, value)); // clamped by the stack
            // prepare designs again at its own rate, so knobs set before it still count.
            toneStack.update(sampleRate);
        }
    }
    else
    {
        // Names past the eighth have no control slot: a model listing ten exposes the first eight.
        const auto count = std::min<std::size_t>(model->paramNames.size(), numModelParams);
        for (std::size_t k = 0; k < count; ++k)
            if (model->paramNames[k] == id)
            {
                storeNumber(paramTargets[k], id, value, controlBound);
                return;
            }
    }
}

dsp::BlockDescriptor AmpBlock::getDescriptor() const
{
    dsp::BlockDescriptor d;
    d.name = name;
    d.tags = qdx::core::PersistentVector<std::string>(tags);
    d.numInputChannels = numInputs;
    d.numOutputChannels = numOutputs;
    // Without a model, only name, tags and channel counts are reported.
    if (model == nullptr)
        return d;
    const ModelData& m = *model;
    d.category = m.category.value_or("");

    std::vector<dsp::ParamDescriptor> params;
    if (m.showInputLevel)
        params.push_back(
            numberDescriptor("inLevel", "Input Level", -24.0, 12.0, inLevel.load(relaxed), dsp::unitDb));
    const auto count = std::min<std::size_t>(m.paramNames.size(), numModelParams);
    for (std::size_t k = 0; k < count; ++k)
        if (!m.paramNames[k].empty())
            params.push_back({m.paramNames[k], m.paramNames[k],
                              dsp::NumberSpec{0.0, 1.0, paramTargets[k].load(relaxed), 2, dsp::unitX10}});
    if (m.isCaptureModel)
    {
        params.push_back(numberDescriptor("gain", "Gain", 0.0, 1.0, gain.load(relaxed), dsp::unitX10));
        // The stack's knobs are plain floats, readable here because setParam, their writer, runs
        // on the same thread.
        params.push_back(numberDescriptor("bass", "Bass", 0.0, 1.0, toneStack.bass, dsp::unitX10));
        params.push_back(numberDescriptor("middle", "Middle", 0.0, 1.0, toneStack.middle, dsp::unitX10));
        params.push_back(numberDescriptor("treble", "Treble", 0.0, 1.0, toneStack.treble, dsp::unitX10));
        params.push_back(
            numberDescriptor("presence", "Presence", 0.0, 1.0, toneStack.presence, dsp::unitX10));
    }
    if (m.hasRippleInput)
        params.push_back(
            numberDescriptor("ripple", "AC Ripple", 0.0, 1.0, ripple.load(relaxed), dsp::unitPercent));
    if (m.speakerCompressionEnabled)
        params.push_back(numberDescriptor("spkrComp", "Speaker Compression", 0.0, 6.0,
                                          speakerCompression.amountDb.load(relaxed), dsp::unitDb));
    if (m.outputFilter != nullptr)
        params.push_back(toggleDescriptor("enableCab", "Enable Cab", enableCab.load(relaxed)));
    if (m.showOutputLevel)
        params.push_back(
            numberDescriptor("outLevel", "Output Level", -48.0, 0.0, outLevel.load(relaxed), dsp::unitDb));
    d.params = qdx::core::PersistentVector<dsp::ParamDescriptor>(std::move(params));
    return d;
}

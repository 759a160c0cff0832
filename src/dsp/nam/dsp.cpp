/*
 * Carries a block of audio through the pipeline that NAM models share, and manages the sliding
 * input history for windowed ones. process updates the parameters, fills blockInput, lets
 * processCore write blockOutput, then applies the gain and copies to the outputs. In a Buffer,
 * updateBuffers writes the block at historyStart and endBlock moves that position on, so each
 * process needs its matching endBlock or the next block overwrites the last one.
 */
#include "dsp/nam/dsp.h"

#include "dsp/modelInput.h"
#include "dsp/nam/modelSize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace NAMCore
{

DSP::DSP(double loudnessDb, double modelSampleRate) : loudnessDb(loudnessDb), modelSampleRate(modelSampleRate) {}

void DSP::prepare(int maxFrames)
{
    requireAtLeast(maxFrames, 0, "the block size");
    floatBytes(std::uint64_t(maxFrames) * 2);
    // blockInput is only reserved because its size is the current block length, which the cores
    // read. blockOutput is resized because process tests its size and uses just the first n
    // entries.
    blockInput.reserve(static_cast<std::size_t>(maxFrames));
    if (blockOutput.size() < static_cast<std::size_t>(maxFrames))
        blockOutput.resize(static_cast<std::size_t>(maxFrames));
}

// Names missing from params keep their earlier values. Only A to Z are folded, and two spellings
// of one name share an entry, where the one visited last wins.
void DSP::updateParams(const std::unordered_map<std::string, double>& params)
{
    paramsChanged = false;
    for (const auto& [name, value] : params)
    {
        lowerName.assign(name);
        for (char& c : lowerName)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        const auto found = paramValues.find(lowerName);
        if (found == paramValues.end())
        {
            paramsChanged = true;
            paramValues.emplace(lowerName, value);
            continue;
        }
        if (!(found->second == value)) // a NaN on either side counts as a change
            paramsChanged = true;
        found->second = value;
    }
}

void DSP::process(const float* const* inputs, float* const* outputs, int numChannels, int numFrames,
                  double inputGain, double outputGain, const std::unordered_map<std::string, double>& params)
{
    // Must precede the cast to size_t, which would make a negative count enormous.
    if (numFrames < 0)
        throw std::invalid_argument("NAM model: negative frame count");
    updateParams(params);

    const auto n = static_cast<std::size_t>(numFrames);
    if (blockInput.size() != n)
        blockInput.resize(n);
    // The input is copied in full before any output is written, so both may be the same memory.
    const float* input = inputs != nullptr ? inputs[0] : nullptr;
    if (input == nullptr)
        std::fill(blockInput.begin(), blockInput.end(), 0.0f);
    else
        for (std::size_t i = 0; i < n; ++i)
            blockInput[i] = static_cast<float>(dsp::cleanModelInput(static_cast<double>(input[i]) * inputGain));
    if (blockOutput.size() < blockInput.size())
        blockOutput.resize(blockInput.size());

    processCore();

    // Sums that overflowed, or a state gone bad, would keep giving such values.
    bool spoiled = false;
    for (std::size_t j = 0; j < n; ++j)
        if (!std::isfinite(blockOutput[j]))
        {
            blockOutput[j] = 0.0f;
            spoiled = true;
        }
    // Without this, a recursive or windowed state holding a bad value could spoil later blocks
    // too. Finite samples of this block are still delivered.
    if (spoiled)
        resetState();

    double gain = outputGain;
    // A declared loudness of -18 gives a factor of 1, and -12 gives 10^(-6/20), about 0.5.
    if (normaliseLoudness)
        gain *= std::pow(10.0, -(loudnessDb + 18.0) / 20.0);
    for (int c = 0; c < numChannels && outputs != nullptr; ++c)
    {
        float* output = outputs[c];
        if (output == nullptr)
            continue;
        for (std::size_t j = 0; j < n; ++j)
        {
            const auto y = static_cast<double>(blockOutput[j]) * gain;
            // The comparison comes before the cast because a double beyond float's range has no
            // defined conversion. It is also false for NaN, so that case becomes 0 too.
            output[j] = std::abs(y) <= std::numeric_limits<float>::max() ? static_cast<float>(y) : 0.0f;
        }
    }
}

void DSP::endBlock(int) {}

void DSP::resetState() noexcept {}

int DSP::getMaxBlockFrames() const noexcept
{
    return std::numeric_limits<int>::max();
}

void DSP::processCore()
{
    std::copy(blockInput.begin(), blockInput.end(), blockOutput.begin());
}

void processInPieces(DSP& model, const float* input, float* output, int numFrames, int maxPiece, double inputGain,
                     double outputGain, const std::unordered_map<std::string, double>& params)
{
    // At least 1, so the loop advances even when maxPiece is 0. With 1000 frames and a piece of
    // 256 the model gets 256, 256, 256 and 232.
    const int piece = std::max(1, std::min(maxPiece, model.getMaxBlockFrames()));
    for (int offset = 0; offset < numFrames; offset += piece)
    {
        const int n = std::min(piece, numFrames - offset);
        const float* in = input + offset;
        float* out = output + offset;
        model.process(&in, &out, 1, n, inputGain, outputGain, params);
        model.endBlock(n);
    }
}

Buffer::Buffer(double loudnessDb, int receptiveField, double modelSampleRate)
    : DSP(loudnessDb, modelSampleRate), receptiveField(receptiveField), historyStart(receptiveField)
{
    requireAtLeast(receptiveField, 0, "the receptive field");
    const std::uint64_t initialLength = sizeProduct(32, std::uint64_t(receptiveField));
    // While this constructor runs, the virtual call reaches Buffer's own version and counts the
    // history alone. A derived class must check its further buffers before it gets here.
    checkModelBytes(bytesAtHistoryLength(initialLength));
    history.assign(static_cast<std::size_t>(initialLength), 0.0f);
}

std::uint64_t Buffer::bytesAtHistoryLength(std::uint64_t length) const
{
    return floatBytes(length);
}

// For 64 frames and a receptive field of 1 the minimum is 32 x 64 + 1 = 2049, which rounds up to
// 4096.
std::uint64_t Buffer::historyLengthFor(std::uint64_t numFrames) const
{
    const std::uint64_t minimum = sizeSum(sizeProduct(32, numFrames), std::uint64_t(receptiveField));
    std::uint64_t length = 2;
    while (length < minimum)
        length = sizeProduct(length, 2);
    return length;
}

void Buffer::growHistory(std::uint64_t length)
{
    if (history.size() >= length)
        return;
    checkModelBytes(bytesAtHistoryLength(length));
    // assign rather than resize: the past is dropped to silence, while historyStart keeps its
    // place.
    history.assign(static_cast<std::size_t>(length), 0.0f);
}

void Buffer::prepare(int maxFrames)
{
    DSP::prepare(maxFrames);
    // Compares with the unrounded minimum, so a history that is already long enough is not cleared
    // just to reach a power of two.
    const std::uint64_t minimum = sizeSum(sizeProduct(32, std::uint64_t(maxFrames)), std::uint64_t(receptiveField));
    if (history.size() < minimum)
        growHistory(historyLengthFor(std::uint64_t(maxFrames)));
}

void Buffer::updateBuffers()
{
    const std::uint64_t n = blockInput.size();
    const std::uint64_t minimum = sizeSum(sizeProduct(32, n), std::uint64_t(receptiveField));
    if (history.size() < minimum)
        growHistory(historyLengthFor(n));
    // Growth comes first, so that after a rewind receptiveField + n is sure to fit. With length
    // 4096, receptive field 1 and blocks of 64, the 64th block would end at 4097 and triggers the
    // rewind.
    if (std::uint64_t(historyStart) + n > history.size())
        rewindBuffers();
    std::copy(blockInput.begin(), blockInput.end(), history.begin() + historyStart);
}

void Buffer::rewindBuffers()
{
    // The newest samples end just before historyStart. The two ranges can overlap, hence memmove.
    if (receptiveField >= 1)
        std::memmove(history.data(), history.data() + (historyStart - receptiveField),
                     sizeof(float) * static_cast<std::size_t>(receptiveField));
    historyStart = receptiveField;
}

void Buffer::resetState() noexcept
{
    std::fill(history.begin(), history.end(), 0.0f);
}

void Buffer::endBlock(int numFrames)
{
    historyStart += numFrames;
}

} // namespace NAMCore

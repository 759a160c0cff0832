/*
 * Builds a ConvNet from a flat weight list and runs it block by block. The shape and the weight
 * count are checked before the base class allocates; the constructor then reads the weights in a
 * fixed order. For each audio block, updateBuffers places the input in the history, each
 * convolution block reads one matrix of blockValues and writes the next, and the linear head turns
 * the last one into output. The matrices share the history's column positions, so growing,
 * rewinding and resetting must treat both alike.
 */
#include "dsp/nam/convNet.h"

#include "dsp/nam/modelSize.h"
#include "dsp/nam/namKernels.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace NAMCore::convnet
{
namespace
{
std::string mismatchMessage(std::uint64_t expected, std::size_t given)
{
    return "ConvNet weights do not match the architecture: expected " + std::to_string(expected) +
           " values, got " + std::to_string(given);
}

// Everything about the document's shape, checked before the base allocates.
int checkedReceptiveField(int channels, const std::vector<int>& dilations, bool withBatchNorm,
                          const std::string& activation, const std::vector<float>& weights)
{
    // weightCount also rejects bad channels and dilations, so the code below can rely on a
    // non-empty list of values that are not negative.
    const std::uint64_t expected = ConvNet::weightCount(channels, dilations, withBatchNorm);
    if (activations::Activation::get(activation) == nullptr)
        throw std::runtime_error("Unknown activation: " + activation);
    if (expected != weights.size())
        throw std::runtime_error(mismatchMessage(expected, weights.size()));
    std::uint64_t dilationSum = 0;
    for (int d : dilations)
        dilationSum += std::uint64_t(d); // at most 2^31 terms of at most 2^31: no overflow
    if (dilationSum >= std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Invalid model shape: the dilations add up to more than 2^31");
    // The largest dilation is enough, not the sum: each block keeps its own past input, and with
    // kernel size 2 it looks back exactly its dilation.
    const int receptiveField = *std::max_element(dilations.begin(), dilations.end());
    // The weights and every history-long matrix at the length a one-sample block needs.
    const std::uint64_t rows = sizeSum(1, sizeProduct(std::uint64_t(channels), dilations.size()));
    // Covers both the constructor's history of 32 receptive fields and the power of two chosen for
    // a one-sample block, which stays below twice its minimum. A receptive field of 1 gives
    // max(32, 66) = 66, while the history would grow to 64.
    const std::uint64_t length =
        std::max(sizeProduct(32, std::uint64_t(receptiveField)), sizeSum(32, std::uint64_t(receptiveField)) * 2);
    checkModelBytes(sizeSum(floatBytes(expected), floatBytes(sizeProduct(sizeSum(rows, 1), length))));
    return receptiveField;
}
} // namespace

// Must count what the constructor reads. For 8 channels, dilations {1, 2} and no batch norm: 1 x 8
// x 2 + 8 = 24, then 8 x 8 x 2 + 8 = 136, then 9 for the head, 169 in total.
std::uint64_t ConvNet::weightCount(int channels, const std::vector<int>& dilations, bool withBatchNorm)
{
    requireAtLeast(channels, 1, "the channels");
    if (dilations.empty())
        throw std::runtime_error("Invalid model shape: a ConvNet needs at least one dilation");
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < dilations.size(); ++i)
    {
        requireAtLeast(dilations[i], 0, "a dilation");
        const int in = i == 0 ? 1 : channels;
        // Batch norm brings its own biases, so the convolution has none beside it.
        count = sizeSum(count, Conv1D::weightCount(in, channels, 2, !withBatchNorm));
        if (withBatchNorm)
            count = sizeSum(count, BatchNorm::weightCount(channels));
    }
    return sizeSum(count, sizeSum(std::uint64_t(channels), 1));
}

ConvNet::ConvNet(double loudnessDb, int channels, const std::vector<int>& dilations, bool withBatchNorm,
                 const std::string& activation, const std::vector<float>& weights, double modelSampleRate)
    : Buffer(loudnessDb, checkedReceptiveField(channels, dilations, withBatchNorm, activation, weights),
             modelSampleRate)
{
    // The reads below consume the cursor in sequence; reordering them would assign weights to the
    // wrong places without changing the count.
    WeightCursor cursor(weights, mismatchMessage(weightCount(channels, dilations, withBatchNorm), weights.size()));
    blocks.resize(dilations.size());
    for (std::size_t i = 0; i < dilations.size(); ++i)
    {
        ConvNetBlock& block = blocks[i];
        block.useBatchNorm = withBatchNorm;
        block.conv.setSize(i == 0 ? 1 : channels, channels, 2, !withBatchNorm, dilations[i]);
        block.conv.setWeights(cursor);
        if (withBatchNorm)
            block.batchNorm = BatchNorm(channels, cursor);
        block.activation = activations::Activation::get(activation);
    }
    // The matrices stay empty until prepare or the first block shapes them.
    blockValues.resize(blocks.size() + 1);
    std::fill(history.begin(), history.end(), 0.0f);
    headWeight.resize(channels);
    std::copy_n(cursor.take(static_cast<std::size_t>(channels)), channels, headWeight.data());
    headBias = cursor.next();
    if (cursor.remaining() != 0)
        throw std::runtime_error(mismatchMessage(cursor.consumed(), weights.size()));

    std::int64_t dilationSum = 0;
    for (int d : dilations)
        dilationSum += d;
    // With dilations {1, 2, 4} the counter starts at -8, so the 9 samples from -8 to 0 are silent.
    // The gain then climbs from 0.01 to 0.99, and at 100 the scaling stops.
    warmupStart = warmupCounter = -(1 + dilationSum);
}

void ConvNet::resetState() noexcept
{
    // Values are zeroed in place and historyStart is kept, so the matrices and the history stay
    // aligned.
    Buffer::resetState();
    for (auto& values : blockValues)
        values.setZero();
    warmupCounter = warmupStart;
}

std::uint64_t ConvNet::bytesAtHistoryLength(std::uint64_t length) const
{
    std::uint64_t rows = 2; // the history and the input matrix
    for (const auto& block : blocks)
        rows = sizeSum(rows, std::uint64_t(block.conv.getOutChannels()));
    return floatBytes(sizeProduct(rows, length));
}

// Reshapes a matrix only when its size differs, because setZero wipes the past columns the
// convolutions still need. A size change follows a history growth, which clears the history as
// well.
void ConvNet::shapeBlockValues()
{
    const auto length = static_cast<Eigen::Index>(history.size());
    for (std::size_t i = 0; i < blockValues.size(); ++i)
    {
        const Eigen::Index rows = i == 0 ? 1 : blocks[i - 1].conv.getOutChannels();
        if (blockValues[i].rows() != rows || blockValues[i].cols() != length)
            blockValues[i].setZero(rows, length);
    }
}

void ConvNet::prepare(int maxFrames)
{
    // The base must settle the history's length first, since the matrices copy it.
    Buffer::prepare(maxFrames);
    shapeBlockValues();
    headOutput.reserve(static_cast<std::size_t>(maxFrames));
}

void ConvNet::updateBuffers()
{
    Buffer::updateBuffers();
    shapeBlockValues();
}

// Moves each block's last d input columns to just before column receptiveField, where the next
// block will start. With receptiveField 4, d = 2 and historyStart 100, columns 98 and 99 go to 2
// and 3. The final matrix is left alone, as the head reads only current columns.
void ConvNet::rewindBuffers()
{
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        const int d = blocks[i].conv.getDilation();
        Eigen::MatrixXf& values = blockValues[i];
        if (d > 0 && values.cols() > 0)
            std::memmove(values.data() + Eigen::Index(receptiveField - d) * values.rows(),
                         values.data() + Eigen::Index(historyStart - d) * values.rows(),
                         sizeof(float) * static_cast<std::size_t>(values.rows() * d));
    }
    // Comes last because it resets historyStart, which the moves above still need.
    Buffer::rewindBuffers();
}

void ConvNet::processCore()
{
    updateBuffers();
    const Eigen::Index s = historyStart;
    const auto n = static_cast<Eigen::Index>(blockInput.size());
    if (n > 0)
    {
        std::copy_n(history.data() + s, n, blockValues[0].data() + s);
        for (std::size_t i = 0; i < blocks.size(); ++i)
        {
            const ConvNetBlock& block = blocks[i];
            // Reads columns from s - dilation up to s + n - 1 and writes s to s + n - 1 of the
            // next matrix, whose older columns are that block's past.
            block.conv.process(blockValues[i], blockValues[i + 1], s, n, s);
            if (block.useBatchNorm)
                block.batchNorm.process(blockValues[i + 1], s, s + n);
            // Limited to the new columns: the older ones were already activated in earlier blocks.
            block.activation->apply(blockValues[i + 1], s, s + n);
        }
        headOutput.resize(static_cast<std::size_t>(n));
        const Eigen::MatrixXf& last = blockValues.back();
        kernels::active().dotColumns(headWeight.data(), static_cast<int>(headWeight.size()),
                                     last.data() + s * last.rows(), last.rows(), headBias, headOutput.data(), n);
        std::copy(headOutput.begin(), headOutput.end(), blockOutput.begin());
    }

    // The fade-in of a new model.
    for (std::size_t t = 0; t < blockInput.size() && warmupCounter < warmupLength; ++t, ++warmupCounter)
        blockOutput[t] *= std::max(0.0f, static_cast<float>(warmupCounter) * (1.0f / float(warmupLength)));
}

} // namespace NAMCore::convnet

/*
 * Unpacks a flat weight list into padded, column-major buffers and runs the layers and the head
 * over a block of samples. The LSTM constructor checks shape, weight count and memory first, then
 * lets the cells and the head take their values from one shared cursor, so the order of
 * construction is the order of the weight list. It then collects raw pointers to the cells'
 * buffers in kernelLayers, which processCore passes to the active kernel set. The recurrent state
 * lives in the cells' xh and cellState buffers and carries over between blocks until resetState.
 */
#include "dsp/nam/lstm.h"

#include "dsp/nam/activations.h"
#include "dsp/nam/parametric.h"

#include <algorithm>
#include <stdexcept>

namespace NAMCore::lstm
{
namespace
{
// One vector of the widest instruction set, behind every buffer the element loops run over.
constexpr int slack = 16;

std::string tooShortMessage(std::uint64_t expected, std::size_t given)
{
    return "LSTM weights do not match the architecture: expected at least " + std::to_string(expected) +
           " values, got " + std::to_string(given);
}

// Shapes, weight count and memory, checked before anything is allocated.
std::vector<std::string> checkedShape(int numLayers, int inputSize, int hiddenSize,
                                      const std::vector<float>& weights, const nlohmann::json& parametric)
{
    requireAtLeast(numLayers, 0, "the number of layers");
    requireAtLeast(inputSize, 1, "the input size");
    requireAtLeast(hiddenSize, 1, "the hidden size");
    auto keys = parametricKeys(parametric);
    if (std::uint64_t(inputSize) != std::uint64_t(keys.size()) + 1)
        throw std::runtime_error("Invalid model shape: the LSTM input size " + std::to_string(inputSize) +
                                 " is not 1 + the number of parametric inputs (" + std::to_string(keys.size()) +
                                 ")");
    // The count includes hiddenSize + 1 head values even without layers, so passing this check
    // also bounds hiddenSize by the number of weights supplied before it is padded below.
    const std::uint64_t expected = LSTM::weightCount(numLayers, inputSize, hiddenSize);
    if (weights.size() < expected)
        throw std::runtime_error(tooShortMessage(expected, weights.size()));
    const int paddedHidden = LSTMCell::paddedSize(hiddenSize);
    // The head weights take paddedHidden floats, cellInput takes inputSize and the head bias takes
    // one.
    std::uint64_t floats = sizeSum(std::uint64_t(paddedHidden), std::uint64_t(inputSize) + 1);
    if (numLayers > 0)
    {
        floats = sizeSum(floats, LSTMCell::storedFloats(inputSize, hiddenSize));
        // Layers after the first read the padded hidden state of the layer before, so their input
        // width is paddedHidden, not hiddenSize.
        floats = sizeSum(floats, sizeProduct(std::uint64_t(numLayers - 1), LSTMCell::storedFloats(paddedHidden, hiddenSize)));
    }
    floatBytes(floats);
    return keys;
}
} // namespace

std::uint64_t LSTMCell::weightCount(int inputSize, int hiddenSize)
{
    const std::uint64_t h = std::uint64_t(hiddenSize);
    // W has 4h rows of inputSize + h values; the 6h added below are 4h biases and h initial values
    // for each of the two states. One input and three hidden units give 12 * 4 + 18 = 66.
    const std::uint64_t matrix = sizeProduct(sizeProduct(4, h), sizeSum(std::uint64_t(inputSize), h));
    return sizeSum(matrix, sizeProduct(6, h));
}

std::uint64_t LSTMCell::storedFloats(int paddedInputs, int hiddenSize)
{
    // Only the hidden size is padded here; paddedInputs is used as given, so the caller passes a
    // width that is already padded.
    const std::uint64_t h = std::uint64_t(paddedSize(hiddenSize));
    const std::uint64_t gateRows = sizeProduct(4, h);
    const std::uint64_t columns = sizeSum(std::uint64_t(paddedInputs), h);
    std::uint64_t floats = sizeProduct(gateRows, columns);            // w
    floats = sizeSum(floats, sizeProduct(2, gateRows));               // b, gates
    floats = sizeSum(floats, sizeSum(columns, h));                    // xh, cell state
    floats = sizeSum(floats, sizeProduct(2, h));                      // the initial states
    return sizeSum(floats, 3 * slack);
}

LSTMCell::LSTMCell(int inputSize, int hiddenSize, WeightCursor& cursor, int paddedInputs)
    : inputSize(inputSize), hiddenSize(hiddenSize), paddedInputs(paddedInputs), paddedHidden(paddedSize(hiddenSize))
{
    const int h = hiddenSize;
    const int hp = paddedHidden;
    const auto gateRows = static_cast<std::size_t>(4 * hp);
    w = AlignedFloats(gateRows * static_cast<std::size_t>(paddedInputs + hp));
    b = AlignedFloats(gateRows + slack);
    xh = AlignedFloats(static_cast<std::size_t>(paddedInputs + hp + slack));
    gates = AlignedFloats(gateRows + slack);
    cellState = AlignedFloats(static_cast<std::size_t>(hp + slack));
    // Row r of the document's W is unit r % H of gate r / H; its columns are
    // the inputs, then the hidden units.
    for (int r = 0; r < 4 * h; ++r)
    {
        // With h = 3 and hp = 4, r = 4 is unit 1 of gate 1 and lands in row 1 * 4 + 1 = 5. Rows 3,
        // 7, 11 and 15 are not written, so their zeros have to come from the newly made buffer.
        const int row = (r / h) * hp + r % h;
        const float* values = cursor.take(static_cast<std::size_t>(inputSize + h));
        for (int c = 0; c < inputSize; ++c)
            w[gateRows * std::size_t(c) + std::size_t(row)] = values[c];
        // Hidden columns start at paddedInputs, not inputSize: with three inputs padded to four,
        // column 3 keeps its initial contents and the first hidden column is 4.
        for (int c = 0; c < h; ++c)
            w[gateRows * std::size_t(paddedInputs + c) + std::size_t(row)] = values[inputSize + c];
    }
    const float* bias = cursor.take(static_cast<std::size_t>(4 * h));
    for (int r = 0; r < 4 * h; ++r)
        b[std::size_t((r / h) * hp + r % h)] = bias[r];
    const float* hidden = cursor.take(static_cast<std::size_t>(h));
    std::copy_n(hidden, h, xh.data() + paddedInputs);
    const float* cell = cursor.take(static_cast<std::size_t>(h));
    std::copy_n(cell, h, cellState.data());
    initialHidden = AlignedFloats(static_cast<std::size_t>(hp));
    initialCell = AlignedFloats(static_cast<std::size_t>(hp));
    // Copied from the padded buffers once both states are in place, so resetState can put back
    // whole padded states.
    std::copy_n(xh.data() + paddedInputs, hp, initialHidden.data());
    std::copy_n(cellState.data(), hp, initialCell.data());
}

void LSTMCell::resetState() noexcept
{
    // Only the hidden part of xh is restored. The input part in front of it holds the first
    // layer's parameters, which therefore survive a reset.
    std::copy_n(initialHidden.data(), paddedHidden, xh.data() + paddedInputs);
    std::copy_n(initialCell.data(), paddedHidden, cellState.data());
}

// The record owns nothing: its pointers lead into this cell's buffers and are good only while
// those stay allocated.
kernels::LstmLayer LSTMCell::kernelLayer()
{
    kernels::LstmLayer layer;
    layer.weights = w.data();
    layer.bias = b.data();
    layer.inputAndHidden = xh.data();
    layer.cellState = cellState.data();
    layer.gates = gates.data();
    layer.inputs = paddedInputs;
    layer.paddedHidden = paddedHidden;
    return layer;
}

void LSTMCell::process(const float* input)
{
    std::copy_n(input, inputSize, xh.data());
    kernels::active().lstmStep(kernelLayer(), activations::Activation::isFastTanhEnabled());
}

Eigen::Map<const Eigen::VectorXf> LSTMCell::getHiddenState() const
{
    // A view into xh without a copy, so its values change with the next step or reset.
    return {xh.data() + paddedInputs, hiddenSize};
}

Eigen::Map<const Eigen::VectorXf> LSTMCell::getCellState() const
{
    return {cellState.data(), hiddenSize};
}

std::uint64_t LSTM::weightCount(int numLayers, int inputSize, int hiddenSize)
{
    requireAtLeast(numLayers, 0, "the number of layers");
    requireAtLeast(inputSize, 1, "the input size");
    requireAtLeast(hiddenSize, 1, "the hidden size");
    std::uint64_t count = sizeSum(std::uint64_t(hiddenSize), 1);
    // Without layers only the head is counted. Going on would convert numLayers - 1 = -1 to a huge
    // unsigned factor.
    if (numLayers == 0)
        return count;
    count = sizeSum(count, LSTMCell::weightCount(inputSize, hiddenSize));
    return sizeSum(count, sizeProduct(std::uint64_t(numLayers - 1), LSTMCell::weightCount(hiddenSize, hiddenSize)));
}

LSTM::LSTM(double loudnessDb, int numLayers, int inputSize, int hiddenSize, const std::vector<float>& weights,
           const nlohmann::json& parametric, double modelSampleRate)
    : DSP(loudnessDb, modelSampleRate)
{
    const auto keys = checkedShape(numLayers, inputSize, hiddenSize, weights, parametric);
    // Slot 0 of the first cell's input is the audio sample, so the first key gets position 1, the
    // second position 2, and so on.
    for (std::size_t k = 0; k < keys.size(); ++k)
        paramIndex[keys[k]] = static_cast<int>(k + 1);
    cellInput.assign(keys.size() + 1, 0.0f);

    WeightCursor cursor(weights, tooShortMessage(weightCount(numLayers, inputSize, hiddenSize), weights.size()));
    const int paddedHidden = LSTMCell::paddedSize(hiddenSize);
    cells.reserve(static_cast<std::size_t>(numLayers));
    // A later cell takes hiddenSize input weights per row from the list but lays its columns out
    // for paddedHidden inputs.
    for (int i = 0; i < numLayers; ++i)
        cells.emplace_back(i == 0 ? inputSize : hiddenSize, hiddenSize, cursor, i == 0 ? inputSize : paddedHidden);
    headWeight = AlignedFloats(static_cast<std::size_t>(paddedHidden));
    std::copy_n(cursor.take(static_cast<std::size_t>(hiddenSize)), hiddenSize, headWeight.data());
    headBias = cursor.next();
    // The pointers are gathered only after the last cell exists. Adding or replacing cells later
    // would require building kernelLayers again.
    for (auto& cell : cells)
        kernelLayers.push_back(cell.kernelLayer());
}

void LSTM::resetState() noexcept
{
    for (auto& cell : cells)
        cell.resetState();
}

void LSTM::processCore()
{
    if (paramsChanged)
    {
        for (const auto& [name, value] : paramValues)
        {
            // An unknown name takes position 0 (the audio slot, overwritten by the next sample).
            const int position = paramIndex.try_emplace(name, 0).first->second;
            cellInput[static_cast<std::size_t>(position)] = static_cast<float>(value);
        }
        paramsChanged = false;
        // The first layer's inputs are not padded, so cellInput has exactly as many values as fit
        // before the hidden state in that buffer. Without layers there is no such buffer.
        if (!kernelLayers.empty())
            std::copy(cellInput.begin(), cellInput.end(), kernelLayers[0].inputAndHidden);
    }
    kernels::Lstm l;
    l.layers = kernelLayers.data();
    l.numLayers = static_cast<int>(kernelLayers.size());
    l.headWeight = headWeight.data();
    l.headBias = headBias;
    // Read once per block: the switch only ever turns on, and takes effect from the next block.
    l.fastTanh = activations::Activation::isFastTanhEnabled();
    l.input = blockInput.data();
    l.output = blockOutput.data();
    l.samples = static_cast<std::ptrdiff_t>(blockInput.size());
    kernels::active().lstm(l);
    // The kernels work on the layer buffers directly, so the last sample is stored here to keep
    // getCellInput current. An empty block has no last sample and leaves the slot alone.
    if (!blockInput.empty())
        cellInput[0] = blockInput.back();
}

} // namespace NAMCore::lstm

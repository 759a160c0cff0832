/*
 * Validates a WaveNet's configuration, builds its layer arrays and runs audio through them block
 * by block. The WaveNet constructor first has checkedShape count weights and buffers and throw on
 * a mismatch, then builds the arrays, loads the weights, runs silence through them and keeps the
 * resulting histories as the state to return to after a reset. For each block, processCore makes
 * room in the layer buffers, fills the condition matrix and passes it through the arrays in order,
 * each giving its output and its head output to the next. Past samples live in the layer buffers,
 * right before bufferStart, so endBlock has to follow each processed block before the next one
 * begins.
 */
#include "dsp/nam/waveNet.h"

#include "dsp/nam/parametric.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace NAMCore::wavenet
{
namespace
{
using kernels::paddedRows;

const activations::KernelActivation* kernelActivation(const std::string& name)
{
    // A null result from get and an activation that is not a KernelActivation both end up null
    // here, so one test covers both.
    const auto* activation = dynamic_cast<const activations::KernelActivation*>(activations::Activation::get(name));
    if (activation == nullptr)
        throw std::runtime_error("Unknown activation: " + name);
    return activation;
}

// Rounds up to a multiple of waveNetRowMultiple. A count that already is one keeps its value,
// because the amount added is one short of a full step. The result has to agree with
// kernels::paddedRows, which sizes the real buffers, or the byte count would be off.
std::uint64_t padded(std::uint64_t rows)
{
    return sizeSum(rows, kernels::waveNetRowMultiple - 1) / kernels::waveNetRowMultiple *
           kernels::waveNetRowMultiple;
}

std::string tooFewWeights(std::size_t given)
{
    return "Parameter mismatch: provided " + std::to_string(given) + " weights, but the model expects more.";
}

std::string tooManyWeights(std::uint64_t consumed, std::size_t given)
{
    return "Parameter mismatch: assigned " + std::to_string(consumed) + " parameters, but " + std::to_string(given) +
           " were provided.";
}

std::string arrayName(std::size_t i)
{
    return "layer array " + std::to_string(i);
}

// What a checked configuration needs, all counted in 64 bits before anything is allocated.
struct Shape
{
    std::vector<std::string> paramNames;
    std::uint64_t weights = 1; // the head scale
    std::uint64_t fixedFloats = 0;     // weights (both copies) and layer buffers
    std::uint64_t floatsPerColumn = 0; // the matrices sized per block
    std::uint64_t prewarmSamples = 1;
    std::uint64_t largestReceptiveField = 1;
};

// The weights, the stored floats and the per-column floats of one array.
void addArray(Shape& shape, const LayerArrayParams& p)
{
    // The casts to unsigned rely on checkedShape having refused values below 1 first; a negative
    // count would turn into a huge one here.
    const std::uint64_t c = std::uint64_t(p.channels);
    const std::uint64_t g = p.gated ? sizeProduct(2, c) : c;
    const std::uint64_t k = std::uint64_t(p.kernelSize);
    const std::uint64_t condition = std::uint64_t(p.conditionSize);
    const std::uint64_t layers = p.dilations.size();
    const std::uint64_t paddedC = padded(c);
    // The two halves of a gated layer are padded separately, since each half is computed as a
    // block of rows of its own. This is the layout that Layer::pack writes.
    const std::uint64_t paddedG = p.gated ? sizeProduct(2, paddedC) : paddedC;
    const std::uint64_t paddedHead = padded(std::uint64_t(p.headSize));

    // Convolution with bias, condition mix-in without bias, 1x1 with bias. For 2 gated channels (g
    // = 4), kernel size 3 and condition size 1 that is 24 + 4, then 4, then 4 + 2: 38 weights per
    // layer.
    const std::uint64_t layerWeights = sizeSum(sizeSum(sizeProduct(sizeProduct(c, g), k), g),
                                               sizeSum(sizeProduct(g, condition), sizeSum(sizeProduct(c, c), c)));
    const std::uint64_t head = sizeProduct(std::uint64_t(p.headSize), c);
    // Adds the rechannel matrix, which has no bias, and the head matrix with its optional bias.
    // Two layers of 38 weights with 2 channels, input size 1 and head size 1 without bias give 2 +
    // 76 + 2 = 80, and the head scale makes 81 for a model with this one array.
    const std::uint64_t weights =
        sizeSum(sizeSum(sizeProduct(c, std::uint64_t(p.inputSize)), sizeProduct(layers, layerWeights)),
                sizeSum(head, p.headBias ? std::uint64_t(p.headSize) : 0));
    shape.weights = sizeSum(shape.weights, weights);

    // The same terms as layerWeights for the kernels' copy: the output rows are padded, while the
    // columns, one per input row, are not.
    const std::uint64_t packedLayer =
        sizeSum(sizeSum(sizeProduct(sizeProduct(paddedG, c), k), paddedG),
                sizeSum(sizeProduct(paddedG, condition), sizeSum(sizeProduct(paddedC, c), paddedC)));
    // The head bias is counted even when p.headBias is false, because LayerArray allocates
    // headBiasValues either way.
    const std::uint64_t packed =
        sizeSum(sizeSum(sizeProduct(paddedC, std::uint64_t(p.inputSize)), sizeProduct(layers, packedLayer)),
                sizeSum(sizeProduct(paddedHead, c), paddedHead));
    const std::uint64_t r = p.receptiveField();
    // One input buffer per layer, as long as LayerArray's bufferColumns. The plain additions
    // cannot wrap, since checkedShape has already held r below layerBufferColumns.
    const std::uint64_t buffers =
        sizeProduct(sizeProduct(layers, paddedC), std::uint64_t(layerBufferColumns) + r - 1);
    shape.fixedFloats = sizeSum(shape.fixedFloats, sizeSum(sizeSum(weights, packed), buffers));
    // The array's output and head output.
    shape.floatsPerColumn = sizeSum(shape.floatsPerColumn, sizeSum(paddedC, paddedHead));
}

// parametric: null when only the weights are counted (the first array's
// condition size then stands for the condition's rows).
Shape checkedShape(const std::vector<LayerArrayParams>& arrays, bool withHead, const nlohmann::json* parametric,
                   const std::vector<float>* weights)
{
    if (withHead)
        throw std::runtime_error("Head not implemented!");
    Shape shape;
    if (parametric != nullptr)
        shape.paramNames = parametricKeys(*parametric);
    // Has to come before arrays[0] is read below and in the per-column sums.
    if (arrays.empty())
        throw std::runtime_error("Invalid model shape: a WaveNet needs at least one layer array");
    // One row for the audio input plus one per parameter, so two parameter names give 3. Without
    // the document, the maximum with 1 keeps a zero or negative size from becoming a huge unsigned
    // number; requireAtLeast then reports it in the loop.
    const std::uint64_t conditionRows = parametric != nullptr ? std::uint64_t(shape.paramNames.size()) + 1
                                                              : std::uint64_t(std::max(arrays[0].conditionSize, 1));

    std::uint64_t widestChannels = 0, widestGated = 0;
    for (std::size_t i = 0; i < arrays.size(); ++i)
    {
        const LayerArrayParams& p = arrays[i];
        // An array's head output is the accumulator that the next array's layers go on using, with
        // the next array's padded channels as its stride. The two sizes must therefore be equal,
        // or the columns would not line up.
        if (i > 0 && arrays[i - 1].headSize != p.channels)
            throw std::runtime_error("channels of layer " + std::to_string(i) + " (" + std::to_string(p.channels) +
                                     ") doesn't match head_size of preceding layer (" +
                                     std::to_string(arrays[i - 1].headSize) + "!\n");
        requireAtLeast(p.channels, 1, "the channels");
        requireAtLeast(p.kernelSize, 1, "the kernel size");
        requireAtLeast(p.headSize, 1, "the head size");
        requireAtLeast(p.inputSize, 1, "the input size");
        requireAtLeast(p.conditionSize, 1, "the condition size");
        if (p.dilations.empty())
            throw std::runtime_error("Invalid model shape: " + arrayName(i) + " has no dilations");
        // A dilation of 0 is accepted: all taps then read the current column and the layer needs
        // no history.
        for (int d : p.dilations)
            requireAtLeast(d, 0, "a dilation");
        // Called for its exception alone, so that an unknown name is refused before anything is
        // built.
        kernelActivation(p.activation);
        // Every product must find the rows it reads.
        if (std::uint64_t(p.conditionSize) != conditionRows)
            throw std::runtime_error("Invalid model shape: the condition size of " + arrayName(i) + " is " +
                                     std::to_string(p.conditionSize) + ", but the condition has " +
                                     std::to_string(conditionRows) + " rows (the input and the parametric inputs)");
        // The first array is fed the condition matrix itself; a later one reads the layer output
        // of the array before it, which has that array's channels as rows.
        const std::uint64_t inputRows = i == 0 ? conditionRows : std::uint64_t(arrays[i - 1].channels);
        if (std::uint64_t(p.inputSize) != inputRows)
            throw std::runtime_error("Invalid model shape: the input size of " + arrayName(i) + " is " +
                                     std::to_string(p.inputSize) + ", but its input has " +
                                     std::to_string(inputRows) + " rows");
        // The largest 64-bit value stands for an overflow and fails the test that follows. Keeping
        // r below layerBufferColumns also leaves getMaxBlockFrames at 1 or more and lets
        // LayerArray store the field as an int.
        const std::uint64_t r = p.receptiveField();
        if (r >= std::uint64_t(layerBufferColumns))
            throw std::runtime_error("Invalid model shape: the receptive field of " + arrayName(i) + " is " +
                                     (r == std::numeric_limits<std::uint64_t>::max() ? std::string("beyond 2^64")
                                                                                      : std::to_string(r)) +
                                     " (it must be below " + std::to_string(layerBufferColumns) + ")");
        addArray(shape, p);
        // Histories add up along the chain: receptive fields of 4 and 7 give 1 + 3 + 6 = 10
        // samples of silence.
        shape.prewarmSamples += r - 1;
        shape.largestReceptiveField = std::max(shape.largestReceptiveField, r);
        // All arrays share one pair of scratch matrices, so the widest array decides their rows.
        // Without a gated array widestGated stays 0 and the second matrix takes no rows.
        widestChannels = std::max(widestChannels, padded(std::uint64_t(p.channels)));
        if (p.gated)
            widestGated = std::max(widestGated, padded(std::uint64_t(p.channels)));
    }
    // The condition, the first head accumulator and the layer scratch.
    shape.floatsPerColumn = sizeSum(shape.floatsPerColumn, sizeSum(conditionRows, padded(std::uint64_t(arrays[0].channels))));
    shape.floatsPerColumn = sizeSum(shape.floatsPerColumn, sizeSum(widestChannels, widestGated));
    // Enough for the pre-warm's blocks.
    checkModelBytes(sizeSum(floatBytes(shape.fixedFloats), floatBytes(sizeProduct(shape.floatsPerColumn, 512))));

    // The count must match exactly. Null weights skip the comparison, which lets weightCount use
    // this function to learn the count.
    if (weights != nullptr)
    {
        if (weights->size() < shape.weights)
            throw std::runtime_error(tooFewWeights(weights->size()));
        if (weights->size() > shape.weights)
            throw std::runtime_error(tooManyWeights(shape.weights, weights->size()));
    }
    return shape;
}
} // namespace

std::uint64_t LayerArrayParams::receptiveField() const
{
    // One sample plus (kernelSize - 1) * dilation for each layer: kernel size 3 with dilations 1,
    // 2 and 4 gives 1 + 2 + 4 + 8 = 15. An invalid kernel size, a negative dilation or an overflow
    // returns the largest value. The sign tests stand first, so that no negative number is
    // converted to unsigned.
    std::uint64_t r = 1;
    for (int d : dilations)
    {
        std::uint64_t term;
        if (kernelSize < 1 || d < 0 ||
            __builtin_mul_overflow(std::uint64_t(kernelSize - 1), std::uint64_t(d), &term) ||
            __builtin_add_overflow(r, term, &r))
            return std::numeric_limits<std::uint64_t>::max();
    }
    return r;
}

//==============================================================================
void BlockMatrix::reserve(std::ptrdiff_t newCapacity)
{
    // Capacity only grows. Growing clears the contents instead of keeping them, which is fine for
    // matrices that are refilled in every block.
    if (newCapacity <= capacity)
        return;
    constexpr std::size_t lineFloats = 64 / sizeof(float);
    // The extra 16 floats leave room to move the start to a 64-byte boundary. If the storage
    // begins 16 bytes past one, first skips 48 bytes, or 12 floats, and rows * newCapacity floats
    // still fit behind it. The assignment can move the storage, so first is worked out anew each
    // time.
    storage.assign(std::size_t(rows) * std::size_t(newCapacity) + lineFloats, 0.0f);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    first = storage.data() + (64 - address % 64) % 64 / sizeof(float);
    capacity = newCapacity;
}

void BlockMatrix::setColumns(std::ptrdiff_t n)
{
    // Does not allocate as long as n stays within the capacity reserved earlier.
    reserve(n);
    columns = n;
}

//==============================================================================
Layer::Layer(const LayerArrayParams& params, int dilation, const activations::KernelActivation& activation)
    : inputMixin(params.conditionSize, params.gated ? 2 * params.channels : params.channels, false),
      output1x1(params.channels, params.channels, true), activation(&activation), gated(params.gated),
      channels(params.channels), paddedChannels(paddedRows(params.channels)),
      gateRows(params.gated ? 2 * paddedRows(params.channels) : paddedRows(params.channels)),
      conditionSize(params.conditionSize), lookBack((params.kernelSize - 1) * dilation)
{
    const int g = gated ? 2 * channels : channels;
    conv.setSize(channels, g, params.kernelSize, true, dilation);
    const auto c = std::size_t(channels);
    const auto rows = std::size_t(gateRows);
    convWeights = AlignedFloats(std::size_t(params.kernelSize) * rows * c);
    convBias = AlignedFloats(rows);
    mixinWeights = AlignedFloats(rows * std::size_t(conditionSize));
    outWeights = AlignedFloats(std::size_t(paddedChannels) * c);
    outBias = AlignedFloats(std::size_t(paddedChannels));
    // One term per tap and one for the condition mix-in. Sized once here, so process() only
    // overwrites the entries.
    terms.resize(std::size_t(params.kernelSize) + 1);
}

// The order of these reads is the order of the weights vector. pack() comes last because it copies
// from the three matrices just filled.
void Layer::setWeights(WeightCursor& cursor)
{
    conv.setWeights(cursor);
    inputMixin.setWeights(cursor);
    output1x1.setWeights(cursor);
    pack();
}

// Copies the weights into the padded column-major layout that process() reads. With 3 channels
// padded to 4, a gated layer's output 2 stays in row 2, while outputs 3 to 5 go to rows 4 to 6.
// The padding rows are not written here and keep what the constructor put there.
void Layer::pack()
{
    // A gated layer's outputs C to 2C - 1 (the gates) start at the second half of the padded rows.
    const auto row = [&](Eigen::Index i) { return std::size_t(i < channels ? i : paddedChannels + (i - channels)); };
    const auto rows = std::size_t(gateRows);
    const Eigen::Index g = gated ? 2 * channels : channels;
    const auto& taps = conv.getWeights();
    // Taps lie one after another, each taking channels columns of gateRows floats. In that gated
    // example (8 rows), tap 1, input 2, output 5 lands at (1 * 3 + 2) * 8 + 6 = 46. process()
    // finds the start of a tap by the same arithmetic, so both must change together.
    for (std::size_t k = 0; k < taps.size(); ++k)
        for (Eigen::Index j = 0; j < channels; ++j)
            for (Eigen::Index i = 0; i < g; ++i)
                convWeights[(k * std::size_t(channels) + std::size_t(j)) * rows + row(i)] = taps[k](i, j);
    for (Eigen::Index i = 0; i < g; ++i)
        convBias[row(i)] = conv.getBias()(i);
    for (Eigen::Index j = 0; j < conditionSize; ++j)
        for (Eigen::Index i = 0; i < g; ++i)
            mixinWeights[std::size_t(j) * rows + row(i)] = inputMixin.getWeight()(i, j);
    for (Eigen::Index j = 0; j < channels; ++j)
        for (Eigen::Index i = 0; i < channels; ++i)
            outWeights[std::size_t(j) * std::size_t(paddedChannels) + std::size_t(i)] = output1x1.getWeight()(i, j);
    for (Eigen::Index i = 0; i < channels; ++i)
        outBias[std::size_t(i)] = output1x1.getBias()(i);
}

// input points at the block's first column inside a longer buffer, and the getLookBack() columns
// before it must hold the preceding samples, because the convolution reads them at negative
// offsets.
void Layer::process(const float* input, const float* condition, std::ptrdiff_t conditionStride, float* head,
                    float* output, std::ptrdiff_t columns, float* top, float* bottom)
{
    const auto& k = kernels::activeWaveNet();
    const std::ptrdiff_t stride = paddedChannels;
    const int taps = conv.getKernelSize();
    const std::ptrdiff_t tapSize = std::ptrdiff_t(gateRows) * channels;

    // z = the taps over the input, the bias and the condition mix-in; a gated
    // layer's gates (offset by the padded channels) into bottom.
    const auto convolve = [&](std::ptrdiff_t rowOffset, float* z)
    {
        // The last tap reads the current column and earlier taps reach back: three taps with
        // dilation 4 start at columns -8, -4 and 0 relative to input.
        for (int t = 0; t < taps; ++t)
            terms[std::size_t(t)] = {convWeights.data() + t * tapSize + rowOffset, gateRows,
                                     input + std::ptrdiff_t(t + 1 - taps) * conv.getDilation() * stride, stride,
                                     channels};
        // The mix-in goes in as one more term of the same product. The condition has a stride of
        // its own, since its rows are not padded.
        terms[std::size_t(taps)] = {mixinWeights.data() + rowOffset, gateRows, condition, conditionStride,
                                    conditionSize};
        kernels::Product p;
        // Each call computes one half, so it produces paddedChannels rows even for a gated layer,
        // while the stride within the weights stays gateRows. rowOffset picks the half.
        p.rows = paddedChannels;
        p.terms = terms.data();
        p.numTerms = taps + 1;
        p.bias = convBias.data() + rowOffset;
        p.output = z;
        p.outputStride = stride;
        p.columns = columns;
        k.product(p);
    };
    convolve(0, top);
    if (gated)
        convolve(paddedChannels, bottom);
    // Runs over the padding rows too, as the count is the full stride times the columns. The null
    // gate pointer marks a layer that is not gated.
    k.activateLayer(activation->getFunction(), top, gated ? bottom : nullptr, head,
                    std::size_t(stride) * std::size_t(columns));

    // The residual connection: the input plus the 1x1 of the activated values.
    const kernels::ProductTerm term{outWeights.data(), stride, top, stride, channels};
    kernels::Product p;
    p.rows = paddedChannels;
    p.terms = &term;
    p.numTerms = 1;
    p.bias = outBias.data();
    p.addend = input;
    p.addendStride = stride;
    p.output = output;
    p.outputStride = stride;
    p.columns = columns;
    k.product(p);
}

//==============================================================================
LayerArray::LayerArray(const LayerArrayParams& p)
    : params(p), receptiveField(static_cast<int>(p.receptiveField())), paddedChannels(paddedRows(p.channels)),
      paddedHeadSize(paddedRows(p.headSize)), bufferStart(receptiveField - 1), rechannel(p.inputSize, p.channels, false),
      headRechannel(p.channels, p.headSize, p.headBias),
      rechannelWeights(std::size_t(paddedChannels) * std::size_t(p.inputSize)),
      headWeights(std::size_t(paddedHeadSize) * std::size_t(p.channels)), headBiasValues(std::size_t(paddedHeadSize)),
      bufferColumns(std::ptrdiff_t(layerBufferColumns) + receptiveField - 1)
{
    // The layers keep a pointer to this activation instead of a copy, so it has to outlive them.
    const auto* activation = kernelActivation(p.activation);
    layerBuffers.reserve(p.dilations.size());
    layers.reserve(p.dilations.size());
    for (int d : p.dilations)
    {
        layerBuffers.emplace_back(std::size_t(paddedChannels) * std::size_t(bufferColumns));
        layers.emplace_back(p, d, *activation);
    }
}

// Reads the rechannel matrix, then the layers from first to last, then the head matrix, matching
// the order of the weights vector. The matrices outside the layers are then copied into their
// padded forms.
void LayerArray::setWeights(WeightCursor& cursor)
{
    rechannel.setWeights(cursor);
    for (auto& layer : layers)
        layer.setWeights(cursor);
    headRechannel.setWeights(cursor);

    const auto stride = std::size_t(paddedChannels);
    for (Eigen::Index j = 0; j < params.inputSize; ++j)
        for (Eigen::Index i = 0; i < params.channels; ++i)
            rechannelWeights[std::size_t(j) * stride + std::size_t(i)] = rechannel.getWeight()(i, j);
    for (Eigen::Index j = 0; j < params.channels; ++j)
        for (Eigen::Index i = 0; i < params.headSize; ++i)
            headWeights[std::size_t(j) * std::size_t(paddedHeadSize) + std::size_t(i)] = headRechannel.getWeight()(i, j);
    if (params.headBias)
        for (Eigen::Index i = 0; i < params.headSize; ++i)
            headBiasValues[std::size_t(i)] = headRechannel.getBias()(i);
}

// With n at most layerBufferColumns - R, a block starting at column R - 1 ends at column
// layerBufferColumns - 1 or earlier. It therefore fits once advanceBuffers has gone back to the
// front.
void LayerArray::checkBlockLength(std::ptrdiff_t n) const
{
    if (n > std::ptrdiff_t(layerBufferColumns) - receptiveField)
        throw std::runtime_error("Asked to accept a buffer of " + std::to_string(n) +
                                 " samples, but the buffer is too short (" + std::to_string(layerBufferColumns) +
                                 ") to get out of the recptive field (" + std::to_string(receptiveField) +
                                 "); copy errors could occur!\n");
}

// Has to run before the block is written, since process() writes n columns from bufferStart
// without checking the space.
void LayerArray::advanceBuffers(std::ptrdiff_t n)
{
    if (bufferStart + n <= bufferColumns)
        return;
    // Each layer keeps the columns its own convolution reads, right before R - 1.
    const std::ptrdiff_t stride = paddedChannels;
    // With R = 15, a layer that looks back 8 columns has them moved to columns 6 to 13, right
    // before the new start at 14. No layer looks back further than R - 1, the sum over all layers,
    // so the target index cannot be negative. Source and target may overlap, hence memmove.
    for (std::size_t j = 0; j < layers.size(); ++j)
    {
        const std::ptrdiff_t d = layers[j].getLookBack();
        if (d > 0)
            std::memmove(layerBuffers[j].data() + (receptiveField - 1 - d) * stride,
                         layerBuffers[j].data() + (bufferStart - d) * stride, sizeof(float) * std::size_t(d * stride));
    }
    bufferStart = receptiveField - 1;
}

// Saves, for each layer, just the columns its next block would look back on. It is meant to run
// after the pre-warm; a layer without look-back still gets an entry, so that indices match those
// of layers.
void LayerArray::keepInitialState()
{
    const std::ptrdiff_t stride = paddedChannels;
    initialHistory.clear();
    for (std::size_t j = 0; j < layers.size(); ++j)
    {
        const std::ptrdiff_t d = layers[j].getLookBack();
        initialHistory.emplace_back(std::size_t(d * stride));
        if (d > 0)
            std::memcpy(initialHistory.back().data(), layerBuffers[j].data() + (bufferStart - d) * stride,
                        sizeof(float) * std::size_t(d * stride));
    }
}

void LayerArray::restoreInitialState() noexcept
{
    if (initialHistory.size() != layers.size())
        return; // still pre-warming: nothing kept yet
    const std::ptrdiff_t stride = paddedChannels;
    // Writes the history right before the current bufferStart, so it must come after
    // advanceBuffers has settled that position. Older columns need no reset, as the convolution
    // does not reach them.
    for (std::size_t j = 0; j < layers.size(); ++j)
    {
        const std::ptrdiff_t d = layers[j].getLookBack();
        if (d > 0)
            std::memcpy(layerBuffers[j].data() + (bufferStart - d) * stride, initialHistory[j].data(),
                        sizeof(float) * std::size_t(d * stride));
    }
}

void LayerArray::process(const float* input, std::ptrdiff_t inputStride, const float* condition,
                         std::ptrdiff_t conditionStride, float* head, float* output, float* headOutput,
                         std::ptrdiff_t n, float* top, float* bottom)
{
    const auto& k = kernels::activeWaveNet();
    const std::ptrdiff_t stride = paddedChannels;
    const std::ptrdiff_t s = bufferStart;

    // Brings the input to this array's channel count and stores it as the first layer's newest
    // columns.
    const kernels::ProductTerm rechannelTerm{rechannelWeights.data(), stride, input, inputStride, params.inputSize};
    kernels::Product p;
    p.rows = paddedChannels;
    p.terms = &rechannelTerm;
    p.numTerms = 1;
    p.output = layerBuffers[0].data() + s * stride;
    p.outputStride = stride;
    p.columns = n;
    k.product(p);

    for (std::size_t j = 0; j < layers.size(); ++j)
    {
        // A layer writes straight into the next one's input buffer, at the same columns. What it
        // wrote in earlier blocks is thus the next layer's history, with no copying. The last
        // layer writes to the array's output matrix instead.
        float* layerOutput = j + 1 < layers.size() ? layerBuffers[j + 1].data() + s * stride : output;
        layers[j].process(layerBuffers[j].data() + s * stride, condition, conditionStride, head, layerOutput, n, top,
                          bottom);
    }

    // head now holds what came in from the array before plus what this array's layers added. This
    // product reduces it to headSize rows for the next array or for the final output.
    const kernels::ProductTerm headTerm{headWeights.data(), paddedHeadSize, head, stride, params.channels};
    kernels::Product h;
    h.rows = paddedHeadSize;
    h.terms = &headTerm;
    h.numTerms = 1;
    h.bias = params.headBias ? headBiasValues.data() : nullptr;
    h.output = headOutput;
    h.outputStride = paddedHeadSize;
    h.columns = n;
    k.product(h);
}

//==============================================================================
WaveNet::WaveNet(double loudnessDb, const std::vector<LayerArrayParams>& arrays, float headScale, bool withHead,
                 const nlohmann::json& parametric, const std::vector<float>& weights, double modelSampleRate)
    : DSP(loudnessDb, modelSampleRate), headScale(headScale)
{
    // Comes before any array is built, so a refused configuration allocates none of the model's
    // buffers.
    const Shape shape = checkedShape(arrays, withHead, &parametric, &weights);
    paramNames = shape.paramNames;
    paramRowValues.assign(paramNames.size(), 0.0f);
    prewarmSamples = static_cast<int>(shape.prewarmSamples);

    int widest = 0, widestGated = 0;
    layerArrays.reserve(arrays.size());
    for (const auto& p : arrays)
    {
        layerArrays.emplace_back(p);
        const LayerArray& array = layerArrays.back();
        layerArrayOutputs.emplace_back(array.getPaddedChannels());
        // There is one head matrix more than there are arrays: array i reads and adds to
        // headArrays[i] and writes headArrays[i + 1]. The extra one is the starting accumulator,
        // shaped like the first array's channels.
        if (headArrays.empty())
            headArrays.emplace_back(array.getPaddedChannels());
        headArrays.emplace_back(array.getPaddedHeadSize());
        widest = std::max(widest, array.getPaddedChannels());
        if (p.gated)
            widestGated = std::max(widestGated, array.getPaddedChannels());
    }
    condition = BlockMatrix(static_cast<int>(paramNames.size()) + 1);
    top = BlockMatrix(widest);
    bottom = BlockMatrix(widestGated);

    // The order matters: the pre-warm needs the weights, and the state kept afterwards is the one
    // that a reset brings back.
    setWeights(weights);
    prewarm();
    for (auto& array : layerArrays)
        array.keepInitialState();
}

std::uint64_t WaveNet::weightCount(const std::vector<LayerArrayParams>& arrays)
{
    return checkedShape(arrays, false, nullptr, nullptr).weights;
}

void WaveNet::setWeights(const std::vector<float>& weights)
{
    WeightCursor cursor(weights, tooFewWeights(weights.size()));
    for (auto& array : layerArrays)
        array.setWeights(cursor);
    // The last value of the vector replaces the head scale passed to the constructor.
    headScale = cursor.next();
    if (cursor.remaining() != 0)
        throw std::runtime_error(tooManyWeights(cursor.consumed(), weights.size()));
}

void WaveNet::prewarm()
{
    // The layer buffers come to hold the model's response to silence. Every
    // column is computed on its own, so running the silence in longer blocks
    // leaves the same state as one sample at a time, in far fewer calls.
    const int longest = std::min(getMaxBlockFrames(), 512);
    reserveBlock(std::min(prewarmSamples, longest));
    float* discarded[1] = {nullptr};
    const std::unordered_map<std::string, double> noParams;
    // With longest at 512, 1200 samples run as blocks of 512, 512 and 176. endBlock is called by
    // hand after each block, as process() does not do it.
    for (int remaining = prewarmSamples; remaining > 0;)
    {
        const int n = std::min(remaining, longest);
        process(nullptr, discarded, 1, n, 1.0, 1.0, noParams);
        endBlock(n);
        remaining -= n;
    }
}

int WaveNet::getMaxBlockFrames() const noexcept
{
    // The array with the largest receptive field sets the limit, so a block of this length passes
    // checkBlockLength in all of them.
    int largest = 1;
    for (const auto& array : layerArrays)
        largest = std::max(largest, array.getReceptiveField());
    return layerBufferColumns - largest;
}

// Sizes the matrices that carry nothing from one block to the next. The histories are in the layer
// buffers, which keep their size and contents here.
void WaveNet::reserveBlock(std::ptrdiff_t columns)
{
    condition.reserve(columns);
    top.reserve(columns);
    bottom.reserve(columns);
    for (auto& m : layerArrayOutputs)
        m.reserve(columns);
    for (auto& m : headArrays)
        m.reserve(columns);
}

void WaveNet::prepare(int maxFrames)
{
    DSP::prepare(maxFrames);
    // Longer blocks are refused anyway; nothing is sized for them.
    const std::ptrdiff_t columns = std::min(maxFrames, getMaxBlockFrames());
    std::uint64_t perColumn = std::uint64_t(condition.getRows()) + std::uint64_t(top.getRows()) +
                              std::uint64_t(bottom.getRows());
    for (const auto& m : layerArrayOutputs)
        perColumn += std::uint64_t(m.getRows());
    for (const auto& m : headArrays)
        perColumn += std::uint64_t(m.getRows());
    // Called for its check alone: it throws when the block matrices would exceed the byte bound,
    // before reserveBlock allocates them.
    floatBytes(sizeProduct(perColumn, std::uint64_t(columns)));
    reserveBlock(columns);
}

void WaveNet::prepareFor(std::ptrdiff_t n)
{
    if (n == preparedFrames)
        return;
    // All arrays must accept the length before a matrix changes, so a refused block leaves the
    // sizes and preparedFrames as they were.
    for (const auto& array : layerArrays)
        array.checkBlockLength(n);
    condition.setColumns(n);
    top.setColumns(n);
    bottom.setColumns(n);
    for (auto& m : layerArrayOutputs)
        m.setColumns(n);
    for (auto& m : headArrays)
        m.setColumns(n);
    preparedFrames = static_cast<int>(n);
}

void WaveNet::processCore()
{
    const auto n = static_cast<std::ptrdiff_t>(blockInput.size());
    prepareFor(n);
    for (auto& array : layerArrays)
    {
        // First the position, then the history, because restoring copies to the columns right
        // before the position that advanceBuffers has chosen. The flag is cleared after the loop
        // so that all arrays are restored.
        array.advanceBuffers(n);
        if (restorePending)
            array.restoreInitialState();
    }
    restorePending = false;

    if (paramsChanged)
        for (std::size_t j = 0; j < paramNames.size(); ++j)
        {
            // A parameter not given yet counts as 0 (and is not entered: no allocation here).
            const auto found = paramValues.find(paramNames[j]);
            paramRowValues[j] = found == paramValues.end() ? 0.0f : static_cast<float>(found->second);
        }
    // One column per sample: the input in row 0, then the parameters in sorted order. With two
    // parameters the stride is 3, so the second sample's input sits at index 3.
    const std::ptrdiff_t conditionStride = condition.getRows();
    float* c = condition.data();
    for (std::ptrdiff_t t = 0; t < n; ++t, c += conditionStride)
    {
        c[0] = blockInput[std::size_t(t)];
        std::copy(paramRowValues.begin(), paramRowValues.end(), c + 1);
    }

    // The layers add to the first head matrix, so it must start at zero. The later ones are
    // overwritten by the head product of the array before them and need no clearing.
    if (n > 0)
        std::memset(headArrays[0].data(), 0, sizeof(float) * std::size_t(headArrays[0].getRows()) * std::size_t(n));
    for (std::size_t i = 0; i < layerArrays.size(); ++i)
    {
        const BlockMatrix& input = i == 0 ? condition : layerArrayOutputs[i - 1];
        layerArrays[i].process(input.data(), input.getRows(), condition.data(), conditionStride,
                               headArrays[i].data(), layerArrayOutputs[i].data(), headArrays[i + 1].data(), n,
                               top.data(), bottom.data());
    }

    // Only the first row of the last head is the output.
    const BlockMatrix& head = headArrays.back();
    // Steps by the padded row count, which reaches the first row of each column.
    for (std::ptrdiff_t t = 0; t < n; ++t)
        blockOutput[std::size_t(t)] = headScale * head.data()[t * head.getRows()];
}

void WaveNet::resetState() noexcept
{
    // Called after a block (by process, before its endBlock, or by the owner
    // between blocks): the columns the next block reads are known only once
    // it advances the buffers.
    restorePending = true;
}

// processCore leaves bufferStart at the first column of the block it has just written, so each
// array is told the block's length here, once per block.
void WaveNet::endBlock(int numFrames)
{
    for (auto& array : layerArrays)
        array.endBlock(numFrames);
}

} // namespace NAMCore::wavenet

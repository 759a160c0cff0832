#pragma once

// The WaveNet architecture: layer arrays of dilated convolution layers with
// residual connections, and a head path that sums every layer's activated
// output. "CatWaveNet" documents add named parameters as extra rows of the
// condition signal (the input sample being row 0).
//
// Each layer keeps its own input history in a buffer of 65536 + R - 1
// columns (R: its array's receptive field), written block after block, so
// that moving the newest columns back to the front (a rewind) happens only
// once per about 65536 samples. A block is a handful of products over all of
// its columns per layer, through the kernels of dsp/nam/waveNetKernels.h;
// matrices are kept in their layout (rows padded to a multiple of 8).

#include "dsp/nam/activations.h"
#include "dsp/nam/conv1D.h"
#include "dsp/nam/dsp.h"
#include "dsp/nam/modelSize.h"
#include "dsp/nam/waveNetKernels.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace NAMCore::wavenet
{

// The columns every layer buffer has beyond its array's receptive field; a
// block may be at most this long less the receptive field.
inline constexpr int layerBufferColumns = 65536;

struct LayerArrayParams
{
    int inputSize = 1;     // rows of the array's input
    int conditionSize = 1; // rows of the condition signal
    int headSize = 1;      // rows of the array's head output
    int channels = 1;      // C, channels of every layer
    int kernelSize = 1;    // K, taps of every layer's convolution
    std::vector<int> dilations; // one layer per entry
    std::string activation;     // a registered activation's name
    bool gated = false;         // layers use a sigmoid gate (2C convolution outputs)
    bool headBias = false;      // the head rechannel has a bias

    // 1 + the sum over the layers of (K - 1) x dilation, in 64 bits.
    std::uint64_t receptiveField() const;
};

// A matrix in the kernels' layout whose column count follows the block. Its
// storage is kept for the longest block it has held, so shorter blocks
// allocate nothing; what its columns hold when it grows is unspecified.
class BlockMatrix
{
public:
    explicit BlockMatrix(int paddedRows = 0) : rows(paddedRows) {}

    // Storage for up to columns columns (allocates when it grows).
    void reserve(std::ptrdiff_t columns);
    void setColumns(std::ptrdiff_t columns);

    float* data() noexcept { return first; }
    const float* data() const noexcept { return first; }
    int getRows() const noexcept { return rows; } // also the column stride

private:
    std::vector<float> storage; // a cache line of slack for the alignment of first
    float* first = nullptr;
    int rows = 0;
    std::ptrdiff_t capacity = 0;
    std::ptrdiff_t columns = 0;
};

// One dilated convolution layer. The convolution, the condition mix-in and
// the 1x1 output keep the document's weights; the kernels read copies in
// their layout, where a gated layer's convolution outputs go to two halves of
// padded rows (top C, then bottom C).
class Layer
{
public:
    Layer(const LayerArrayParams& params, int dilation, const activations::KernelActivation& activation);

    // The convolution (output channel, input channel, tap; then its G biases),
    // the mix-in (G x conditionSize, row by row), the 1x1 output (C x C row by
    // row, then C biases).
    void setWeights(WeightCursor& cursor);

    // input: the layer's input at the block's first column (earlier columns
    // hold its history), column stride the padded channels; condition:
    // conditionSize rows per column; head: the head accumulator (added to);
    // output: the block's columns of the output matrix; top and bottom:
    // scratch of padded channels x columns each (bottom only when gated).
    void process(const float* input, const float* condition, std::ptrdiff_t conditionStride, float* head,
                 float* output, std::ptrdiff_t columns, float* top, float* bottom);

    const activations::KernelActivation* getActivation() const noexcept { return activation; }
    // The columns of history the convolution reads: (K - 1) x dilation.
    int getLookBack() const noexcept { return lookBack; }

private:
    void pack();

    Conv1D conv;
    Conv1x1 inputMixin;
    Conv1x1 output1x1;
    const activations::KernelActivation* activation;
    bool gated;
    int channels;
    int paddedChannels;
    int gateRows; // padded rows of the convolution's output: 2 x padded channels when gated
    int conditionSize;
    int lookBack;
    AlignedFloats convWeights;  // per tap: gateRows x channels
    AlignedFloats convBias;     // gateRows
    AlignedFloats mixinWeights; // gateRows x conditionSize
    AlignedFloats outWeights;   // padded channels x channels
    AlignedFloats outBias;      // padded channels
    std::vector<kernels::ProductTerm> terms; // one per tap and the mix-in, refilled per block
};

class LayerArray
{
public:
    // The shape must have been checked (WaveNet does) before this allocates.
    explicit LayerArray(const LayerArrayParams& params);

    // The rechannel (C x inputSize, row by row), each layer in order, then the
    // head rechannel (headSize x C row by row, then its biases when headBias).
    void setWeights(WeightCursor& cursor);

    // Throws the frame-count error when a block of n columns is longer than
    // the buffers allow.
    void checkBlockLength(std::ptrdiff_t n) const;
    // Rewinds when the block would run past the end of the buffers.
    void advanceBuffers(std::ptrdiff_t n);
    // input: the array's input (inputSize rows read, column stride
    // inputStride); head: its head accumulator, padded C rows; output: the
    // last layer's output, padded C rows; headOutput: padded headSize rows,
    // replaced. top and bottom: layer scratch.
    void process(const float* input, std::ptrdiff_t inputStride, const float* condition,
                 std::ptrdiff_t conditionStride, float* head, float* output, float* headOutput, std::ptrdiff_t n,
                 float* top, float* bottom);
    void endBlock(int numFrames) { bufferStart += numFrames; }
    // Keeps the columns each layer reads before the next block, as they are now.
    void keepInitialState();
    // Puts the kept columns back before the block that starts at the buffers' current column.
    void restoreInitialState() noexcept;

    int getReceptiveField() const noexcept { return receptiveField; }
    int getBufferStart() const noexcept { return bufferStart; }
    std::ptrdiff_t getBufferColumns() const noexcept { return bufferColumns; }
    const std::vector<Layer>& getLayers() const noexcept { return layers; }
    int getPaddedChannels() const noexcept { return paddedChannels; }
    int getPaddedHeadSize() const noexcept { return paddedHeadSize; }

private:
    LayerArrayParams params;
    int receptiveField;
    int paddedChannels;
    int paddedHeadSize;
    int bufferStart; // the buffers' column of the block's first sample
    Conv1x1 rechannel;
    Conv1x1 headRechannel;
    AlignedFloats rechannelWeights; // padded C x inputSize
    AlignedFloats headWeights;      // padded headSize x C
    AlignedFloats headBiasValues;   // padded headSize
    std::ptrdiff_t bufferColumns;
    std::vector<AlignedFloats> layerBuffers; // the input history of each layer
    std::vector<AlignedFloats> initialHistory; // per layer, the columns it reads, of a new model
    std::vector<Layer> layers;
};

class WaveNet : public DSP
{
public:
    // Fails with "Head not implemented!" when withHead; parametric: JSON null
    // (or an empty array) for none, else an object whose sorted keys name the
    // condition rows after the input. Each array's input size and condition
    // size must fit what feeds it (1 + the parameters; the previous array's
    // channels), its receptive field be below 65536, and every buffer fit
    // maxModelBytes. weights: exactly what setWeights consumes, the last
    // being the head scale (which replaces headScale). The model is then
    // pre-warmed on silence.
    WaveNet(double loudnessDb, const std::vector<LayerArrayParams>& layerArrays, float headScale, bool withHead,
            const nlohmann::json& parametric, const std::vector<float>& weights, double modelSampleRate);

    void prepare(int maxFrames) override;
    void endBlock(int numFrames) override;
    // The layers' history as after the pre-warming, from the next block on.
    void resetState() noexcept override;
    // 65536 less the largest receptive field of the arrays.
    int getMaxBlockFrames() const noexcept override;

    // The number of weights such a model consumes (checks the shape, taking
    // the first array's condition size for the rows of the condition).
    static std::uint64_t weightCount(const std::vector<LayerArrayParams>& layerArrays);

    const std::vector<LayerArray>& getLayerArrays() const noexcept { return layerArrays; }
    float getHeadScale() const noexcept { return headScale; }
    const std::vector<std::string>& getParamNames() const noexcept { return paramNames; }
    // The silent samples run through a new model: 1 + the sum over all layers of (K - 1) x dilation.
    int getPrewarmSamples() const noexcept { return prewarmSamples; }

protected:
    void processCore() override;

private:
    void setWeights(const std::vector<float>& weights);
    void reserveBlock(std::ptrdiff_t columns);
    void prepareFor(std::ptrdiff_t n);
    void prewarm();

    int preparedFrames = 0;
    std::vector<LayerArray> layerArrays;
    std::vector<BlockMatrix> layerArrayOutputs; // per array: padded C rows
    BlockMatrix condition;                      // the input, then the parameters
    std::vector<BlockMatrix> headArrays;        // the first array's head accumulator, then each head output
    BlockMatrix top;                            // layer scratch, the widest padded C rows
    BlockMatrix bottom;                         // the gates' half, when any array is gated
    float headScale;
    std::vector<std::string> paramNames;
    std::vector<float> paramRowValues; // the parameter rows' current values
    int prewarmSamples = 0;
    bool restorePending = false; // resetState was called: restore before the next block
};

} // namespace NAMCore::wavenet

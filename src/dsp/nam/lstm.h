#pragma once

// The recurrent architecture: a stack of LSTM cells run once per sample and a
// linear head on the last cell's hidden state. "CatLSTM" documents add named
// parameters as extra inputs of the first cell.

#include "dsp/nam/dsp.h"
#include "dsp/nam/modelSize.h"
#include "dsp/nam/namKernels.h"

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NAMCore::lstm
{

// One layer. The weights are kept in the kernels' layout: each gate (input,
// forget, candidate, output) has its hidden units padded to a multiple of 4
// rows, with zero weights, so that the padded units stay exactly 0, and the
// buffers carry a vector of slack for whole-vector element loops.
class LSTMCell
{
public:
    // Consumes W (4H rows of I + H values, row by row), b (4H), the initial
    // hidden state (H) and the initial cell state (H). paddedInputs >= inputSize
    // (a following layer reads the previous layer's padded hidden state).
    LSTMCell(int inputSize, int hiddenSize, WeightCursor& cursor, int paddedInputs);

    static std::uint64_t weightCount(int inputSize, int hiddenSize);
    // The floats a cell of that shape keeps.
    static std::uint64_t storedFloats(int paddedInputs, int hiddenSize);
    static int paddedSize(int hiddenSize) noexcept { return (hiddenSize + 3) / 4 * 4; }

    // One step on an input of inputSize values.
    void process(const float* input);

    // The last H values of xh.
    Eigen::Map<const Eigen::VectorXf> getHiddenState() const;
    Eigen::Map<const Eigen::VectorXf> getCellState() const;

    kernels::LstmLayer kernelLayer();

    // The hidden and cell states back to those the weights gave.
    void resetState() noexcept;

private:
    int inputSize;
    int hiddenSize;
    int paddedInputs;
    int paddedHidden;
    AlignedFloats w;         // 4 paddedHidden x (paddedInputs + paddedHidden), column-major
    AlignedFloats b;         // 4 paddedHidden
    AlignedFloats xh;        // input, then hidden state
    AlignedFloats gates;     // pre-activation values of the current step
    AlignedFloats cellState; // paddedHidden
    AlignedFloats initialHidden; // paddedHidden
    AlignedFloats initialCell;   // paddedHidden
};

class LSTM : public DSP
{
public:
    // numLayers >= 0 (none passes the input through), inputSize = 1 + the
    // number of parametric keys, hiddenSize >= 1. parametric: JSON null (or an
    // empty array) for none, or an object whose keys, sorted, name the extra
    // inputs. weights: per layer W, b, initial hidden and cell state, then the
    // head's H weights and bias; surplus values are ignored, too few fail.
    LSTM(double loudnessDb, int numLayers, int inputSize, int hiddenSize, const std::vector<float>& weights,
         const nlohmann::json& parametric, double modelSampleRate);

    static std::uint64_t weightCount(int numLayers, int inputSize, int hiddenSize);

    const std::vector<LSTMCell>& getCells() const noexcept { return cells; }
    const std::map<std::string, int>& getParamIndex() const noexcept { return paramIndex; }
    const std::vector<float>& getCellInput() const noexcept { return cellInput; }

    void resetState() noexcept override;

protected:
    void processCore() override;

private:
    AlignedFloats headWeight; // paddedHidden, zero beyond H
    float headBias = 0.0f;
    std::vector<LSTMCell> cells;
    std::map<std::string, int> paramIndex;
    std::vector<float> cellInput; // the sample, then the parameters
    std::vector<kernels::LstmLayer> kernelLayers;
};

} // namespace NAMCore::lstm

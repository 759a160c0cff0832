#pragma once

// A stack of kernel-2 dilated convolution blocks (convolution, optional batch
// norm, activation) and a linear head. Every block keeps its input in a
// matrix aligned with the history, column c holding the values at the time of
// history[c], so each block's convolution reads its past columns in place.
// A new model fades in: silent for the first 2 + (sum of dilations) samples,
// then rising linearly over 99 samples.

#include "dsp/nam/activations.h"
#include "dsp/nam/batchNorm.h"
#include "dsp/nam/conv1D.h"
#include "dsp/nam/dsp.h"

#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace NAMCore::convnet
{

struct ConvNetBlock
{
    Conv1D conv;
    BatchNorm batchNorm;
    bool useBatchNorm = false;
    const activations::Activation* activation = nullptr;
};

class ConvNet : public Buffer
{
public:
    // channels >= 1; dilations: at least one, each >= 0; activation: a
    // registered name. weights, in order: per block its convolution (output
    // channel, input channel, tap) then either its channels biases or, with
    // batch norm, means, variances, weights, biases and epsilon; then the
    // head's channels weights and its bias. Exactly that many, else a runtime error.
    ConvNet(double loudnessDb, int channels, const std::vector<int>& dilations, bool withBatchNorm,
            const std::string& activation, const std::vector<float>& weights, double modelSampleRate);

    void prepare(int maxFrames) override;
    // Silence in every block's values, and the fade-in of a new model.
    void resetState() noexcept override;

    // The number of weights such a model consumes (checks the shape).
    static std::uint64_t weightCount(int channels, const std::vector<int>& dilations, bool withBatchNorm);

    std::int64_t getWarmupCounter() const noexcept { return warmupCounter; }
    const std::vector<Eigen::MatrixXf>& getBlockValues() const noexcept { return blockValues; }

protected:
    void processCore() override;
    void updateBuffers() override;
    void rewindBuffers() override;
    std::uint64_t bytesAtHistoryLength(std::uint64_t length) const override;

private:
    void shapeBlockValues();

    std::vector<ConvNetBlock> blocks;
    std::vector<Eigen::MatrixXf> blockValues; // blocks + 1 matrices, as many columns as history
    std::vector<float> headOutput;
    Eigen::VectorXf headWeight;
    float headBias = 0.0f;
    std::int64_t warmupCounter; // -(1 + sum of dilations), rising to warmupLength
    std::int64_t warmupStart;   // its value in a new model
    static constexpr std::int64_t warmupLength = 100;
};

} // namespace NAMCore::convnet

#pragma once

// The convolution layers of the convolutional architectures. Matrices hold
// one channel per row and one time step per column (column-major), so a run
// of columns is one contiguous run of memory.

#include "dsp/nam/modelSize.h"

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace NAMCore
{

// A dilated convolution along time with one weight matrix per tap: the last
// tap reads the current column, tap 0 reads (K - 1) x dilation columns earlier.
class Conv1D
{
public:
    // The number of weights setWeights consumes for that shape (64-bit, checked).
    static std::uint64_t weightCount(int inChannels, int outChannels, int kernelSize, bool withBias);

    // K matrices of out x in and, with bias, out bias values; all zero.
    // inChannels, outChannels, kernelSize >= 1, dilation >= 0.
    void setSize(int inChannels, int outChannels, int kernelSize, bool withBias, int dilation);
    // For each output channel, each input channel, each tap: weights[k](i, j);
    // then the bias values.
    void setWeights(WeightCursor& cursor);

    // Output columns [outputStart, outputStart + columns) = the taps' products
    // over the input columns from inputStart (the last tap's), plus the bias.
    // The caller keeps every column read inside the input: inputStart >=
    // (K - 1) x dilation. Other output columns are not touched.
    void process(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, Eigen::Index inputStart,
                 Eigen::Index columns, Eigen::Index outputStart) const;

    int getOutChannels() const noexcept { return outChannels; }
    int getKernelSize() const noexcept { return static_cast<int>(weights.size()); }
    int getDilation() const noexcept { return dilation; }
    const std::vector<Eigen::MatrixXf>& getWeights() const noexcept { return weights; }
    const Eigen::VectorXf& getBias() const noexcept { return bias; }

private:
    std::vector<Eigen::MatrixXf> weights;
    Eigen::VectorXf bias; // empty without bias
    int dilation = 1;
    int inChannels = 0;
    int outChannels = 0;
    std::vector<const float*> tapWeights; // weights[k].data(), for the kernels
};

// A matrix applied to every column, with an optional bias.
class Conv1x1
{
public:
    // inChannels, outChannels >= 1.
    Conv1x1(int inChannels, int outChannels, bool withBias);

    static std::uint64_t weightCount(int inChannels, int outChannels, bool withBias);

    // The matrix row by row (for each output channel, each input channel), then the bias.
    void setWeights(WeightCursor& cursor);

    // weight x input (+ bias on every column), as a new matrix.
    Eigen::MatrixXf process(const Eigen::MatrixXf& input) const;
    // The same into output columns [outputStart, outputStart + columns) from
    // input columns [inputStart, ...), allocating nothing.
    void process(const Eigen::MatrixXf& input, Eigen::Index inputStart, Eigen::Index columns,
                 Eigen::MatrixXf& output, Eigen::Index outputStart) const;

    const Eigen::MatrixXf& getWeight() const noexcept { return weight; }
    const Eigen::VectorXf& getBias() const noexcept { return bias; }

private:
    Eigen::MatrixXf weight;
    Eigen::VectorXf bias; // empty without bias
    bool doBias;
};

} // namespace NAMCore

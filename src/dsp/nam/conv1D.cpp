/*
 * Sizes, fills and runs the two convolution layers. The shape is validated before zeroed weights
 * are allocated, a WeightCursor then overwrites them in stream order, and process packs pointers,
 * strides and column positions into a kernels::Convolution for the active kernels to compute.
 * Conv1x1 takes the same route with a single tap. The kernels get raw pointers, so callers must
 * pass matrices already sized; only the asserts check that here.
 */
#include "dsp/nam/conv1D.h"

#include "dsp/nam/namKernels.h"

#include <cassert>

namespace NAMCore
{

std::uint64_t Conv1D::weightCount(int inChannels, int outChannels, int kernelSize, bool withBias)
{
    // These checks come before the casts below, where a negative int would turn into a huge
    // unsigned value.
    requireAtLeast(inChannels, 1, "the input channels");
    requireAtLeast(outChannels, 1, "the channels");
    requireAtLeast(kernelSize, 1, "the kernel size");
    const std::uint64_t matrices =
        sizeProduct(sizeProduct(std::uint64_t(inChannels), std::uint64_t(outChannels)), std::uint64_t(kernelSize));
    return sizeSum(matrices, withBias ? std::uint64_t(outChannels) : 0);
}

void Conv1D::setSize(int in, int out, int kernelSize, bool withBias, int newDilation)
{
    // Called for its checks alone, ahead of any change, so a refused shape leaves the layer as it
    // was.
    floatBytes(weightCount(in, out, kernelSize, withBias));
    requireAtLeast(newDilation, 0, "the dilation");
    weights.assign(static_cast<std::size_t>(kernelSize), Eigen::MatrixXf::Zero(out, in));
    if (withBias)
        bias = Eigen::VectorXf::Zero(out);
    else
        bias.resize(0);
    dilation = newDilation;
    inChannels = in;
    outChannels = out;
    // The pointers lead into the matrices' own storage, which assign may have replaced, so they
    // are collected anew. setWeights writes into that storage in place and keeps them valid.
    tapWeights.clear();
    for (const auto& w : weights)
        tapWeights.push_back(w.data());
}

void Conv1D::setWeights(WeightCursor& cursor)
{
    const int kernelSize = getKernelSize();
    // The tap index runs fastest. With 1 input, 2 outputs and kernel size 2, the stream holds taps
    // 0 and 1 of output 0, then those of output 1, then 2 biases: 6 values.
    for (int i = 0; i < outChannels; ++i)
        for (int j = 0; j < inChannels; ++j)
            for (int k = 0; k < kernelSize; ++k)
                weights[static_cast<std::size_t>(k)](i, j) = cursor.next();
    for (Eigen::Index i = 0; i < bias.size(); ++i)
        bias(i) = cursor.next();
}

void Conv1D::process(const Eigen::MatrixXf& input, Eigen::MatrixXf& output, Eigen::Index inputStart,
                     Eigen::Index columns, Eigen::Index outputStart) const
{
    assert(input.rows() == inChannels && output.rows() == outChannels);
    // With kernel size 3 and dilation 4, tap 0 reads 8 columns back, so inputStart must be at
    // least 8.
    assert(inputStart - Eigen::Index(getKernelSize() - 1) * dilation >= 0 && inputStart + columns <= input.cols());
    assert(outputStart >= 0 && outputStart + columns <= output.cols());
    kernels::Convolution c;
    c.outChannels = outChannels;
    c.inChannels = inChannels;
    c.taps = getKernelSize();
    c.dilation = dilation;
    c.weights = tapWeights.data();
    c.bias = bias.size() > 0 ? bias.data() : nullptr;
    c.input = input.data();
    // Column-major storage puts the next time step rows() floats further on.
    c.inputStride = input.rows();
    c.inputColumn = inputStart;
    c.output = output.data();
    c.outputStride = output.rows();
    c.outputColumn = outputStart;
    c.columns = columns;
    kernels::active().convolve(c);
}

Conv1x1::Conv1x1(int inChannels, int outChannels, bool withBias) : doBias(withBias)
{
    floatBytes(weightCount(inChannels, outChannels, withBias));
    weight = Eigen::MatrixXf::Zero(outChannels, inChannels);
    if (withBias)
        bias = Eigen::VectorXf::Zero(outChannels);
}

std::uint64_t Conv1x1::weightCount(int inChannels, int outChannels, bool withBias)
{
    return Conv1D::weightCount(inChannels, outChannels, 1, withBias);
}

void Conv1x1::setWeights(WeightCursor& cursor)
{
    for (Eigen::Index i = 0; i < weight.rows(); ++i)
        for (Eigen::Index j = 0; j < weight.cols(); ++j)
            weight(i, j) = cursor.next();
    if (doBias)
        for (Eigen::Index i = 0; i < bias.size(); ++i)
            bias(i) = cursor.next();
}

Eigen::MatrixXf Conv1x1::process(const Eigen::MatrixXf& input) const
{
    Eigen::MatrixXf output(weight.rows(), input.cols());
    process(input, 0, input.cols(), output, 0);
    return output;
}

void Conv1x1::process(const Eigen::MatrixXf& input, Eigen::Index inputStart, Eigen::Index columns,
                      Eigen::MatrixXf& output, Eigen::Index outputStart) const
{
    assert(input.rows() == weight.cols() && output.rows() == weight.rows());
    assert(inputStart >= 0 && inputStart + columns <= input.cols());
    assert(outputStart >= 0 && outputStart + columns <= output.cols());
    // The kernel takes an array of tap pointers; this local acts as an array of one and must live
    // until convolve returns.
    const float* tap = weight.data();
    kernels::Convolution c;
    c.outChannels = static_cast<int>(weight.rows());
    c.inChannels = static_cast<int>(weight.cols());
    c.taps = 1;
    c.weights = &tap;
    c.bias = doBias ? bias.data() : nullptr;
    c.input = input.data();
    c.inputStride = input.rows();
    c.inputColumn = inputStart;
    c.output = output.data();
    c.outputStride = output.rows();
    c.outputColumn = outputStart;
    c.columns = columns;
    kernels::active().convolve(c);
}

} // namespace NAMCore

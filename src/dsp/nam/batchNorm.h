#pragma once

// A trained batch normalisation, fixed at load: one scale and offset per channel.

#include "dsp/nam/modelSize.h"

#include <Eigen/Dense>

#include <cstdint>

namespace NAMCore
{

class BatchNorm
{
public:
    BatchNorm() = default;
    // Consumes C running means, C running variances, C weights, C biases and
    // the epsilon: scale = weight / sqrt(epsilon + variance), offset = bias - mean x scale.
    // "Invalid model document: ..." when epsilon + variance is not positive or
    // a scale or offset is not finite.
    BatchNorm(int channels, WeightCursor& cursor);

    static std::uint64_t weightCount(int channels);

    // Columns [firstColumn, endColumn): every value of channel c becomes value x scale[c] + offset[c].
    void process(Eigen::MatrixXf& matrix, Eigen::Index firstColumn, Eigen::Index endColumn) const;

    const Eigen::VectorXf& getScale() const noexcept { return scale; }
    const Eigen::VectorXf& getOffset() const noexcept { return offset; }

private:
    Eigen::VectorXf scale;
    Eigen::VectorXf offset;
};

} // namespace NAMCore

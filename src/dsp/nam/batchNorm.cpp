/*
 * Folds the trained statistics and weights of a normalisation into one multiplication and one
 * addition per channel. The constructor takes them from the cursor and rejects unusable values, so
 * process only hands the two finished vectors to the kernel.
 */
#include "dsp/nam/batchNorm.h"

#include "dsp/nam/namKernels.h"

#include <cassert>
#include <cmath>
#include <stdexcept>
#include <string>

namespace NAMCore
{

std::uint64_t BatchNorm::weightCount(int channels)
{
    requireAtLeast(channels, 1, "the channels");
    // Four values per channel and one shared epsilon: 16 channels take 65 weights.
    return sizeSum(sizeProduct(4, std::uint64_t(channels)), 1);
}

BatchNorm::BatchNorm(int channels, WeightCursor& cursor)
{
    // The result is dropped; the call matters for its checks, made before a negative channel count
    // could be cast to a huge size.
    floatBytes(weightCount(channels));
    // The order of these takes is the layout of the weights and must not change.
    const float* mean = cursor.take(static_cast<std::size_t>(channels));
    const float* variance = cursor.take(static_cast<std::size_t>(channels));
    const float* weight = cursor.take(static_cast<std::size_t>(channels));
    const float* biasValues = cursor.take(static_cast<std::size_t>(channels));
    const float epsilon = cursor.next();
    scale.resize(channels);
    offset.resize(channels);
    for (int c = 0; c < channels; ++c)
    {
        // Anything else would make every value the norm touches a NaN or infinite.
        const float spread = epsilon + variance[c];
        // Negated so that a NaN fails too.
        if (!(spread > 0.0f))
            throw std::runtime_error("Invalid model document: the variance plus epsilon of batch norm channel " +
                                     std::to_string(c) + " is not positive");
        scale(c) = weight[c] / std::sqrt(spread);
        // Expands (x - mean) * scale + bias. With mean 2, scale 3 and bias 1 the offset is -5, and
        // x = 4 gives 7 either way.
        offset(c) = biasValues[c] - mean[c] * scale(c);
        if (!std::isfinite(scale(c)) || !std::isfinite(offset(c)))
            throw std::runtime_error("Invalid model document: the scale or offset of batch norm channel " +
                                     std::to_string(c) + " is not a finite number");
    }
}

void BatchNorm::process(Eigen::MatrixXf& matrix, Eigen::Index firstColumn, Eigen::Index endColumn) const
{
    assert(matrix.rows() == scale.size());
    if (endColumn <= firstColumn)
        return;
    kernels::active().scaleAndOffsetRows(matrix.data() + firstColumn * matrix.rows(), matrix.rows(),
                                         static_cast<int>(matrix.rows()), endColumn - firstColumn, scale.data(),
                                         offset.data());
}

} // namespace NAMCore

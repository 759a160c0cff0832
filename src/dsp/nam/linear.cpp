/*
 * Runs a finite impulse response over the input history. The constructor checks the weight count
 * before the base allocates and stores the weights reversed, so that processCore can hand the
 * kernel one forward-running window. updateBuffers has to come before the window pointer is taken,
 * since it may reallocate the history or move historyStart.
 */
#include "dsp/nam/linear.h"

#include "dsp/nam/modelSize.h"
#include "dsp/nam/namKernels.h"

#include <stdexcept>

namespace NAMCore
{
namespace
{
// Checked before the base allocates its history.
int checkedReceptiveField(int receptiveField, bool withBias, const std::vector<float>& weights)
{
    requireAtLeast(receptiveField, 0, "the receptive field");
    if (std::uint64_t(weights.size()) != std::uint64_t(receptiveField) + (withBias ? 1 : 0))
        throw std::runtime_error("Params vector does not match expected size based on architecture parameters");
    // The taps and a history of 32 receptive fields.
    checkModelBytes(sizeProduct(floatBytes(std::uint64_t(receptiveField)), 33));
    return receptiveField;
}
} // namespace

Linear::Linear(double loudnessDb, int receptiveField, bool withBias, const std::vector<float>& weights,
               double modelSampleRate)
    : Buffer(loudnessDb, checkedReceptiveField(receptiveField, withBias, weights), modelSampleRate)
{
    taps.resize(receptiveField);
    // With 3 weights, taps(0) gets weight 2, for the oldest sample, and taps(2) gets weight 0, for
    // the current one.
    for (int k = 0; k < receptiveField; ++k)
        taps(k) = weights[static_cast<std::size_t>(receptiveField - 1 - k)];
    if (withBias)
        bias = weights[static_cast<std::size_t>(receptiveField)];
}

void Linear::processCore()
{
    updateBuffers();
    const auto n = static_cast<std::ptrdiff_t>(blockInput.size());
    if (n == 0)
        return;
    // The window of output t starts receptiveField - 1 samples before it.
    const float* window = history.data() + historyStart + 1 - receptiveField;
    // With receptiveField 3 and historyStart 10, output 0 covers history 8 to 10 and output 1
    // covers 9 to 11.
    kernels::active().fir(taps.data(), receptiveField, window, bias, blockOutput.data(), n);
}

} // namespace NAMCore

#pragma once

// A finite impulse response over the receptive field:
// output = bias + sum over j of weight j x the input j samples ago.

#include "dsp/nam/dsp.h"

#include <Eigen/Dense>

#include <vector>

namespace NAMCore
{

class Linear : public Buffer
{
public:
    // weights: receptiveField values (weight 0 multiplies the current sample),
    // then the bias when withBias; any other count fails with
    // "Params vector does not match expected size based on architecture parameters".
    Linear(double loudnessDb, int receptiveField, bool withBias, const std::vector<float>& weights,
           double modelSampleRate);

protected:
    void processCore() override;

private:
    Eigen::VectorXf taps; // the weights reversed: taps[k] multiplies the input receptiveField - 1 - k samples ago
    float bias = 0.0f;
};

} // namespace NAMCore

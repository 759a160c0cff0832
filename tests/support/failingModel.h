#pragma once

// A NAM model that fails while it plays: it passes its input for its first
// three blocks, then every block throws "the model broke". The block around
// it is expected to fall silent and report the failure once, off the audio
// thread.

#include "dsp/nam/dsp.h"

#include <stdexcept>

namespace testSupport
{
class FailingNamModel final : public NAMCore::DSP
{
public:
    FailingNamModel() : DSP(-18.0, -1.0) {}

protected:
    void processCore() override
    {
        if (++blocks > 3)
            throw std::runtime_error("the model broke");
        DSP::processCore();
    }

private:
    int blocks = 0;
};
} // namespace testSupport

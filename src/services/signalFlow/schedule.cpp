/*
 * Runs a schedule on one host block, cut into pieces that fit the buffers. For each piece the host
 * inputs are copied in, the steps run in order, and the results are copied out.
 */
#include "services/signalFlow/schedule.h"

#include <algorithm>

namespace signalFlow
{

void Schedule::operator()(const float* const* inputs, float* const* outputs,
                          const dsp::BlockProcessInfo& info)
{
    if (!built || maxBlockSize == 0)
        return;
    for (std::uint64_t offset = 0; offset < info.numSamples; offset += maxBlockSize)
    {
        // With maxBlockSize 512, a call of 1200 samples runs as pieces of 512, 512 and 176.
        const auto length = std::min(maxBlockSize, info.numSamples - offset);
        runPiece(inputs, outputs, offset, dsp::BlockProcessInfo{length, info.sampleRate, info.offline});
    }
}

void Schedule::runPiece(const float* const* inputs, float* const* outputs, std::uint64_t offset,
                        const dsp::BlockProcessInfo& piece)
{
    const auto n = static_cast<std::ptrdiff_t>(piece.numSamples);
    for (std::size_t i = 0; i < numGraphInputs; ++i)
    {
        float* buffer = pointers[graphInputPos + i];
        if (buffer == nullptr)
            continue;
        // A missing host channel must not leave the last block's samples behind.
        if (const float* source = inputs[i])
            std::copy_n(source + offset, n, buffer);
        else
            std::fill_n(buffer, n, 0.0f);
    }

    // The steps' pointer lists stay the same for every piece, which reuses the buffers from their
    // start; offset shifts the host pointers alone.
    for (const Step& step : steps)
        step.block->process(step.inputs, step.outputs, piece);

    for (std::size_t i = 0; i < numGraphOutputs; ++i)
        if (float* destination = outputs[i])
            std::copy_n(pointers[graphOutputPos + i], n, destination + offset);
}

} // namespace signalFlow

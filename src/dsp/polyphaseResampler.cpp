#include "dsp/polyphaseResampler.h"

#include "core/logging.h"
#include "dsp/polyphaseResamplerKernels.h"
#include "dsp/polyphaseResamplerTaps.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

namespace
{
// One warning for the whole process: an overrun repeats every block once it
// starts, and the audio thread must not keep logging.
std::atomic<bool> overrunWarned{false};

} // namespace

bool PolyphaseResampler::prepare(std::int32_t inputRate, std::int32_t outputRate, std::size_t channels,
                                 std::size_t largestInputBlock)
{
    coefficients = nullptr;
    steps = nullptr;
    tapsPerPhase = 0;
    outputFactor = 0;
    inputFactor = 0;
    numChannels = channels;
    readOfs = 0;
    phase = 0;
    carriedRemainder = 0;
    historyLength = 0;
    history.clear();
    interleavedCoefficients.clear();
    scratch.clear();

    if (inputRate <= 0 || outputRate <= 0)
        return false;
    const auto g = std::gcd(inputRate, outputRate);
    const auto l = static_cast<std::size_t>(outputRate / g);
    const auto m = static_cast<std::size_t>(inputRate / g);

    const auto* end = polyphaseResamplerTaps::conversions + polyphaseResamplerTaps::numConversions;
    const auto* conversion =
        std::find_if(polyphaseResamplerTaps::conversions, end,
                     [&](const auto& c) { return c.outputFactor == l && c.inputFactor == m; });
    if (conversion == end)
        return false;

    tapsPerPhase = polyphaseResamplerTaps::tapsPerPhase;
    outputFactor = l;
    inputFactor = m;
    // Room for the largest block plus the window, plus what the window may
    // still lag behind the newest sample when the caller has taken every output
    // it may: ceil((M - 1) / L) samples, 2 for 88200 -> 48000 Hz, else at most 1.
    const std::size_t lag = std::max<std::size_t>(1, (m - 1 + l - 1) / l);
    historyLength = largestInputBlock + tapsPerPhase + lag;
    history.assign(historyLength * numChannels + polyphaseResamplerKernels::historyOverread(numChannels), 0.0f);
    scratch.assign(numChannels, 0.0f);
    readOfs = historyLength - tapsPerPhase;
    steps = conversion->steps;
    coefficients = conversion->coefficients;
    if (polyphaseResamplerKernels::interleavesCoefficients(numChannels))
    {
        // Each coefficient once per channel, each phase padded with zero taps,
        // so that a vector of history meets a vector of coefficients.
        const std::size_t stride = polyphaseResamplerKernels::paddedTaps(tapsPerPhase) * numChannels;
        interleavedCoefficients.assign(outputFactor * stride, 0.0f);
        for (std::size_t p = 0; p < outputFactor; ++p)
            for (std::size_t k = 0; k < tapsPerPhase; ++k)
                for (std::size_t j = 0; j < numChannels; ++j)
                    interleavedCoefficients[p * stride + k * numChannels + j] = coefficients[p * tapsPerPhase + k];
    }
    return true;
}

void PolyphaseResampler::writeInputBuffer(const float* const* inputs, std::size_t count) noexcept
{
    if (!isActive())
        return;

    if (count > readOfs)
    {
        if (!overrunWarned.exchange(true))
            LOG_WARNING("PolyphaseResampler::writeInputBuffer: count " << ' ' << count << ' ' << " > readOfs "
                                                                       << ' ' << readOfs << ' '
                                                                       << " (furhter warnings suppressed)");
        count = readOfs;
    }
    readOfs -= count;
    if (count == 0 || numChannels == 0)
        return;

    float* data = history.data();
    std::memmove(data, data + count * numChannels, (historyLength - count) * numChannels * sizeof(float));
    float* newest = data + (historyLength - count) * numChannels;
    for (std::size_t j = 0; j < numChannels; ++j)
    {
        const float* source = inputs != nullptr ? inputs[j] : nullptr;
        for (std::size_t s = 0; s < count; ++s)
            newest[s * numChannels + j] = source != nullptr ? source[s] : 0.0f;
    }
}

void PolyphaseResampler::process(float* const* outputs, std::size_t count) noexcept
{
    std::size_t done = 0;
    if (isActive() && numChannels > 0)
    {
        // A caller that asks for more than its input supports gets silence
        // rather than a window past the newest sample.
        const bool interleaved = !interleavedCoefficients.empty();
        const polyphaseResamplerKernels::Filter filter{
            interleaved ? interleavedCoefficients.data() : coefficients,
            interleaved ? polyphaseResamplerKernels::paddedTaps(tapsPerPhase) * numChannels : tapsPerPhase,
            steps,
            outputFactor,
            tapsPerPhase,
            numChannels,
            history.data(),
            historyLength,
            scratch.data()};
        polyphaseResamplerKernels::Position position{readOfs, phase};
        done = polyphaseResamplerKernels::active().run(filter, position, outputs, count);
        readOfs = position.readOfs;
        phase = position.phase;
    }

    if (done < count)
        for (std::size_t j = 0; j < numChannels; ++j)
            if (outputs[j] != nullptr)
                std::fill(outputs[j] + done, outputs[j] + count, 0.0f);
}

#pragma once

// Test signals and the ways tests feed them through a block: reproducible
// noise (plain, under a decay as an impulse response looks, or Gaussian),
// the error of a signal relative to a reference, and a run over whole
// signals in host blocks.
//
// The noise is std::mt19937 seeded with `seed`, drawn sample after sample
// (channel after channel), so a seed names the same signal in every test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace testSupport
{
using Channels = std::vector<std::vector<float>>;

// Uniform noise in [-amplitude, amplitude).
inline std::vector<float> whiteNoise(std::size_t length, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    std::vector<float> x(length);
    for (auto& v : x)
        v = sample(random);
    return x;
}

// Uniform noise on several channels from one engine: the first channel's
// samples, then the next channel's, so every channel differs.
inline Channels whiteNoiseChannels(std::size_t channels, std::size_t length, unsigned seed,
                                   float amplitude = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-amplitude, amplitude);
    Channels x(channels, std::vector<float>(length));
    for (auto& channel : x)
        for (auto& v : channel)
            v = sample(random);
    return x;
}

// Normally distributed noise of mean 0 and the given standard deviation.
inline std::vector<float> gaussianNoise(std::size_t length, unsigned seed, float deviation)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> sample(0.0f, deviation);
    std::vector<float> x(length);
    for (auto& v : x)
        v = sample(random);
    return x;
}

// whiteNoise(length, seed, amplitude) with sample k scaled by envelope(k)
// (a double), as a measured impulse response or a reverberation tail looks.
template <typename Envelope>
std::vector<float> shapedNoise(std::size_t length, unsigned seed, float amplitude, Envelope&& envelope)
{
    std::vector<float> h = whiteNoise(length, seed, amplitude);
    for (std::size_t k = 0; k < length; ++k)
        h[k] = static_cast<float>(h[k] * envelope(k));
    return h;
}

// White noise under exp(-k / timeConstant), timeConstant in samples.
inline std::vector<float> decayingNoise(std::size_t length, unsigned seed, float amplitude,
                                        double timeConstant)
{
    return shapedNoise(length, seed, amplitude,
                       [timeConstant](std::size_t k)
                       { return std::exp(-static_cast<double>(k) / timeConstant); });
}

// The largest difference relative to the peak of the reference; infinite when
// a difference is not a number, so a NaN never passes as small. Expects
// equal lengths (and compares the shorter one).
template <typename A, typename B>
double relativeError(const std::vector<A>& actual, const std::vector<B>& reference)
{
    EXPECT_EQ(actual.size(), reference.size());
    double peak = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < std::min(actual.size(), reference.size()); ++i)
    {
        peak = std::max(peak, std::fabs(double(reference[i])));
        const double d = std::fabs(double(actual[i]) - double(reference[i]));
        worst = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(worst, d);
    }
    return worst / std::max(peak, 1e-30);
}

// Runs process over whole channels in host blocks whose sizes cycle through
// `blockSizes` (the last block shorter when the sizes do not end at the
// length). process(in, out, count) gets every input and output channel
// advanced to the block's start; the output has `outputChannels` channels as
// long as the input.
template <typename Process>
Channels runInBlocks(const Channels& input, std::size_t outputChannels,
                     const std::vector<std::size_t>& blockSizes, Process&& process)
{
    const std::size_t length = input.front().size();
    Channels output(outputChannels, std::vector<float>(length));
    std::vector<const float*> in(input.size());
    std::vector<float*> out(outputChannels);
    std::size_t start = 0;
    for (std::size_t b = 0; start < length; ++b)
    {
        const std::size_t count = std::min(blockSizes[b % blockSizes.size()], length - start);
        for (std::size_t c = 0; c < in.size(); ++c)
            in[c] = input[c].data() + start;
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c] = output[c].data() + start;
        process(in.data(), out.data(), count);
        start += count;
    }
    return output;
}

// The same in host blocks of `blockSize` samples.
template <typename Process>
Channels runInBlocks(const Channels& input, std::size_t outputChannels, std::size_t blockSize,
                     Process&& process)
{
    return runInBlocks(input, outputChannels, std::vector<std::size_t>{blockSize},
                       std::forward<Process>(process));
}

// One channel in, one out, in host blocks whose sizes cycle through blockSizes.
template <typename Process>
std::vector<float> runInBlocks(const std::vector<float>& input, const std::vector<std::size_t>& blockSizes,
                               Process&& process)
{
    return runInBlocks(Channels{input}, 1, blockSizes, std::forward<Process>(process)).front();
}

// One channel in, one out, in host blocks of blockSize samples.
template <typename Process>
std::vector<float> runInBlocks(const std::vector<float>& input, std::size_t blockSize, Process&& process)
{
    return runInBlocks(Channels{input}, 1, blockSize, std::forward<Process>(process)).front();
}
} // namespace testSupport

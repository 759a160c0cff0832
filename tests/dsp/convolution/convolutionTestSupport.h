#pragma once

// Signals, impulse files and a plain time-domain convolution for the
// convolver, cabinet and reverb tests.

#include "support/signals.h"
#include "support/testFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace convolutionTest
{
using Channels = std::vector<std::vector<float>>;

// A 32-bit float WAV file of the given channels; empty when it cannot be written.
inline std::string writeWav(const testSupport::TempFolder& folder, const std::string& name,
                            const Channels& channels, double sampleRate = 48000.0)
{
    const std::string path = folder.file(name);
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned>(channels.size()), 32, {}, 0));
    if (writer == nullptr)
        return {};
    stream.release();
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
        pointers.push_back(channel.data());
    writer->writeFromFloatArrays(pointers.data(), static_cast<int>(channels.size()),
                                 static_cast<int>(channels.front().size()));
    return path;
}

using testSupport::whiteNoise;

// The impulses of these tests: unit noise whose decay's time constant is a
// quarter of the impulse's length.
inline std::vector<float> decayingNoise(std::size_t length, unsigned seed)
{
    return testSupport::decayingNoise(length, seed, 1.0f, static_cast<double>(length) / 4.0 + 1.0);
}

// The first x.size() samples of x * h, summed in double precision, delayed by
// `delay` samples (zeros before).
inline std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h,
                                             std::size_t delay = 0)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = delay; t < x.size(); ++t)
    {
        const std::size_t n = t - delay;
        double sum = 0.0;
        for (std::size_t k = 0; k < h.size() && k <= n; ++k)
            sum += static_cast<double>(h[k]) * x[n - k];
        y[t] = sum;
    }
    return y;
}

inline double l1Norm(const std::vector<float>& h)
{
    double sum = 0.0;
    for (float v : h)
        sum += std::abs(static_cast<double>(v));
    return sum;
}

// The largest |a[i] - b[i]| from `from` on (the shorter length decides).
template <typename A, typename B> double largestDifference(const A& a, const B& b, std::size_t from = 0)
{
    double largest = 0.0;
    for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i)
        largest = std::max(largest, std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    return largest;
}

} // namespace convolutionTest

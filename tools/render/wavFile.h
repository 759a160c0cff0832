#pragma once

// WAV files in and out of the render harness, read and written with JUCE's WAV
// format (the one the engine's own player and recorders use).

#include <cstddef>
#include <string>
#include <vector>

namespace render
{

struct AudioData
{
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels; // all of the same length

    std::size_t numFrames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// Files larger than this (in samples of all channels together) are refused
// instead of being read into memory.
inline constexpr std::size_t maxSamplesInMemory = std::size_t(1) << 28;

// The whole file as floats. Throws BadInput when it is missing, not a WAV file
// JUCE can read, truncated, has no or more than 32 channels, or is too long.
AudioData readWavFile(const std::string& path);

// Writes 32-bit float samples to a temporary file next to path and renames it
// into place, so that path never holds a partial file. Throws BadInput when
// the file cannot be written; the temporary file is removed then.
void writeFloatWavFile(const std::string& path, double sampleRate,
                       const std::vector<std::vector<float>>& channels);

} // namespace render

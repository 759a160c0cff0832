#pragma once

// WAV files in and out of the render harness. Read: RIFF and RF64, integer PCM
// of 8, 16, 24 or 32 bits, floating point of 32 or 64 bits (plain or
// WAVE_FORMAT_EXTENSIBLE), 1 to 32 channels. Written: 32-bit float.
//
// Input files come from outside, so the reader believes no header it cannot
// check against the file: the data chunk must be there, reachable through
// the chunks before it, and as long as its header says.

#include <cstddef>
#include <string>
#include <vector>

namespace render
{

class OutputFile;

struct AudioData
{
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels; // all of the same length

    std::size_t numFrames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// Files larger than this (in samples of all channels together) are refused
// instead of being read into memory.
inline constexpr std::size_t maxSamplesInMemory = std::size_t(1) << 28;

// The whole file as floats: integers scaled to -1 ... 1, floating-point
// samples as they are (NaN and infinities included; 64-bit values beyond
// float's range saturate). Throws BadInput "cannot read <path>: <why>" for a
// file that is not a regular file, not a WAV file, of a format listed as
// unsupported above, cut short, without a reachable data chunk, or too long.
AudioData readWavFile(const std::string& path);

// Writes 32-bit float samples (channels of equal length, at most
// maxSamplesInMemory samples in all) into the output file; the caller commits
// it. Throws BadInput when it cannot be written.
void writeFloatWavFile(OutputFile& file, double sampleRate, const std::vector<std::vector<float>>& channels);

} // namespace render

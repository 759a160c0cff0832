#pragma once

// WAV files in and out of the render harness. Read: RIFF and RF64, integer PCM
// of 8, 16, 24 or 32 bits, floating point of 32 or 64 bits (plain or
// WAVE_FORMAT_EXTENSIBLE), 1 to 32 channels. Written: 32-bit float.
//
// Input files come from outside, so the reader believes no header it cannot
// check against the file: the data chunk must be there, reachable through
// the chunks before it, and as long as its header says.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace render
{

class InputFile;
class OutputFile;

// An input WAV file, read a block at a time: a file of any length costs the
// same memory.
class WavReader
{
public:
    // Checks the file's header and finds its data. Throws BadInput "cannot
    // read <path>: <why>" for a file that is not a regular file, not a WAV
    // file, of a format listed as unsupported above, cut short or without a
    // reachable data chunk.
    explicit WavReader(const std::string& path);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    double sampleRate() const { return rate; }
    int numChannels() const { return channels; }
    std::uint64_t numFrames() const { return frames; }

    // The next n frames (at most those left) into channels[c][0 ... n), as
    // floats: integers scaled to -1 ... 1, floating-point samples as they are
    // (NaN and infinities included; 64-bit values beyond float's range
    // saturate).
    void read(float* const* channels, std::size_t n);

private:
    std::unique_ptr<InputFile> inputFile;
    double rate = 0.0;
    int channels = 0;
    std::uint64_t frames = 0;
    std::uint64_t framesRead = 0;
    std::uint64_t dataOffset = 0;
    int encoding = 0;
    int bits = 0;
    std::vector<unsigned char> buffer;
};

// A 32-bit float WAV file written a block at a time into an output file; the
// caller commits the file after finish.
class FloatWavWriter
{
public:
    // The most frames a file of that many channels holds: its sizes are 32-bit.
    static std::uint64_t maxFrames(int numChannels);

    // Writes the header (its sizes are filled in by finish).
    FloatWavWriter(OutputFile& file, double sampleRate, int numChannels);

    // Appends n frames of every channel. Throws BadInput when the file cannot
    // be written or would hold more than maxFrames.
    void write(const float* const* channels, std::size_t n);
    // Fills in the header's sizes.
    void finish();

    std::uint64_t framesWritten() const { return frames; }

private:
    OutputFile& file;
    int channels;
    std::uint64_t frames = 0;
    std::vector<unsigned char> block;
};

} // namespace render

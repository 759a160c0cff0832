#pragma once

// The command line of gravelume-model:
//
//   gravelume-model MODEL IN.wav OUT.wav [--fast-tanh] [--normalise] [--block N]

#include <cstdint>
#include <string>
#include <vector>

namespace model
{

struct ModelOptions
{
    std::string model;  // a ".nam" document
    std::string input;  // WAV file; its first channel is run
    std::string output; // mono 32-bit float WAV file
    bool fastTanh = false;  // the process-wide fast tanh, switched on before loading, as the NAM block does
    bool normalise = false; // loudness normalisation by the document's loudness
    std::uint32_t blockSize = 128;
};

inline const char* usage = "usage: gravelume-model MODEL IN.wav OUT.wav [--fast-tanh] [--normalise] [--block N]";

// The options of argv[1 ...]. Throws render::BadInput for an unknown option,
// one given twice, a bad block size, or not exactly three file names.
ModelOptions parseModelOptions(const std::vector<std::string>& arguments);

} // namespace model

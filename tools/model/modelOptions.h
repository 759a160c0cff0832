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

inline const char* help =
    "usage: gravelume-model MODEL IN.wav OUT.wav [--fast-tanh] [--normalise] [--block N]\n"
    "\n"
    "Runs a NAM model document on the first channel of a WAV file as the NAM block calls the model and writes\n"
    "the output as a mono 32-bit float WAV file of the input's rate and length.\n"
    "\n"
    "  MODEL          a .nam document\n"
    "  IN.wav         the input: RIFF or RF64, integer or floating-point samples; its first channel is run\n"
    "  OUT.wav        the output: a regular file (replaced) or a new name, never MODEL or IN.wav\n"
    "  --fast-tanh    the fast tanh approximation, as every NAM block uses\n"
    "  --normalise    the output brought to -18 dB by the loudness the document declares\n"
    "  --block N      the host block in frames (default 128, 1 to 65536)\n"
    "  --help, -h     this text\n"
    "\n"
    "Exit status: 0 done; 1 the model gave NaN or infinite samples (written as 0, the last line says how\n"
    "many), or another failure; 2 bad input (one line, nothing written).\n";

// The options of argv[1 ...]. Throws render::BadInput for an unknown option,
// one given twice, a bad block size, or not exactly three file names.
ModelOptions parseModelOptions(const std::vector<std::string>& arguments);

} // namespace model

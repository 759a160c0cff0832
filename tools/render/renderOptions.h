#pragma once

// The command line of gravelume-render:
//
//   gravelume-render [--state FILE] [--preset FILE] --in IN.wav --out OUT.wav
//                    [--library DIR] [--rate HZ] [--block N] [--out-channels N]
//                    [--input-map LIST] [--tail SECONDS]

#include "common/toolOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace render
{

inline constexpr std::uint32_t maxHostRate = 768000;

struct RenderOptions
{
    std::optional<std::string> state; // an instance state document, restored first
    std::optional<std::string>
        preset;         // a preset document; without one (and without a state) the default chain
    std::string input;  // WAV file
    std::string output; // 32-bit float WAV file
    std::optional<std::string> library; // folder for DirectoryContentLoader
    std::optional<std::uint32_t> rate;  // host rate in Hz; the input file's rate without one
    std::uint32_t blockSize = 128;      // host block, in frames
    int outputChannels = 2;
    // Which file channel feeds each host input, from the first (0-based; -1
    // none). Without one, channel i feeds input i and a mono file feeds the
    // first two inputs.
    std::optional<std::vector<int>> inputMap;
    // Seconds played after the input; without one, until the output rings out.
    std::optional<double> tailSeconds;
};

inline constexpr double maxTailOption = 3600.0;

inline const char* usage =
    "usage: gravelume-render [--state FILE] [--preset FILE] --in IN.wav --out OUT.wav [--library DIR] "
    "[--rate HZ] [--block N] [--out-channels N] [--input-map LIST] [--tail SECONDS]";

inline const char* help =
    "usage: gravelume-render [--state FILE] [--preset FILE] --in IN.wav --out OUT.wav [--library DIR]\n"
    "                        [--rate HZ] [--block N] [--out-channels N] [--input-map LIST] [--tail SECONDS]\n"
    "\n"
    "Runs a WAV file through the engine as a plug-in host does and writes the output as a 32-bit float WAV file.\n"
    "\n"
    "  --in IN.wav         the input: RIFF or RF64, integer or floating-point samples, 1 to 32 channels\n"
    "  --out OUT.wav       the output: a regular file (replaced) or a new name, never a file the run reads;\n"
    "                      written under a temporary name next to it and renamed into place\n"
    "  --state FILE        an instance state document, restored as a host restores its project\n"
    "  --preset FILE       a preset document, loaded after the state; without either, a new preset's chain\n"
    "  --library DIR       a folder with library.json and the files it names, for the chain's library blocks\n"
    "  --rate HZ           the host rate (default: the input's); the samples play at it as they are\n"
    "  --block N           the host block in frames (default 128, 1 to 65536)\n"
    "  --out-channels N    the host's outputs (default 2, 1 to 32)\n"
    "  --input-map LIST    the file channel of each host input from the first, - for none (\"1,-\");\n"
    "                      default: in order, and a mono file feeds the first two inputs\n"
    "  --tail SECONDS      play that long after the input (0 to 3600); default: until the output has stayed\n"
    "                      below -90 dBFS for half a second, at most 30 s\n"
    "  --help, -h          this text\n"
    "\n"
    "Exit status: 0 rendered; 1 rendered with library blocks played as gain blocks for want of --library (the\n"
    "last line names them), or another failure; 2 bad input (one line, nothing written).\n";

// The options of argv[1 ...]. Throws BadInput for an unknown option, an option
// without its value or given twice, a number out of range, or --in or --out
// missing.
RenderOptions parseRenderOptions(const std::vector<std::string>& arguments);

} // namespace render

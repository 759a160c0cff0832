#pragma once

// The command line of gravelume-render:
//
//   gravelume-render [--state FILE] [--preset FILE] --in IN.wav --out OUT.wav
//                    [--library DIR] [--rate HZ] [--block N] [--out-channels N]
//                    [--input-map LIST] [--tail SECONDS]

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace render
{

// Something wrong with what the user gave: the program reports it on one line
// and exits with status 2.
class BadInput : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t maxHostRate = 768000;
inline constexpr std::uint32_t maxBlockSize = 65536;
inline constexpr int maxChannels = 32; // the plug-in's bus width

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

// The value of a numeric option: a whole decimal number within [lowest,
// highest]; nothing else, not even blanks or a sign. Throws BadInput naming
// the option and the range.
std::uint32_t parseNumber(const std::string& option, const std::string& text, std::uint32_t lowest,
                          std::uint32_t highest);

// The options of argv[1 ...]. Throws BadInput for an unknown option, an option
// without its value or given twice, a number out of range, or --in or --out
// missing.
RenderOptions parseRenderOptions(const std::vector<std::string>& arguments);

} // namespace render

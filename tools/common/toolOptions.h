#pragma once

// What the command lines of the developer programs share: the error for bad
// input, the bounds every program checks, and whole numbers as option values.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace render
{

// Something wrong with what the user gave: the program reports it on one line
// and exits with status 2.
class BadInput : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t maxBlockSize = 65536;
inline constexpr int maxChannels = 32; // the plug-in's bus width

// The value of a numeric option: a whole decimal number within [lowest,
// highest]; nothing else, not even blanks or a sign. Throws BadInput naming
// the option and the range.
std::uint32_t parseNumber(const std::string& option, const std::string& text, std::uint32_t lowest,
                          std::uint32_t highest);

} // namespace render

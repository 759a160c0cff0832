/*
 * Turns option text into a bounded number or a BadInput that quotes the text.
 */
#include "toolOptions.h"

#include <charconv>

namespace render
{

std::uint32_t parseNumber(const std::string& option, const std::string& text, std::uint32_t lowest,
                          std::uint32_t highest)
{
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "12x" stops before the end, "-1" and " 5" do not parse, and a value beyond 32 bits sets
    // error.
    if (text.empty() || error != std::errc() || stop != end || value < lowest || value > highest)
        throw BadInput(option + " needs a whole number from " + std::to_string(lowest) + " to " +
                       std::to_string(highest) + ", got \"" + text + "\"");
    return value;
}

} // namespace render

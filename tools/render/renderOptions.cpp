/*
 * Turns the argument list into a RenderOptions, reading it as pairs of option and value. Each
 * value is checked and converted as its pair is read; the two required paths are checked once the
 * list is used up. The checks here throw BadInput, so a caller never gets half-filled options.
 */
#include "renderOptions.h"

#include <charconv>
#include <set>

namespace render
{

namespace
{

// "1,-,2": file channels from 1, "-" for none.
std::vector<int> parseInputMap(const std::string& text)
{
    // "1,-,2" becomes {0, -1, 1}: the numbers drop by one to count from 0, and -1 stands for no
    // channel.
    std::vector<int> map;
    std::size_t from = 0;
    for (;;)
    {
        const auto comma = text.find(',', from);
        const std::string entry = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Tested before an entry is added, so exactly maxChannels entries pass and one more
        // throws. Engine in renderStream.cpp indexes arrays of that size by position in the map.
        if (map.size() == static_cast<std::size_t>(maxChannels))
            throw BadInput("--input-map lists more than " + std::to_string(maxChannels) + " inputs");
        if (entry == "-")
            map.push_back(-1);
        else
            map.push_back(static_cast<int>(parseNumber("each entry of --input-map (or -)", entry, 1,
                                                       static_cast<std::uint32_t>(maxChannels))) -
                          1);
        if (comma == std::string::npos)
            return map;
        // After a trailing comma this equals the text's length, and the next turn reads an empty
        // entry.
        from = comma + 1;
    }
}

// Seconds: a decimal number from 0 to maxTailOption, nothing else.
double parseSeconds(const std::string& option, const std::string& text)
{
    double value = 0.0;
    const char* end = text.data() + text.size();
    // The fixed format takes no exponent: "1e3" stops at the "e" and fails the stop != end test.
    // The leading "-" is tested by itself because "-0" would pass as a value, and !(value >= 0.0)
    // also catches NaN.
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || text[0] == '-' || error != std::errc() || stop != end || !(value >= 0.0) ||
        value > maxTailOption)
        throw BadInput(option + " needs seconds from 0 to " + std::to_string(static_cast<int>(maxTailOption)) +
                       ", got \"" + text + "\"");
    return value;
}

} // namespace

RenderOptions parseRenderOptions(const std::vector<std::string>& arguments)
{
    RenderOptions options;
    bool haveInput = false;
    bool haveOutput = false;
    std::set<std::string> seen;

    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& option = arguments[i];
        static const std::set<std::string> known = {"--state",   "--preset", "--in",    "--out",
                                                    "--library", "--rate",   "--block", "--out-channels",
                                                    "--input-map", "--tail"};
        if (known.count(option) == 0)
            throw BadInput("unknown option \"" + option + "\"");
        if (!seen.insert(option).second)
            throw BadInput(option + " given twice");
        if (i + 1 >= arguments.size())
            throw BadInput(option + " needs a value");
        // The value is taken as it stands, even if it looks like an option: in "--in --out x" the
        // input is "--out", and "x" is then an unknown option.
        const std::string& value = arguments[++i];
        if (value.empty())
            throw BadInput(option + " needs a value");

        // The last branch is --out-channels by elimination. A name added to known needs its own
        // branch here, or its value would set the output channels.
        if (option == "--state")
            options.state = value;
        else if (option == "--preset")
            options.preset = value;
        else if (option == "--in")
            options.input = value, haveInput = true;
        else if (option == "--out")
            options.output = value, haveOutput = true;
        else if (option == "--library")
            options.library = value;
        else if (option == "--rate")
            options.rate = parseNumber(option, value, 1, maxHostRate);
        else if (option == "--tail")
            options.tailSeconds = parseSeconds(option, value);
        else if (option == "--input-map")
            options.inputMap = parseInputMap(value);
        else if (option == "--block")
            options.blockSize = parseNumber(option, value, 1, maxBlockSize);
        else
            options.outputChannels = static_cast<int>(parseNumber(option, value, 1, maxChannels));
    }

    if (!haveInput)
        throw BadInput("--in is required");
    if (!haveOutput)
        throw BadInput("--out is required");
    return options;
}

} // namespace render

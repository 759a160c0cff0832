#include "dsp/paramText.h"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

namespace dsp
{
namespace
{
// The logarithmic law needs a strictly positive range; a frequency parameter
// described otherwise falls back to the linear law rather than giving NaN
// positions for every value.
bool usesLogLaw(const NumberSpec& spec)
{
    return spec.unit == unitFrequency && spec.min > 0.0 && spec.max > 0.0 && std::isfinite(spec.min) &&
           std::isfinite(spec.max);
}

double positionOfNumber(const NumberSpec& spec, double value)
{
    double position = 0.0;
    if (usesLogLaw(spec))
        position = (std::log(value) - std::log(spec.min)) / (std::log(spec.max) - std::log(spec.min));
    else
        position = (value - spec.min) / (spec.max - spec.min);
    // An empty range, a non-positive value on the log law or a NaN value.
    return std::isfinite(position) ? position : 0.0;
}

double numberAtPosition(const NumberSpec& spec, double position)
{
    if (std::isnan(position))
        position = 0.0;
    double value = 0.0;
    if (usesLogLaw(spec))
    {
        const double logMin = std::log(spec.min);
        value = std::exp(logMin + position * (std::log(spec.max) - logMin));
    }
    else
    {
        value = spec.min + position * (spec.max - spec.min);
    }
    // A position so far out that the value overflows gives the end on its side.
    if (!std::isfinite(value))
        value = position < 0.0 ? spec.min : spec.max;
    return value;
}

// Index of the first option whose stored value is text, or options.size().
std::size_t findOption(const ListSpec& spec, const std::string& text)
{
    std::size_t i = 0;
    while (i < spec.options.size() && spec.options[i].first != text)
        ++i;
    return i;
}

std::string optionAtPosition(const ListSpec& spec, double position)
{
    const std::size_t count = spec.options.size();
    if (count == 0)
        return {};
    if (count == 1)
        return spec.options[0].first;
    // Limited while still a double: converting NaN or a huge value to an
    // integer is undefined.
    double index = std::trunc(static_cast<double>(count) * position);
    if (!(index >= 0.0))
        index = 0.0;
    if (index > static_cast<double>(count - 1))
        index = static_cast<double>(count - 1);
    return spec.options[static_cast<std::size_t>(index)].first;
}

// What a number is written as: the shown figure, its decimals and what follows.
struct NumberText
{
    double shown;
    int decimals;
    const char* suffix;
    bool plusSign = false; // written before positive values
};

NumberText numberText(const NumberSpec& spec, double value, bool withUnit)
{
    switch (spec.unit)
    {
    case unitPercent:
        return {value * 100.0, 0, withUnit ? "%" : ""};
    case unitX10:
        return {value * 10.0, 1, ""};
    case unitDb:
        return {value, 2, withUnit ? " dB" : "", true};
    case unitDbu:
        return {value, 2, withUnit ? " dBu" : "", true};
    case unitRate:
        if (!withUnit)
            return {value, 2, ""};
        return value < 1000.0 ? NumberText{value, 2, " Hz"} : NumberText{value / 1000.0, 4, " kHz"};
    case unitFrequency:
        if (!withUnit)
            return {value, 0, ""};
        return value < 1000.0 ? NumberText{value, 0, " Hz"} : NumberText{value / 1000.0, 2, " kHz"};
    case unitTime:
    {
        if (!withUnit)
            return {value, value < 1.0 ? 3 : 2, ""};
        // Short times (attacks, modulation depths) get the finer resolution.
        const bool fine = spec.max <= 0.1;
        return value < 1.0 ? NumberText{value * 1000.0, fine ? 2 : 0, " ms"}
                           : NumberText{value, fine ? 4 : 0, " s"};
    }
    default:
        return {value, 2, ""};
    }
}

std::string formatNumber(const NumberSpec& spec, double value, bool withUnit)
{
    const NumberText text = numberText(spec, value, withUnit);
    if (!std::isfinite(text.shown))
        return "?";
    // Adding 0.0 turns -0.0 into 0.0, which is written without a sign.
    const double shown = text.shown + 0.0;
    // Widest fixed text of a double: 309 digits, sign, point and 4 decimals.
    char buffer[400];
    char* start = buffer;
    if (text.plusSign && shown > 0.0)
        *start++ = '+';
    // to_chars writes the "C" locale form whatever the process locale is.
    const auto result =
        std::to_chars(start, buffer + sizeof(buffer), shown, std::chars_format::fixed, text.decimals);
    if (result.ec != std::errc{})
        return "?";
    return std::string(buffer, result.ptr) + text.suffix;
}

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads the number at the start of text as stream extraction does (leading
// blanks, sign, digits, point, exponent; no "inf" or "nan") in the "C" locale,
// and where it ended. Nothing when no number can be read or it overflows.
std::optional<double> readLeadingNumber(const std::string& text, std::size_t& end)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double number = 0.0;
    if (!(in >> number))
        return std::nullopt;
    if (in.eof())
    {
        end = text.size();
    }
    else
    {
        const auto position = in.tellg();
        end = position < 0 ? text.size() : static_cast<std::size_t>(position);
    }
    return number;
}

// The first character after the number that is not a blank, or 0.
char unitLetter(const std::string& text, std::size_t end)
{
    while (end < text.size() && isBlank(text[end]))
        ++end;
    return end < text.size() ? text[end] : '\0';
}

std::optional<ParamValue> parseNumber(const NumberSpec& spec, const std::string& text)
{
    std::size_t end = 0;
    const auto number = readLeadingNumber(text, end);
    if (!number)
        return std::nullopt;
    double value = *number;
    switch (spec.unit)
    {
    case unitPercent:
        value /= 100.0;
        break;
    case unitX10:
        value /= 10.0;
        break;
    case unitRate:
    case unitFrequency:
        if (const char c = unitLetter(text, end); c == 'k' || c == 'K')
            value *= 1000.0;
        break;
    case unitTime:
        // Only a lower-case m: "M" would be mega, not milli.
        if (unitLetter(text, end) == 'm')
            value /= 1000.0;
        break;
    default:
        break;
    }
    // Written out rather than std::clamp, which is undefined for min > max.
    if (value < spec.min)
        value = spec.min;
    if (value > spec.max)
        value = spec.max;
    return ParamValue(value);
}

std::optional<ParamValue> parseOption(const ListSpec& spec, const std::string& text)
{
    for (const auto& [stored, label] : spec.options)
        if (label == text)
            return ParamValue(stored);
    return std::nullopt;
}

std::optional<ParamValue> parseToggle(const std::string& text)
{
    if (text == "On" || text == "on" || text == "ON" || text == "1")
        return ParamValue(true);
    if (text == "Off" || text == "off" || text == "OFF" || text == "0")
        return ParamValue(false);
    return std::nullopt;
}
} // namespace

double normalizeParamValue(const ParamDescriptor& descriptor, const ParamValue* value)
{
    if (value == nullptr)
        return 0.0;
    if (const auto* spec = std::get_if<NumberSpec>(&descriptor.spec))
    {
        const auto* number = std::get_if<double>(value);
        return number != nullptr ? positionOfNumber(*spec, *number) : 0.0;
    }
    if (const auto* spec = std::get_if<ListSpec>(&descriptor.spec))
    {
        const auto* text = std::get_if<std::string>(value);
        const std::size_t count = spec->options.size();
        if (text == nullptr || count <= 1)
            return 0.0;
        const std::size_t index = findOption(*spec, *text);
        return index < count ? static_cast<double>(index) / static_cast<double>(count - 1) : 0.0;
    }
    const auto* flag = std::get_if<bool>(value);
    return flag != nullptr && *flag ? 1.0 : 0.0;
}

ParamValue denormalizeParamValue(const ParamDescriptor& descriptor, double position)
{
    if (const auto* spec = std::get_if<NumberSpec>(&descriptor.spec))
        return numberAtPosition(*spec, position);
    if (const auto* spec = std::get_if<ListSpec>(&descriptor.spec))
        return optionAtPosition(*spec, position);
    return position > 0.5;
}

std::string formatParamValue(const ParamDescriptor& descriptor, const ParamValue* value, bool withUnit)
{
    if (value == nullptr)
        return "?";
    if (const auto* spec = std::get_if<NumberSpec>(&descriptor.spec))
    {
        const auto* number = std::get_if<double>(value);
        return number != nullptr ? formatNumber(*spec, *number, withUnit) : "?";
    }
    if (const auto* spec = std::get_if<ListSpec>(&descriptor.spec))
    {
        const auto* text = std::get_if<std::string>(value);
        if (text == nullptr)
            return "?";
        const std::size_t index = findOption(*spec, *text);
        return index < spec->options.size() ? spec->options[index].second : "?";
    }
    const auto* flag = std::get_if<bool>(value);
    if (flag == nullptr)
        return "?";
    return *flag ? "On" : "Off";
}

std::optional<ParamValue> parseParamValue(const ParamDescriptor& descriptor, const std::string& text)
{
    if (const auto* spec = std::get_if<NumberSpec>(&descriptor.spec))
        return parseNumber(*spec, text);
    if (const auto* spec = std::get_if<ListSpec>(&descriptor.spec))
        return parseOption(*spec, text);
    return parseToggle(text);
}

} // namespace dsp

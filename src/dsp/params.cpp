/*
 * Reads plain numbers, flags and texts out of parameter values, and converts between channel
 * positions and their stored text. The three readers work alike: a null pointer quietly gives the
 * zero value, the expected alternative is unpacked, and another alternative goes through a shared
 * warning before giving the zero value. Channel lists store decimal indices, which the integer
 * parser can turn back into numbers. No state is kept between calls.
 */
#include "dsp/params.h"

#include "core/logging.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace dsp
{
namespace
{
const char* kindName(std::size_t index)
{
    // Must follow the order of ParamValue's alternatives, since the variant's index picks the
    // name.
    static constexpr const char* names[] = {"double", "bool", "string", "ItemRevisionReference", "BlobReference",
                                            "ValueList"};
    return index < std::size(names) ? names[index] : "unknown";
}

void warnWrongKind(const std::string& id, const ParamValue& value, const char* expected)
{
    LOG_WARNING("Parameter " << id << " expects " << expected << ", got " << kindName(value.index())
                             << "; using the zero value");
}
} // namespace

std::vector<std::pair<std::string, std::string>> makeChannelList(const std::vector<std::string>& names)
{
    std::vector<std::pair<std::string, std::string>> list;
    list.reserve(names.size());
    // The stored value is the position, so reordering names changes which channel a stored choice
    // selects.
    for (std::size_t i = 0; i < names.size(); ++i)
        list.emplace_back(std::to_string(i), names[i]);
    return list;
}

long parseLeadingInt(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // Takes one sign at most: "+-5" stops at the '-' and gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long value = 0;
    constexpr long limit = std::numeric_limits<long>::max();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    {
        const int digit = text[i] - '0';
        // Tested before multiplying, as signed overflow is undefined. With a limit of 2147483647
        // and value 214748364, digit 7 passes but 8 saturates; after a minus sign that gives
        // exactly -2147483648.
        if (value > (limit - digit) / 10)
            return negative ? std::numeric_limits<long>::min() : limit;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

double numberParam(const std::string& id, const ParamValue* value)
{
    if (value == nullptr)
        return 0.0;
    if (const auto* number = std::get_if<double>(value))
    {
        // NaN and infinities have the right type, so they need their own check and message.
        if (std::isfinite(*number))
            return *number;
        LOG_WARNING("Parameter " << id << " is not a finite number; using the zero value");
        return 0.0;
    }
    warnWrongKind(id, *value, "a number");
    return 0.0;
}

bool boolParam(const std::string& id, const ParamValue* value)
{
    if (value == nullptr)
        return false;
    if (const auto* flag = std::get_if<bool>(value))
        return *flag;
    warnWrongKind(id, *value, "a toggle");
    return false;
}

std::string textParam(const std::string& id, const ParamValue* value)
{
    if (value == nullptr)
        return {};
    if (const auto* text = std::get_if<std::string>(value))
        return *text;
    warnWrongKind(id, *value, "a text");
    return {};
}

} // namespace dsp

#include "core/json.h"

#include <cmath>
#include <limits>

namespace qdx::core
{

const nlohmann::json* findField(const nlohmann::json& j, const char* key)
{
    if (!j.is_object())
        return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

const nlohmann::json& requiredField(const nlohmann::json& j, const char* key)
{
    if (const nlohmann::json* field = findField(j, key))
        return *field;
    throw std::runtime_error(std::string("Missing field: ") + key);
}

const nlohmann::json* optionalField(const nlohmann::json& j, const char* key)
{
    const nlohmann::json* field = findField(j, key);
    return field != nullptr && !field->is_null() ? field : nullptr;
}

void throwNumberOutOfRange()
{
    throw std::runtime_error("Number out of range");
}

void throwBooleanIsNoNumber(const nlohmann::json& value)
{
    throw nlohmann::json::type_error::create(302, "type must be number, but is boolean", &value);
}

void throwInvalidEnumValue()
{
    throw std::runtime_error("Invalid enum value");
}

nlohmann::json parseDocument(std::string_view text, const char* document)
{
    // The callback sees the depth of each value as the parser reaches it, so
    // a deep document fails at its first level too many, having built little.
    const auto bounded = [document](int depth, nlohmann::json::parse_event_t event, nlohmann::json&)
    {
        using Event = nlohmann::json::parse_event_t;
        const bool opens = event == Event::array_start || event == Event::object_start;
        if (opens && depth >= static_cast<int>(maxDocumentDepth))
            throw std::runtime_error(std::string(document) + " nested more than " +
                                     std::to_string(maxDocumentDepth) + " levels deep");
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), bounded);
}

std::string excerpt(const nlohmann::json& value)
{
    constexpr std::size_t textBytes = 40;
    const auto count = [](std::size_t n, const char* what)
    { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
    if (value.is_array())
        return "an array of " + count(value.size(), "value");
    if (value.is_object())
        return "an object of " + count(value.size(), "member");
    if (value.is_binary())
        return "binary data of " + count(value.get_binary().size(), "byte");
    if (!value.is_string())
        return value.dump();
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= textBytes)
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Cut before a character that the limit would split.
    std::size_t cut = textBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return nlohmann::json(text.substr(0, cut)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "...";
}

void throwSchemaVersionMismatch(const char* document, std::int32_t expected, const std::string& got)
{
    throw std::runtime_error(std::string(document) + " schema version mismatch: Expected " +
                             std::to_string(expected) + ", got " + got);
}

std::int32_t readSchemaVersion(const nlohmann::json& value, const char* document, std::int32_t expected)
{
    if (!value.is_number())
        return value.get<std::int32_t>(); // a flag, or the type error
    constexpr auto lowest = std::numeric_limits<std::int32_t>::lowest();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_float())
    {
        const double truncated = std::trunc(value.get<double>());
        if (truncated >= lowest && truncated <= highest)
            return static_cast<std::int32_t>(truncated);
    }
    else if (value.is_number_unsigned())
    {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(highest))
            return static_cast<std::int32_t>(value.get<std::uint64_t>());
    }
    else if (const auto number = value.get<std::int64_t>(); number >= lowest && number <= highest)
    {
        return static_cast<std::int32_t>(number);
    }
    throwSchemaVersionMismatch(document, expected, value.dump());
}

} // namespace qdx::core

#pragma once

// Field readers shared by every JSON document and record.

#include "core/dateTime.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qdx::core
{

// The value under key; null when absent or when j is not an object.
const nlohmann::json* findField(const nlohmann::json& j, const char* key);

// The value under key; "Missing field: <key>" when absent.
const nlohmann::json& requiredField(const nlohmann::json& j, const char* key);

// The value under key; null when absent or JSON null (both mean "no value").
const nlohmann::json* optionalField(const nlohmann::json& j, const char* key);

// "Number out of range": a value that no field of the target type can hold.
[[noreturn]] void throwNumberOutOfRange();

// The JSON library's type error (302) for a boolean where a number belongs.
[[noreturn]] void throwBooleanIsNoNumber(const nlohmann::json& value);

// One field's JSON value as T, by the rules every backend record follows:
//  - bool: true or false, nothing else; a boolean is no number either;
//  - integers: any number whose whole part the type holds, a fraction being
//    truncated; anything else is refused with "Number out of range" (a cast
//    would wrap 2^32 + 2 to 2, or be undefined for a floating value);
//  - float and double: any number; a value beyond float's range is refused
//    with "Number out of range" for a float;
//  - DateTime: the ISO text of dateTime.h, else "DateTime parse failed";
//  - anything else (text, identifiers, enumerations, records, vectors) through
//    the JSON library's conversion and the type's own from_json.
// Wrong JSON types fail with the JSON library's type error (302).
template <typename T> T readFieldValue(const nlohmann::json& value)
{
    if constexpr (std::is_same_v<T, bool>)
    {
        return value.get<bool>();
    }
    else if constexpr (std::is_integral_v<T>)
    {
        static_assert(sizeof(T) <= 4 || std::is_same_v<T, std::int64_t>, "no reading rule for this integer");
        if (value.is_boolean())
            throwBooleanIsNoNumber(value);
        if (value.is_number_unsigned())
        {
            if (!std::in_range<T>(value.get<std::uint64_t>()))
                throwNumberOutOfRange();
            return static_cast<T>(value.get<std::uint64_t>());
        }
        if (value.is_number_integer())
        {
            if (!std::in_range<T>(value.get<std::int64_t>()))
                throwNumberOutOfRange();
            return static_cast<T>(value.get<std::int64_t>());
        }
        if (value.is_number_float())
        {
            // Every 32-bit limit is exact in a double; for 64 bits the upper
            // limit 2^63 is exact and itself out of range.
            const double truncated = std::trunc(value.get<double>());
            const auto lowest = static_cast<double>(std::numeric_limits<T>::lowest());
            const double pastHighest = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
            if (!(truncated >= lowest && truncated < pastHighest))
                throwNumberOutOfRange();
            return static_cast<T>(truncated);
        }
        return value.get<T>(); // the library's type error: not a number
    }
    else if constexpr (std::is_floating_point_v<T>)
    {
        if (value.is_boolean())
            throwBooleanIsNoNumber(value);
        if (std::is_same_v<T, float> && value.is_number_float())
        {
            const double number = value.get<double>();
            if (std::abs(number) > static_cast<double>(std::numeric_limits<float>::max()))
                throwNumberOutOfRange();
            return static_cast<T>(number);
        }
        return value.get<T>();
    }
    else if constexpr (std::is_same_v<T, DateTime>)
    {
        return parseDateTime(value.get<std::string>());
    }
    else
    {
        return value.get<T>();
    }
}

// The value under key converted by readFieldValue; "Missing field: <key>" when
// absent (a value that is not an object has no keys). A null is not absent: it
// fails in the conversion.
template <typename T> T getRequiredField(const nlohmann::json& object, const std::string& key)
{
    return readFieldValue<T>(requiredField(object, key.c_str()));
}

// Empty when the key is absent or holds null; otherwise as getRequiredField.
template <typename T> std::optional<T> getOptionalField(const nlohmann::json& object, const std::string& key)
{
    if (const nlohmann::json* value = optionalField(object, key.c_str()))
        return readFieldValue<T>(*value);
    return std::nullopt;
}

// Enumerations travel as their enumerator's name. Each has one table of
// (value, name) pairs; names are matched exactly, in table order.
template <typename E, std::size_t N> using EnumNames = std::pair<E, const char*>[N];

// "Invalid enum value": a value outside its table, or a JSON value that is not
// one of the table's names (another case, a number, null).
[[noreturn]] void throwInvalidEnumValue();

// The name of value, or nullptr when it is not in the table.
template <typename E, std::size_t N> const char* enumName(const EnumNames<E, N>& names, E value)
{
    for (const auto& [entry, name] : names)
        if (entry == value)
            return name;
    return nullptr;
}

// The value named text, or empty.
template <typename E, std::size_t N>
std::optional<E> enumFromName(const EnumNames<E, N>& names, std::string_view text)
{
    for (const auto& [entry, name] : names)
        if (text == name)
            return entry;
    return std::nullopt;
}

template <typename E, std::size_t N> void writeEnum(nlohmann::json& j, const EnumNames<E, N>& names, E value)
{
    const char* name = enumName(names, value);
    if (name == nullptr)
        throwInvalidEnumValue();
    j = name;
}

template <typename E, std::size_t N> E readEnum(const nlohmann::json& j, const EnumNames<E, N>& names)
{
    if (!j.is_string())
        throwInvalidEnumValue();
    const auto value = enumFromName(names, j.get_ref<const std::string&>());
    if (!value)
        throwInvalidEnumValue();
    return *value;
}

// Nesting deeper than this in a document from outside is refused: no document
// of ours comes near it, and code that walks a value recursively (printing,
// copying, comparing) then stays far from the end of the stack.
inline constexpr std::size_t maxDocumentDepth = 256;

// Parses a document that came from outside. The JSON library's parse errors
// pass through; a value nested deeper than maxDocumentDepth fails with
// "<document> nested more than 256 levels deep".
nlohmann::json parseDocument(std::string_view text, const char* document);

// A short, flat excerpt of a value for a message: a number, flag or null as
// JSON, text quoted and cut to about 40 bytes, an array or object only by its
// size ("an array of 3 values"). Never walks into the value.
std::string excerpt(const nlohmann::json& value);

// "<document> schema version mismatch: Expected <expected>, got <got>".
[[noreturn]] void throwSchemaVersionMismatch(const char* document, std::int32_t expected,
                                             const std::string& got);

// A stored document's "schemaVersion" as the JSON library's integer conversion
// reads it (fractions truncated, a flag as 0 or 1, null or any other type the
// library's type error). That conversion would wrap numbers beyond 32 bits
// (4294967298 would pass as 2), so those are reported as the mismatch they are.
std::int32_t readSchemaVersion(const nlohmann::json& value, const char* document, std::int32_t expected);

} // namespace qdx::core

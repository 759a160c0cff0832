#pragma once

// The one rule of the saved UI states' readers: every key is required.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace ui
{

// The value under `key`; "Missing field: <key>" when there is none (also when
// `saved` is not an object).
inline const nlohmann::json& requiredField(const nlohmann::json& saved, const char* key)
{
    if (!saved.is_object())
        throw std::runtime_error(std::string("Missing field: ") + key);
    const auto found = saved.find(key);
    if (found == saved.end())
        throw std::runtime_error(std::string("Missing field: ") + key);
    return *found;
}

// An integer within [0, highest]; "Invalid enum value" for any other number
// or a fraction, the JSON library's type error for anything but a number.
inline std::int32_t enumNumber(const nlohmann::json& value, std::int32_t highest)
{
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, "type must be number, but is " + std::string(value.type_name()), &value);
    if (value.is_number_float() ||
        (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0))
        throw std::runtime_error("Invalid enum value");
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(highest))
        throw std::runtime_error("Invalid enum value");
    return static_cast<std::int32_t>(number);
}

} // namespace ui

#pragma once

// Field readers shared by every JSON document and record.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace qdx::core
{

// The value under key converted to T; "Missing field: <key>" when absent, the
// JSON library's type error when it has another JSON type.
template <typename T> T getRequiredField(const nlohmann::json& object, const std::string& key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw std::runtime_error("Missing field: " + key);
    return it->get<T>();
}

} // namespace qdx::core

namespace qdx::core
{

// The value under key; null when absent or when j is not an object.
const nlohmann::json* findField(const nlohmann::json& j, const char* key);

// The value under key; "Missing field: <key>" when absent.
const nlohmann::json& requiredField(const nlohmann::json& j, const char* key);

// The value under key; null when absent or JSON null (both mean "no value").
const nlohmann::json* optionalField(const nlohmann::json& j, const char* key);

// "<document> schema version mismatch: Expected <expected>, got <got>".
[[noreturn]] void throwSchemaVersionMismatch(const char* document, std::int32_t expected,
                                             const std::string& got);

// A stored document's "schemaVersion" as the JSON library's integer conversion
// reads it (fractions truncated, a flag as 0 or 1, null or any other type the
// library's type error). That conversion would wrap numbers beyond 32 bits
// (4294967298 would pass as 2), so those are reported as the mismatch they are.
std::int32_t readSchemaVersion(const nlohmann::json& value, const char* document, std::int32_t expected);

} // namespace qdx::core

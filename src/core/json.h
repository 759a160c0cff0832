#pragma once

// Field readers shared by every JSON document and record.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace qdx::core
{

// The value under key converted to T; "Missing field: <key>" when absent, the
// JSON library's type error when it has another JSON type.
template <typename T>
T getRequiredField(const nlohmann::json& object, const std::string& key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw std::runtime_error("Missing field: " + key);
    return it->get<T>();
}

} // namespace qdx::core

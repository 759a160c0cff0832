#pragma once

// The named parameters of the "Cat" architectures: the keys of the document's
// "parametric" object, which become extra model inputs in sorted order.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace NAMCore
{

// The keys of parametric sorted by text (byte order). JSON null and an empty
// array name none; any other value that is not an object raises the JSON
// library's invalid-iterator error 207 ("cannot use key() for non-object
// iterators").
std::vector<std::string> parametricKeys(const nlohmann::json& parametric);

} // namespace NAMCore

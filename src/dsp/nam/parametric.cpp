#include "dsp/nam/parametric.h"

#include <algorithm>

namespace NAMCore
{

std::vector<std::string> parametricKeys(const nlohmann::json& parametric)
{
    std::vector<std::string> keys;
    // key() on anything but an object's iterator raises the library's error;
    // null and an empty array have no element to ask.
    for (auto it = parametric.begin(); it != parametric.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace NAMCore

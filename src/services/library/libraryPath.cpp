#include "services/library/libraryPath.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using nlohmann::json;

namespace
{

// Casting a number outside the target's range would wrap (integers) or be
// undefined (floating point), so such values are refused.
template <typename T> T readUnsigned(const json& j)
{
    if (!j.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(), &j);
    constexpr auto highest = std::numeric_limits<T>::max();
    if (j.is_number_unsigned())
    {
        if (j.get<std::uint64_t>() <= highest)
            return static_cast<T>(j.get<std::uint64_t>());
    }
    else if (j.is_number_integer())
    {
        const auto value = j.get<std::int64_t>();
        if (value >= 0 && static_cast<std::uint64_t>(value) <= highest)
            return static_cast<T>(value);
    }
    else
    {
        // 2^64 is exact as a double; the largest 64-bit value is not.
        const double truncated = std::trunc(j.get<double>());
        if (truncated >= 0.0 && truncated < std::ldexp(1.0, std::numeric_limits<T>::digits))
            return static_cast<T>(truncated);
    }
    throw std::runtime_error("Number out of range");
}

} // namespace

void to_json(json& j, const Dot& dot)
{
    j = json::array({dot.replicaIndex, dot.counter});
}

void from_json(const json& j, Dot& dot)
{
    if (!j.is_array())
        throw json::type_error::create(302, std::string("type must be array, but is ") + j.type_name(), &j);
    if (j.size() != 2)
        throw std::runtime_error("Invalid pair size");
    const Dot read{readUnsigned<std::uint32_t>(j[0]), readUnsigned<std::uint64_t>(j[1])};
    dot = read;
}

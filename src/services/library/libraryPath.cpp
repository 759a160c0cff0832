/*
 * Reads JSON numbers into unsigned integers without a silent wrap, choosing the range test by how
 * the JSON library holds the number, and builds the two-number array form of a Dot on that.
 */
#include "services/library/libraryPath.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using nlohmann::json;

std::uint64_t readUnsignedNumber(const json& j, std::uint64_t highest)
{
    if (!j.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(), &j);
    if (j.is_number_unsigned())
    {
        if (j.get<std::uint64_t>() <= highest)
            return j.get<std::uint64_t>();
    }
    else if (j.is_number_integer())
    {
        const auto value = j.get<std::int64_t>();
        if (value >= 0 && static_cast<std::uint64_t>(value) <= highest)
            return static_cast<std::uint64_t>(value);
    }
    else
    {
        // 2^64 is exact as a double; the largest 64-bit value is not.
        const double truncated = std::trunc(j.get<double>());
        // The range is tested on the double, before the cast: 3.9 becomes 3, -0.5 truncates to
        // negative zero and passes as 0, and a NaN fails the first comparison.
        if (truncated >= 0.0 && truncated < std::ldexp(1.0, 64) &&
            static_cast<std::uint64_t>(truncated) <= highest)
            return static_cast<std::uint64_t>(truncated);
    }
    throw std::runtime_error("Number out of range");
}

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
    const Dot read{
        static_cast<std::uint32_t>(readUnsignedNumber(j[0], std::numeric_limits<std::uint32_t>::max())),
        readUnsignedNumber(j[1], std::numeric_limits<std::uint64_t>::max())};
    // Assigned only once both numbers have passed, so a failed read leaves dot as it was.
    dot = read;
}

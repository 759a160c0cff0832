#pragma once

// Where an entry lies in a user's library: the keys of the folder entries from
// the user's root folder down to it. Each key is a dot of the folder contents'
// replicated merge: the replica that made the entry and that replica's counter.

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <vector>

struct Dot
{
    std::uint32_t replicaIndex = 0;
    std::uint64_t counter = 0;

    friend auto operator<=>(const Dot&, const Dot&) = default;
};

// One folder entry per level, root first.
using LibraryPath = std::vector<Dot>;

// [replicaIndex, counter]. Reading requires exactly two entries ("Invalid pair
// size"), each a non-negative number that fits its field ("Number out of
// range"; a fraction is truncated); anything but a number is the JSON
// library's type error. A LibraryPath is an array of such pairs.
void to_json(nlohmann::json& j, const Dot& dot);
void from_json(const nlohmann::json& j, Dot& dot);

// The one rule for a counter or index read from a library document: a
// non-negative number whose whole part is at most highest, a fraction being
// truncated; any other number fails with "Number out of range" (a cast would
// wrap or be undefined), anything but a number with the JSON library's type
// error.
std::uint64_t readUnsignedNumber(const nlohmann::json& j, std::uint64_t highest);

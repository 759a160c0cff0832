#pragma once

// The identity of a child among its siblings. A text-constant key compares by
// the address of its text (one pointer comparison per render), so a key built
// at run time must be given as a std::string, which compares by characters. An
// int key n and the ordinal AutoAssignedID n are different keys, although both
// read as the same text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

// The ordinal that the reconciler gives an unkeyed child among its unkeyed siblings.
struct AutoAssignedID
{
    std::int32_t index = 0;
    friend bool operator==(const AutoAssignedID&, const AutoAssignedID&) = default;
};

template <> struct std::hash<AutoAssignedID>
{
    std::size_t operator()(const AutoAssignedID& id) const { return std::hash<std::int32_t>()(id.index); }
};

// Alternatives in this order: none, text constant, int, string, ordinal. The
// standard equality and hash of the variant are the key's: same alternative,
// then pointer identity for text constants (a null text pointer included),
// characters for strings, numbers for int and ordinal.
using ComponentKey = std::variant<std::monostate, const char*, std::int32_t, std::string, AutoAssignedID>;

// "" for none (and for a null text pointer), the text of a text or string key,
// the decimal number of an int or ordinal. Names children in saved state.
std::string keyToString(const ComponentKey& key);

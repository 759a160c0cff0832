#pragma once

// 128-bit identifiers of items, revisions, slots, block instances and block
// types, with their canonical text form, and a generator of time-ordered
// version-7 identifiers.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qdx::core
{

class UUID
{
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& b) : bytes(b) {}

    // 36 lower-case hexadecimal characters, hyphens after digits 8, 12, 16 and 20.
    std::string toString() const;

    // Set means not nil.
    constexpr bool isSet() const
    {
        for (auto b : bytes)
            if (b != 0)
                return true;
        return false;
    }
    constexpr explicit operator bool() const { return isSet(); }

    const Bytes& data() const { return bytes; }

    // Byte-wise unsigned order, the order of the text forms.
    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes{};
};

namespace detail
{
constexpr int uuidHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Only the canonical lower-case form is accepted in source, so that a
    // constant reads exactly as it is stored.
    throw "not a lower-case hexadecimal digit";
}
} // namespace detail

// An identifier written in the program's source, in canonical text form,
// checked while compiling: a malformed constant does not build.
consteval UUID uuidLiteral(const char (&text)[37])
{
    UUID::Bytes bytes{};
    std::size_t byteIndex = 0;
    for (int i = 0; i < 36; i += 2)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (text[i] != '-')
                throw "hyphen expected";
            ++i;
        }
        bytes[byteIndex++] =
            static_cast<std::uint8_t>(detail::uuidHexDigit(text[i]) * 16 + detail::uuidHexDigit(text[i + 1]));
    }
    return UUID(bytes);
}

// The identifier written in text, or nil when the first 36 characters are not a
// valid identifier (case-insensitive; characters after the 36th are ignored).
UUID parseUUID(const char* text);
UUID parseUUID(const std::string& text);

// 64-bit FNV-1a of bytes 0..7 xor FNV-1a of bytes 8..15.
std::uint64_t hashUUID(const UUID& id);

void to_json(nlohmann::json& j, const UUID& id);
// Reads JSON text; malformed text gives nil, a non-string the JSON type error.
void from_json(const nlohmann::json& j, UUID& id);

// Time-ordered version-7 identifiers: 48-bit Unix milliseconds, a 42-bit
// counter that starts at a random point each new millisecond, 32 random bits.
class UUIDv7Generator
{
public:
    using Clock = std::function<std::uint64_t()>; // milliseconds since 1970-01-01 UTC

    UUIDv7Generator();
    // For tests: a fixed clock and seed make identifiers reproducible.
    UUIDv7Generator(Clock clock, std::uint32_t seed);

    UUID generate();

    // Test access to the counter (low 42 bits used).
    void setCounterForTesting(std::uint64_t value);

private:
    std::uint64_t draw();

    std::mt19937 engine;
    std::mutex mutex;
    std::uint64_t lastMs = 0;
    std::uint64_t counter = 0;
    Clock clock;
};

} // namespace qdx::core

template <>
struct std::hash<qdx::core::UUID>
{
    std::size_t operator()(const qdx::core::UUID& id) const noexcept
    {
        return static_cast<std::size_t>(qdx::core::hashUUID(id));
    }
};

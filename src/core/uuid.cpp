/*
 * Converts identifiers between 16 bytes and hyphenated text, hashes them, and generates
 * time-ordered ones. Text and JSON input go through the one character parser, which answers
 * malformed text with the nil identifier instead of throwing. The generator keeps its last
 * millisecond and counter under a mutex, so identifiers from one instance keep rising even when
 * the clock stalls or steps back by less than a minute. Separate instances share no state, so
 * nothing orders their output within a millisecond.
 */
#include "core/uuid.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qdx::core
{
namespace
{
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr bool isHyphenPosition(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
    {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr std::uint64_t counterMask = (std::uint64_t{1} << 42) - 1;
} // namespace

std::string UUID::toString() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

UUID parseUUID(const char* text)
{
    if (text == nullptr)
        return {};
    UUID::Bytes bytes{};
    int byteIndex = 0;
    for (int i = 0; i < 36; ++i)
    {
        const char c = text[i];
        // Stopping at the terminator keeps a short string from being read past its end.
        if (c == '\0')
            return {};
        if (isHyphenPosition(i))
        {
            if (c != '-')
                return {};
            continue;
        }
        const int v = hexValue(c);
        if (v < 0)
            return {};
        // Subtracting the hyphens already passed gives the digit's index, and even digits are
        // upper halves: i = 9 follows one hyphen, so it is digit 8 and starts byte 4.
        const bool upperHalf = ((i - (i > 8) - (i > 13) - (i > 18) - (i > 23)) % 2) == 0;
        if (upperHalf)
            bytes[byteIndex] = static_cast<std::uint8_t>(v << 4);
        else
            bytes[byteIndex++] |= static_cast<std::uint8_t>(v);
    }
    return UUID(bytes);
}

UUID parseUUID(const std::string& text) { return parseUUID(text.c_str()); }

std::uint64_t hashUUID(const UUID& id)
{
    return fnv1a(id.data().data(), 8) ^ fnv1a(id.data().data() + 8, 8);
}

void to_json(nlohmann::json& j, const UUID& id) { j = id.toString(); }

void from_json(const nlohmann::json& j, UUID& id) { id = parseUUID(j.get<std::string>()); }

UUIDv7Generator::UUIDv7Generator()
{
    std::random_device device;
    std::array<std::uint32_t, 8> words{};
    for (auto& w : words)
        w = device();
    std::seed_seq seq(words.begin(), words.end());
    engine.seed(seq);
    clock = [] {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    };
}

UUIDv7Generator::UUIDv7Generator(Clock c, std::uint32_t seed) : engine(seed), clock(std::move(c)) {}

std::uint64_t UUIDv7Generator::draw()
{
    // Two statements fix which engine output becomes the upper half, so a given seed always yields
    // the same identifiers.
    const std::uint64_t upper = engine();
    return (upper << 32) | engine();
}

void UUIDv7Generator::setCounterForTesting(std::uint64_t value)
{
    std::lock_guard guard(mutex);
    counter = value & counterMask;
}

UUID UUIDv7Generator::generate()
{
    std::lock_guard guard(mutex);
    const std::uint64_t now = clock();
    // With lastMs = 100000, a clock at 99000 keeps 100000 and counts on; at 40000 the gap reaches
    // 60000, so time restarts there and order with earlier identifiers is given up.
    if (now > lastMs || lastMs >= now + 60000)
    {
        lastMs = now;
        counter = draw() & counterMask;
    }
    else if (++counter > counterMask)
    {
        // A used-up counter borrows the next millisecond, so lastMs may run ahead of the clock and
        // the new identifier still sorts later.
        ++lastMs;
        counter = draw() & counterMask;
    }
    const auto tail = static_cast<std::uint32_t>(draw());

    UUID::Bytes b{};
    for (int i = 0; i < 6; ++i)
        b[i] = static_cast<std::uint8_t>(lastMs >> (8 * (5 - i)));
    // The 42 counter bits go in highest first, split 4, 8, 6 and 24 around the version and variant
    // bits, so byte order follows the counter.
    b[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0f));
    b[7] = static_cast<std::uint8_t>(counter >> 30);
    b[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3f));
    b[9] = static_cast<std::uint8_t>(counter >> 16);
    b[10] = static_cast<std::uint8_t>(counter >> 8);
    b[11] = static_cast<std::uint8_t>(counter);
    for (int i = 0; i < 4; ++i)
        b[12 + i] = static_cast<std::uint8_t>(tail >> (8 * (3 - i)));
    return UUID(b);
}

} // namespace qdx::core

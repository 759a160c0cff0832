/*
 * Decodes Base64 in one pass: a table built at compile time maps each byte to its 6-bit value or
 * to a skip mark, and an accumulator gives out a byte whenever it holds eight bits.
 */
#include "core/base64.h"

#include <array>

namespace qdx::core
{

namespace
{

constexpr std::int8_t notInAlphabet = -1;

constexpr std::array<std::int8_t, 256> makeDecodeTable()
{
    std::array<std::int8_t, 256> table{};
    table.fill(notInAlphabet);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

} // namespace

std::vector<std::uint8_t> decodeBase64(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    // Enough for any input: three characters beyond the last full group hold 18 bits, so two more
    // bytes.
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t accumulated = 0; // never holds more than 14 bits
    int bitCount = 0;
    for (const char c : text)
    {
        const std::int8_t value = decodeTable[static_cast<unsigned char>(c)];
        if (value == notInAlphabet)
            continue;
        // For "TQ==" the values 19 and 16 make 1232 in 12 bits; shifting by 4 gives the byte 77,
        // and the last 4 bits are dropped.
        accumulated = (accumulated << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8)
        {
            bitCount -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulated >> bitCount));
            accumulated &= (1u << bitCount) - 1;
        }
    }
    return bytes;
}

} // namespace qdx::core

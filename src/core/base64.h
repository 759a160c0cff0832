#pragma once

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), the form in which the
// backend sends blob signatures.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qdx::core
{

// Lenient on purpose, so that padding, line breaks and stray characters from
// whatever wrapped the text never lose a signature: every character outside
// the alphabet ("=" included) is skipped, each complete 8 bits of the 6-bit
// groups give one byte and the bits left over at the end are dropped. Never
// fails; a wrong text gives wrong bytes, which the signature check refuses.
std::vector<std::uint8_t> decodeBase64(std::string_view text);

} // namespace qdx::core

#pragma once

// SHA-256 (FIPS 180-4): the content hash that names every blob and the digest
// that blob signatures are made over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qdx::core
{

using Sha256Digest = std::array<std::uint8_t, 32>;

// The running state of one hash. Feed it any number of byte ranges of any
// length, then call finish once; after finish the context starts over, ready
// for a new message.
class Sha256Context
{
public:
    Sha256Context();

    void update(const void* data, std::size_t numBytes);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }

    Sha256Digest finish();

private:
    std::array<std::uint32_t, 8> h;
    std::array<std::uint8_t, 64> block{};
    std::uint64_t bitLength = 0;
    std::uint8_t fill = 0;
};

Sha256Digest sha256(const void* data, std::size_t numBytes);

// True for exactly 64 lower-case hexadecimal characters: the only text form of
// a content hash that names a blob (and so a file name) anywhere.
bool isValidContentHash(std::string_view text);

namespace detail
{
// Compresses `count` whole 64-byte blocks into the eight state words. The
// context uses the fastest one the processor runs, chosen once; both are
// here so that tests can hold them against each other.
using Sha256BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
Sha256BlockFunction portableSha256Blocks() noexcept;
// The one on the processor's SHA extensions (SHA-NI with SSE4.1), or null
// when the processor lacks them.
Sha256BlockFunction shaExtensionSha256Blocks() noexcept;
} // namespace detail
inline Sha256Digest sha256(std::span<const std::uint8_t> bytes)
{
    return sha256(bytes.data(), bytes.size());
}

} // namespace qdx::core

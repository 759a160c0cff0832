#pragma once

// SHA-256 (FIPS 180-4): the content hash that names every blob and the digest
// that blob signatures are made over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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
    void compress(const std::uint8_t* chunk);

    std::array<std::uint32_t, 8> h;
    std::array<std::uint8_t, 64> block{};
    std::uint64_t bitLength = 0;
    std::uint8_t fill = 0;
};

Sha256Digest sha256(const void* data, std::size_t numBytes);
inline Sha256Digest sha256(std::span<const std::uint8_t> bytes)
{
    return sha256(bytes.data(), bytes.size());
}

} // namespace qdx::core

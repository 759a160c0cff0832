#pragma once

// RSA signature checks of downloaded blobs: 2048-bit RSA with PKCS#1 v1.5
// padding over a SHA-256 digest. A check is two steps, as the blob store makes
// it: rsaPublicKeyOperation into a 256-byte buffer and, only when that
// succeeds, checkPkcs1Sha256Encoding of the buffer against the digest the
// caller computed. The signature is valid when both return true.

#include "core/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qdx::core
{

constexpr std::size_t rsaSignatureSize = 256;

// A 2048-bit RSA public key; both numbers are stored least significant byte
// first, the exponent zero-padded to 256 bytes.
struct RsaPublicKey
{
    std::array<std::uint8_t, rsaSignatureSize> modulus{};
    std::array<std::uint8_t, rsaSignatureSize> exponent{};
};

// The key built into the program. Its private half stays with the service that
// signs blobs.
const RsaPublicKey& builtInPublicKey();

// signature: big-endian bytes. Returns false, leaving encodedMessage untouched,
// unless there are exactly 256 bytes whose value is below the modulus;
// otherwise writes signature^exponent mod modulus big-endian and returns true.
bool rsaPublicKeyOperation(std::span<const std::uint8_t> signature,
                           std::span<std::uint8_t, rsaSignatureSize> encodedMessage);
bool rsaPublicKeyOperation(const RsaPublicKey& key, std::span<const std::uint8_t> signature,
                           std::span<std::uint8_t, rsaSignatureSize> encodedMessage);

// True only when the whole message is 00 01 FF..FF 00, the DER DigestInfo
// prefix of SHA-256 and exactly expectedDigest (EMSA-PKCS1-v1_5, RFC 8017),
// with at least eight FF bytes.
bool checkPkcs1Sha256Encoding(std::span<const std::uint8_t> encodedMessage,
                              const Sha256Digest& expectedDigest);

} // namespace qdx::core

#include "core/sha256.h"

#include <algorithm>
#include <cstring>

namespace qdx::core
{
namespace
{
constexpr std::array<std::uint32_t, 8> initialHash = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

std::uint32_t loadBigEndian(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
} // namespace

Sha256Context::Sha256Context() : h(initialHash) {}

void Sha256Context::update(const void* data, std::size_t numBytes)
{
    if (numBytes == 0)
        return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    bitLength += std::uint64_t(numBytes) * 8;

    // Top up a partly filled block first; whole blocks are then compressed
    // straight from the input, which gives the same result as buffering them.
    if (fill > 0)
    {
        const std::size_t take = std::min<std::size_t>(numBytes, 64 - fill);
        std::memcpy(block.data() + fill, in, take);
        fill = static_cast<std::uint8_t>(fill + take);
        in += take;
        numBytes -= take;
        if (fill < 64)
            return;
        compress(block.data());
        fill = 0;
    }

    for (; numBytes >= 64; numBytes -= 64, in += 64)
        compress(in);

    if (numBytes > 0)
    {
        std::memcpy(block.data(), in, numBytes);
        fill = static_cast<std::uint8_t>(numBytes);
    }
}

Sha256Digest Sha256Context::finish()
{
    const std::uint64_t messageBits = bitLength;

    block[fill++] = 0x80;
    if (fill > 56)
    {
        std::memset(block.data() + fill, 0, 64 - fill);
        compress(block.data());
        fill = 0;
    }
    std::memset(block.data() + fill, 0, 56 - fill);
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<std::uint8_t>(messageBits >> (56 - 8 * i));
    compress(block.data());

    Sha256Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));

    *this = Sha256Context();
    return digest;
}

void Sha256Context::compress(const std::uint8_t* chunk)
{
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = loadBigEndian(chunk + 4 * t);
    for (int t = 16; t < 64; ++t)
    {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t)
    {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = hh + s1 + ch + roundConstants[t] + w[t];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

Sha256Digest sha256(const void* data, std::size_t numBytes)
{
    Sha256Context context;
    context.update(data, numBytes);
    return context.finish();
}

} // namespace qdx::core

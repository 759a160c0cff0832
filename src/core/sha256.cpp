/*
 * Computes SHA-256 digests of messages that arrive in pieces. Sha256Context::update compresses
 * whole blocks straight from the input and holds a remainder of under 64 bytes in block, with its
 * length in fill; finish pads that remainder, compresses it and writes out the state. Compression
 * goes through a function pointer picked on first use: the processor's SHA instructions where
 * cpuid reports them, else plain C++. Both functions take and leave the state as eight words in
 * the same order, so they are interchangeable between blocks.
 */
#include "core/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Left undefined on other processors, where the #if tests below read it as 0 and the intrinsics
// are not compiled.
#define QDX_SHA256_X86 1
#endif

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

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The bits
// pushed out on the right come back on the left: rotr(1, 7) is 0x02000000.
constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

std::uint32_t loadBigEndian(const std::uint8_t* p)
{
    // Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 61 62
    // 63 80 gives 0x61626380. Widening to unsigned first keeps a top byte of 0x80 or more from
    // shifting into the sign bit of an int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
// One block at a time, as FIPS 180-4 writes it.
void portableBlocks(std::uint32_t* h, const std::uint8_t* chunk, std::size_t count)
{
    for (; count > 0; --count, chunk += 64)
    {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = loadBigEndian(chunk + 4 * t);
        // Each later word draws on words 2, 7, 15 and 16 places back, so the schedule has to be
        // filled in ascending order. Sums wrap modulo 2^32, as the algorithm requires.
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
            // The variables shift down by one place, from the last to the first, so that each is
            // copied before it is overwritten. e needs the old d, and a is set last.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the state instead of replacing it chains the blocks: the next block starts
        // from this sum.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

#if QDX_SHA256_X86
// The SHA extensions do two rounds per instruction on the state held as the
// word pairs ABEF and CDGH, and the message schedule in three more. Compiled
// for them alone: the rest of the program stays baseline x86-64.
__attribute__((target("sha,sse4.1"))) void shaExtensionBlocks(std::uint32_t* h, const std::uint8_t* chunk,
                                                              std::size_t count)
{
    // Big-endian words of the message into the lanes.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // h[0..3] = ABCD and h[4..7] = EFGH into ABEF and CDGH (lane 0 last).
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    // Written from lane 0 up, the two shuffles give B A D C and H G F E. The align then joins F E
    // with B A, and the blend joins H G with D C, which is the layout the round instruction
    // expects.
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);

    for (; count > 0; --count, chunk += 64)
    {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i w[4]; // the last sixteen words of the schedule, four to an entry
        for (int group = 0; group < 16; ++group)
        {
            // w is a ring of four entries. At group 4, words still holds W0 to W3 and is about to
            // become W16 to W19; the next entries hold W4 to W7 and W8 to W11, and previous holds
            // W12 to W15.
            __m128i& words = w[group % 4];
            if (group < 4)
            {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16 * group)), byteOrder);
            }
            else
            {
                // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]).
                const __m128i& previous = w[(group + 3) % 4];
                __m128i next = _mm_sha256msg1_epu32(words, w[(group + 1) % 4]);
                // Shifting the pair by one word picks out W[t-7]: for W16 to W19 that is W9 to
                // W12, which straddles two entries.
                next = _mm_add_epi32(next, _mm_alignr_epi8(previous, w[(group + 2) % 4], 4));
                words = _mm_sha256msg2_epu32(next, previous);
            }
            __m128i roundInput = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants.data() + 4 * group)));
            // Each instruction returns the new ABEF, while the old ABEF serves as the new CDGH.
            // The two variables therefore swap roles after the first call and are back in their
            // own after the second, which makes four rounds per group.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, roundInput);
            // The instruction reads only the two low lanes, so the upper two inputs are moved down
            // for the second pair of rounds.
            roundInput = _mm_shuffle_epi32(roundInput, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, roundInput);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Back to ABCD and EFGH.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool processorHasShaExtensions() noexcept
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    // The block function also uses a byte shuffle and an align from SSSE3 and a blend from SSE4.1,
    // so the SHA bit alone is not enough. A leaf that cpuid does not offer counts as no support.
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return sse41 && ssse3 && (ebx & bit_SHA) != 0;
}
#endif

// Chosen once: the hash of every blob goes through here.
detail::Sha256BlockFunction chosenBlocks() noexcept
{
    // A function-local static is initialised once even when several threads arrive together, so
    // every hash uses the same function without a lock of its own.
    static const detail::Sha256BlockFunction chosen = []
    {
        const auto fast = detail::shaExtensionSha256Blocks();
        return fast != nullptr ? fast : detail::portableSha256Blocks();
    }();
    return chosen;
}
} // namespace

namespace detail
{
Sha256BlockFunction portableSha256Blocks() noexcept
{
    return &portableBlocks;
}

Sha256BlockFunction shaExtensionSha256Blocks() noexcept
{
#if QDX_SHA256_X86
    static const bool available = processorHasShaExtensions();
    return available ? &shaExtensionBlocks : nullptr;
#else
    return nullptr;
#endif
}
} // namespace detail

Sha256Context::Sha256Context() : h(initialHash) {}

void Sha256Context::update(const void* data, std::size_t numBytes)
{
    // Leaves before any pointer is used, so an empty range may come with a null pointer.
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
        // The block is still not full, so all the input has been taken in. With fill at 60, an
        // input of 3 ends here at 63, while an input of 10 gives 4 to this block and leaves 6 for
        // the code below.
        if (fill < 64)
            return;
        chosenBlocks()(h.data(), block.data(), 1);
        fill = 0;
    }

    const std::size_t wholeBlocks = numBytes / 64;
    if (wholeBlocks > 0)
    {
        chosenBlocks()(h.data(), in, wholeBlocks);
        in += 64 * wholeBlocks;
        numBytes -= 64 * wholeBlocks;
    }

    if (numBytes > 0)
    {
        // fill is 0 here, because a partly filled block was either completed above or ended the
        // call. The remainder therefore goes at the start of block, and fill stays below 64
        // between calls.
        std::memcpy(block.data(), in, numBytes);
        fill = static_cast<std::uint8_t>(numBytes);
    }
}

Sha256Digest Sha256Context::finish()
{
    const std::uint64_t messageBits = bitLength;

    // There is always room for this byte, since fill is at most 63 between calls.
    block[fill++] = 0x80;
    // The last 8 bytes of the final block are for the length. A remainder of 55 bytes becomes 56
    // with the marker and still fits; one of 56 becomes 57, so this block is padded with zeros and
    // compressed, and the length goes into another.
    if (fill > 56)
    {
        std::memset(block.data() + fill, 0, 64 - fill);
        chosenBlocks()(h.data(), block.data(), 1);
        fill = 0;
    }
    std::memset(block.data() + fill, 0, 56 - fill);
    // The length in bits is stored most significant byte first. For a message of 3 bytes it is 24,
    // so the last byte is 0x18 and the seven before it are 0.
    for (int i = 0; i < 8; ++i)
        block[56 + i] = static_cast<std::uint8_t>(messageBits >> (56 - 8 * i));
    chosenBlocks()(h.data(), block.data(), 1);

    // The digest is copied out, high byte of each word first, before the reset below overwrites h.
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));

    *this = Sha256Context();
    return digest;
}

Sha256Digest sha256(const void* data, std::size_t numBytes)
{
    Sha256Context context;
    context.update(data, numBytes);
    return context.finish();
}

// The length is checked first and nothing is trimmed or converted, so a prefix, a space or a
// capital A to F makes the answer false.
bool isValidContentHash(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace qdx::core

// This file's own: in a unity batch, other sources follow it.
#undef QDX_SHA256_X86

/*
 * Compares the SHA-256 implementation with digests fixed in tables, with the sha256sum program
 * and, for the two block functions, with each other. Messages go in through the one-call sha256 or
 * through a Sha256Context, which takes a series of update calls and gives its digest at finish.
 * Digests are compared as hex text from toHex, so a mismatch prints in readable form. The tests
 * vary how a message is cut up and where it ends within a 64-byte block, since buffering and
 * padding depend on just that.
 */
#include "core/sha256.h"

#include "support/requireTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sha256Test
{
namespace
{
using qdx::core::Sha256Context;
using qdx::core::Sha256Digest;

std::string toHex(const Sha256Digest& digest)
{
    // The high four bits come first: a byte 0xba gives 'b' and then 'a'. Lower case matters,
    // because the text is compared with the literals here and with what sha256sum prints.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : digest)
    {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

std::string hashText(const std::string& text)
{
    return toHex(qdx::core::sha256(text.data(), text.size()));
}

// Byte i is (i * 31 + 7) mod 256; the expected digests below come from Python's hashlib.
std::vector<std::uint8_t> patternBytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    // The cast keeps the low eight bits: i = 9 gives 286, stored as 30. As 31 is odd, 256 bytes
    // pass before the pattern repeats, so neighbouring 64-byte blocks differ.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

const std::string digestOfPattern1000 = "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179";
} // namespace

TEST(Sha256, PublishedTestVectors)
{
    struct Case
    {
        std::string message;
        std::string digest;
    };
    // The 56-byte message just misses fitting one block, as 56 + 1 + 8 = 65. The million bytes
    // make exactly 15625 blocks, so their padding fills a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hashText(c.message), c.digest) << "message length " << c.message.size();
}

// Lengths around the points where the 0x80 byte and the 8-byte length no longer
// fit into the last block, hashed in one piece and one byte at a time.
TEST(Sha256, PaddingBoundaries)
{
    struct Case
    {
        std::size_t length;
        std::string digest;
    };
    // 55 + 1 + 8 = 64 still fits one block and 56 needs a second; 119 and 120 repeat that step one
    // block later. At 64 and 128 the padding takes a block of its own.
    const Case cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {1, "ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879"},
        {55, "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
        {56, "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
        {57, "5b46e502092be01b1100193e089fdda95638c12e19a1d24f308eb2c3d3ae849d"},
        {63, "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
        {64, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
        {65, "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
        {119, "3d610547d68216dedf7435a4fb6260353911f6b3fd3f18805ddb8be285d726fe"},
        {120, "1f80156a804cb7862ad113e8200e9d74499723e7c7854d5f48776d3148e09656"},
        {128, "cc548ca2dec1f6fe4f58b2e27aa9c7521607df1130d140b55a4dad0665302356"},
    };
    for (const auto& c : cases)
    {
        const auto bytes = patternBytes(c.length);
        EXPECT_EQ(toHex(qdx::core::sha256(bytes)), c.digest) << "length " << c.length;

        Sha256Context context;
        for (auto b : bytes)
            context.update(&b, 1);
        EXPECT_EQ(toHex(context.finish()), c.digest) << "length " << c.length << ", bytewise";
    }
}

TEST(Sha256, SplitUpdatesGiveTheSameDigest)
{
    const auto bytes = patternBytes(1000);
    // Each row adds up to 1000. The cuts leave a block partly filled, fill it exactly (63 + 1, 55
    // + 9), pass several blocks at once or pass nothing. The last row needs parentheses: they make
    // 1000 parts of one byte, where braces would make the two parts 1000 and 1.
    const std::vector<std::vector<std::size_t>> splits = {
        {1000},
        {1, 63, 936},
        {0, 1000, 0},
        {63, 1, 64, 872},
        {64, 64, 64, 808},
        {55, 9, 128, 700, 108},
        std::vector<std::size_t>(1000, 1),
    };
    for (const auto& split : splits)
    {
        Sha256Context context;
        std::size_t offset = 0;
        for (auto n : split)
        {
            context.update(bytes.data() + offset, n);
            offset += n;
        }
        ASSERT_EQ(offset, bytes.size());
        EXPECT_EQ(toHex(context.finish()), digestOfPattern1000) << "split into " << split.size() << " parts";
    }
}

TEST(Sha256, ContextStartsOverAfterFinish)
{
    Sha256Context context;
    // These 14 bytes leave a block partly filled, so finish has to clear the buffered bytes and
    // the length as well as the hash state for the second digest to come out right.
    context.update(std::string("something else").data(), 14);
    context.finish();

    const auto bytes = patternBytes(1000);
    context.update(bytes);
    EXPECT_EQ(toHex(context.finish()), digestOfPattern1000);
}

// A 10 MB file read 4096 bytes at a time, the way blobs are hashed, against sha256sum.
TEST(Sha256, LargeFileMatchesSha256sum)
{
    REQUIRE_TOOL(testSupport::haveProgram("sha256sum"), "sha256sum");

    const auto path = std::filesystem::temp_directory_path() /
                      ("gravelume-sha256-" + std::to_string(std::random_device{}()) + ".bin");
    {
        std::mt19937 random(12345);
        std::vector<char> chunk(1 << 20);
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 10; ++i)
        {
            for (auto& c : chunk)
                c = static_cast<char>(random());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        // An odd tail so that the last read is a partial one.
        out.write(chunk.data(), 1234);
        ASSERT_TRUE(out.good());
    }

    Sha256Context context;
    {
        std::ifstream in(path, std::ios::binary);
        char buffer[4096];
        while (in)
        {
            // The last read gets only 1234 bytes and sets the end-of-file state; gcount still
            // reports them, so they are hashed before the loop ends.
            in.read(buffer, sizeof(buffer));
            context.update(buffer, static_cast<std::size_t>(in.gcount()));
        }
    }
    const auto ours = toHex(context.finish());

    std::string expected;
    // If the program cannot be started or prints nothing, expected stays empty and the comparison
    // fails, since ours has 64 characters.
    if (FILE* pipe = popen(("sha256sum '" + path.string() + "'").c_str(), "r"))
    {
        char line[256] = {};
        if (std::fgets(line, sizeof(line), pipe) != nullptr)
            expected = std::string(line).substr(0, 64);
        pclose(pipe);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(ours, expected);
}

// The processor's SHA extensions, where it has them, compress exactly as the
// portable code does: random states, runs of 1 to 40 blocks.
TEST(Sha256, BothBlockFunctionsAgree)
{
    const auto portable = qdx::core::detail::portableSha256Blocks();
    const auto fast = qdx::core::detail::shaExtensionSha256Blocks();
    if (fast == nullptr)
        GTEST_SKIP() << "this processor has no SHA extensions; the other tests cover the portable code";

    std::mt19937 random(7);
    std::vector<std::uint8_t> blocks(40 * 64);
    for (int run = 0; run < 200; ++run)
    {
        std::uint32_t expected[8], actual[8];
        for (int i = 0; i < 8; ++i)
            expected[i] = actual[i] = static_cast<std::uint32_t>(random());
        for (auto& b : blocks)
            b = static_cast<std::uint8_t>(random());
        // The remainder 0 to 39 plus one gives 1 to 40, which never runs past the 40 blocks in the
        // buffer.
        const std::size_t count = 1 + static_cast<std::size_t>(random() % 40);
        portable(expected, blocks.data(), count);
        fast(actual, blocks.data(), count);
        ASSERT_TRUE(std::equal(expected, expected + 8, actual))
            << "run " << run << ", " << count << " blocks";
    }
}

} // namespace sha256Test

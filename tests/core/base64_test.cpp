/*
 * Checks decodeBase64 in two ways: against a table of small hand-written inputs, and against a
 * round trip in which the openssl command encodes 1000 pseudo-random bytes. The table pins how
 * irregular text is treated, the round trip how long wrapped output is.
 */
#include "core/base64.h"

#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace base64Test
{
using qdx::core::decodeBase64;

namespace
{

std::string decodedText(const std::string& base64)
{
    // Held in a variable because both iterators must come from the same container; two calls would
    // mix two results.
    const auto bytes = decodeBase64(base64);
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(Base64, DecodesPaddedUnpaddedWrappedAndDirtyText)
{
    const struct
    {
        const char* label;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"one byte, padded", "Zg==", "f"},
        {"one byte, unpadded", "Zg", "f"},
        {"two bytes, padded", "Zm8=", "fo"},
        {"two bytes, unpadded", "Zm8", "fo"},
        {"whole groups", "Zm9vYmFy", "foobar"},
        {"padding inside the text does not end a group", "Zg==Zm8=",
         "f\x06"
         "f"},
        {"line breaks", "Zm9v\nYmFy\r\n", "foobar"},
        {"blanks and tabs", " Zm9v\tYm Fy ", "foobar"},
        {"characters outside the alphabet", "Zm9v!*Ym\"Fy~", "foobar"},
        {"URL-safe characters are not in the alphabet", "-_Zm9v", "foo"},
        {"non-ASCII bytes",
         "Zm\xc3\xa9\x80\xff"
         "9v",
         "foo"},
        {"a lone sixth of a byte is dropped", "Zm9vY", "foo"},
        {"leftover bits are dropped, even when not zero", "QR", "A"},
        {"only padding", "====", ""},
        {"the alphabet's last two characters", "+/+/", "\xfb\xff\xbf"},
    };
    // Worked case: "Zg==Zm8=" skips the padding and joins five characters into 30 bits, giving
    // 0x66, 0x06, 0x66 and dropping the last six.
    for (const auto& c : cases)
        EXPECT_EQ(decodedText(c.text), c.expected) << c.label;
}

TEST(Base64, DecodesWhatOpensslEncodesWithItsLineBreaks)
{
    const testSupport::TempFolder folder;
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    std::string bytes;
    for (int i = 0; i < 1000; ++i) // more than one 64-character line: the output is wrapped
        bytes.push_back(static_cast<char>(random() & 0xff));
    const std::string input = folder.write("input.bin", bytes);

    const auto encoded = testSupport::runCommand("openssl base64 -in '" + input + "'");
    if (!encoded)
    {
        // FAIL returns from the test, so the skip is reached only outside CI.
        if (std::getenv("CI") != nullptr)
            FAIL() << "openssl is missing";
        GTEST_SKIP() << "openssl is missing";
    }
    // 1000 bytes become 1336 characters, so the first line break must come before the final one.
    ASSERT_NE(encoded->find('\n'), encoded->size() - 1) << "expected several lines";
    const auto decoded = decodeBase64(*encoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
}

} // namespace base64Test

/*
 * Tests RSA signature checking in its two halves and as a whole. rsaPublicKeyOperation turns a
 * 256-byte signature into an encoded message, and checkPkcs1Sha256Encoding decides whether that
 * message has the exact SHA-256 layout around the expected digest; verify joins the two. The
 * encoding tests build messages byte by byte with makeEncoding, and the built-in key is tested
 * with numbers whose powers are known without a private key. The fixture has openssl make one key
 * pair for its suite, and its tests sign through files in a temporary directory that is removed at
 * the end.
 */
#include "core/signature.h"

#include "support/requireTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace signatureTest
{
namespace
{
using qdx::core::checkPkcs1Sha256Encoding;
using qdx::core::RsaPublicKey;
using qdx::core::rsaPublicKeyOperation;
using qdx::core::rsaSignatureSize;
using qdx::core::Sha256Digest;
using Bytes = std::vector<std::uint8_t>;
using EncodedMessage = std::array<std::uint8_t, rsaSignatureSize>;

const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const Bytes md5Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                         0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const Bytes sha384Prefix = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const Bytes sha512Prefix = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// 00 01 FF..FF 00 prefix digest trailing, padded with FF to length bytes.
Bytes makeEncoding(const Bytes& prefix, const Bytes& digest, std::size_t length = rsaSignatureSize,
                   const Bytes& trailing = {})
{
    // A full-length SHA-256 encoding gets 256 - 3 - 19 - 32 = 202 padding bytes; length 62 gives 8
    // and 61 gives 7. The arithmetic is unsigned, so length must be at least 3 plus the parts, or
    // the count wraps to a huge number.
    const std::size_t padding = length - 3 - prefix.size() - digest.size() - trailing.size();
    Bytes em = {0x00, 0x01};
    em.insert(em.end(), padding, 0xff);
    em.push_back(0x00);
    em.insert(em.end(), prefix.begin(), prefix.end());
    em.insert(em.end(), digest.begin(), digest.end());
    em.insert(em.end(), trailing.begin(), trailing.end());
    return em;
}

Bytes toBytes(const Sha256Digest& digest)
{
    return Bytes(digest.begin(), digest.end());
}

// RsaPublicKey keeps its modulus least significant byte first, while signatures and encoded
// messages go most significant byte first.
Bytes bigEndian(const std::array<std::uint8_t, rsaSignatureSize>& littleEndian)
{
    return Bytes(littleEndian.rbegin(), littleEndian.rend());
}

// value + addend for a little-endian 256-byte number; the carry out is dropped.
std::array<std::uint8_t, rsaSignatureSize> addSmall(std::array<std::uint8_t, rsaSignatureSize> value,
                                                    int addend)
{
    int carry = addend;
    for (auto& b : value)
    {
        const int sum = b + carry;
        b = static_cast<std::uint8_t>(sum & 0xff);
        carry = sum >> 8;
        if (carry == 0)
            break;
    }
    return value;
}

Bytes smallNumber(std::uint8_t value)
{
    Bytes bytes(rsaSignatureSize, 0);
    bytes.back() = value;
    return bytes;
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool run(const std::string& command)
{
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

bool verify(const RsaPublicKey& key, const Bytes& signature, const Bytes& message)
{
    // em is left unset here: the && keeps the encoding check from reading it when the key
    // operation refuses the signature, since a refusal writes nothing to it.
    EncodedMessage em;
    return rsaPublicKeyOperation(key, signature, em) &&
           checkPkcs1Sha256Encoding(em, qdx::core::sha256(message.data(), message.size()));
}
} // namespace

TEST(Pkcs1Sha256Encoding, OnlyTheExactSha256LayoutIsAccepted)
{
    const Bytes digest = toBytes(qdx::core::sha256("blob", 4));
    Bytes otherDigest = digest;
    otherDigest.back() ^= 0x01;
    Bytes digestPadded64 = digest;
    digestPadded64.resize(64, 0);
    // Without the two bytes 05 00 both enclosing lengths drop by two, 0x31 to 0x2f and 0x0d to
    // 0x0b, so the structure stays consistent and is refused for the missing NULL alone.
    const Bytes sha256PrefixWithoutNull = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                           0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
    Bytes sha512OidWith32Bytes = sha256Prefix;
    // Byte 14 is where the SHA-256 and SHA-512 identifiers differ, 01 against 03. The length bytes
    // keep their SHA-256 values, so the identifier is the only thing wrong.
    sha512OidWith32Bytes[14] = 0x03;

    auto withByte = [](Bytes em, std::size_t index, std::uint8_t value)
    {
        em[index] = value;
        return em;
    };
    // In good, bytes 2 to 203 are padding, 204 is the zero separator, 205 to 223 hold the prefix
    // and 224 to 255 the digest. The rows below pick bytes 100 and 204 by these positions.
    const Bytes good = makeEncoding(sha256Prefix, digest);

    struct Case
    {
        const char* name;
        Bytes message;
        bool accepted;
    };
    // An extra byte after the digest comes in two forms: at length 257 the padding stays at 202
    // bytes, at 256 it shrinks to 201 and the total looks right. Both must fail, so the digest has
    // to end the message.
    const Case cases[] = {
        {"correct", good, true},
        {"shorter message with eight padding bytes", makeEncoding(sha256Prefix, digest, 62), true},
        {"only seven padding bytes", makeEncoding(sha256Prefix, digest, 61), false},
        {"empty", {}, false},
        {"other digest", makeEncoding(sha256Prefix, otherDigest), false},
        {"leading byte 01", withByte(good, 0, 0x01), false},
        {"block type 02", withByte(good, 1, 0x02), false},
        {"padding byte FE", withByte(good, 100, 0xfe), false},
        {"separator not zero", withByte(good, 204, 0xff), false},
        {"SHA-1 DigestInfo", makeEncoding(sha1Prefix, Bytes(digest.begin(), digest.begin() + 20)), false},
        {"MD5 DigestInfo", makeEncoding(md5Prefix, Bytes(digest.begin(), digest.begin() + 16)), false},
        {"SHA-384 DigestInfo",
         makeEncoding(sha384Prefix, Bytes(digestPadded64.begin(), digestPadded64.begin() + 48)), false},
        {"SHA-512 DigestInfo", makeEncoding(sha512Prefix, digestPadded64), false},
        {"SHA-512 identifier with a 32-byte digest", makeEncoding(sha512OidWith32Bytes, digest), false},
        {"DigestInfo without NULL parameters", makeEncoding(sha256PrefixWithoutNull, digest), false},
        {"extra byte after the digest", makeEncoding(sha256Prefix, digest, 257, {0x00}), false},
        {"byte after the digest in place of padding", makeEncoding(sha256Prefix, digest, 256, {0x00}), false},
        {"digest cut short", Bytes(good.begin(), good.end() - 1), false},
    };
    Sha256Digest expected;
    std::copy(digest.begin(), digest.end(), expected.begin());
    for (const auto& c : cases)
        EXPECT_EQ(checkPkcs1Sha256Encoding(c.message, expected), c.accepted) << c.name;
}

// Arithmetic that needs no private key: 0 and 1 are their own powers, and
// n - 1 is -1 mod n, whose power with the odd exponent is -1 again.
TEST(RsaPublicKeyOperation, BuiltInKey)
{
    const auto& key = qdx::core::builtInPublicKey();
    ASSERT_GE(key.modulus.back(), 0x80)
        << "modulus must be a full 2048-bit number, least significant byte first";
    ASSERT_EQ(key.modulus.front() & 1, 1) << "an RSA modulus is odd";
    ASSERT_EQ(key.exponent.front() & 1, 1);

    const Bytes modulus = bigEndian(key.modulus);
    Bytes nMinusOne = modulus;
    // Subtracts one, starting at the last byte: a zero byte becomes 0xff and borrows from the
    // next, and a nonzero byte ends the loop. With an odd modulus the last byte is at least 1, so
    // the first step is enough.
    for (auto it = nMinusOne.rbegin(); it != nMinusOne.rend(); ++it)
        if ((*it)-- != 0)
            break;
    Bytes leadingZeroNMinusOne = nMinusOne;
    leadingZeroNMinusOne.insert(leadingZeroNMinusOne.begin(), 0x00);

    struct Case
    {
        const char* name;
        Bytes signature;
        bool accepted;
        Bytes result;
    };
    const Case cases[] = {
        {"zero", smallNumber(0), true, smallNumber(0)},
        {"one", smallNumber(1), true, smallNumber(1)},
        {"modulus minus one", nMinusOne, true, nMinusOne},
        {"modulus", modulus, false, {}},
        // The same residue as 2; refused because it is not below the modulus.
        {"modulus plus two", bigEndian(addSmall(key.modulus, 2)), false, {}},
        {"all bits set", Bytes(256, 0xff), false, {}},
        {"255 bytes", Bytes(nMinusOne.begin() + 1, nMinusOne.end()), false, {}},
        {"257 bytes of the same value", leadingZeroNMinusOne, false, {}},
    };
    for (const auto& c : cases)
    {
        EncodedMessage out;
        // The fill value shows whether a refused call wrote to its output: 0xaa must then still
        // stand in all 256 bytes.
        out.fill(0xaa);
        ASSERT_EQ(rsaPublicKeyOperation(c.signature, out), c.accepted) << c.name;
        if (c.accepted)
            EXPECT_EQ(Bytes(out.begin(), out.end()), c.result) << c.name;
        else
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0xaa; })) << c.name;
    }
}

// Signatures made by openssl with a key pair generated for the test run.
class SignatureWithTestKey : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, so one key serves all of its tests. It reports
    // nothing itself: an early return leaves available false, and SetUp turns that into a skip or
    // a failure.
    static void SetUpTestSuite()
    {
        opensslFound = testSupport::haveProgram("openssl");
        if (!opensslFound)
            return;
        dir = std::filesystem::temp_directory_path() /
              ("gravelume-signature-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        const auto pem = quoted(dir / "key.pem");
        if (!run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt "
                 "rsa_keygen_pubexp:65537 -out " +
                 pem) ||
            !run("openssl rsa -in " + pem + " -noout -modulus -out " + quoted(dir / "modulus.txt")))
            return;

        // "Modulus=<hex>", most significant digit first.
        const Bytes text = readFile(dir / "modulus.txt");
        const std::string line(text.begin(), text.end());
        // 512 hex digits are 256 bytes; the limit also cuts off the line end. A shorter result
        // means the line is not that of a 2048-bit key.
        const auto hex = line.substr(line.find('=') + 1, 512);
        if (hex.size() != 512)
            return;
        // The digits come most significant first and the key is stored the other way round: i = 0
        // fills byte 255 and i = 255 fills byte 0.
        for (std::size_t i = 0; i < rsaSignatureSize; ++i)
            key.modulus[rsaSignatureSize - 1 - i] =
                static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        key.exponent = {0x01, 0x00, 0x01};
        available = true;
    }

    static void TearDownTestSuite()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    void SetUp() override
    {
        REQUIRE_TOOL(opensslFound, "openssl");
        // openssl is there, so a key that could not be made is a fault, not a skip.
        ASSERT_TRUE(available) << "making the test key with openssl failed";
    }

    static Bytes sign(const Bytes& message, const std::string& digest = "sha256")
    {
        writeFile(dir / "message.bin", message);
        // Removing the old signature first means a failed openssl run yields an empty result, not
        // the signature of an earlier call.
        std::filesystem::remove(dir / "signature.bin");
        EXPECT_TRUE(run("openssl dgst -" + digest + " -sign " + quoted(dir / "key.pem") + " -out " +
                        quoted(dir / "signature.bin") + " " + quoted(dir / "message.bin")));
        return readFile(dir / "signature.bin");
    }

    // The raw private-key operation on a chosen encoded message.
    static Bytes signRaw(const Bytes& encoded)
    {
        writeFile(dir / "encoded.bin", encoded);
        std::filesystem::remove(dir / "signature.bin");
        // Without padding openssl only raises the 256 bytes to the private exponent. The number
        // must be below the modulus, which the leading 00 of an encoding ensures for a modulus
        // with its top bit set.
        EXPECT_TRUE(run("openssl pkeyutl -decrypt -inkey " + quoted(dir / "key.pem") +
                        " -pkeyopt rsa_padding_mode:none -in " + quoted(dir / "encoded.bin") + " -out " +
                        quoted(dir / "signature.bin")));
        return readFile(dir / "signature.bin");
    }

    // SetUpTestSuite fills these four and the tests read them. They are static because each test
    // gets a new fixture object, while message is built anew with the same 5000 bytes.
    static inline std::filesystem::path dir;
    static inline RsaPublicKey key;
    static inline bool opensslFound = false;
    static inline bool available = false;

    const Bytes message = []
    {
        Bytes bytes(5000);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + 17);
        return bytes;
    }();
};

TEST_F(SignatureWithTestKey, OpensslSignatureIsValid)
{
    const Bytes signature = sign(message);
    ASSERT_EQ(signature.size(), rsaSignatureSize);
    EXPECT_TRUE(verify(key, signature, message));

    // The built-in key is another key: the same signature does not pass with it.
    EncodedMessage em;
    // Which half refuses can vary with the generated key: the signature may be no smaller than the
    // built-in modulus, or the result may lack the right layout. Only the combined answer is
    // fixed.
    EXPECT_FALSE(rsaPublicKeyOperation(signature, em) &&
                 checkPkcs1Sha256Encoding(em, qdx::core::sha256(message.data(), message.size())));
}

TEST_F(SignatureWithTestKey, AlteredSignatureOrMessageIsRefused)
{
    const Bytes signature = sign(message);
    ASSERT_TRUE(verify(key, signature, message));

    for (const auto& [byte, bit] : {std::pair<std::size_t, int>{0, 0}, {0, 7}, {128, 3}, {255, 0}})
    {
        Bytes flipped = signature;
        flipped[byte] ^= static_cast<std::uint8_t>(1 << bit);
        EXPECT_FALSE(verify(key, flipped, message)) << "byte " << byte << " bit " << bit;
    }

    Bytes leadingZero = signature;
    leadingZero.insert(leadingZero.begin(), 0x00);
    EXPECT_FALSE(verify(key, leadingZero, message)) << "257 bytes";
    EXPECT_FALSE(verify(key, Bytes(signature.begin() + 1, signature.end()), message)) << "255 bytes";

    Bytes otherMessage = message;
    otherMessage[2500] ^= 0x10;
    EXPECT_FALSE(verify(key, signature, otherMessage));
}

TEST_F(SignatureWithTestKey, SignatureOverAnotherHashIsRefused)
{
    // These are genuine signatures by the right key, so the key operation succeeds and the refusal
    // comes from the encoding, whose prefix and digest length are those of another hash.
    EXPECT_FALSE(verify(key, sign(message, "sha1"), message));
    EXPECT_FALSE(verify(key, sign(message, "sha512"), message));
}

// Encodings chosen byte by byte and signed with the raw private-key operation,
// so that the whole check sees exactly the layout under test.
TEST_F(SignatureWithTestKey, CraftedEncodings)
{
    const Bytes digest = toBytes(qdx::core::sha256(message.data(), message.size()));
    struct Case
    {
        const char* name;
        Bytes encoded;
        bool accepted;
    };
    const Case cases[] = {
        {"correct", makeEncoding(sha256Prefix, digest), true},
        {"SHA-1 DigestInfo", makeEncoding(sha1Prefix, Bytes(digest.begin(), digest.begin() + 20)), false},
        {"byte after the digest", makeEncoding(sha256Prefix, digest, 256, {0x00}), false},
    };
    for (const auto& c : cases)
    {
        const Bytes signature = signRaw(c.encoded);
        // An empty signature from a failed openssl run would be refused too, and the rows
        // expecting refusal would pass for the wrong reason.
        ASSERT_EQ(signature.size(), rsaSignatureSize) << c.name;
        EXPECT_EQ(verify(key, signature, message), c.accepted) << c.name;
    }
}

} // namespace signatureTest

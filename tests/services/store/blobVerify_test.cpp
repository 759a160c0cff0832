// Verification of blob files against their records and the backend's
// signatures (made by the stand-in with a key of its own, which the tests'
// stores are given), and the refresh that a missing signature triggers.

#include "services/store/blobStoreRig.h"

#include <gtest/gtest.h>

namespace blobVerifyTest
{
using namespace blobStoreTests;

namespace
{
// The stand-in's public key in the store's form (little-endian numbers).
qdx::core::RsaPublicKey standinKey(const BackendStandin& standin)
{
    const auto key = standin.control("GET", "signing-key");
    const auto modulus = fromHex(key.at("modulusHex").get<std::string>());
    qdx::core::RsaPublicKey publicKey;
    EXPECT_EQ(modulus.size(), publicKey.modulus.size());
    // The hex lists the most significant byte first, so the copy runs from its back to give the
    // little-endian order.
    std::copy(modulus.rbegin(), modulus.rend(), publicKey.modulus.begin());
    auto exponent = key.at("exponent").get<std::uint64_t>();
    // Peels off the lowest byte each round: 65537 is 0x010001 and gives 01, 00, 01. The loop ends
    // once the rest is zero, so the higher bytes keep the value they were constructed with.
    for (std::size_t i = 0; exponent > 0; ++i, exponent >>= 8)
        publicKey.exponent[i] = static_cast<std::uint8_t>(exponent & 0xFF);
    return publicKey;
}

// A rig whose store checks signatures with the stand-in's key.
struct SigningRig
{
    SigningRig() : rig(&standin)
    {
        rig.store.reset();
        rig.publicKey = standinKey(standin);
        rig.open();
    }

    // Seeds the blobs on the stand-in and brings records and files here.
    std::vector<std::string> download(const std::vector<std::string>& contents, const std::vector<json>& extras = {})
    {
        // Waits for the fetch, so records and files can be checked as soon as this returns. The
        // hashes come back for use by index, as in download({content})[0].
        auto hashes = seedRemote(standin, contents, extras);
        rig.store->fetchMultiple(hashes).wait();
        return hashes;
    }

    std::string pathOf(const std::string& hash) const { return rig.root + "/library/" + hash + ".blob"; }

    bool verify(const std::string& hash, bool allowUnsigned, bool refreshIfUnsigned)
    {
        return rig.store->verifyBlob(hash, allowUnsigned, refreshIfUnsigned).wait();
    }

    BackendStandin standin;
    Rig rig;
};

// Changes a single bit and keeps the length, so only the content hash can reveal the change. The
// file must not be empty.
void flipFirstByte(const std::string& path)
{
    auto bytes = readFile(path);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A running total that includes the fetches made by download(), so a test compares it with a count
// taken just before the step it examines.
std::size_t bulkFetches(const BackendStandin& standin)
{
    return requestsTo(standin, "sync/bulk_fetch");
}

std::string signatureOf(const BackendStandin& standin, const std::string& hash)
{
    const auto records = standin.control("GET", "records");
    for (const auto& record : records.at("blob"))
        if (record.at("contentHash") == hash)
            return record.at("signatureData");
    return "";
}

const std::string missingSignatureWarning(const std::string& hash)
{
    return "WARNING: Blob " + hash + " is missing a required signature, attempting to refresh from server";
}
} // namespace

TEST(BlobVerify, FromHexAndTheSignedMessageEncodeAsDER)
{
    EXPECT_EQ(thrownBy([] { fromHex("abc"); }), "Odd-sized hex string");
    // Each string has an even length, so it gets past the size check and fails on its characters.
    // The bad one is second in "0g" and first in "g0"; a leading space and an "0x" prefix are
    // refused too, and the last entry is one non-ASCII character of two bytes.
    for (const char* bad : {"0g", "g0", " 1", "0x", "\xc3\xa9"})
        EXPECT_EQ(thrownBy([bad] { fromHex(bad); }), "Invalid character in hex string") << bad;
    EXPECT_EQ(fromHex("aBcD09"), (std::vector<std::uint8_t>{0xab, 0xcd, 0x09}));
    EXPECT_EQ(fromHex("AbCd09"), fromHex("abcd09"));
    EXPECT_EQ(fromHex(""), std::vector<std::uint8_t>{});

    // Even with nothing to sign the frame is complete: an empty octet string (04 00), the integer
    // zero (02 01 00) and another empty octet string.
    EXPECT_EQ(blobSignedMessage("", ""), (std::vector<std::uint8_t>{0x04, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00}));
    const std::string first = helloHash, second = emptyHash;
    const auto message = blobSignedMessage(first, second);
    // Two octet strings of 2 + 32 bytes around an integer of 3 bytes: 34 + 3 + 34 = 71.
    ASSERT_EQ(message.size(), 71u);
    std::vector<std::uint8_t> expected{0x04, 0x20};
    const auto a = fromHex(first), b = fromHex(second);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), {0x02, 0x01, 0x00, 0x04, 0x20});
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(message, expected);

    // Lengths above 127 take the long form: 0x81 0xC8, then 0x82 0x01 0x2C.
    const auto longer = blobSignedMessage(std::string(400, 'e'), std::string(600, 'f'));
    // Two hex digits make a byte, so 400 and 600 digits become 200 and 300 bytes. Their headers
    // take 3 and 4 bytes, the integer between them 3.
    ASSERT_EQ(longer.size(), 3u + 200u + 3u + 4u + 300u);
    EXPECT_EQ(std::vector<std::uint8_t>(longer.begin(), longer.begin() + 3), (std::vector<std::uint8_t>{0x04, 0x81, 200}));
    // The first octet string ends at 3 + 200 = 203. The seven bytes from there are the integer and
    // the second header, whose length 0x012C is 300.
    EXPECT_EQ(std::vector<std::uint8_t>(longer.begin() + 203, longer.begin() + 210),
              (std::vector<std::uint8_t>{0x02, 0x01, 0x00, 0x04, 0x82, 0x01, 0x2C}));
}

TEST(BlobVerify, UnsignedBlobsCountOnlyWhenAllowedAndIntact)
{
    SigningRig rig;
    // A blob finalized here has not been to the backend and carries no signature, so the result
    // depends on allowUnsigned alone while the file is intact.
    const auto hash = rig.rig.finalize("hello", "text/plain").contentHash;
    EXPECT_TRUE(rig.verify(hash, true, false));
    EXPECT_FALSE(rig.verify(hash, false, false));
    flipFirstByte(rig.pathOf(hash));
    EXPECT_FALSE(rig.verify(hash, true, false));
    EXPECT_FALSE(rig.verify(hash, true, true)) << "a changed file is no missing signature";
}

TEST(BlobVerify, AMissingSignatureRefreshesOnceAndThenCounts)
{
    SigningRig rig;
    const auto unsignedHash = rig.download({blobBytes(1)}, {{{"signed", false}}})[0];
    // Counted after the download, which uses the same endpoint, so that the difference below
    // belongs to verifyBlob alone.
    const auto before = bulkFetches(rig.standin);
    {
        LogLines log;
        EXPECT_FALSE(rig.verify(unsignedHash, false, true));
        EXPECT_EQ(linesOf(log, "WARNING: "), std::vector<std::string>{missingSignatureWarning(unsignedHash)});
        EXPECT_EQ(bulkFetches(rig.standin), before + 1) << "one refresh";
    }

    // The signature was dropped on the way: the refresh brings it.
    addFault(rig.standin, {{"path", "/api/v1/sync/bulk_fetch"}, {"dropSignature", true}});
    // The fault has to be in place before this download, whose fetch uses it up. The later refresh
    // then receives the record with its signature.
    const auto signedHash = rig.download({blobBytes(2)})[0];
    ASSERT_FALSE(rig.rig.record(signedHash)->signatureData);
    // Without the refresh flag the answer is false and the record stays as it is, which leaves the
    // signature still missing for the call below.
    EXPECT_FALSE(rig.verify(signedHash, false, false));
    LogLines log;
    EXPECT_TRUE(rig.verify(signedHash, false, true));
    EXPECT_EQ(linesOf(log, "WARNING: "), std::vector<std::string>{missingSignatureWarning(signedHash)});
    EXPECT_TRUE(rig.rig.record(signedHash)->signatureData);
}

TEST(BlobVerify, WithoutAConnectionAMissingSignatureIsInvalidAfterTwoWarnings)
{
    Rig rig; // the client points nowhere
    const auto hash = rig.finalize("hello", "text/plain").contentHash;
    LogLines log;
    EXPECT_FALSE(rig.store->verifyBlob(hash, false, true).wait());
    EXPECT_EQ(linesOf(log, "WARNING: "), (std::vector<std::string>{missingSignatureWarning(hash),
                                                                  "WARNING: API not available, cannot refresh blobs"}));
    rig.store->tryRefreshFromRemote({hash}).wait(); // no failure either
}

TEST(BlobVerify, ASignatureCountsOnlyOverBothHashesUnderTheGivenKey)
{
    SigningRig rig;
    const auto other = seedRemote(rig.standin, {blobBytes(10)})[0];
    const std::string garbage(256, '\x5a');
    // Lengths on both sides of 256, the right length with meaningless content, a signature that is
    // present but empty, and a genuine one made by the same key for a different blob.
    const std::pair<const char*, json> cases[] = {
        {"255 bytes", {{"signatureData", toBase64(std::string(255, '\x01'))}}},
        {"257 bytes", {{"signatureData", toBase64(std::string(257, '\x01'))}}},
        {"256 bytes of nothing", {{"signatureData", toBase64(garbage)}}},
        {"an empty signature", {{"signatureData", ""}}},
        {"another blob's", {{"signatureData", signatureOf(rig.standin, other)}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].first);
        // The index gives each case its own content and so its own hash and record; a shared blob
        // would carry over the signature of an earlier case.
        const auto hash = rig.download({blobBytes(20 + static_cast<int>(i))}, {cases[i].second})[0];
        // Makes sure the signature arrived, even the empty one. Were it absent, the call below
        // would be testing an unsigned blob.
        ASSERT_TRUE(rig.rig.record(hash)->signatureData);
        EXPECT_FALSE(rig.verify(hash, true, true)) << "an unsigned file would have passed";
    }

    const auto hash = rig.download({blobBytes(30)})[0];
    // Shows that this blob passes with its own signature, so the failures that follow come from
    // the changed key and the changed file.
    EXPECT_TRUE(rig.verify(hash, false, false));
    // The program's own key did not sign it.
    rig.rig.store.reset();
    rig.rig.publicKey = qdx::core::builtInPublicKey();
    rig.rig.open();
    EXPECT_FALSE(rig.verify(hash, false, false));
    // Back to the key that verified this blob, so that the flipped byte is the sole reason for the
    // last failure.
    rig.rig.store.reset();
    rig.rig.publicKey = standinKey(rig.standin);
    rig.rig.open();
    flipFirstByte(rig.pathOf(hash));
    EXPECT_FALSE(rig.verify(hash, true, false)) << "the signature covers the file's own hash";

}

TEST(BlobVerify, MissingRecordsAndFilesAreFailuresNotFalse)
{
    SigningRig rig;
    const std::string unknown(64, 'e');
    // The error arrives through the task, not as a false result, so callers can tell "cannot be
    // checked" from "checked and invalid".
    EXPECT_EQ(errorOf(rig.rig.store->verifyBlob(unknown, true, false)), "Blob not found: " + unknown);
    const auto hash = rig.rig.finalize("hello", "text/plain").contentHash;
    // The record stays behind, so the lookup succeeds and the failure comes from opening the file.
    fs::remove(rig.pathOf(hash));
    EXPECT_EQ(errorOf(rig.rig.store->verifyBlob(hash, true, false)), "Failed to open file");
}

} // namespace blobVerifyTest

// The blob store's refresh of records from the backend and the
// verification of a stored blob against its record's signature or hash.

#include "services/store/blobStore.h"

#include "core/logging.h"
#include "core/signature.h"
#include "services/store/blobStoreInternal.h"

#include <algorithm>
#include <array>
#include <stdexcept>

using future::detail::Future;
using namespace blobStoreInternal;

namespace
{
// MissingSignature is kept apart from Invalid so that the continuation in verifyBlob can tell a
// record worth refreshing from a failed check; it never reaches the caller, who gets a plain bool.
enum class Verdict
{
    Invalid,
    Valid,
    MissingSignature,
};
} // namespace

// Fetches the records, stores the accepted ones, then fetches the blobs themselves, each step
// starting only after the one before has succeeded. An empty list passes the hash check and is
// still sent to the backend.
future::detail::Future<void> BlobStore::tryRefreshFromRemote(std::vector<std::string> contentHashes)
{
    // One malformed hash fails the whole batch before the backend is contacted.
    if (!std::all_of(contentHashes.begin(), contentHashes.end(),
                     [](const std::string& hash) { return isValidContentHash(hash); }))
        return failedFuture<void>(std::make_exception_ptr(std::runtime_error("Invalid content hash")));
    if (!backend->isConnected())
    {
        // Being offline counts as success with nothing changed, so a caller cannot take a resolved
        // future as proof that the records were refreshed.
        LOG_WARNING("API not available, cannot refresh blobs");
        return future::detail::makeResolvedFuture();
    }
    backendAPI::FetchRequest request;
    // Copied, not moved: the continuation still needs the hashes to filter the answer and to call
    // fetchMultiple.
    request.blob = contentHashes;
    return backend->bulkFetch(std::move(request))
        .then(
            [this, hashes = std::move(contentHashes)](backendAPI::FetchResponse answer)
            {
                return database->insertRemoteBlobs(acceptedRecords(std::move(answer.blob), hashes))
                    .then([this, hashes](const std::vector<Blob>&) { return fetchMultiple(hashes); })
                    .then([](const std::vector<LocalDataRef>&) {});
            });
}

// Checks on the task queue, then turns the verdict into a bool in a continuation. For an unsigned
// record with allowUnsigned false and refreshIfUnsigned true, the first pass yields
// MissingSignature, the record is refreshed, and a second pass with refreshIfUnsigned false gives
// the final answer.
future::detail::Future<bool> BlobStore::verifyBlob(const std::string& contentHash, bool allowUnsigned,
                                                   bool refreshIfUnsigned)
{
    auto verdict = taskQueue.enqueueWithFuture(
        [this, contentHash, allowUnsigned, refreshIfUnsigned]
        {
            // Waits on the worker: the database never waits for this thread.
            const Blob record = database->getBlob(contentHash).wait();
            const auto fileHash =
                computeFileHash(makeBlobPath(rootPath, record.bucketId, record.contentHash, false)).first;
            if (record.signatureData)
            {
                // The signature covers both hashes, so a file that is not the
                // record's content fails here without a comparison of its own.
                const auto message = blobSignedMessage(record.contentHash, fileHash);
                const auto digest = qdx::core::sha256(message.data(), message.size());
                std::array<std::uint8_t, qdx::core::rsaSignatureSize> encoded{};
                // The order matters: the public key operation fills encoded, and only when it
                // succeeds is the padding and digest in it compared.
                return qdx::core::rsaPublicKeyOperation(publicKey, *record.signatureData, encoded) &&
                               qdx::core::checkPkcs1Sha256Encoding(encoded, digest)
                           ? Verdict::Valid
                           : Verdict::Invalid;
            }
            // Reached only without a signature. A record that has one is judged by it alone, so
            // allowUnsigned does not rescue a bad signature even when the file hash matches.
            if (!allowUnsigned)
                return refreshIfUnsigned ? Verdict::MissingSignature : Verdict::Invalid;
            return fileHash == record.contentHash ? Verdict::Valid : Verdict::Invalid;
        });
    return verdict.then(
        [this, contentHash, allowUnsigned](Verdict result) -> Future<bool>
        {
            if (result != Verdict::MissingSignature)
                return future::detail::makeResolvedFuture(result == Verdict::Valid);
            LOG_WARNING("Blob " << contentHash
                                << " is missing a required signature, attempting to refresh from server");
            // Once only: a record still unsigned after the refresh is invalid.
            return tryRefreshFromRemote({contentHash})
                .then([this, contentHash, allowUnsigned] { return verifyBlob(contentHash, allowUnsigned, false); });
        });
}

// Accepts both letter cases, so "0aFF" gives the bytes 0x0A and 0xFF; an empty string gives no
// bytes. Odd lengths and other characters throw.
std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        throw std::runtime_error("Odd-sized hex string");
    const auto nibble = [](char c) -> std::uint8_t
    {
        if (c >= '0' && c <= '9')
            return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::runtime_error("Invalid character in hex string");
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    // The even length checked above keeps i + 1 inside the string. For "a3" the high digit gives
    // 10 << 4 = 160, and OR with 3 makes 163, which is 0xA3.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    return bytes;
}

namespace
{
// A DER OCTET STRING: tag, definite length (short form up to 127, else 0x80
// plus the count of length bytes, most significant first), content.
void appendOctetString(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& content)
{
    out.push_back(0x04);
    const auto length = content.size();
    if (length <= 127)
        out.push_back(static_cast<std::uint8_t>(length));
    else
    {
        // Inserting each low byte at the front leaves the most significant first: a length of 300
        // (0x012C) becomes 0x01 0x2C, preceded by 0x82.
        std::vector<std::uint8_t> lengthBytes;
        for (auto rest = length; rest > 0; rest >>= 8)
            lengthBytes.insert(lengthBytes.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | lengthBytes.size()));
        out.insert(out.end(), lengthBytes.begin(), lengthBytes.end());
    }
    out.insert(out.end(), content.begin(), content.end());
}
} // namespace

// Rebuilds the exact bytes the signature was made over, so the order of the hashes and the three
// fixed bytes between them must not change. With two hashes of 64 digits the message has 34 + 3 +
// 34 = 71 bytes.
std::vector<std::uint8_t> blobSignedMessage(const std::string& recordHashHex, const std::string& fileHashHex)
{
    std::vector<std::uint8_t> message;
    appendOctetString(message, fromHex(recordHashHex));
    message.insert(message.end(), {0x02, 0x01, 0x00});
    appendOctetString(message, fromHex(fileHashHex));
    return message;
}

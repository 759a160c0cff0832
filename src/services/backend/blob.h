#pragma once

// The record of one stored file (blob): the blob store keeps it, the local
// database stores it as a row, and the backend sends it in fetch replies.
// Files themselves never travel as JSON (they are uploaded), so a Blob is
// only ever read from JSON, never written.

#include "core/sha256.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Blob
{
    std::string contentHash; // SHA-256 of the content, 64 lower-case hexadecimal characters
    std::string bucketId;    // the folder of the blob store it belongs in ("library", "captureUpload")
    std::string contentType; // MIME type
    std::int64_t sizeBytes = 0;
    // The backend's RSA signature over both hashes; empty for unsigned blobs.
    std::optional<std::vector<std::uint8_t>> signatureData;

    friend bool operator==(const Blob&, const Blob&) = default;
};

// Reads by the record rules of libraryRecords.h. sizeBytes refuses a boolean
// (unlike the 32-bit fields); signatureData is Base64 text, decoded leniently
// (padding, line breaks and stray characters are skipped).
void from_json(const nlohmann::json& j, Blob& blob);

// Bucket ids and content hashes name folders and files of the blob store and
// segments of the backend's blob paths, and both arrive from the backend. So
// only plain names are accepted, before any path or request is made of them:
// a hash is 64 lower-case hexadecimal characters; a bucket id is 1 to 64
// letters (either case: "captureUpload"), digits, "-" and "_".
using qdx::core::isValidContentHash;
bool isValidBucketId(std::string_view bucketId);
// Throw std::runtime_error "Invalid content hash" / "Invalid bucket id".
void checkContentHash(std::string_view contentHash);
void checkBucketId(std::string_view bucketId);

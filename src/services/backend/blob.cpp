/*
 * Turns a blob record from JSON into a Blob and decides which bucket ids and hashes may be used as
 * names. The two check functions wrap the tests for callers that want an exception instead of a
 * bool.
 */
#include "services/backend/blob.h"

#include "core/base64.h"
#include "core/json.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

void from_json(const nlohmann::json& j, Blob& blob)
{
    using qdx::core::getOptionalField;
    using qdx::core::getRequiredField;

    // Filled aside and moved at the end: a field that throws leaves the caller's blob untouched.
    Blob read;
    read.contentHash = getRequiredField<std::string>(j, "contentHash");
    read.bucketId = getRequiredField<std::string>(j, "bucketId");
    read.contentType = getRequiredField<std::string>(j, "contentType");
    read.sizeBytes = getRequiredField<std::int64_t>(j, "sizeBytes");
    if (const auto signature = getOptionalField<std::string>(j, "signatureData"))
        read.signatureData = qdx::core::decodeBase64(*signature);
    blob = std::move(read);
}

bool isValidBucketId(std::string_view bucketId)
{
    return !bucketId.empty() && bucketId.size() <= 64 &&
           std::all_of(bucketId.begin(), bucketId.end(),
                       [](char c)
                       {
                           // Neither "." nor "/" passes, so "../x" cannot form a path. The ranges
                           // are spelled out to stay independent of the locale.
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_';
                       });
}

void checkContentHash(std::string_view contentHash)
{
    if (!isValidContentHash(contentHash))
        throw std::runtime_error("Invalid content hash");
}

void checkBucketId(std::string_view bucketId)
{
    if (!isValidBucketId(bucketId))
        throw std::runtime_error("Invalid bucket id");
}

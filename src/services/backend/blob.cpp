#include "services/backend/blob.h"

#include "core/base64.h"
#include "core/json.h"

#include <utility>

void from_json(const nlohmann::json& j, Blob& blob)
{
    using qdx::core::getOptionalField;
    using qdx::core::getRequiredField;

    Blob read;
    read.contentHash = getRequiredField<std::string>(j, "contentHash");
    read.bucketId = getRequiredField<std::string>(j, "bucketId");
    read.contentType = getRequiredField<std::string>(j, "contentType");
    read.sizeBytes = getRequiredField<std::int64_t>(j, "sizeBytes");
    if (const auto signature = getOptionalField<std::string>(j, "signatureData"))
        read.signatureData = qdx::core::decodeBase64(*signature);
    blob = std::move(read);
}

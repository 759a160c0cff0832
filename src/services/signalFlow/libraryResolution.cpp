/*
 * Both resolvers take the same path: check the loader, start a request, turn the answer into the
 * wanted type in a continuation, and block in waitForContent. The helpers in the unnamed namespace
 * report every problem by throwing. The public functions catch standard exceptions, log them and
 * return a fallback, so a caller always gets a usable value from such a failure. The
 * ContentDeadline passed through is an end point and not a duration, which is why several requests
 * can share it.
 */
#include "services/signalFlow/libraryResolution.h"

#include "dsp/blockTypes.h"

#include "core/logging.h"
#include "services/signalFlow/signalFlowJson.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace signalFlow
{

namespace
{

// Throwing here sends a null loader down the same catch, log and fallback path as a failed
// request.
ContentLoader& needLoader(ContentLoader* loader)
{
    if (loader == nullptr)
        throw std::runtime_error("No content loader");
    return *loader;
}

// The id is captured by value because the continuation may run after a timed-out wait has already
// left this function.
dsp::ItemRevisionReference resolveItemRevision(ContentLoader* loader,
                                               const dsp::ItemRevisionReference& reference,
                                               const ContentDeadline& deadline)
{
    const UUID revisionId = reference.itemRevisionId;
    auto resolved = needLoader(loader)
                        .getDataForItemRevision(revisionId)
                        .then(
                            [revisionId](ContentLoader::ItemData itemData) {
                                return dsp::ItemRevisionReference{revisionId, makeResolvedItemData(itemData)};
                            });
    return waitForContent(std::move(resolved), deadline);
}

dsp::BlobReference resolveBlob(ContentLoader* loader, const dsp::BlobReference& reference,
                               const ContentDeadline& deadline)
{
    // The hash becomes a file name in the blob store: anything but the one
    // valid form never gets that far.
    if (!dsp::isValidContentHash(reference.contentHash))
        throw std::runtime_error("Invalid content hash");
    const std::string hash = reference.contentHash;
    auto resolved = needLoader(loader).fetchBlob(hash).then(
        [hash](LocalDataRef data) {
            // The first and last members, name and tags, stay empty since a blob is known only by
            // its hash.
            return dsp::BlobReference{hash, dsp::ResolvedItemData{{}, std::move(data), {}}};
        });
    return waitForContent(std::move(resolved), deadline);
}

} // namespace

// Members are initialised in declaration order, so `end` is computed from the clamped `limit`. A
// wanted -5 ms gives 0 and an end of now; 48 hours gives 24. The upper bound also keeps the
// addition to the clock from overflowing.
ContentDeadline::ContentDeadline(std::chrono::milliseconds wanted)
    : limit(std::clamp<std::chrono::milliseconds>(wanted, std::chrono::milliseconds(0),
                                                  std::chrono::hours(24))),
      end(std::chrono::steady_clock::now() + limit)
{
}

const UUID& substituteBlockType()
{
    return blockTypeIds::stereoGain;
}

ParamValue resolveParamValue(ContentLoader* loader, const ParamValue& value, const ContentDeadline& deadline)
{
    try
    {
        if (const auto* reference = std::get_if<dsp::ItemRevisionReference>(&value))
        {
            // A reference that already has its data skips the request and falls through to the
            // unchanged return below.
            if (!reference->resolved)
                return resolveItemRevision(loader, *reference, deadline);
        }
        else if (const auto* blob = std::get_if<dsp::BlobReference>(&value))
        {
            if (!blob->resolved)
                return resolveBlob(loader, *blob, deadline);
        }
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to resolve resource: " << e.what());
    }
    return value;
}

ResolvedLibraryBlock resolveLibraryBlockDescriptor(ContentLoader* loader,
                                                   const LibraryBlockInstanceDescriptor& descriptor,
                                                   const ContentDeadline& deadline)
{
    try
    {
        const UUID revisionId = descriptor.itemRevisionId;
        auto resolved = needLoader(loader)
                            .getDataForItemRevision(revisionId)
                            .then([revisionId](ContentLoader::ItemData itemData)
                                  { return createBlockDescriptorForLibraryItem(revisionId, itemData); });
        return waitForContent(std::move(resolved), deadline);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to resolve library block descriptor: " << e.what());
    }
    // Reached only after a logged failure, since the try block returns on success.
    return ResolvedLibraryBlock{substituteBlockType(), {}};
}

} // namespace signalFlow

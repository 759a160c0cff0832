#pragma once

// Turning library references into local data when a commit builds blocks: a
// library block becomes a block type with its constructor parameters, and a
// reference parameter value gets its local file attached. Both ask the
// content loader and wait for the answer on the committing thread.
//
// Neither fails its caller: the content comes from the local database, the
// blob store, the network and documents written elsewhere, and one missing
// model must not take the whole chain down. What cannot be resolved is logged
// once at ERROR and replaced: a value is passed on unresolved (the block
// treats it as missing data), a library block becomes a stereo gain block,
// which passes the signal through.
//
// The wait is bounded, and by one deadline for all of a commit's requests
// together. A commit may run on the host's thread (prepare), and a loader that
// never answers would otherwise freeze the host, for one limit per library
// block and reference if each request had its own. Once the deadline has
// passed, a request still gets an answer the loader has at hand at once (one
// from a folder on disk), and otherwise counts as unresolvable; a late answer
// is dropped.

#include "core/future.h"
#include "services/signalFlow/effectBlock.h"
#include "services/signalFlow/signalFlowState.h"
#include "services/store/contentLoader.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace signalFlow
{

// How long one commit waits for the content loader, all its requests together.
inline constexpr std::chrono::milliseconds defaultContentWaitLimit{10000};

// The point in time after which a commit waits no longer for the content
// loader. Starts when it is made; limits below 0 count as 0, above a day as a
// day.
struct ContentDeadline
{
    explicit ContentDeadline(std::chrono::milliseconds limit = defaultContentWaitLimit);

    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point end;
};

// The stand-in for a library block that cannot be resolved: the stereo gain
// block (9fd079fa-66e8-4203-b903-e5c040deb4d9), built without constructor
// parameters.
const UUID& substituteBlockType();

// The value of the future, or its error rethrown. Waits until the deadline at
// the latest, then throws "Timed out waiting for the content loader (<n> ms
// for a commit)"; the answer, should it come later, is dropped on the thread
// that delivers it.
template <typename T> T waitForContent(future::detail::Future<T> future, const ContentDeadline& deadline);

// An item revision or blob reference without local data comes back with its
// `resolved` payload: the revision's name, data file and tags, or the blob's
// file with an empty name and no tags. Any other value, and a reference that
// is resolved already, comes back unchanged without asking the loader. On any
// failure (no loader, unknown revision, missing blob, a content hash that is
// not 64 lower-case hex characters, the time limit) the line
// "Failed to resolve resource: <error>" is logged at ERROR and the value comes
// back unchanged.
ParamValue resolveParamValue(ContentLoader* loader, const ParamValue& value,
                             const ContentDeadline& deadline = ContentDeadline());

// The block type and constructor parameters of the library block's revision.
// On any failure (no loader, unknown revision, missing data, an item type that
// is no block, a bad effect block document, the time limit) the line
// "Failed to resolve library block descriptor: <error>" is logged at ERROR and
// the result is the substitute block with no parameters.
ResolvedLibraryBlock resolveLibraryBlockDescriptor(ContentLoader* loader,
                                                   const LibraryBlockInstanceDescriptor& descriptor,
                                                   const ContentDeadline& deadline = ContentDeadline());

//==============================================================================
template <typename T> T waitForContent(future::detail::Future<T> future, const ContentDeadline& deadline)
{
    try
    {
        // The time-out is this request's failure, logged once by the caller.
        return future.waitUntil(deadline.end, future::detail::Future<T>::LateError::drop);
    }
    catch (const future::detail::WaitTimeout&)
    {
        throw std::runtime_error("Timed out waiting for the content loader (" +
                                 std::to_string(deadline.limit.count()) + " ms for a commit)");
    }
}

} // namespace signalFlow

/*
 * Answers a lookup with a future that is rejected before it is returned.
 */
#include "emptyLibrary.h"

#include <stdexcept>

namespace render
{

future::detail::Future<ContentLoader::ItemData>
EmptyLibrary::getDataForItemRevision(const qdx::core::UUID& revisionId)
{
    auto [promise, future] = future::detail::makePromise<ItemData>();
    promise.reject(std::make_exception_ptr(
        std::runtime_error("LibraryItemRevision not found: " + revisionId.toString())));
    // A structured binding is not moved implicitly by return, hence std::move.
    return std::move(future);
}

} // namespace render

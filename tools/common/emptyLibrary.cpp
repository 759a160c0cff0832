/*
 * Rejects every revision request and remembers the distinct ids asked for, so that matching log
 * lines can be recognised later. The rejection and the line check share one message prefix and
 * must keep doing so. A mutex guards the list in each method.
 */
#include "emptyLibrary.h"

#include <algorithm>
#include <stdexcept>

namespace render
{

namespace
{
const std::string notFound = "LibraryItemRevision not found: ";
}

future::detail::Future<ContentLoader::ItemData>
EmptyLibrary::getDataForItemRevision(const qdx::core::UUID& revisionId)
{
    const std::string id = revisionId.toString();
    {
        std::lock_guard lock(mutex);
        if (std::find(missing.begin(), missing.end(), id) == missing.end())
            missing.push_back(id);
    }
    auto [promise, future] = future::detail::makePromise<ItemData>();
    promise.reject(std::make_exception_ptr(std::runtime_error(notFound + id)));
    return std::move(future);
}

std::vector<std::string> EmptyLibrary::missingRevisions() const
{
    std::lock_guard lock(mutex);
    return missing;
}

bool EmptyLibrary::isLineAboutAMissingRevision(const std::string& line) const
{
    // The engine logs "ERROR: Failed to resolve ...: LibraryItemRevision not
    // found: <id> (<source>:<line>)" for each block or reference.
    if (line.rfind("ERROR: Failed to resolve ", 0) != 0)
        return false;
    const auto at = line.find(notFound);
    if (at == std::string::npos)
        return false;
    const std::string rest = line.substr(at + notFound.size());
    std::lock_guard lock(mutex);
    // The id must end the line or be followed by a space, so a longer word that merely starts with
    // a known id does not match.
    return std::any_of(missing.begin(), missing.end(),
                       [&](const std::string& id) { return rest.rfind(id + " ", 0) == 0 || rest == id; });
}

} // namespace render

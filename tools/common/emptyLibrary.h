#pragma once

// The content loader of a render without --library: it holds no revision, so
// every library block of the chain falls back to a gain block, exactly as the
// program does when a revision is not stored locally. It keeps the revisions it
// was asked for, so that the harness can name them on one line instead of the
// engine's line per block.

#include "services/store/contentLoader.h"

#include <mutex>
#include <string>
#include <vector>

namespace render
{

class EmptyLibrary final : public ContentLoader
{
public:
    // Fails with "LibraryItemRevision not found: <id>".
    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override;

    // The revisions asked for, each once, in the order of the first request.
    std::vector<std::string> missingRevisions() const;

    // True for the engine's log line about one of them not being found.
    bool isLineAboutAMissingRevision(const std::string& line) const;

private:
    mutable std::mutex mutex;
    std::vector<std::string> missing;
};

} // namespace render

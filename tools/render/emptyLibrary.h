#pragma once

// The content loader of a render without --library: it holds no revision, so
// every library block of the chain falls back to a gain block (and says so in
// the log), exactly as the program does when a revision is not stored locally.

#include "services/store/contentLoader.h"

namespace render
{

class EmptyLibrary final : public ContentLoader
{
public:
    // Fails with "LibraryItemRevision not found: <id>".
    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override;
};

} // namespace render

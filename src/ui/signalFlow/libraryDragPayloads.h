#pragma once

// What a drag out of the library browser carries, by value, in the payload of
// its DragData (with no files): a row of the library tree, or a result of the
// cloud search. The chain view turns either into an added or a loaded block.

#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/library/libraryPath.h"

namespace ui
{

struct LibraryDragData
{
    LibraryPath path; // the row's entry
    qdx::core::UUID revision;
    LibraryItem::Type type = LibraryItem::Type::Preset;

    friend bool operator==(const LibraryDragData&, const LibraryDragData&) = default;
};

struct SearchResultDragData
{
    qdx::core::UUID revision;
    LibraryItem::Type type = LibraryItem::Type::Preset;

    friend bool operator==(const SearchResultDragData&, const SearchResultDragData&) = default;
};

} // namespace ui

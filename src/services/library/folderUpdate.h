#pragma once

// The one pipeline every edit of the library's folders goes through, and the
// entry operations plugged into it (the Library members are declared in
// library.h and defined in folderUpdate.cpp).
//
// Folders are immutable revisions, so an edit of a folder writes a new
// revision of it and of every folder above it, deepest first, and then points
// the user's root record at the new root revision. That last write is
// guarded by the record's optimistic counter and is the commit point: before
// it nothing of the edit is reachable, after it all of it is. Another process
// on the same database that stored a root in between makes the write fail,
// and the whole edit runs again from the root that won (withOCCRetry), so
// neither writer loses the other's change.
//
// A folder created by another user (the factory library's) is forked into
// the user's own item when it is the root or its entry names a system folder;
// any other foreign folder is refused. A key on the way down that is no
// longer in its folder fails the edit before anything is written: finishing
// it would write new revisions up to a new root while the change itself went
// nowhere.

#include "services/library/libraryPath.h"

#include <algorithm>

// Whether path lies at or below prefix (every key of prefix, in order, at its
// start).
inline bool libraryPathStartsWith(const LibraryPath& path, const LibraryPath& prefix)
{
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

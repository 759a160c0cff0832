#pragma once

// A content loader over a plain folder, for tests and developer tools: the
// folder holds "library.json" and the data files it names.
//
//   {"revisions": {"<revision id>": {"type": "CabIR", "name": "4x12",
//                                     "tags": ["british"], "file": "cab.wav"}}}
//
// "type" is a library item type name, "file" a path relative to the folder;
// "name" and "tags" are optional. The item id is the optional "itemId", else
// the revision id.
//
// The folder and its files come from outside: the manifest must be a regular
// file of at most 16 MiB, and a data file is handed out by its real path only
// when that is a regular file inside the folder (no "..", no absolute path,
// no symbolic link leading out of it).

#include "services/store/contentLoader.h"

#include <filesystem>
#include <map>

class DirectoryContentLoader final : public ContentLoader
{
public:
    // Reads the manifest now; throws std::runtime_error naming what is wrong
    // ("Invalid library manifest: ...").
    explicit DirectoryContentLoader(const std::filesystem::path& folder);

    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override;

private:
    struct Entry
    {
        LibraryItem item;
        LibraryItemRevision revision;
        std::string file;
    };

    std::filesystem::path folder; // its real path
    std::map<qdx::core::UUID, Entry> entries;
};

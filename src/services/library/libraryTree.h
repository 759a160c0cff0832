#pragma once

// The library tree the browser shows, the small path and tag functions every
// folder operation uses, and the system folders: which system names lead to
// the place where a kind of content belongs.
//
// The tree mirrors the folder revisions below the user's root revision: every
// node stands for one revision named by an entry of its parent folder. It is
// loaded lazily (the root's children always, a folder's children once
// somebody asks) and rebuilt after every change. Revisions are immutable, so
// a rebuild takes over the previous node of an entry, with its loaded
// subtree, while the revision, the entry's properties and the user it was
// built for are unchanged; a reload then costs what changed, not what is open.
// The Library members that load and walk the tree are declared in library.h
// and defined in libraryTree.cpp.

#include "core/persistent.h"
#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/library/libraryPath.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// One node of the library tree: one revision below the user's root, with the
// children loaded so far. A copy shares the subtrees.
struct LibraryEntry
{
    // The node's identity for the interface: kept from the node at the same
    // place in the tree it replaces, else new; empty in a placeholder.
    std::string key;
    LibraryPath path;       // from the user's root; empty for the root
    qdx::core::UUID itemId; // nil in a placeholder
    qdx::core::UUID revisionId;
    LibraryItem::Type type{}; // 0 (no type) in a placeholder
    std::string name;
    std::optional<std::string> category; // categoryFromTags of the revision's metadata
    qdx::core::PersistentVector<std::string> tags;
    bool childrenLoaded = false; // only ever on a Root or Folder node
    bool published = false;
    bool notOwnedByUser = false; // created by somebody else, or no user known
    bool isProtected = false;    // the entry's protection property (never the root)
    bool loadFailed = false;     // the placeholder of an entry that did not load
    std::optional<std::string> systemName; // the entry's system name property (never the root)
    qdx::core::PersistentVector<LibraryEntry> children; // folder order; empty unless childrenLoaded

    friend bool operator==(const LibraryEntry&, const LibraryEntry&) = default;
};

// The name a node shows when its revision, its item or its folder document
// could not be read.
inline constexpr const char* libraryEntryLoadErrorName = "[ERROR LOADING ITEM]";

//==============================================================================
// Paths and tags.

// The node at the path inside the tree, or nullptr; an empty path gives the
// tree's top. Only reads what is loaded.
const LibraryEntry* findEntryByPath(const LibraryEntry& tree, const LibraryPath& path);

// The path without its last dot; the root's path stays empty.
LibraryPath parentLibraryPath(const LibraryPath& path);

// The folder's path and the entry's key in it. An empty path (the root, which
// no folder holds) throws std::runtime_error "Invalid library path".
std::pair<LibraryPath, Dot> splitLibraryPath(const LibraryPath& path);

// The text after "category:" of the first tag that starts so; none without
// such a tag. A bare "category:" gives the empty text.
std::optional<std::string> categoryFromTags(const std::optional<LibraryItemRevision::Metadata>& metadata);

// Every tag in stored order, the category tags included.
qdx::core::PersistentVector<std::string> tagsFromMetadata(const std::optional<LibraryItemRevision::Metadata>& metadata);

//==============================================================================
// System folders. Folders are found by the system name of their folder entry,
// never by their display name, which the user may change. The names looked up:
//
//   presets / userPresets, presets / factoryPresets / defaultPreset (an item)
//   captures / userCaptures
//   cabs / userCabs
//   amps
//   fx / drive, dynamics, eq, delay, modulation, filter, pitch, other
//   fx / reverb / userReverb
namespace systemFolderNames
{
inline constexpr const char* presets = "presets";
inline constexpr const char* userPresets = "userPresets";
inline constexpr const char* factoryPresets = "factoryPresets";
inline constexpr const char* defaultPreset = "defaultPreset";
inline constexpr const char* captures = "captures";
inline constexpr const char* userCaptures = "userCaptures";
inline constexpr const char* cabs = "cabs";
inline constexpr const char* userCabs = "userCabs";
inline constexpr const char* amps = "amps";
inline constexpr const char* fx = "fx";
inline constexpr const char* reverb = "reverb";
inline constexpr const char* userReverb = "userReverb";
} // namespace systemFolderNames

// The folder below "fx" for an effect category (exact, case-sensitive);
// "other" for any text it does not know.
std::string fxFolderForCategory(const std::string& category);

// The system names, from the root down, of the default folder of a category:
// the user's own folder when userFolder is set, else the folder above it.
// None when the category has no such folder (amplifier models and effects
// have no user folder).
std::optional<std::vector<std::string>> systemPathForCategory(const std::string& category, bool userFolder);

// Where an item goes by default (a cloud search result added to the library):
// presets to the user's presets whatever their tags; else by the revision's
// category, as the user's folder; else by the item's type. None for the
// types and categories that have no user folder.
std::optional<std::vector<std::string>> systemPathForItem(const LibraryItem& item,
                                                          const LibraryItemRevision& revision);

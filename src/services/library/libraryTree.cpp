/*
 * Builds and walks the tree of library nodes from folder documents and database records, and maps
 * categories and item types to system folders. Public calls queue their work through
 * enqueueOperation. A reload goes from reloadRoot through loadEntryTree to loadChildNodes, which
 * reuse nodes of the stored tree where canTakeOver agrees. A lookup goes through resolvePath,
 * which loads unopened folders on its way and yields a new root only if it loaded something. New
 * roots are stored in state, and treeUser remembers for which user the stored nodes were built, so
 * that nodes are not reused across users.
 */
#include "services/library/libraryTree.h"

#include "core/logging.h"
#include "services/library/folderData.h"
#include "services/library/library.h"
#include "services/library/libraryTransfer.h"
#include "services/store/localDatabase.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

namespace
{
constexpr std::string_view treeCategoryPrefix = "category:";

bool treeIsFolderType(LibraryItem::Type type)
{
    return type == LibraryItem::Type::Root || type == LibraryItem::Type::Folder;
}

// The dot a child is found by; a child without a path stands at (0, 0).
Dot treeLastDotOf(const LibraryEntry& child)
{
    return child.path.empty() ? Dot{} : child.path.back();
}

// An entry without properties, or with no protection property, counts as unprotected.
bool treeProtectedBy(const EntryProperties* properties)
{
    return properties && properties->isProtected && properties->isProtected->value;
}

std::optional<std::string> treeSystemNameBy(const EntryProperties* properties)
{
    if (!properties || !properties->systemName)
        return std::nullopt;
    return properties->systemName->value;
}

// The result points into the folder's map, so the folder must outlive it. An entry without
// properties gives nullptr, which treeProtectedBy and treeSystemNameBy accept.
const EntryProperties* treePropertiesOf(const FolderData& folder, const Dot& key)
{
    const auto found = folder.entryMap.kvMap.find(key);
    return found == folder.entryMap.kvMap.end() ? nullptr : &found->second;
}

// Searches depth first through the children loaded so far and stops at the first placeholder, so
// the cost grows with the loaded part of the tree.
bool treeHasPlaceholder(const LibraryEntry& node)
{
    if (node.loadFailed)
        return true;
    for (const auto& child : node.children)
        if (treeHasPlaceholder(child))
            return true;
    return false;
}

// The type is left unset, so the node does not count as a folder and its children are not asked
// for. The key is left empty, so whatever replaces the node draws a fresh one.
LibraryEntry treePlaceholderNode(const LibraryPath& path, const qdx::core::UUID& revisionId)
{
    LibraryEntry node;
    node.path = path;
    node.revisionId = revisionId;
    node.name = libraryEntryLoadErrorName;
    node.loadFailed = true;
    return node;
}

LibraryPath treeChildPath(const LibraryPath& parent, const Dot& key)
{
    LibraryPath path;
    path.reserve(parent.size() + 1);
    path.assign(parent.begin(), parent.end());
    path.push_back(key);
    return path;
}
} // namespace

//==============================================================================
const LibraryEntry* findEntryByPath(const LibraryEntry& tree, const LibraryPath& path)
{
    // Each dot selects among the children of the node reached so far, and the first match wins.
    // The result points into the given tree, so the caller has to keep that tree while using it.
    const LibraryEntry* node = &tree;
    for (const auto& dot : path)
    {
        const LibraryEntry* next = nullptr;
        for (const auto& child : node->children)
            if (treeLastDotOf(child) == dot)
            {
                next = &child;
                break;
            }
        if (!next)
            return nullptr;
        node = next;
    }
    return node;
}

LibraryPath parentLibraryPath(const LibraryPath& path)
{
    if (path.empty())
        return {};
    return LibraryPath(path.begin(), path.end() - 1);
}

std::pair<LibraryPath, Dot> splitLibraryPath(const LibraryPath& path)
{
    // back() needs at least one dot, so the empty path is turned away first. A path of dots a, b,
    // c gives the folder path a, b and the key c.
    if (path.empty())
        throw std::runtime_error("Invalid library path");
    return {parentLibraryPath(path), path.back()};
}

std::optional<std::string> categoryFromTags(const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    if (!metadata || !metadata->tags)
        return std::nullopt;
    // The comparison is exact and case-sensitive, and later category tags are ignored. For the
    // tags "clean", "category:cab", "category:eq" the second one matches, and dropping its first 9
    // characters leaves "cab".
    for (const auto& tag : *metadata->tags)
        if (std::string_view(tag).starts_with(treeCategoryPrefix))
            return tag.substr(treeCategoryPrefix.size());
    return std::nullopt;
}

qdx::core::PersistentVector<std::string> tagsFromMetadata(const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    if (!metadata || !metadata->tags)
        return {};
    return qdx::core::PersistentVector<std::string>(*metadata->tags);
}

//==============================================================================
std::string fxFolderForCategory(const std::string& category)
{
    // Several categories share a folder: "boost" goes to "drive", "gate" to "dynamics" and
    // "chorus" to "modulation". The folder names on the right must equal system names of the
    // folders below fx, since resolveSystemPathNow compares them exactly.
    static const std::map<std::string, std::string, std::less<>> folders{
        {"drive", "drive"},       {"boost", "drive"},     {"compressor", "dynamics"}, {"gate", "dynamics"},
        {"eq", "eq"},             {"delay", "delay"},     {"reverb", "reverb"},       {"chorus", "modulation"},
        {"flanger", "modulation"}, {"phaser", "modulation"}, {"tremolo", "modulation"}, {"vibrato", "modulation"},
        {"wah", "filter"},        {"pitch", "pitch"},
    };
    const auto found = folders.find(category);
    return found == folders.end() ? "other" : found->second;
}

std::optional<std::vector<std::string>> systemPathForCategory(const std::string& category, bool userFolder)
{
    using namespace systemFolderNames;
    // The order of the tests matters, because the last return accepts any text as an effect. "cab"
    // with userFolder gives cabs, userCabs; "chorus" without it gives fx, modulation; an unknown
    // text without it gives fx, other; "amp" or "chorus" with it gives none.
    if (category == "ampCapture" || category == "ampCabCapture" || category == "pedalCapture" ||
        category == "namModel")
        return userFolder ? std::vector<std::string>{captures, userCaptures} : std::vector<std::string>{captures};
    if (category == "cab")
        return userFolder ? std::vector<std::string>{cabs, userCabs} : std::vector<std::string>{cabs};
    // Amplifier models and effects have shared folders only.
    if (userFolder)
        return std::nullopt;
    if (category == "amp")
        return std::vector<std::string>{amps};
    return std::vector<std::string>{fx, fxFolderForCategory(category)};
}

std::optional<std::vector<std::string>> systemPathForItem(const LibraryItem& item, const LibraryItemRevision& revision)
{
    using namespace systemFolderNames;
    using Type = LibraryItem::Type;
    if (item.type == Type::Preset)
        return std::vector<std::string>{presets, userPresets};
    // A category tag settles the result even when that result is none; the item's type is not
    // consulted afterwards. An item tagged "category:delay" therefore has no default folder,
    // whatever its type.
    if (const auto category = categoryFromTags(revision.metadata))
        return systemPathForCategory(*category, true);
    switch (item.type)
    {
    case Type::Capture:
        return systemPathForCategory("ampCapture", true);
    case Type::NAMModel:
        return systemPathForCategory("namModel", true);
    case Type::CabIR:
        return systemPathForCategory("cab", true);
    // Ends in none, because systemPathForCategory knows no user folder for amplifier models.
    case Type::AmpModel:
        return systemPathForCategory("amp", true);
    case Type::ReverbIR:
        return std::vector<std::string>{fx, reverb, userReverb};
    default:
        return std::nullopt;
    }
}

//==============================================================================
// The Library's tree. Everything here runs on the library's worker; the mutex
// is taken only to copy the root out or store a new one.

std::string Library::newEntryKey()
{
    return idGenerator.generate().toString();
}

// Reads nothing itself, so that makeEntry, with single reads, and loadChildNodes, with bulk reads,
// fill their nodes the same way. The children stay unloaded; loading them is the caller's step.
LibraryEntry Library::entryFromRecords(const LibraryPath& path, const LibraryItemRevision& revision,
                                       const LibraryItem& item, const EntryProperties* properties,
                                       std::string key) const
{
    LibraryEntry node;
    node.key = std::move(key);
    node.path = path;
    node.itemId = item.id;
    node.revisionId = revision.id;
    node.type = item.type;
    node.name = revision.name;
    node.category = categoryFromTags(revision.metadata);
    node.tags = tagsFromMetadata(revision.metadata);
    node.published = revision.published;
    // The test for a missing user comes first because *userId may only be read when it is set.
    node.notOwnedByUser = !userId || revision.createdBy != *userId;
    node.isProtected = treeProtectedBy(properties);
    node.systemName = treeSystemNameBy(properties);
    return node;
}

// The revision has to be read first, since it names the item to read. It is handed back with the
// node so that loadEntryTree can load the folder's children without reading it again.
std::pair<LibraryEntry, LibraryItemRevision> Library::makeEntry(const LibraryPath& path,
                                                                const qdx::core::UUID& revisionId,
                                                                const EntryProperties* properties, std::string key)
{
    noteTreeRead(TreeRead::Revisions, 1);
    auto revision = database->getLibraryItemRevision(revisionId).wait();
    noteTreeRead(TreeRead::Items, 1);
    const auto item = database->getLibraryItem(revision.item).wait();
    auto node = entryFromRecords(path, revision, item, properties, std::move(key));
    return {std::move(node), std::move(revision)};
}

bool Library::canTakeOver(const LibraryEntry& previous, const qdx::core::UUID& revisionId,
                          const EntryProperties* properties, bool loadChildren) const
{
    // A node shows its revision, its item, its entry's properties and whether
    // the user made it: with all of these unchanged, building it again would
    // give the same node. A placeholder anywhere below is built again, since
    // its records may have arrived meanwhile.
    if (!treeUser || !userId || *treeUser != *userId)
        return false;
    if (previous.revisionId != revisionId || previous.isProtected != treeProtectedBy(properties) ||
        previous.systemName != treeSystemNameBy(properties))
        return false;
    // A folder whose children were never loaded cannot stand in when the caller needs them.
    // loadChildNodes passes the previous child's own childrenLoaded here, so a closed folder
    // passes this test and is taken over closed.
    if (loadChildren && treeIsFolderType(previous.type) && !previous.childrenLoaded)
        return false;
    return !treeHasPlaceholder(previous);
}

// Gives a node in every case but shutdown: the previous one if nothing it shows has changed, else
// a newly built one, else a placeholder. The previous node is still useful when it cannot be taken
// over, because its key is kept and its children are offered to loadChildNodes for reuse.
LibraryEntry Library::loadEntryTree(const LibraryPath& path, const qdx::core::UUID& revisionId, bool loadChildren,
                                    const LibraryEntry* previous, const EntryProperties* properties,
                                    const std::optional<std::string>& key)
{
    if (previous && canTakeOver(*previous, revisionId, properties, loadChildren))
        return *previous;
    try
    {
        // A placeholder has no key to hand on: the node that replaces it gets one.
        std::string nodeKey = previous && !previous->key.empty() ? previous->key : key ? *key : newEntryKey();
        auto [node, revision] = makeEntry(path, revisionId, properties, std::move(nodeKey));
        if (loadChildren && treeIsFolderType(node.type))
            loadChildNodes(node, revision, previous, true);
        return node;
    }
    catch (const qdx::core::ShuttingDown&)
    {
        throw; // the service is going away: nothing failed to load
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to load library entry: " << e.what());
        return treePlaceholderNode(path, revisionId);
    }
}

// Fills in the node's children in three passes: decide for each folder entry whether its previous
// node can stay, fetch the records for the rest in bulk, then build the children in folder order.
// The node is changed only by the last two lines, so an exception leaves it unloaded.
// containFailures covers single children only; a folder document or bulk fetch that fails goes to
// the caller either way.
void Library::loadChildNodes(LibraryEntry& node, const LibraryItemRevision& revision, const LibraryEntry* previous,
                             bool containFailures)
{
    noteTreeRead(TreeRead::FolderDocuments, 1);
    const FolderData folder = loadFolderData(contentLoader, revision).wait();

    // The previous children by the key of their folder entry: an entry keeps
    // its row's key and its expanded state whatever revision it shows now.
    std::map<Dot, const LibraryEntry*> previousChildren;
    if (previous)
        for (const auto& child : previous->children)
            previousChildren.emplace(treeLastDotOf(child), &child);

    // The pointers lead into the local folder and the previous tree, both of which stay unchanged
    // until the children are built. previous is set even when takenOver is false, since the new
    // node then still inherits its key and whether it was open.
    struct Slot
    {
        const FolderEntry* entry;
        const EntryProperties* properties;
        const LibraryEntry* previous;
        bool takenOver;
    };
    std::vector<Slot> slots;
    slots.reserve(folder.entries.size());
    LocalDatabase::BulkFetch revisionRequest;
    std::set<qdx::core::UUID> requested;
    for (const auto& entry : folder.entries)
    {
        const auto found = previousChildren.find(entry.key);
        const LibraryEntry* previousChild = found == previousChildren.end() ? nullptr : found->second;
        const auto* properties = treePropertiesOf(folder, entry.key);
        const bool takenOver = previousChild && canTakeOver(*previousChild, entry.revisionId, properties,
                                                            previousChild->childrenLoaded);
        slots.push_back({&entry, properties, previousChild, takenOver});
        // Two entries may name the same revision, which is asked for once. Entries showing
        // revisions A, B, A, none of them taken over, request two revisions and still give three
        // children.
        if (!takenOver && requested.insert(entry.revisionId).second)
            revisionRequest.revisionIds.push_back(entry.revisionId);
    }

    // The children that are built afresh are read together: one fetch of their
    // revisions, one of their items.
    std::map<qdx::core::UUID, LibraryItemRevision> revisions;
    std::map<qdx::core::UUID, LibraryItem> items;
    if (!revisionRequest.revisionIds.empty())
    {
        // The count has to be noted before the request is moved into bulkFetch.
        noteTreeRead(TreeRead::Revisions, revisionRequest.revisionIds.size());
        for (auto& fetched : database->bulkFetch(std::move(revisionRequest)).wait().revisions)
            revisions.emplace(fetched.id, std::move(fetched));
        LocalDatabase::BulkFetch itemRequest;
        std::set<qdx::core::UUID> itemIds;
        // Items are requested only for revisions that came back, and once for each item even if
        // several revisions belong to it. A revision that is missing here shows up later, when
        // build looks for it.
        for (const auto& [id, fetched] : revisions)
            if (itemIds.insert(fetched.item).second)
                itemRequest.itemIds.push_back(fetched.item);
        if (!itemRequest.itemIds.empty())
        {
            noteTreeRead(TreeRead::Items, itemRequest.itemIds.size());
            for (auto& fetched : database->bulkFetch(std::move(itemRequest)).wait().items)
                items.emplace(fetched.id, std::move(fetched));
        }
    }

    std::vector<LibraryEntry> children;
    children.reserve(slots.size());
    for (const auto& slot : slots)
    {
        if (slot.takenOver)
        {
            children.push_back(*slot.previous);
            continue;
        }
        // Worked out before build runs, because the placeholder for a failed child needs the path
        // too.
        const auto childPath = treeChildPath(node.path, slot.entry->key);
        const auto build = [&]
        {
            // A record the bulk fetch did not return becomes an exception for this one child, so
            // its siblings can still be built.
            const auto revisionFound = revisions.find(slot.entry->revisionId);
            if (revisionFound == revisions.end())
                throw std::runtime_error("LibraryItemRevision not found: " + slot.entry->revisionId.toString());
            const auto itemFound = items.find(revisionFound->second.item);
            if (itemFound == items.end())
                throw std::runtime_error("LibraryItem not found: " + revisionFound->second.item.toString());
            std::string key = slot.previous && !slot.previous->key.empty() ? slot.previous->key : newEntryKey();
            auto child = entryFromRecords(childPath, revisionFound->second, itemFound->second, slot.properties,
                                          std::move(key));
            // Only folders that were open before are loaded again, each with its own bulk fetches.
            // If the nested folder document cannot be read, the exception leaves build and this
            // child, not the whole parent, becomes the placeholder.
            if (slot.previous && slot.previous->childrenLoaded && treeIsFolderType(child.type))
                loadChildNodes(child, revisionFound->second, slot.previous, true);
            return child;
        };
        // resolvePath asks for this mode: the first child that fails ends the load, nothing is
        // stored, and a later request for the folder tries again.
        if (!containFailures)
        {
            children.push_back(build());
            continue;
        }
        try
        {
            children.push_back(build());
        }
        catch (const qdx::core::ShuttingDown&)
        {
            throw;
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("Failed to load library entry: " << e.what());
            children.push_back(treePlaceholderNode(childPath, slot.entry->revisionId));
        }
    }
    node.children = qdx::core::PersistentVector<LibraryEntry>(std::move(children));
    node.childrenLoaded = true;
}

// Reads the user's current root revision and replaces the stored tree by one built for it. Without
// a user, a root record or a root revision, the stored tree is cleared and so is treeUser, as
// there are no nodes left to reuse.
void Library::reloadRoot()
{
    std::optional<qdx::core::UUID> rootRevision;
    if (!userId)
        LOG_WARNING("User not logged in");
    else
    {
        noteTreeRead(TreeRead::UserRoots, 1);
        const auto userRoot = database->getUserLibraryRoot(*userId).wait();
        if (!userRoot)
            LOG_ERROR("User root not found in local database");
        else if (!userRoot->rootItemRevision)
            LOG_WARNING("User root revision not set");
        else
            rootRevision = userRoot->rootItemRevision;
    }
    if (!rootRevision)
    {
        updateState([](ServiceState& state) { state.root.reset(); });
        treeUser.reset();
        return;
    }

    // A copy taken under the mutex, so that the slow reads below run without it. It must live
    // until loadEntryTree returns, which gets a pointer to it.
    std::optional<LibraryEntry> previous;
    {
        const std::lock_guard lock(mutex);
        previous = state.root;
    }
    // The root is held by no folder, hence the empty path and no properties. Its children are
    // loaded at once; folders below are loaded only if they were open in the previous tree.
    auto root = loadEntryTree({}, *rootRevision, true, previous ? &*previous : nullptr, nullptr, std::nullopt);
    updateState([&root](ServiceState& state) { state.root = std::move(root); });
    // Set only after the new root is stored: if the load throws, the old tree and the user it
    // belongs to stay paired.
    treeUser = userId;
}

Library::PathWalk Library::resolvePath(const LibraryEntry& root, const LibraryPath& path, bool loadChildren)
{
    // Down the path with a copy of each node on the way; then, when a node got
    // its children, back up replacing one child per level. Everything off the
    // path stays shared with the stored tree.
    std::vector<LibraryEntry> chain{root};
    std::vector<std::size_t> indices;
    std::optional<std::size_t> deepestChanged;
    for (std::size_t depth = 0;; ++depth)
    {
        LibraryEntry& node = chain.back();
        const bool atEnd = depth == path.size();
        // Folders before the end of the path are loaded even without loadChildren, since the next
        // dot must be looked up in them. At the end, an item that is no folder is accepted as it
        // is.
        if (!node.childrenLoaded && (!atEnd || loadChildren))
        {
            if (treeIsFolderType(node.type))
            {
                noteTreeRead(TreeRead::Revisions, 1);
                const auto revision = database->getLibraryItemRevision(node.revisionId).wait();
                loadChildNodes(node, revision, nullptr, false);
                deepestChanged = depth;
            }
            else if (!atEnd)
                throw std::runtime_error("Library path contains a non-folder item");
        }
        if (atEnd)
            break;
        std::optional<std::size_t> match;
        for (std::size_t i = 0; i < node.children.size(); ++i)
            if (treeLastDotOf(node.children[i]) == path[depth])
            {
                match = i;
                break;
            }
        if (!match)
            throw std::runtime_error("Library path not found");
        indices.push_back(*match);
        // node refers into chain, and push_back may move chain's elements; node is not used after
        // it, and the next turn takes a new reference.
        LibraryEntry child = node.children[*match];
        chain.push_back(std::move(child));
    }

    // The result is copied out here because the loop below moves the chain's nodes into their
    // parents.
    PathWalk walk{chain.back(), std::nullopt};
    if (deepestChanged)
    {
        // With two dots in the path and the last folder newly loaded, deepestChanged is 2: node 2
        // goes into node 1 at indices[1], then node 1 into node 0 at indices[0], and node 0 is the
        // new root. If only the root was loaded, the loop does not run and node 0 already is the
        // result.
        for (std::size_t level = *deepestChanged; level > 0; --level)
            chain[level - 1].children = chain[level - 1].children.set(indices[level - 1], std::move(chain[level]));
        walk.changedRoot = std::move(chain.front());
    }
    return walk;
}

LibraryEntry Library::getEntryForPathNow(const LibraryPath& path, bool loadChildren)
{
    std::optional<LibraryEntry> root;
    {
        const std::lock_guard lock(mutex);
        root = state.root;
    }
    if (!root)
        throw std::runtime_error("Root not loaded");
    auto walk = resolvePath(*root, path, loadChildren);
    if (walk.changedRoot)
    {
        updateState([&walk](ServiceState& state) { state.root = std::move(walk.changedRoot); });
        // Nodes built for another user (or for none) now sit in the tree: the
        // next reload must not take any of it over.
        if (treeUser != userId)
            treeUser.reset();
    }
    return std::move(walk.entry);
}

// Follows the names one level at a time, always starting again at the stored root. Folders loaded
// for one name are stored by getEntryForPathNow, so the next walk finds them loaded. An empty list
// gives the root's path; a missing root or an unmatched name gives none, while a failed load
// throws.
std::optional<LibraryPath> Library::resolveSystemPathNow(const std::vector<std::string>& names)
{
    LibraryPath path;
    {
        const std::lock_guard lock(mutex);
        if (!state.root)
            return std::nullopt;
        path = state.root->path;
    }
    for (const auto& name : names)
    {
        const auto node = getEntryForPathNow(path, true);
        const LibraryEntry* match = nullptr;
        for (const auto& child : node.children)
            if (child.systemName == name)
            {
                match = &child;
                break;
            }
        if (!match)
            return std::nullopt;
        path = match->path;
    }
    return path;
}

std::optional<LibraryPath> Library::defaultPathForCategory(const std::string& category, bool userFolder)
{
    const auto names = systemPathForCategory(category, userFolder);
    return names ? resolveSystemPathNow(*names) : std::nullopt;
}

std::optional<LibraryPath> Library::defaultFolderForItem(const LibraryItem& item, const LibraryItemRevision& revision)
{
    const auto names = systemPathForItem(item, revision);
    return names ? resolveSystemPathNow(*names) : std::nullopt;
}

//==============================================================================
future::detail::Future<void> Library::refresh()
{
    return enqueueOperation([this] { reloadRoot(); });
}

future::detail::Future<void> Library::fetchChildren(const LibraryPath& path)
{
    // The path is captured by value, so the queued work does not depend on the caller's argument.
    // The node itself is dropped; the effect wanted is the loaded folder in the stored tree.
    return enqueueOperation([this, path] { getEntryForPathNow(path, true); });
}

future::detail::Future<LibraryEntry> Library::getEntryForPath(const LibraryPath& path, bool loadChildren)
{
    return enqueueOperation([this, path, loadChildren] { return getEntryForPathNow(path, loadChildren); });
}

future::detail::Future<std::optional<LibraryPath>> Library::resolveSystemPath(std::vector<std::string> systemNames)
{
    return enqueueOperation([this, names = std::move(systemNames)] { return resolveSystemPathNow(names); });
}

future::detail::Future<LibraryPath> Library::getDefaultPathForPresets(bool userFolder)
{
    return enqueueOperation(
        [this, userFolder]
        {
            using namespace systemFolderNames;
            // Unlike resolveSystemPath, a folder that cannot be found is an error here, delivered
            // to the caller by an exception from the queued work.
            const auto found = resolveSystemPathNow(userFolder ? std::vector<std::string>{presets, userPresets}
                                                               : std::vector<std::string>{presets});
            if (!found)
                throw std::runtime_error("User presets folder not found");
            return *found;
        });
}

future::detail::Future<LibraryPath> Library::getDefaultPathForCaptures(bool userFolder)
{
    return enqueueOperation(
        [this, userFolder]
        {
            const auto found = defaultPathForCategory("ampCapture", userFolder);
            if (!found)
                throw std::runtime_error("User Quillet folder not found");
            return *found;
        });
}

future::detail::Future<std::optional<LibraryPath>> Library::getDefaultPathForCategory(const std::string& category,
                                                                                      bool userFolder)
{
    return enqueueOperation([this, category, userFolder] { return defaultPathForCategory(category, userFolder); });
}

/*
 * Drives a library through seeded random edits and, after every one, compares the tree read back
 * from the database with an in-memory model put through the same edit. EditRun holds the rig, the
 * generator and the model. runStep draws arguments from the model, calls the library first and
 * then replays the edit, because new keys and revision ids are the library's to choose. The rules
 * throw Refused, which applyToModel turns into the expected error while it drops its half-changed
 * copy. Both trees are printed by describe and compared as text, and a run stops at its first
 * difference.
 */
#include "libraryEditRig.h"
#include "propertySeeds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

// Random sequences of every edit of the library's tree, run against one
// installation, each step checked against a model of the tree written from
// the rules of the edits: which entries each folder holds and in which order,
// what they refer to, their properties, names and published flags, whose
// folders are whose, and the error each refused edit must give.
namespace libraryEditPropertiesTest
{
using namespace libraryEditTest;
using Metadata = LibraryItemRevision::Metadata;

// What a folder says about one of its keys, flattened: a stored flag that is absent or false both
// read as not protected, and a missing system name is nullopt, so that equal meanings compare
// equal.
struct ModelProperties
{
    bool isProtected = false;
    std::optional<std::string> systemName;

    friend bool operator==(const ModelProperties&, const ModelProperties&) = default;
};

// Declared ahead because the two types contain each other: a node holds a vector of entries, which
// may name an incomplete type, and an entry holds its node by value.
struct ModelEntry;

// A folder or an item as the tree shows it. Items are told apart by their
// revision id; a folder's revision changes with every edit below it, so only
// its contents count.
struct ModelNode
{
    bool folder = false;
    // The default of true is relied on by the newFolder step, which leaves it alone for the folder
    // it creates.
    bool mine = true; // created by the user (a folder of another user's may be forked)
    std::string name;
    UUID revision; // items only
    bool published = false;
    std::vector<ModelEntry> entries;
    std::map<Dot, ModelProperties> properties; // by entry key, for keys the folder may not hold
};

// The key belongs to the place in the parent folder, not to the node: a replacement swaps the node
// under the same key, while a move to another folder puts the same node under a new one.
struct ModelEntry
{
    Dot key;
    ModelNode node;
};

// A refusal the model expects, by its text.
struct Refused
{
    // Compared character by character with what() of the library's exception. The type is not
    // derived from std::exception, so a handler for library errors does not swallow a refusal of
    // the model.
    std::string text;
};

// The pointer leads into the folder's vector and dies with the next insertion, removal or
// reassignment of entries; nullptr when no entry has the key.
ModelEntry* findEntry(ModelNode& folder, const Dot& key)
{
    for (auto& entry : folder.entries)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

// Looks at the properties alone, so a key can be protected without being an entry. Callers ask
// this before they look for the entry, and the protection error therefore wins over "Entry not
// found in folder".
bool modelProtected(const ModelNode& folder, const Dot& key)
{
    const auto found = folder.properties.find(key);
    return found != folder.properties.end() && found->second.isProtected;
}

// The walk of an edit down to the folder at the path: a non-folder on the way
// and another user's folder that may not be forked are refused, a missing key
// is; the others of another user's become the user's (forked).
ModelNode& walkForEdit(ModelNode& root, const LibraryPath& path)
{
    // Visits one node more than the path has keys: for [a, b] the root, a and b, so the folder at
    // the end meets the same checks as those above it. Forks made before a refusal stay in the
    // tree passed in, which is why callers work on a copy.
    ModelNode* node = &root;
    // The root has no parent entry to allow a fork, so it starts out as forkable.
    bool mayFork = true;
    for (std::size_t depth = 0;; ++depth)
    {
        // Comes before the ownership check: an item of another user's on the path is reported as a
        // non-folder.
        if (!node->folder)
            throw Refused{"Library path contains a non-folder item"};
        if (!node->mine)
        {
            if (!mayFork)
                throw Refused{"Cannot modify folder created by another user"};
            node->mine = true;
        }
        // Leaves only after both checks, so the folder returned is a folder and belongs to the
        // user.
        if (depth == path.size())
            return *node;
        ModelEntry* entry = findEntry(*node, path[depth]);
        if (!entry)
            throw Refused{"Library path not found"};
        const auto properties = node->properties.find(path[depth]);
        // Permission for the next node is kept by its parent: a folder of another user's may be
        // forked when the parent gives its key a system name. It has to be read here, before the
        // walk steps down and loses sight of the parent.
        mayFork = properties != node->properties.end() && properties->second.systemName.has_value();
        node = &entry->node;
    }
}

// The tree's lookup: no forks, and the node at the end may be an item.
const ModelNode& lookUp(const ModelNode& root, const LibraryPath& path)
{
    // Checks for a folder only while another key is left to follow, which is what lets the last
    // node be an item. Ownership plays no part.
    const ModelNode* node = &root;
    for (const auto& key : path)
    {
        if (!node->folder)
            throw Refused{"Library path contains a non-folder item"};
        const ModelEntry* found = nullptr;
        for (const auto& entry : node->entries)
            if (entry.key == key)
                found = &entry;
        if (!found)
            throw Refused{"Library path not found"};
        node = &found->node;
    }
    return *node;
}

// [a, b, c] gives the folder [a, b] and the key c. The empty path is the root, which is no
// folder's entry, so edits of an entry refuse it here, before any walk.
std::pair<LibraryPath, Dot> splitPath(const LibraryPath& path)
{
    if (path.empty())
        throw Refused{"Invalid library path"};
    return {LibraryPath(path.begin(), path.end() - 1), path.back()};
}

// Before and After need an entry to stand beside, and the empty path names none; Start and End
// accept it as the root folder.
InsertTarget targetOf(const LibraryPath& path, Location location)
{
    if ((location == Location::Before || location == Location::After) && path.empty())
        throw Refused{"Invalid library path"};
    return makeInsertTarget(path, location);
}

// Where new entries go: the index of the entry they go before.
std::size_t insertIndex(const ModelNode& folder, const InsertTarget& target)
{
    // With entries A, B, C: Start gives 0, Before B gives 1, After B gives 2, End gives 3, and so
    // does an anchor that is no longer there. The result may equal the size, so it is an insertion
    // position and not always a valid index.
    if (target.location == Location::Start)
        return 0;
    if (target.location == Location::End || !target.anchor)
        return folder.entries.size();
    for (std::size_t i = 0; i < folder.entries.size(); ++i)
        if (folder.entries[i].key == *target.anchor)
            return target.location == Location::Before ? i : i + 1;
    return folder.entries.size(); // an anchor that has gone: the end
}

// This text is what the test compares, so a field left out here goes unchecked. A folder's
// revision is left out on purpose, and properties print in key order because they come from a map.
std::string describe(const ModelNode& node, const std::string& indent = "")
{
    std::ostringstream out;
    out << indent << (node.folder ? "folder " : "item ") << '"' << node.name << '"'
        << (node.mine ? "" : " (other's)");
    if (!node.folder)
        out << " " << node.revision.toString() << (node.published ? " published" : "");
    out << "\n";
    for (const auto& [key, properties] : node.properties)
        out << indent << "  props [" << key.replicaIndex << "," << key.counter << "]"
            << (properties.isProtected ? " protected" : "")
            << " system=" << properties.systemName.value_or("<none>") << "\n";
    for (const auto& entry : node.entries)
    {
        out << indent << "  [" << entry.key.replicaIndex << "," << entry.key.counter << "] ";
        // The nested text starts with its own, deeper indent; cutting that off puts the node's
        // first line right after its key, while its further lines keep the indent. At the top
        // level this cuts four spaces.
        out << describe(entry.node, indent + "    ").substr(indent.size() + 4);
    }
    return out.str();
}

// The tree as stored: from the user's root record, every folder document
// and every revision and item it names.
ModelNode readStored(EditRig& rig, const UUID& revisionId)
{
    // Goes through the database and the content loader instead of asking the library, so the
    // comparison does not rest on the library's own view of its tree. The recursion waits for each
    // record in turn.
    const auto revision = rig.account.database->getLibraryItemRevision(revisionId).wait();
    const auto item = rig.account.database->getLibraryItem(revision.item).wait();
    ModelNode node;
    node.folder = LibraryFixture::isFolderType(item.type);
    node.mine = item.createdBy == rig.ann();
    node.name = revision.name;
    node.published = revision.published;
    // Items end the recursion and alone carry a revision id; a folder's stays at its default.
    if (!node.folder)
    {
        node.revision = revision.id;
        return node;
    }
    const auto folder = loadFolderData(rig.contentLoader, revision).wait();
    for (const auto& entry : folder.entries)
        node.entries.push_back({entry.key, readStored(rig, entry.revisionId)});
    // Takes every key of the map, also those without an entry, since the model keeps properties
    // for such keys too.
    for (const auto& [key, properties] : folder.entryMap.kvMap)
        node.properties[key] = {properties.isProtected && properties.isProtected->value,
                                properties.systemName ? properties.systemName->value : std::nullopt};
    return node;
}

// One run: a library of its own, its model, and the seeded choices.
struct EditRun
{
    explicit EditRun(std::uint64_t seed) : random(seed)
    {
        // The model starts as a copy of what is stored, so both sides agree before the first step
        // and any later difference comes from a step.
        model = readStored(rig, rig.storedRoot());
        for (std::size_t node = 1; node < rig.built.nodes.size(); ++node)
            if (!LibraryFixture::isFolderType(rig.built[node].item.type))
                pool.push_back(node);
    }

    // Yields 0 to n - 1; n must be at least 1, as n - 1 would wrap around at zero. Adding,
    // dropping or reordering calls changes everything a seed draws afterwards, and the mapping by
    // the distribution may differ between standard libraries.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }

    // Every entry of the model by path, folders marked.
    void collect(const ModelNode& node, LibraryPath& path,
                 std::vector<std::pair<LibraryPath, bool>>& into) const
    {
        // Parents come before their children. The path is one scratch buffer, copied into the list
        // and restored by the pop; the root itself is not listed.
        for (const auto& entry : node.entries)
        {
            path.push_back(entry.key);
            into.emplace_back(path, entry.node.folder);
            collect(entry.node, path, into);
            path.pop_back();
        }
    }

    // A path drawn from the tree, stale or wrong now and then on purpose.
    LibraryPath drawPath(bool wantFolder)
    {
        // Of 100 draws about 60 aim at the wanted kind, 10 take any entry, 8 end at a missing key,
        // 10 break further up, 6 lead through an item and 6 give the root's empty path.
        std::vector<std::pair<LibraryPath, bool>> all;
        LibraryPath walk;
        collect(model, walk, all);
        // The root is put in by hand because collect leaves it out; it also keeps folders from
        // being empty, so picking from it is valid even in an empty tree.
        std::vector<LibraryPath> folders{LibraryPath{}}, items;
        for (const auto& [path, folder] : all)
            (folder ? folders : items).push_back(path);
        const Dot missing{0, 100000 + pick(1000)};
        const std::size_t kind = pick(100);
        // An empty tree has to end here, since branches below pick from all. When an item is
        // wanted, a third of these draws still give a folder, provided there is one besides the
        // root.
        if (kind < 60 || all.empty())
        {
            if (wantFolder || items.empty() || (kind % 3 == 0 && folders.size() > 1))
                return folders[pick(folders.size())];
            return items[pick(items.size())];
        }
        if (kind < 70)
            return all[pick(all.size())].first;
        if (kind < 78) // an entry that has gone
        {
            // Half the time a path that an earlier step removed or moved away, otherwise a missing
            // key below a folder that exists.
            if (!gone.empty() && pick(2) == 0)
                return gone[pick(gone.size())];
            auto path = folders[pick(folders.size())];
            path.push_back(missing);
            return path;
        }
        if (kind < 88) // a key on the way down that has gone
        {
            auto path = all[pick(all.size())].first;
            path[pick(path.size())] = missing;
            // If the last key was the one replaced, the missing key would end the path instead of
            // lying on the way. One more key follows then: [a] becomes [missing, (0,1)].
            if (path.back() != missing)
                return path;
            path.push_back(Dot{0, 1});
            return path;
        }
        if (kind < 94 && !items.empty()) // on through an item
        {
            auto path = items[pick(items.size())];
            path.push_back(Dot{0, 1});
            return path;
        }
        return {};
    }

    // A path at or below the entry at path, as far down as the model goes.
    LibraryPath below(LibraryPath path)
    {
        // Goes one level deeper on each won coin toss, so the path may come back as it was. A
        // stale path makes lookUp refuse, and it too is returned unchanged.
        try
        {
            const ModelNode* node = &lookUp(model, path);
            while (node->folder && !node->entries.empty() && pick(2) == 0)
            {
                const auto& entry = node->entries[pick(node->entries.size())];
                path.push_back(entry.key);
                node = &entry.node;
            }
        }
        catch (const Refused&)
        {
        }
        return path;
    }

    // Relies on Location having the values 0 to 3, as locationText does when it uses them as an
    // index.
    Location drawLocation() { return static_cast<Location>(pick(4)); }

    // A third of the draws give no metadata, the others up to two tags, repeats included. The
    // model keeps no metadata, so this varies the input of the edits without being compared.
    std::optional<Metadata> drawMetadata()
    {
        if (pick(3) == 0)
            return std::nullopt;
        static const char* const tags[] = {"a", "b", "c"};
        std::vector<std::string> list;
        for (std::size_t i = pick(3); i > 0; --i)
            list.emplace_back(tags[pick(3)]);
        return Metadata{pick(2) ? std::optional<std::string>("about") : std::nullopt,
                        pick(2) ? std::optional(list) : std::nullopt, std::nullopt};
    }

    std::string drawName() { return "N" + std::to_string(pick(1000)); }

    // The paths of the entries that the model no longer holds, for stale draws.
    void retire(const LibraryPath& path) { gone.push_back(path); }

    EditRig rig;
    std::mt19937_64 random;
    ModelNode model;
    std::vector<std::size_t> pool; // the stored items' nodes, for inserts and replacements
    std::vector<LibraryPath> gone;
};

// Two keys print as [(0,3)(1,7)], the root as [].
std::string pathText(const LibraryPath& path)
{
    std::string text = "[";
    for (const auto& key : path)
        text += "(" + std::to_string(key.replicaIndex) + "," + std::to_string(key.counter) + ")";
    return text + "]";
}

const char* locationText(Location location)
{
    static const char* const names[] = {"Before", "After", "Start", "End"};
    return names[static_cast<int>(location)];
}

// One step: runs an edit on the library and on a copy of the model. Returns
// the description of the step, the library's error ("" for success) and the
// model's; the model takes the copy when the step succeeded (a move between
// folders may commit its first half and fail its second).
struct StepOutcome
{
    std::string what, actual, expected;
};

// Hands back the value along with the error text, because the model learns new keys and revision
// ids from it. The value is empty exactly when the edit threw.
template <typename T> std::pair<std::string, std::optional<T>> outcomeOf(future::detail::Future<T> future)
{
    try
    {
        return {"", future.wait()};
    }
    catch (const std::exception& e)
    {
        return {e.what(), std::nullopt};
    }
}
// Future<void> has no value to put in an optional, so it needs an overload of its own; as a
// non-template it is preferred over the one above.
std::string outcomeOf(future::detail::Future<void> future)
{
    try
    {
        future.wait();
        return "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// Runs modelStep on a copy of the model: taken when it returns, dropped when
// it refuses. The refusal's text, or "".
std::string applyToModel(ModelNode& model, const std::function<void(ModelNode&)>& modelStep)
{
    // Working on a copy makes a refused edit leave no trace, even if the walk had already turned
    // folders into the user's. Nothing but Refused is caught: a failed database read inside the
    // step reaches the test.
    ModelNode next = model;
    try
    {
        modelStep(next);
    }
    catch (const Refused& refused)
    {
        return refused.text;
    }
    model = std::move(next);
    return "";
}

StepOutcome runStep(EditRun& run)
{
    auto& library = *run.rig.library;
    auto& model = run.model;
    StepOutcome out;
    // Cases 0 to 5 get a tenth of the steps each; the remaining four tenths go to the default
    // case, which splits them among three edits.
    switch (run.pick(10))
    {
    case 0: // insert
    {
        const auto path = run.drawPath(true);
        const auto location = run.drawLocation();
        const std::size_t node = run.pool[run.pick(run.pool.size())];
        out.what = std::string("insert ") + run.rig.built[node].revision.name + " at " + pathText(path) +
                   " " + locationText(location);
        // The library runs before the model, which needs the key at the end of the returned path.
        auto [error, result] = outcomeOf(library.insert(path, run.rig.revision(node), location));
        out.actual = error;
        out.expected =
            applyToModel(model,
                         [&](ModelNode& m)
                         {
                             const auto target = targetOf(path, location);
                             ModelNode& folder = walkForEdit(m, target.folderPath);
                             // Reached when the model sees no reason to refuse but the library
                             // failed. The marker text differs from the library's error, so the
                             // step counts as a mismatch and the empty result is not read.
                             if (!result)
                                 throw Refused{"<no key to learn>"};
                             // Read from the records and not assumed, since name, published flag
                             // and creator all come from the stored item.
                             const ModelNode item = readStored(run.rig, run.rig.revision(node));
                             folder.entries.insert(folder.entries.begin() + static_cast<std::ptrdiff_t>(
                                                                                insertIndex(folder, target)),
                                                   ModelEntry{result->back(), item});
                         });
        break;
    }
    case 1: // replace
    {
        const auto path = run.drawPath(false);
        const std::size_t node = run.pool[run.pick(run.pool.size())];
        out.what = "replace " + pathText(path) + " by " + run.rig.built[node].revision.name;
        out.actual = outcomeOf(library.replace(path, run.rig.revision(node)));
        out.expected = applyToModel(model,
                                    [&](ModelNode& m)
                                    {
                                        const auto [folderPath, key] = splitPath(path);
                                        ModelNode& folder = walkForEdit(m, folderPath);
                                        if (modelProtected(folder, key))
                                            throw Refused{"Cannot modify protected item"};
                                        ModelEntry* entry = findEntry(folder, key);
                                        if (!entry)
                                            throw Refused{"Entry not found in folder"};
                                        // The key, its place in the order and its properties stay;
                                        // only what the entry refers to changes.
                                        entry->node = readStored(run.rig, run.rig.revision(node));
                                    });
        break;
    }
    case 2: // remove
    {
        const auto path = run.drawPath(false);
        out.what = "remove " + pathText(path);
        out.actual = outcomeOf(library.remove(path));
        out.expected =
            applyToModel(model,
                         [&](ModelNode& m)
                         {
                             const auto [folderPath, key] = splitPath(path);
                             ModelNode& folder = walkForEdit(m, folderPath);
                             if (modelProtected(folder, key))
                                 throw Refused{"Cannot modify protected item"};
                             // A key that the folder does not hold is no error here: nothing is
                             // erased, the step succeeds, and properties kept for that key go all
                             // the same.
                             std::erase_if(folder.entries, [&](const ModelEntry& e) { return e.key == key; });
                             folder.properties.erase(key);
                         });
        if (out.expected.empty())
            run.retire(path);
        break;
    }
    case 3: // move
    {
        const auto from = run.drawPath(false);
        // Half the time within the entry's own folder.
        LibraryPath to = run.drawPath(run.pick(2) == 0);
        if (!from.empty() && run.pick(2) == 0)
            to = LibraryPath(from.begin(), from.end() - 1);
        else if (run.pick(5) == 0)
            to = from; // onto itself, or beside itself
        else if (!from.empty() && run.pick(5) == 0)
            to = run.below(from); // into itself, when a folder
        // Start and End read the target as the folder to go into, Before and After as the entry to
        // stand beside. With the target equal to the source, the first two mean into itself and
        // the others beside itself.
        const auto location = run.drawLocation();
        out.what = "move " + pathText(from) + " to " + pathText(to) + " " + locationText(location);
        out.actual = outcomeOf(library.move(from, to, location));
        out.expected =
            applyToModel(model,
                         [&](ModelNode& m)
                         {
                             const auto [sourcePath, key] = splitPath(from);
                             // Called for its refusals alone: a source that is not there is
                             // reported before the target is looked at.
                             lookUp(m, from);
                             const auto target = targetOf(to, location);
                             // Also covers the folder itself: moving [a] to the End of [a] or of
                             // [a, b] is refused, before any folder is forked and before
                             // protection is checked.
                             if (libraryPathStartsWith(target.folderPath, from))
                                 throw Refused{"Cannot move folder into itself"};
                             // Within one folder the move is a single edit that only reorders: the
                             // entry keeps its key and so its properties.
                             if (sourcePath == target.folderPath)
                             {
                                 ModelNode& folder = walkForEdit(m, sourcePath);
                                 if (modelProtected(folder, key))
                                     throw Refused{"Cannot modify protected item"};
                                 ModelEntry* moved = findEntry(folder, key);
                                 if (!moved)
                                     throw Refused{"Entry not found in folder"};
                                 // The anchor as the folder held it before the move.
                                 std::optional<Dot> anchor;
                                 // The position is turned into the key of the entry that will
                                 // follow, because taking the moved entry out shifts the indices.
                                 // For A B C D with A going After B the index is 2, so the anchor
                                 // is C and the result is B A C D.
                                 const std::size_t index = insertIndex(folder, target);
                                 if (index < folder.entries.size())
                                     anchor = folder.entries[index].key;
                                 // A copy, since the pointer leads into the vector that is
                                 // replaced below.
                                 const ModelEntry entry = *moved;
                                 std::vector<ModelEntry> rebuilt;
                                 for (const auto& e : folder.entries)
                                 {
                                     // This test comes before the one that skips the old place, so
                                     // an entry that is its own anchor is put back where it was
                                     // and not lost.
                                     if (anchor && e.key == *anchor)
                                         rebuilt.push_back(entry);
                                     if (e.key != key)
                                         rebuilt.push_back(e);
                                 }
                                 if (!anchor)
                                     rebuilt.push_back(entry);
                                 folder.entries = std::move(rebuilt);
                                 return;
                             }
                             // The source entry as stored, then the insertion, committed.
                             const ModelNode& source = lookUp(m, sourcePath);
                             // Checked on the source as it stands, without walking for an edit:
                             // whether the source folder may be changed is settled only in the
                             // second half, after the insertion.
                             if (modelProtected(source, key))
                                 throw Refused{"Cannot modify protected item"};
                             const ModelEntry* moved = nullptr;
                             for (const auto& e : source.entries)
                                 if (e.key == key)
                                     moved = &e;
                             if (!moved)
                                 throw Refused{"Entry not found in folder"};
                             // Copied out because m is replaced before the source is edited.
                             const ModelNode movedNode = moved->node;
                             {
                                 ModelNode first = m;
                                 ModelNode& destination = walkForEdit(first, target.folderPath);
                                 // The new key is the library's to choose: the one key of
                                 // the stored destination that the model lacks.
                                 const ModelNode stored =
                                     readStored(run.rig, run.rig.folderRevisionAt(target.folderPath).id);
                                 // A move returns no path, so the key is found by comparison. That
                                 // works only while model and store agreed before the step, which
                                 // holds because a run ends at its first mismatch. If the library
                                 // inserted nothing, no key is found and the marker text shows it.
                                 std::optional<Dot> newKey;
                                 for (const auto& e : stored.entries)
                                     if (!findEntry(destination, e.key))
                                         newKey = e.key;
                                 if (!newKey)
                                     throw Refused{"<no key to learn>"};
                                 // The entry arrives without the properties it had in the source
                                 // folder; those are erased with the old key below.
                                 destination.entries.insert(
                                     destination.entries.begin() +
                                         static_cast<std::ptrdiff_t>(insertIndex(destination, target)),
                                     ModelEntry{*newKey, movedNode});
                                 m = std::move(first);
                             }
                             // This assigns the run's own model, whereas applyToModel drops only
                             // its copy when a refusal follows.
                             model = m; // the first commit stands whatever the second does
                             // The source folder is looked up afresh, as the earlier references
                             // led into the tree that was replaced. If it is another user's and
                             // may not be forked, the refusal comes here, and the entry then stays
                             // in both folders.
                             ModelNode& folder = walkForEdit(m, sourcePath);
                             if (modelProtected(folder, key))
                                 throw Refused{"Cannot modify protected item"};
                             std::erase_if(folder.entries, [&](const ModelEntry& e) { return e.key == key; });
                             folder.properties.erase(key);
                         });
        // A move that failed in its second half is not retired, since its old path still leads to
        // the entry.
        if (out.expected.empty())
            run.retire(from);
        break;
    }
    case 4: // newFolder
    {
        const auto path = run.drawPath(true);
        const auto location = run.drawLocation();
        const auto name = run.drawName();
        out.what = "newFolder " + name + " at " + pathText(path) + " " + locationText(location);
        auto [error, result] = outcomeOf(library.newFolder(path, name, location));
        out.actual = error;
        out.expected =
            applyToModel(model,
                         [&](ModelNode& m)
                         {
                             const auto target = targetOf(path, location);
                             ModelNode& folder = walkForEdit(m, target.folderPath);
                             if (!result)
                                 throw Refused{"<no key to learn>"};
                             // The defaults supply the rest: the user's own, unpublished, without
                             // entries or properties.
                             ModelNode created;
                             created.folder = true;
                             created.name = name;
                             folder.entries.insert(folder.entries.begin() + static_cast<std::ptrdiff_t>(
                                                                                insertIndex(folder, target)),
                                                   ModelEntry{result->back(), created});
                         });
        break;
    }
    case 5: // entry properties
    {
        const auto path = run.drawPath(false);
        const bool isProtected = run.pick(3) == 0;
        static const char* const names[] = {"", "presets", "mine"};
        // Values 0 to 2 choose a name, the empty one included, and 3 passes no name at all.
        const std::size_t named = run.pick(4);
        const std::optional<std::string> systemName =
            named == 3 ? std::nullopt : std::optional<std::string>(names[named]);
        out.what = "setFolderEntryProperties " + pathText(path) + (isProtected ? " protected" : "") +
                   " system " + systemName.value_or("<none>");
        out.actual = outcomeOf(library.setFolderEntryProperties(path, isProtected, systemName));
        out.expected =
            applyToModel(model,
                         [&](ModelNode& m)
                         {
                             const auto [folderPath, key] = splitPath(path);
                             ModelNode& folder = walkForEdit(m, folderPath);
                             // Both properties are overwritten together, and an empty name counts
                             // as none. Neither protection nor the presence of the entry is
                             // checked, so this edit can lift a protection and can describe a key
                             // that the folder lacks. Giving a name to another user's folder is
                             // what lets walkForEdit fork it.
                             folder.properties[key] = {
                                 isProtected, systemName && systemName->empty() ? std::nullopt : systemName};
                         });
        break;
    }
    default: // changeInfo, publish, unpublish
    {
        const int which = static_cast<int>(run.pick(3));
        const auto path = run.drawPath(run.pick(4) == 0);
        const auto name = run.drawName();
        const auto metadata = run.drawMetadata();
        static const char* const opNames[] = {"changeInfo", "publish", "unpublish"};
        out.what = std::string(opNames[which]) + " " + pathText(path) + " " + name;
        auto [error, result] = outcomeOf(which == 0   ? library.changeInfo(path, name, metadata)
                                         : which == 1 ? library.publish(path, name, metadata)
                                                      : library.unpublish(path));
        out.actual = error;
        out.expected = applyToModel(
            model,
            [&](ModelNode& m)
            {
                // The root has no parent entry to check, so renaming it skips the walk, protection
                // and ownership. Publishing or unpublishing it goes on to splitPath and is refused
                // as an invalid path.
                if (which == 0 && path.empty())
                {
                    m.name = name;
                    return;
                }
                const auto [folderPath, key] = splitPath(path);
                ModelNode& folder = walkForEdit(m, folderPath);
                if (modelProtected(folder, key))
                    throw Refused{"Cannot modify protected item"};
                ModelEntry* entry = findEntry(folder, key);
                if (!entry)
                    throw Refused{"Entry not found in folder"};
                ModelNode& node = entry->node;
                // Ownership is checked before the kind of node, so publishing another user's
                // folder gives the ownership error and not the one about folders. The walk has
                // forked the parents only, not this node.
                if (!node.mine)
                    throw Refused{which == 0   ? "Cannot modify item created by another user"
                                  : which == 1 ? "Cannot publish item created by another user"
                                               : "Cannot unpublish item created by another user"};
                if (which != 0 && node.folder)
                    throw Refused{which == 1 ? "Can only publish items, not folders"
                                             : "Can only unpublish items, not folders"};
                if (!result)
                    throw Refused{"<no revision to learn>"};
                // changeInfo sets the name and leaves the published flag, publish sets both, and
                // unpublish clears the flag but keeps the name.
                if (which != 2)
                    node.name = name;
                if (which != 0)
                    node.published = which == 1;
                // An edited item gets a new revision, whose id the library returned; a folder's is
                // not tracked.
                if (!node.folder)
                    node.revision = result->id;
            });
        break;
    }
    }
    return out;
}

void announceSeed(std::uint64_t seed)
{
    // Printed and flushed before the run starts, so the seed is known even if the run crashes or
    // hangs.
    std::printf("edit-model: seed %#llx\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
}

// Runs per seed table, and steps per run.
constexpr std::size_t editRuns = 8;
// Every step reads the whole stored tree again, so the time grows with the steps as well as with
// the size of the tree.
constexpr std::size_t stepsPerRun = 40;

TEST(LibraryEditProperties, RandomEditSequencesKeepTheTreeAsTheModelSays)
{
    std::size_t runs = 0, steps = 0, mismatches = 0;
    std::map<std::string, std::size_t> outcomes; // by the library's error, "ok" for success
    for (const std::uint64_t seed :
         libraryTestSupport::propertySeeds(libraryTestSupport::propertyRuns(editRuns), 1))
    {
        announceSeed(seed);
        // The generator starts from the seed combined with a constant, while the announced seed is
        // the plain one; repeating a run needs the same combination.
        EditRun run(seed ^ 0x45'4449'5400'0000ULL);
        ++runs;
        std::string history;
        for (std::size_t step = 0; step < stepsPerRun; ++step)
        {
            const auto outcome = runStep(run);
            ++steps;
            // Counts refusals by their text, so the printed totals show which errors the random
            // steps really reached.
            ++outcomes[outcome.actual.empty() ? "ok" : outcome.actual];
            history += "  " + outcome.what + " -> " + (outcome.actual.empty() ? "ok" : outcome.actual) + "\n";
            // Compared after refused steps too: an edit that reports an error must leave the
            // stored tree as the model has it.
            const auto stored = readStored(run.rig, run.rig.storedRoot());
            const auto storedText = describe(stored);
            const auto modelText = describe(run.model);
            if (outcome.actual != outcome.expected || storedText != modelText)
            {
                ++mismatches;
                ADD_FAILURE() << "seed " << seed << ", step " << step << ": " << outcome.what << "\nerror \""
                              << outcome.actual << "\", the model expected \"" << outcome.expected
                              << "\"\nhistory:\n"
                              << history << "stored:\n"
                              << storedText << "model:\n"
                              << modelText;
                // Once the two trees differ, later steps would report the same difference again.
                // Only this seed's run ends; the next starts with a library of its own.
                break;
            }
        }
    }
    std::printf("edit-model outcomes:");
    for (const auto& [text, count] : outcomes)
        std::printf(" %zu %s;", count, text.c_str());
    std::printf("\n");
    std::printf("FIGURE edit-model: %zu runs, %zu steps, %zu mismatches\n", runs, steps, mismatches);
    EXPECT_EQ(mismatches, 0u);
}

} // namespace libraryEditPropertiesTest

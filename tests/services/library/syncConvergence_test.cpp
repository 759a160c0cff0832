#include "propertySeeds.h"
#include "syncRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace syncConvergenceTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;
using Metadata = LibraryItemRevision::Metadata;

// What the two installations and the backend should hold, cell by cell: every
// acknowledged edit of a cell with what its maker had seen when it made it.
// An edit that a later edit of the same cell had seen is superseded; the
// others are concurrent with each other, and the merge must keep one of them:
//  - an entry ("entry <id>"): its revision; it stays while any concurrent
//    edit is not a removal, with the revision of one of those, or of an edit
//    concurrent with one of those (a change kept against a removal keeps
//    what the reconciliation on its side chose);
//  - a register, a folder's name or description, or an entry's protection
//    or system name ("name <folder item>", "protected <folder item> <key>",
//    ...): the value of one of the concurrent writes (a removed entry's
//    properties are gone: a write of none, and a change kept against it
//    keeps its value as an entry does);
//  - a tag of a folder ("tag <folder item> <text>"): added wins, so a tag
//    that a concurrent edit added is there, and one that every concurrent
//    edit removed is not.
class Model
{
public:
    using EditId = int;
    using Value = std::optional<std::string>;

    struct Edit
    {
        EditId id;
        Value value; // entries: the revision, none when removed; tags: "added" or "removed"
        std::set<EditId> saw;
    };

    // An entry present on every side from the start.
    void base(const UUID& revision) { recordEntry(revision, -1, revision); }

    // Each acknowledged edit of installation `who`.
    void inserted(int who, const UUID& revision) { recordEntry(revision, who, revision); }
    void replaced(int who, const UUID& entry, const UUID& revision) { recordEntry(entry, who, revision); }
    void moved(int who, const UUID& entry, const UUID& revision) { recordEntry(entry, who, revision); }
    void removed(int who, const UUID& entry) { recordEntry(entry, who, std::nullopt); }
    void wrote(int who, const std::string& cell, Value value) { record(cell, who, std::move(value)); }
    void tagAdded(int who, const std::string& cell) { record(cell, who, "added"); }
    void tagRemoved(int who, const std::string& cell) { record(cell, who, "removed"); }

    // A completed synchronisation: the backend and the installation hold
    // everything either had. A pull: the installation takes the backend's.
    void synced(int who)
    {
        backend.insert(known[who].begin(), known[who].end());
        known[who] = backend;
    }
    void pulled(int who) { known[who].insert(backend.begin(), backend.end()); }

    // The entry an installation's revision stands for (every revision is made
    // for one entry).
    std::optional<UUID> entryOf(const UUID& revision) const
    {
        const auto found = entryOfRevision.find(revision);
        return found == entryOfRevision.end() ? std::nullopt : std::optional(found->second);
    }

    // The cells whose outcome none of their concurrent edits allows, against
    // the revisions reachable from the backend's root and the registers and
    // tags its folders hold (a tag as "present").
    std::vector<std::string> lost(const std::set<UUID>& reachable,
                                  const std::map<std::string, std::string>& cells) const
    {
        std::vector<std::string> wrong;
        for (const auto& [cell, edits] : history)
        {
            const auto saw = [](const Edit& later, const Edit& earlier) { return later.saw.count(earlier.id) != 0; };
            std::vector<const Edit*> latest;
            for (const auto& edit : edits)
                if (std::none_of(edits.begin(), edits.end(), [&](const Edit& later) { return saw(later, edit); }))
                    latest.push_back(&edit);
            const bool entry = cell.rfind("entry ", 0) == 0;
            std::vector<Value> allowed;
            for (const auto* edit : latest)
            {
                allowed.push_back(edit->value);
                // An entry (or its properties) changed on one side and removed
                // on the other stays with the value the changing side holds,
                // which a merge there may have picked from an edit concurrent
                // with its change, however the removing side went on from it.
                if ((entry || cell.rfind("protected ", 0) == 0 || cell.rfind("systemName ", 0) == 0) && edit->value)
                    for (const auto& other : edits)
                        if (!saw(other, *edit) && !saw(*edit, other))
                            allowed.push_back(other.value);
            }
            const auto has = [&](const Value& value)
            { return std::find(allowed.begin(), allowed.end(), value) != allowed.end(); };
            const auto found = cells.find(cell);
            const Value held = found == cells.end() ? std::nullopt : Value(found->second);
            bool kept = true;
            if (entry)
            {
                const bool removedOnly =
                    std::all_of(latest.begin(), latest.end(), [](const Edit* edit) { return !edit->value; });
                kept = removedOnly || std::any_of(allowed.begin(), allowed.end(), [&](const Value& value)
                                                  { return value && reachable.count(qdx::core::parseUUID(*value)); });
            }
            else if (cell.rfind("tag ", 0) == 0)
            {
                const bool removedOnly = std::all_of(latest.begin(), latest.end(),
                                                     [](const Edit* edit) { return edit->value == "removed"; });
                kept = has("added") ? held.has_value() : !(removedOnly && held);
            }
            else
                kept = has(held);
            if (!kept)
                wrong.push_back(cell + ": " + held.value_or("(none)"));
        }
        return wrong;
    }

private:
    void recordEntry(const UUID& entry, int who, const std::optional<UUID>& revision)
    {
        if (revision)
            entryOfRevision[*revision] = entry;
        record("entry " + entry.toString(), who, revision ? Value(revision->toString()) : std::nullopt);
    }

    void record(const std::string& cell, int who, Value value)
    {
        const EditId id = next++;
        std::set<EditId> saw;
        if (who < 0)
        {
            backend.insert(id);
            known[0].insert(id);
            known[1].insert(id);
        }
        else
        {
            saw = known[who];
            known[who].insert(id);
        }
        history[cell].push_back({id, std::move(value), std::move(saw)});
    }

    EditId next = 0;
    std::set<EditId> known[2];
    std::set<EditId> backend;
    std::map<std::string, std::vector<Edit>> history;
    std::map<UUID, UUID> entryOfRevision;
};

// A folder as an installation holds it now.
struct FolderView
{
    LibraryPath path;
    UUID item;
    FolderData data;

    // Keys named by the replica that drew them, which a merge keeps while
    // their indices change.
    std::string keyName(const Dot& key) const
    {
        return data.dotContext.replicas.at(key.replicaIndex) + "#" + std::to_string(key.counter);
    }
    std::string propertyCell(const char* property, const Dot& key) const
    {
        return std::string(property) + " " + item.toString() + " " + keyName(key);
    }
    std::set<std::string> tags() const
    {
        std::set<std::string> texts;
        for (const auto& [dot, text] : data.tags)
            texts.insert(text);
        return texts;
    }
};

// One run's world: the stand-in reset to ann alone, two installations of
// hers that both hold a small library to start with.
struct World
{
    explicit World(testSupport::BackendStandin& standinIn, std::uint64_t seed)
        : standin((standinIn.control("POST", "reset"), standinIn.createAccount("ann", "pw-ann"),
                   standinIn.control("POST", "options", {{"strictLibrary", true}}), standinIn)),
          rng(seed)
    {
        LibraryFixture tree(installations[0]->user(), seed);
        for (int f = 0; f < 2; ++f)
        {
            const auto folder = tree.addFolder(tree.root(), "Folder " + std::to_string(f));
            for (int p = 0; p < 2; ++p)
                tree.addItem(folder, Type::Preset, "Preset " + std::to_string(f) + "." + std::to_string(p));
        }
        tree.addItem(tree.root(), Type::Preset, "Loose");
        const auto built = tree.build();
        testSupport::seedLibrary(built, standin);
        for (const auto& node : built.nodes)
            if (node.item.type == Type::Preset)
                model.base(node.revision.id);
        for (auto& installation : installations)
            installation->sync();
    }

    // A preset of the installation's own, stored with its data blob.
    UUID newPreset(Installation& x)
    {
        const auto number = ++counter;
        const auto blob = x.contentLoader
                              ->createTextBlob("library", "application/json",
                                               "{\"preset\":" + std::to_string(number) + "}")
                              .wait();
        // Stamped as an installation stamps them: the reconciliation's last
        // writer is the later one.
        const auto now = qdx::core::currentDateTime();
        LibraryItem item;
        item.id = ids.generate();
        item.createdBy = item.updatedBy = x.user();
        item.createdAt = item.updatedAt = now;
        item.type = Type::Preset;
        LibraryItemRevision revision;
        revision.id = ids.generate();
        revision.createdBy = revision.updatedBy = x.user();
        revision.createdAt = revision.updatedAt = now;
        revision.item = item.id;
        revision.name = "New " + std::to_string(number);
        revision.dataSchemaVersion = 1;
        revision.dataHash = blob.contentHash;
        x.library->storeItemAndRevision(item, revision).wait();
        return revision.id;
    }

    bool isFolder(Installation& x, const UUID& revision)
    {
        return x.database->getLibraryItem(x.database->getLibraryItemRevision(revision).wait().item).wait().type ==
               Type::Folder;
    }

    // The installation's folders: the root and the folders in it.
    std::vector<LibraryPath> folders(Installation& x)
    {
        std::vector<LibraryPath> paths{{}};
        for (const auto& entry : x.editor().load(*x.root()).entries)
            if (isFolder(x, entry.revisionId))
                paths.push_back({entry.key});
        return paths;
    }

    FolderView folderAt(Installation& x, const LibraryPath& path)
    {
        UUID revision = *x.root();
        for (const auto& key : path)
            for (const auto& entry : x.editor().load(revision).entries)
                if (entry.key == key)
                    revision = entry.revisionId;
        return {path, x.database->getLibraryItemRevision(revision).wait().item, x.editor().load(revision)};
    }

    // The preset entries of the folder, as the installation has it; only
    // those an edit may change when `editable` (protection refuses them).
    std::vector<FolderEntry> presetEntries(const FolderView& folder, bool editable)
    {
        std::vector<FolderEntry> found;
        for (const auto& entry : folder.data.entries)
            if (model.entryOf(entry.revisionId) && !(editable && folder.data.isProtected(entry.key)))
                found.push_back(entry);
        return found;
    }
    std::vector<FolderEntry> presetEntries(Installation& x, const LibraryPath& path, bool editable = true)
    {
        return presetEntries(folderAt(x, path), editable);
    }

    template <typename T> const T& pick(const std::vector<T>& list)
    {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
    }
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

    // New metadata for an item or a folder: a description now and then, and a
    // tag list drawn from a few texts (or none).
    std::optional<Metadata> metadata()
    {
        if (chance(20))
            return std::nullopt;
        Metadata m;
        if (chance(50))
            m.description = "Said " + std::to_string(++counter);
        if (chance(75))
        {
            m.tags.emplace();
            for (const char* text : {"red", "green", "blue"})
                if (chance(50))
                    m.tags->push_back(text);
        }
        return m;
    }

    // What the folder's new name, description and tags make of its cells.
    void recordFolderInfo(int who, const FolderView& before, const std::string& name,
                          const std::optional<Metadata>& m)
    {
        const auto item = before.item.toString();
        model.wrote(who, "name " + item, name);
        model.wrote(who, "description " + item, m ? m->description : std::nullopt);
        const auto present = before.tags();
        std::set<std::string> wanted;
        if (m && m->tags)
            wanted.insert(m->tags->begin(), m->tags->end());
        for (const auto& text : wanted)
            if (present.count(text) == 0)
                model.tagAdded(who, "tag " + item + " " + text);
        for (const auto& text : present)
            if (wanted.count(text) == 0)
                model.tagRemoved(who, "tag " + item + " " + text);
    }

    // An entry leaving its folder takes its properties with it.
    void recordLeaving(int who, const FolderView& folder, const Dot& key)
    {
        model.wrote(who, folder.propertyCell("protected", key), std::nullopt);
        model.wrote(who, folder.propertyCell("systemName", key), std::nullopt);
    }

    // The registers and tags of every folder reachable from the installation's
    // root, as Model::lost reads them.
    std::map<std::string, std::string> cells(Installation& x)
    {
        std::map<std::string, std::string> held;
        for (const auto& path : folders(x))
        {
            const auto folder = folderAt(x, path);
            const auto item = folder.item.toString();
            if (folder.data.name)
                held["name " + item] = folder.data.name->value;
            if (folder.data.description && folder.data.description->value)
                held["description " + item] = *folder.data.description->value;
            for (const auto& text : folder.tags())
                held["tag " + item + " " + text] = "present";
            for (const auto& [dot, key] : folder.data.entryMap.keys)
            {
                const auto properties = folder.data.entryMap.kvMap.find(key);
                if (properties == folder.data.entryMap.kvMap.end())
                    continue;
                if (properties->second.isProtected)
                    held[folder.propertyCell("protected", key)] =
                        properties->second.isProtected->value ? "true" : "false";
                if (properties->second.systemName && properties->second.systemName->value)
                    held[folder.propertyCell("systemName", key)] = *properties->second.systemName->value;
            }
        }
        return held;
    }

    testSupport::BackendStandin& standin;
    std::unique_ptr<Installation> installations[2] = {std::make_unique<Installation>(standin),
                                                      std::make_unique<Installation>(standin)};
    std::mt19937_64 rng;
    qdx::core::UUIDv7Generator ids;
    Model model;
    int counter = 0;
};

// One kind of step: its weight in the draw, and what it does on installation
// `who` (false when there was nothing to do it on). New edits join here.
struct StepKind
{
    const char* name;
    int weight;
    std::function<bool(World&, int who)> run;
};

// A preset entry an edit may change: its folder and key.
struct Picked
{
    FolderView folder;
    FolderEntry entry;
    LibraryPath path() const
    {
        auto p = folder.path;
        p.push_back(entry.key);
        return p;
    }
};
std::optional<Picked> pickPreset(World& w, Installation& x)
{
    auto folder = w.folderAt(x, w.pick(w.folders(x)));
    const auto entries = w.presetEntries(folder, true);
    if (entries.empty())
        return std::nullopt;
    const auto entry = w.pick(entries);
    return Picked{std::move(folder), entry};
}

const std::vector<StepKind>& stepKinds()
{
    static const std::vector<StepKind> kinds = {
        {"insert", 6,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto folder = w.pick(w.folders(x));
             const auto entries = w.presetEntries(x, folder, false);
             LibraryPath path = folder;
             auto location = w.pick(std::vector{LibraryInsertLocation::Start, LibraryInsertLocation::End,
                                                LibraryInsertLocation::Before, LibraryInsertLocation::After});
             if (location == LibraryInsertLocation::Before || location == LibraryInsertLocation::After)
             {
                 if (entries.empty())
                     location = LibraryInsertLocation::End;
                 else
                     path.push_back(w.pick(entries).key);
             }
             const auto revision = w.newPreset(x);
             x.library->insert(path, revision, location).wait();
             w.model.inserted(who, revision);
             return true;
         }},
        {"replace", 3,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             const auto revision = w.newPreset(x);
             x.library->replace(picked->path(), revision).wait();
             w.model.replaced(who, *w.model.entryOf(picked->entry.revisionId), revision);
             return true;
         }},
        {"remove", 3,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             x.library->remove(picked->path()).wait();
             w.model.removed(who, *w.model.entryOf(picked->entry.revisionId));
             w.recordLeaving(who, picked->folder, picked->entry.key);
             return true;
         }},
        {"move within its folder", 2,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             const auto others = w.presetEntries(picked->folder, false);
             if (others.size() < 2)
                 return false;
             auto to = picked->folder.path;
             to.push_back(w.pick(others).key);
             x.library->move(picked->path(), to, LibraryInsertLocation::Before).wait();
             w.model.moved(who, *w.model.entryOf(picked->entry.revisionId), picked->entry.revisionId);
             return true;
         }},
        {"move to another folder", 2,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             std::vector<LibraryPath> targets;
             for (const auto& folder : w.folders(x))
                 if (folder != picked->folder.path)
                     targets.push_back(folder);
             const auto target = w.pick(targets);
             const auto there = w.presetEntries(x, target, false);
             auto to = target;
             auto location = w.pick(std::vector{LibraryInsertLocation::Start, LibraryInsertLocation::End,
                                                LibraryInsertLocation::Before, LibraryInsertLocation::After});
             if (location == LibraryInsertLocation::Before || location == LibraryInsertLocation::After)
             {
                 if (there.empty())
                     location = LibraryInsertLocation::End;
                 else
                     to.push_back(w.pick(there).key);
             }
             x.library->move(picked->path(), to, location).wait();
             w.model.moved(who, *w.model.entryOf(picked->entry.revisionId), picked->entry.revisionId);
             w.recordLeaving(who, picked->folder, picked->entry.key);
             return true;
         }},
        {"new folder", 1,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto root = w.folderAt(x, {});
             LibraryPath path;
             auto location = w.pick(std::vector{LibraryInsertLocation::Start, LibraryInsertLocation::End,
                                                LibraryInsertLocation::Before});
             if (location == LibraryInsertLocation::Before && !root.data.entries.empty())
                 path.push_back(w.pick(root.data.entries).key);
             else if (location == LibraryInsertLocation::Before)
                 location = LibraryInsertLocation::End;
             const std::string name = "Made " + std::to_string(++w.counter);
             const auto made = x.library->newFolder(path, name, location).wait();
             w.model.wrote(who, "name " + w.folderAt(x, made).item.toString(), name);
             return true;
         }},
        {"entry properties", 2,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto folder = w.folderAt(x, w.pick(w.folders(x)));
             if (folder.data.entries.empty())
                 return false;
             const auto key = w.pick(folder.data.entries).key;
             const bool isProtected = w.chance(30);
             const auto systemName =
                 w.pick(std::vector<std::optional<std::string>>{std::nullopt, "", "mark-a", "mark-b"});
             auto path = folder.path;
             path.push_back(key);
             x.library->setFolderEntryProperties(path, isProtected, systemName).wait();
             w.model.wrote(who, folder.propertyCell("protected", key), isProtected ? "true" : "false");
             w.model.wrote(who, folder.propertyCell("systemName", key),
                           systemName && !systemName->empty() ? systemName : std::nullopt);
             return true;
         }},
        {"change a preset's info", 1,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             const auto made =
                 x.library->changeInfo(picked->path(), "Renamed " + std::to_string(++w.counter), w.metadata()).wait();
             w.model.replaced(who, *w.model.entryOf(picked->entry.revisionId), made.id);
             return true;
         }},
        {"change a folder's info", 3,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto path = w.pick(w.folders(x));
             if (!path.empty() && w.folderAt(x, {}).data.isProtected(path.front()))
                 return false;
             const auto before = w.folderAt(x, path);
             const std::string name = "Renamed " + std::to_string(++w.counter);
             const auto m = w.metadata();
             x.library->changeInfo(path, name, m).wait();
             w.recordFolderInfo(who, before, name, m);
             return true;
         }},
        {"publish", 1,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             const auto made =
                 x.library->publish(picked->path(), "Shared " + std::to_string(++w.counter), w.metadata()).wait();
             w.model.replaced(who, *w.model.entryOf(picked->entry.revisionId), made.id);
             return true;
         }},
        {"unpublish", 1,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto picked = pickPreset(w, x);
             if (!picked)
                 return false;
             const auto made = x.library->unpublish(picked->path()).wait();
             w.model.replaced(who, *w.model.entryOf(picked->entry.revisionId), made.id);
             return true;
         }},
        {"sync", 5,
         [](World& w, int who)
         {
             w.installations[who]->sync();
             w.model.synced(who);
             return true;
         }},
        {"pull", 1,
         [](World& w, int who)
         {
             const auto remote = remoteClosure(w.standin, w.installations[who]->user()).root;
             if (!remote)
                 return false;
             w.installations[who]->run(
                 [&]
                 {
                     w.installations[who]->library->pullFromRemote(*remote);
                     w.installations[who]->library->reloadRoot();
                 });
             w.model.pulled(who);
             return true;
         }},
    };
    return kinds;
}

// Random edits of every kind, synchronisations and pulls on two
// installations, with root conflicts and delays injected, then quiet rounds:
// one root on all three sides, each side closed, and no acknowledged edit
// lost: entries, folder names, descriptions and tags, entry properties.
TEST(SyncConvergence, TwoInstallationsAndTheBackendEndOnOneClosedRootWithoutLosingAnAcknowledgedEdit)
{
    const std::size_t runs = libraryTestSupport::propertyRuns(6);
    constexpr int operations = 30;
    testSupport::BackendStandin standin;
    std::size_t done = 0, diverged = 0, lost = 0, dangling = 0, steps = 0;
    int totalWeight = 0;
    for (const auto& kind : stepKinds())
        totalWeight += kind.weight;

    for (const auto seed : libraryTestSupport::propertySeeds(runs, 1))
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        World w(standin, seed);
        ++done;
        for (int op = 0; op < operations; ++op)
        {
            // Now and then the backend refuses a few root writes, or answers slowly.
            const auto fault = std::uniform_int_distribution<int>(0, 9)(w.rng);
            if (fault == 0)
                standin.control("POST", "faults",
                                {{"method", "POST"}, {"path", "/api/v1/sync/bulk_update"},
                                 {"bodyHas", "userLibraryRoot"}, {"status", 409},
                                 {"count", std::uniform_int_distribution<int>(1, 3)(w.rng)}});
            else if (fault == 1)
                standin.control("POST", "faults", {{"path", "/api/v1/sync/bulk_fetch"}, {"delayMs", 30}, {"count", 2}});

            const int who = std::uniform_int_distribution<int>(0, 1)(w.rng);
            int draw = std::uniform_int_distribution<int>(0, totalWeight - 1)(w.rng);
            const StepKind* kind = nullptr;
            for (const auto& k : stepKinds())
                if ((draw -= k.weight) < 0)
                {
                    kind = &k;
                    break;
                }
            SCOPED_TRACE(std::string("step ") + std::to_string(op) + ": " + kind->name + " on " + "AB"[who]);
            try
            {
                steps += kind->run(w, who) ? 1u : 0u;
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << e.what();
                break;
            }
        }
        standin.control("DELETE", "faults");

        // Quiet rounds until nothing changes.
        for (int round = 0; round < 5; ++round)
        {
            for (int who : {0, 1})
            {
                w.installations[who]->sync();
                w.model.synced(who);
            }
            const auto remote = remoteClosure(standin, w.installations[0]->user()).root;
            if (w.installations[0]->root() == remote && w.installations[1]->root() == remote)
                break;
        }
        const auto remote = remoteClosure(standin, w.installations[0]->user());
        const bool same = w.installations[0]->root() == remote.root && w.installations[1]->root() == remote.root;
        diverged += same ? 0 : 1;
        EXPECT_TRUE(same);
        std::vector<std::string> broken = remote.dangling;
        for (auto& installation : w.installations)
            for (const auto& line : installation->closure().dangling)
                broken.push_back(line);
        dangling += broken.size();
        EXPECT_EQ(broken, std::vector<std::string>{});
        // The folders are read from the first installation, which holds the
        // backend's root (checked above) with all it names.
        const auto missing = w.model.lost(remote.reachable, w.cells(*w.installations[0]));
        lost += missing.size();
        EXPECT_EQ(missing, std::vector<std::string>{});
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("FIGURE sync-convergence: %zu runs, %zu ops, %zu diverged, %zu lost, %zu dangling\n", done, steps,
                diverged, lost, dangling);
}

} // namespace syncConvergenceTest

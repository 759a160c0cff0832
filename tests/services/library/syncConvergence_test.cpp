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

// What the two installations and the backend should hold, entry by entry:
// every acknowledged edit of an entry with what its maker had seen when it
// made it. An edit that a later edit of the same entry had seen is
// superseded; of the others (concurrent with each other) the folder merge
// keeps the entry when any of them is not a removal, with the revision of
// one of those.
class Model
{
public:
    using EditId = int;

    struct Edit
    {
        EditId id;
        std::optional<UUID> revision; // none: the entry was removed
        std::set<EditId> saw;
    };

    // An entry present on every side from the start.
    void base(const UUID& revision) { record(revision, -1, revision); }

    // Each acknowledged edit of installation `who`.
    void inserted(int who, const UUID& revision) { record(revision, who, revision); }
    void replaced(int who, const UUID& entry, const UUID& revision) { record(entry, who, revision); }
    void moved(int who, const UUID& entry, const UUID& revision) { record(entry, who, revision); }
    void removed(int who, const UUID& entry) { record(entry, who, std::nullopt); }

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

    // The entries that should be there and that none of the candidate
    // revisions keeps.
    std::vector<UUID> lost(const std::set<UUID>& reachable) const
    {
        std::vector<UUID> missing;
        for (const auto& [entry, edits] : history)
        {
            std::set<UUID> candidates;
            bool removedOnly = true;
            for (const auto& edit : edits)
            {
                const bool superseded = std::any_of(edits.begin(), edits.end(), [&](const Edit& later)
                                                    { return later.id != edit.id && later.saw.count(edit.id); });
                if (superseded || !edit.revision)
                    continue;
                removedOnly = false;
                candidates.insert(*edit.revision);
            }
            if (removedOnly)
                continue;
            if (std::none_of(candidates.begin(), candidates.end(),
                             [&](const UUID& revision) { return reachable.count(revision) != 0; }))
                missing.push_back(entry);
        }
        return missing;
    }

    std::size_t entries() const { return history.size(); }

private:
    void record(const UUID& entry, int who, std::optional<UUID> revision)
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
        if (revision)
            entryOfRevision[*revision] = entry;
        history[entry].push_back({id, revision, std::move(saw)});
    }

    EditId next = 0;
    std::set<EditId> known[2];
    std::set<EditId> backend;
    std::map<UUID, std::vector<Edit>> history;
    std::map<UUID, UUID> entryOfRevision;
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
        const auto number = ++presets;
        const auto blob = x.contentLoader
                              ->createTextBlob("library", "application/json",
                                               "{\"preset\":" + std::to_string(number) + "}")
                              .wait();
        LibraryItem item;
        item.id = ids.generate();
        item.createdBy = item.updatedBy = x.user();
        item.type = Type::Preset;
        LibraryItemRevision revision;
        revision.id = ids.generate();
        revision.createdBy = revision.updatedBy = x.user();
        revision.item = item.id;
        revision.name = "New " + std::to_string(number);
        revision.dataSchemaVersion = 1;
        revision.dataHash = blob.contentHash;
        x.library->storeItemAndRevision(item, revision).wait();
        return revision.id;
    }

    // The installation's folders: the root and the folders in it.
    std::vector<LibraryPath> folders(Installation& x)
    {
        std::vector<LibraryPath> paths{{}};
        for (const auto& entry : x.editor().load(*x.root()).entries)
            if (x.database->getLibraryItem(x.database->getLibraryItemRevision(entry.revisionId).wait().item)
                    .wait()
                    .type == Type::Folder)
                paths.push_back({entry.key});
        return paths;
    }

    // The preset entries of the folder at the path, as the installation has it.
    std::vector<FolderEntry> presetEntries(Installation& x, const LibraryPath& path)
    {
        UUID revision = *x.root();
        if (!path.empty())
            for (const auto& entry : x.editor().load(revision).entries)
                if (entry.key == path[0])
                    revision = entry.revisionId;
        std::vector<FolderEntry> found;
        for (const auto& entry : x.editor().load(revision).entries)
            if (model.entryOf(entry.revisionId))
                found.push_back(entry);
        return found;
    }

    template <typename T> const T& pick(const std::vector<T>& list)
    {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
    }

    testSupport::BackendStandin& standin;
    std::unique_ptr<Installation> installations[2] = {std::make_unique<Installation>(standin),
                                                      std::make_unique<Installation>(standin)};
    std::mt19937_64 rng;
    qdx::core::UUIDv7Generator ids;
    Model model;
    int presets = 0;
};

// One kind of step: its weight in the draw, and what it does on installation
// `who` (false when there was nothing to do it on). New edits join here.
struct StepKind
{
    const char* name;
    int weight;
    std::function<bool(World&, int who)> run;
};

const std::vector<StepKind>& stepKinds()
{
    static const std::vector<StepKind> kinds = {
        {"insert", 6,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto folder = w.pick(w.folders(x));
             const auto entries = w.presetEntries(x, folder);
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
             const auto folder = w.pick(w.folders(x));
             const auto entries = w.presetEntries(x, folder);
             if (entries.empty())
                 return false;
             const auto& entry = w.pick(entries);
             auto path = folder;
             path.push_back(entry.key);
             const auto revision = w.newPreset(x);
             x.library->replace(path, revision).wait();
             w.model.replaced(who, *w.model.entryOf(entry.revisionId), revision);
             return true;
         }},
        {"remove", 3,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto folder = w.pick(w.folders(x));
             const auto entries = w.presetEntries(x, folder);
             if (entries.empty())
                 return false;
             const auto& entry = w.pick(entries);
             auto path = folder;
             path.push_back(entry.key);
             x.library->remove(path).wait();
             w.model.removed(who, *w.model.entryOf(entry.revisionId));
             return true;
         }},
        {"move within its folder", 2,
         [](World& w, int who)
         {
             auto& x = *w.installations[who];
             const auto folder = w.pick(w.folders(x));
             const auto entries = w.presetEntries(x, folder);
             if (entries.size() < 2)
                 return false;
             const auto& entry = w.pick(entries);
             auto from = folder, to = folder;
             from.push_back(entry.key);
             to.push_back(w.pick(entries).key);
             x.library->move(from, to, LibraryInsertLocation::Before).wait();
             w.model.moved(who, *w.model.entryOf(entry.revisionId), entry.revisionId);
             return true;
         }},
        {"sync", 4,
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

// Random edits, synchronisations and pulls on two installations, with root
// conflicts and delays injected, then quiet rounds: one root on all three
// sides, each side closed, and no acknowledged edit lost.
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
        const auto missing = w.model.lost(remote.reachable);
        lost += missing.size();
        EXPECT_EQ(missing, std::vector<UUID>{});
        if (::testing::Test::HasFailure())
            break;
    }
    std::printf("FIGURE sync-convergence: %zu runs, %zu ops, %zu diverged, %zu lost, %zu dangling\n", done, steps,
                diverged, lost, dangling);
}

} // namespace syncConvergenceTest

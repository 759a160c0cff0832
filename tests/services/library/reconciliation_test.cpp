/*
 * Checks how a library settles on one revision when a local and a remote one disagree. A table of
 * cases drives it: a case builds a pair of revisions on a fresh rig, the rig reconciles them as
 * Ann, and the loop at the end compares the returned id or error text, the number of revision rows
 * added and the logged warning. Concurrent states come from two editors with different site names
 * that start from the same stored revision. Rows are counted after the pair is built and before
 * the case's own check runs, because both of those may store revisions themselves.
 */
#include "folderEdits.h"
#include "libraryRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace reconciliationTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

// Puts n in the last group as twelve hex digits, so idOf(0x12) ends in 000000000012. A larger n
// gives a greater id, which the case about equal times relies on.
UUID idOf(unsigned n)
{
    // The text takes 36 characters and a terminating null.
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return qdx::core::parseUUID(text);
}

// Ann's library, stored locally: root > A > B > P1, and a folder F that bob
// made (a factory folder) holding P2, and a preset P3 at the top.
struct ReconcileRig : TransferRig
{
    // Parents are added before their children because addFolder and addItem take the parent's
    // index. Those indexes stay valid for looking nodes up in built.
    ReconcileRig()
    {
        LibraryFixture tree(ann(), 5);
        a = tree.addFolder(tree.root(), "A");
        b = tree.addFolder(a, "B");
        p1 = tree.addItem(b, Type::Preset, "P1");
        f = tree.addFolder(tree.root(), "F", {.createdBy = bob()});
        p2 = tree.addItem(f, Type::Preset, "P2", {.createdBy = bob()});
        p3 = tree.addItem(tree.root(), Type::Preset, "P3");
        built = tree.build();
        testSupport::writeLibraryLocally(built, *account.database, *blobStore);
    }

    UUID bob() const { return qdx::core::parseUUID(account.bob.id); }
    // The id the node had when the rig was built. Later edits leave built alone, so two edits that
    // both start from rev(n) share a base and are concurrent.
    UUID rev(std::size_t node) const { return built[node].revision.id; }

    // The site names the replica that makes the change. Without an explicit user the editor writes
    // as Ann; passing bob() gives changes to a factory folder.
    FolderEditor editor(const std::string& site, std::optional<UUID> as = std::nullopt)
    {
        return FolderEditor{account.database, contentLoader, as.value_or(ann()), site};
    }

    // Runs the reconciliation as a queued library operation and blocks until it is done, so the
    // lambda can hold its arguments by reference. A failure surfaces here as an exception, which
    // the test loop catches.
    UUID reconcile(const UUID& local, const UUID& remote)
    {
        return library->enqueueOperation([&] { return library->reconcileRevisions(local, remote, ann()); }).wait();
    }

    int revisionRows() { return std::stoi(*account.raw.rows("SELECT COUNT(*) FROM library_item_revision")[0][0]); }

    // Stores a bare revision row and no item or preset data. Cases use this to refer to an item
    // that has no row, or to choose the hash and time exactly. The row's creation and update times
    // are equal.
    void storePreset(const UUID& revision, const UUID& item, const std::string& hash, std::int64_t updatedAt)
    {
        LibraryItemRevision record;
        record.id = revision;
        record.item = item;
        record.createdBy = record.updatedBy = ann();
        record.createdAt = record.updatedAt = qdx::core::DateTime{updatedAt};
        record.dataHash = hash;
        account.database->bulkUpdate({.revisions = {record}}).wait();
    }

    testSupport::BuiltLibrary built;
    // Indexes into built, not ids; the root is index 0.
    std::size_t a = 0, b = 0, p1 = 0, f = 0, p2 = 0, p3 = 0;
};

// The edge cases of choosing between a local and a remote revision of one
// node, each with what it must return, store and log.
TEST(RevisionReconciliation, PicksEqualIdsEqualDataDominatingStatesAndLastWritersAndMergesConcurrentFoldersOfTheUser)
{
    struct Case
    {
        // Also decides whether a warning is expected: the loop searches this text for "preset
        // against a folder", so rewording that case's name changes what is checked.
        const char* name;
        // Builds the pair on a fresh rig; returns (local, remote).
        std::function<std::pair<UUID, UUID>(ReconcileRig&)> pair;
        // Checks the result; an error text instead when it must fail.
        std::function<void(ReconcileRig&, const UUID& local, const UUID& remote, const UUID& result)> check;
        // Empty when the reconciliation must succeed; otherwise the exact exception text. Cases
        // with an error leave check empty, so an unexpected success fails the comparison with this
        // text first.
        std::string error = "";
        int newRevisions = 0; // stored by the reconciliation
    };
    // Turns a choice between the two ids into a check. The choice is captured by value because the
    // returned lambda outlives this call.
    const auto is = [](auto pick)
    {
        return [pick](ReconcileRig&, const UUID& local, const UUID& remote, const UUID& result)
        { EXPECT_EQ(result, pick(local, remote)); };
    };
    const auto localOne = is([](const UUID& l, const UUID&) { return l; });
    const auto remoteOne = is([](const UUID&, const UUID& r) { return r; });

    const std::vector<Case> cases = {
        {"equal ids, neither revision stored: that id, without any read",
         [](ReconcileRig&) { return std::pair{idOf(1), idOf(1)}; }, localOne},
        {"equal data hashes, items not stored: the local id, the items never read",
         [](ReconcileRig& rig)
         {
             // Items 0x12 and 0x13 have no rows, yet no error may come: the equal hashes must
             // settle the pair before an item is looked up. With different hashes, as in the cases
             // below, a missing item is an error.
             rig.storePreset(idOf(2), idOf(0x12), std::string(64, 'a'), 10);
             rig.storePreset(idOf(3), idOf(0x13), std::string(64, 'a'), 20);
             return std::pair{idOf(3), idOf(2)};
         },
         localOne},
        {"the local revision missing", [](ReconcileRig& rig) { return std::pair{idOf(4), rig.rev(rig.p1)}; }, {},
         "Local library item revision not found"},
        {"the remote revision missing", [](ReconcileRig& rig) { return std::pair{rig.rev(rig.p1), idOf(4)}; }, {},
         "Remote library item revision not found locally"},
        {"the local item missing",
         [](ReconcileRig& rig)
         {
             // The revision exists but item 0x15 does not, so the lookup gets past the revision
             // and fails at the item.
             rig.storePreset(idOf(5), idOf(0x15), std::string(64, 'b'), 10);
             return std::pair{idOf(5), rig.rev(rig.p1)};
         },
         {}, "Local library item not found"},
        {"the remote item missing",
         [](ReconcileRig& rig)
         {
             rig.storePreset(idOf(5), idOf(0x15), std::string(64, 'b'), 10);
             return std::pair{rig.rev(rig.p1), idOf(5)};
         },
         {}, "Remote library item not found locally"},
        {"the user's folders with different data and equal contexts: the local id",
         [](ReconcileRig& rig)
         {
             // The same name write, with another text: no dot of its own.
             auto other = rig.editor("site-a:00000001")
                              .edit(rig.rev(rig.b), [](FolderData& f, DotGenerator&) { f.name->value = "B'"; });
             return std::pair{rig.rev(rig.b), other.id};
         },
         localOne},
        {"the remote state dominates: the remote id",
         [](ReconcileRig& rig)
         {
             // The edit starts from B's stored revision, so its state contains all of B's plus the
             // insertion. One side covers the other and no new revision is needed.
             auto later = rig.editor("site-a:00000001").edit(rig.rev(rig.b), insertAtEnd({rig.rev(rig.p3)}));
             return std::pair{rig.rev(rig.b), later.id};
         },
         remoteOne},
        {"the local state dominates: the local id",
         [](ReconcileRig& rig)
         {
             auto later = rig.editor("site-a:00000001").edit(rig.rev(rig.b), rename("B2"));
             return std::pair{later.id, rig.rev(rig.b)};
         },
         localOne},
        {"factory folder against factory folder, concurrent: the later one, nothing merged",
         [](ReconcileRig& rig)
         {
             // Both renames start from F's stored revision on different sites, so neither state
             // contains the other.
             auto first = rig.editor("site-a:00000001", rig.bob()).edit(rig.rev(rig.f), rename("F1"));
             // Keeps the two update times apart; with equal times the greater id would decide
             // instead.
             std::this_thread::sleep_for(std::chrono::milliseconds(3));
             auto second = rig.editor("site-b:00000002", rig.bob()).edit(rig.rev(rig.f), rename("F2"));
             return std::pair{second.id, first.id};
         },
         [](ReconcileRig& rig, const UUID& local, const UUID& remote, const UUID& result)
         {
             EXPECT_EQ(result, local);
             // And the other way round: time decides, not the side.
             EXPECT_EQ(rig.reconcile(remote, local), local);
         }},
        {"a foreign local folder against the user's concurrent remote folder: merged into the remote item",
         [](ReconcileRig& rig)
         {
             auto local = rig.editor("site-a:00000001", rig.bob()).edit(rig.rev(rig.f), rename("Factory"));
             // Ann's fork of F, with P3 added.
             auto fork = rig.built[rig.f].item;
             // A copy of F's item under its own id and owned by Ann, so the remote side is the
             // user's folder while the local side stays bob's.
             fork.id = idOf(0xf0);
             fork.createdBy = fork.updatedBy = rig.ann();
             fork.versionCounter = 0;
             rig.account.database->createOrUpdateLibraryItem(fork).wait();
             auto editor = rig.editor("site-b:00000002");
             // Loads F's data but saves it as a revision of the fork. Both sides therefore descend
             // from the same F state, one with the new name and the other with P3 added.
             auto remote = editor.save(editor.load(rig.rev(rig.f)), rig.account.database->getLibraryItem(fork.id).wait(),
                                       insertAtEnd({rig.rev(rig.p3)}));
             return std::pair{local.id, remote.id};
         },
         [](ReconcileRig& rig, const UUID& local, const UUID& remote, const UUID& result)
         {
             ASSERT_NE(result, local);
             ASSERT_NE(result, remote);
             const auto merged = rig.account.database->getLibraryItemRevision(result).wait();
             EXPECT_EQ(merged.item, idOf(0xf0));
             EXPECT_EQ(merged.createdBy, rig.ann());
             const auto folder = rig.editor("x").load(result);
             EXPECT_EQ(folder.name->value, "Factory");
             // F held P2 alone, so P3 from the fork comes second, next to the name taken from
             // bob's side.
             ASSERT_EQ(folder.entries.size(), 2u);
             EXPECT_EQ(folder.entries[1].revisionId, rig.rev(rig.p3));
         },
         "", 1},
        {"a three-level tree changed on both sides at depth 3: new revisions at depths 1 to 3",
         [](ReconcileRig& rig)
         {
             const LibraryPath toB = rig.built[rig.b].path;
             // Changes B but returns the new revision of the root, so the pair compared below is a
             // pair of whole trees.
             auto local = rig.editor("site-a:00000001").editAt(rig.rev(0), toB, insertAtEnd({rig.rev(rig.p3)}));
             auto remote = rig.editor("site-b:00000002").editAt(rig.rev(0), toB, insertAtEnd({rig.rev(rig.p2)}));
             return std::pair{local.id, remote.id};
         },
         [](ReconcileRig& rig, const UUID& local, const UUID& remote, const UUID& result)
         {
             auto editor = rig.editor("x");
             // Walks the merged, local and remote trees side by side from their roots, following
             // the entry keys that lead to B. Index 0 is the root, 1 is A and 2 is B.
             std::vector<UUID> levels{result};
             std::vector<UUID> localLevels{local}, remoteLevels{remote};
             for (const auto key : rig.built[rig.b].path)
             {
                 const auto find = [&](const UUID& folder)
                 {
                     const auto data = editor.load(folder);
                     const auto entry = std::find_if(data.entries.begin(), data.entries.end(),
                                                     [&](const FolderEntry& e) { return e.key == key; });
                     // A key that is not in the folder gives an empty id instead of reading past
                     // the entries.
                     return entry == data.entries.end() ? UUID{} : entry->revisionId;
                 };
                 levels.push_back(find(levels.back()));
                 localLevels.push_back(find(localLevels.back()));
                 remoteLevels.push_back(find(remoteLevels.back()));
             }
             const std::vector<std::size_t> nodes{0, rig.a, rig.b};
             for (std::size_t depth = 0; depth < 3; ++depth)
             {
                 SCOPED_TRACE("depth " + std::to_string(depth + 1));
                 // Differing from both sides shows that this level was merged anew; the item check
                 // after it shows that the new revision still belongs to the same node.
                 EXPECT_NE(levels[depth], localLevels[depth]);
                 EXPECT_NE(levels[depth], remoteLevels[depth]);
                 EXPECT_EQ(rig.account.database->getLibraryItemRevision(levels[depth]).wait().item,
                           rig.built[nodes[depth]].item.id);
             }
             // Both insertions, at the end of B, in the order of their replicas' names.
             std::vector<UUID> inB;
             for (const auto& entry : editor.load(levels[2]).entries)
                 inB.push_back(entry.revisionId);
             EXPECT_EQ(inB, (std::vector<UUID>{rig.rev(rig.p1), rig.rev(rig.p3), rig.rev(rig.p2)}));
         },
         "", 3},
        {"a preset against a folder: the warning, then the later one",
         [](ReconcileRig& rig) { return std::pair{rig.rev(rig.b), rig.rev(rig.p1)}; },
         [](ReconcileRig& rig, const UUID& local, const UUID& remote, const UUID& result)
         {
             // The fixture gives each node a later time than its parent.
             EXPECT_EQ(result, remote);
             (void)rig;
             (void)local;
         }},
        {"equal times: the greater id",
         [](ReconcileRig& rig)
         {
             // Same item and same time but different hashes, so neither the hash nor the time can
             // decide and the ids must: 7 beats 6.
             rig.storePreset(idOf(7), rig.built[rig.p1].item.id, std::string(64, 'c'), 50);
             rig.storePreset(idOf(6), rig.built[rig.p1].item.id, std::string(64, 'd'), 50);
             return std::pair{idOf(7), idOf(6)};
         },
         [](ReconcileRig& rig, const UUID& local, const UUID& remote, const UUID& result)
         {
             EXPECT_EQ(result, idOf(7));
             EXPECT_EQ(rig.reconcile(remote, local), idOf(7));
             // A later time wins over a greater id.
             rig.storePreset(idOf(5), rig.built[rig.p1].item.id, std::string(64, 'e'), 51);
             // Time is compared before the id: 51 beats 50 although 5 is less than 7.
             EXPECT_EQ(rig.reconcile(local, idOf(5)), idOf(5));
         }},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cases reuse ids such as idOf(5) with different contents, so they cannot share a
        // database.
        ReconcileRig rig;
        const auto [local, remote] = c.pair(rig);
        const auto before = rig.revisionRows();
        testSupport::LogLines log;
        try
        {
            const auto result = rig.reconcile(local, remote);
            EXPECT_EQ(c.error, "");
            // Must come before check, which may add rows: the equal times case stores one more
            // preset there.
            EXPECT_EQ(rig.revisionRows() - before, c.newRevisions);
            c.check(rig, local, remote, result);
        }
        catch (const std::exception& e)
        {
            // An exception in a case that should succeed also lands here and fails against the
            // empty text. A failed reconciliation must leave the number of revisions unchanged.
            EXPECT_EQ(e.what(), c.error);
            EXPECT_EQ(rig.revisionRows(), before);
        }
        const auto lines = log.all();
        const bool warned = std::any_of(lines.begin(), lines.end(), [&](const std::string& line)
        {
            // Searching backwards from position 0 matches at the start of the line alone. The text
            // after the opening bracket is left unchecked.
            return line.rfind("WARNING: Tried to merge revisions with different item types: " + local.toString() +
                                  " " + remote.toString() + " (",
                              0) == 0;
        });
        // Tests both directions: the warning must appear in the mixed case and be absent from the
        // others.
        EXPECT_EQ(warned, std::string(c.name).find("preset against a folder") != std::string::npos);
    }
}

} // namespace reconciliationTest

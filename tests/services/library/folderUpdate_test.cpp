/*
 * Drives library folder inserts end to end and checks both what they store and what they leave
 * alone. A test builds an EditRig, snapshots the stored items, revisions and root record, runs
 * pipelineInsert on a path of entry keys leading down from the root folder, then compares a second
 * snapshot, the in-memory tree and the change signal. An insert rewrites the folders along the
 * path from the deepest up and swaps the user's root record last, so the new state only takes
 * effect with that final write. The onEditWrite hook runs just before a write, which lets tests
 * slip in a competing edit or throw at a chosen point.
 */
#include "libraryEditRig.h"

#include <gtest/gtest.h>

namespace folderUpdateTest
{
using namespace libraryEditTest;

//==============================================================================
TEST(FolderUpdatePipeline, AnInsertWithAnEmptyPathChangesOnlyTheRootFolder)
{
    // The rig is rebuilt for each location, so both inserts start from the same root folder and
    // the counts below hold for each.
    for (const auto location : {Location::Start, Location::End})
    {
        SCOPED_TRACE(static_cast<int>(location));
        EditRig rig;
        const auto before = rig.snapshot();
        const auto rootItem = rig.built.root().item.id;

        // An empty path means the root folder itself. The returned path then holds one key, that
        // of the new entry.
        const auto path = pipelineInsert(*rig.library, {}, rig.revision(rig.n.loose), location).wait();

        const auto after = rig.snapshot();
        const auto added = difference(after.revisions, before.revisions);
        // An assertion rather than an expectation, because added[0] is read below and would be out
        // of range if nothing had been written.
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(rig.account.database->getLibraryItemRevision(qdx::core::parseUUID(added[0])).wait().item,
                  rootItem);
        // The root folder already belongs to the user, so it gains a revision under its existing
        // item and no new item appears.
        EXPECT_EQ(after.items, before.items);
        EXPECT_EQ(after.root->versionCounter, before.root->versionCounter + 1);
        EXPECT_EQ(after.root->rootItemRevision->toString(), added[0]);

        const auto keys = rig.entryKeys({});
        ASSERT_EQ(path.size(), 1u);
        EXPECT_EQ(location == Location::Start ? keys.front() : keys.back(), path[0]);
        EXPECT_EQ(rig.entryRevisions({})[location == Location::Start ? 0 : keys.size() - 1],
                  rig.revision(rig.n.loose));
        EXPECT_TRUE(rig.treeEntry(path)) << "the tree was reloaded";
        EXPECT_TRUE(rig.signalled());
    }
}

//==============================================================================
TEST(FolderUpdatePipeline, AnInsertIntoAFactorySystemFolderForksItOnceIntoTheUsersOwnFolder)
{
    EditRig rig;
    // This path is taken before the edit and used again after it. That works because the fork
    // takes over the key of the folder it replaces.
    const auto presets = rig.path(rig.n.presets);
    const auto factory = rig.built[rig.n.presets];
    const auto rootKeysBefore = rig.entryKeys({});
    const auto presetsBefore = rig.entryRevisions(presets);
    const auto itemsBefore = rig.snapshot().items;

    const auto first = pipelineInsert(*rig.library, presets, rig.revision(rig.n.a), Location::End).wait();

    // The root's entry keeps its key and place and now names the fork.
    EXPECT_EQ(rig.entryKeys({}), rootKeysBefore);
    const auto forkRevision = rig.folderRevisionAt(presets);
    const auto fork = rig.account.database->getLibraryItem(forkRevision.item).wait();
    EXPECT_NE(fork.id, factory.item.id);
    EXPECT_EQ(fork.type, Type::Folder);
    EXPECT_FALSE(fork.hidden);
    EXPECT_EQ(fork.createdBy, rig.ann());
    EXPECT_EQ(forkRevision.createdBy, rig.ann());
    // The fork starts with the factory folder's entries in their old order, and the insert at the
    // end adds one more behind them.
    auto expected = presetsBefore;
    expected.push_back(rig.revision(rig.n.a));
    EXPECT_EQ(rig.entryRevisions(presets), expected);
    EXPECT_EQ(first.back(), rig.entryKeys(presets).back());
    // Two keys: the unchanged key of the folder in the root, then the key given to the new entry.
    EXPECT_EQ(first.size(), 2u);
    // The new dots are the fork's own replica's.
    const auto replica =
        rig.library->enqueueOperation([&] { return rig.library->makeReplicaName(fork.id); }).wait();
    const auto& replicas = rig.folderAt(presets).dotContext.replicas;
    EXPECT_NE(std::find(replicas.begin(), replicas.end(), replica), replicas.end());

    // Bob's folder is untouched and still stored.
    EXPECT_EQ(rig.account.database->getLibraryItem(factory.item.id).wait(), factory.item);
    EXPECT_EQ(loadFolderData(rig.contentLoader, factory.revision).wait(), *factory.folder);

    // The second insert finds the fork owned by Ann and forks nothing more.
    const auto itemsAfterFirst = rig.snapshot().items;
    // One new item, the fork. The root folder is the user's own and only gets another revision.
    EXPECT_EQ(itemsAfterFirst.size(), itemsBefore.size() + 1);
    pipelineInsert(*rig.library, presets, rig.revision(rig.n.d), Location::End).wait();
    EXPECT_EQ(rig.snapshot().items, itemsAfterFirst);
    EXPECT_EQ(rig.folderRevisionAt(presets).item, fork.id);
    EXPECT_EQ(rig.entryRevisions(presets).back(), rig.revision(rig.n.d));
}

//==============================================================================
// Each refusal comes before the first write: the store, the tree and the
// signal stay as they were.
TEST(FolderUpdatePipeline, RefusedPathsWriteNothing)
{
    EditRig rig;
    const auto& n = rig.n;
    // A key that no entry in the folders tried here carries, so looking it up ends in "not found".
    const Dot gone{0, 999};
    // Takes the path by value, so appending a key gives a longer copy and leaves the caller's path
    // alone.
    auto with = [](LibraryPath path, Dot key)
    {
        path.push_back(key);
        return path;
    };
    // The system folder case matters for order: its missing key must be noticed before the fork's
    // item is stored, or a refused insert would leave an orphan behind. Before and After need an
    // entry to stand next to, which an empty path can't name, while Start and End accept an empty
    // path.
    const struct
    {
        const char* name;
        LibraryPath path;
        Location location;
        const char* error;
    } cases[] = {
        {"a foreign folder without a system name", rig.path(n.shared), Location::End,
         "Cannot modify folder created by another user"},
        {"below a foreign folder without a system name",
         with(rig.path(n.shared), rig.path(n.borrowed).back()), Location::Start,
         "Cannot modify folder created by another user"},
        {"a preset as the folder", rig.path(n.loose), Location::End,
         "Library path contains a non-folder item"},
        {"a path through a preset", with(rig.path(n.a), Dot{0, 2}), Location::End,
         "Library path contains a non-folder item"},
        {"a key gone from the root", {gone}, Location::End, "Library path not found"},
        {"a key gone two levels down", with(rig.path(n.sub), gone), Location::End, "Library path not found"},
        {"a key gone below a folder that would be forked", with(rig.path(n.presets), gone), Location::Start,
         "Library path not found"},
        {"Before with an empty path", {}, Location::Before, "Invalid library path"},
        {"After with an empty path", {}, Location::After, "Invalid library path"},
    };
    // One rig serves all cases, since a refused insert changes nothing the next case could trip
    // over.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = rig.snapshot();
        const auto treeBefore = rig.tree();
        EXPECT_EQ(errorOf(pipelineInsert(*rig.library, c.path, rig.revision(n.a), c.location)), c.error);
        rig.expectNothingWritten(before, treeBefore);
    }
}

//==============================================================================
TEST(FolderUpdatePipeline, AConflictingRootWriteRerunsTheEditOnTheOtherWritersRoot)
{
    EditRig rig;
    auto other = rig.makeEditLibrary();
    other->checkUser().wait();
    int rootWrites = 0;
    // The hook sits on rig.library alone, so the other library's insert doesn't set it off again.
    // The counter moves only on root writes, and the other writer steps in only before the first,
    // which makes that write stale and lets the second go through.
    rig.library->onEditWrite = [&](TestLibrary::EditWrite write)
    {
        if (write == TestLibrary::EditWrite::UserRoot && rootWrites++ == 0)
            pipelineInsert(*other, rig.path(rig.n.other), rig.revision(rig.n.c), Location::End).wait();
    };

    pipelineInsert(*rig.library, rig.path(rig.n.other), rig.revision(rig.n.d), Location::End).wait();

    EXPECT_EQ(rootWrites, 2);
    EXPECT_EQ(rig.pauseCount(), 1u);
    // The rerun reads the root again and finds c already in the folder, so d lands behind it. Had
    // the first attempt's result been written as it was, c would be lost.
    EXPECT_EQ(rig.entryRevisions(rig.path(rig.n.other)),
              (std::vector<UUID>{rig.revision(rig.n.c), rig.revision(rig.n.d)}));
    EXPECT_EQ(rig.tree().revisionId, rig.storedRoot());
    EXPECT_TRUE(rig.signalled());
}

TEST(FolderUpdatePipeline, ElevenConflictsInARowGiveUpAndLeaveTheOtherWritersRoot)
{
    EditRig rig;
    auto other = rig.makeEditLibrary();
    other->checkUser().wait();
    const auto treeBefore = rig.tree();
    int runs = 0;
    // Here the other writer gets in before every root write, so no attempt can ever win.
    rig.library->onEditWrite = [&](TestLibrary::EditWrite write)
    {
        if (write != TestLibrary::EditWrite::UserRoot)
            return;
        ++runs;
        pipelineInsert(*other, rig.path(rig.n.other), rig.revision(rig.n.c), Location::End).wait();
    };

    EXPECT_EQ(
        errorOf(pipelineInsert(*rig.library, rig.path(rig.n.other), rig.revision(rig.n.d), Location::End)),
        "OCC transaction failed too many times.");

    // One first attempt and ten reruns, with a pause between each two: ten pauses in all.
    EXPECT_EQ(runs, 11);
    // The pauses as the shared pacing draws them with a random number of 0.
    std::vector<std::chrono::milliseconds> expected;
    // The bound d doubles from 5 to 2560, which gives ten values. Halving is integer division, so
    // the pauses run 2, 5, 10, 20 and so on up to 1280 ms.
    for (std::int64_t d = 5; d <= 2560; d *= 2)
        expected.emplace_back(d / 2);
    EXPECT_EQ(rig.pauses, expected);
    // Eleven copies of c, one from each interruption, and no d. Inserting the same revision again
    // adds another entry rather than being merged with the first.
    EXPECT_EQ(rig.entryRevisions(rig.path(rig.n.other)), std::vector<UUID>(11, rig.revision(rig.n.c)));
    EXPECT_EQ(rig.storedRoot(), other->getState().root->revisionId);
    // The stored root has moved on through the other library, yet this library's tree stays at the
    // state it had before the failed edit.
    EXPECT_EQ(rig.tree(), treeBefore);
    EXPECT_FALSE(rig.signalled());
}

//==============================================================================
TEST(FolderUpdatePipeline, WithoutAReplicaIdTheEditFailsOnceTheRootFolderIsReadAndWritesNothing)
{
    EditRig rig;
    // Ann stays bound and only the replica id is taken away, so the user checks pass and the edit
    // gets as far as needing a new key.
    rig.library->enqueueOperation([&] { rig.library->bindForTests(rig.ann(), std::nullopt); }).wait();
    const auto before = rig.snapshot();
    const auto treeBefore = rig.tree();
    // Zeroed right before the edit, so that reads made while setting up don't count.
    rig.loader->textReads = 0;

    EXPECT_EQ(
        errorOf(pipelineInsert(*rig.library, rig.path(rig.n.sub), rig.revision(rig.n.a), Location::End)),
        "Replica ID not set");

    EXPECT_EQ(rig.loader->textReads.load(), 1) << "the root folder's document, and no other";
    rig.expectNothingWritten(before, treeBefore);
}

TEST(FolderUpdatePipeline, AnEditNeedsAUserWithARootRecordThatNamesARoot)
{
    // Each case breaks one condition and keeps those checked before it intact, so the message
    // shows which check refused the edit.
    const struct
    {
        const char* name;
        bool bound;
        bool ownRecord;
        bool rootSet;
        const char* error;
    } cases[] = {
        {"nobody bound", false, true, true, "User ID not set"},
        {"a user without a root record", true, false, true, "User not found in local database"},
        {"a root record without a root revision", true, true, false, "Root not set for user"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditRig rig;
        if (!c.rootSet)
        {
            // Only the root revision is cleared and the rest of the record is written back as
            // read, so the record still exists but names no root.
            auto record = rig.account.database->getUserLibraryRoot(rig.ann()).wait().value();
            record.rootItemRevision.reset();
            rig.account.database->bulkUpdate({.userRoots = {record}}).wait();
        }
        // A freshly generated id has no root record, which produces the second case without
        // deleting anything.
        const auto user = c.ownRecord ? rig.ann() : qdx::core::UUIDv7Generator().generate();
        rig.library
            ->enqueueOperation(
                [&] { rig.library->bindForTests(c.bound ? std::optional(user) : std::nullopt, "site:1"); })
            .wait();
        const auto before = rig.snapshot();
        const auto treeBefore = rig.tree();
        EXPECT_EQ(errorOf(pipelineInsert(*rig.library, {}, rig.revision(rig.n.a), Location::End)), c.error);
        rig.expectNothingWritten(before, treeBefore);
    }
}

TEST(FolderUpdatePipeline, SettingTheRootRevisionCreatesAMissingRecordAndAnEmptyOneClearsIt)
{
    EditRig rig;
    const auto newcomer = qdx::core::UUIDv7Generator().generate();
    // Ann's root revision is borrowed so that the newcomer's record names a revision that is
    // really stored.
    const auto root = rig.built.root().revision.id;
    auto& library = *rig.library;
    library.enqueueOperation([&] { library.bindForTests(newcomer, "site:1"); }).wait();
    // Makes sure the next call takes the path that creates a record, not the one that updates it.
    ASSERT_FALSE(rig.account.database->getUserLibraryRoot(newcomer).wait());

    library.enqueueOperation([&] { library.setUserRootRevision(root); }).wait();
    const auto created = rig.account.database->getUserLibraryRoot(newcomer).wait();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->rootItemRevision, root);
    EXPECT_EQ(rig.tree().revisionId, root);
    EXPECT_TRUE(rig.signalled());

    library.enqueueOperation([&] { library.setUserRootRevision(std::nullopt); }).wait();
    const auto cleared = rig.account.database->getUserLibraryRoot(newcomer).wait();
    ASSERT_TRUE(cleared);
    // Clearing keeps the record, empties its revision and raises its version counter. A later
    // insert therefore reports an unset root, not an unknown user.
    EXPECT_FALSE(cleared->rootItemRevision);
    EXPECT_GT(cleared->versionCounter, created->versionCounter);
    EXPECT_FALSE(library.getState().root);
    EXPECT_TRUE(rig.signalled());
    EXPECT_EQ(errorOf(pipelineInsert(library, {}, rig.revision(rig.n.a), Location::End)),
              "Root not set for user");
}

//==============================================================================
// An edit at depth 3 below three of Bob's system folders writes, deepest
// first, each fork's item, its document and its revision, then the root
// folder's document and revision, and last the root record. Failing each
// write in turn leaves the user's root and the tree as they were; what was
// written before the failure is reachable from nowhere.
TEST(FolderUpdatePipeline, AFailureAtAnyWriteLeavesTheRootAndTheTreeAsTheyWere)
{
    using Write = TestLibrary::EditWrite;
    EditRig rig;
    const auto target = rig.path(rig.n.crunch);
    std::vector<Write> expected;
    // Three forks of three writes each plus the last three make twelve, so failAt runs from 0 to
    // 11 below.
    for (int level = 0; level < 3; ++level)
        expected.insert(expected.end(), {Write::ForkItem, Write::FolderBlob, Write::FolderRevision});
    expected.insert(expected.end(), {Write::FolderBlob, Write::FolderRevision, Write::UserRoot});

    std::mutex mutex;
    std::vector<Write> writes;
    std::size_t failAt = 0;
    rig.library->onEditWrite = [&](Write write)
    {
        const std::lock_guard lock(mutex);
        // The write is recorded before the throw, so the last element of the list is the one that
        // failed and never reached the store.
        writes.push_back(write);
        // With failAt at 4 the fifth write throws. Once failAt equals the full count of twelve,
        // the condition is never met and the hook only records.
        if (writes.size() == failAt + 1)
            throw std::runtime_error("injected write failure");
    };
    // The rig is shared by all rounds, and leftovers of failed rounds pile up in the store. Each
    // round therefore compares against its own snapshot.
    for (failAt = 0; failAt < expected.size(); ++failAt)
    {
        SCOPED_TRACE("failing write " + std::to_string(failAt));
        writes.clear();
        const auto before = rig.snapshot();
        const auto treeBefore = rig.tree();

        EXPECT_EQ(errorOf(pipelineInsert(*rig.library, target, rig.revision(rig.n.a), Location::End)),
                  "injected write failure");

        const auto after = rig.snapshot();
        // Leaves out the last, failed write. With failAt at 4 the list is item, document,
        // revision, item, document, which counts as two items, one document and one revision
        // stored.
        const auto written = [&](Write kind)
        { return static_cast<std::size_t>(std::count(writes.begin(), writes.end() - 1, kind)); };
        EXPECT_EQ(after.root, before.root);
        EXPECT_EQ(rig.tree(), treeBefore);
        EXPECT_FALSE(rig.signalled());
        EXPECT_EQ(after.items.size(), before.items.size() + written(Write::ForkItem));
        EXPECT_EQ(after.blobFiles.size(), before.blobFiles.size() + written(Write::FolderBlob));
        const auto added = difference(after.revisions, before.revisions);
        EXPECT_EQ(added.size(), written(Write::FolderRevision));
        const auto reachable = rig.reachable();
        for (const auto& id : added)
            EXPECT_EQ(reachable.count(id), 0u) << id;
    }

    failAt = expected.size();
    writes.clear();
    pipelineInsert(*rig.library, target, rig.revision(rig.n.a), Location::End).wait();
    // The undisturbed run confirms the order that the failing rounds relied on when they stepped
    // through the writes.
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(rig.entryRevisions(target).back(), rig.revision(rig.n.a));
}

// The cost follows the path: an edit at depth d adds d + 1 folder revisions,
// one per folder on the path, and writes the root record once.
TEST(FolderUpdatePipeline, AnEditAtDepthDWritesDPlusOneFolderRevisionsAndTheRootOnce)
{
    EditRig rig;
    // Indexes into rig.built from the root, at 0, down to the third level. The folders are the
    // user's own, so no fork adds writes to the count.
    const std::vector<std::size_t> chain{0, rig.n.mine, rig.n.sub, rig.n.subsub};
    int rootWrites = 0;
    rig.library->onEditWrite = [&](TestLibrary::EditWrite write)
    { rootWrites += write == TestLibrary::EditWrite::UserRoot; };
    for (std::size_t depth = 0; depth < chain.size(); ++depth)
    {
        SCOPED_TRACE("depth " + std::to_string(depth));
        rootWrites = 0;
        const auto before = rig.snapshot();
        pipelineInsert(*rig.library, rig.path(chain[depth]), rig.revision(rig.n.loose), Location::End).wait();
        const auto after = rig.snapshot();

        std::set<UUID> folderItems;
        // Maps each new revision back to its item, to show which folders were rewritten and not
        // just how many. At depth 2 these are the root, mine and sub.
        for (const auto& id : difference(after.revisions, before.revisions))
            folderItems.insert(
                rig.account.database->getLibraryItemRevision(qdx::core::parseUUID(id)).wait().item);
        std::set<UUID> expected;
        for (std::size_t level = 0; level <= depth; ++level)
            expected.insert(rig.built[chain[level]].item.id);
        // The count is checked besides the set, because a set would hide a folder that had been
        // written twice.
        EXPECT_EQ(difference(after.revisions, before.revisions).size(), depth + 1);
        EXPECT_EQ(folderItems, expected);
        EXPECT_EQ(after.items, before.items);
        EXPECT_EQ(rootWrites, 1);
        EXPECT_EQ(after.root->versionCounter, before.root->versionCounter + 1);
    }
}

} // namespace folderUpdateTest

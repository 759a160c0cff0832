/*
 * Drives the library's entry edits (insert, insertMultiple, replace, remove and move) and checks
 * what they leave in the stored folders, the library's tree, the log and the user's root. A test
 * builds an EditRig, turns its nodes into paths and revision ids, waits for the future an edit
 * returns and then reads the folders back through the rig. State to compare with has to be read
 * before the edit, since the edit changes it in place. Concurrent change is played by a second
 * library on the same database, or by a hook that runs between the two commits of a move to
 * another folder. One test goes further and kills a worker process at that point.
 */
#include "libraryEditRig.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <thread>

namespace entryOperationsTest
{
using namespace libraryEditTest;

// Takes the path by value, so the caller's own path stays as it was and the copy comes back one
// key longer. The key is not looked up, which lets tests name entries that do not exist, such as
// Dot{0, 999}.
LibraryPath childOf(LibraryPath path, const Dot& key)
{
    path.push_back(key);
    return path;
}

// A second library of Ann's on the same database and blob folder: another
// process, as far as the first one can tell.
std::unique_ptr<TestLibrary> otherProcess(EditRig& rig)
{
    // Waiting for checkUser here means it has finished before the caller starts an edit on the new
    // library.
    auto other = rig.makeEditLibrary();
    other->checkUser().wait();
    return other;
}

//==============================================================================
// Where inserted entries go, and the paths that name them.
TEST(EntryOperations, InsertsPlaceTheNewEntriesTogetherInTheirOrder)
{
    // The entry a new one is placed beside. None means that the path given to the insert is the
    // folder itself, as Start and End expect; Gone is a key the folder has no entry for.
    enum Anchor
    {
        None,
        EntryA,
        EntryB,
        EntryD,
        Gone,
    };
    const struct
    {
        const char* name;
        // Chooses the target folder: n.other, which starts out empty, or n.mine, which holds A, B,
        // Sub and D in that order.
        bool emptyFolder;
        Anchor anchor;
        Location location;
        std::vector<const char*> expected; // entry names, the new ones as "new0", "new1"
        // Whether the insert has to log that its neighbour was not found. The entries are still
        // inserted then, at the end of the folder.
        bool warning;
    } cases[] = {
        {"Start into an empty folder", true, None, Location::Start, {"new0", "new1"}, false},
        {"End into an empty folder", true, None, Location::End, {"new0", "new1"}, false},
        {"Start", false, None, Location::Start, {"new0", "new1", "A", "B", "Sub", "D"}, false},
        {"End", false, None, Location::End, {"A", "B", "Sub", "D", "new0", "new1"}, false},
        {"Before the first entry",
         false,
         EntryA,
         Location::Before,
         {"new0", "new1", "A", "B", "Sub", "D"},
         false},
        {"Before an entry", false, EntryB, Location::Before, {"A", "new0", "new1", "B", "Sub", "D"}, false},
        {"After an entry", false, EntryA, Location::After, {"A", "new0", "new1", "B", "Sub", "D"}, false},
        {"After the last entry",
         false,
         EntryD,
         Location::After,
         {"A", "B", "Sub", "D", "new0", "new1"},
         false},
        {"Before an entry that has gone",
         false,
         Gone,
         Location::Before,
         {"A", "B", "Sub", "D", "new0", "new1"},
         true},
        {"After an entry that has gone",
         false,
         Gone,
         Location::After,
         {"A", "B", "Sub", "D", "new0", "new1"},
         true},
    };
    // A new rig for each case, so that the entries one case inserts do not appear in the order the
    // next one checks.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditRig rig;
        const auto& n = rig.n;
        const auto folder = rig.path(c.emptyFolder ? n.other : n.mine);
        // The last key of an entry's path is its key within its folder, which is the part childOf
        // needs to name it below the folder.
        const std::map<Anchor, Dot> anchors{{EntryA, rig.path(n.a).back()},
                                            {EntryB, rig.path(n.b).back()},
                                            {EntryD, rig.path(n.d).back()},
                                            {Gone, Dot{0, 999}}};
        // With Before and After the path names the neighbour, so it is one key longer than the
        // folder's. The paths that come back have the same length in both forms, as checked below.
        const auto path = c.anchor == None ? folder : childOf(folder, anchors.at(c.anchor));
        // Two stored revisions that this folder does not hold yet.
        const std::vector<UUID> ids{rig.revision(n.loose), rig.revision(n.e)};
        // Created after the setup and just before the insert, so that the warnings counted below
        // are those of this one call.
        testSupport::LogLines log;

        const auto paths = rig.library->insertMultiple(path, ids, c.location).wait();

        // Stored entries hold revision ids, not names, so this map turns them back into the names
        // of the table. Looking up with at() below throws for a revision that is neither new nor
        // one of the four built entries, so a stray entry fails the case.
        std::map<UUID, std::string> names{{ids[0], "new0"}, {ids[1], "new1"}};
        for (const auto node : {n.a, n.b, n.sub, n.d})
            names[rig.revision(node)] = rig.built[node].revision.name;
        const auto stored = rig.folderAt(folder);
        // Read in stored order. Inserting after A, for example, has to give A, new0, new1, B, Sub,
        // D: the new entries stay together and are not reversed, as they would be if each were
        // placed directly after A in turn.
        std::vector<std::string> order;
        for (const auto& entry : stored.entries)
            order.push_back(names.at(entry.revisionId));
        EXPECT_EQ(order, std::vector<std::string>(c.expected.begin(), c.expected.end()));

        // Each path names its own new entry, in the order of the ids.
        ASSERT_EQ(paths.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            ASSERT_EQ(paths[i].size(), folder.size() + 1);
            // Without its last key the path has to be the folder, also when the insert was
            // addressed through a neighbour.
            EXPECT_EQ(LibraryPath(paths[i].begin(), paths[i].end() - 1), folder);
            const auto entry = std::find_if(stored.entries.begin(), stored.entries.end(),
                                            [&](const FolderEntry& e) { return e.key == paths[i].back(); });
            ASSERT_NE(entry, stored.entries.end());
            EXPECT_EQ(entry->revisionId, ids[i]);
            // A new entry's single dot equals its key. A replace or a move within the folder keeps
            // the key but gives a different dot, which is how the tests below tell a changed entry
            // from a new one.
            EXPECT_EQ(entry->dots, std::vector<Dot>{entry->key});
            EXPECT_FALSE(stored.entryMap.kvMap.count(entry->key)) << "new entries have no properties";
        }
        const auto lines = log.all();
        // Searching backwards from position 0 can match only at the start of the line. One warning
        // is expected for the whole call, although two entries are inserted beside the missing
        // neighbour.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("WARNING: Relative entry not found in folder", 0) == 0;
                                }),
                  c.warning ? 1 : 0);
        EXPECT_TRUE(rig.signalled());
    }
}

// An entry is identified by its key and not by its revision, so the same id may stand in a folder
// several times.
TEST(EntryOperations, InsertingTheSameRevisionTwiceGivesTwoEntries)
{
    EditRig rig;
    const auto folder = rig.path(rig.n.other);
    const auto id = rig.revision(rig.n.loose);
    const auto paths = rig.library->insertMultiple(folder, {id, id}, Location::End).wait();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    const auto second = rig.library->insert(folder, id, Location::Start).wait();
    EXPECT_EQ(rig.entryRevisions(folder), std::vector<UUID>(3, id));
    // The three revisions are equal and cannot show the order, so the keys are compared: the entry
    // inserted last went to the start and comes before the two of the first call.
    EXPECT_EQ(rig.entryKeys(folder), (std::vector<Dot>{second.back(), paths[0].back(), paths[1].back()}));
}

// An insert without ids is still a full edit and not a shortcut that returns early.
TEST(EntryOperations, InsertingNoRevisionsStillWritesTheFoldersOnThePath)
{
    EditRig rig;
    const auto folder = rig.path(rig.n.sub);
    const auto before = rig.snapshot();
    const auto entriesBefore = rig.entryRevisions(folder);

    EXPECT_EQ(rig.library->insertMultiple(folder, {}, Location::End).wait(), std::vector<LibraryPath>{});

    const auto after = rig.snapshot();
    // A folder's change gives it a new revision, and with it each folder above that refers to it,
    // up to the root. A path of two keys therefore adds three revisions: the folder, its parent
    // and the root.
    EXPECT_EQ(difference(after.revisions, before.revisions).size(), folder.size() + 1);
    // The root's counter goes up once for the whole edit, however many folders were rewritten.
    EXPECT_EQ(after.root->versionCounter, before.root->versionCounter + 1);
    EXPECT_EQ(rig.entryRevisions(folder), entriesBefore);
    EXPECT_TRUE(rig.signalled());
}

//==============================================================================
TEST(EntryOperations, ReplaceAndRemoveChangeOnlyTheirEntry)
{
    // Replace swaps the revision behind a key, while remove takes the key away. Both are compared
    // with the key order read here, before either has run.
    EditRig rig;
    const auto mine = rig.path(rig.n.mine);
    const auto keysBefore = rig.entryKeys(mine);

    rig.library->replace(rig.path(rig.n.a), rig.revision(rig.n.loose)).wait();
    auto folder = rig.folderAt(mine);
    EXPECT_EQ(rig.entryKeys(mine), keysBefore) << "key and place stay";
    EXPECT_EQ(folder.entries[0].revisionId, rig.revision(rig.n.loose));
    ASSERT_EQ(folder.entries[0].dots.size(), 1u);
    // The dot is new although the key is not, so the replaced entry can be told from the one that
    // stood there before.
    EXPECT_NE(folder.entries[0].dots[0], folder.entries[0].key);
    EXPECT_TRUE(rig.signalled());

    // Removing the system folder takes its properties along; its records stay.
    const auto sub = rig.path(rig.n.sub);
    rig.library->remove(sub).wait();
    folder = rig.folderAt(mine);
    // Index 2 was Sub. The remaining keys are unchanged and keep their order.
    EXPECT_EQ(rig.entryKeys(mine), (std::vector<Dot>{keysBefore[0], keysBefore[1], keysBefore[3]}));
    EXPECT_FALSE(folder.entryMap.kvMap.count(sub.back()));
    // The properties are kept in two places, kvMap by entry key and keys by dot. A leftover in
    // either would still refer to the removed entry, so both are searched.
    for (const auto& [dot, key] : folder.entryMap.keys)
        EXPECT_NE(key, sub.back());
    // Removing an entry drops the folder's reference to the revision; the revision record can
    // still be read from the database.
    EXPECT_TRUE(rig.account.database->getLibraryItemRevision(rig.revision(rig.n.sub)).wait().id.isSet());
    EXPECT_FALSE(rig.treeEntry(sub));
    EXPECT_TRUE(rig.signalled());
}

// Each of these fails before anything is written.
TEST(EntryOperations, RefusedEditsWriteNothing)
{
    EditRig rig;
    const auto& n = rig.n;
    // Generated on the spot, so no stored revision has this id.
    const UUID unknown = qdx::core::UUIDv7Generator().generate();
    using Call = std::function<future::detail::Future<void>(TestLibrary&)>;
    // The inserts give their paths as the future's value. Dropping it gives them the Future<void>
    // that Call asks for, so that they fit in the same table as replace, remove and move.
    auto voided = [](auto future) { return future.then([](auto&&) {}); };
    // Before and After count as a move into the folder that holds the neighbour. C lies in Sub, so
    // moving Sub beside C is refused just as moving Sub to its own end is. A protected entry may
    // not even change its place within its own folder.
    const struct
    {
        const char* name;
        Call call;
        const char* error;
    } cases[] = {
        {"replace of a protected entry",
         [&](TestLibrary& l) { return l.replace(rig.path(n.b), rig.revision(n.a)); },
         "Cannot modify protected item"},
        {"remove of a protected entry", [&](TestLibrary& l) { return l.remove(rig.path(n.b)); },
         "Cannot modify protected item"},
        {"remove with an empty path", [&](TestLibrary& l) { return l.remove({}); }, "Invalid library path"},
        {"replace with an empty path", [&](TestLibrary& l) { return l.replace({}, rig.revision(n.a)); },
         "Invalid library path"},
        {"insert of a revision that is not stored",
         [&](TestLibrary& l) { return voided(l.insert(rig.path(n.other), unknown, Location::End)); },
         "Library item revision not found"},
        {"insertMultiple with one revision that is not stored",
         [&](TestLibrary& l) {
             // The first id is stored and the second is not. The whole call has to fail, without
             // inserting the one that was found.
             return voided(l.insertMultiple(rig.path(n.other), {rig.revision(n.a), unknown}, Location::End));
         },
         "Library item revision not found"},
        {"replace with a revision that is not stored",
         [&](TestLibrary& l) { return l.replace(rig.path(n.a), unknown); },
         "Library item revision not found"},
        {"move of a folder into its own subfolder",
         [&](TestLibrary& l) { return l.move(rig.path(n.sub), rig.path(n.subsub), Location::End); },
         "Cannot move folder into itself"},
        {"move of a folder onto itself at its start",
         [&](TestLibrary& l) { return l.move(rig.path(n.sub), rig.path(n.sub), Location::Start); },
         "Cannot move folder into itself"},
        {"move of a folder onto itself at its end",
         [&](TestLibrary& l) { return l.move(rig.path(n.sub), rig.path(n.sub), Location::End); },
         "Cannot move folder into itself"},
        {"move of a folder before one of its entries",
         [&](TestLibrary& l) { return l.move(rig.path(n.sub), rig.path(n.c), Location::Before); },
         "Cannot move folder into itself"},
        {"move of a folder after one of its entries",
         [&](TestLibrary& l) { return l.move(rig.path(n.sub), rig.path(n.c), Location::After); },
         "Cannot move folder into itself"},
        {"move of a protected entry to another folder",
         [&](TestLibrary& l) { return l.move(rig.path(n.b), rig.path(n.other), Location::End); },
         "Cannot modify protected item"},
        {"move of a protected entry within its folder",
         [&](TestLibrary& l) { return l.move(rig.path(n.b), rig.path(n.mine), Location::End); },
         "Cannot modify protected item"},
        {"move from an empty path",
         [&](TestLibrary& l) { return l.move({}, rig.path(n.other), Location::End); },
         "Invalid library path"},
        {"move before an empty path",
         [&](TestLibrary& l) { return l.move(rig.path(n.a), {}, Location::Before); }, "Invalid library path"},
        {"move of an entry the tree does not hold",
         [&](TestLibrary& l) {
             // An empty destination is refused with Before, as it names no entry to stand beside.
             // Here it comes with End, and the error expected is the one about the source, whose
             // key does not exist.
             return l.move(childOf(rig.path(n.mine), Dot{0, 999}), {}, Location::End);
         },
         "Library path not found"},
    };
    // A move looks its entry up in the tree, loading the folders on the way
    // as an open browser would have: open them first, so that the tree
    // shows any change the refusals make.
    for (const auto node : {n.e, n.c, n.b})
        ASSERT_TRUE(rig.treeEntry(rig.path(node)));
    // All cases run on one rig, which works because a refused edit leaves nothing behind. The
    // state is still read again for each case, so that a write is reported under the case that
    // made it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto before = rig.snapshot();
        const auto treeBefore = rig.tree();
        EXPECT_EQ(errorOf(c.call(*rig.library)), c.error);
        rig.expectNothingWritten(before, treeBefore);
    }
}

//==============================================================================
TEST(EntryOperations, AMoveWithinAFolderKeepsTheKeyAndTheProperties)
{
    EditRig rig;
    const auto mine = rig.path(rig.n.mine);
    const auto keys = rig.entryKeys(mine); // A, B, Sub, D
    const auto sub = rig.path(rig.n.sub);
    const auto propertiesBefore = rig.folderAt(mine).entryMap;

    rig.library->move(sub, mine, Location::End).wait();
    // From A, B, Sub, D to A, B, D, Sub, hence the indices 0, 1, 3, 2. A removal followed by a
    // fresh insert would give the same names but a new key for Sub.
    EXPECT_EQ(rig.entryKeys(mine), (std::vector<Dot>{keys[0], keys[1], keys[3], keys[2]}));
    // Compares the whole map, so the properties of the entries that did not move are covered as
    // well.
    EXPECT_EQ(rig.folderAt(mine).entryMap, propertiesBefore);
    EXPECT_TRUE(rig.treeEntry(sub)) << "its path stays";
    EXPECT_TRUE(rig.signalled());

    // Before itself: where it stands, with a new dot.
    const auto a = rig.path(rig.n.a);
    const auto before = rig.snapshot();
    // The entry is its own neighbour here. An implementation that took it out first and then
    // searched for the neighbour would no longer find it.
    rig.library->move(a, a, Location::Before).wait();
    EXPECT_EQ(rig.entryKeys(mine), (std::vector<Dot>{keys[0], keys[1], keys[3], keys[2]}));
    const auto moved = rig.folderAt(mine).entries[0];
    ASSERT_EQ(moved.dots.size(), 1u);
    EXPECT_NE(moved.dots[0], moved.key);
    EXPECT_EQ(moved.revisionId, rig.revision(rig.n.a));
    // The order does not change, yet the move is committed like any other edit and raises the
    // counter by one.
    EXPECT_EQ(rig.snapshot().root->versionCounter, before.root->versionCounter + 1);
}

// Between two folders a move is two edits, each with its own write of the root. The insert comes
// first, so that stopping in between leaves the entry twice rather than nowhere.
TEST(EntryOperations, AMoveToAnotherFolderCommitsTheInsertThenTheRemoval)
{
    EditRig rig;
    const auto sub = rig.path(rig.n.sub);
    const auto other = rig.path(rig.n.other);
    const auto mine = rig.path(rig.n.mine);
    int rootWrites = 0;
    bool bothBetween = false;
    // Adds one for a write of the user's root and nothing for other writes, so the sum is the
    // number of commits. Both hooks have to be set before the move starts.
    rig.library->onEditWrite = [&](TestLibrary::EditWrite write)
    { rootWrites += write == TestLibrary::EditWrite::UserRoot; };
    // Runs while the move is still in progress and reads the stored folders: Other already holds
    // the entry, and Mine still has its four.
    rig.library->onBetweenMoveCommits = [&]
    {
        // Committed and shown: the entry stands in both folders now.
        bothBetween = rig.entryRevisions(other) == std::vector<UUID>{rig.revision(rig.n.sub)} &&
                      rig.entryRevisions(mine).size() == 4;
    };

    rig.library->move(sub, other, Location::End).wait();

    // Starts out false, so this also fails if the hook was not called at all.
    EXPECT_TRUE(bothBetween);
    EXPECT_EQ(rootWrites, 2);
    EXPECT_EQ(rig.entryRevisions(other), std::vector<UUID>{rig.revision(rig.n.sub)});
    EXPECT_EQ(rig.entryRevisions(mine),
              (std::vector<UUID>{rig.revision(rig.n.a), rig.revision(rig.n.b), rig.revision(rig.n.d)}));
    // A system folder's properties are not carried over, and leave the source.
    const auto destination = rig.folderAt(other);
    EXPECT_TRUE(destination.entryMap.kvMap.empty());
    EXPECT_TRUE(destination.entryMap.keys.empty());
    const auto source = rig.folderAt(mine);
    EXPECT_FALSE(source.entryMap.kvMap.count(sub.back()));
    for (const auto& [dot, key] : source.entryMap.keys)
        EXPECT_NE(key, sub.back());
    EXPECT_FALSE(rig.treeEntry(sub));
    // The move returns no path, so the new key is read from the stored folder. It is a new entry
    // with its own key, and the old path leads nowhere, as the line above checks.
    const auto moved = rig.treeEntry(childOf(other, destination.entries[0].key));
    ASSERT_TRUE(moved);
    // The system name is one of the properties that stayed behind, so the moved folder is an
    // ordinary one.
    EXPECT_FALSE(moved->systemName);
    EXPECT_TRUE(rig.signalled());
}

//==============================================================================
// Another process removed an entry that this one's tree still shows.
TEST(EntryOperations, AnEntryAnotherProcessRemovedCannotBeReplacedOrMovedButRemovesQuietly)
{
    EditRig rig;
    auto other = otherProcess(rig);
    const auto a = rig.path(rig.n.a);
    const auto mine = rig.path(rig.n.mine);
    other->remove(a).wait();
    ASSERT_TRUE(rig.treeEntry(a)) << "this process has not seen it go";

    // These edits need the entry itself, for its revision or its place, and so have to fail once
    // it has gone from the stored folder, whatever the tree still shows.
    const struct
    {
        const char* name;
        std::function<future::detail::Future<void>()> call;
    } refused[] = {
        {"replace", [&] { return rig.library->replace(a, rig.revision(rig.n.loose)); }},
        {"move within the folder to its end", [&] { return rig.library->move(a, mine, Location::End); }},
        {"move within the folder before another",
         [&] { return rig.library->move(a, rig.path(rig.n.d), Location::Before); }},
        {"move to another folder",
         [&] { return rig.library->move(a, rig.path(rig.n.other), Location::End); }},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.name);
        const auto before = rig.snapshot();
        const auto treeBefore = rig.tree();
        // The stored folder decides, not the tree. The refusal does not bring the tree up to date
        // either: the comparison below expects it just as stale as before.
        EXPECT_EQ(errorOf(c.call()), "Entry not found in folder");
        rig.expectNothingWritten(before, treeBefore);
    }

    // Read after the other process's removal, so A is already missing from this list. Removing it
    // again succeeds and leaves the list as it is.
    const auto entries = rig.entryRevisions(mine);
    rig.library->remove(a).wait();
    EXPECT_EQ(rig.entryRevisions(mine), entries);
    EXPECT_FALSE(rig.treeEntry(a)) << "the tree now shows the other process's removal";
}

// The other process replaced the entry after this one's tree was loaded: the
// move takes the revision it stores, not the tree's.
TEST(EntryOperations, AMoveToAnotherFolderTakesTheRevisionAsStoredNotAsTheTreeShowsIt)
{
    EditRig rig;
    auto other = otherProcess(rig);
    const auto a = rig.path(rig.n.a);
    other->replace(a, rig.revision(rig.n.loose)).wait();
    ASSERT_TRUE(rig.treeEntry(a));
    // Makes sure that the tree is out of date at this point. If it already showed the new
    // revision, the test could not tell which of the two the move used.
    ASSERT_EQ(rig.treeEntry(a)->revisionId, rig.revision(rig.n.a));

    rig.library->move(a, rig.path(rig.n.other), Location::End).wait();

    EXPECT_EQ(rig.entryRevisions(rig.path(rig.n.other)), std::vector<UUID>{rig.revision(rig.n.loose)});
    EXPECT_EQ(rig.entryRevisions(rig.path(rig.n.mine)).size(), 3u);
}

// The other process replaces the entry between the two commits of the move:
// the source entry stays with the newer revision and the move says so.
TEST(EntryOperations, AnEntryReplacedWhileBeingMovedStaysInBothFolders)
{
    EditRig rig;
    auto other = otherProcess(rig);
    const auto a = rig.path(rig.n.a);
    // Waits inside the hook, so the replacement is committed before the move goes on to its second
    // commit.
    rig.library->onBetweenMoveCommits = [&] { other->replace(a, rig.revision(rig.n.loose)).wait(); };

    EXPECT_EQ(errorOf(rig.library->move(a, rig.path(rig.n.other), Location::End)),
              "Entry changed while being moved");

    // The first commit is not undone: Other keeps the revision that the entry had when the move
    // began.
    EXPECT_EQ(rig.entryRevisions(rig.path(rig.n.other)), std::vector<UUID>{rig.revision(rig.n.a)});
    const auto mine = rig.entryRevisions(rig.path(rig.n.mine));
    EXPECT_EQ(mine.front(), rig.revision(rig.n.loose));
    const auto reachable = rig.reachable();
    // Both revisions can still be reached from the root, so neither process loses its version of
    // the entry.
    EXPECT_TRUE(reachable.count(rig.revision(rig.n.a).toString()));
    EXPECT_TRUE(reachable.count(rig.revision(rig.n.loose).toString()));
}

//==============================================================================
// The worker of the test below: moves A from Mine to Other and stops for good
// once the insertion is committed, to be killed there.
TEST(EntryOperations, DISABLED_WorkerMovesAndStopsBetweenTheCommits)
{
    // Runs in a process of its own, started by the test below. It has no EditRig, so its library
    // comes from EditWorker and its paths from the built nodes.
    EditWorker worker;
    EditNodes n{};
    const auto built = worker.built(n);
    // Reports that the first commit is done and then sleeps without end. The hook does not return,
    // so the removal cannot start before the process is killed.
    worker.library->onBetweenMoveCommits = []
    {
        EditWorker::say("between");
        for (;;)
            std::this_thread::sleep_for(1s);
    };
    worker.library->move(built[n.a].path, built[n.other].path, Location::End).wait();
    EditWorker::say("moved");
}

TEST(EntryOperations, AMoveKilledBetweenItsCommitsLeavesTheEntryInBothFoldersAndCanBeRepeated)
{
    EditRig rig;
    const auto a = rig.path(rig.n.a);
    const auto mine = rig.path(rig.n.mine);
    const auto other = rig.path(rig.n.other);
    {
        // The worker is found by its test name, so renaming the disabled test means changing this
        // string too. The surrounding block ends the worker's lifetime before the restart.
        storeTest::WorkerProcess worker("EntryOperations.DISABLED_WorkerMovesAndStopsBetweenTheCommits",
                                        editWorkerSettings(rig, "crashing"));
        // Waits up to 60 seconds for the worker's message. Killing it sooner could hit the
        // insertion before its commit, which is a different case.
        ASSERT_TRUE(worker.collect(60s, "between"));
        worker.kill();
    }

    // A restart: a new library on the same files.
    rig.library = rig.makeEditLibrary();
    rig.library->checkUser().wait();
    EXPECT_EQ(rig.entryRevisions(other), std::vector<UUID>{rig.revision(rig.n.a)});
    EXPECT_EQ(rig.entryRevisions(mine).front(), rig.revision(rig.n.a));
    // The source entry can still be read at its old path, which the repeated move relies on.
    EXPECT_EQ(rig.library->getEntryForPath(a, false).wait().revisionId, rig.revision(rig.n.a));

    rig.library->move(a, other, Location::End).wait();
    EXPECT_EQ(rig.entryRevisions(mine).size(), 3u);
    // The repeat inserts once more, as it does not look for an entry left by the first attempt.
    // Other ends up with the same revision twice, while Mine goes from four entries to three.
    EXPECT_EQ(rig.entryRevisions(other), std::vector<UUID>(2, rig.revision(rig.n.a)));
}

} // namespace entryOperationsTest

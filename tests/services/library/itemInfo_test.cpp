/*
 * Makes edits to a library tree through an EditRig and compares each outcome with what the
 * database, the enclosing folder and the loaded tree then hold. The first test runs lambdas that
 * carry their own assertions, the second pairs kinds of entry with edits and the error text each
 * should give, and the third edits through a tree that has gone out of date. Nodes are picked by
 * number through rig.n and turned into paths by rig.path. Edits return futures, so a step that
 * builds on an earlier one has to wait for it first.
 */
#include "libraryEditRig.h"

#include <gtest/gtest.h>

#include <functional>

namespace itemInfoTest
{
using namespace libraryEditTest;
using Metadata = LibraryItemRevision::Metadata;

LibraryPath childOf(LibraryPath path, const Dot& key)
{
    path.push_back(key);
    return path;
}

// The replica under which this installation writes into the folder at the
// path.
std::string replicaOf(EditRig& rig, const LibraryPath& folderPath)
{
    // One installation is a different replica in each folder. The name uses the folder's item and
    // not its revision, so it stays the same when an edit gives the folder a new revision.
    return rig.folderRevisionAt(folderPath).item.toString() + "@" +
           rig.library->bindingForTests().wait().replicaId.value();
}

// Reads past the library, so a test can tell what was written from what a call merely returned;
// after publish the two differ in versionCounter.
LibraryItemRevision stored(EditRig& rig, const UUID& id)
{
    return rig.account.database->getLibraryItemRevision(id).wait();
}

// The entry's current revision as its folder stores it.
UUID entryRevision(EditRig& rig, const LibraryPath& path)
{
    // The path less its last key leads to the folder, and that key picks the entry. The path must
    // not be empty, so the root cannot be asked for here.
    for (const auto& entry : rig.folderAt(LibraryPath(path.begin(), path.end() - 1)).entries)
        if (entry.key == path.back())
            return entry.revisionId;
    throw std::runtime_error("no such entry");
}

// The fields a new revision of an item copies from the one it follows.
void expectCopiedFrom(const LibraryItemRevision& next, const LibraryItemRevision& previous, const UUID& user)
{
    // Item and content carry over under a new id, so an edit adds a revision and leaves the one
    // before alone. Name, metadata and the published flag are left to the callers, because those
    // are what the edits change.
    EXPECT_NE(next.id, previous.id);
    EXPECT_EQ(next.item, previous.item);
    EXPECT_EQ(next.dataHash, previous.dataHash);
    EXPECT_EQ(next.dataSchemaVersion, previous.dataSchemaVersion);
    EXPECT_EQ(next.references, previous.references);
    EXPECT_EQ(next.createdBy, user);
    EXPECT_EQ(next.updatedBy, user);
}

// The members are description, tags and default parameters, in that order. It is given first where
// a second change must have something to clear or replace.
const Metadata taggedBC{std::string("first"), std::vector<std::string>{"b", "c"}, std::nullopt};

// What the new revisions hold, and what a folder's document gets from a
// change of its info; every row on a library of its own.
TEST(ItemInfo, NewRevisionsAndFolderDocumentsHoldWhatTheChangeGave)
{
    using Check = std::function<void(EditRig&)>;
    const struct
    {
        const char* name;
        Check check;
    } cases[] = {
        {"publishing an already published item makes another; only the second is referenced",
         [](EditRig& rig)
         {
             const auto a = rig.path(rig.n.a);
             const Metadata given{std::string("live"), std::vector<std::string>{"x"}, std::nullopt};
             const auto first = rig.library->publish(a, "A live", given).wait();
             const auto second = rig.library->publish(a, "A live again", std::nullopt).wait();
             for (const auto* made : {&first, &second})
             {
                 // publish stores its revision twice, which leaves 2 in the database, but hands
                 // back the record as it was after the first store. The returned counter is
                 // therefore behind the stored one.
                 EXPECT_EQ(made->versionCounter, 1u) << "the record of the first store";
                 const auto kept = stored(rig, made->id);
                 EXPECT_TRUE(kept.published);
                 EXPECT_EQ(kept.versionCounter, 2u);
                 expectCopiedFrom(kept, rig.built[rig.n.a].revision, rig.ann());
             }
             EXPECT_NE(first.id, second.id);
             EXPECT_EQ(first.name, "A live");
             EXPECT_EQ(first.metadata, given);
             EXPECT_EQ(second.name, "A live again");
             EXPECT_EQ(second.metadata, std::nullopt);
             // The folder's entry now leads to the second revision. The first is still in the
             // database, as the loop above read it after both calls, but it can no longer be
             // reached from the root.
             EXPECT_EQ(entryRevision(rig, a), second.id);
             EXPECT_EQ(rig.reachable().count(first.id.toString()), 0u);
             EXPECT_TRUE(rig.signalled());
         }},
        {"unpublishing an unpublished item makes another, keeping its name and metadata",
         [](EditRig& rig)
         {
             const auto a = rig.path(rig.n.a);
             const auto previous = rig.built[rig.n.a].revision;
             ASSERT_FALSE(previous.published);
             const auto made = rig.library->unpublish(a).wait();
             EXPECT_EQ(made.versionCounter, 1u);
             EXPECT_FALSE(made.published);
             EXPECT_EQ(made.name, previous.name);
             EXPECT_EQ(made.metadata, previous.metadata);
             EXPECT_EQ(stored(rig, made.id).versionCounter, 2u);
             expectCopiedFrom(made, previous, rig.ann());
             EXPECT_EQ(entryRevision(rig, a), made.id);
         }},
        {"changeInfo without metadata: the item's new revision has none, and the entry keeps key and place",
         [](EditRig& rig)
         {
             const auto a = rig.path(rig.n.a);
             // Compared after the edits: the new revision must go into the existing entry.
             // Removing and inserting it would change the key, and paths held elsewhere would stop
             // working.
             const auto keys = rig.entryKeys(rig.path(rig.n.mine));
             const auto described = rig.library->changeInfo(a, "A", taggedBC).wait();
             ASSERT_EQ(described.metadata, taggedBC);
             const auto made = rig.library->changeInfo(a, "A2", std::nullopt).wait();
             // Unlike publish and unpublish, changeInfo stores its revision once, so the returned
             // record equals the stored one down to the counter.
             EXPECT_EQ(made, stored(rig, made.id)) << "stored once";
             EXPECT_EQ(made.versionCounter, 1u);
             EXPECT_EQ(made.name, "A2");
             EXPECT_EQ(made.metadata, std::nullopt);
             expectCopiedFrom(made, described, rig.ann());
             EXPECT_EQ(rig.entryKeys(rig.path(rig.n.mine)), keys);
             const auto entry = rig.folderAt(rig.path(rig.n.mine)).entries[0];
             EXPECT_EQ(entry.revisionId, made.id);
             // The key names the entry for good and is what paths are made of. A single dot that
             // differs from it shows that this write replaced the mark of the earlier one instead
             // of adding a second.
             ASSERT_EQ(entry.dots.size(), 1u);
             EXPECT_NE(entry.dots[0], entry.key);
             ASSERT_TRUE(rig.treeEntry(a));
             EXPECT_EQ(rig.treeEntry(a)->name, "A2");
             EXPECT_TRUE(rig.signalled());
         }},
        {"changeInfo of a published item: the new revision is published too",
         [](EditRig& rig)
         {
             const auto a = rig.path(rig.n.a);
             // changeInfo has no parameter for the published state, so that state can only come
             // from the revision it follows.
             rig.library->publish(a, "A", std::nullopt).wait();
             EXPECT_TRUE(rig.library->changeInfo(a, "A2", std::nullopt).wait().published);
         }},
        {"a folder without metadata: a description register without a value, and no tags",
         [](EditRig& rig)
         {
             const auto mine = rig.path(rig.n.mine);
             rig.library->changeInfo(mine, "Mine", taggedBC).wait();
             const auto made = rig.library->changeInfo(mine, "Mine 2", std::nullopt).wait();
             const auto folder = rig.folderAt(mine);
             // A cleared description keeps its register. The dot of the clearing is what lets a
             // last-writer-wins merge prefer it to an older value; without the register an older
             // description could come back.
             ASSERT_TRUE(folder.description);
             EXPECT_EQ(folder.description->value, std::nullopt);
             EXPECT_TRUE(folder.tags.empty());
             ASSERT_TRUE(folder.name);
             EXPECT_EQ(folder.name->value, "Mine 2");
             EXPECT_EQ(made.name, "Mine 2");
             // A folder's metadata is derived from its document, so it is present although none
             // was given, with an empty tag list where an item would have no metadata at all.
             EXPECT_EQ(made.metadata, (Metadata{std::nullopt, std::vector<std::string>{}, std::nullopt}));
             EXPECT_FALSE(made.published);
             EXPECT_EQ(rig.folderRevisionAt(mine).id, made.id);
             EXPECT_EQ(rig.entryKeys(mine).size(), 4u) << "its entries stay";
             ASSERT_TRUE(rig.treeEntry(mine));
             EXPECT_EQ(rig.treeEntry(mine)->name, "Mine 2");
         }},
        {"a description but no tag list: the description set, every tag removed",
         [](EditRig& rig)
         {
             const auto mine = rig.path(rig.n.mine);
             rig.library->changeInfo(mine, "Mine", taggedBC).wait();
             // An absent tag list does not mean that the tags stay: it counts as an empty one, so
             // b and c both go. A caller who wants to keep tags has to pass them again.
             rig.library
                 ->changeInfo(mine, "Mine", Metadata{std::string("second"), std::nullopt, std::nullopt})
                 .wait();
             const auto folder = rig.folderAt(mine);
             EXPECT_EQ(folder.description->value, std::optional<std::string>("second"));
             EXPECT_TRUE(folder.tags.empty());
         }},
        {"tags a, b on a folder tagged b, c: a added, b keeps its dot, c removed",
         [](EditRig& rig)
         {
             const auto mine = rig.path(rig.n.mine);
             rig.library->changeInfo(mine, "Mine", taggedBC).wait();
             const auto before = rig.folderAt(mine).tags;
             const auto made =
                 rig.library
                     ->changeInfo(mine, "Mine",
                                  Metadata{std::nullopt, std::vector<std::string>{"a", "b"}, std::nullopt})
                     .wait();
             const auto folder = rig.folderAt(mine);
             std::map<std::string, Dot> byText;
             for (const auto& [dot, text] : folder.tags)
                 EXPECT_TRUE(byText.emplace(text, dot).second) << text << " held twice";
             // Together with the lookups of a and b below, a size of 2 proves that c is gone.
             ASSERT_EQ(byText.size(), 2u);
             for (const auto& [dot, text] : before)
             {
                 // b is the one tag in both lists. Its unchanged dot shows that the change
                 // compares old and new tags and leaves a common one alone; clearing and adding
                 // them all would give b a new dot.
                 if (text == "b")
                 {
                     EXPECT_EQ(byText.at("b"), dot);
                 }
             }
             // Name, description, then the tags: a's dot is the newest.
             EXPECT_LT(folder.name->dot, folder.description->dot);
             EXPECT_LT(folder.description->dot, byText.at("a"));
             EXPECT_EQ(made.metadata->tags, (std::vector<std::string>{"a", "b"}));
         }},
        {"the same new tag twice: one element, with the dot of its second addition",
         [](EditRig& rig)
         {
             const auto mine = rig.path(rig.n.mine);
             rig.library
                 ->changeInfo(mine, "Mine",
                              Metadata{std::nullopt, std::vector<std::string>{"x", "x"}, std::nullopt})
                 .wait();
             const auto folder = rig.folderAt(mine);
             // Each step of a change takes the next counter, even a removal that finds nothing. If
             // the name gets 4, the description gets 5 and the four tag steps 6 to 9, so last has
             // 9 and the name's dot is 9 - 5 = 4. The surviving x carries 9, because its second
             // addition first removes the one before.
             const auto last = lastDotOf(folder, replicaOf(rig, mine));
             EXPECT_EQ(folder.tags, (std::map<Dot, std::string>{{last, "x"}}));
             // Name, description, then two removals and two additions.
             EXPECT_EQ(folder.name->dot, (Dot{last.replicaIndex, last.counter - 5}));
         }},
        {"a folder's default parameters are not stored",
         [](EditRig& rig)
         {
             const auto sub = rig.path(rig.n.sub);
             const Metadata given{std::string("d"), std::vector<std::string>{"z", "y"},
                                  std::map<std::string, double>{{"gain", 0.5}}};
             const auto made = rig.library->changeInfo(sub, "Sub", given).wait();
             // The parameters are dropped without an error, and the tags z, y come back as y, z: a
             // folder's revision lists them sorted, whatever order they were given in.
             EXPECT_EQ(stored(rig, made.id).metadata,
                       (Metadata{std::string("d"), std::vector<std::string>{"y", "z"}, std::nullopt}));
         }},
        {"the empty path: the root's new name, description and tags, its new revision returned",
         [](EditRig& rig)
         {
             const auto keys = rig.entryKeys({});
             const auto made =
                 rig.library
                     ->changeInfo({}, "Everything",
                                  Metadata{std::string("all"), std::vector<std::string>{"t"}, std::nullopt})
                     .wait();
             // No folder holds an entry for the root, so its new revision has to be recorded as
             // the library's root itself; otherwise nothing would lead to it.
             EXPECT_EQ(rig.storedRoot(), made.id);
             EXPECT_EQ(made.item, rig.built.root().item.id);
             const auto root = rig.folderAt({});
             EXPECT_EQ(root.name->value, "Everything");
             EXPECT_EQ(root.description->value, std::optional<std::string>("all"));
             EXPECT_EQ(root.tags.size(), 1u);
             EXPECT_EQ(rig.entryKeys({}), keys);
             EXPECT_EQ(rig.tree().name, "Everything");
             EXPECT_TRUE(rig.signalled());
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditRig rig;
        c.check(rig);
    }
}

//==============================================================================
// Each edit against each kind of entry: what is refused, with its text and
// nothing written, and what goes through.
TEST(ItemInfo, ProtectionAndOwnershipDecideWhichEditsOfAnEntryAreRefused)
{
    using Call = std::function<future::detail::Future<void>(EditRig&, const LibraryPath&)>;
    // The edits give futures of different types. This continuation drops the value so that they
    // fit one Call type; a failure has to pass through it, since rows below expect the error texts
    // of voided calls.
    auto voided = [](auto future) { return future.then([](auto&&) {}); };
    // Rows name an edit by its key here and look it up with at(), which throws for an unknown
    // name, so a misspelt row cannot pass unnoticed.
    const std::map<std::string, Call> operations{
        {"replace", [](EditRig& rig, const LibraryPath& p)
         { return rig.library->replace(p, rig.revision(rig.n.loose)); }},
        {"remove", [](EditRig& rig, const LibraryPath& p) { return rig.library->remove(p); }},
        {"move within its folder", [](EditRig& rig, const LibraryPath& p)
         { return rig.library->move(p, LibraryPath(p.begin(), p.end() - 1), Location::End); }},
        {"move to another folder", [](EditRig& rig, const LibraryPath& p)
         { return rig.library->move(p, rig.path(rig.n.other), Location::End); }},
        {"changeInfo", [=](EditRig& rig, const LibraryPath& p)
         { return voided(rig.library->changeInfo(p, "Renamed", std::nullopt)); }},
        {"publish", [=](EditRig& rig, const LibraryPath& p)
         { return voided(rig.library->publish(p, "Published", std::nullopt)); }},
        {"unpublish", [=](EditRig& rig, const LibraryPath& p) { return voided(rig.library->unpublish(p)); }},
        {"insert into its folder",
         [=](EditRig& rig, const LibraryPath& p)
         {
             return voided(rig.library->insert(LibraryPath(p.begin(), p.end() - 1), rig.revision(rig.n.loose),
                                               Location::End));
         }},
        {"newFolder into its folder",
         [=](EditRig& rig, const LibraryPath& p) {
             return voided(
                 rig.library->newFolder(LibraryPath(p.begin(), p.end() - 1), "New", Location::Start));
         }},
        {"setFolderEntryProperties, unprotecting it", [](EditRig& rig, const LibraryPath& p)
         { return rig.library->setFolderEntryProperties(p, false, std::nullopt); }},
    };
    const std::string protectedText = "Cannot modify protected item";
    const struct
    {
        const char* entry;
        // A pointer to a member and not a node number, because the numbers belong to a rig, and
        // each combination makes its own rig after this table is built.
        std::size_t EditNodes::*node;
        bool protectFolder;                                        // Mine is protected first
        std::vector<std::pair<std::string, std::string>> expected; // operation, error ("" allowed)
    } rows[] = {
        {"protected",
         &EditNodes::b,
         false,
         {{"replace", protectedText},
          {"remove", protectedText},
          {"move within its folder", protectedText},
          {"move to another folder", protectedText},
          {"changeInfo", protectedText},
          {"publish", protectedText},
          {"unpublish", protectedText},
          {"setFolderEntryProperties, unprotecting it", ""}}},
        {"unprotected, in a protected folder",
         &EditNodes::a,
         true,
         {{"replace", ""},
          {"remove", ""},
          {"move within its folder", ""},
          {"move to another folder", ""},
          {"changeInfo", ""},
          {"publish", ""},
          {"unpublish", ""},
          {"insert into its folder", ""},
          {"newFolder into its folder", ""}}},
        {"a factory item, in system folders that may be forked",
         &EditNodes::clean,
         false,
         {{"changeInfo", "Cannot modify item created by another user"},
          {"publish", "Cannot publish item created by another user"},
          {"unpublish", "Cannot unpublish item created by another user"}}},
        {"another user's folder",
         &EditNodes::shared,
         false,
         {{"changeInfo", "Cannot modify item created by another user"},
          {"publish", "Cannot publish item created by another user"}}},
        {"a folder of the user's",
         &EditNodes::sub,
         false,
         {{"publish", "Can only publish items, not folders"},
          {"unpublish", "Can only unpublish items, not folders"},
          {"changeInfo", ""}}},
    };
    for (const auto& row : rows)
        for (const auto& [operation, error] : row.expected)
        {
            SCOPED_TRACE(std::string(row.entry) + ": " + operation);
            EditRig rig;
            if (row.protectFolder)
            {
                // Protection is kept by the enclosing folder under the entry's key, here by the
                // root for Mine. It covers that entry only: edits of what lies inside Mine go
                // through, although they give Mine a new revision.
                rig.library->setFolderEntryProperties(rig.path(rig.n.mine), true, std::nullopt).wait();
                ASSERT_TRUE(rig.folderAt({}).isProtected(rig.path(rig.n.mine).back()));
                // The result is dropped: the call takes up the signal of the preparation, so that
                // the one expected after the edit has to come from the edit itself.
                rig.signalled();
            }
            const auto path = rig.path(rig.n.*row.node);
            // A move looks its entry up in the tree, loading the folders on
            // the way as an open browser would have: open them first.
            ASSERT_TRUE(rig.treeEntry(path));
            // Both are taken after the path was opened, because loading folders changes the tree
            // in memory and an earlier copy would differ without any edit.
            const auto before = rig.snapshot();
            const auto treeBefore = rig.tree();
            EXPECT_EQ(errorOf(operations.at(operation)(rig, path)), error);
            if (error.empty())
            {
                // A folder names its entries by revision, so an edit gives each folder on the way
                // up a new revision too, and the root's id changes even for an edit deep inside
                // Mine.
                EXPECT_NE(rig.snapshot().root, before.root);
                EXPECT_TRUE(rig.signalled());
            }
            else
                rig.expectNothingWritten(before, treeBefore);
        }
}

//==============================================================================
// Another process removed Sub, and A, after this one's tree was loaded: an
// edit below Sub finds no way there, one of A finds no entry; each is refused
// before anything is written.
TEST(ItemInfo, EditsOfAnEntryOrFolderThatHasGoneAreRefusedWithNothingWritten)
{
    // One rig serves all the rows, which works only because each of them is refused and changes
    // nothing.
    EditRig rig;
    const auto sub = rig.path(rig.n.sub);
    const auto inSub = rig.path(rig.n.c);
    const auto a = rig.path(rig.n.a);
    ASSERT_TRUE(rig.treeEntry(inSub));
    // A second library over the same rig does the removals, and they are finished before the first
    // row runs. rig.library has no part in them, so the tree it loaded above is out of date.
    auto other = rig.makeEditLibrary();
    other->checkUser().wait();
    other->remove(sub).wait();
    other->remove(a).wait();

    using Call = std::function<future::detail::Future<void>()>;
    auto voided = [](auto future) { return future.then([](auto&&) {}); };
    // The two texts tell how far the search came: for an entry in Sub the folder itself cannot be
    // reached, while for a the folder Mine is found and only the key is missing from it.
    const std::string pathGone = "Library path not found";
    const std::string entryGone = "Entry not found in folder";
    // With End the path names the receiving folder, with Before an entry inside it, so both
    // newFolder rows need Sub. The root is in no folder, so publish and unpublish refuse the empty
    // path as such, whereas changeInfo accepts it.
    const struct
    {
        const char* name;
        Call call;
        std::string error;
    } cases[] = {
        {"newFolder into the folder",
         [&] { return voided(rig.library->newFolder(sub, "New", Location::End)); }, pathGone},
        {"newFolder before an entry in it",
         [&] { return voided(rig.library->newFolder(inSub, "New", Location::Before)); }, pathGone},
        {"setFolderEntryProperties of an entry in it",
         [&] { return rig.library->setFolderEntryProperties(inSub, true, std::nullopt); }, pathGone},
        {"changeInfo of an entry in it",
         [&] { return voided(rig.library->changeInfo(inSub, "C", std::nullopt)); }, pathGone},
        {"publish of an entry in it", [&] { return voided(rig.library->publish(inSub, "C", std::nullopt)); },
         pathGone},
        {"unpublish of an entry in it", [&] { return voided(rig.library->unpublish(inSub)); }, pathGone},
        {"changeInfo of the gone entry",
         [&] { return voided(rig.library->changeInfo(a, "A", std::nullopt)); }, entryGone},
        {"publish of the gone entry", [&] { return voided(rig.library->publish(a, "A", std::nullopt)); },
         entryGone},
        {"unpublish of the gone entry", [&] { return voided(rig.library->unpublish(a)); }, entryGone},
        {"publish of the root", [&] { return voided(rig.library->publish({}, "Root", std::nullopt)); },
         "Invalid library path"},
        {"unpublish of the root", [&] { return voided(rig.library->unpublish({})); }, "Invalid library path"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, so that an unwanted write is reported by the row that made it
        // and not again by those after it.
        const auto before = rig.snapshot();
        const auto treeBefore = rig.tree();
        EXPECT_EQ(errorOf(c.call()), c.error);
        rig.expectNothingWritten(before, treeBefore);
    }
}

} // namespace itemInfoTest

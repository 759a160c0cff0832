/*
 * Checks how the library builds its tree of entries from the local database and blob folder, opens
 * folders on request, walks paths and renews the tree on a reload. A rig logs Ann in, stores a
 * built library and reloads it; a test then edits the store or walks the tree and compares the
 * copies of the state taken before and after. Two measures carry most checks: the row keys, which
 * show whether a row kept its identity, and the counted database reads, which show whether nodes
 * were taken over or loaded again. The counts have to be emptied right before the step being
 * measured.
 */
#include "libraryRig.h"

#include "services/library/libraryTransfer.h"
#include "support/libraryFixture.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace libraryTreeTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::BuiltLibrary;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

// The library with the tree's protected operations in reach and its database
// reads counted.
class CountingLibrary : public TestLibrary
{
public:
    using TestLibrary::TestLibrary;
    using Library::loadEntryTree;
    using Library::TreeRead;

    // Sums of records, not of calls. The tests fill it by position, so {1, 4, 4, 3} means one user
    // root, four revisions, four items and three folder documents; changing the order of the
    // fields would change what those expectations say.
    struct Reads
    {
        std::size_t userRoots = 0, revisions = 0, items = 0, folderDocuments = 0;
        friend bool operator==(const Reads&, const Reads&) = default;
    };

    // The reads since the last call.
    Reads takeReads()
    {
        // Handing out the sums and resetting them happens under one lock, so a read noted by
        // another thread falls either into this result or into the next one, never between them.
        const std::lock_guard lock(readsMutex);
        return std::exchange(reads, {});
    }

protected:
    // The library reports each database read here with the number of records it fetched. A batch
    // of four revisions therefore adds four, however many queries were used.
    void noteTreeRead(TreeRead kind, std::size_t records) override
    {
        const std::lock_guard lock(readsMutex);
        switch (kind)
        {
        case TreeRead::UserRoots:
            reads.userRoots += records;
            break;
        case TreeRead::Revisions:
            reads.revisions += records;
            break;
        case TreeRead::Items:
            reads.items += records;
            break;
        case TreeRead::FolderDocuments:
            reads.folderDocuments += records;
            break;
        }
    }

private:
    std::mutex readsMutex;
    Reads reads;
};

// GoogleTest prints both sides of a failed comparison with this. It has to stay in the namespace
// of CountingLibrary, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const CountingLibrary::Reads& r)
{
    return out << "{userRoots " << r.userRoots << ", revisions " << r.revisions << ", items " << r.items
               << ", documents " << r.folderDocuments << "}";
}

// Ann logged in and the library bound to her; libraries built with the
// fixture builder go into her local database and blob folder.
struct TreeRig : TransferRig
{
    TreeRig()
    {
        // Replaces the library the base rig set up with the counting one, over the same services.
        // The clock reads nowNs at each call through this, so the rig must stay where it is for as
        // long as the library lives.
        library = std::make_unique<CountingLibrary>(account.database, account.api, contentLoader, users, blobStore,
                                                    [this] { return nowNs.load(); });
        // Binds the library to the logged-in user. A library that skips this step has no user, and
        // its reload clears the tree.
        library->checkUser().wait();
    }

    // The cast holds only while library is the object made in the constructor. Libraries from
    // makeLibrary are separate and must not be put in its place.
    CountingLibrary& lib() { return static_cast<CountingLibrary&>(*library); }

    // The whole library with her root pointed at it, then a reload.
    void storeAndReload(const BuiltLibrary& built, std::optional<std::vector<std::size_t>> nodes = {})
    {
        // With no list every node is written. A list writes just those nodes, while the user's
        // root still names the root revision, which is how the tests leave a revision missing.
        testSupport::writeLibraryLocally(built, *account.database, *blobStore, {.nodes = nodes});
        library->refresh().wait();
        // Drops the counts of this first load, so the next takeReads reports only what the test
        // itself causes.
        lib().takeReads();
    }

    LibraryEntry root()
    {
        // Returns a copy, so a tree taken before a reload can be compared with the one after it. A
        // missing root is thrown as an error of its own, because reading an empty optional would
        // be undefined.
        auto state = library->getState();
        if (!state.root)
            throw std::runtime_error("no root");
        return *state.root;
    }

    // A new revision of the node, then new revisions of each folder above it
    // pointing at the new child, and her root moved to the new root revision:
    // what an edit of one item leaves in the store.
    void replaceRevision(BuiltLibrary& built, std::size_t node, LibraryItemRevision revision)
    {
        // The revision is usually copied from one already stored, so its counter is set back
        // before it goes in as a new record. What the database returns replaces the node's
        // revision and keeps built in line with the store.
        revision.versionCounter = 0;
        built.nodes[node].revision = account.database->createOrUpdateLibraryItemRevision(revision).wait();
        // Works upwards, because a folder's document can name the new child only once that child's
        // revision exists. For the cab in SmallTree this rewrites Old, then Cabs, then the root.
        // Starting at node 0 the loop does nothing and just the user's root is moved.
        for (std::size_t child = node; child != 0; child = built.nodes[child].parent)
        {
            auto& parent = built.nodes[built.nodes[child].parent];
            auto& folder = *parent.folder;
            // The entry is found by the last dot of the child's path and keeps that dot, so paths
            // noted before the edit stay valid. The generator's context goes back into the folder
            // before saving, so that the dots it used count as used in the next edit.
            DotGenerator generator{folder.dotContext, parent.item.id.toString() + "@editor"};
            replaceEntry(folder, generator, built.nodes[child].path.back(), built.nodes[child].revision.id);
            folder.dotContext = generator.context;
            parent.revision = saveFolderData(contentLoader, account.database, folder, ids, ann(), parent.item).wait();
        }
        // The record is read and changed instead of made anew, which keeps its other fields. It
        // comes last, when every revision below the new root is already stored.
        auto userRoot = account.database->getUserLibraryRoot(ann()).wait().value();
        userRoot.rootItemRevision = built.root().revision.id;
        account.database->bulkUpdate({.userRoots = {userRoot}}).wait();
    }

    // The node's revision under a new id and another name.
    LibraryItemRevision renamed(const BuiltLibrary& built, std::size_t node, const std::string& name)
    {
        // Item id, content hash and tags stay those of the old revision, so only the name and
        // revision id can differ. The new id is what makes a reload notice the change.
        auto revision = built.nodes[node].revision;
        revision.id = ids.generate();
        revision.name = name;
        return revision;
    }

    qdx::core::UUIDv7Generator ids;
};

// Turns a call into its error text, with an empty string for success. A call that wrongly succeeds
// then fails the comparison in the same way as one with the wrong message.
std::string failureOf(const std::function<void()>& call)
{
    try
    {
        call();
        return "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// A tree that no load produced. Tests put it into the state first, because a root that was empty
// all along would not show that the reload cleared it.
LibraryEntry staleRoot()
{
    LibraryEntry root;
    root.name = "stale";
    return root;
}

// The tree as it would be built afresh: everything but the row keys.
LibraryEntry withoutKeys(LibraryEntry node)
{
    // Keys belong to the library that made the rows, so two libraries showing the same content
    // differ in them. The rest of each entry is kept for the comparison, down through the loaded
    // children.
    node.key.clear();
    std::vector<LibraryEntry> children;
    for (const auto& child : node.children)
        children.push_back(withoutKeys(child));
    node.children = qdx::core::PersistentVector<LibraryEntry>(std::move(children));
    return node;
}

void collectKeys(const LibraryEntry& node, std::map<LibraryPath, std::string>& keys)
{
    // A collapsed folder adds just its own row, since it has no children to descend into. Two
    // equal maps therefore mean that the same folders are open as well as that the keys match.
    keys[node.path] = node.key;
    for (const auto& child : node.children)
        collectKeys(child, keys);
}

std::map<LibraryPath, std::string> keysOf(const LibraryEntry& tree)
{
    std::map<LibraryPath, std::string> keys;
    collectKeys(tree, keys);
    return keys;
}

const LibraryEntry& at(const LibraryEntry& tree, const LibraryPath& path)
{
    // A path that is not loaded is thrown as an error, so a wrong expectation ends the test with a
    // message instead of a null pointer access.
    const auto* node = findEntryByPath(tree, path);
    if (!node)
        throw std::runtime_error("no node at the path");
    return *node;
}

// Root, a folder "Amps" with three presets, a folder "Cabs" with a subfolder
// "Old" holding one cab, and a preset at the top.
struct SmallTree
{
    // The numbers returned while adding are the nodes' places in built.nodes. The root's children
    // stand in the order Amps, Cabs, Top, and the cab lies three levels down, so reaching it opens
    // two folders. There are nine nodes with the root.
    explicit SmallTree(UUID owner) : tree(owner, 3)
    {
        amps = tree.addFolder(tree.root(), "Amps");
        for (int i = 0; i < 3; ++i)
            presets.push_back(tree.addItem(amps, Type::Preset, "Preset " + std::to_string(i)));
        cabs = tree.addFolder(tree.root(), "Cabs");
        old = tree.addFolder(cabs, "Old");
        cab = tree.addItem(old, Type::CabIR, "4x12", {.tags = {"category:cab"}});
        topPreset = tree.addItem(tree.root(), Type::Preset, "Top");
        built = tree.build();
    }

    // Reads this object's own built library. Tests that edit work on a copy of built and go on
    // using these paths, which an edit does not change.
    const LibraryPath& path(std::size_t node) const { return built.nodes[node].path; }

    LibraryFixture tree;
    std::size_t amps, cabs, old, cab, topPreset;
    std::vector<std::size_t> presets;
    BuiltLibrary built;
};

//==============================================================================
// The free functions of paths and tags.
TEST(LibraryTree, PathFunctionsSplitTheLastDotOffAndRefuseTheRootsEmptyPath)
{
    const Dot a{0, 2}, b{1, 7};
    EXPECT_EQ(splitLibraryPath({a}), (std::pair<LibraryPath, Dot>{{}, a}));
    EXPECT_EQ(splitLibraryPath({a, b}), (std::pair<LibraryPath, Dot>{{a}, b}));
    // The root has no last dot to split off, so the empty path is an error here.
    EXPECT_EQ(failureOf([] { splitLibraryPath({}); }), "Invalid library path");
    // The parent of the root is the root again, and so is the parent of a top-level entry. A loop
    // that climbs with this function has to stop at the empty path by itself.
    EXPECT_EQ(parentLibraryPath({}), LibraryPath{});
    EXPECT_EQ(parentLibraryPath({a}), LibraryPath{});
    EXPECT_EQ(parentLibraryPath({a, b}), LibraryPath{a});
}

TEST(LibraryTree, CategoryIsTheRestOfTheFirstCategoryTagAndTagsKeepTheirStoredOrder)
{
    using Tags = std::optional<std::vector<std::string>>;
    struct Case
    {
        const char* name;
        std::optional<LibraryItemRevision::Metadata> metadata;
        std::optional<std::string> category;
    };
    // Fills only the tag list of the metadata. An absent list and an empty one are different
    // values, and the table covers the absent list as well as absent metadata.
    const auto tagged = [](Tags tags) { return LibraryItemRevision::Metadata{std::nullopt, std::move(tags), {}}; };
    const Case cases[] = {
        {"the first category tag wins", tagged(Tags{{"category:drive", "category:boost"}}), "drive"},
        {"only a prefix counts", tagged(Tags{{"vintage", "xcategory:eq"}}), std::nullopt},
        {"a bare prefix gives the empty text", tagged(Tags{{"category:"}}), ""},
        {"after other tags", tagged(Tags{{"warm", "category:delay"}}), "delay"},
        {"letter case counts", tagged(Tags{{"Category:eq"}}), std::nullopt},
        {"no tag list", tagged(std::nullopt), std::nullopt},
        {"no metadata", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(categoryFromTags(c.metadata), c.category);
        const auto tags = tagsFromMetadata(c.metadata);
        // The expected tags are the stored list unchanged: the tag that supplied the category
        // stays in it, as does a second category tag that was passed over. Missing metadata or a
        // missing list gives no tags.
        const auto expected = c.metadata && c.metadata->tags ? *c.metadata->tags : std::vector<std::string>{};
        EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.end()), expected);
    }
}

TEST(LibraryTree, FindingAPathFollowsTheLastDotOfEachChildAndLoadsNothing)
{
    // Builds entries by hand, with no library or database behind them, so the search can only use
    // the children that are there.
    const auto node = [](LibraryPath path, std::string name, std::vector<LibraryEntry> children = {})
    {
        LibraryEntry entry;
        entry.path = std::move(path);
        entry.name = std::move(name);
        entry.childrenLoaded = !children.empty();
        entry.children = qdx::core::PersistentVector<LibraryEntry>(std::move(children));
        return entry;
    };
    const Dot a{0, 2}, b{0, 3}, c{1, 1};
    // A child without a path counts as standing at (0, 0).
    const auto tree = node({}, "root", {node({a}, "a", {node({a, c}, "a/c")}), node({b}, "b"), node({}, "pathless")});
    struct Case
    {
        LibraryPath path;
        const char* found; // nullptr: none
    };
    // The path {a, c} goes to the child whose last dot is a and from there to the one ending in c.
    // The failing paths cover a dot that exists only one level deeper, a step below a childless
    // entry, and a step past the end of a branch.
    const Case cases[] = {
        {{}, "root"}, {{a}, "a"}, {{a, c}, "a/c"}, {{b}, "b"}, {{Dot{0, 0}}, "pathless"},
        {{c}, nullptr}, {{b, a}, nullptr}, {{a, c, a}, nullptr},
    };
    for (const auto& one : cases)
    {
        const auto* found = findEntryByPath(tree, one.path);
        EXPECT_EQ(found ? found->name.c_str() : "(none)", std::string(one.found ? one.found : "(none)"))
            << "path of " << one.path.size() << " dots";
    }
}

//==============================================================================
// A tree loaded from a real database and blob folder.
TEST(LibraryTree, AReloadShowsEveryRecordOfTheRootsChildrenAndLeavesSubfoldersCollapsed)
{
    TreeRig rig;
    LibraryFixture tree(rig.ann(), 5);
    const auto folder = tree.addFolder(tree.root(), "Drives", {.systemName = "fx", .isProtected = true});
    // Gives the folder something to hold, so that its empty child list further down shows it is
    // collapsed and not merely empty.
    tree.addItem(folder, Type::Preset, "Inside");
    // The item is stored in Ann's library but made by Bob. The entry must be marked as not hers,
    // while the folder she made herself is not.
    const auto foreign = UUID(qdx::core::parseUUID(rig.account.bob.id));
    const auto item = tree.addItem(tree.root(), Type::NAMModel, "Plexi",
                                   {.tags = {"vintage", "category:namModel"}, .published = true, .createdBy = foreign});
    const auto built = tree.build();
    rig.storeAndReload(built);

    const auto root = rig.root();
    EXPECT_EQ(root.type, Type::Root);
    EXPECT_EQ(root.path, LibraryPath{});
    EXPECT_EQ(root.revisionId, built.root().revision.id);
    EXPECT_EQ(root.itemId, built.root().item.id);
    EXPECT_TRUE(root.childrenLoaded);
    EXPECT_FALSE(root.isProtected);
    EXPECT_FALSE(root.systemName);
    EXPECT_FALSE(root.key.empty());
    // The checks below index both children, so a wrong count has to stop the test here.
    ASSERT_EQ(root.children.size(), 2u);

    const auto& drives = root.children[0];
    EXPECT_EQ(drives.path, built[folder].path);
    EXPECT_EQ(drives.name, "Drives");
    EXPECT_EQ(drives.type, Type::Folder);
    EXPECT_TRUE(drives.isProtected);
    EXPECT_EQ(drives.systemName, "fx");
    EXPECT_FALSE(drives.childrenLoaded) << "a folder opens when asked";
    EXPECT_TRUE(drives.children.empty());
    EXPECT_FALSE(drives.notOwnedByUser);

    const auto& plexi = root.children[1];
    EXPECT_EQ(plexi.itemId, built[item].item.id);
    EXPECT_EQ(plexi.revisionId, built[item].revision.id);
    EXPECT_EQ(plexi.type, Type::NAMModel);
    EXPECT_EQ(plexi.category, "namModel");
    EXPECT_EQ(std::vector<std::string>(plexi.tags.begin(), plexi.tags.end()),
              (std::vector<std::string>{"vintage", "category:namModel"}));
    EXPECT_TRUE(plexi.published);
    EXPECT_TRUE(plexi.notOwnedByUser);
    EXPECT_FALSE(plexi.isProtected);
    EXPECT_FALSE(plexi.loadFailed);
    // Keys tell rows apart, so siblings must not share one, nor a child and its parent.
    EXPECT_NE(plexi.key, drives.key);
    EXPECT_NE(plexi.key, root.key);
}

// The edge cases of the tree, one fresh library each.
TEST(LibraryTree, EdgeCasesOfReloadsAndWalks)
{
    struct Case
    {
        const char* name;
        std::function<void(TreeRig&, testSupport::LogLines&)> run;
    };
    const Case cases[] = {
        {"a reload with no user clears the tree",
         [](TreeRig& rig, testSupport::LogLines& log)
         {
             SmallTree small(rig.ann());
             rig.storeAndReload(small.built);
             // A library nobody bound: its user check found no user.
             auto unbound = rig.makeLibrary();
             // The unbound library is given a real tree first, so that the empty root afterwards
             // is the work of the reload.
             unbound->updateState([&](Library::ServiceState& s) { s.root = rig.root(); });
             unbound->refresh().wait();
             EXPECT_FALSE(unbound->getState().root);
             const auto lines = log.all();
             EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("WARNING: User not logged in ("); }));
             EXPECT_TRUE(log.errors().empty());
         }},
        {"a user without a local root record, then one whose record names no root revision",
         [](TreeRig& rig, testSupport::LogLines& log)
         {
             rig.library->updateState([](Library::ServiceState& s) { s.root = staleRoot(); });
             rig.library->refresh().wait();
             EXPECT_FALSE(rig.library->getState().root);
             // A missing root record is logged as an error. The second half expects only a warning
             // for a record without a root revision, which is why the count must still be one at
             // the end.
             ASSERT_EQ(log.errors().size(), 1u);
             EXPECT_TRUE(log.errors()[0].starts_with("ERROR: User root not found in local database (")) << log.errors()[0];

             rig.account.database->bulkUpdate({.userRoots = {UserLibraryRoot{rig.ann(), 0, std::nullopt}}}).wait();
             rig.library->updateState([](Library::ServiceState& s) { s.root = staleRoot(); });
             rig.library->refresh().wait();
             EXPECT_FALSE(rig.library->getState().root);
             const auto lines = log.all();
             EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l)
                                     { return l.starts_with("WARNING: User root revision not set ("); }));
             EXPECT_EQ(log.errors().size(), 1u);
         }},
        {"an expanded folder stays expanded after one of its entries shows a new revision",
         [](TreeRig& rig, testSupport::LogLines& log)
         {
             SmallTree small(rig.ann());
             auto built = small.built;
             rig.storeAndReload(built);
             // Opening Old opens Cabs on the way, so two nested folders are expanded before the
             // edit.
             rig.library->fetchChildren(small.path(small.old)).wait();
             const auto before = rig.root();
             // The edit gives Old, Cabs and the root new revisions as well, so each open folder on
             // the path has to be rebuilt. They must still come back open, and Amps must stay
             // closed.
             rig.replaceRevision(built, small.cab, rig.renamed(built, small.cab, "4x12 V30"));
             rig.library->refresh().wait();
             const auto after = rig.root();
             EXPECT_EQ(keysOf(after), keysOf(before)) << "every row keeps its key";
             EXPECT_TRUE(at(after, small.path(small.cabs)).childrenLoaded);
             EXPECT_TRUE(at(after, small.path(small.old)).childrenLoaded);
             EXPECT_FALSE(at(after, small.path(small.amps)).childrenLoaded);
             EXPECT_EQ(at(after, small.path(small.cab)).name, "4x12 V30");
             EXPECT_EQ(at(after, small.path(small.cab)).revisionId, built[small.cab].revision.id);
             EXPECT_TRUE(log.errors().empty());
         }},
        {"an entry whose revision is missing locally becomes a placeholder beside loaded siblings",
         [](TreeRig& rig, testSupport::LogLines& log)
         {
             LibraryFixture tree(rig.ann(), 4);
             const auto first = tree.addItem(tree.root(), Type::Preset, "First");
             const auto missing = tree.addItem(tree.root(), Type::CabIR, "Missing");
             const auto last = tree.addFolder(tree.root(), "Last");
             const auto built = tree.build();
             // All nodes but the middle one are stored. The root's document still lists three
             // entries, so the gap has to show up in its place between the two siblings.
             rig.storeAndReload(built, std::vector<std::size_t>{0, first, last});
             const auto root = rig.root();
             ASSERT_EQ(root.children.size(), 3u);
             EXPECT_EQ(root.children[0].name, "First");
             EXPECT_EQ(root.children[2].name, "Last");
             // Built from a default entry with four fields set. Comparing whole entries also
             // proves that nothing else was filled in for the failed one.
             LibraryEntry placeholder;
             placeholder.path = built[missing].path;
             placeholder.revisionId = built[missing].revision.id;
             placeholder.name = "[ERROR LOADING ITEM]";
             placeholder.loadFailed = true;
             EXPECT_EQ(root.children[1], placeholder) << "nil item id, no type, no key, only loadFailed set";
             EXPECT_EQ(log.errors().size(), 1u);
             EXPECT_TRUE(log.errors().at(0).starts_with("ERROR: Failed to load library entry: LibraryItemRevision "
                                                        "not found: " +
                                                        built[missing].revision.id.toString()));
         }},
        {"a folder whose document does not parse becomes a placeholder naming the parse error",
         [](TreeRig& rig, testSupport::LogLines& log)
         {
             SmallTree small(rig.ann());
             auto built = small.built;
             rig.storeAndReload(built);
             // Cabs is opened first, so that the reload has its children to show and must read the
             // damaged document.
             rig.library->fetchChildren(small.path(small.cabs)).wait();
             auto broken = rig.renamed(built, small.cabs, "Cabs");
             broken.dataHash = rig.contentLoader->createTextBlob("library", "application/json", "{\"entries\": [").wait().contentHash;
             // The revision itself is stored and can be found; just its content is cut off in the
             // middle of a list. Replacing the node rewrites the root above it and leaves the
             // broken document as it is.
             rig.replaceRevision(built, small.cabs, broken);
             rig.library->refresh().wait();
             const auto& cabs = at(rig.root(), small.path(small.cabs));
             EXPECT_TRUE(cabs.loadFailed);
             EXPECT_EQ(cabs.revisionId, broken.id);
             EXPECT_EQ(cabs.name, "[ERROR LOADING ITEM]");
             EXPECT_FALSE(at(rig.root(), small.path(small.amps)).loadFailed);
             ASSERT_EQ(log.errors().size(), 1u);
             EXPECT_TRUE(log.errors()[0].starts_with("ERROR: Failed to load library entry: [json.exception.parse_error"))
                 << log.errors()[0];
         }},
        {"fetching the children of a loaded folder changes nothing; of an unloaded one, one level",
         [](TreeRig& rig, testSupport::LogLines&)
         {
             SmallTree small(rig.ann());
             rig.storeAndReload(small.built);
             const auto before = rig.root();
             // The empty path names the root, which the reload has already opened. The call has to
             // succeed without touching the store.
             rig.library->fetchChildren({}).wait();
             EXPECT_EQ(rig.root(), before);
             EXPECT_EQ(rig.lib().takeReads(), CountingLibrary::Reads{}) << "a loaded folder is not read again";

             rig.library->fetchChildren(small.path(small.cabs)).wait();
             const auto after = rig.root();
             const auto& cabs = at(after, small.path(small.cabs));
             EXPECT_TRUE(cabs.childrenLoaded);
             ASSERT_EQ(cabs.children.size(), 1u);
             EXPECT_EQ(cabs.children[0].name, "Old");
             EXPECT_FALSE(cabs.children[0].childrenLoaded) << "exactly one level";
             // The neighbour is compared as a whole entry, so opening Cabs must not alter it in
             // any field.
             EXPECT_EQ(at(after, small.path(small.amps)), at(before, small.path(small.amps)));
             EXPECT_EQ(keysOf(before).at(small.path(small.cabs)), cabs.key);
         }},
        {"a path three levels deep through two unloaded folders",
         [](TreeRig& rig, testSupport::LogLines&)
         {
             SmallTree small(rig.ann());
             rig.storeAndReload(small.built);
             const auto entry = rig.library->getEntryForPath(small.path(small.cab), false).wait();
             EXPECT_EQ(entry.name, "4x12");
             EXPECT_EQ(entry.path, small.path(small.cab));
             EXPECT_EQ(entry.category, "cab");
             const auto root = rig.root();
             EXPECT_TRUE(at(root, small.path(small.cabs)).childrenLoaded);
             EXPECT_TRUE(at(root, small.path(small.old)).childrenLoaded);
             // The walk hands back the entry and also leaves the opened folders in the state, so
             // the tree must hold the same entry as the result.
             EXPECT_EQ(at(root, small.path(small.cab)), entry);
             EXPECT_FALSE(at(root, small.path(small.amps)).childrenLoaded);
         }},
        {"a path through an item, and a dot that names no child, fail and leave the tree as it was",
         [](TreeRig& rig, testSupport::LogLines&)
         {
             SmallTree small(rig.ann());
             rig.storeAndReload(small.built);
             const auto before = rig.root();
             auto throughItem = small.path(small.topPreset);
             // Adds a step below a preset, which cannot have children.
             throughItem.push_back(Dot{0, 2});
             auto noChild = small.path(small.cabs);
             noChild.push_back(Dot{0, 99});
             // The dot after the missing one puts the failure in the middle of the path. Cabs has
             // to be loaded before the walk can find that out, and that load must not reach the
             // state.
             noChild.push_back(Dot{0, 2});
             EXPECT_EQ(failureOf([&] { rig.library->getEntryForPath(throughItem, false).wait(); }),
                       "Library path contains a non-folder item");
             EXPECT_EQ(failureOf([&] { rig.library->getEntryForPath(noChild, true).wait(); }), "Library path not found");
             EXPECT_EQ(rig.root(), before) << "Cabs was loaded on the way, but the walk failed";
             EXPECT_EQ(failureOf([&] { rig.library->fetchChildren(noChild).wait(); }), "Library path not found");
             EXPECT_EQ(rig.root(), before);
         }},
        {"a path of ten thousand dots whose first dot names no child fails at once",
         [](TreeRig& rig, testSupport::LogLines&)
         {
             SmallTree small(rig.ann());
             rig.storeAndReload(small.built);
             // None of the root's children has the dot (7, 7), so the walk ends at the first of
             // the 10000 steps. The time bound and the zero reads show that the rest of the path
             // costs nothing noticeable.
             const LibraryPath path(10000, Dot{7, 7});
             const auto start = std::chrono::steady_clock::now();
             EXPECT_EQ(failureOf([&] { rig.library->getEntryForPath(path, true).wait(); }), "Library path not found");
             EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
             EXPECT_EQ(rig.lib().takeReads(), CountingLibrary::Reads{});
         }},
        {"without a tree every walk fails \"Root not loaded\" and system names find nothing",
         [](TreeRig& rig, testSupport::LogLines&)
         {
             EXPECT_EQ(failureOf([&] { rig.library->getEntryForPath({}, false).wait(); }), "Root not loaded");
             EXPECT_EQ(failureOf([&] { rig.library->fetchChildren({}).wait(); }), "Root not loaded");
             // Looking up system names reports a missing tree as no result, whereas the two walks
             // above fail. Once a tree is there, an empty list of names leads to the root's empty
             // path.
             EXPECT_EQ(rig.library->resolveSystemPath({}).wait(), std::nullopt);
             SmallTree small(rig.ann());
             rig.storeAndReload(small.built);
             EXPECT_EQ(rig.library->resolveSystemPath({}).wait(), LibraryPath{});
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TreeRig rig;
        // The log is made after the rig, so that lines written while Ann is being bound do not
        // count among the errors of the case.
        testSupport::LogLines log;
        c.run(rig, log);
    }
}

//==============================================================================
// Taking nodes over from the tree a reload replaces.
TEST(LibraryTree, AReloadAfterAnEditReadsOnlyTheChangedPathAndBuildsWhatAFreshLoadWould)
{
    TreeRig rig;
    auto tree = LibraryFixture::presetTree(rig.ann(), 9, 4, 3, 5);
    auto built = tree.build();
    rig.storeAndReload(built);
    // Open folder 0, its subfolder 1, and folder 2 with its subfolder 0.
    const auto nodeNamed = [&](const std::string& name)
    {
        // Searches the current names in built, which the edit changes. The number of the edited
        // preset is therefore looked up before it is renamed and kept.
        for (std::size_t node = 0; node < built.nodes.size(); ++node)
            if (built.nodes[node].revision.name == name)
                return node;
        throw std::runtime_error("no node " + name);
    };
    // Naming the inner folder is enough, because the walk opens the folder above it as well.
    for (const auto* name : {"Folder 0.1", "Folder 2.0"})
        rig.library->fetchChildren(built[nodeNamed(name)].path).wait();
    // One more reload settles the tree before the measurement, and its reads are thrown away. What
    // is counted next comes from the edit alone.
    rig.library->refresh().wait();
    rig.lib().takeReads();
    const auto before = rig.root();

    const auto edited = nodeNamed("Preset 0.1.3");
    rig.replaceRevision(built, edited, rig.renamed(built, edited, "Preset 0.1.3 (edited)"));
    rig.library->refresh().wait();
    // The root, folder 0, subfolder 0.1 and the preset: one revision and one
    // item each, and the three folder documents on the way.
    EXPECT_EQ(rig.lib().takeReads(), (CountingLibrary::Reads{1, 4, 4, 3}));
    const auto after = rig.root();
    EXPECT_EQ(keysOf(after), keysOf(before));
    EXPECT_EQ(at(after, built[edited].path).name, "Preset 0.1.3 (edited)");

    // A library that never saw the old tree, opened at the same folders,
    // shows the same rows.
    auto fresh = rig.makeLibrary();
    // Binding loads the tree from the store, which already holds the edit, so this library has no
    // earlier nodes to take over.
    fresh->checkUser().wait();
    for (const auto* name : {"Folder 0.1", "Folder 2.0"})
        fresh->fetchChildren(built[nodeNamed(name)].path).wait();
    EXPECT_EQ(withoutKeys(*fresh->getState().root), withoutKeys(after));

    // Nothing changed: the whole tree is taken over.
    rig.library->refresh().wait();
    // The user's root record is read even now, because it tells which root revision to compare
    // with. It is unchanged, so the reload stops there.
    EXPECT_EQ(rig.lib().takeReads(), (CountingLibrary::Reads{1, 0, 0, 0}));
    EXPECT_EQ(rig.root(), after);
}

TEST(LibraryTree, APlaceholderIsBuiltAgainAtEveryReloadAndLoadsOnceItsRevisionIsStored)
{
    TreeRig rig;
    LibraryFixture tree(rig.ann(), 6);
    const auto first = tree.addItem(tree.root(), Type::Preset, "First");
    const auto late = tree.addItem(tree.root(), Type::ReverbIR, "Late");
    const auto folder = tree.addFolder(tree.root(), "Folder");
    const auto built = tree.build();
    rig.storeAndReload(built, std::vector<std::size_t>{0, first, folder});
    const auto before = rig.root();
    ASSERT_TRUE(before.children[1].loadFailed);

    // Stores the late revision alone and leaves the user's root record as it is. No id in the tree
    // changes, so just the failed entry can give the reload a reason to look again.
    testSupport::writeLibraryLocally(built, *rig.account.database, *rig.blobStore,
                                     {.nodes = std::vector<std::size_t>{late}, .userRoot = false});
    rig.library->refresh().wait();
    // The root and the late entry are read again; the others are taken over.
    EXPECT_EQ(rig.lib().takeReads(), (CountingLibrary::Reads{1, 2, 2, 1}));
    const auto after = rig.root();
    const auto& loaded = after.children[1];
    EXPECT_FALSE(loaded.loadFailed);
    EXPECT_EQ(loaded.name, "Late");
    EXPECT_EQ(loaded.itemId, built[late].item.id);
    EXPECT_FALSE(loaded.key.empty()) << "the placeholder had no key to hand on";
    EXPECT_NE(loaded.key, after.children[0].key);
    EXPECT_EQ(after.key, before.key);
    // Whole entries are compared, keys included, so the siblings of the placeholder come through
    // the rebuild unchanged.
    EXPECT_EQ(after.children[0], before.children[0]);
    EXPECT_EQ(after.children[2], before.children[2]);
}

TEST(LibraryTree, ARootRevisionStoredAfterItsRecordLoadsAtTheNextReloadWithAKeyOfItsOwn)
{
    TreeRig rig;
    SmallTree small(rig.ann());
    // Node 0 is the root, so the list starts at 1. The user's record then names a root revision
    // the database does not have.
    std::vector<std::size_t> allButRoot;
    for (std::size_t node = 1; node < small.built.nodes.size(); ++node)
        allButRoot.push_back(node);
    rig.storeAndReload(small.built, allButRoot);
    ASSERT_TRUE(rig.root().loadFailed);
    EXPECT_TRUE(rig.root().key.empty());

    // Adds just the root revision, since the others are in the store from the first call.
    rig.storeAndReload(small.built, std::vector<std::size_t>{0});
    const auto root = rig.root();
    EXPECT_FALSE(root.loadFailed);
    // The failed root had an empty key, so there was none to carry over and the loaded root must
    // receive a new one.
    EXPECT_FALSE(root.key.empty());
    EXPECT_EQ(root.children.size(), 3u);
}

TEST(LibraryTree, ANewUserRebuildsEveryNodeSoOwnershipFollowsTheUser)
{
    TreeRig rig;
    SmallTree small(rig.ann());
    rig.storeAndReload(small.built);
    rig.library->fetchChildren(small.path(small.old)).wait();
    const auto annsTree = rig.root();
    EXPECT_FALSE(at(annsTree, small.path(small.cab)).notOwnedByUser);

    // Bob's root names the same root revision: only the user differs.
    const auto bob = qdx::core::parseUUID(rig.account.bob.id);
    rig.account.database->bulkUpdate({.userRoots = {UserLibraryRoot{bob, 0, small.built.root().revision.id}}}).wait();
    ASSERT_TRUE(rig.users->logIn("bob", "pw-bob", "").wait());
    // Empties the counts after the login and before the library learns of the new user, so the sum
    // below covers the rebuild alone.
    rig.lib().takeReads();
    rig.library->checkUser().wait();
    const auto bobsTree = rig.root();
    EXPECT_EQ(keysOf(bobsTree), keysOf(annsTree)) << "rows keep their keys and folders stay open";
    for (const auto& [path, key] : keysOf(bobsTree))
        EXPECT_TRUE(at(bobsTree, path).notOwnedByUser) << "everything was made by ann";
    // Six rows are loaded: the root, Amps, Cabs, Top, Old and the cab. The presets inside the
    // closed Amps are not among them. With the same user this reload would have read no revision,
    // because the root revision did not change.
    EXPECT_EQ(rig.lib().takeReads().revisions, keysOf(bobsTree).size()) << "every loaded node read again";
}

} // namespace libraryTreeTest

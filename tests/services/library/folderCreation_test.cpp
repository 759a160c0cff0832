/*
 * Checks what a library stores when it makes a folder and when an entry's protection and system
 * name are set. The createFolder tests read back the item row, the revision and the document, or
 * what is left after a failure. A table of rows then drives newFolder and
 * setFolderEntryProperties, each row on a fresh rig, and the last test compares a whole document
 * text for two ways of building one folder. Dots, pairs of a replica index and a counter, link
 * these checks: a replica's writes take rising counters, so the expected values follow from the
 * order of the writes.
 */
#include "libraryEditRig.h"

#include "services/library/folderDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

namespace folderCreationTest
{
using namespace libraryTest;
using qdx::core::UUID;
using Type = LibraryItem::Type;
using Location = LibraryInsertLocation;

// The 123 milliseconds reappear in the expected document text, so a time cut to whole seconds
// would be noticed.
constexpr std::int64_t fixedNowMs = 1767225600123; // 2026-01-01T00:00:00.123Z

// Ann's library bound as a test asks, on a fixed wall clock.
struct CreationRig : TransferRig
{
    explicit CreationRig(std::shared_ptr<ContentLoader> loader = nullptr)
    {
        // A null loader selects the one the base rig already has. Only the last function is the
        // fixed wall clock; the one before it reads the rig's nowNs at each call.
        library = std::make_unique<TestLibrary>(account.database, account.api, loader ? loader : contentLoader, users,
                                                blobStore, [this] { return nowNs.load(); },
                                                [] { return fixedNowMs; });
        library->checkUser().wait();
    }

    std::string site() { return library->bindingForTests().wait().replicaId.value(); }

    // createFolder is called from inside an enqueued operation and waited for there, unlike
    // newFolder and insert, which the tests call directly. The captures by reference hold because
    // the outer wait ends before this method returns.
    LibraryItemRevision create(const std::string& name, const std::vector<UUID>& ids, Type type)
    {
        return library->enqueueOperation([&] { return library->createFolder(name, ids, type).wait(); }).wait();
    }

    // Ids rather than a count, so that comparing two sets also notices a row replaced by another.
    std::set<std::string> rows(const std::string& table)
    {
        std::set<std::string> ids;
        for (const auto& row : account.raw.rows("SELECT id FROM " + table))
            ids.insert(*row[0]);
        return ids;
    }
    std::size_t blobFiles()
    {
        const std::filesystem::path folder = account.folder.file("blobs");
        std::size_t files = 0;
        // recursive_directory_iterator throws for a folder that does not exist, so a missing blob
        // folder is counted as no files.
        if (std::filesystem::exists(folder))
            for (const auto& file : std::filesystem::recursive_directory_iterator(folder))
                files += file.is_regular_file() ? 1u : 0u;
        return files;
    }
};

UUID idOf(unsigned n)
{
    char text[40];
    // Pads to twelve hexadecimal digits: 0x20 gives an id that ends in 000000000020. The 36
    // characters and the terminator fit in the 40 bytes, as an unsigned of 32 bits needs at most
    // eight digits.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return qdx::core::parseUUID(text);
}

// A new folder's item, its first document and its first revision, for no
// entries, two, and one revision given twice.
TEST(FolderCreation, AFolderStartsWithItsNameAtTheFirstDotAndOneEntryPerGivenRevisionInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<UUID> ids;
        Type type;
        std::vector<UUID> references;
    };
    // r1 is the greater id, so the given order and the sorted order differ. The expected
    // references come out sorted and without repeats, r2 then r1, while the entries keep the order
    // given, repeats included.
    const UUID r1 = idOf(0x20), r2 = idOf(0x10);
    const std::vector<Case> cases = {
        {"no entries", {}, Type::Root, {}},
        {"r1 and r2", {r1, r2}, Type::Folder, {r2, r1}},
        {"r1 twice", {r1, r2, r1}, Type::Folder, {r2, r1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CreationRig rig;
        const auto revision = rig.create("Amps", c.ids, c.type);

        const auto item = rig.account.database->getLibraryItem(revision.item).wait();
        EXPECT_EQ(item.type, c.type);
        EXPECT_EQ(item.versionCounter, 1u);
        EXPECT_EQ(item.createdBy, rig.ann());
        EXPECT_EQ(item.updatedBy, rig.ann());
        EXPECT_EQ(item.createdAt.milliseconds, fixedNowMs);
        EXPECT_EQ(item.updatedAt.milliseconds, fixedNowMs);
        EXPECT_FALSE(item.hidden);

        const auto stored = rig.account.database->getLibraryItemRevision(revision.id).wait();
        EXPECT_EQ(stored, revision);
        EXPECT_EQ(stored.versionCounter, 1u);
        EXPECT_EQ(stored.name, "Amps");
        EXPECT_EQ(stored.createdBy, rig.ann());
        EXPECT_EQ(stored.dataSchemaVersion, 2);
        EXPECT_FALSE(stored.published);
        ASSERT_TRUE(stored.metadata);
        EXPECT_FALSE(stored.metadata->description);
        EXPECT_EQ(stored.metadata->tags, std::vector<std::string>{});
        EXPECT_FALSE(stored.metadata->defaultParams);
        EXPECT_EQ(stored.references, c.references);

        const auto replica = item.id.toString() + "@" + rig.site();
        FolderData expected;
        // One counter for the name and one for each given id: two ids end at 3, the three of the
        // last case at 4. Repeated ids are not merged here, although they are in the references.
        expected.dotContext = {{replica}, {c.ids.size() + 1}, {}};
        expected.name = LWWRegister<std::string>{Dot{0, 1}, qdx::core::DateTime{fixedNowMs}, "Amps"};
        // Counter 1 went to the name, so entry k has the dot k + 2, which is both its key and its
        // single dot. For r1, r2, r1 the keys have the counters 2, 3 and 4, and r1 is held twice.
        for (std::size_t k = 0; k < c.ids.size(); ++k)
            expected.entries.push_back({Dot{0, k + 2}, {Dot{0, k + 2}}, c.ids[k]});
        EXPECT_EQ(loadFolderData(rig.contentLoader, stored).wait(), expected);
    }
}

// A content loader that cannot write a blob.
class UnwritableLoader final : public ContentLoader
{
public:
    future::detail::Future<ItemData> getDataForItemRevision(const UUID&) override
    {
        throw std::runtime_error("not used");
    }
    future::detail::Future<Blob> createTextBlob(const std::string&, const std::string&, const std::string&) override
    {
        throw std::runtime_error("Failed to open file for writing: /nowhere");
    }
};

// Without a user nothing is written; the item row comes first, so a failure
// after it leaves that row alone, named by nothing.
TEST(FolderCreation, FailuresComeBeforeAnyWriteOrLeaveOnlyTheItemRow)
{
    struct Case
    {
        const char* name;
        bool user, replica, writableBlobs;
        std::string error;
        std::size_t newItems;
    };
    // The rows follow the order of the steps: the user is needed before the item row, the replica
    // id and the written document only after it, hence 0, 1 and 1 new items.
    const std::vector<Case> cases = {
        {"no user", false, true, true, "User ID not set", 0},
        {"no replica id", true, false, true, "Replica ID not set", 1},
        {"the document cannot be written", true, true, false, "Failed to open file for writing: /nowhere", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CreationRig rig(c.writableBlobs ? nullptr : std::make_shared<UnwritableLoader>());
        // Read first, since site() throws once the replica id has been taken away below.
        const auto site = rig.site();
        rig.library
            ->enqueueOperation(
                [&]
                {
                    // Rebinds on the library's own queue, leaving out the user or the replica id
                    // as the row says. The rows and files are listed after this, so they show the
                    // state just before the attempt.
                    rig.library->bindForTests(c.user ? std::optional(rig.ann()) : std::nullopt,
                                              c.replica ? std::optional(site) : std::nullopt);
                })
            .wait();
        const auto items = rig.rows("library_item");
        const auto revisions = rig.rows("library_item_revision");
        const auto files = rig.blobFiles();

        EXPECT_EQ(thrownBy([&] { rig.create("Amps", {idOf(1)}, Type::Folder); }), c.error);

        // Only the number can be checked for items, as create throws and gives no id. The
        // revisions are compared id by id and must be the same.
        EXPECT_EQ(rig.rows("library_item").size(), items.size() + c.newItems);
        EXPECT_EQ(rig.rows("library_item_revision"), revisions);
        EXPECT_EQ(rig.blobFiles(), files);
    }
}

//==============================================================================
// New folders in the tree and entry properties.

LibraryPath childOf(LibraryPath path, const Dot& key)
{
    path.push_back(key);
    return path;
}

// Where newFolder puts the new folder and the path it returns, and what the
// entry properties store; every row on a library of its own.
TEST(FolderCreation, NewFoldersGoWhereTheLocationSaysAndPropertiesAreStoredAsGiven)
{
    using libraryEditTest::EditRig;
    using Check = std::function<void(EditRig&)>;

    // Runs newFolder and checks that the folder at folderOf now holds, at
    // position, a new empty folder of Ann's named "New", which the returned
    // path names.
    auto placed = [](std::function<LibraryPath(EditRig&)> pathOf, Location location,
                     std::function<LibraryPath(EditRig&)> folderOf,
                     std::optional<std::size_t> position) -> Check
    {
        // Captures copies, because the row's check runs after placed has returned. Paths come as
        // functions for a like reason: the nodes they start from exist only once the row's rig
        // does.
        return [=](EditRig& rig)
        {
            const auto folderPath = folderOf(rig);
            const auto before = rig.entryKeys(folderPath);
            const auto created = rig.library->newFolder(pathOf(rig), "New", location).wait();

            ASSERT_EQ(created.size(), folderPath.size() + 1);
            EXPECT_EQ(LibraryPath(created.begin(), created.end() - 1), folderPath);
            auto expected = before;
            // No position means the end: with three entries before, nullopt inserts at index 3,
            // while 0 inserts in front. The other keys have to keep their order.
            expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(position.value_or(before.size())),
                            created.back());
            EXPECT_EQ(rig.entryKeys(folderPath), expected);

            const auto folder = rig.folderAt(folderPath);
            const auto entry = std::find_if(folder.entries.begin(), folder.entries.end(),
                                            [&](const FolderEntry& e) { return e.key == created.back(); });
            ASSERT_NE(entry, folder.entries.end());
            EXPECT_EQ(entry->dots, std::vector<Dot>{created.back()});
            EXPECT_FALSE(folder.entryMap.kvMap.count(created.back()));
            const auto revision = rig.account.database->getLibraryItemRevision(entry->revisionId).wait();
            const auto item = rig.account.database->getLibraryItem(revision.item).wait();
            EXPECT_EQ(item.type, Type::Folder);
            EXPECT_EQ(item.createdBy, rig.ann());
            EXPECT_EQ(revision.name, "New");
            EXPECT_TRUE(rig.folderAt(created).entries.empty());
            const auto shown = rig.treeEntry(created);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->name, "New");
            EXPECT_TRUE(rig.signalled());
        };
    };
    auto pathOfNode = [](std::size_t libraryEditTest::EditNodes::*node)
    { return [node](EditRig& rig) { return rig.path(rig.n.*node); }; };
    auto rootPath = [](EditRig&) { return LibraryPath{}; };
    using N = libraryEditTest::EditNodes;

    const struct
    {
        const char* name;
        Check check;
    } cases[] = {
        {"the empty path with End: the root's last entry",
         placed(rootPath, Location::End, rootPath, std::nullopt)},
        {"Start in an empty folder",
         placed(pathOfNode(&N::other), Location::Start, pathOfNode(&N::other), 0)},
        {"After the last entry",
         placed(pathOfNode(&N::d), Location::After, pathOfNode(&N::mine), std::nullopt)},
        {"Before the first entry", placed(pathOfNode(&N::a), Location::Before, pathOfNode(&N::mine), 0)},
        {"Start in a folder whose own entry is protected (and another user's system folder: forked)",
         placed(pathOfNode(&N::presets), Location::Start, pathOfNode(&N::presets), 0)},
        {"an empty system name: a register without a text, and no system folder",
         [](EditRig& rig)
         {
             const auto a = rig.path(rig.n.a);
             rig.library->setFolderEntryProperties(a, true, std::string()).wait();
             const auto folder = rig.folderAt(rig.path(rig.n.mine));
             const auto& properties = folder.entryMap.kvMap.at(a.back());
             ASSERT_TRUE(properties.systemName);
             EXPECT_EQ(properties.systemName->value, std::nullopt);
             ASSERT_TRUE(properties.isProtected);
             EXPECT_TRUE(properties.isProtected->value);
             EXPECT_FALSE(folder.hasSystemName(a.back()));
             EXPECT_TRUE(rig.signalled());
         }},
        {"two calls for one key: one keys element, the second call's last dot, registers of the second",
         [](EditRig& rig)
         {
             const auto sub = rig.path(rig.n.sub);
             const auto mine = rig.path(rig.n.mine);
             const auto replica = rig.folderRevisionAt(mine).item.toString() + "@" +
                                  rig.library->bindingForTests().wait().replicaId.value();
             rig.library->setFolderEntryProperties(sub, true, std::string("first")).wait();
             // Taken between the two calls: the dots of one replica grow, so a last pair that
             // compares greater must come from the second call.
             const auto firstPair = lastDotOf(rig.folderAt(mine), replica);
             rig.library->setFolderEntryProperties(sub, false, std::string("second")).wait();

             const auto folder = rig.folderAt(mine);
             std::vector<Dot> pairs;
             // keys holds pairs of a dot and an entry key, so one key could occur under several
             // dots. The second call has to take out the first call's pair, else two would be
             // found.
             for (const auto& [dot, key] : folder.entryMap.keys)
                 if (key == sub.back())
                     pairs.push_back(dot);
             const auto last = lastDotOf(folder, replica);
             EXPECT_EQ(pairs, std::vector<Dot>{last});
             EXPECT_LT(firstPair, last);
             // Protection, system name, removal, new pair: four dots.
             const auto& properties = folder.entryMap.kvMap.at(sub.back());
             // If the first call ended at counter 9, the second takes 10 for the protection, 11
             // for the system name, 12 for the removal and 13 for the new pair, so last.counter -
             // 3 is 10 and last.counter - 2 is 11.
             EXPECT_EQ(properties.isProtected->dot, (Dot{last.replicaIndex, last.counter - 3}));
             EXPECT_FALSE(properties.isProtected->value);
             EXPECT_EQ(properties.systemName->dot, (Dot{last.replicaIndex, last.counter - 2}));
             EXPECT_EQ(properties.systemName->value, std::optional<std::string>("second"));
             ASSERT_TRUE(rig.treeEntry(sub));
             EXPECT_EQ(rig.treeEntry(sub)->systemName, std::optional<std::string>("second"));
         }},
        {"unprotecting a protected entry makes it editable again",
         [](EditRig& rig)
         {
             const auto b = rig.path(rig.n.b);
             // Shows first that the entry is protected, without which the replace below would
             // prove nothing.
             EXPECT_EQ(errorOf(rig.library->remove(b)), "Cannot modify protected item");
             rig.library->setFolderEntryProperties(b, false, std::nullopt).wait();
             rig.library->replace(b, rig.revision(rig.n.loose)).wait();
             EXPECT_EQ(rig.entryRevisions(rig.path(rig.n.mine))[1], rig.revision(rig.n.loose));
         }},
        {"a key that the folder does not hold: the properties are stored",
         [](EditRig& rig)
         {
             const auto mine = rig.path(rig.n.mine);
             const auto entries = rig.folderAt(mine).entries;
             // Properties are kept apart from the entries, in the entry map, so they can be stored
             // for a key that no entry has, and the entry list stays as it was.
             rig.library->setFolderEntryProperties(childOf(mine, Dot{0, 999}), true, std::string("ghost"))
                 .wait();
             const auto folder = rig.folderAt(mine);
             EXPECT_EQ(folder.entries, entries);
             EXPECT_TRUE(folder.hasSystemName(Dot{0, 999}));
             EXPECT_TRUE(folder.isProtected(Dot{0, 999}));
         }},
        {"the empty path: refused before anything is written",
         [](EditRig& rig)
         {
             const auto before = rig.snapshot();
             const auto treeBefore = rig.tree();
             EXPECT_EQ(errorOf(rig.library->setFolderEntryProperties({}, true, std::nullopt)),
                       "Invalid library path");
             // An empty path names the root itself, which has no entry in a folder above that
             // could carry properties or have a neighbour. So Before fails here, although End
             // works in the first row.
             EXPECT_EQ(errorOf(rig.library->newFolder({}, "New", Location::Before)), "Invalid library path");
             rig.expectNothingWritten(before, treeBefore);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditRig rig;
        c.check(rig);
    }
}

// Ann's root holding the presets X and Y, and her library on a fixed wall
// clock and a seeded id generator.
struct AmpsRig : TransferRig
{
    AmpsRig()
    {
        testSupport::LibraryFixture tree(ann(), 3);
        x = tree.addItem(tree.root(), Type::Preset, "X");
        y = tree.addItem(tree.root(), Type::Preset, "Y");
        built = tree.build();
        testSupport::writeLibraryLocally(built, *account.database, *blobStore);
        library = std::make_unique<TestLibrary>(
            account.database, account.api, contentLoader, users, blobStore, [this] { return nowNs.load(); },
            [] { return fixedNowMs; }, Library::IdSource{[] { return std::uint64_t(fixedNowMs); }, 49});
        library->checkUser().wait();
    }

    // The document text of the folder at the root's entry with that key, and
    // the folder's item id.
    std::pair<std::string, UUID> documentAt(const Dot& key)
    {
        // Goes through the stored record, not the library's tree, so the text belongs to the root
        // last written to the database. value() throws if there is no record or no root in it.
        const auto rootId =
            account.database->getUserLibraryRoot(ann()).wait().value().rootItemRevision.value();
        const auto root =
            loadFolderData(contentLoader, account.database->getLibraryItemRevision(rootId).wait()).wait();
        for (const auto& entry : root.entries)
            if (entry.key == key)
            {
                const auto revision = account.database->getLibraryItemRevision(entry.revisionId).wait();
                // The text is returned unparsed, so the order of the members and the spacing count
                // in the comparison too.
                return {contentLoader->loadTextForBlob(revision.dataHash).wait(), revision.item};
            }
        throw std::runtime_error("no such entry");
    }

    std::string expectedDocument(const UUID& item)
    {
        const std::string time = "\"2026-01-01T00:00:00.123Z\"";
        const std::string replica = item.toString() + "@" + site();
        // The counters follow the order of the writes: 1 the name, 2 and 3 the entries X and Y, 4
        // the protection, 5 the system name, 7 the pair in keys. 6 went to the removal before that
        // pair and shows only through the dense part, whose counter 7 covers 1 to 7.
        return "{\"description\":null,"
               "\"dotContext\":{\"dense\":{\"counters\":[7],\"replicas\":[\"" +
               replica +
               "\"]},\"sparse\":[]},"
               "\"entries\":[[[0,2],[[0,2]],\"" +
               built[x].revision.id.toString() +
               "\"],"
               "[[0,3],[[0,3]],\"" +
               built[y].revision.id.toString() +
               "\"]],"
               "\"entryMap\":{\"keys\":[[[0,7],[0,2]]],\"kvMap\":[[[0,2],"
               "{\"isProtected\":{\"dot\":[0,4],\"time\":" +
               time +
               ",\"value\":true},"
               "\"systemName\":{\"dot\":[0,5],\"time\":" +
               time +
               ",\"value\":\"amps\"}}]]},"
               "\"name\":{\"dot\":[0,1],\"time\":" +
               time +
               ",\"value\":\"Amps\"},"
               "\"schemaVersion\":2,\"tags\":[]}";
    }

    std::string site() { return library->bindingForTests().wait().replicaId.value(); }

    testSupport::BuiltLibrary built;
    std::size_t x = 0, y = 0;
};

// One replica makes a folder Amps with X and Y and sets its first entry's
// properties: the document is the same text, byte for byte, whether the
// folder was made empty and filled or made with its entries.
TEST(FolderCreation, TheAmpsFolderIsStoredAsTheSameDocumentTextByEitherRoute)
{
    {
        SCOPED_TRACE("newFolder, insertMultiple, then the properties");
        AmpsRig rig;
        const auto amps = rig.library->newFolder({}, "Amps", Location::End).wait();
        rig.library
            ->insertMultiple(amps, {rig.built[rig.x].revision.id, rig.built[rig.y].revision.id},
                             Location::End)
            .wait();
        // Dot 0, 2 is the key of X: newFolder used counter 1 for the name, and insertMultiple goes
        // on with 2 and 3.
        rig.library->setFolderEntryProperties(childOf(amps, Dot{0, 2}), true, std::string("amps")).wait();
        const auto [text, item] = rig.documentAt(amps.back());
        EXPECT_EQ(text, rig.expectedDocument(item));
    }
    {
        SCOPED_TRACE("createFolder with X and Y, inserted, then the properties");
        AmpsRig rig;
        // Both entries get their dots at creation, again 2 and 3. The folder has no place in the
        // tree yet; the insert below gives it one and returns the path that the properties need.
        const auto first =
            rig.library
                ->enqueueOperation(
                    [&]
                    {
                        return rig.library
                            ->createFolder("Amps",
                                           {rig.built[rig.x].revision.id, rig.built[rig.y].revision.id},
                                           Type::Folder)
                            .wait();
                    })
                .wait();
        const auto amps = rig.library->insert({}, first.id, Location::End).wait();
        rig.library->setFolderEntryProperties(childOf(amps, Dot{0, 2}), true, std::string("amps")).wait();
        const auto [text, item] = rig.documentAt(amps.back());
        // Setting the properties stores another revision of the same item and does not fork Ann's
        // own folder, so the replica name, which contains the item id, stays the same.
        EXPECT_EQ(item, first.item);
        EXPECT_EQ(text, rig.expectedDocument(item));
    }
}

} // namespace folderCreationTest

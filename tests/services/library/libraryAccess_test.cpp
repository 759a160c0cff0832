/*
 * Checks how folders, items and revisions are written to and read from a local database, with a
 * backend that a test can stop and whose requests it can list. The saving tests build a folder,
 * turn it into a blob and a revision with saveFolderData, and load it back or count the rows left
 * behind. The reading tests put a built tree into the database, the backend or both, and then see
 * what getItemRevision returns, requests and stores.
 */
#include "libraryRig.h"

#include "services/library/folderDocument.h"
#include "services/store/contentLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace libraryAccessTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

// The error of a call that throws at once or fails its future; "" on success.
template <typename Call> std::string failureOf(Call&& call)
{
    // The call runs inside the try block along with wait(), so an error is caught whether it comes
    // before there is a future or through it.
    try
    {
        call().wait();
        return "";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// The number becomes the last twelve hex digits, so idOf(7) ends in 000000000007 and ids sort as
// their numbers do, which the expected reference lists rely on. The 36 characters and the
// terminator fit into 40.
UUID idOf(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return qdx::core::parseUUID(text);
}

// A content loader whose blob writes cannot even start.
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

struct AccessRig : TransferRig
{
    // Made in memory only, since a save takes the item as an argument. The owner is a parameter
    // because the save compares it with the user and refuses a mismatch.
    LibraryItem folderItem(UUID createdBy)
    {
        LibraryItem item;
        item.id = idOf(0xf01d);
        item.createdBy = createdBy;
        item.updatedBy = createdBy;
        item.type = Type::Folder;
        return item;
    }

    int rows(const std::string& table)
    {
        // COUNT(*) gives one row even for an empty table, so at(0) holds. The count also finds
        // rows that nothing refers to, such as a blob left by a failed save.
        return std::stoi(*account.raw.rows("SELECT COUNT(*) FROM " + table).at(0).at(0));
    }

    qdx::core::UUIDv7Generator ids;
};

//==============================================================================
// Saving a folder: the revision a save writes, case by case, and the document
// read back from its blob.
TEST(LibraryAccess, SavingAFolderWritesItsDocumentAndARevisionListingEachReferenceAndTagOnceInOrder)
{
    AccessRig rig;
    const auto item = rig.folderItem(rig.ann());
    struct Case
    {
        const char* what;
        std::optional<std::string> name;
        std::vector<UUID> entries;
        std::vector<std::string> tags; // each under a dot of its own
        std::optional<std::string> description;
        std::vector<UUID> references;
        std::vector<std::string> expectedTags;
    };
    // Entries 7, 3, 7 give the references 3, 7: sorted, once each, with nil ids left out. The tags
    // metal, blues, metal become blues, metal in the same way.
    const Case cases[] = {
        {"empty, no name register", std::nullopt, {}, {}, std::nullopt, {}, {}},
        {"one revision twice", "Mine", {idOf(7), idOf(3), idOf(7)}, {}, "mine", {idOf(3), idOf(7)}, {}},
        {"tags repeated and unsorted", "Tags", {idOf(1)}, {"metal", "blues", "metal"}, std::nullopt, {idOf(1)},
         {"blues", "metal"}},
        {"a damaged entry reads as nil", "Damaged", {UUID{}, idOf(2), UUID{}}, {}, std::nullopt, {idOf(2)}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // newFolderData takes a text and not an optional, so the nameless case has its register
        // taken away afterwards. The revision's name is then empty.
        auto folder = newFolderData(c.name.value_or(""), c.entries, "r@x");
        if (!c.name)
            folder.name.reset();
        // Borrows the name's dot, so a case with a description must also have a name.
        if (c.description)
            folder.description = LWWRegister<std::optional<std::string>>{folder.name->dot, {}, c.description};
        // Starts well above the counters of a folder this small, so tag dots meet none in use. The
        // three tags get 1001, 1002 and 1003, which puts metal into the document twice.
        std::uint64_t counter = 1000;
        for (const auto& tag : c.tags)
            folder.tags[Dot{0, ++counter}] = tag;

        const auto saved = saveFolderData(rig.contentLoader, rig.account.database, folder, rig.ids, rig.ann(), item).wait();
        EXPECT_EQ(saved.versionCounter, 1u);
        EXPECT_EQ(saved.item, item.id);
        EXPECT_EQ(saved.createdBy, rig.ann());
        EXPECT_EQ(saved.updatedBy, rig.ann());
        EXPECT_EQ(saved.createdAt, saved.updatedAt);
        EXPECT_EQ(saved.name, c.name.value_or(""));
        EXPECT_EQ(saved.dataSchemaVersion, folderSchemaVersion);
        EXPECT_FALSE(saved.published);
        EXPECT_EQ(saved.references, c.references);
        ASSERT_TRUE(saved.metadata.has_value());
        ASSERT_TRUE(saved.metadata->tags.has_value());
        EXPECT_EQ(*saved.metadata->tags, c.expectedTags);
        EXPECT_EQ(saved.metadata->description, c.description);
        EXPECT_FALSE(saved.metadata->defaultParams.has_value());

        EXPECT_EQ(rig.account.database->getLibraryItemRevision(saved.id).wait(), saved);
        const auto blob = rig.account.database->getBlob(saved.dataHash).wait();
        EXPECT_EQ(blob.bucketId, "library");
        EXPECT_EQ(blob.contentType, "application/json");
        // The document comes back as it was given, with its repeated tags, repeated revisions and
        // nil ids; only the lists in the revision are tidied. The revision or the hash alone is
        // enough to load it.
        EXPECT_EQ(loadFolderData(rig.contentLoader, saved).wait(), folder);
        EXPECT_EQ(loadFolderDataForBlob(rig.contentLoader, saved.dataHash).wait(), folder);
    }
}

TEST(LibraryAccess, SavingOneFolderStateTwiceGivesTwoRevisionsOfOneDocument)
{
    AccessRig rig;
    const auto item = rig.folderItem(rig.ann());
    const auto folder = newFolderData("Twice", {idOf(1), idOf(2)}, "r@x");
    const auto first = saveFolderData(rig.contentLoader, rig.account.database, folder, rig.ids, rig.ann(), item).wait();
    const auto second = saveFolderData(rig.contentLoader, rig.account.database, folder, rig.ids, rig.ann(), item).wait();
    EXPECT_NE(first.id, second.id);
    // The hash depends on the content alone, so equal folders share one, while a save does not
    // look for an equal revision and adds a row each time.
    EXPECT_EQ(first.dataHash, second.dataHash);
    EXPECT_EQ(rig.rows("library_item_revision"), 2);
}

// Refusals come before anything is written: no blob, no revision.
TEST(LibraryAccess, AFolderThatCannotBeSavedLeavesNoBlobAndNoRevision)
{
    AccessRig rig;
    const auto other = idOf(0xb0b);
    auto broken = newFolderData("Broken", {idOf(1)}, "r@x");
    // The copy repeats the revision too, but that alone is allowed, as the earlier save of one
    // revision twice shows; it is the key that fails the check.
    broken.entries.push_back(broken.entries.front()); // a repeated key
    const auto unwritable = std::make_shared<UnwritableLoader>();
    struct Case
    {
        const char* what;
        std::shared_ptr<ContentLoader> loader;
        Library::FolderData folder;
        LibraryItem item;
        std::string error;
    };
    // Each row has one thing wrong and the rest in order, so the error text shows which step
    // refused it.
    const Case cases[] = {
        {"someone else's folder", rig.contentLoader, newFolderData("Theirs", {idOf(1)}, "r@x"), rig.folderItem(other),
         "Item/revision owner mismatch"},
        {"a folder that fails its check", rig.contentLoader, broken, rig.folderItem(rig.ann()),
         "Folder entries failed integrity check"},
        {"a blob that cannot be written", unwritable, newFolderData("Mine", {idOf(1)}, "r@x"),
         rig.folderItem(rig.ann()), "Failed to open file for writing: /nowhere"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failureOf([&]
                            { return saveFolderData(c.loader, rig.account.database, c.folder, rig.ids, rig.ann(), c.item); }),
                  c.error);
        EXPECT_EQ(rig.rows("blob"), 0);
        EXPECT_EQ(rig.rows("library_item_revision"), 0);
    }
    // The loader's throw arrives as a failed future, not as an exception.
    future::detail::Future<LibraryItemRevision> pending;
    // failureOf treats both ways of failing alike, so this one needs a check of its own: callers
    // have to look for this error only in the future.
    EXPECT_NO_THROW(pending = saveFolderData(unwritable, rig.account.database, newFolderData("Mine", {}, "r@x"),
                                             rig.ids, rig.ann(), rig.folderItem(rig.ann())));
    EXPECT_THROW(pending.wait(), std::runtime_error);
}

TEST(LibraryAccess, LoadingAFolderDocumentPassesOnTheDocumentsErrors)
{
    AccessRig rig;
    const auto notJson = rig.contentLoader->createTextBlob("library", "application/json", "{\"schemaVersion\":").wait();
    const auto oldSchema =
        rig.contentLoader->createTextBlob("library", "application/json", "{\"schemaVersion\":1}").wait();
    EXPECT_NE(failureOf([&] { return loadFolderDataForBlob(rig.contentLoader, notJson.contentHash); }), "");
    // This document holds nothing but its version, so the text also shows that the version is
    // checked before any other field is missed.
    EXPECT_EQ(failureOf([&] { return loadFolderDataForBlob(rig.contentLoader, oldSchema.contentHash); }),
              "Folder schema version mismatch: Expected 2, got 1");
}

//==============================================================================
TEST(LibraryAccess, StoringAnItemAndItsRevisionIsOneTransaction)
{
    AccessRig rig;
    LibraryFixture tree(rig.ann());
    const auto preset = tree.addItem(tree.root(), Type::Preset, "Crunch");
    const auto built = tree.build();
    auto item = built[preset].item;
    auto revision = built[preset].revision;
    // Counter 0 offers a record as new, and storing it makes the counter 1, so the fixture's
    // records are set back first.
    item.versionCounter = 0;
    revision.versionCounter = 0;

    // With the revision already stored, offering it as new must clash. The item alone could have
    // been stored, so its absence afterwards shows that the two succeed or fail together.
    rig.library->storeRevision(revision).wait();
    // The item is new, the revision is not: neither is stored.
    EXPECT_THROW(rig.library->storeItemAndRevision(item, revision).wait(), OCCRetryTransactionException);
    EXPECT_FALSE(rig.account.database->tryGetLibraryItem(item.id).wait().has_value());

    auto other = built.root().revision;
    other.versionCounter = 0;
    auto otherItem = built.root().item;
    otherItem.versionCounter = 0;
    rig.library->storeItemAndRevision(otherItem, other).wait();
    EXPECT_EQ(rig.account.database->getLibraryItem(otherItem.id).wait().versionCounter, 1u);
    EXPECT_EQ(rig.account.database->getLibraryItemRevision(other.id).wait().references, other.references);
}

//==============================================================================
TEST(LibraryAccess, AStoredRevisionIsReadWithoutTheBackend)
{
    AccessRig rig;
    LibraryFixture tree(rig.ann());
    const auto preset = tree.addItem(tree.root(), Type::Preset, "Crunch");
    const auto built = tree.build();
    rig.storeLocally(built);
    // With the backend stopped a request would fail, so both reads must be answered from the
    // database, whether or not fetching is permitted.
    rig.account.standin.stop();
    EXPECT_EQ(rig.library->getItemRevision(built[preset].revision.id).wait(), built[preset].revision);
    EXPECT_EQ(rig.library->getItemRevision(built[preset].revision.id, false).wait(), built[preset].revision);
}

TEST(LibraryAccess, AMissingRevisionIsNotFetchedWhenFetchingIsNotAsked)
{
    AccessRig rig;
    LibraryFixture tree(rig.ann());
    const auto preset = tree.addItem(tree.root(), Type::Preset, "Crunch");
    const auto built = tree.build();
    rig.seedRemote(built);
    rig.clearRequests();
    // The backend does have the revision, so it is the false argument alone that keeps it from
    // being fetched.
    EXPECT_EQ(failureOf([&] { return rig.library->getItemRevision(built[preset].revision.id, false); }),
              "Library item revision not found");
    EXPECT_TRUE(rig.requests("sync/bulk_fetch").empty());
    EXPECT_TRUE(rig.storedRevisions({built[preset].revision.id}).empty());
}

// Only what is missing moves: the stored presets' blobs are not fetched again.
TEST(LibraryAccess, ReadingAPartlyStoredTreeDownloadsOnlyWhatIsMissing)
{
    AccessRig rig;
    const auto built = LibraryFixture::presetTree(rig.ann(), 1, 1, 2, 3).build(); // root, folder, 2 subfolders, 6 presets
    rig.seedRemote(built);
    std::vector<std::size_t> presets, missing;
    // Presets with an even number are stored beforehand. The rest of the 1 + 1 + 2 + 6 = 10 nodes
    // is missing, including the root and the other folders, so the walk down has to ask the
    // backend.
    for (std::size_t node = 0; node < built.nodes.size(); ++node)
        (built[node].item.type == Type::Preset && node % 2 == 0 ? presets : missing).push_back(node);
    ASSERT_FALSE(presets.empty());
    rig.storeLocally(built, presets);
    rig.clearRequests();

    const auto read = rig.library->getItemRevision(built.root().revision.id).wait();
    EXPECT_EQ(read, built.root().revision);
    // Asking for the root alone brings in the whole tree below it.
    EXPECT_EQ(rig.storedRevisions(revisionIdsOf(built)).size(), built.nodes.size());

    std::set<std::string> expected, downloaded;
    for (const auto node : missing)
        expected.insert(built[node].revision.dataHash);
    const auto log = rig.account.standin.control("GET", "requests");
    for (const auto& entry : log.at("requests"))
    {
        const std::string path = entry.at("path");
        // rfind at position 0 tests for the prefix, and the hash is the part after the last slash.
        // Sets are compared because downloads may come in any order.
        if (path.rfind("/api/v1/blobs/data/", 0) == 0)
            downloaded.insert(path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(downloaded, expected);
}

TEST(LibraryAccess, AMissingRevisionThatCannotBeFetchedFailsWithTheReason)
{
    AccessRig rig;
    const auto nobody = idOf(0xdead);
    EXPECT_EQ(failureOf([&] { return rig.library->getItemRevision(nobody); }),
              "Revision not found in either local or remote: " + nobody.toString());
    // The same read now fails for want of a backend, and the wording of that error is left open,
    // so any text will do.
    rig.account.standin.stop();
    EXPECT_NE(failureOf([&] { return rig.library->getItemRevision(nobody); }), "");
}

} // namespace libraryAccessTest

#include "libraryRig.h"

#include "services/library/folderDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace folderCreationTest
{
using namespace libraryTest;
using qdx::core::UUID;
using Type = LibraryItem::Type;

constexpr std::int64_t fixedNowMs = 1767225600123; // 2026-01-01T00:00:00.123Z

// Ann's library bound as a test asks, on a fixed wall clock.
struct CreationRig : TransferRig
{
    explicit CreationRig(std::shared_ptr<ContentLoader> loader = nullptr)
    {
        library = std::make_unique<TestLibrary>(account.database, account.api, loader ? loader : contentLoader, users,
                                                blobStore, [this] { return nowNs.load(); },
                                                [] { return fixedNowMs; });
        library->checkUser().wait();
    }

    std::string site() { return library->bindingForTests().wait().replicaId.value(); }

    LibraryItemRevision create(const std::string& name, const std::vector<UUID>& ids, Type type)
    {
        return library->enqueueOperation([&] { return library->createFolder(name, ids, type).wait(); }).wait();
    }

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
        if (std::filesystem::exists(folder))
            for (const auto& file : std::filesystem::recursive_directory_iterator(folder))
                files += file.is_regular_file() ? 1u : 0u;
        return files;
    }
};

UUID idOf(unsigned n)
{
    char text[40];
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
        expected.dotContext = {{replica}, {c.ids.size() + 1}, {}};
        expected.name = LWWRegister<std::string>{Dot{0, 1}, qdx::core::DateTime{fixedNowMs}, "Amps"};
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
    const std::vector<Case> cases = {
        {"no user", false, true, true, "User ID not set", 0},
        {"no replica id", true, false, true, "Replica ID not set", 1},
        {"the document cannot be written", true, true, false, "Failed to open file for writing: /nowhere", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CreationRig rig(c.writableBlobs ? nullptr : std::make_shared<UnwritableLoader>());
        const auto site = rig.site();
        rig.library
            ->enqueueOperation(
                [&]
                {
                    rig.library->bindForTests(c.user ? std::optional(rig.ann()) : std::nullopt,
                                              c.replica ? std::optional(site) : std::nullopt);
                })
            .wait();
        const auto items = rig.rows("library_item");
        const auto revisions = rig.rows("library_item_revision");
        const auto files = rig.blobFiles();

        EXPECT_EQ(thrownBy([&] { rig.create("Amps", {idOf(1)}, Type::Folder); }), c.error);

        EXPECT_EQ(rig.rows("library_item").size(), items.size() + c.newItems);
        EXPECT_EQ(rig.rows("library_item_revision"), revisions);
        EXPECT_EQ(rig.blobFiles(), files);
    }
}

} // namespace folderCreationTest

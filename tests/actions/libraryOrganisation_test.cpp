// Changing, synchronising and querying the library through the actions, with
// the program's services on a stand-in backend holding the factory library
// (libraryActionsRig.h): what each kind changes, what the online checks
// refuse before the library is touched, and the look-ups' results handed to
// a component on the message thread.

#include "support/libraryActionsRig.h"
#include "support/libraryWrites.h"

#include "actions/libraryOrganisation.h"
#include "core/uuid.h"
#include "services/library/library.h"
#include "services/store/localDatabase.h"
#include "ui/core/component/action.h"
#include "ui/core/component/componentContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace libraryOrganisation_test
{
using editorTest::LibraryActionsWorld;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// What the look-ups hand to a component, as records of the component's own.
struct EntryFound
{
    LibraryEntry entry;
    friend bool operator==(const EntryFound&, const EntryFound&) = default;
};
struct ItemFound
{
    LibraryItemRevision revision;
    LibraryItem item;
    friend bool operator==(const ItemFound&, const ItemFound&) = default;
};

// The records a component received, and whether each arrived on the test's
// (message) thread.
struct Received
{
    std::mutex mutex;
    std::vector<ComparableAny> records;
    bool offThread = false;
};

class LibraryOrganisationActions : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        world = std::make_unique<LibraryActionsWorld>();
        userPresets = editorTest::userPresetsFolder(*world);
        giveRootContext();
    }
    static void TearDownTestSuite() { world.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(editorTest::goOnline(*world));
        world->standin.control("DELETE", "requests");
        errorsBefore = world->rig->context.shownErrors().size();
        std::lock_guard lock(received->mutex);
        received->records.clear();
    }

    static void giveRootContext()
    {
        auto root = std::make_unique<ComponentContext>();
        const auto messageThread = std::this_thread::get_id();
        root->dispatchExternalAction = [messageThread, into = received](const ComparableAny& record)
        {
            std::lock_guard lock(into->mutex);
            into->records.push_back(record);
            into->offThread = into->offThread || std::this_thread::get_id() != messageThread;
        };
        world->rig->context.root = std::move(root);
    }

    std::vector<std::string> newErrors()
    {
        const auto all = world->rig->context.shownErrors();
        return {all.begin() + static_cast<long>(errorsBefore), all.end()};
    }
    static std::vector<ComparableAny> receivedRecords()
    {
        std::lock_guard lock(received->mutex);
        return received->records;
    }
    static LibraryPath placeOwn(const std::string& name, bool published)
    {
        return editorTest::placePreset(*world, name, world->annId, published);
    }
    static std::size_t childrenOf(const LibraryPath& folder)
    {
        return editorTest::entryAt(*world, folder, true).children.size();
    }

    static inline std::unique_ptr<LibraryActionsWorld> world;
    static inline LibraryPath userPresets;
    static inline std::shared_ptr<Received> received = std::make_shared<Received>();
    std::size_t errorsBefore = 0;
};

// Publishing: offline it is refused before the library is asked (no chain,
// no request, the entry as it was); a folder cannot be published; an item
// online is published and uploaded.
TEST_F(LibraryOrganisationActions, PublishIsRefusedOfflineAndForFolders)
{
    const LibraryPath item = placeOwn("To Publish", false);
    const auto before = editorTest::revisionAt(*world, item);
    {
        SCOPED_TRACE("offline");
        ASSERT_TRUE(editorTest::goOffline(*world));
        world->standin.control("DELETE", "requests");
        ASSERT_TRUE(world->runToEnd(appActions::PublishLibraryItem{item, "Published", std::nullopt}));
        EXPECT_EQ(newErrors(), std::vector<std::string>{"You must be online to publish items"});
        EXPECT_TRUE(world->standin.control("GET", "requests").at("requests").empty());
        EXPECT_EQ(editorTest::entryAt(*world, item).revisionId, before.id);
        ASSERT_TRUE(editorTest::goOnline(*world));
    }
    {
        SCOPED_TRACE("a folder, online");
        ASSERT_TRUE(world->runToEnd(appActions::NewLibraryFolder{userPresets, LibraryInsertLocation::End, "Sets"}));
        const LibraryEntry folders = editorTest::entryAt(*world, userPresets, true);
        const LibraryEntry& folder = folders.children[folders.children.size() - 1];
        ASSERT_EQ(folder.name, "Sets");
        ASSERT_EQ(folder.type, LibraryItem::Type::Folder);
        errorsBefore = world->rig->context.shownErrors().size();
        world->standin.control("DELETE", "requests");
        ASSERT_TRUE(world->runToEnd(appActions::PublishLibraryItem{folder.path, "Sets", std::nullopt}));
        EXPECT_EQ(newErrors(), std::vector<std::string>{"Can only publish items, not folders"});
        EXPECT_TRUE(editorTest::writesToBackend(*world).empty());
    }
    {
        SCOPED_TRACE("an item, online");
        errorsBefore = world->rig->context.shownErrors().size();
        ASSERT_TRUE(world->runToEnd(appActions::PublishLibraryItem{item, "Published", std::nullopt}));
        EXPECT_TRUE(newErrors().empty());
        const auto published = editorTest::revisionAt(*world, item);
        EXPECT_TRUE(published.published);
        EXPECT_EQ(published.name, "Published");
        EXPECT_TRUE(editorTest::onTheBackend(*world, published.id));
    }
}

// Editing an item's name and metadata: an unpublished item anywhere, a
// published one only online, where the new revision stays published and is
// uploaded.
TEST_F(LibraryOrganisationActions, EditInfoOfAPublishedItemNeedsTheBackend)
{
    LibraryItemRevision::Metadata metadata;
    metadata.description = "edited";
    struct Case
    {
        const char* name;
        bool published;
        bool online;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"unpublished, offline", false, false, {}},
        {"published, offline", true, false, {"You must be online to modify a previously-published item"}},
        {"published, online", true, true, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const LibraryPath item = placeOwn(c.name, c.published);
        const auto before = editorTest::revisionAt(*world, item);
        if (!c.online)
        {
            ASSERT_TRUE(editorTest::goOffline(*world));
        }
        world->standin.control("DELETE", "requests");
        errorsBefore = world->rig->context.shownErrors().size();

        ASSERT_TRUE(world->runToEnd(appActions::EditLibraryItemInfo{item, "Edited", metadata}));
        EXPECT_EQ(newErrors(), c.errors);
        const auto after = editorTest::revisionAt(*world, item);
        if (c.errors.empty())
        {
            EXPECT_EQ(after.name, "Edited");
            EXPECT_EQ(after.metadata, metadata);
            EXPECT_EQ(after.published, c.published);
        }
        else
        {
            EXPECT_EQ(after.id, before.id);
        }
        EXPECT_EQ(editorTest::onTheBackend(*world, after.id), c.published && c.online);
        if (!c.online)
        {
            EXPECT_TRUE(editorTest::writesToBackend(*world).empty());
        }
        ASSERT_TRUE(editorTest::goOnline(*world));
    }
}

// Unpublishing needs no backend and uploads nothing.
TEST_F(LibraryOrganisationActions, UnpublishWorksOffline)
{
    const LibraryPath item = placeOwn("Withdrawn", true);
    ASSERT_TRUE(editorTest::goOffline(*world));
    world->standin.control("DELETE", "requests");
    ASSERT_TRUE(world->runToEnd(appActions::UnpublishLibraryItem{item}));
    EXPECT_TRUE(newErrors().empty());
    EXPECT_FALSE(editorTest::revisionAt(*world, item).published);
    EXPECT_TRUE(editorTest::writesToBackend(*world).empty());
}

// The library's own refusals reach the user with its text, and leave the
// library as it was.
TEST_F(LibraryOrganisationActions, RefusedChangesLeaveTheLibraryUnchanged)
{
    const std::optional<LibraryPath> presets = world->library().resolveSystemPath({"presets"}).wait();
    ASSERT_TRUE(presets.has_value());
    const auto presetsBefore = editorTest::entryAt(*world, *presets, true);
    const auto userPresetsBefore = editorTest::entryAt(*world, userPresets, true);

    ASSERT_TRUE(world->runToEnd(appActions::MoveLibraryItem{*presets, userPresets, LibraryInsertLocation::End}));
    ASSERT_TRUE(world->runToEnd(appActions::RemoveLibraryItem{userPresets}));
    EXPECT_EQ(newErrors(), (std::vector<std::string>{"Cannot move folder into itself", "Cannot modify protected item"}));
    EXPECT_EQ(editorTest::entryAt(*world, *presets, true).children.size(), presetsBefore.children.size());
    EXPECT_EQ(editorTest::entryAt(*world, userPresets, true).revisionId, userPresetsBefore.revisionId);
}

// The flag of unsynchronised changes goes only with a sync that succeeded.
TEST_F(LibraryOrganisationActions, OnlyASuccessfulSyncClearsTheUnsyncedFlag)
{
    LocalDatabase& database = *world->global().localDatabase;
    database.setGlobal("unsyncedLibraryChanges", "1").wait();
    world->standin.control("POST", "faults",
                           {{"method", "*"}, {"path", "/api/v1/sync/*"}, {"status", 500}, {"count", "always"}});
    ASSERT_TRUE(world->runToEnd(appActions::SyncLibrary{}));
    EXPECT_EQ(newErrors().size(), 1u);
    EXPECT_EQ(database.getGlobal("unsyncedLibraryChanges").wait(), std::optional<std::string>("1"));

    ASSERT_TRUE(editorTest::goOnline(*world));
    errorsBefore = world->rig->context.shownErrors().size();
    ASSERT_TRUE(world->runToEnd(appActions::SyncLibrary{}));
    EXPECT_TRUE(newErrors().empty());
    EXPECT_EQ(database.getGlobal("unsyncedLibraryChanges").wait(), std::nullopt);
}

// The look-ups hand their result to the component on the message thread;
// a failure is shown and hands nothing over.
TEST_F(LibraryOrganisationActions, LookUpsHandTheirResultToTheComponent)
{
    const auto onEntry = makeAppAction<EntryFound, LibraryEntry>();
    const auto onItem = makeAppAction<ItemFound, LibraryItemRevision, LibraryItem>();
    const LibraryPath item = placeOwn("Looked Up", false);
    {
        SCOPED_TRACE("found");
        const LibraryEntry entry = editorTest::entryAt(*world, item);
        const LibraryItemRevision revision = editorTest::revisionAt(*world, item);
        const LibraryItem stored = world->global().localDatabase->getLibraryItem(revision.item).wait();
        ASSERT_TRUE(world->runToEnd(appActions::GetLibraryEntry{item, onEntry}));
        ASSERT_TRUE(world->runToEnd(appActions::GetLibraryItem{revision.id, onItem}));
        EXPECT_EQ(receivedRecords(), (std::vector<ComparableAny>{ComparableAny(EntryFound{entry}),
                                                                 ComparableAny(ItemFound{revision, stored})}));
        EXPECT_FALSE(received->offThread);
        EXPECT_TRUE(newErrors().empty());
    }
    {
        SCOPED_TRACE("not found");
        LibraryPath nowhere = userPresets;
        nowhere.push_back(Dot{9, 99999});
        // A revision whose item row was never stored.
        LibraryItemRevision orphan = world->revision(world->own, "Mine");
        orphan.versionCounter = 0;
        orphan.id = qdx::core::UUIDv7Generator().generate();
        orphan.item = qdx::core::UUIDv7Generator().generate();
        world->library().storeRevision(orphan).wait();
        received->records.clear();

        ASSERT_TRUE(world->runToEnd(appActions::GetLibraryEntry{nowhere, onEntry}));
        ASSERT_TRUE(world->runToEnd(appActions::GetLibraryItem{orphan.id, onItem}));
        const auto errors = newErrors();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[1], "LibraryItem not found: " + orphan.item.toString());
        EXPECT_TRUE(receivedRecords().empty());
    }
}

// Chains still waiting for the backend when the editor closes and the
// processor goes end without touching either, and show nothing.
TEST_F(LibraryOrganisationActions, ChainsOutliveTheEditorAndTheProcessor)
{
    // The first answers come late: both chains are still waiting when the
    // editor and the processor go.
    world->standin.control("POST", "faults", {{"method", "*"}, {"path", "/api/v1/*"}, {"delayMs", 500}, {"count", 4}});
    const auto remoteOnly = world->revision(world->remote, "Race B2");
    std::vector<std::shared_ptr<std::atomic<bool>>> chains{
        world->start(appActions::SyncLibrary{}),
        world->start(appActions::GetLibraryItem{remoteOnly.id, makeAppAction<ItemFound, LibraryItemRevision, LibraryItem>()})};
    world->rig.reset(); // the context's link closes, the processor goes
    EXPECT_TRUE(testSupport::pumpUntil(
        [&]
        {
            for (const auto& chain : chains)
                if (!chain->load())
                    return false;
            return true;
        },
        20000));
    testSupport::pumpMessages(100);
    EXPECT_TRUE(receivedRecords().empty());
    world->standin.control("DELETE", "faults");
}

} // namespace libraryOrganisation_test

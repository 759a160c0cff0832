// Saving the chain into the library: over the loaded preset's item and as a
// new preset, with the program's services on a stand-in backend holding the
// factory library, a real database and blob store (libraryActionsRig.h).
// Each refusal is checked against what would have been written: the blob
// folder, the database's revision rows, the folder entry and the requests
// that reached the stand-in.

#include "support/libraryActionsRig.h"
#include "support/libraryWrites.h"

#include "actions/libraryLoading.h"
#include "actions/presetSaving.h"
#include "core/uuid.h"
#include "editor/undoHistory.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/signalFlow/preset.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace presetSaving_test
{
using editorTest::LibraryActionsWorld;
namespace fs = std::filesystem;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

class PresetSaving : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        world = std::make_unique<LibraryActionsWorld>();
        // A chain with a block whose gain the cases change, so that every
        // case serialises a document not stored before.
        ASSERT_TRUE(world->runToEnd(appActions::LoadLibraryItem{{}, world->revision(world->own, "Mine").id, {}}));
        userPresets = editorTest::userPresetsFolder(*world);
    }
    static void TearDownTestSuite() { world.reset(); }
    void SetUp() override
    {
        world->standin.control("DELETE", "faults");
        goOnline();
        world->standin.control("DELETE", "requests");
        errorsBefore = rig().context.shownErrors().size();
    }

    static editorTest::ChainEditRig& rig() { return *world->rig; }
    static GlobalServices& global() { return world->global(); }

    std::vector<std::string> newErrors()
    {
        const auto all = rig().context.shownErrors();
        return {all.begin() + static_cast<long>(errorsBefore), all.end()};
    }

    static void goOffline() { ASSERT_TRUE(editorTest::goOffline(*world)); }
    static void goOnline() { ASSERT_TRUE(editorTest::goOnline(*world)); }
    static LibraryPath placePreset(const std::string& name, const qdx::core::UUID& creator, bool published)
    {
        return editorTest::placePreset(*world, name, creator, published);
    }
    static LibraryEntry entryAt(const LibraryPath& path) { return editorTest::entryAt(*world, path); }
    static LibraryItemRevision revisionAt(const LibraryPath& path) { return editorTest::revisionAt(*world, path); }

    // The preset at the path as the loaded one, edited.
    static void loadAsEdited(const LibraryPath& path)
    {
        const LibraryEntry entry = entryAt(path);
        PresetInfo info;
        info.revisionId = entry.revisionId;
        info.path = path;
        info.name = entry.name;
        info.modified = true;
        rig().presets().setPresetInfo(info);
    }
    // An undoable edit of the chain to a gain never used before.
    static void edit()
    {
        static double gain = 1.0;
        gain += 0.125;
        rig().dispatch(appActions::ChangeSignalFlowBlockParam{rig().instanceOf(rig().slotIds().at(0)), "gain",
                                                              ParamValue{gain}});
    }
    static std::string chainDocument() { return rig().presets().serializePreset().wait().data; }
    static std::string storedDocument(const LibraryItemRevision& revision)
    {
        return global().contentLoader->loadTextForBlob(revision.dataHash).wait();
    }

    static std::set<std::string> blobFiles() { return editorTest::blobFiles(*world); }
    static long long rowsOf(const char* table, const std::string& where = {})
    {
        return editorTest::rowsOf(*world, table, where);
    }
    static std::size_t childrenNamed(const std::string& name)
    {
        std::size_t found = 0;
        for (const LibraryEntry& child : editorTest::entryAt(*world, userPresets, true).children)
            found += child.name == name;
        return found;
    }
    static std::vector<std::string> writesToBackend() { return editorTest::writesToBackend(*world); }
    static bool uploaded(const qdx::core::UUID& revision) { return editorTest::onTheBackend(*world, revision); }

    static inline std::unique_ptr<LibraryActionsWorld> world;
    static inline LibraryPath userPresets;
    std::size_t errorsBefore = 0;
};

// Refused saves over write nothing: no blob, no revision, no folder change,
// no request; the online check comes before the owner's.
TEST_F(PresetSaving, SaveOverIsRefusedBeforeAnythingIsWritten)
{
    const qdx::core::UUID factoryUser = world->factory.owner;
    struct Case
    {
        const char* name;
        bool ownItem;
        bool published;
        bool online;
        const char* error;
    };
    const Case cases[] = {
        {"published, offline", true, true, false, "You must be online to save over a previously-published preset"},
        {"another user's item", false, false, true, "Cannot save over a preset created by a different user"},
        {"another user's published item, offline", false, true, false,
         "You must be online to save over a previously-published preset"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const LibraryPath path = placePreset(c.name, c.ownItem ? world->annId : factoryUser, c.published);
        loadAsEdited(path);
        edit();
        const auto revisionBefore = entryAt(path).revisionId;
        const auto blobsBefore = blobFiles();
        const auto revisionsBefore = rowsOf("library_item_revision");
        if (!c.online)
            goOffline();
        world->standin.control("DELETE", "requests");

        ASSERT_TRUE(world->runToEnd(appActions::SavePresetOverExistingLibraryItem{path, "Renamed", std::nullopt}));
        EXPECT_EQ(newErrors(), std::vector<std::string>{c.error});
        EXPECT_EQ(blobFiles(), blobsBefore);
        EXPECT_EQ(rowsOf("library_item_revision"), revisionsBefore);
        EXPECT_EQ(entryAt(path).revisionId, revisionBefore);
        EXPECT_TRUE(writesToBackend().empty());
        EXPECT_TRUE(rig().modified());
        goOnline();
        errorsBefore = rig().context.shownErrors().size();
    }
}

// A save over stores a new revision in the entry's place, published and
// uploaded when the old one was; the loaded preset then names it, with the
// name and metadata it was saved with, not modified.
TEST_F(PresetSaving, SaveOverReplacesTheEntryAndNamesTheNewRevisionAsLoaded)
{
    LibraryItemRevision::Metadata metadata;
    metadata.description = "brighter";
    struct Case
    {
        const char* name;
        bool published;
        bool online;
    };
    for (const Case& c : {Case{"unpublished, offline", false, false}, Case{"published, online", true, true}})
    {
        SCOPED_TRACE(c.name);
        const LibraryPath path = placePreset(c.name, world->annId, c.published);
        loadAsEdited(path);
        edit();
        const auto old = revisionAt(path);
        if (!c.online)
            goOffline();
        world->standin.control("DELETE", "requests");

        ASSERT_TRUE(world->runToEnd(appActions::SavePresetOverExistingLibraryItem{path, "Saved Over", metadata}));
        EXPECT_TRUE(newErrors().empty());
        const LibraryItemRevision saved = revisionAt(path);
        EXPECT_NE(saved.id, old.id);
        EXPECT_EQ(saved.item, old.item);
        EXPECT_EQ(saved.name, "Saved Over");
        EXPECT_EQ(saved.metadata, metadata);
        EXPECT_EQ(saved.published, c.published);
        EXPECT_EQ(saved.createdBy, world->annId);
        EXPECT_EQ(storedDocument(saved), chainDocument());
        EXPECT_EQ(uploaded(saved.id), c.published);
        if (!c.published)
        {
            EXPECT_TRUE(writesToBackend().empty());
        }

        const auto info = rig().presets().getPresetInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->revisionId, saved.id);
        EXPECT_EQ(info->path, path);
        EXPECT_EQ(info->name, "Saved Over");
        EXPECT_EQ(info->metadata, metadata);
        EXPECT_FALSE(info->modified);
        goOnline();
    }
}

// A new preset goes to the end of "userPresets" and becomes the loaded one.
TEST_F(PresetSaving, SaveAsNewAppendsToTheUserPresetsAndBecomesTheLoadedPreset)
{
    const LibraryPath factoryPath = placePreset("Read Only", world->factory.owner, false);
    PresetInfo readOnly;
    readOnly.revisionId = entryAt(factoryPath).revisionId;
    readOnly.readOnly = true;
    readOnly.modified = true;
    rig().presets().setPresetInfo(readOnly);
    edit();
    const std::string dispatched = chainDocument();
    const auto before = world->library().getEntryForPath(userPresets, true).wait().children.size();

    ASSERT_TRUE(world->runToEnd(appActions::SavePresetAsNewLibraryItem{"Brand New", std::nullopt}));
    EXPECT_TRUE(newErrors().empty());
    const LibraryEntry folder = world->library().getEntryForPath(userPresets, true).wait();
    ASSERT_EQ(folder.children.size(), before + 1);
    const LibraryEntry& added = folder.children[folder.children.size() - 1];
    EXPECT_EQ(added.name, "Brand New");
    const LibraryItemRevision revision = world->library().getItemRevision(added.revisionId).wait();
    const LibraryItem item = global().localDatabase->getLibraryItem(revision.item).wait();
    EXPECT_EQ(item.type, LibraryItem::Type::Preset);
    EXPECT_EQ(item.createdBy, world->annId);
    EXPECT_EQ(item.createdAt, revision.createdAt);
    EXPECT_LT(item.id, revision.id); // the item's identifier is drawn first
    EXPECT_FALSE(revision.published);
    EXPECT_EQ(storedDocument(revision), dispatched);

    const auto info = rig().presets().getPresetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->revisionId, revision.id);
    EXPECT_EQ(info->path, added.path);
    EXPECT_EQ(info->name, "Brand New");
    EXPECT_FALSE(info->modified);
    EXPECT_FALSE(info->readOnly);
}

// Save as new serialises at dispatch and save over when its checks have
// passed; an edit made after the serialisation is not in the library, so the
// loaded preset stays modified and keeps its record.
TEST_F(PresetSaving, EditsDuringASaveLeaveThePresetModified)
{
    {
        SCOPED_TRACE("save over, edited before the chain is serialised");
        const LibraryPath path = placePreset("Edited Early", world->annId, false);
        loadAsEdited(path);
        auto chain = world->start(appActions::SavePresetOverExistingLibraryItem{path, "Edited Early", std::nullopt});
        edit(); // the message thread has not run the serialisation yet
        ASSERT_TRUE(world->settle({chain}));
        EXPECT_EQ(storedDocument(revisionAt(path)), chainDocument());
        EXPECT_FALSE(rig().modified());
    }
    {
        SCOPED_TRACE("save as new, edited after dispatch");
        PresetInfo before;
        before.revisionId = qdx::core::UUIDv7Generator().generate();
        before.name = "Before";
        rig().presets().setPresetInfo(before);
        const std::string dispatched = chainDocument();
        auto chain = world->start(appActions::SavePresetAsNewLibraryItem{"At Dispatch", std::nullopt});
        edit();
        ASSERT_TRUE(world->settle({chain}));
        const LibraryEntry folder = world->library().getEntryForPath(userPresets, true).wait();
        const LibraryEntry& added = folder.children[folder.children.size() - 1];
        EXPECT_EQ(added.name, "At Dispatch");
        EXPECT_EQ(storedDocument(world->library().getItemRevision(added.revisionId).wait()), dispatched);
        const auto info = rig().presets().getPresetInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->revisionId, before.revisionId);
        EXPECT_TRUE(info->modified);
    }
    {
        SCOPED_TRACE("save over, edited after the serialisation");
        const LibraryPath path = placePreset("Edited Late", world->annId, true);
        loadAsEdited(path);
        const auto loaded = entryAt(path).revisionId;
        // The upload holds the chain after the entry has been replaced.
        world->standin.control("POST", "faults", {{"method", "POST"}, {"path", "/api/v1/*"}, {"delayMs", 1500},
                                                  {"count", "always"}});
        auto chain = world->start(appActions::SavePresetOverExistingLibraryItem{path, "Edited Late", std::nullopt});
        ASSERT_TRUE(testSupport::pumpUntil(
            [&]
            {
                rig().context.runPosted();
                return entryAt(path).revisionId != loaded;
            },
            20000));
        edit();
        ASSERT_TRUE(world->settle({chain}));
        EXPECT_TRUE(newErrors().empty());
        const auto info = rig().presets().getPresetInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->revisionId, loaded);
        EXPECT_TRUE(info->modified);
    }
}

// Another preset loaded while a save runs keeps its own record and flag.
TEST_F(PresetSaving, APresetLoadedDuringASaveKeepsItsRecord)
{
    const auto loadB = []
    {
        ASSERT_TRUE(world->runToEnd(appActions::LoadLibraryItem{{}, world->revision(world->own, "Mine").id, {}}));
        edit();
    };
    {
        SCOPED_TRACE("save over");
        const LibraryPath path = placePreset("Saved A", world->annId, true);
        loadAsEdited(path);
        const auto loaded = entryAt(path).revisionId;
        world->standin.control("POST", "faults", {{"method", "POST"}, {"path", "/api/v1/*"}, {"delayMs", 1500},
                                                  {"count", "always"}});
        auto chain = world->start(appActions::SavePresetOverExistingLibraryItem{path, "Saved A", std::nullopt});
        ASSERT_TRUE(testSupport::pumpUntil(
            [&]
            {
                rig().context.runPosted();
                return entryAt(path).revisionId != loaded;
            },
            20000));
        loadB();
        ASSERT_TRUE(world->settle({chain}));
        const auto info = rig().presets().getPresetInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->revisionId, world->revision(world->own, "Mine").id);
        EXPECT_EQ(info->name, "Mine");
        EXPECT_TRUE(info->modified);
        world->standin.control("DELETE", "faults");
    }
    {
        SCOPED_TRACE("save as new");
        auto chain = world->start(appActions::SavePresetAsNewLibraryItem{"Saved C", std::nullopt});
        loadB();
        ASSERT_TRUE(world->settle({chain}));
        const auto info = rig().presets().getPresetInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->name, "Mine");
        EXPECT_TRUE(info->modified);
    }
    EXPECT_TRUE(newErrors().empty());
}

// Failures of save as new: before the chain (no user, a chain that cannot
// be serialised) nothing is written; without the user presets folder the
// item and revision stay stored and the record is unchanged.
TEST_F(PresetSaving, SaveAsNewFailures)
{
    {
        SCOPED_TRACE("no user presets folder");
        world->library().setFolderEntryProperties(userPresets, true, std::string("notUserPresets")).wait();
        const auto infoBefore = rig().presets().getPresetInfo();
        ASSERT_TRUE(world->runToEnd(appActions::SavePresetAsNewLibraryItem{"Homeless", std::nullopt}));
        world->library().setFolderEntryProperties(userPresets, true, std::string("userPresets")).wait();
        EXPECT_EQ(newErrors(), std::vector<std::string>{"User presets folder not found"});
        EXPECT_EQ(rowsOf("library_item_revision", "name = 'Homeless'"), 1);
        EXPECT_EQ(childrenNamed("Homeless"), 0u);
        EXPECT_EQ(rig().presets().getPresetInfo(), infoBefore);
    }
    {
        SCOPED_TRACE("logged out");
        edit();
        const auto blobsBefore = blobFiles();
        const auto revisionsBefore = rowsOf("library_item_revision");
        global().userManager->logOut().wait();
        try
        {
            world->start(appActions::SavePresetAsNewLibraryItem{"Nobody's", std::nullopt});
            ADD_FAILURE() << "a flow started without a user";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "User is not logged in");
        }
        ASSERT_TRUE(global().userManager->logIn("ann", "secret", "").wait().has_value());
        world->library().checkUser().wait();
        EXPECT_EQ(blobFiles(), blobsBefore);
        EXPECT_EQ(rowsOf("library_item_revision"), revisionsBefore);
    }
}

// A chain that cannot be serialised (a block parameter holding a bare blob
// reference) is saved nowhere: save over fails in its chain, save as new at
// dispatch, and neither leaves a blob or a revision.
TEST_F(PresetSaving, AChainThatCannotBeSerialisedWritesNothing)
{
    const LibraryPath path = placePreset("Unserialisable", world->annId, false);
    loadAsEdited(path);
    const qdx::core::UUID slotId = rig().slotIds().at(0);
    const auto setGain = [&](const dsp::ParamValue& value)
    {
        std::lock_guard lock(rig().flow().stateLock);
        auto& slots = rig().flow().state.graph.slots;
        signalFlow::GraphSlot slot = slots.at(slotId);
        slot.instance.params = slot.instance.params.set("gain", value);
        slots = slots.set(slotId, slot);
    };
    setGain(dsp::BlobReference{std::string(64, 'a'), std::nullopt});
    const auto blobsBefore = blobFiles();
    const auto revisionsBefore = rowsOf("library_item_revision");

    ASSERT_TRUE(world->runToEnd(appActions::SavePresetOverExistingLibraryItem{path, "Unserialisable", std::nullopt}));
    EXPECT_EQ(newErrors(), std::vector<std::string>{"Cannot serialize DSPBlobReference"});
    try
    {
        world->start(appActions::SavePresetAsNewLibraryItem{"Unserialisable Copy", std::nullopt});
        ADD_FAILURE() << "a flow started with a chain that cannot be serialised";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Cannot serialize DSPBlobReference");
    }
    world->settle({});
    EXPECT_EQ(blobFiles(), blobsBefore);
    EXPECT_EQ(rowsOf("library_item_revision"), revisionsBefore);
    EXPECT_TRUE(rig().modified());
    setGain(4.0);
}

// Ensuring a revision the backend already has uploads nothing.
TEST_F(PresetSaving, EnsureUploadedOfARevisionTheBackendHasUploadsNothing)
{
    // A factory preset: stored here by the start-up synchronisation, and on the stand-in.
    std::optional<qdx::core::UUID> factoryPreset;
    for (const auto& node : world->factory.nodes)
        if (node.item.type == LibraryItem::Type::Preset)
            factoryPreset = node.revision.id;
    ASSERT_TRUE(factoryPreset.has_value());
    ASSERT_TRUE(world->runToEnd(appActions::EnsureUploaded{*factoryPreset}));
    EXPECT_TRUE(newErrors().empty());
    EXPECT_TRUE(writesToBackend().empty());
}

} // namespace presetSaving_test

namespace presetSavingConcurrency_test
{
using editorTest::LibraryActionsWorld;

double gainOf(const std::string& document)
{
    const auto slots = nlohmann::json::parse(document).at("graph").at("slots");
    if (slots.size() != 1)
        throw std::runtime_error("not one slot: " + document);
    return slots.begin()->at("instance").at("params").at("gain").at("value").get<double>();
}

// Saves over and as new, edits and undos interleaved with one another and
// with loads, the stand-in slowing every upload: whenever the loaded preset
// says it is not modified, the chain is what the library holds for the
// revision it names.
TEST(PresetSavingConcurrency, APresetMarkedUnmodifiedIsWhatItsRevisionHolds)
{
    LibraryActionsWorld world;
    editorTest::ChainEditRig& rig = *world.rig;
    const LibraryItemRevision mine = world.revision(world.own, "Mine");
    const LibraryPath start = editorTest::placePreset(world, "Interleaved", world.annId, true);
    ASSERT_TRUE(world.runToEnd(appActions::LoadLibraryItem{{}, mine.id, start}));
    world.standin.control("POST", "faults",
                          {{"method", "POST"}, {"path", "/api/v1/*"}, {"delayMs", 60}, {"count", "always"}});

    std::vector<std::shared_ptr<std::atomic<bool>>> chains;
    double gain = 2.0;
    unsigned seed = 12345;
    const auto next = [&seed](unsigned range)
    {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    const auto checkRecord = [&](int step)
    {
        const auto info = rig.presets().getPresetInfo();
        if (!info.has_value() || info->modified)
            return;
        const auto revision = world.library().getItemRevision(info->revisionId).wait();
        const std::string stored = world.global().contentLoader->loadTextForBlob(revision.dataHash).wait();
        // The edits change the one block's gain; a loaded document lacks the
        // parameters the chain completes with their defaults.
        EXPECT_EQ(gainOf(stored), gainOf(rig.presets().serializePreset().wait().data))
            << "step " << step << ": \"" << info->name << "\" is marked unmodified";
    };
    for (int step = 0; step < 100; ++step)
    {
        switch (next(6))
        {
        case 0:
            if (const auto info = rig.presets().getPresetInfo(); info && info->path && !info->readOnly)
            {
                chains.push_back(world.start(
                    appActions::SavePresetOverExistingLibraryItem{*info->path, info->name, info->metadata}));
            }
            break;
        case 1:
            chains.push_back(
                world.start(appActions::SavePresetAsNewLibraryItem{"Copy " + std::to_string(step), std::nullopt}));
            break;
        case 2:
        case 3:
            gain += 0.0625;
            rig.dispatch(appActions::ChangeSignalFlowBlockParam{rig.instanceOf(rig.slotIds().at(0)), "gain",
                                                                ParamValue{gain}});
            break;
        case 4:
            rig.dispatch(appActions::Undo{});
            break;
        default:
            if (next(4) == 0)
            {
                ASSERT_TRUE(world.runToEnd(appActions::LoadLibraryItem{{}, mine.id, start}));
            }
            break;
        }
        for (unsigned pass = next(3); pass > 0; --pass)
        {
            testSupport::pumpMessages(5);
            rig.context.runPosted();
        }
        checkRecord(step);
    }
    ASSERT_TRUE(world.settle(chains, 60000));
    checkRecord(100);
    world.standin.control("DELETE", "faults");
    EXPECT_TRUE(rig.context.shownErrors().empty());
}

} // namespace presetSavingConcurrency_test

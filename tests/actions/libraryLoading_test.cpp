// Loading library items into the instance: a preset replaces the chain and
// the preset info, a block the instance of one slot, and loads that finish
// out of order leave what was asked for last. With the program's services
// on a stand-in backend holding the factory library (libraryActionsRig.h).

#include "support/libraryActionsRig.h"
#include "support/logLines.h"

#include "actions/libraryLoading.h"
#include "core/uuid.h"
#include "gravelumePluginEditor.h"
#include "services/account/userManager.h"
#include "services/signalFlow/preset.h"
#include "services/store/localDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libraryLoading_test
{
using editorTest::LibraryActionsWorld;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

class LibraryItemLoading : public editorTest::LibraryActionsSuite
{
protected:
    editorTest::ChainEditRig& rig() { return *world->rig; }
    static appActions::LoadLibraryItem load(const LibraryItemRevision& revision,
                                            std::optional<LibraryPath> path = std::nullopt,
                                            qdx::core::UUID slot = {})
    {
        return {slot, revision.id, std::move(path)};
    }
    // Loads the stored preset "Mine" with some history to lose.
    void loadOwnPresetWithHistory()
    {
        ASSERT_TRUE(world->runToEnd(load(world->revision(world->own, "Mine"))));
        rig().history().push(false);
        rig().history().push(false);
        rig().history().undo();
        ASSERT_EQ(rig().history().undoSize(), 1u);
        ASSERT_EQ(rig().history().redoSize(), 1u);
    }
    // The slot ids of the chain's slot map.
    std::vector<qdx::core::UUID> slotsOfChain()
    {
        std::vector<qdx::core::UUID> ids;
        for (const auto& [id, slot] : rig().chain().graph.slots)
            ids.push_back(id);
        return ids;
    }
    bool chainHoldsSlotOf(unsigned presetNumber)
    {
        const auto wanted =
            qdx::core::parseUUID(testSupport::factoryLibraryDetail::blockId(presetNumber, 0, false));
        const auto ids = slotsOfChain();
        return std::find(ids.begin(), ids.end(), wanted) != ids.end();
    }

};

// Another user's preset is read-only, one's own is not; the preset info
// names the revision and keeps the path only when the load came with one (a
// cloud search result has none); undo and redo are emptied.
TEST_F(LibraryItemLoading, APresetReplacesTheChainAndThePresetInfoAndEmptiesTheHistory)
{
    const LibraryItemRevision crunch = world->revision(world->factory, "Crunch");
    const LibraryItemRevision mine = world->revision(world->own, "Mine");
    const LibraryPath somewhere{Dot{1, 4}, Dot{1, 9}};
    struct Case
    {
        const char* what;
        LibraryItemRevision revision;
        std::optional<LibraryPath> path;
        bool readOnly;
        unsigned presetNumber; // whose slots the chain then holds
    };
    for (const Case& c : {Case{"a factory preset from the browser", crunch, somewhere, true, 1},
                          Case{"a factory preset from the cloud search", crunch, std::nullopt, true, 1},
                          Case{"one's own preset", mine, somewhere, false, 20}})
    {
        SCOPED_TRACE(c.what);
        loadOwnPresetWithHistory();
        rig().presets().setModified(true);

        ASSERT_TRUE(world->runToEnd(load(c.revision, c.path)));
        const auto info = rig().presets().getPresetInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->revisionId, c.revision.id);
        EXPECT_EQ(info->name, c.revision.name);
        EXPECT_EQ(info->metadata, c.revision.metadata);
        EXPECT_EQ(info->path, c.path);
        EXPECT_EQ(info->readOnly, c.readOnly);
        EXPECT_FALSE(info->modified);
        EXPECT_TRUE(chainHoldsSlotOf(c.presetNumber));
        EXPECT_EQ(rig().history().undoSize(), 0u);
        EXPECT_EQ(rig().history().redoSize(), 0u);
        EXPECT_TRUE(newErrors().empty()) << newErrors().front();
    }
}

// A preset that cannot be read is reported and changes nothing: not the
// chain, not the preset info, not the history.
TEST_F(LibraryItemLoading, APresetThatCannotBeReadChangesNothing)
{
    struct Case
    {
        const char* name;
        std::string error; // empty: any text
    };
    for (const Case& c :
         {Case{"Future", "Preset schema version mismatch: Expected 4, got 5"}, Case{"Not JSON", ""},
          Case{"Array", ""}, Case{"Routed Twice", ""}, Case{"Unknown Block", ""}})
    {
        SCOPED_TRACE(c.name);
        loadOwnPresetWithHistory();
        const auto chainBefore = rig().chain();
        const auto infoBefore = rig().presets().getPresetInfo();
        errorsBefore = rig().context.shownErrors().size();
        testSupport::LogLines log;

        ASSERT_TRUE(world->runToEnd(load(world->revision(world->own, c.name), LibraryPath{Dot{1, 2}})));
        const auto errors = newErrors();
        ASSERT_EQ(errors.size(), 1u);
        if (!c.error.empty())
        {
            EXPECT_EQ(errors[0], c.error);
        }
        EXPECT_FALSE(errors[0].empty());
        bool logged = false;
        for (const auto& line : log.errors())
            logged = logged || line.find("Async action failed: " + errors[0]) != std::string::npos;
        EXPECT_TRUE(logged);
        EXPECT_EQ(rig().chain(), chainBefore);
        EXPECT_EQ(rig().presets().getPresetInfo(), infoBefore);
        EXPECT_EQ(rig().history().undoSize(), 1u);
        EXPECT_EQ(rig().history().redoSize(), 1u);
    }
}

// A missing blob that the backend will not deliver, a revision that is
// nowhere, and nobody logged in: the error is shown and nothing changes. The
// load is counted all the same, before anything else.
TEST_F(LibraryItemLoading, AFailedLoadIsReportedChangesNothingAndIsCountedAllTheSame)
{
    const LibraryItemRevision lost = world->revision(world->remote, "Lost");
    world->blobFault(lost, {{"status", 404}, {"count", "always"}});
    LibraryItemRevision nowhere;
    nowhere.id = qdx::core::UUIDv7Generator().generate();
    struct Case
    {
        const char* what;
        LibraryItemRevision revision;
        bool loggedIn;
        std::string error; // empty: any text
    };
    for (const Case& c :
         {Case{"a blob the backend refuses", lost, true, ""},
          Case{"a revision that is nowhere", nowhere, true, ""},
          Case{"logged out", world->revision(world->own, "Mine"), false, "User is not logged in"}})
    {
        SCOPED_TRACE(c.what);
        loadOwnPresetWithHistory();
        const auto chainBefore = rig().chain();
        const auto infoBefore = rig().presets().getPresetInfo();
        errorsBefore = rig().context.shownErrors().size();
        UserManager& users = *world->global().userManager;
        if (!c.loggedIn)
            users.logOut().wait();

        ASSERT_TRUE(world->runToEnd(load(c.revision, LibraryPath{Dot{1, 2}})));
        if (!c.loggedIn)
        {
            ASSERT_TRUE(users.logIn("ann", "secret", "").wait().has_value());
        }
        const auto errors = newErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(errors[0].empty());
        if (!c.error.empty())
        {
            EXPECT_EQ(errors[0], c.error);
        }
        EXPECT_EQ(rig().chain(), chainBefore);
        EXPECT_EQ(rig().presets().getPresetInfo(), infoBefore);
        EXPECT_EQ(rig().history().undoSize(), 1u);

        std::uint32_t counted = 0;
        for (const auto& entry : world->global().localDatabase->gatherAnalytics().wait().itemEntries)
            if (entry.revision == c.revision.id && entry.key == "loadCount")
                counted += entry.value;
        EXPECT_GE(counted, 1u);
    }
}

// A block goes into the record's slot as one undo step; into a slot that has
// gone it changes no chain but still adds the step. A folder's revision does
// nothing and reports nothing.
TEST_F(LibraryItemLoading, ABlockReplacesTheInstanceOfItsSlotAsOneUndoStep)
{
    const LibraryItemRevision impulse = world->revision(world->factory, "4x12 Closed Back");
    ASSERT_TRUE(world->runToEnd(load(world->revision(world->own, "Mine"))));
    const qdx::core::UUID slot = rig().slotIds().at(0);
    const auto infoBefore = rig().presets().getPresetInfo();

    ASSERT_TRUE(world->runToEnd(load(impulse, LibraryPath{Dot{1, 2}}, slot)));
    const auto& instance = rig().chain().graph.slots.at(slot).instance;
    const auto* descriptor = std::get_if<signalFlow::LibraryBlockInstanceDescriptor>(&instance.descriptor);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->itemRevisionId, impulse.id);
    EXPECT_EQ(rig().history().undoSize(), 1u);
    EXPECT_TRUE(rig().modified());
    EXPECT_EQ(rig().presets().getPresetInfo()->revisionId, infoBefore->revisionId) << "the preset stays";

    const auto chainBefore = rig().chain();
    ASSERT_TRUE(world->runToEnd(load(impulse, std::nullopt, qdx::core::UUIDv7Generator().generate())));
    EXPECT_EQ(rig().chain(), chainBefore);
    EXPECT_EQ(rig().history().undoSize(), 2u);

    testSupport::LogLines log;
    ASSERT_TRUE(world->runToEnd(load(world->revision(world->factory, "Cabinets"), std::nullopt, slot)));
    EXPECT_EQ(rig().chain(), chainBefore);
    EXPECT_EQ(rig().history().undoSize(), 2u);
    EXPECT_TRUE(newErrors().empty());
    EXPECT_TRUE(log.errors().empty());
}

// Two loads in quick succession, the first or the second slowed down by the
// backend: the one asked for last stays, for a preset and for one slot. The
// first is dropped with one INFO line naming its revision, also when it
// arrives first, and leaves the history as the second left it. A load into
// a slot does not stand in the way of a preset asked for before it.
TEST_F(LibraryItemLoading, OfTwoLoadsTheOneAskedForLastStaysWhicheverFinishesFirst)
{
    struct Case
    {
        const char* first;
        const char* second;
        bool firstIsSlow;
        bool intoSlot;    // both into one slot; otherwise the first is a preset
        bool secondStays; // otherwise both are applied, in the order they arrive
        std::size_t undoSteps;
    };
    for (const Case& c :
         {Case{"Race A1", "Race B1", true, false, true, 1}, Case{"Race A2", "Race B2", false, false, true, 0},
          Case{"Cab A1", "Cab B1", true, true, true, 2}, Case{"Cab A2", "Cab B2", false, true, true, 1},
          Case{"Race A3", "4x12 Closed Back", true, false, false, 0}})
    {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(world->runToEnd(load(world->revision(world->own, "Mine"))));
        const qdx::core::UUID slot = rig().slotIds().at(0);
        const LibraryItemRevision first = world->revision(world->remote, c.first);
        const LibraryItemRevision second = c.secondStays ? world->revision(world->remote, c.second)
                                                         : world->revision(world->factory, c.second);
        world->blobFault(c.firstIsSlow ? first : second, {{"delayMs", 800}});
        testSupport::LogLines log;

        const auto firstChain = world->start(load(first, LibraryPath{Dot{1, 1}}, slot));
        const auto secondChain = world->start(load(second, LibraryPath{Dot{1, 2}}, slot));
        if (c.firstIsSlow)
        {
            // The second lands; an edit follows before the first arrives.
            ASSERT_TRUE(world->settle({secondChain}));
            ASSERT_FALSE(firstChain->load()) << "the first was not slowed down: the test proves nothing";
            rig().history().push(false);
        }
        ASSERT_TRUE(world->settle({firstChain, secondChain}));

        EXPECT_TRUE(newErrors().empty());
        const auto info = rig().presets().getPresetInfo();
        if (c.intoSlot)
        {
            const auto& instance = rig().chain().graph.slots.at(slot).instance;
            EXPECT_EQ(
                std::get<signalFlow::LibraryBlockInstanceDescriptor>(instance.descriptor).itemRevisionId,
                second.id);
        }
        else
        {
            const LibraryItemRevision& preset = c.secondStays ? second : first;
            EXPECT_EQ(info->revisionId, preset.id);
            EXPECT_EQ(info->path, (LibraryPath{Dot{1, c.secondStays ? 2u : 1u}}));
        }
        EXPECT_EQ(rig().history().undoSize(), c.undoSteps);
        std::vector<std::string> dropped;
        for (const auto& line : testSupport::withoutSourceLocations(log.all()))
            if (line.find("Dropped the load") != std::string::npos)
                dropped.push_back(line);
        if (c.secondStays)
        {
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_EQ(dropped[0], "INFO: Dropped the load of revision " + first.id.toString() +
                                      ": a later load has replaced it");
        }
        else
        {
            EXPECT_TRUE(dropped.empty()) << dropped.front();
        }
        world->standin.control("DELETE", "faults");
    }
}

// The children of a folder are loaded into the library's tree; a search
// result is added to the user's library and counted as a load, also when
// adding fails.
TEST_F(LibraryItemLoading, FolderChildrenAndSearchResultsReachTheLibrary)
{
    std::optional<LibraryPath> cabs = world->library().resolveSystemPath({"cabs"}).wait();
    ASSERT_TRUE(cabs.has_value());
    ASSERT_TRUE(world->runToEnd(appActions::FetchLibraryItemChildren{*cabs}));
    const auto folder = world->library().getEntryForPath(*cabs, false).wait();
    EXPECT_TRUE(folder.childrenLoaded);
    EXPECT_FALSE(folder.children.empty());

    const LibraryItemRevision found = world->revision(world->remote, "Searchable 100");
    LibraryItemRevision nowhere;
    nowhere.id = qdx::core::UUIDv7Generator().generate();
    ASSERT_TRUE(world->runToEnd(appActions::AddSearchResultToLibrary{found.id}));
    EXPECT_TRUE(newErrors().empty()) << newErrors().front();
    ASSERT_TRUE(world->runToEnd(appActions::AddSearchResultToLibrary{nowhere.id}));
    EXPECT_EQ(newErrors().size(), 1u);
    const auto entries = world->global().localDatabase->gatherAnalytics().wait().itemEntries;
    for (const auto& id : {found.id, nowhere.id})
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                [&](const auto& entry)
                                { return entry.revision == id && entry.key == "loadCount"; }))
            << id.toString();
}

// FIGURE preset-load: from dispatching the load of a stored preset (the
// default chain, its blob already here) through the editor to the render
// that shows its name; two presets alternate, so each load shows a change.
TEST_F(LibraryItemLoading, LoadingAStoredPresetIsMeasuredToTheRenderThatShowsIt)
{
    rig().dispatch(appActions::NewPreset{});
    const std::string document = rig().presets().serializePreset().wait().data;
    testSupport::LibraryFixture tree(world->annId, /*seed*/ 0x10af, "Measured");
    for (const char* name : {"Default A", "Default B"})
        tree.addItem(tree.root(), LibraryItem::Type::Preset, name, {.data = document});
    const auto built = tree.build();
    testSupport::writeLibraryLocally(built, *world->global().localDatabase, *world->global().blobStore,
                                     {.userRoot = false});
    std::unique_ptr<GravelumePluginEditor> editor(
        dynamic_cast<GravelumePluginEditor*>(rig().processor.createEditor()));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return editor->getRenderCount() > 0; }));

    std::vector<double> ms;
    for (int i = 0; i < 20; ++i)
    {
        const LibraryItemRevision& revision = world->revision(built, i % 2 == 0 ? "Default A" : "Default B");
        const auto start = std::chrono::steady_clock::now();
        editor->dispatchExternalAction(
            ComparableAny(appActions::LoadLibraryItem{{}, revision.id, std::nullopt}));
        ASSERT_TRUE(testSupport::pumpUntil(
            [&]
            {
                const auto& info = editor->getMainWindow().presetInfo;
                return info.has_value() && info->revisionId == revision.id;
            },
            10000));
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(editor->getMainWindow().presetInfo->name, revision.name);
    }
    std::sort(ms.begin(), ms.end());
    std::cout << "FIGURE preset-load: ms=" << juce::String(ms[ms.size() / 2], 2) << std::endl;
}

} // namespace libraryLoading_test

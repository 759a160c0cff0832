// What the library browser shows: the folder the navigation actions open
// (the main window's libraryRootPath) and the cloud search. With the
// program's services on a stand-in backend holding the factory library
// (libraryActionsRig.h).

#include "support/libraryActionsRig.h"
#include "support/logLines.h"

#include "actions/libraryNavigation.h"
#include "gravelumePluginEditor.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"
#include "ui/mainWindow/mainWindow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libraryNavigation_test
{
using editorTest::LibraryActionsWorld;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

class LibraryNavigationActions : public editorTest::LibraryActionsSuite
{
protected:
    LibraryPath& rootPath() { return world->rig->context.mainWindow().libraryRootPath; }
    LibraryPath systemPath(std::vector<std::string> names)
    {
        const auto path = world->library().resolveSystemPath(std::move(names)).wait();
        if (!path.has_value())
            throw std::runtime_error("no such system folder");
        return *path;
    }
    // The folder as the published tree holds it now.
    std::optional<LibraryEntry> publishedEntry(const LibraryPath& path)
    {
        const auto state = world->library().getState();
        if (!state.root.has_value())
            return std::nullopt;
        const LibraryEntry* node = &*state.root;
        while (node->path != path)
        {
            const LibraryEntry* next = nullptr;
            for (const LibraryEntry& child : node->children)
                if (child.path.size() <= path.size() &&
                    std::equal(child.path.begin(), child.path.end(), path.begin()))
                    next = &child;
            if (next == nullptr)
                return std::nullopt;
            node = next;
        }
        return *node;
    }

};

// A category opens its browsing folder, whose children are loaded before
// the folder is set; "ampCapture" opens the shared captures folder, not the
// user's own; a category whose folder the library lacks leaves the browser
// where it is, without an error; the presets open the "presets" folder; the empty path
// is the root.
TEST_F(LibraryNavigationActions, EachNavigationOpensItsFolderWithItsChildrenLoaded)
{
    const LibraryPath cabs = systemPath({"cabs"});
    const LibraryPath captures = systemPath({"captures"});
    const LibraryPath presets = systemPath({"presets"});
    ASSERT_NE(captures, systemPath({"captures", "userCaptures"}));
    struct Case
    {
        const char* category; // none: the presets
        LibraryPath opened;
    };
    for (const Case& c : {Case{"cab", cabs}, Case{"ampCapture", captures}, Case{nullptr, presets}})
    {
        SCOPED_TRACE(c.category != nullptr ? c.category : "presets");
        rootPath() = LibraryPath{Dot{7, 7}};
        const auto chain = c.category != nullptr
                               ? world->start(appActions::ShowLibraryForCategory{c.category})
                               : world->start(appActions::ShowLibraryPresets{});
        // The chain's end, before its posted task has run: the children are
        // in the tree already, the folder not yet set.
        ASSERT_TRUE(testSupport::pumpUntil([&] { return chain->load(); }, 10000));
        const auto entry = publishedEntry(c.opened);
        ASSERT_TRUE(entry.has_value());
        EXPECT_TRUE(entry->childrenLoaded);
        EXPECT_EQ(rootPath(), (LibraryPath{Dot{7, 7}}));
        ASSERT_TRUE(world->settle({chain}));
        EXPECT_EQ(rootPath(), c.opened);
    }

    // The amplifiers' folder without its system name: "amp" has no folder.
    const LibraryPath amps = systemPath({"amps"});
    world->library().setFolderEntryProperties(amps, true, std::nullopt).wait();
    ASSERT_TRUE(world->runToEnd(appActions::ShowLibraryForCategory{"amp"}));
    world->library().setFolderEntryProperties(amps, true, std::string("amps")).wait();
    EXPECT_EQ(rootPath(), presets);
    actions::Branch<appActions::ChangeLibraryRootPath>::run(world->rig->context, {});
    world->rig->context.runPosted();
    EXPECT_EQ(rootPath(), LibraryPath{});
    EXPECT_TRUE(newErrors().empty()) << newErrors().front();
}

// A library without the "presets" system folder, and a folder whose data is
// missing here and refused by the backend: the error is shown and the
// browser stays where it is.
TEST_F(LibraryNavigationActions, AFailedNavigationShowsTheErrorAndLeavesTheFolder)
{
    const LibraryPath presets = systemPath({"presets"});
    const LibraryPath amps = systemPath({"amps"});
    rootPath() = LibraryPath{Dot{7, 7}};

    world->library().setFolderEntryProperties(presets, true, std::nullopt).wait();
    ASSERT_TRUE(world->runToEnd(appActions::ShowLibraryPresets{}));
    world->library().setFolderEntryProperties(presets, true, std::string("presets")).wait();
    ASSERT_EQ(newErrors(), std::vector<std::string>{"User presets folder not found"});
    EXPECT_EQ(rootPath(), (LibraryPath{Dot{7, 7}}));

    // The amplifiers' folder document: gone from the blob store, refused by the stand-in.
    const auto folder = publishedEntry(amps);
    ASSERT_TRUE(folder.has_value());
    const auto revision = world->global().localDatabase->getLibraryItemRevision(folder->revisionId).wait();
    const auto blob = world->global().localDatabase->getBlob(revision.dataHash).wait();
    std::filesystem::remove(world->global().blobStore->blobPath(blob.bucketId, blob.contentHash, false));
    world->standin.control("POST", "faults",
                           {{"method", "GET"},
                            {"path", "/api/v1/blobs/data/*/" + revision.dataHash},
                            {"status", 404},
                            {"count", "always"}});
    errorsBefore = world->rig->context.shownErrors().size();
    ASSERT_TRUE(world->runToEnd(appActions::ShowLibraryForCategory{"amp"}));
    EXPECT_EQ(newErrors().size(), 1u);
    EXPECT_EQ(rootPath(), (LibraryPath{Dot{7, 7}}));
}

// A slow navigation (the library's worker busy with a synchronisation the
// backend slows down) lands after a later one: the one asked for last wins,
// also when that one is a plain change of folder, which needs no look-up.
TEST_F(LibraryNavigationActions, OfTwoNavigationsTheOneAskedForLastWins)
{
    const LibraryPath cabs = systemPath({"cabs"});
    const LibraryPath elsewhere = systemPath({"amps"});
    for (const bool plainChange : {false, true})
    {
        SCOPED_TRACE(plainChange ? "then a plain change of folder" : "then a category");
        rootPath() = LibraryPath{Dot{7, 7}};
        world->standin.control("POST", "faults",
                               {{"path", "/api/v1/sync/*"}, {"delayMs", 300}, {"count", "always"}});
        auto busy = world->library().triggerSync();
        testSupport::LogLines log;

        const auto presets = world->start(appActions::ShowLibraryPresets{});
        std::shared_ptr<std::atomic<bool>> later;
        if (plainChange)
        {
            actions::Branch<appActions::ChangeLibraryRootPath>::run(world->rig->context, {elsewhere});
            world->rig->context.runPosted();
            ASSERT_EQ(rootPath(), elsewhere);
            ASSERT_FALSE(presets->load()) << "the presets were not slowed down: the test proves nothing";
        }
        else
            later = world->start(appActions::ShowLibraryForCategory{"cab"});
        ASSERT_TRUE(world->settle(later ? std::vector{presets, later} : std::vector{presets}));
        world->standin.control("DELETE", "faults");
        busy.wait();

        EXPECT_EQ(rootPath(), plainChange ? elsewhere : cabs);
        EXPECT_TRUE(newErrors().empty()) << newErrors().front();
        if (plainChange)
        {
            bool dropped = false;
            for (const auto& line : log.all())
                dropped = dropped || line.rfind("INFO: Dropped the library navigation to ", 0) == 0;
            EXPECT_TRUE(dropped);
        }
    }
}

// A search shows its query without rows at once, then its first page; more
// results append the next page, and nothing while a page is loading or
// after the last; clearing removes the search without an error.
TEST_F(LibraryNavigationActions, TheSearchShowsItsQueryThenItsPagesAndClears)
{
    const auto search = [] { return world->library().getState().search; };
    world->standin.control("POST", "faults", {{"path", "/api/v1/library_item/search*"}, {"delayMs", 600}});
    const auto first =
        world->start(appActions::SearchPresetLibrary{"Searchable", {}, LibraryItem::Type::Preset});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return search().has_value() && search()->loading; }, 5000));
    EXPECT_EQ(search()->query.text, "Searchable");
    EXPECT_TRUE(search()->results.empty());
    // Asked for while the first page is loading: nothing more comes.
    const auto early = world->start(appActions::LoadMoreSearchResults{});
    ASSERT_TRUE(world->settle({first, early}));
    ASSERT_EQ(search()->results.size(), 25u);
    EXPECT_TRUE(search()->hasMore);
    EXPECT_FALSE(search()->loading);

    ASSERT_TRUE(world->runToEnd(appActions::LoadMoreSearchResults{}));
    EXPECT_EQ(search()->results.size(), std::size_t(LibraryActionsWorld::searchablePresets));
    EXPECT_FALSE(search()->hasMore);
    const auto last = search();
    ASSERT_TRUE(world->runToEnd(appActions::LoadMoreSearchResults{}));
    EXPECT_EQ(search(), last);

    actions::Branch<appActions::ClearSearch>::run(world->rig->context, {});
    EXPECT_TRUE(testSupport::pumpUntil([&] { return !search().has_value(); }, 5000));
    world->rig->context.runPosted();
    EXPECT_TRUE(newErrors().empty()) << newErrors().front();
}

// The folder belongs to the editor: a change reaches the main window through
// the real dispatcher, and a reopened editor starts at the library root.
TEST_F(LibraryNavigationActions, AReopenedEditorStartsAtTheLibraryRoot)
{
    const LibraryPath cabs = systemPath({"cabs"});
    GravelumePluginProcessor& processor = world->rig->processor;
    {
        std::unique_ptr<GravelumePluginEditor> editor(
            dynamic_cast<GravelumePluginEditor*>(processor.createEditor()));
        editor->dispatchExternalAction(ComparableAny(appActions::ChangeLibraryRootPath{cabs}));
        EXPECT_TRUE(testSupport::pumpUntil([&] { return editor->getMainWindow().libraryRootPath == cabs; }));
    }
    std::unique_ptr<GravelumePluginEditor> reopened(
        dynamic_cast<GravelumePluginEditor*>(processor.createEditor()));
    testSupport::pumpMessages(50);
    EXPECT_EQ(reopened->getMainWindow().libraryRootPath, LibraryPath{});
}

} // namespace libraryNavigation_test

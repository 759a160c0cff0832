#include "support/countingRegistry.h"
#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "core/platform.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/store/localContentLoader.h"
#include "ui/core/component/textNatives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace editorSnapshot_test
{
using editorTest::EditorHost;
using testSupport::CountingRegistry;
using Kind = CountingRegistry::Kind;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// A library whose sync status a test publishes, the way its status check does.
class StatusLibrary final : public Library
{
public:
    using Library::Library;
    void publishSyncStatus(SyncStatus status)
    {
        updateState([status](ServiceState& published) { published.syncStatus = status; });
    }
};

// An editor on a service container of its own: a data folder where ann's
// session is stored (so she is logged in from the start), a library whose
// sync status the test sets, and every native and composite counted from the
// editor's first render on. The backend cannot be reached.
class SnapshotRig
{
public:
    SnapshotRig()
    {
        servicesTest::seedSession(folder.path / "data", servicesTest::seededUserId);
        qdx::core::setDataFolderOverride(folder.path / "data");
        GlobalServices::setLibraryFactory(
            [](const GlobalServices& s)
            {
                return std::make_shared<StatusLibrary>(s.localDatabase, s.backendAPI, s.contentLoader, s.userManager,
                                                       s.blobStore);
            });
        host = std::make_unique<EditorHost>();
        GlobalServices::setLibraryFactory({});
        counting = std::make_unique<CountingRegistry>(*host->global().nativeComponentRegistry);
        host->open();
    }

    ~SnapshotRig()
    {
        host->close();
        counting.reset(); // before the container that holds the registry
        host.reset();
        qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
    }

    StatusLibrary* library() const { return dynamic_cast<StatusLibrary*>(host->global().library.get()); }

    // Lets what the services do of their own accord after the start-up
    // happen first: the library's start-up work and the first connection check.
    bool settle()
    {
        host->global().library->resolveSystemPath({}).wait();
        return testSupport::pumpUntil(
                   [&]
                   {
                       return host->global().backendAPI->readConnection().connectionState !=
                              backendAPI::BackendAPI::ConnectionState::Initial;
                   }) &&
               render();
    }

    // One run of the editor's queue, as a trigger with nothing queued causes.
    bool render()
    {
        host->editor->getLink()->triggerUpdate();
        return host->pumpUntilRendered();
    }

    testSupport::TempFolder folder;
    std::unique_ptr<EditorHost> host;
    std::unique_ptr<CountingRegistry> counting;
};

// Nothing changed: every run of the queue builds an equal record, the root
// keeps the window, and no native or composite is made, updated or removed.
// The time of such a run is the figure.
TEST(EditorSnapshot, RendersWithoutAChangeGiveEqualDescriptionsAndUpdateNothing)
{
    SnapshotRig rig;
    ASSERT_NE(rig.library(), nullptr);
    ASSERT_TRUE(rig.settle());
    GravelumePluginEditor& editor = *rig.host->editor;
    const MainWindow first = editor.getMainWindow();
    EXPECT_EQ(first.userStatus.state, UserManager::LoginState::LoggedIn);
    rig.counting->clear();
    constexpr int runs = 200;
    std::vector<double> micros;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        editor.handleAsyncUpdate();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(editor.getMainWindow() == first) << "run " << i;
    }
    const int updates = rig.counting->count(Kind::update);
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(rig.counting->events().empty());
    std::sort(micros.begin(), micros.end());
    std::cout << "FIGURE render-unchanged: us=" << juce::String(micros[micros.size() / 2], 1)
              << " updates=" << updates << std::endl;
}

// One service changes, nothing else: the next render hands the window its
// new value in one update (the login state also reaches the label that shows
// it), and the render after that updates nothing.
TEST(EditorSnapshot, OneServiceChangedAloneRendersTheWindowOnceWithIt)
{
    SnapshotRig rig;
    ASSERT_NE(rig.library(), nullptr);
    ASSERT_TRUE(rig.settle());
    GlobalServices& global = rig.host->global();
    const MainWindow& window = rig.host->mainWindow();
    struct Case
    {
        const char* change;
        std::function<void()> act;
        std::function<bool()> serviceShowsIt;
        std::function<bool()> windowShowsIt;
        int labelUpdates;
        // The services' changes it makes: the editor's own timer may render
        // between two of them, each render showing what has changed so far.
        int serviceChanges = 1;
    };
    const auto jobId = qdx::core::parseUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60");
    const Case cases[] = {
        {"a job view",
         [&]
         {
             CaptureParameters parameters;
             parameters.metadata.name = "Snapshot job";
             global.captureQueueManager->add({jobId, std::string(64, 'a'), parameters,
                                              qdx::core::parseUUID(servicesTest::seededUserId), 1'000'000});
         },
         [&] { return global.captureQueueManager->getJobViews().size() == 1; },
         [&] { return window.captureJobs.size() == 1 && window.captureJobs.at(0).name == "Snapshot job"; }, 0},
        {"the preset info",
         [&] { rig.host->services().presetLoadSave->setPresetInfo({.revisionId = jobId, .name = "Clean"}); },
         [] { return true; },
         [&] { return window.presetInfo.has_value() && window.presetInfo->name == "Clean"; }, 1},
        {"a library sync status", [&] { rig.library()->publishSyncStatus(Library::SyncStatus::LocalChanges); },
         [] { return true; }, [&] { return window.libraryState.syncStatus == Library::SyncStatus::LocalChanges; },
         0},
        // Last: a failed log-in forgets ann, whose jobs then leave the queue.
        // The window turns into the login screen: new components, no label updated.
        {"a login state", [&] { (void)global.userManager->logIn("ann", "secret", ""); },
         // Both before the render: the login state, and the job list it empties.
         [&]
         {
             return global.userManager->getStatus().state == UserManager::LoginState::LoginFailed &&
                    global.captureQueueManager->getJobViews().empty();
         },
         [&] { return window.userStatus == global.userManager->getStatus(); }, 0, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.change);
        rig.counting->clear();
        c.act();
        ASSERT_TRUE(testSupport::pumpUntil(c.serviceShowsIt, 10000));
        ASSERT_TRUE(rig.render());
        EXPECT_TRUE(c.windowShowsIt());
        const int windowUpdates = rig.counting->count(Kind::update, CountingRegistry::typeName<MainWindow>());
        EXPECT_GE(windowUpdates, 1);
        EXPECT_LE(windowUpdates, c.serviceChanges);
        EXPECT_EQ(rig.counting->count(Kind::update, CountingRegistry::typeName<ui::declarative::Label>()),
                  c.labelUpdates);
        rig.counting->clear();
        ASSERT_TRUE(rig.render());
        EXPECT_EQ(rig.counting->count(Kind::update), 0) << "shown once";
    }
}

// The editor opens with its own meter and tuner sources in the record, one
// per meter the signal flow reads (32 inputs, 32 outputs, two pairs), every
// one distinct, and with the standalone flag set only in the standalone
// program; a second editor of the processor gets sources of its own.
TEST(EditorSnapshot, TheEditorOpensWithItsOwnMeterAndTunerSourcesAndTheStandaloneFlag)
{
    for (const bool standalone : {false, true})
    {
        SCOPED_TRACE(standalone ? "standalone" : "plug-in");
        std::optional<editorTest::FakeStandaloneHost> fake;
        if (standalone)
            fake.emplace();
        EditorHost host;
        const MainWindow first = host.open().getMainWindow();
        EXPECT_EQ(first.isStandalone, standalone);
        EXPECT_EQ(first.inputMeters.size(), 32u);
        EXPECT_EQ(first.outputMeters.size(), 32u);
        EXPECT_EQ(first.extraMeters1.size(), 2u);
        EXPECT_EQ(first.extraMeters2.size(), 2u);
        std::set<const void*> sources{first.tuner.get()};
        for (const auto* list : {&first.inputMeters, &first.outputMeters, &first.extraMeters1, &first.extraMeters2})
            for (const auto& meter : *list)
                sources.insert(meter.get());
        EXPECT_EQ(sources.size(), 69u);
        EXPECT_EQ(sources.count(nullptr), 0u);

        const MainWindow second = host.open().getMainWindow();
        EXPECT_NE(second.tuner, first.tuner);
        EXPECT_NE(second.inputMeters.front(), first.inputMeters.front());
    }
}

// What the window needs to tell blocks apart comes with the snapshot: the
// descriptor that the last commit recorded for a block, found by its
// instance's id. Before any commit, and for an id that no commit has seen,
// that is the empty descriptor.
TEST(EditorSnapshot, TheSnapshotFindsABlocksDescriptorByItsInstanceOnceCommitted)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    const auto categories = [&]
    {
        const signalFlow::SignalFlowState& state = host.mainWindow().signalFlowState;
        std::vector<std::string> found;
        for (const signalFlow::Slot* slot : {&state.inputSlot, &state.outputSlot, &state.tunerSlot})
            found.push_back(blockDescriptorOf(state, slot->instance.id).category);
        return found;
    };
    EXPECT_EQ(categories(), (std::vector<std::string>{"", "", ""})) << "no commit yet";

    host.processor->prepareToPlay(48000.0, 256); // commits
    editor.getLink()->triggerUpdate();
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_TRUE(host.mainWindow().signalFlowState == host.signalFlowState());
    EXPECT_EQ(categories(), (std::vector<std::string>{"input", "output", "tuner"}));
    EXPECT_EQ(&blockDescriptorOf(host.mainWindow().signalFlowState,
                                 qdx::core::parseUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61")),
              &dsp::emptyDescriptor);
    host.processor->releaseResources();
}

// A UI state restored while the editor is open waits for the next render and
// is applied after it (the work queued after the render sees it, the work
// before does not); a later render does not apply it again.
TEST(EditorSnapshot, APendingUIStateIsAppliedOnceAfterTheRenderThatTookIt)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    nlohmann::json state = editorTest::savedState(*host.processor);
    state["ui"] = {{"size", {686, 426}}};
    editorTest::restoreState(*host.processor, state);
    EXPECT_EQ(editor.getWidth(), 1372) << "not before a render";

    int widthBefore = 0;
    int widthAfter = 0;
    editor.postToMessageThread([&] { widthBefore = editor.getWidth(); });
    editor.postToMessageThreadAfterRender([&] { widthAfter = editor.getWidth(); });
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_EQ(widthBefore, 1372);
    EXPECT_EQ(widthAfter, 686);

    editor.setSize(1372, 852);
    editor.getLink()->triggerUpdate();
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_EQ(editor.getWidth(), 1372) << "applied once";
}
} // namespace editorSnapshot_test

#include "support/backendStandin.h"
#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "core/dateTime.h"
#include "core/platform.h"
#include "core/uuid.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/backend/captureJobRecords.h"
#include "services/captureManager/captureParameters.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace editorSnapshotConcurrency_test
{
using editorTest::EditorHost;
using namespace std::chrono_literals;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// The host's thread saves and restores the processor's state 1 000 times (each
// save asks the editor for its UI state under renderMutex, each restore hands
// it a pending one) while the message thread edits the chain and the preset
// info and renders, and a worker logs ann in and out, the stand-in adding a
// capture job of hers each round that the queue's sync brings in. Every side
// finishes in time (no deadlock), ThreadSanitizer sees no race and no
// inverted lock order, and a render at the end shows each service as it ended.
TEST(EditorSnapshotConcurrency, HostSavesAndRestoresWhileTheMessageThreadRendersAndEveryServiceChanges)
{
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    testSupport::ScopedEnvironment origin("GRAVELUME_BACKEND_ORIGIN", standin.origin());
    testSupport::TempFolder folder;
    qdx::core::setDataFolderOverride(folder.path / "data");
    {
        EditorHost host;
        GravelumePluginEditor& editor = host.open();
        GlobalServices& global = host.global();
        signalFlow::SignalFlow& flow = *host.services().signalFlow;
        PresetLoadSave& presets = *host.services().presetLoadSave;
        // A chain of the system blocks alone: no restore waits on library
        // items that this backend does not hold.
        flow.resetGraph(false);
        flow.structureDirty = true;
        flow.commitGraphChanges(false);
        presets.setPresetInfo({.name = "Edited"});

        constexpr int hostRounds = 1000;
        std::atomic<int> restores{0};
        std::atomic<bool> hostDone{false};
        std::thread hostThread(
            [&]
            {
                for (int i = 0; i < hostRounds; ++i)
                {
                    nlohmann::json state = editorTest::savedState(*host.processor);
                    // Every other restore changes the size, so that applying it changes something.
                    state["ui"]["size"] = {i % 2 == 0 ? 686 : 1372, i % 2 == 0 ? 426 : 852};
                    editorTest::restoreState(*host.processor, state);
                    ++restores;
                }
                hostDone = true;
            });

        std::atomic<int> logIns{0};
        // Renders that showed ann logged out. The service thread waits for
        // the next one before it logs her in again, so that a loaded machine
        // cannot hide the logged-out window between two renders.
        std::atomic<int> loggedOutShown{0};
        std::string serviceFailure; // the service thread's, read after its join
        std::thread serviceThread(
            [&]
            {
                const auto annId = qdx::core::parseUUID(ann.id);
                qdx::core::UUIDv7Generator ids;
                CaptureParameters parameters;
                parameters.metadata.name = "From the stand-in";
                try
                {
                    while (!hostDone.load())
                    {
                        if (!global.userManager->logIn("ann", "secret", "").waitFor(10s).has_value())
                            throw std::runtime_error("ann's log-in failed");
                        ++logIns;
                        const qdx::core::DateTime now = qdx::core::currentDateTime();
                        global.backendAPI
                            ->createCaptureJob({ids.generate(), 0, annId, annId, now, now,
                                                captureParametersToText(parameters), std::string(64, 'a')})
                            .waitFor(10s);
                        global.captureQueueManager->triggerSync();
                        std::this_thread::sleep_for(20ms);
                        const int shownBefore = loggedOutShown.load();
                        global.userManager->logOut().waitFor(10s);
                        const auto shownBy = std::chrono::steady_clock::now() + 2s;
                        while (loggedOutShown.load() == shownBefore && !hostDone.load() &&
                               std::chrono::steady_clock::now() < shownBy)
                            std::this_thread::sleep_for(1ms);
                    }
                }
                catch (const std::exception& e)
                {
                    serviceFailure = e.what();
                }
            });

        // The message thread: edits as the dispatcher makes them, each
        // followed by a render, until the host is done.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        int edits = 0;
        std::size_t jobsShown = 0;
        int loggedInShown = 0;
        while (!hostDone.load() && std::chrono::steady_clock::now() < deadline)
        {
            {
                std::lock_guard lock(flow.stateLock);
                flow.state.tunerEnabled = !flow.state.tunerEnabled;
            }
            flow.structureDirty = true;
            flow.commitGraphChanges(false);
            presets.setModified(++edits % 2 == 0);
            editor.getLink()->triggerUpdate();
            testSupport::pumpMessages(1);
            const MainWindow& shown = host.mainWindow();
            jobsShown = std::max(jobsShown, shown.captureJobs.size());
            loggedInShown += shown.userStatus.state == UserManager::LoginState::LoggedIn;
            loggedOutShown += shown.userStatus.state == UserManager::LoginState::LoggedOut;
        }
        // Stuck threads cannot be stopped: say so now, before the joins hang.
        if (!hostDone.load())
            ADD_FAILURE() << "the host's thread is stuck after " << restores.load() << " restores";
        hostThread.join();
        serviceThread.join();
        EXPECT_EQ(restores.load(), hostRounds);
        EXPECT_EQ(serviceFailure, "");
        EXPECT_GT(logIns.load(), 0);
        // What changed reached the window while it changed.
        EXPECT_GT(jobsShown, 0u);
        EXPECT_GT(loggedInShown, 0);
        EXPECT_GT(loggedOutShown.load(), 0);

        // Once the services have settled (the last sync may still run), a
        // render shows every one of them as it ended.
        const MainWindow& window = host.mainWindow();
        const auto showsEveryService = [&]
        {
            return window.userStatus == global.userManager->getStatus() && window.presetInfo == host.presetInfo() &&
                   window.signalFlowState == host.signalFlowState() &&
                   window.libraryState == global.library->getState() &&
                   window.captureJobs == global.captureQueueManager->getJobViews();
        };
        EXPECT_TRUE(testSupport::pumpUntil(
            [&]
            {
                editor.getLink()->triggerUpdate();
                return host.pumpUntilRendered() && showsEveryService();
            },
            10000));
        host.close();
    }
    qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
}
} // namespace editorSnapshotConcurrency_test

#include "support/backendStandin.h"
#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include <gtest/gtest.h>

#include "actions/actionDispatcher.h"
#include "services/backend/backendAPI.h"
#include "services/services.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

namespace editorConcurrency_test
{
using editorTest::EditorHost;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// Posts from many threads at once: every callable runs, on the message
// thread, and each thread's in the order it posted them.
TEST(EditorLifetimeConcurrency, PostsFromEightThreadsAllRunInEachThreadsOrder)
{
    constexpr std::size_t threads = 8;
    constexpr int perThread = 1000;
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    std::vector<std::vector<int>> seen(threads); // written on the message thread only
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (std::size_t t = 0; t < threads; ++t)
        posters.emplace_back(
            [&, t]
            {
                for (int i = 0; i < perThread; ++i)
                    editor.postToMessageThread(
                        [&, t, i]
                        {
                            EXPECT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
                            seen[t].push_back(i);
                            ++ran;
                        });
            });
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return ran.load() == int(threads) * perThread; }, 20000)) << ran.load();
    for (std::size_t t = 0; t < threads; ++t)
    {
        ASSERT_EQ(seen[t].size(), std::size_t(perThread));
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(seen[t][std::size_t(i)], i) << "thread " << t;
    }
}

// Worker threads hold the editor's link, as continuations do, and post work
// that uses the editor, report failures and show errors while the editor
// closes. Nothing queued runs after the close (AddressSanitizer sees any use
// of the destroyed editor), errors after it are only logged, and a new
// editor of the same processor works.
TEST(EditorLifetimeConcurrency, ClosingTheEditorUnderWorkersPostsDropsWhatFollows)
{
    EditorHost host;
    GravelumePluginEditor& first = host.open();
    std::shared_ptr<EditorLink> link = first.getLink();
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::atomic<int> ranAfterClose{0};
    std::atomic<int> ran{0};
    GravelumePluginEditor* editorPointer = &first;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back(
            [&, w]
            {
                while (!stop.load())
                {
                    link->post(
                        [&, editorPointer]
                        {
                            if (closed.load())
                                ++ranAfterClose;
                            ++ran;
                            (void)editorPointer->getRenderCount();
                        });
                    if (w == 0)
                        link->showError("worker failed");
                    if (w == 1)
                        link->postAfterRender([&] {
                            if (closed.load())
                                ++ranAfterClose;
                        });
                    // Paced as continuations finish: posting without pause
                    // only measures how fast a loaded machine runs closures.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    ASSERT_TRUE(testSupport::pumpUntil([&] { return ran.load() > 200; }, 10000));
    testSupport::LogLines log;
    closed = true;
    host.close();
    EXPECT_FALSE(link->isOpen());
    testSupport::pumpMessages(100);
    stop = true;
    for (auto& worker : workers)
        worker.join();
    testSupport::pumpMessages(50);
    EXPECT_EQ(ranAfterClose.load(), 0);
    for (const auto& line : log.errors())
        EXPECT_EQ(line.rfind("ERROR: Error with no editor to show it: worker failed", 0), 0u) << line;

    GravelumePluginEditor& second = host.open();
    bool secondRan = false;
    second.postToMessageThread([&] { secondRan = true; });
    ASSERT_TRUE(host.pumpUntilRendered());
    EXPECT_TRUE(secondRan);
}

// A chain holds what its branch took from the editor (the link, the
// services), never the editor or the processor. Released while a request of
// the chain is in flight, the processor goes at once; the chain ends later on
// the backend's worker without touching it (AddressSanitizer), the work it
// posts is dropped, and the services it held last end on the message thread
// (a service's worker cannot stop itself).
TEST(EditorLifetimeConcurrency, ReleasingTheProcessorWithAChainInFlightEndsTheChainWithoutTouchingIt)
{
    testSupport::BackendStandin standin;
    standin.control("POST", "faults", {{"path", "/api/v1/user"}, {"delayMs", 600}, {"count", "always"}});
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    host.processor->getInstanceServices()->globalServices->backendAPI->setBaseURL(standin.baseUrl());
    std::atomic<bool> requestSent{false};
    std::atomic<bool> chainEnded{false};
    std::atomic<bool> postedWorkRan{false};
    editor.getActionDispatcher()->setTestBranch<appActions::SyncLibrary>(
        [&](actions::ActionContext& context, const appActions::SyncLibrary&)
        {
            auto link = context.link();
            auto services = context.services();
            auto chain = services->backendAPI->getCurrentUser().finally(
                [link, services, &chainEnded, &postedWorkRan]
                {
                    // A real chain hands its result to the message thread,
                    // where the instance's services would take it.
                    link->post([&postedWorkRan] { postedWorkRan = true; });
                    chainEnded = true;
                });
            requestSent = true;
            return chain;
        });
    std::mutex stepsMutex;
    std::vector<std::pair<std::string, bool>> teardownSteps; // step, on the message thread
    GlobalServices::stepObserverForTests = [&](const GlobalServices&, const char* step)
    {
        std::lock_guard lock(stepsMutex);
        teardownSteps.emplace_back(step, juce::MessageManager::existsAndIsCurrentThread());
    };

    editor.dispatchExternalAction(ComparableAny(appActions::SyncLibrary{}));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return requestSent.load(); }));
    host.close();
    host.processor.reset();
    EXPECT_FALSE(chainEnded.load()) << "the request ended before the release; the test proves nothing";
    const bool servicesEnded = testSupport::pumpUntil(
        [&]
        {
            std::lock_guard lock(stepsMutex);
            return !teardownSteps.empty() && teardownSteps.back().first == std::string("blob store");
        },
        10000);
    GlobalServices::stepObserverForTests = nullptr;
    ASSERT_TRUE(servicesEnded);
    EXPECT_TRUE(chainEnded.load());
    EXPECT_FALSE(postedWorkRan.load());
    std::lock_guard lock(stepsMutex);
    for (const auto& [step, onMessageThread] : teardownSteps)
        EXPECT_TRUE(onMessageThread) << step;
}

// The host's thread saves while the message thread opens, resizes and closes
// editors: no race (ThreadSanitizer), and every save holds the UI state of a
// live editor or of the last one closed, never a torn or missing one.
TEST(EditorHooksConcurrency, SavesDuringOpenResizeAndCloseHoldALiveOrTheLastUIState)
{
    EditorHost host;
    const std::set<int> widths = {1372, 686, 2744, 1029};
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    std::vector<nlohmann::json> uis; // host thread only
    std::thread hostThread(
        [&]
        {
            while (saves.load() < 1000)
            {
                const nlohmann::json state = editorTest::savedState(*host.processor);
                if (state.contains("ui"))
                    uis.push_back(state["ui"]);
                ++saves;
            }
            done = true;
        });
    int round = 0;
    while (!done.load())
    {
        GravelumePluginEditor& editor = host.open();
        for (int width : widths)
        {
            editor.setBoundsConstrained(editor.getBounds().withSize(width, width * 852 / 1372));
            testSupport::pumpMessages(1);
        }
        host.close();
        ++round;
    }
    hostThread.join();
    EXPECT_GT(round, 1);
    ASSERT_FALSE(uis.empty());
    for (const auto& ui : uis)
    {
        ASSERT_TRUE(ui.contains("size")) << ui.dump();
        const int width = ui["size"][0];
        const int height = ui["size"][1];
        EXPECT_TRUE(widths.count(width)) << ui.dump();
        EXPECT_NEAR(height, width * 852.0 / 1372.0, 1.0) << "width and height of one size: " << ui.dump();
    }
}

// A save hook that throws costs only the newest UI state: the save holds the
// current chain and the UI state held before, and says what failed.
TEST(EditorHooksConcurrency, AThrowingSaveHookLeavesTheChainInTheSave)
{
    EditorHost host;
    const nlohmann::json before = editorTest::savedState(*host.processor);
    ASSERT_TRUE(before.contains("processor"));
    host.processor->setUIState(nlohmann::json{{"size", {686, 426}}});
    struct Case
    {
        const char* label;
        std::function<std::optional<nlohmann::json>()> hook;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"a standard exception", []() -> std::optional<nlohmann::json> { throw std::runtime_error("tree gone"); },
         "ERROR: Failed to store the UI state before saving: tree gone"},
        {"anything else", []() -> std::optional<nlohmann::json> { throw 7; },
         "ERROR: Failed to store the UI state before saving: Unknown exception"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        host.processor->installStateHooks(c.hook, nullptr);
        testSupport::LogLines log;
        const nlohmann::json saved = editorTest::savedState(*host.processor);
        EXPECT_EQ(saved["processor"], before["processor"]);
        EXPECT_EQ(saved["ui"], (nlohmann::json{{"size", {686, 426}}}));
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].substr(0, errors[0].rfind(" (")), c.line);
    }
    host.processor->removeStateHooks();
}

// Removing the hooks waits for a save that is running one: afterwards no
// hook runs into an editor that is going away.
TEST(EditorHooksConcurrency, RemovingTheHooksWaitsForARunningHook)
{
    EditorHost host;
    std::atomic<bool> hookEntered{false};
    std::atomic<bool> releaseHook{false};
    std::atomic<bool> hookReturned{false};
    host.processor->installStateHooks(
        [&]() -> std::optional<nlohmann::json>
        {
            hookEntered = true;
            while (!releaseHook.load())
                std::this_thread::yield();
            hookReturned = true;
            return nlohmann::json{{"size", {686, 426}}};
        },
        nullptr);
    std::thread saver([&] { editorTest::savedState(*host.processor); });
    while (!hookEntered.load())
        std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover(
        [&]
        {
            host.processor->removeStateHooks();
            removed = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load()) << "returned while the hook ran";
    releaseHook = true;
    remover.join();
    saver.join();
    EXPECT_TRUE(hookReturned.load());
    // Gone: the next save keeps the state the last hook gave.
    EXPECT_EQ(editorTest::savedState(*host.processor)["ui"]["size"][0], 686);
}

} // namespace editorConcurrency_test

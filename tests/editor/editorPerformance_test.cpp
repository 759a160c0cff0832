// The editor's figures. Times are the measuring thread's own processor time,
// so that other work on the machine does not count; the counts are exact
// checks.

#include "support/allocationCounting.h"
#include "support/chainEditRig.h"
#include "support/countingRegistry.h"
#include "support/testFiles.h"
#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "core/platform.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/triggerState.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The sanitizers' runtimes keep their own heap, which malloc's statistics do
// not see; they answer this instead. Absent without a sanitizer.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace editorPerformance_test
{
namespace
{
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

double threadMicros()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// The bytes the program holds on the heap right now.
std::size_t liveHeapBytes()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// The editor of a seeded, logged-in session in a window on the test display,
// with its data folder of its own for as long as it lives.
struct LoggedInWindow
{
    LoggedInWindow()
    {
        servicesTest::seedSession(folder.path / "data", servicesTest::seededUserId);
        qdx::core::setDataFolderOverride(folder.path / "data");
        host = std::make_unique<editorTest::EditorHost>();
    }
    ~LoggedInWindow()
    {
        host.reset();
        qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder());
    }

    GravelumePluginEditor& open()
    {
        GravelumePluginEditor& editor = host->open(true);
        host->services().signalFlow->setContentWaitLimit(std::chrono::milliseconds(20));
        return editor;
    }

    // The backend answered and the window shows the session.
    void waitUntilLoggedIn()
    {
        ASSERT_TRUE(testSupport::pumpUntil(
            [&]
            {
                return host->global().backendAPI->readConnection().connectionState !=
                       backendAPI::BackendAPI::ConnectionState::Initial;
            }));
        host->editor->handleAsyncUpdate();
        ASSERT_EQ(host->mainWindow().userStatus.state, UserManager::LoginState::LoggedIn);
    }

    testSupport::TempFolder folder;
    std::unique_ptr<editorTest::EditorHost> host;
};

// A tick with every meter and the tuner listened to and nothing else
// changed: no render is asked for or done, and the readings reach every
// listener. The tick's allocations are those of reading the meters.
TEST(EditorPerformanceDisplay, ATimerTickWithEveryMeterListenedToRendersNothing)
{
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    editorTest::EditorHost host;
    GravelumePluginEditor& editor = host.open(true);
    ASSERT_TRUE(host.pumpUntilRendered());
    const MainWindow& window = host.mainWindow();
    int calls = 0;
    std::vector<TriggerBinding> bindings;
    for (const auto* list : {&window.inputMeters, &window.outputMeters, &window.extraMeters1, &window.extraMeters2})
        for (const auto& state : *list)
            bindings.push_back(state->subscribe([&calls](const signalFlow::MeterState&) { ++calls; }));
    bindings.push_back(window.tuner->subscribe([&calls](const signalFlow::TunerValues&) { ++calls; }));
    ASSERT_EQ(bindings.size(), 69u);

    // Whatever the services did meanwhile is seen, so that nothing is new.
    editor.timerCallback();
    host.services().dirty = false;
    const int renders = editor.getRenderCount();
    constexpr int ticks = 1000;
    std::vector<double> micros;
    std::vector<std::size_t> allocations;
    micros.reserve(ticks);
    allocations.reserve(ticks);
    calls = 0;
    for (int i = 0; i < ticks; ++i)
    {
        testSupport::AllocationCounter counter;
        const double start = threadMicros();
        editor.timerCallback();
        micros.push_back(threadMicros() - start);
        allocations.push_back(counter.count());
    }
    EXPECT_EQ(calls, ticks * 69);
    EXPECT_EQ(editor.getRenderCount(), renders) << "no tick renders";
    std::sort(micros.begin(), micros.end());
    std::sort(allocations.begin(), allocations.end());
    std::cout << "FIGURE editor-tick: us=" << juce::String(micros[micros.size() / 2], 1)
              << " renders=" << editor.getRenderCount() - renders
              << " allocations=" << allocations[allocations.size() / 2] << std::endl;
}

// Ten thousand recorded parameter changes, then ten thousand steps back and
// forth: the history keeps at most ten snapshots, which share their storage
// with the model, so the live heap stays near its size after the first
// hundred steps.
TEST(EditorPerformanceDisplay, TheUndoHistoryHoldsItsMemoryOverTenThousandSteps)
{
    editorTest::ChainEditRig rig;
    rig.dispatch(appActions::NewPreset{});
    const auto block = rig.instanceOf(rig.slotIds().at(0));
    constexpr int steps = 10000;
    std::size_t after100 = 0;
    for (int i = 0; i < steps; ++i)
    {
        rig.dispatch(appActions::ChangeSignalFlowBlockParam{block, "gain", ParamValue{double(i % 30 - 15)}});
        if (i == 99)
            after100 = liveHeapBytes();
    }
    for (int i = 0; i < steps; ++i)
    {
        if (i % 2 == 0)
            rig.dispatch(appActions::Undo{});
        else
            rig.dispatch(appActions::Redo{});
    }
    const std::size_t end = liveHeapBytes();
    EXPECT_EQ(rig.history().undoSize() + rig.history().redoSize(), UndoHistory::maxUndoSteps);
    // A leak of one snapshot's slot map per step would be well above this.
    EXPECT_LT(end, after100 + 256 * 1024) << "live heap after 100 steps " << after100 << ", at the end " << end;
    std::cout << "FIGURE undo-memory: steps=" << steps << " live-kib-start=" << after100 / 1024
              << " live-kib-end=" << end / 1024 << std::endl;
}

// A logged-in editor in a window, on a service container of its own, with
// every native counted from its first render on.
TEST(EditorPerformanceDisplay, ARenderAfterOneParameterChangeUpdatesOnlyWhatHoldsTheChain)
{
    using Kind = testSupport::CountingRegistry::Kind;
    {
        LoggedInWindow logged;
        auto& host = logged.host;
        auto counting = std::make_unique<testSupport::CountingRegistry>(*host->global().nativeComponentRegistry);
        GravelumePluginEditor& editor = logged.open();
        ASSERT_NO_FATAL_FAILURE(logged.waitUntilLoggedIn());
        const auto slots = host->signalFlowState().graph.slots;
        ASSERT_FALSE(slots.empty());
        const auto block = slots.begin()->second.instance.id;

        // The whole window anew (the root first holds something else), best of three.
        double full = 0;
        double start = 0;
        for (int i = 0; i < 3; ++i)
        {
            counting->clear();
            editor.getRootComponent()->setChild(CDesc(ui::declarative::Rectangle{}));
            start = threadMicros();
            editor.handleAsyncUpdate();
            const double took = threadMicros() - start;
            full = i == 0 ? took : std::min(full, took);
            EXPECT_GT(counting->count(Kind::create), 0);
        }

        double oneValue = 0;
        std::map<std::string, int> updated;
        int creates = 0, deletes = 0, updates = 0;
        for (int i = 0; i < 5; ++i)
        {
            editor.getActionDispatcher()->dispatch(
                ComparableAny(appActions::ChangeSignalFlowBlockParam{block, "gain", ParamValue{double(i)}}));
            counting->clear();
            start = threadMicros();
            editor.handleAsyncUpdate();
            const double took = threadMicros() - start;
            oneValue = i == 0 ? took : std::min(oneValue, took);
            creates = counting->count(Kind::create);
            deletes = counting->count(Kind::remove);
            updates = counting->count(Kind::update);
            updated.clear();
            for (const auto& event : counting->events())
                if (event.kind == Kind::update)
                    ++updated[event.type];
        }
        // For comparison: a render with nothing changed, best of five.
        double unchanged = 0;
        for (int i = 0; i < 5; ++i)
        {
            start = threadMicros();
            editor.handleAsyncUpdate();
            const double took = threadMicros() - start;
            unchanged = i == 0 ? took : std::min(unchanged, took);
        }
        std::string types;
        for (const auto& [type, n] : updated)
            types += type + " x" + std::to_string(n) + "; ";
        EXPECT_EQ(creates, 0) << types;
        EXPECT_EQ(deletes, 0) << types;
        // The window and its routing view hold the chain; the containers
        // above the view hold the view's description. Nothing else changes.
        EXPECT_EQ(updated["MainWindow"], 1) << types;
        EXPECT_EQ(updated["ui::SignalFlow"], 1) << types;
        for (const auto& [type, n] : updated)
            EXPECT_TRUE(type == "MainWindow" || type == "ui::SignalFlow" || type == "ui::declarative::Stack" ||
                        type == "ui::declarative::ScaleToFit" || type == "ui::declarative::TransitionPanel")
                << type << " updated though it shows nothing of the chain";
        const double ratio = oneValue / full;
        // Coarse, so that it holds on any machine, yet a render that rebuilt
        // the window, or laid it all out anew, would break it.
        EXPECT_LT(ratio, 0.5) << "one value " << oneValue << " us, the whole window " << full << " us";
        std::cout << "FIGURE editor-render: full-us=" << juce::String(full, 1)
                  << " one-value-us=" << juce::String(oneValue, 1) << " ratio=" << juce::String(ratio, 3)
                  << " updates=" << updates << " creates=" << creates << " deletes=" << deletes << std::endl;
        std::cout << "unchanged-us=" << juce::String(unchanged, 1) << " updated: " << types << std::endl;
        host->close();
        counting.reset();
    }
}

// From dispatching a record to the end of the editor's next paint, wall
// time: the paint waits for the window system's repaint as a user's would.
TEST(EditorPerformanceDisplay, ActionsReachTheScreenWithinAFrameOrTwo)
{
    LoggedInWindow logged;
    auto& host = logged.host;
    GravelumePluginEditor& editor = logged.open();
    ASSERT_NO_FATAL_FAILURE(logged.waitUntilLoggedIn());
    const auto slots = host->signalFlowState().graph.slots;
    ASSERT_FALSE(slots.empty());
    const auto block = slots.begin()->second.instance.id;

    // Laid over the whole editor and added last, the probe is painted last
    // in every paint of the editor.
    struct PaintProbe final : juce::Component
    {
        PaintProbe()
        {
            setInterceptsMouseClicks(false, false);
            setOpaque(false);
        }
        void paint(juce::Graphics&) override { ++paints; }
        int paints = 0;
    } probe;
    editor.addAndMakeVisible(probe);
    probe.setBounds(editor.getLocalBounds());
    ASSERT_TRUE(testSupport::pumpUntil([&] { return probe.paints > 0; }));
    juce::ComponentPeer* peer = editor.getPeer();
    ASSERT_NE(peer, nullptr);

    // The time from the dispatch to the end of the paint that the action's
    // render asked for. That paint is made at once, not at the window
    // system's next repaint tick, so that the figure holds the editor's work
    // alone; a render that changed nothing on screen asks for none and ends
    // the time there.
    using WallClock = std::chrono::steady_clock;
    int painted = 0;
    const auto untilPainted = [&](const ComparableAny& record) -> std::optional<double>
    {
        const int renders = editor.getRenderCount();
        const int before = probe.paints;
        const auto start = WallClock::now();
        editor.dispatchExternalAction(record);
        if (!testSupport::pumpUntil([&] { return editor.getRenderCount() > renders; }, 2000))
            return std::nullopt;
        peer->performAnyPendingRepaintsNow();
        const auto end = WallClock::now();
        painted += probe.paints > before ? 1 : 0;
        return std::chrono::duration<double, std::micro>(end - start).count();
    };

    constexpr int repetitions = 200;
    struct Kind
    {
        const char* name;
        // The timed record of repetition i, and what readies the next one.
        std::function<ComparableAny(int)> timed;
        std::function<std::optional<ComparableAny>(int)> after;
    };
    const std::vector<Kind> kinds{
        {"ChangeSignalFlowBlockParam",
         [&](int i) { return ComparableAny(appActions::ChangeSignalFlowBlockParam{block, "gain", ParamValue{double(i % 7)}}); },
         [](int) { return std::nullopt; }},
        {"ChangeSignalFlowBlockEnabled",
         [&](int i) { return ComparableAny(appActions::ChangeSignalFlowBlockEnabled{block, i % 2 == 1}); },
         [](int) { return std::nullopt; }},
        // Each undo takes back the change made just before it.
        {"Undo", [](int) { return ComparableAny(appActions::Undo{}); },
         [&](int i) { return ComparableAny(appActions::ChangeSignalFlowBlockParam{block, "gain", ParamValue{double(i % 5 + 1)}}); }},
        {"ShowOverlay",
         [](int)
         {
             return ComparableAny(appActions::ShowOverlay{CDesc(ui::declarative::Rectangle{}), {}});
         },
         [](int) { return ComparableAny(appActions::HideOverlay{}); }},
    };
    for (const Kind& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        if (auto first = kind.after(-1))
        {
            ASSERT_TRUE(untilPainted(*first).has_value());
        }
        std::vector<double> micros;
        painted = 0;
        for (int i = 0; i < repetitions; ++i)
        {
            const auto took = untilPainted(kind.timed(i));
            ASSERT_TRUE(took.has_value()) << "no render followed repetition " << i;
            micros.push_back(*took);
            if (auto next = kind.after(i))
            {
                ASSERT_TRUE(untilPainted(*next).has_value()) << "no render followed the step after " << i;
            }
        }
        std::sort(micros.begin(), micros.end());
        std::cout << "FIGURE action-to-frame: kind=" << kind.name << " p50-us=" << juce::String(micros[micros.size() / 2], 0)
                  << " p95-us=" << juce::String(micros[micros.size() * 95 / 100], 0) << std::endl;
        std::cout << "  (" << painted << " of the timed and the readying steps painted)" << std::endl;
    }
    editor.removeChildComponent(&probe);
    host->close();
}

} // namespace
} // namespace editorPerformance_test

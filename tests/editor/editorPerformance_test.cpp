// The editor's figures. Times are the measuring thread's own processor time,
// so that other work on the machine does not count; the counts are exact
// checks.

#include "support/allocationCounting.h"
#include "support/chainEditRig.h"
#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "ui/core/component/triggerState.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <vector>

GRAVELUME_TEST_COUNTING_OPERATOR_NEW()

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

} // namespace
} // namespace editorPerformance_test

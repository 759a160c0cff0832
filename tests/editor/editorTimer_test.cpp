#include "editor/editorTimer.h"

#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "core/uuid.h"
#include "services/account/userManager.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/localDatabase.h"
#include "ui/mainWindow/mainWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace editorTimer_test
{
namespace
{
using qdx::core::UUID;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

constexpr std::int64_t ms = 1000000; // clock readings are nanoseconds

// The timer as the editor drives it, without the editor: a processor's
// services, a main window with its meter and tuner sources as the editor
// makes them, a clock the test moves, and a link that counts the render
// requests and records what is shown.
struct TimerRig
{
    TimerRig()
    {
        const auto meters = [](std::size_t count)
        {
            MainWindow::MeterStates states;
            for (std::size_t i = 0; i < count; ++i)
                states.push_back(TriggerState<signalFlow::MeterState>::create());
            return states;
        };
        window.inputMeters = meters(32);
        window.outputMeters = meters(32);
        window.extraMeters1 = meters(2);
        window.extraMeters2 = meters(2);
        window.tuner = TriggerState<signalFlow::TunerValues>::create();
        link->setErrorReporter(
            [this](const std::string& text)
            {
                std::lock_guard lock(mutex);
                shown.push_back(text);
            });
        // Nothing of earlier ticks or tests: the services' tick as seen.
        services().seenTickCount = services().globalServices->tickCount.load();
        services().dirty = false;
    }
    ~TimerRig() { link->close(); }

    InstanceServices& services() { return *processor.getInstanceServices(); }
    signalFlow::SignalFlow& flow() { return *services().signalFlow; }
    void tick() { timer.tick(services(), window, link); }
    void advance(std::int64_t milliseconds) { now += milliseconds * ms; }
    std::vector<std::string> shownTexts()
    {
        std::lock_guard lock(mutex);
        return shown;
    }

    GravelumePluginProcessor processor;
    MainWindow window;
    std::atomic<std::int64_t> now{0};
    EditorTimer timer{[this] { return now.load(); }};
    std::atomic<int> triggers{0};
    std::shared_ptr<EditorLink> link = std::make_shared<EditorLink>([this] { ++triggers; });
    std::mutex mutex;
    std::vector<std::string> shown;
};

// The usage counters in the database, read behind the counts on its queue.
std::map<UUID, std::uint32_t> usageCounters(LocalDatabase& database)
{
    std::map<UUID, std::uint32_t> counters;
    for (const auto& entry : database.gatherAnalytics().wait().itemEntries)
        if (entry.key == "usageTime")
            counters[entry.revision] += entry.value;
    return counters;
}

UUID newId()
{
    return qdx::core::UUIDv7Generator().generate();
}

// A chain of library blocks on the given revisions, one slot each.
void useRevisions(signalFlow::SignalFlow& flow, const std::vector<UUID>& revisions,
                  std::vector<ParamValue> extraValues = {})
{
    std::map<UUID, signalFlow::GraphSlot> slots;
    std::vector<signalFlow::SlotOrParallel> routing;
    for (const UUID& revision : revisions)
    {
        const UUID slotId = newId();
        slots.emplace(slotId, signalFlow::GraphSlot{true, {newId(), signalFlow::LibraryBlockInstanceDescriptor{revision}, {}}});
        routing.emplace_back(slotId);
    }
    for (const ParamValue& value : extraValues)
    {
        const UUID slotId = newId();
        slots.emplace(slotId, signalFlow::GraphSlot{true,
                                                    {newId(), signalFlow::SystemBlockInstanceDescriptor{blockTypeIds::boost, {}},
                                                     dsp::ParamMap{{"source", value}}}});
        routing.emplace_back(slotId);
    }
    std::lock_guard lock(flow.stateLock);
    flow.state.graph = {signalFlow::SlotMap(std::move(slots)), signalFlow::Routing(std::move(routing))};
}

TEST(EditorTimer, ARenderIsAskedForOnlyWhenTheServicesTickedOrTheChainChanged)
{
    TimerRig rig;
    for (int i = 0; i < 5; ++i)
        rig.tick();
    EXPECT_EQ(rig.triggers.load(), 0) << "nothing changed";

    rig.services().dirty = true;
    rig.services().globalServices->tickCount.fetch_add(1);
    rig.tick();
    EXPECT_EQ(rig.triggers.load(), 1) << "two reasons, one request";
    EXPECT_FALSE(rig.services().dirty.load()) << "the flag is cleared though the tick moved";
    rig.tick();
    EXPECT_EQ(rig.triggers.load(), 1);

    rig.services().dirty = true;
    rig.tick();
    EXPECT_EQ(rig.triggers.load(), 2);
    EXPECT_FALSE(rig.services().dirty.load());
}

TEST(EditorTimer, UsageTimeCountsEachRevisionInUseAndTheLoadedPresetOncePerInterval)
{
    TimerRig rig;
    LocalDatabase& database = *rig.services().globalServices->localDatabase;
    database.clearAnalytics().wait();
    const UUID amp = newId(), cab = newId(), reverb = newId(), preset = newId();
    useRevisions(rig.flow(), {amp, cab, amp, reverb});
    rig.window.presetInfo = PresetInfo{};
    rig.window.presetInfo->revisionId = preset;

    rig.advance(EditorTimer::usageIntervalMs - 1);
    rig.tick();
    EXPECT_TRUE(usageCounters(database).empty()) << "the first count comes one interval after the editor opens";
    rig.advance(2);
    rig.tick();
    rig.advance(100);
    rig.tick();
    const std::map<UUID, std::uint32_t> once = {{amp, 10}, {cab, 10}, {reverb, 10}, {preset, 10}};
    EXPECT_EQ(usageCounters(database), once) << "the amp used twice counts once";

    // Nothing referenced and no preset: nothing written.
    database.clearAnalytics().wait();
    useRevisions(rig.flow(), {});
    rig.window.presetInfo.reset();
    rig.advance(EditorTimer::usageIntervalMs + 1);
    rig.tick();
    EXPECT_TRUE(usageCounters(database).empty());
    EXPECT_TRUE(rig.shownTexts().empty());
}

// A parameter that refers to a stored file directly is no revision: the
// count skips it, shows nothing, and the tick goes on to the meters.
TEST(EditorTimer, ADirectFileReferenceInTheChainIsSkippedByTheUsageCountAndShowsNothing)
{
    TimerRig rig;
    LocalDatabase& database = *rig.services().globalServices->localDatabase;
    database.clearAnalytics().wait();
    const UUID amp = newId(), cab = newId();
    useRevisions(rig.flow(), {amp, cab}, {ParamValue{dsp::BlobReference{std::string(64, 'b'), std::nullopt}}});
    int meterCalls = 0;
    auto binding = rig.window.outputMeters[0]->subscribe([&](const signalFlow::MeterState&) { ++meterCalls; });
    rig.advance(EditorTimer::usageIntervalMs + 1);
    testSupport::LogLines log;
    rig.tick();
    rig.advance(EditorTimer::usageIntervalMs + 1);
    rig.tick();

    EXPECT_EQ(usageCounters(database), (std::map<UUID, std::uint32_t>{{amp, 20}, {cab, 20}}));
    EXPECT_TRUE(rig.shownTexts().empty());
    EXPECT_TRUE(log.errors().empty());
    EXPECT_EQ(meterCalls, 2) << "every tick's readings still arrive";
}

// Logging out runs on the user manager's thread; each call ends in one
// "Forced logout" line.
TEST(EditorTimer, TheDemandedLogoutIsCalledOncePerSecondWhileTheLastRenderShowedTheUserLoggedIn)
{
    TimerRig rig;
    rig.window.connectionStatus = backendAPI::BackendAPI::ConnectionStatus::LogoutRequired;
    testSupport::LogLines log;
    const auto logouts = [&]
    {
        const auto lines = log.all();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("INFO: Forced logout", 0) == 0; });
    };

    // Logged out: no call, however long.
    rig.advance(5000);
    rig.tick();
    rig.window.userStatus.state = UserManager::LoginState::LoggedIn;
    // Logged in: one call per second, not per tick.
    for (int i = 0; i < 90; ++i)
    {
        rig.advance(33);
        rig.tick();
    }
    ASSERT_TRUE(testSupport::pumpUntil([&] { return logouts() >= 2; }, 5000));
    // The render shows the user logged out: no more calls.
    rig.window.userStatus.state = UserManager::LoginState::LoggedOut;
    const int triggersBefore = rig.triggers.load();
    for (int i = 0; i < 90; ++i)
    {
        rig.advance(33);
        rig.tick();
    }
    testSupport::pumpUntil([] { return false; }, 300);
    EXPECT_EQ(logouts(), 2);
    EXPECT_GE(triggersBefore, 2) << "each logout asks for a render";
    EXPECT_TRUE(rig.shownTexts().empty());
}

TEST(EditorTimer, EachReadingReachesOnlyItsOwnMeterAndTheTunersHearingAsksForARender)
{
    TimerRig rig;
    // Every listener records the level it was given; reading i has level i.
    std::vector<std::vector<float>> heard(68);
    std::vector<TriggerBinding> bindings;
    std::size_t index = 0;
    for (const auto* list : {&rig.window.inputMeters, &rig.window.outputMeters, &rig.window.extraMeters1,
                             &rig.window.extraMeters2})
        for (const auto& state : *list)
        {
            const std::size_t at = index++;
            bindings.push_back(state->subscribe([&heard, at](const signalFlow::MeterState& m) { heard[at].push_back(m.level); }));
        }
    signalFlow::MeterAndTunerValues values;
    for (std::size_t i = 0; i < values.meters.size(); ++i)
        values.meters[i].level = static_cast<float>(i);
    std::vector<bool> tunerHeard;
    bindings.push_back(rig.window.tuner->subscribe([&](const signalFlow::TunerValues& t) { tunerHeard.push_back(t.signalPresent); }));

    rig.timer.deliverReadings(values, rig.window, *rig.link);
    for (std::size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], std::vector<float>{static_cast<float>(i)}) << "meter " << i;
    EXPECT_EQ(rig.triggers.load(), 0) << "the tuner heard nothing before and nothing now";

    // The tuner's hearing: a change asks for one render, a steady state none.
    for (bool present : {true, true, true, false, false})
    {
        values.tuner.signalPresent = present;
        rig.timer.deliverReadings(values, rig.window, *rig.link);
    }
    EXPECT_EQ(rig.triggers.load(), 2);
    EXPECT_EQ(tunerHeard, (std::vector<bool>{false, true, true, true, false, false}));
}

TEST(EditorTimer, WithNoListenerATickCallsNothing)
{
    TimerRig rig;
    // A listener added and removed leaves the source with none.
    int calls = 0;
    {
        auto binding = rig.window.extraMeters1[0]->subscribe([&](const signalFlow::MeterState&) { ++calls; });
    }
    for (int i = 0; i < 3; ++i)
        rig.tick();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rig.triggers.load(), 0);
}

// A step that keeps failing is logged at every tick and shown once; it is
// shown again only after a tick without it.
TEST(EditorTimer, AFailingStepIsLoggedEveryTimeAndShownOnceWhileItPersists)
{
    TimerRig rig;
    rig.window.connectionStatus = backendAPI::BackendAPI::ConnectionStatus::LogoutRequired;
    rig.window.userStatus.state = UserManager::LoginState::LoggedIn;
    int meterCalls = 0;
    auto binding = rig.window.inputMeters[0]->subscribe([&](const signalFlow::MeterState&) { ++meterCalls; });
    bool failing = true;
    auto failingListener = rig.window.tuner->subscribe(
        [&](const signalFlow::TunerValues&)
        {
            if (failing)
                throw std::runtime_error("tuner display broke");
        });
    testSupport::LogLines log;
    for (int i = 0; i < 3; ++i)
        rig.tick();
    failing = false;
    rig.tick();
    failing = true;
    rig.tick();

    EXPECT_EQ(log.errors().size(), 4u);
    EXPECT_EQ(rig.shownTexts(), (std::vector<std::string>{"tuner display broke", "tuner display broke"}));
    EXPECT_EQ(meterCalls, 5);
}

// The editor runs the same tick from its own timer, over the sources it
// made and the window its last render showed.
TEST(EditorTimer, TheEditorsTickFeedsTheMetersOfItsMainWindow)
{
    editorTest::EditorHost host;
    GravelumePluginEditor& editor = host.open();
    std::atomic<std::int64_t> now{0};
    editor.setTimerClockForTests([&] { return now.load(); });
    int calls = 0;
    auto binding = host.mainWindow().extraMeters2[1]->subscribe([&](const signalFlow::MeterState&) { ++calls; });
    editor.timerCallback();
    editor.timerCallback();
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace editorTimer_test

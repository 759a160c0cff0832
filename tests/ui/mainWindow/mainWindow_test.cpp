#include "ui/mainWindow/mainWindow.h"

#include "ui/core/component/shapeNatives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace mainWindow_test
{
using Status = backendAPI::BackendAPI::ConnectionStatus;

// A record with something in every field, as an editor holds it after a few renders.
MainWindow filledRecord()
{
    MainWindow record;
    record.libraryState.syncStatus = Library::SyncStatus::LocalChanges;
    record.signalFlowState.tunerEnabled = true;
    record.inputMeters = {TriggerState<signalFlow::MeterState>::create()};
    record.outputMeters = {TriggerState<signalFlow::MeterState>::create()};
    record.extraMeters1 = {TriggerState<signalFlow::MeterState>::create()};
    record.extraMeters2 = {TriggerState<signalFlow::MeterState>::create()};
    record.tuner = TriggerState<signalFlow::TunerValues>::create();
    CaptureQueueManager::JobView job;
    job.name = "Plexi";
    record.captureJobs = CaptureQueueManager::JobViews({job});
    record.overlay = CDesc(ui::declarative::Rectangle{.fill = 0xff000000});
    record.overlayAction = Action<>("keep");
    record.userStatus.state = UserManager::LoginState::LoggedIn;
    record.presetInfo = PresetInfo{.name = "Clean"};
    record.libraryRootPath = {Dot{1, 2}};
    record.connectionStatus = Status::Connected;
    return record;
}

// Equal to its copy, and unequal once any one field differs: a field left out
// of the comparison would leave the window showing the old value.
TEST(EditorSnapshot, TheMainWindowRecordDiffersWhenAnyOneFieldDiffers)
{
    const MainWindow base = filledRecord();
    EXPECT_EQ(MainWindow(base), base);
    const std::vector<std::pair<const char*, std::function<void(MainWindow&)>>> changes = {
        {"key", [](MainWindow& r) { r.key = ComponentKey("other"); }},
        {"layout", [](MainWindow& r) { r.layout.margin = 1; }},
        {"libraryState", [](MainWindow& r) { r.libraryState.syncProgress = Library::SyncProgress{1, 0, 3}; }},
        {"signalFlowState", [](MainWindow& r) { r.signalFlowState.inputMuted = true; }},
        {"inputMeters", [](MainWindow& r) { r.inputMeters.push_back(r.inputMeters.front()); }},
        {"outputMeters", [](MainWindow& r) { r.outputMeters.clear(); }},
        {"extraMeters1", [](MainWindow& r) { r.extraMeters1 = r.extraMeters2; }},
        {"extraMeters2", [](MainWindow& r) { r.extraMeters2 = r.extraMeters1; }},
        {"tuner", [](MainWindow& r) { r.tuner = TriggerState<signalFlow::TunerValues>::create(); }},
        {"captureJobs", [](MainWindow& r) { r.captureJobs = r.captureJobs.set(0, {.name = "Marshall"}); }},
        {"overlay", [](MainWindow& r) { r.overlay.reset(); }},
        {"overlayAction", [](MainWindow& r) { r.overlayAction = Action<>(); }},
        {"canUndo", [](MainWindow& r) { r.canUndo = true; }},
        {"canRedo", [](MainWindow& r) { r.canRedo = true; }},
        {"paramGesture", [](MainWindow& r) { r.paramGesture = true; }},
        {"isStandalone", [](MainWindow& r) { r.isStandalone = true; }},
        {"userStatus", [](MainWindow& r) { r.userStatus.loginError = "refused"; }},
        {"auditionParameters", [](MainWindow& r) { r.auditionParameters = CaptureParameters(); }},
        {"presetInfo", [](MainWindow& r) { r.presetInfo->modified = true; }},
        {"libraryRootPath", [](MainWindow& r) { r.libraryRootPath.clear(); }},
        {"connectionStatus", [](MainWindow& r) { r.connectionStatus = Status::LogoutRequired; }},
    };
    for (const auto& [field, change] : changes)
    {
        MainWindow changed = base;
        change(changed);
        EXPECT_FALSE(changed == base) << field;
        EXPECT_FALSE(base == changed) << field;
    }
}

// Shared event sources count by identity: a fresh source with the same (no)
// listeners is another one, which the meters would not be subscribed to.
// Persistent lists count by identity before content: an unchanged list is
// equal without looking at its elements, even one that holds a value unequal
// to itself, while a rebuilt list is compared element by element.
TEST(EditorSnapshot, SharedPointersCompareByIdentityAndPersistentListsByIdentityFirst)
{
    const MainWindow base = filledRecord();
    MainWindow freshTuner = base;
    freshTuner.tuner = TriggerState<signalFlow::TunerValues>::create();
    EXPECT_FALSE(freshTuner == base);

    MainWindow withNaN = base;
    CaptureQueueManager::JobView job;
    job.progress = std::numeric_limits<float>::quiet_NaN();
    withNaN.captureJobs = CaptureQueueManager::JobViews({job});
    const MainWindow sameStorage = withNaN;
    EXPECT_EQ(sameStorage, withNaN);
    MainWindow rebuilt = withNaN;
    rebuilt.captureJobs = CaptureQueueManager::JobViews(withNaN.captureJobs.toVector());
    EXPECT_FALSE(rebuilt == withNaN);
}

// The window's own state starts with the amplifier panel open and nothing
// selected, and compares all five fields.
TEST(EditorSnapshot, TheWindowStateStartsWithTheAmpPanelOpenAndComparesEveryField)
{
    const MainWindow::State initial;
    EXPECT_EQ(initial, (MainWindow::State{false, true, {}, {}, {}}));
    const auto slot = qdx::core::parseUUID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    const std::vector<std::pair<const char*, std::function<void(MainWindow::State&)>>> changes = {
        {"libraryExpanded", [](MainWindow::State& s) { s.libraryExpanded = true; }},
        {"ampExpanded", [](MainWindow::State& s) { s.ampExpanded = false; }},
        {"selectedSlotId", [&](MainWindow::State& s) { s.selectedSlotId = slot; }},
        {"previousSelectedSlotId", [&](MainWindow::State& s) { s.previousSelectedSlotId = slot; }},
        {"selectedAmpSlotId", [&](MainWindow::State& s) { s.selectedAmpSlotId = slot; }},
    };
    for (const auto& [field, change] : changes)
    {
        MainWindow::State changed = initial;
        change(changed);
        EXPECT_FALSE(changed == initial) << field;
    }
}
} // namespace mainWindow_test

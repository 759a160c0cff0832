#pragma once

// What the editor's 33 ms timer does on the message thread, apart from the
// editor so that tests can drive it with their own clock:
//  - asks for a render when the services' tick moved since the instance last
//    saw it, or the instance's poll flagged a change of the signal flow;
//  - every 10 s adds 10 s of "usageTime" to every library revision the
//    chain uses and to the loaded preset's;
//  - every 1 s logs the user out when the backend demands it and the last
//    render showed the user logged in;
//  - pushes the meter and tuner readings to the components listening, and
//    asks for a render when the tuner starts or stops hearing a signal.
// It never renders itself. A failing step is logged every time and shown to
// the user once while it keeps failing with the same text; the other steps
// still run. Usage counting is analytics: it skips what is no revision and
// never shows the user an error.

#include "core/intervalTimer.h"
#include "editor/editorLink.h"

#include <memory>
#include <set>
#include <string>

class InstanceServices;
struct MainWindow;
namespace signalFlow
{
struct MeterAndTunerValues;
}

class EditorTimer
{
public:
    static constexpr std::int64_t usageIntervalMs = 10000;
    static constexpr std::int64_t forcedLogoutIntervalMs = 1000;
    static constexpr std::uint32_t usageSeconds = usageIntervalMs / 1000;

    // Both intervals start now; an empty clock is the steady clock.
    explicit EditorTimer(qdx::core::IntervalTimer::Clock clock = {});

    // One tick. `window` is what the last render showed.
    void tick(InstanceServices& services, const MainWindow& window, const std::shared_ptr<EditorLink>& link);

    // The readings' part of a tick: each reading to the listeners of its
    // meter (input channels, output channels, then the two further pairs),
    // the tuner's to the tuner's, and a render when the tuner's hearing
    // changed since the previous delivery.
    void deliverReadings(const signalFlow::MeterAndTunerValues& values, const MainWindow& window, EditorLink& link);

private:
    void followChanges(InstanceServices& services, EditorLink& link);
    void countUsage(InstanceServices& services, const MainWindow& window);
    void checkForcedLogout(InstanceServices& services, const MainWindow& window,
                           const std::shared_ptr<EditorLink>& link);
    void pushReadings(InstanceServices& services, const MainWindow& window, EditorLink& link);

    qdx::core::IntervalTimer usageTimer;
    qdx::core::IntervalTimer forcedLogoutTimer;
    bool tunerHeardSignal = false;     // at the previous tick
    std::set<std::string> failingBefore; // the texts the previous tick failed with
};

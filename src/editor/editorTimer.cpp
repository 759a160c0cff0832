/*
 * Turns a periodic tick into render requests, usage counts, a forced logout and meter updates.
 * Each tick runs four steps in a fixed order, collects the texts of those that throw, and compares
 * them with the previous tick's. The steps read the live services and the window as last rendered,
 * and ask for renders only through the link. Between ticks the object keeps two interval timers,
 * the last failure texts and whether the tuner heard a signal.
 */
#include "editor/editorTimer.h"

#include "core/logging.h"
#include "services/account/userManager.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/localDatabase.h"
#include "ui/mainWindow/mainWindow.h"

#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace
{
dsp::ParamMap withoutBlobReferences(const dsp::ParamMap& params)
{
    // Erasing yields a new map and leaves params as it was, so the loop can go on iterating over
    // params.
    dsp::ParamMap kept = params;
    for (const auto& [id, value] : params)
        if (std::holds_alternative<dsp::BlobReference>(value))
            kept = kept.erase(id);
    return kept;
}

// The revisions the chain uses, in order. A value that refers to a stored
// file directly is no revision: it counts for nothing (it could not go into
// a preset either, which is why the preset's collection refuses it).
std::set<qdx::core::UUID> revisionsInUse(const signalFlow::SlotMap& slots)
{
    std::map<qdx::core::UUID, signalFlow::GraphSlot> kept;
    for (const auto& [slotId, slot] : slots)
    {
        // The slots are const here, so a copy is stripped. A system block carries a second
        // parameter map, ctorParams, which needs the same treatment.
        signalFlow::GraphSlot copy = slot;
        copy.instance.params = withoutBlobReferences(copy.instance.params);
        if (auto* system = std::get_if<signalFlow::SystemBlockInstanceDescriptor>(&copy.instance.descriptor))
            system->ctorParams = withoutBlobReferences(system->ctorParams);
        kept.emplace(slotId, std::move(copy));
    }
    // A set, so a revision used by two slots appears once and gains 10 seconds per interval, not
    // 20.
    std::set<qdx::core::UUID> revisions;
    collectPresetReferences(signalFlow::SlotMap(std::move(kept)), revisions);
    return revisions;
}

template <typename State, typename Value> void push(const State& state, const Value& value)
{
    // Most meters have no one listening: nothing to call then.
    if (state != nullptr && state->listenerCount() > 0)
        state->fire(value);
}
} // namespace

// The clock is copied for usageTimer and moved only into forcedLogoutTimer. This relies on
// usageTimer being declared first in the class, since members are initialised in declaration
// order.
EditorTimer::EditorTimer(qdx::core::IntervalTimer::Clock clock)
    : usageTimer(usageIntervalMs, clock), forcedLogoutTimer(forcedLogoutIntervalMs, std::move(clock))
{
}

void EditorTimer::tick(InstanceServices& services, const MainWindow& window, const std::shared_ptr<EditorLink>& link)
{
    std::set<std::string> failing;
    const auto guarded = [&failing](auto&& step)
    {
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            failing.insert(e.what());
        }
    };
    guarded([&] { followChanges(services, *link); });
    guarded([&] { countUsage(services, window); });
    guarded([&] { checkForcedLogout(services, window, link); });
    guarded([&] { pushReadings(services, window, *link); });

    // Thirty ticks a second: the user sees a lasting failure once, the log
    // keeps every occurrence.
    for (const std::string& text : failing)
    {
        LOG_ERROR("Exception in timerCallback: " << text);
        if (!failingBefore.contains(text))
            link->showError(text);
    }
    // Replaced, not added to: a text that is absent for one tick is forgotten, and shown again if
    // it returns.
    failingBefore = std::move(failing);
}

void EditorTimer::followChanges(InstanceServices& services, EditorLink& link)
{
    const std::int32_t tick = services.globalServices->tickCount.load();
    // Cleared at every tick, whether or not the services moved too.
    const bool dirty = services.dirty.exchange(false);
    if (tick != services.seenTickCount)
    {
        // Stores the value loaded above rather than reading the counter again, so a move in
        // between is still noticed at the next tick.
        services.seenTickCount = tick;
        link.triggerUpdate();
    }
    else if (dirty)
        link.triggerUpdate();
}

void EditorTimer::countUsage(InstanceServices& services, const MainWindow& window)
{
    if (!usageTimer.shouldRun())
        return;
    try
    {
        signalFlow::SlotMap slots;
        {
            signalFlow::SignalFlow& flow = *services.signalFlow;
            // Held only while the slots are copied; the collecting and the database calls below
            // run without the state lock.
            std::lock_guard lock(flow.stateLock);
            slots = flow.state.graph.slots;
        }
        std::vector<qdx::core::UUID> revisions;
        for (const auto& revision : revisionsInUse(slots))
            revisions.push_back(revision);
        if (window.presetInfo.has_value())
            revisions.push_back(window.presetInfo->revisionId);
        LocalDatabase& database = *services.globalServices->localDatabase;
        for (const auto& revision : revisions)
            database.addToAnalyticsCounter({revision, "usageTime", usageSeconds}); // not followed
    }
    catch (const std::exception& e)
    {
        // Analytics: a count lost is logged, never the user's business.
        LOG_WARNING("Usage time not counted: " << e.what());
    }
}

void EditorTimer::checkForcedLogout(InstanceServices& services, const MainWindow& window,
                                    const std::shared_ptr<EditorLink>& link)
{
    if (!forcedLogoutTimer.shouldRun())
        return;
    // As the last render showed them: the render follows the services.
    if (window.connectionStatus != backendAPI::BackendAPI::ConnectionStatus::LogoutRequired ||
        window.userStatus.state != UserManager::LoginState::LoggedIn)
        return;
    // The continuation captures only a weak link, neither this timer nor the services, so it may
    // finish after the editor has closed.
    services.globalServices->userManager->logOut().then(
        [weakLink = std::weak_ptr<EditorLink>(link)]
        {
            LOG_INFO("Forced logout");
            if (auto shared = weakLink.lock())
                shared->triggerUpdate();
        });
}

void EditorTimer::pushReadings(InstanceServices& services, const MainWindow& window, EditorLink& link)
{
    deliverReadings(services.signalFlow->getMeterAndTunerValues(), window, link);
}

void EditorTimer::deliverReadings(const signalFlow::MeterAndTunerValues& values, const MainWindow& window,
                                  EditorLink& link)
{
    // Stops at the shorter side: with firstReading 4, three states and six readings, states 0 and
    // 1 get readings 4 and 5, and state 2 gets nothing.
    const auto pushAll = [&values](const MainWindow::MeterStates& states, std::size_t firstReading)
    {
        for (std::size_t i = 0; i < states.size() && firstReading + i < values.meters.size(); ++i)
            push(states[i], values.meters[firstReading + i]);
    };
    pushAll(window.inputMeters, signalFlow::hostInputMeters);
    pushAll(window.outputMeters, signalFlow::hostOutputMeters);
    pushAll(window.extraMeters1, signalFlow::inputPairMeters);
    pushAll(window.extraMeters2, signalFlow::outputPairMeters);
    push(window.tuner, values.tuner);
    // The tuner display shows whether it hears anything.
    if (values.tuner.signalPresent != tunerHeardSignal)
    {
        // Remembered so that only a change asks for a render: after false, the readings true,
        // true, false trigger twice.
        tunerHeardSignal = values.tuner.signalPresent;
        link.triggerUpdate();
    }
}

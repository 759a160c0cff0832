#pragma once

// The main window: the root of the whole user interface, a composite whose
// props are a snapshot of every service the interface shows plus the few
// things only the editor knows. The editor refreshes the service parts at
// every render and hands the root a MainWindow description; the root renders
// the window again only when that description differs from the last one.
//
// Equality is member by member, in declaration order. It is cheap for an
// unchanged snapshot because the large parts (the library tree, the slot map
// and routing, the job views) are persistent structures, which compare by
// storage identity before their elements, and the meter and tuner states are
// shared pointers, which compare by identity only.

#include "core/meterReadings.h"
#include "core/uuid.h"
#include "dsp/params.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureParameters.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/library/libraryPath.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlowState.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"

#include <memory>
#include <optional>
#include <vector>

struct MainWindow
{
    using MeterStates = std::vector<std::shared_ptr<TriggerState<signalFlow::MeterState>>>;
    using TunerState = std::shared_ptr<TriggerState<signalFlow::TunerValues>>;

    // The window's own state, kept by its composite across renders.
    struct State
    {
        bool libraryExpanded = false; // the library browser fills the window
        bool ampExpanded = true;      // the amplifier panel is shown expanded
        qdx::core::UUID selectedSlotId;
        qdx::core::UUID previousSelectedSlotId;
        qdx::core::UUID selectedAmpSlotId; // the amplifier slot the amplifier panel shows

        friend bool operator==(const State&, const State&) = default;
    };

    // Key none and a layout that fills the window: the editor never changes them.
    ComponentKey key;
    LayoutProps layout;

    // Refreshed from the services at every render.
    Library::ServiceState libraryState;
    signalFlow::SignalFlowState signalFlowState;
    // The editor's meter and tuner event sources, set once when it opens.
    MeterStates inputMeters;  // one per input channel
    MeterStates outputMeters; // one per output channel
    MeterStates extraMeters1; // the signal flow's two further pairs of readings
    MeterStates extraMeters2;
    TunerState tuner;
    CaptureQueueManager::JobViews captureJobs; // refreshed at every render
    // Written by the overlay actions; kept between renders.
    std::optional<CDesc> overlay;
    Action<> overlayAction; // the action kept with the overlay; empty without one
    // Refreshed at every render from the undo history.
    bool canUndo = false;
    bool canRedo = false;
    bool paramGesture = false; // a parameter gesture is open (no undo snapshots meanwhile)
    bool isStandalone = false; // draws its own window buttons only in the standalone program
    UserManager::Status userStatus; // refreshed at every render
    std::optional<CaptureParameters> auditionParameters; // the capture job last opened for audition
    std::optional<PresetInfo> presetInfo;                // refreshed; empty when no preset is loaded
    LibraryPath libraryRootPath;                         // the library browser's folder; empty: the root
    // The backend connection as the user sees it (connectionStatus.h);
    // refreshed at every render.
    backendAPI::BackendAPI::ConnectionStatus connectionStatus = backendAPI::BackendAPI::ConnectionStatus::NotChecked;

    CDesc render(RenderContext<State>& context) const;

    friend bool operator==(const MainWindow&, const MainWindow&) = default;
};

// The descriptor the last commit recorded for a block instance (its category,
// such as "amp" or "namModel", decides how the window shows the block), or
// the empty descriptor for an instance no commit has seen yet. Never fails.
const dsp::BlockDescriptor& blockDescriptorOf(const signalFlow::SignalFlowState& state,
                                              const qdx::core::UUID& instanceId);

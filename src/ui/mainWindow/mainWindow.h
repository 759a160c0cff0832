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
#include "services/backend/libraryRecords.h"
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

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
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

        static State withLibraryExpanded(const State& state, const bool& expanded);
        static State withAmpExpanded(const State& state, const bool& expanded);
        static State withSelectedSlotId(const State& state, const qdx::core::UUID& id);
        static State withPreviousSelectedSlotId(const State& state, const qdx::core::UUID& id);
        static State withSelectedAmpSlotId(const State& state, const qdx::core::UUID& id);

        friend bool operator==(const State&, const State&) = default;
    };

    // The state's part of the saved UI state: the five fields, each required
    // when read back ("Missing field: <key>"; a wrong type gives the JSON
    // library's type error). Identifiers are written as text, nil included.
    static std::optional<nlohmann::json> saveState(const State& state);
    static void loadState(State& live, const nlohmann::json& saved);

    // What one render of the logged-in window derives from the props and
    // the state, handed to the functions that build its parts.
    struct Derived;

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
    // The "normal" or "capture" stack of the content area.
    CDesc renderContent(const Derived& derived) const;
    // The panels of the normal screen and their backgrounds, appended in
    // front-to-back order.
    void renderPanels(const Derived& derived, std::vector<CDesc>& children) const;
    // The modal layer above the window, when an overlay is set.
    void renderOverlayLayer(std::vector<CDesc>& children) const;
    // The top bar, keyed "toolbar": logo, version, drag handle and (in the
    // standalone program) window buttons; the full row adds, in front of the
    // flexible spacer, the `leading` nodes (the menu and its separator).
    CDesc renderToolbar(std::vector<CDesc> leading, const LayoutProps& spacer) const;
    // The flexible spacer's layout: it takes the row's spare width.
    static LayoutProps flexibleSpacer();
    // The logged-in window's top bar: plain while an overlay is shown.
    void renderTopBar(const State& state, std::vector<CDesc>& children) const;
    // The preset bar: in capture mode only the way out of it; otherwise the
    // capture mode switch, the "Save..." menu, "Undo" and "Redo", with
    // separators between them.
    void renderPresetBar(std::vector<CDesc>& nodes) const;
    // The separator and the three window buttons, in the standalone program only.
    void renderWindowButtons(std::vector<CDesc>& nodes) const;

    friend bool operator==(const MainWindow&, const MainWindow&) = default;
};

// The block categories the amplifier panel shows: "amp", "ampCapture",
// "ampCabCapture" and "namModel", exactly (case matters).
bool isAmpBlockType(const std::string& category);

using SlotInstanceMap = qdx::core::PersistentMap<qdx::core::UUID, qdx::core::UUID>;
using AmpSlotList = qdx::core::PersistentVector<qdx::core::UUID>;

// Every slot of the slot map to its block instance's id. The routing is an
// argument only so that the memo follows the same inputs as the list below.
SlotInstanceMap memoSlotIdToInstanceIdMap(const signalFlow::SlotMap& slots,
                                          const signalFlow::Routing& routing);
// The slots whose block is an amplifier, in routing order: a parallel section
// as its split, its upper branch, its lower branch, then its join.
AmpSlotList memoOrderedAmpSlotList(const signalFlow::Routing& routing, const SlotInstanceMap& instances,
                                   const signalFlow::BlockDescriptorMap& descriptors);

// How often each memo above has computed, for tests of the window's memos.
struct MainWindowMemoRuns
{
    int slotIdToInstanceIdMap = 0;
    int orderedAmpSlotList = 0;
};
MainWindowMemoRuns& mainWindowMemoRuns();

// What the capture workflow's approval dispatches: job id, name, metadata.
Action<qdx::core::UUID, std::string, std::optional<LibraryItemRevision::Metadata>> approveCaptureAction();

// The descriptor the last commit recorded for a block instance (its category,
// such as "amp" or "namModel", decides how the window shows the block), or
// the empty descriptor for an instance no commit has seen yet. Never fails.
const dsp::BlockDescriptor& blockDescriptorOf(const signalFlow::SignalFlowState& state,
                                              const qdx::core::UUID& instanceId);

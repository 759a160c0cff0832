#pragma once

// The chain view: one chain drawn left to right as the input block, the
// entries of the routing (blocks, and parallel entries whose two branches run
// between a split and a join junction, nested to any depth) and the output
// block, with drop targets between and around the blocks. Dropping a library
// item on a target inserts a block there, dropping a block of the view moves
// it there; dropping on a block loads the item into it or swaps the blocks.
//
// The view changes nothing itself: every intention leaves as an application
// action record or through the actions the main window hands in (the
// selection is the main window's). Its own state is the block being dragged
// and the open block menu.

#include "core/meterReadings.h"
#include "core/uuid.h"
#include "services/signalFlow/signalFlowState.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/popupDialog.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"

#include <memory>
#include <optional>
#include <vector>

namespace ui
{

using MeterStates = std::vector<std::shared_ptr<TriggerState<signalFlow::MeterState>>>;

struct SignalFlow
{
    ComponentKey key;
    LayoutProps layout;
    signalFlow::Graph graph; // the slot map and the routing
    signalFlow::Slot inputSlot;
    signalFlow::Slot outputSlot;
    signalFlow::Slot tunerSlot;
    signalFlow::BlockDescriptorMap blockDescriptors; // by block instance id
    bool inputMuted = false;
    bool recording = false; // the output recorder runs
    qdx::core::UUID selectedBlockId;
    qdx::core::UUID ampPanelBlockId; // the block the amp panel shows
    Action<qdx::core::UUID> selectBlock;
    Action<> selectPreviousBlock;
    Action<> afterBrowse; // after the block menu's browse entry
    MeterStates inputMeters;
    MeterStates outputMeters;
    MeterStates inputBlockMeters;  // the input block's two channels
    MeterStates outputBlockMeters; // the output block's two channels

    // Nothing compares two of them: no equality.
    struct State
    {
        qdx::core::UUID dragged; // slot id of the block of this view being dragged; nil for none
        std::optional<declarative::Popup> popup; // the open block menu

        static State setDragged(const State& state, const qdx::core::UUID& dragged);
        static State setPopup(const State& state, const std::optional<declarative::Popup>& popup);
    };

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const SignalFlow&, const SignalFlow&) = default;
};

} // namespace ui

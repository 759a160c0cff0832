#pragma once

// The routing view, the amplifier panel and the parameters panel as the main
// window hosts them: their props and states are final; each screen is a
// placeholder naming the slot it shows until the screens themselves are
// built.

#include "core/meterReadings.h"
#include "core/uuid.h"
#include "services/signalFlow/signalFlowState.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"

#include <memory>
#include <optional>
#include <variant>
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
    signalFlow::BlockDescriptorMap blockDescriptors;
    bool inputMuted = false;
    bool recordingOutput = false;
    qdx::core::UUID selectedSlotId;
    qdx::core::UUID shownAmpSlotId;
    Action<qdx::core::UUID> onSelectBlock;
    Action<> onSelectPrevious;
    Action<> onClearSearchMode;
    MeterStates inputMeters;
    MeterStates outputMeters;
    MeterStates extraMeters1;
    MeterStates extraMeters2;

    // Not comparable: nothing compares two of them.
    struct State
    {
        qdx::core::UUID selectedBlockId;
        std::optional<CDesc> openPopup;
    };

    // Clicks the placeholder took, for tests that must know whether a click
    // reached the routing view.
    static int placeholderClicks;

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const SignalFlow&, const SignalFlow&) = default;
};

} // namespace ui

struct AmpPanel
{
    ComponentKey key;
    LayoutProps layout;
    qdx::core::UUID slotId;
    signalFlow::GraphSlot slot;
    signalFlow::BlockInstance instance;
    Action<> onSelect; // selects this slot and leaves the library's search

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const AmpPanel&, const AmpPanel&) = default;
};

struct Parameters
{
    ComponentKey key;
    LayoutProps layout;
    qdx::core::UUID slotId;
    // A slot of the slot map, or one of the system slots (Input, Output, Tuner).
    std::variant<signalFlow::GraphSlot, signalFlow::Slot> slot;
    bool systemSlot = false;
    signalFlow::BlockInstance instance;
    std::shared_ptr<TriggerState<signalFlow::TunerValues>> tuner;
    bool flag = false;
    Action<> onClearSearchMode;

    CDesc render(RenderContext<void>& context) const;
    friend bool operator==(const Parameters&, const Parameters&) = default;
};

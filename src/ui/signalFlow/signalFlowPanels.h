#pragma once

// The amplifier panel and the parameters panel as the main window hosts
// them: their props are final; each is a placeholder naming the slot it shows
// until the panels themselves are built. The chain view is ui::SignalFlow.

#include "core/meterReadings.h"
#include "core/uuid.h"
#include "services/signalFlow/signalFlowState.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"
#include "ui/signalFlow/signalFlow.h"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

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

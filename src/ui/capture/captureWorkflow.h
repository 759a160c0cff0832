#pragma once

// The capture workflow as the main window hosts it in capture mode: its
// props, its local state and that state's saved form are final; its screen
// is a placeholder naming the page it shows until the workflow is built.

#include "core/meterReadings.h"
#include "core/persistent.h"
#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/captureManager/captureParameters.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/signalFlow/signalFlowState.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class CaptureWorkflowPage : std::int32_t
{
    Setup = 0,
    Check = 1,
    Info = 2,
    Acquire = 3,
    Process = 4,
    Audition = 5,
};

struct CaptureWorkflow
{
    using MeterStates = std::vector<std::shared_ptr<TriggerState<signalFlow::MeterState>>>;

    ComponentKey key;
    LayoutProps layout;
    signalFlow::CaptureState capture;
    CaptureQueueManager::JobViews jobs;
    MeterStates inputMeters;
    MeterStates outputMeters;
    qdx::core::PersistentVector<std::string> inputChannelNames;
    qdx::core::PersistentVector<std::string> outputChannelNames;
    std::optional<CaptureParameters> auditionParameters; // prefill the review before saving
    // Approves a finished job: job id, name, metadata.
    Action<qdx::core::UUID, std::string, std::optional<LibraryItemRevision::Metadata>> onApprove;

    struct State
    {
        CaptureWorkflowPage page = CaptureWorkflowPage::Setup;         // shown
        CaptureWorkflowPage workflowPage = CaptureWorkflowPage::Setup; // reached
        qdx::core::UUID selectedCaptureID;
        CaptureParameters::Type captureType = CaptureParameters::Type::Amp;
        CaptureMetadata captureMetadata;

        friend bool operator==(const State&, const State&) = default;
    };

    // {"page", "workflowPage", "selectedCaptureID", "captureType", "captureMetadata"}.
    static std::optional<nlohmann::json> saveState(const State& state);
    // Reads every key into a fresh state first; only a complete read reaches
    // the live state.
    static void loadState(State& live, const nlohmann::json& saved);

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const CaptureWorkflow&, const CaptureWorkflow&) = default;
};

void to_json(nlohmann::json& j, const CaptureWorkflow::State& state);
void from_json(const nlohmann::json& j, CaptureWorkflow::State& state);

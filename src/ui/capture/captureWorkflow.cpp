/*
 * Turns the capture workflow's local state into JSON and back, and draws the frame that names the
 * current page. Saving passes through to_json and loading through from_json, so the two must agree
 * on the same five keys. Both the page name lookup and the loading of page numbers rely on one
 * upper bound.
 */
#include "ui/capture/captureWorkflow.h"

#include "ui/mainWindow/placeholderFrame.h"
#include "ui/mainWindow/savedStateFields.h"

#include <nlohmann/json.hpp>

namespace
{
// Must stay the enum's highest value: pageName uses it as its index limit and from_json passes it
// along for both page fields.
constexpr std::int32_t lastPage = static_cast<std::int32_t>(CaptureWorkflowPage::Audition);

const char* pageName(CaptureWorkflowPage page)
{
    // Ordered by enum value, so Acquire (3) picks names[3]. A page added to the enum needs its
    // entry here too.
    static const char* const names[] = {"Setup", "Check", "Info", "Acquire", "Process", "Audition"};
    const auto index = static_cast<std::int32_t>(page);
    return index >= 0 && index <= lastPage ? names[index] : "Setup";
}
} // namespace

void to_json(nlohmann::json& j, const CaptureWorkflow::State& state)
{
    j = nlohmann::json::object();
    j["page"] = static_cast<std::int32_t>(state.page);
    j["workflowPage"] = static_cast<std::int32_t>(state.workflowPage);
    j["selectedCaptureID"] = state.selectedCaptureID;
    j["captureType"] = state.captureType;
    j["captureMetadata"] = state.captureMetadata;
}

void from_json(const nlohmann::json& j, CaptureWorkflow::State& state)
{
    state.page = static_cast<CaptureWorkflowPage>(ui::enumNumber(ui::requiredField(j, "page"), lastPage));
    state.workflowPage =
        static_cast<CaptureWorkflowPage>(ui::enumNumber(ui::requiredField(j, "workflowPage"), lastPage));
    ui::requiredField(j, "selectedCaptureID").get_to(state.selectedCaptureID);
    ui::requiredField(j, "captureType").get_to(state.captureType);
    ui::requiredField(j, "captureMetadata").get_to(state.captureMetadata);
}

std::optional<nlohmann::json> CaptureWorkflow::saveState(const State& state)
{
    // The json constructor finds to_json above through argument-dependent lookup; the returned
    // optional always holds a value.
    return nlohmann::json(state);
}

void CaptureWorkflow::loadState(State& live, const nlohmann::json& saved)
{
    State read;
    from_json(saved, read);
    live = std::move(read);
}

CDesc CaptureWorkflow::render(RenderContext<State>& context) const
{
    return ui::placeholderFrame("Capture", std::string("page ") + pageName(context.state.page));
}

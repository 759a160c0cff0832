#pragma once

// The capture workflow's actions: the capture screens never touch the signal
// flow or the capture queue themselves. The settings and measuring kinds
// forward the user's choice to the instance's signal flow and commit; the
// job kinds go to the process's capture queue. StartCapture measures,
// packages the answer and queues a job; AuditionCapture loads a trained
// model into the capture screen's amplifier block.

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "ui/appActions/appActions.h"

#include <string>

namespace actions
{

// The signal the capture plays; its version travels with every new capture.
inline constexpr const char* captureInputSignalVersion = "v0_4";
// Relative to the resources folder.
inline constexpr const char* captureCheckSignal = "audio/captureCheck_v0.wav";
inline constexpr const char* captureSampleLoop = "audio/captureSample1.wav";
std::string captureTestSignal(); // "audio/captureInput_<version>.wav"

// The parameters of a new capture: the record's type, scales and metadata,
// the metadata's program version and audio device this program's own.
CaptureParameters newCaptureParameters(const appActions::StartCapture& record);

// Settings: each reaches the signal flow, then commits.
template <> struct Branch<appActions::SetCaptureMode>
{
    static void run(ActionContext& context, const appActions::SetCaptureMode& record);
};
// Rebuilds the capture graph for the new channels.
template <> struct Branch<appActions::SetCaptureRouting>
{
    static void run(ActionContext& context, const appActions::SetCaptureRouting& record);
};
template <> struct Branch<appActions::SetCaptureParameter>
{
    static void run(ActionContext& context, const appActions::SetCaptureParameter& record);
};
// The sample loop modes play the program's sample loop.
template <> struct Branch<appActions::SetCaptureMonitorMode>
{
    static void run(ActionContext& context, const appActions::SetCaptureMonitorMode& record);
};
// A level the signal flow refuses (not above 0, not finite) changes nothing
// and is shown.
template <> struct Branch<appActions::CalibrateCaptureOutput>
{
    static void run(ActionContext& context, const appActions::CalibrateCaptureOutput& record);
};
template <> struct Branch<appActions::CalibrateInstrumentInput>
{
    static void run(ActionContext& context, const appActions::CalibrateInstrumentInput& record);
};
template <> struct Branch<appActions::CalibrateCaptureInput>
{
    static void run(ActionContext& context, const appActions::CalibrateCaptureInput& record);
};

// Measuring. The check's outcome is the signal flow's state, which the
// capture screen shows; its future is not followed (a refusal such as a
// wrong sample rate only reaches the log).
template <> struct Branch<appActions::StartCapturePreCheck>
{
    static void run(ActionContext& context, const appActions::StartCapturePreCheck& record);
};
// Measures, packages the recording with the parameters into the blob store
// and queues a job for the user logged in. Done once the job is queued.
template <> struct Branch<appActions::StartCapture>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::StartCapture& record);
};
template <> struct Branch<appActions::CancelCaptureOperation>
{
    static void run(ActionContext& context, const appActions::CancelCaptureOperation& record);
};

// The second half of an audition, once its result is being fetched: on the
// message thread, applies the result unless a later ticket was drawn.
future::detail::Future<void> auditionWhenFetched(ActionContext& context, LatestRequest::Ticket ticket,
                                                 future::detail::Future<CaptureOutputData> fetched);

// Jobs. The queue reports its own failures of these.
// Fetches the trained result; on the message thread sets the audition
// parameters and the audition amplifier's model. Of several auditions asked
// for before their results arrive, only the last one's is applied.
template <> struct Branch<appActions::AuditionCapture>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::AuditionCapture& record);
};
template <> struct Branch<appActions::CancelCaptureProcessing>
{
    static void run(ActionContext& context, const appActions::CancelCaptureProcessing& record);
};
template <> struct Branch<appActions::RestartCaptureProcessing>
{
    static void run(ActionContext& context, const appActions::RestartCaptureProcessing& record);
};
// Hides the job and records the event "captureRejected" with the data
// {"id":"<job>","reason":"<text>"}.
template <> struct Branch<appActions::RejectCapture>
{
    static void run(ActionContext& context, const appActions::RejectCapture& record);
};

} // namespace actions

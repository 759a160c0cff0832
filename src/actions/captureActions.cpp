/*
 * Carries the capture screens' choices to the instance's signal flow and the process's capture
 * queue. Branches that act on the flow call it first and commit afterwards, because the commit
 * passes on the working state that the call changed. Starting a capture chains recording,
 * packaging and queueing, and the chain holds copies and shared services instead of the context.
 * Auditioning fetches a job's result off the message thread, then returns to that thread to apply
 * it if its ticket is still the latest. Cancelling, restarting or rejecting a job leaves the flow
 * alone.
 */
#include "actions/captureActions.h"

#include "core/logging.h"
#include "core/programVersion.h"
#include "core/uuid.h"
#include "services/account/analytics.h"
#include "services/account/userManager.h"
#include "services/captureManager/capturePackage.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"
#include "standalone/standaloneHost.h"
#include "ui/mainWindow/mainWindow.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

namespace actions
{
namespace
{
std::string resourcePath(const std::string& relative)
{
    return (getResourcesDirectory() / relative).string();
}


// " ... <key>: <value>", the value in the default format (six significant
// digits); a line of its own, without level or source.
void logScale(const char* key, const std::optional<float>& volts)
{
    // A fresh stream for each call keeps the default formatting: 0.123456789 is written as
    // 0.123457.
    std::ostringstream line;
    line << " ... " << key << ": ";
    if (volts)
        line << *volts;
    else
        line << "(not set)";
    qdx::core::logMessage(line.str().c_str());
}

// Wall-clock milliseconds since the Unix epoch, so the values stay comparable between runs of the
// program, which a steady clock would not give.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

// Built from the same constant that newCaptureParameters stores, so the file played and the
// version recorded change together. With "v0_4" the result is "audio/captureInput_v0_4.wav".
std::string captureTestSignal()
{
    return std::string("audio/captureInput_") + captureInputSignalVersion + ".wav";
}

CaptureParameters newCaptureParameters(const appActions::StartCapture& record)
{
    CaptureParameters parameters;
    parameters.schemaVersion = 1;
    parameters.type = record.config.type;
    parameters.inputSignalVersion = captureInputSignalVersion;
    parameters.inputScaleVolts = record.config.inputScaleVolts;
    parameters.outputScaleVolts = record.config.outputScaleVolts;
    parameters.metadata = record.metadata;
    // These two fields must be set after the whole metadata is copied from the record; set
    // earlier, they would be overwritten by whatever the record holds.
    parameters.metadata.appVersion = qdx::core::programVersion;
    parameters.metadata.audioDeviceName = standalone::getAudioDeviceName();
    parameters.lossMode = "hybrid";
    return parameters;
}

void Branch<appActions::SetCaptureMode>::run(ActionContext& context, const appActions::SetCaptureMode& record)
{
    context.flow().setCaptureMode(record.enabled);
    context.commitFlow();
}

void Branch<appActions::SetCaptureRouting>::run(ActionContext& context, const appActions::SetCaptureRouting& record)
{
    signalFlow::SignalFlow& flow = context.flow();
    {
        // The lock covers only the write of the routing and is released at the end of this block,
        // before the commit.
        std::lock_guard lock(flow.stateLock);
        flow.state.capture.routing = record.routing;
    }
    // Set before the commit, so that the commit finds the structure marked as changed and rebuilds
    // the graph for the new channels.
    flow.structureDirty = true;
    context.commitFlow();
}

void Branch<appActions::SetCaptureParameter>::run(ActionContext& context,
                                                  const appActions::SetCaptureParameter& record)
{
    context.flow().setCaptureParameter(record.id, record.value);
    context.commitFlow();
}

void Branch<appActions::SetCaptureMonitorMode>::run(ActionContext& context,
                                                    const appActions::SetCaptureMonitorMode& record)
{
    using Monitor = signalFlow::CaptureMode::Monitor;
    // Only the two loop modes need a file, so only they are given the sample loop's full path in
    // the resources folder.
    const bool loops = record.mode == Monitor::SampleLoop || record.mode == Monitor::SampleLoopThroughCapture;
    context.flow().setCaptureMonitorMode(record.mode, loops ? resourcePath(captureSampleLoop) : std::string());
    context.commitFlow();
}

void Branch<appActions::CalibrateCaptureOutput>::run(ActionContext& context,
                                                     const appActions::CalibrateCaptureOutput& record)
{
    // If the flow throws over the level, the commit below is skipped and the exception leaves
    // through the dispatcher.
    context.flow().calibrateCaptureOutput(record.measuredLevel);
    context.commitFlow();
}

void Branch<appActions::CalibrateInstrumentInput>::run(ActionContext& context,
                                                       const appActions::CalibrateInstrumentInput&)
{
    context.flow().calibrateInstrumentInput();
    context.commitFlow();
}

void Branch<appActions::CalibrateCaptureInput>::run(ActionContext& context, const appActions::CalibrateCaptureInput&)
{
    context.flow().calibrateCaptureInput();
    context.commitFlow();
}

void Branch<appActions::StartCapturePreCheck>::run(ActionContext& context, const appActions::StartCapturePreCheck&)
{
    // Released unobserved: the check's outcome is in the signal flow's state.
    (void)context.flow().startCaptureCheck(LocalDataRef{resourcePath(captureCheckSignal)});
    context.commitFlow();
}

future::detail::Future<void> Branch<appActions::StartCapture>::run(ActionContext& context,
                                                                   const appActions::StartCapture& record)
{
    const LocalDataRef signal{resourcePath(captureTestSignal())};
    LOG_INFO("Starting capture process with input signal version " << captureInputSignalVersion);
    logScale("inputScaleVolts", record.config.inputScaleVolts);
    logScale("outputScaleVolts", record.config.outputScaleVolts);
    // Filled in before the recording starts, so the audio device named is the one in use at this
    // moment, even if the user changes it while the capture runs.
    CaptureParameters parameters = newCaptureParameters(record);

    // Only starts the recording; the future delivers the answer later. The commit follows at once,
    // on the message thread, and does not wait for that future.
    future::detail::Future<LocalDataTempRef> recording = context.flow().startCapture(signal);
    context.commitFlow();

    // Taken here because the continuations may run after the editor has closed, when the context
    // is gone. The shared pointers keep the services and the generator alive until the chain is
    // done.
    std::shared_ptr<GlobalServices> services = context.services();
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers = context.identifiers();
    // Both continuations hold a copy of the same parameters, so the package and the job describe
    // the capture identically. The record itself is only a reference and is not captured.
    return recording
        .then([services, parameters](LocalDataTempRef answer)
              { return createCaptureUpload(*services->blobStore, answer, parameters); })
        .then(
            [services, identifiers, parameters](Blob package)
            {
                // Runs once the package exists, since its content hash becomes the job's input.
                // The user and the creation time are read now, not when the capture began, so they
                // belong to the moment of queueing. If recording or packaging fails, no job is
                // added and the failure reaches the dispatcher's report.
                CaptureInputData job;
                job.userId = services->userManager->getCurrentUserId();
                job.jobId = identifiers->generate();
                job.inputBlobHash = package.contentHash;
                job.createdAt = nowMs();
                job.parameters = parameters;
                services->captureQueueManager->add(job);
            });
}

void Branch<appActions::CancelCaptureOperation>::run(ActionContext& context, const appActions::CancelCaptureOperation&)
{
    context.flow().cancelCaptureOperation();
    context.commitFlow();
}

// The returned future settles once the work has been posted, not once the result has been applied.
// A failed fetch therefore reaches the chain's failure report, while an exception in the posted
// work does not. If the editor has closed by then, the link drops the work and nothing is applied.
future::detail::Future<void> auditionWhenFetched(ActionContext& context, LatestRequest::Ticket ticket,
                                                 future::detail::Future<CaptureOutputData> fetched)
{
    std::shared_ptr<EditorLink> link = context.link();
    // Used only in the work posted to the message thread, which runs only
    // while the editor, and with it the context, lives.
    ActionContext* editor = &context;
    return fetched.then(
        [link, editor, ticket](CaptureOutputData output)
        {
            link->post(
                [editor, ticket, output = std::move(output)]
                {
                    // Checked inside the posted work because another audition may be drawn while
                    // this one waits in the queue. For example, when A and then B are asked for
                    // and B's result arrives first, B is applied, and A's older ticket makes it
                    // return here without touching the window or the flow.
                    if (!editor->auditions().isLatest(ticket))
                        return; // a later audition was asked for: its result is the one to show
                    editor->mainWindow().auditionParameters = output.parameters;
                    // The model is passed as a reference to the output blob's hash, not as the
                    // model's data.
                    editor->flow().setCaptureParameter("ampSelect",
                                                        dsp::ParamValue(dsp::BlobReference{output.outputBlobHash, {}}));
                    editor->commitFlow();
                });
        });
}

future::detail::Future<void> Branch<appActions::AuditionCapture>::run(ActionContext& context,
                                                                      const appActions::AuditionCapture& record)
{
    // Drawn before the fetch begins, so tickets follow the order in which the user asked and not
    // the order in which results arrive. Drawing it also outdates the auditions still being
    // fetched.
    const LatestRequest::Ticket ticket = context.auditions().draw();
    return auditionWhenFetched(context, ticket, context.services()->captureQueueManager->fetchOutputData(record.job));
}

void Branch<appActions::CancelCaptureProcessing>::run(ActionContext& context,
                                                      const appActions::CancelCaptureProcessing& record)
{
    context.services()->captureQueueManager->cancel(record.job);
}

void Branch<appActions::RestartCaptureProcessing>::run(ActionContext& context,
                                                       const appActions::RestartCaptureProcessing& record)
{
    context.services()->captureQueueManager->restart(record.job);
}

void Branch<appActions::RejectCapture>::run(ActionContext& context, const appActions::RejectCapture& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    // Comes before the event, so a rejection that throws here is not recorded as having happened.
    services->captureQueueManager->reject(record.job, record.reason);
    nlohmann::ordered_json data;
    data["id"] = record.job.toString();
    data["reason"] = record.reason;
    // An indent of -1 writes the data on one line, and ordered_json keeps "id" ahead of "reason".
    // The reason is free text: the replace handler turns invalid UTF-8 into the replacement
    // character, where the default handler would throw.
    services->analytics->recordEvent("captureRejected",
                                     data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace actions

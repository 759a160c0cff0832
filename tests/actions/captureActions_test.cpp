/*
 * Sends capture action records through a real editor's dispatcher and checks what they leave
 * behind in the signal-flow state, the local job table, the blob store and the log. A test builds
 * a CaptureHost, dispatches a record, lets the rig run audio blocks where an acquisition or
 * playback is involved, and pumps messages until the asynchronous part of the chain shows its
 * effect. The data folder and the environment variables are shared by the whole process, so hosts
 * live one after another, and anything that changes the resources or the host program is set up
 * before the CaptureHost. The last test measures the time packaging takes and sets no limit on it.
 */
#include "actions/captureActions.h"

#include "support/backendStandin.h"
#include "support/captureRig.h"
#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/servicesRig.h"
#include "support/testFiles.h"

#include "core/platform.h"
#include "core/programVersion.h"
#include "core/tempFiles.h"
#include "services/account/userManager.h"
#include "services/captureManager/capturePackage.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/blobStore.h"
#include "services/store/captureJob.h"
#include "services/store/localDatabase.h"
#include "ui/mainWindow/mainWindow.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace captureActions_test
{
using captureTests::CaptureRig;
using editorTest::EditorHost;
using qdx::core::UUID;
using signalFlow::CaptureStatus;
using Monitor = signalFlow::CaptureMode::Monitor;
namespace fs = std::filesystem;

// Initialised with the file's other globals, so the shared services environment is registered
// before a test here runs. Its data folder is the one DataFolderScope goes back to.
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// Declared early because CaptureHost::storeJob calls it ahead of its definition.
UUID jobId(std::uint8_t n);

// Switches the program's data folder to a test's own while it lives.
struct DataFolderScope
{
    explicit DataFolderScope(const fs::path& folder) { qdx::core::setDataFolderOverride(folder); }
    // Goes back to the environment's shared folder, not to whichever folder was set before, so two
    // of these scopes must not be nested: the end of the inner one would also end the outer one's
    // override.
    ~DataFolderScope() { qdx::core::setDataFolderOverride(servicesTest::ServicesEnvironment::dataFolder()); }
};

// An editor whose services are its own (a data folder of the test's, the
// stand-in backend, "ann" logged in), and the loopback device of the capture
// tests around its processor's signal flow.
class CaptureHost
{
public:
    // The log-in is waited for, so a test starts with the user settled; a refused one leaves
    // loggedIn as a default UUID. The rig is an optional because it needs the opened host's signal
    // flow, which is not there yet when the members are initialised. The container is kept as a
    // weak pointer so that watching it does not prolong its life.
    CaptureHost()
    {
        host.open();
        loggedIn = global().userManager->logIn("ann", "secret", "").wait().value_or(UUID());
        rig.emplace(*host.services().signalFlow);
        container = host.services().globalServices;
    }
    // The container ends once the last chain lets go of it: the next host
    // must not find it still serving this host's folder.
    ~CaptureHost()
    {
        // The order matters: the rig works on the processor's signal flow and goes first, then the
        // editor, then the processor. After that only chains still in flight can hold the
        // container, and pumping lets them finish. The check is an EXPECT because gtest's ASSERT
        // macros cannot be used in a destructor.
        rig.reset();
        host.close();
        host.processor.reset();
        EXPECT_TRUE(testSupport::pumpUntil([&] { return container.expired(); }, 10000));
    }

    GlobalServices& global() { return host.global(); }
    signalFlow::SignalFlow& flow() { return *host.services().signalFlow; }

    // Returns once the editor has rendered the result, so state set directly by the action can be
    // read straight away; work that goes on in a chain needs a pumpUntil of its own. A failed
    // ASSERT here leaves this helper, not the calling test.
    void dispatch(const ComparableAny& record)
    {
        host.editor->dispatchExternalAction(record);
        ASSERT_TRUE(host.pumpUntilRendered());
    }

    // Asks by the identifier kept at log-in, not by the session's current user, and blocks until
    // the database answers.
    std::vector<CaptureJob> jobs() { return global().localDatabase->getCaptureJobs(loggedIn).wait(); }

    // A job of ann's as the queue stores it; ready when it has an output.
    CaptureJob storeJob(std::uint8_t n, const CaptureParameters& parameters, std::optional<std::string> output,
                        backendAPI::RemoteCaptureJobState state = backendAPI::RemoteCaptureJobState::PROCESSING)
    {
        // The state is not derived from the output: a caller that passes an output hash for a
        // ready job also passes COMPLETE. No blob is written for either hash. The returned row is
        // the database's own answer, so its versionCounter can be compared with a later read.
        CaptureJob job;
        job.id = jobId(n);
        job.createdBy = job.updatedBy = loggedIn;
        job.createdAt = job.updatedAt = qdx::core::DateTime{1'000'000};
        job.parameters = captureParametersToText(parameters);
        job.inputBlobHash = std::string(64, 'a');
        job.outputBlobHash = std::move(output);
        job.state = state;
        return global().localDatabase->createOrUpdateCaptureJob(job).wait();
    }

    // The files of the capture packages in the blob store.
    std::vector<fs::path> packageFiles() const
    {
        std::vector<fs::path> files;
        const fs::path bucket = folder.path / "data" / "blobs" / "captureUpload";
        // The iterator throws on a folder that does not exist, and a host that has packaged
        // nothing may have no bucket yet. That case gives an empty list.
        if (fs::exists(bucket))
            for (const auto& entry : fs::recursive_directory_iterator(bucket))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        return files;
    }

    // Declaration order is start-up order: the backend must be running to give its origin, and the
    // origin variable and the data folder must be set before the host is constructed. Destruction
    // runs the other way, so the folder override ends before the temporary folder does.
    testSupport::BackendStandin standin;
    testSupport::BackendStandin::Account ann = standin.createAccount("ann");
    testSupport::ScopedEnvironment origin{"GRAVELUME_BACKEND_ORIGIN", standin.origin()};
    testSupport::TempFolder folder{"gravelume-capture-actions"};
    DataFolderScope data{folder.path / "data"};
    EditorHost host;
    UUID loggedIn;
    std::optional<CaptureRig> rig;
    std::weak_ptr<GlobalServices> container;
};

// Gives the same well-formed identifier for the same n, and different ones for different n, as n
// fills the last byte. The high four bits of byte 6 are the version (0x70 >> 4 is 7) and the top
// two bits of byte 8, binary 10, are the standard variant.
UUID jobId(std::uint8_t n)
{
    UUID::Bytes bytes{};
    bytes[0] = 0x01;
    bytes[6] = 0x70; // version 7
    bytes[8] = 0x80;
    bytes[15] = n;
    return UUID(bytes);
}

// Two results differ in the name alone, so comparing whole parameter objects tells which job they
// came from.
CaptureParameters parametersNamed(const std::string& name)
{
    CaptureParameters parameters;
    parameters.type = CaptureParameters::Type::Amp;
    parameters.inputSignalVersion = "v0_4";
    parameters.metadata.name = name;
    parameters.metadata.settings = {{"Gain", "7"}};
    return parameters;
}

// Reduces everything logged since the LogLines was made to the errors the user was shown. Tests
// make a new LogLines where earlier messages must not count.
std::vector<std::string> shown(testSupport::LogLines& log)
{
    return editorTest::shownErrors(log.all());
}

// Each settings kind reaches its signal-flow call and commits (the commit
// takes the structure change). A calibration level the signal flow refuses
// shows its refusal and changes nothing.
TEST(CaptureActions, EachSettingsKindReachesTheSignalFlowAndCommits)
{
    CaptureHost capture;
    signalFlow::CaptureRouting routing;
    routing.captureInputSelect = 0;
    routing.captureOutputSelect = 1;
    routing.instrumentInputSelect = 1;
    routing.monitorLeftOutputSelect = 0;
    routing.monitorRightOutputSelect = 1;
    // Pairs a record with a predicate on the capture state that holds once the record has taken
    // effect.
    struct Case
    {
        ComparableAny record;
        std::function<bool(const signalFlow::CaptureState&)> reached;
    };
    // The cases share one host and run in order: capture mode goes off and then on, and the later
    // records are dispatched with it on. The numbers 0.25 and 1.5 are exact in binary floating
    // point, so they can be compared with ==.
    const std::vector<Case> cases = {
        {ComparableAny(appActions::SetCaptureMode{false}), [](const auto& c) { return !c.captureMode; }},
        {ComparableAny(appActions::SetCaptureMode{true}), [](const auto& c) { return c.captureMode; }},
        {ComparableAny(appActions::SetCaptureRouting{routing}), [&](const auto& c) { return c.routing == routing; }},
        {ComparableAny(appActions::SetCaptureParameter{"gain", dsp::ParamValue(0.25)}),
         [](const auto& c)
         {
             // The lookup gives null for a parameter that was never set, so the null test must
             // come before the comparison.
             const dsp::ParamValue* value = c.params.find("gain");
             return value != nullptr && *value == dsp::ParamValue(0.25);
         }},
        {ComparableAny(appActions::SetCaptureMonitorMode{Monitor::CalibrationTone}),
         [](const auto& c) { return c.monitorMode == Monitor::CalibrationTone; }},
        {ComparableAny(appActions::CalibrateCaptureOutput{1.5}),
         [](const auto& c) { return c.calibration.outputReferenceMeasuredRMSVoltage == std::optional<double>(1.5); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(readableTypeName(c.record.value.type()));
        // Made anew for each case, so a message from one record cannot be charged to the next.
        testSupport::LogLines log;
        capture.dispatch(c.record);
        EXPECT_TRUE(c.reached(capture.host.signalFlowState().capture));
        EXPECT_FALSE(capture.flow().structureDirty.load()) << "committed";
        EXPECT_TRUE(shown(log).empty());
    }

    // Two different ways to be unusable: zero is caught by a range comparison, while NaN makes any
    // ordered comparison false and can slip through a test such as level <= 0.
    for (double level : {0.0, std::numeric_limits<double>::quiet_NaN()})
    {
        SCOPED_TRACE(level);
        // A copy taken before the refusal. The last case above left the measured voltage at 1.5,
        // so a refusal that cleared or overwrote the calibration would show as a difference.
        const signalFlow::CaptureState before = capture.host.signalFlowState().capture;
        testSupport::LogLines log;
        capture.dispatch(ComparableAny(appActions::CalibrateCaptureOutput{level}));
        EXPECT_EQ(shown(log).size(), 1u);
        EXPECT_EQ(capture.host.signalFlowState().capture.calibration, before.calibration);
    }
}

// The sample loop modes play the program's own loop from the build's
// resources; the other modes hand no file (nothing plays back with a silent
// instrument).
TEST(CaptureActions, TheSampleLoopModesPlayTheProgramsLoopAndTheOthersNone)
{
    // Checked first, so that a missing loop file is reported as such and not as silence in the
    // sample loop modes.
    ASSERT_TRUE(fs::is_regular_file(getResourcesDirectory() / actions::captureSampleLoop));
    CaptureHost capture;
    CaptureRig& rig = *capture.rig;
    for (Monitor mode : {Monitor::Instrument, Monitor::SampleLoop, Monitor::InstrumentThroughCapture,
                         Monitor::SampleLoopThroughCapture})
    {
        SCOPED_TRACE(int(mode));
        capture.dispatch(ComparableAny(appActions::SetCaptureMonitorMode{mode}));
        // Lets the mode change take hold before anything is measured. Clearing what was sent then
        // keeps the previous mode's sound out of this mode's peak.
        rig.run(0.2, false);
        rig.sent.clear();
        float monitorPeak = 0.0f;
        for (int b = 0; b < 20; ++b)
        {
            rig.step(true);
            // The monitor signal is read after every step and its maximum kept here, whereas the
            // sent signal gathers in the rig and is measured once after the loop.
            monitorPeak = std::max(monitorPeak, captureTests::peakOf(rig.lastMonitor));
        }
        // Takes the louder of the two paths, so the loop counts as playing whether it goes to the
        // monitor or out through the capture.
        const float peak = std::max(monitorPeak, captureTests::peakOf(rig.sent));
        // The limits lie far apart on purpose of the check: a peak of 0.001 fails in any mode,
        // being too quiet for a loop and too loud for silence.
        if (mode == Monitor::SampleLoop || mode == Monitor::SampleLoopThroughCapture)
            EXPECT_GT(peak, 0.01f);
        else
            EXPECT_LT(peak, 1e-6f);
    }
}

// A short signal in the place of the two-minute capture signal, so that an
// acquisition takes a few seconds.
struct ShortCaptureSignal
{
    // Both members exist by now, so the resources variable already points at the folder while it
    // is being filled. The audio directory has to be created first, because copy_file makes no
    // parent directories. Build this before the capture starts and keep it until the capture is
    // over.
    ShortCaptureSignal()
    {
        fs::create_directories(folder.path / "audio");
        fs::copy_file(captureTests::checkSignal, folder.path / actions::captureTestSignal());
    }
    testSupport::TempFolder folder{"gravelume-short-signal"};
    testSupport::ScopedEnvironment resources{"GRAVELUME_RESOURCES_DIR", folder.path.string()};
};

// Reads one entry of an archive as text. A missing entry, an unreadable one and an empty one all
// come back as an empty string; for parameters.json the JSON parser then throws, which fails the
// test.
std::string zipEntry(const std::string& archive, const std::string& name)
{
    juce::ZipFile zip{juce::File(archive)};
    const int index = zip.getIndexOfFileName(name);
    if (index < 0)
        return {};
    // JUCE hands ownership of the stream to the caller and may return null.
    std::unique_ptr<juce::InputStream> stream(zip.createStreamForEntry(index));
    return stream ? stream->readEntireStreamAsString().toStdString() : std::string();
}

// Uses the system clock, not the steady one, because the result is compared with a job's
// createdAt, which counts wall-clock milliseconds.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The acquisition is packaged with the parameters of the new capture and
// queued as a job of the user's: the scales as given (absent keys when
// absent), the program's version and this program's audio device whatever
// the record says.
TEST(CaptureActions, StartCaptureQueuesAJobWithThePackageAndTheNewCapturesParameters)
{
    // One way of starting a capture: the scales given, the two log lines they must produce, and
    // the device name the job must carry.
    struct Case
    {
        std::string label;
        bool standalone;
        std::optional<float> inputScale, outputScale;
        std::vector<std::string> scaleLines;
        std::string device;
    };
    // The log prints six significant digits without trailing zeros, so 1.23456789 appears as
    // 1.23457 and 10.0 as 10. The job itself must keep the unrounded floats, as the comparison of
    // parameters below requires.
    const std::vector<Case> cases = {
        {"a plug-in, no scales", false, std::nullopt, std::nullopt,
         {" ... inputScaleVolts: (not set)", " ... outputScaleVolts: (not set)"}, "Unknown"},
        {"the standalone program, both scales", true, 1.23456789f, 10.0f,
         {" ... inputScaleVolts: 1.23457", " ... outputScaleVolts: 10"}, "Fake Device"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The short signal and, where wanted, the standalone host come before the CaptureHost, so
        // they are in place when the editor starts and outlast it.
        ShortCaptureSignal signal;
        std::optional<editorTest::FakeStandaloneHost> standaloneHost;
        if (c.standalone)
            standaloneHost.emplace();
        CaptureHost capture;
        appActions::StartCapture record;
        record.config = {CaptureParameters::Type::AmpAndCab, c.inputScale, c.outputScale};
        record.metadata.name = "Plexi";
        record.metadata.description = "bright channel";
        record.metadata.settings = {{"Gain", "7"}, {"Gain", "8"}};
        record.metadata.appVersion = "0.0.1";
        // Differs from both expected device names, so a job that simply copied the record's
        // metadata would fail below.
        record.metadata.audioDeviceName = "the record's device";
        testSupport::LogLines log;
        // With the reading taken after the job has appeared, this brackets the time in which
        // createdAt must lie.
        const std::int64_t before = nowMs();
        capture.dispatch(ComparableAny(record));
        // The acquisition being complete does not mean the job exists: packaging and queueing
        // follow in the chain, so the job table is polled while messages are pumped.
        EXPECT_EQ(capture.rig->runUntilSettled(), CaptureStatus::AcquireComplete);
        ASSERT_TRUE(testSupport::pumpUntil([&] { return !capture.jobs().empty(); }, 10000));
        const std::int64_t after = nowMs();

        const std::vector<std::string> lines = log.all();
        // With a start position of 0, rfind tries only the beginning of the line, which makes this
        // a prefix test. The text after the bracket is left open.
        const auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& line)
                                        { return line.rfind("INFO: Starting capture process with input signal "
                                                            "version v0_4 (",
                                                            0) == 0; });
        ASSERT_NE(start, lines.end());
        // The start line and the two scale lines after it must all be there before the range from
        // start + 1 up to start + 3 may be formed.
        ASSERT_GE(lines.end() - start, 3);
        EXPECT_EQ(std::vector<std::string>(start + 1, start + 3), c.scaleLines);
        EXPECT_TRUE(shown(log).empty());

        const std::vector<CaptureJob> jobs = capture.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        const CaptureJob& job = jobs[0];
        EXPECT_EQ(job.state, backendAPI::RemoteCaptureJobState::QUEUED);
        EXPECT_EQ(job.createdBy, capture.loggedIn);
        EXPECT_GE(job.createdAt.milliseconds, before);
        EXPECT_LE(job.createdAt.milliseconds, after);
        // The version is in the high four bits of byte 6, the same place jobId fills with 0x70.
        EXPECT_EQ(job.id.data()[6] >> 4, 7) << "a time-ordered identifier";

        CaptureParameters expected;
        expected.type = CaptureParameters::Type::AmpAndCab;
        expected.inputSignalVersion = "v0_4";
        expected.inputScaleVolts = c.inputScale;
        expected.outputScaleVolts = c.outputScale;
        // The whole metadata is copied first and the two fields the program decides are set
        // afterwards; the other way round, the copy would overwrite them.
        expected.metadata = record.metadata;
        expected.metadata.appVersion = qdx::core::programVersion;
        expected.metadata.audioDeviceName = c.device;
        // The record sets no loss mode, yet the job must carry this one.
        expected.lossMode = "hybrid";
        EXPECT_EQ(parseCaptureParameters(job.parameters), expected);

        const auto packages = capture.packageFiles();
        ASSERT_EQ(packages.size(), 1u);
        // Fetching by the job's own hash proves that the job refers to a package that is really in
        // the store, not just that some file was written.
        const std::string archive = capture.global().blobStore->fetch(job.inputBlobHash).wait().path;
        // Looks at the raw JSON because contains() can tell a key that is absent from one that is
        // present with a null value.
        const auto parameters = nlohmann::json::parse(zipEntry(archive, "parameters.json"));
        EXPECT_EQ(parameters.contains("inputScaleVolts"), c.inputScale.has_value());
        EXPECT_EQ(parameters.contains("outputScaleVolts"), c.outputScale.has_value());
        EXPECT_EQ(parameters.at("metadata").at("appVersion"), qdx::core::programVersion);
        EXPECT_EQ(parameters.at("metadata").at("audioDeviceName"), c.device);
        // The recording is binary, so its text form means nothing; the check is just that the
        // entry exists and has content.
        EXPECT_FALSE(zipEntry(archive, "target.wav").empty());
    }
}

// A cancelled acquisition and a user logged out by the time the job is made
// end the chain with the text shown: no job (and, cancelled, no package).
TEST(CaptureActions, ACancelledAcquisitionOrALoggedOutUserQueuesNoJob)
{
    // Serves both blocks below. Each block has braces of its own so that the first host is fully
    // gone before the second one starts.
    ShortCaptureSignal signal;
    {
        CaptureHost capture;
        testSupport::LogLines log;
        capture.dispatch(ComparableAny(appActions::StartCapture{}));
        // Gets the acquisition under way so that there is something to cancel. The second run
        // gives the signal flow the audio blocks in which to act on the cancel.
        capture.rig->run(0.3);
        capture.dispatch(ComparableAny(appActions::CancelCaptureOperation{}));
        capture.rig->run(0.3);
        ASSERT_TRUE(testSupport::pumpUntil([&] { return !shown(log).empty(); }));
        EXPECT_EQ(shown(log), std::vector<std::string>{"Capture failed"});
        EXPECT_TRUE(capture.packageFiles().empty());
        EXPECT_TRUE(capture.jobs().empty());
    }
    {
        CaptureHost capture;
        const UUID user = capture.loggedIn;
        // Waited for, so the user is gone before the capture begins. The acquisition still
        // completes, since the user is needed only when the job is made.
        capture.global().userManager->logOut().wait();
        testSupport::LogLines log;
        capture.dispatch(ComparableAny(appActions::StartCapture{}));
        EXPECT_EQ(capture.rig->runUntilSettled(), CaptureStatus::AcquireComplete);
        ASSERT_TRUE(testSupport::pumpUntil([&] { return !shown(log).empty(); }, 10000));
        EXPECT_EQ(shown(log), std::vector<std::string>{"User is not logged in"});
        EXPECT_TRUE(capture.global().localDatabase->getCaptureJobs(user).wait().empty());
    }
}

// The check's outcome is the signal flow's: at 44100 Hz it fails there at
// once, whatever the record's config, and the refusal reaches only the log.
TEST(CaptureActions, APreCheckAtAWrongRateFailsInTheSignalFlowAndOnlyTheLogSaysWhy)
{
    CaptureHost capture;
    // Sets the rate before any check is asked for. The rig is not run afterwards: the dispatch
    // alone must bring the state to CheckFailed.
    capture.rig->prepare(44100.0f);
    std::optional<signalFlow::CaptureState> first;
    for (const CaptureParameters::Type type : {CaptureParameters::Type::Amp, CaptureParameters::Type::Pedal})
    {
        testSupport::LogLines log;
        capture.dispatch(ComparableAny(appActions::StartCapturePreCheck{{type, 2.0f, std::nullopt}}));
        const signalFlow::CaptureState state = capture.host.signalFlowState().capture;
        EXPECT_EQ(state.captureStatus, CaptureStatus::CheckFailed);
        EXPECT_EQ(state.failureReason, signalFlow::CaptureCheckFailure::InvalidSampleRate);
        EXPECT_TRUE(shown(log).empty());
        // The log line is polled for because it may arrive later than the state change. As the log
        // is new in each round, the second round has to produce its own line.
        EXPECT_TRUE(testSupport::pumpUntil(
            [&]
            {
                for (const auto& line : log.all())
                    if (line.find("Invalid sample rate") != std::string::npos)
                        return true;
                return false;
            }));
        // The first round has nothing to compare with and just leaves its state; the second, for
        // Pedal, must match the one for Amp in full.
        if (first)
        {
            EXPECT_EQ(state, *first) << "the config makes no difference";
        }
        first = state;
    }
}

// A job still processing shows "Capture result is not ready." and leaves the
// audition block; a ready one sets the audition parameters and gives the
// audition amplifier its model.
TEST(CaptureActions, AnAuditionLoadsAReadyResultAndLeavesTheBlockForOneThatIsNot)
{
    CaptureHost capture;
    const CaptureJob processing = capture.storeJob(1, parametersNamed("Still training"), std::nullopt);
    // A reference to this hash is what the amplifier must be given. No blob is stored under it
    // here, so the check ends at the parameter.
    const std::string model(64, 'b');
    const CaptureJob ready = capture.storeJob(2, parametersNamed("Trained"), model,
                                              backendAPI::RemoteCaptureJobState::COMPLETE);

    testSupport::LogLines log;
    capture.dispatch(ComparableAny(appActions::AuditionCapture{processing.id}));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !shown(log).empty(); }));
    EXPECT_EQ(shown(log), std::vector<std::string>{"Capture result is not ready."});
    EXPECT_FALSE(capture.host.mainWindow().auditionParameters.has_value());
    // A null lookup means that the parameter was never set, which is how an untouched audition
    // block is recognised.
    EXPECT_EQ(capture.host.signalFlowState().capture.params.find("ampSelect"), nullptr);

    capture.dispatch(ComparableAny(appActions::AuditionCapture{ready.id}));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return capture.host.mainWindow().auditionParameters.has_value(); }));
    EXPECT_EQ(*capture.host.mainWindow().auditionParameters, parametersNamed("Trained"));
    const dsp::ParamValue* amp = capture.host.signalFlowState().capture.params.find("ampSelect");
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(*amp, dsp::ParamValue(dsp::BlobReference{model, {}}));
    // The same log covers both auditions, so a count of one means that the ready job added no
    // message to the earlier refusal.
    EXPECT_EQ(shown(log).size(), 1u);
}

// Two auditions asked for before either result arrived: the later one is
// shown and played, even when the earlier one's result comes last.
TEST(CaptureActions, TheAuditionAskedForLastWinsOverASlowerEarlierResult)
{
    CaptureHost capture;
    std::map<std::string, future::detail::Promise<CaptureOutputData>> pending;
    // Replaces the handling of this record with one whose fetch stays open until the test resolves
    // its promise, so the test decides the order in which results arrive.
    capture.host.editor->getActionDispatcher()->setTestBranch<appActions::AuditionCapture>(
        [&](actions::ActionContext& context, const appActions::AuditionCapture& record)
        {
            auto [promise, fetched] = future::detail::makePromise<CaptureOutputData>();
            pending[record.job.toString()] = promise;
            // The draw is taken while the record is being handled, not when the result comes. Job
            // a therefore draws before b, and a's late result can be recognised as outdated.
            return actions::auditionWhenFetched(context, context.auditions().draw(), fetched);
        });
    const UUID a = jobId(1), b = jobId(2);
    capture.dispatch(ComparableAny(appActions::AuditionCapture{a}));
    capture.dispatch(ComparableAny(appActions::AuditionCapture{b}));
    // The later request is answered first and seen to take effect, and only then the earlier one.
    pending.at(b.toString()).resolve(CaptureOutputData{b, std::string(64, 'b'), parametersNamed("B")});
    ASSERT_TRUE(testSupport::pumpUntil([&] { return capture.host.mainWindow().auditionParameters.has_value(); }));
    pending.at(a.toString()).resolve(CaptureOutputData{a, std::string(64, 'a'), parametersNamed("A")});
    // That nothing happens cannot be waited for as a condition, so the outdated result is given a
    // fixed time in which it could do harm.
    testSupport::pumpMessages(100);
    capture.host.pumpUntilRendered(200);

    EXPECT_EQ(capture.host.mainWindow().auditionParameters->metadata.name, "B");
    EXPECT_EQ(*capture.host.signalFlowState().capture.params.find("ampSelect"),
              dsp::ParamValue(dsp::BlobReference{std::string(64, 'b'), {}}));
}

// The rejection's event data is compact JSON with exactly "id" and
// "reason", whatever the reason holds.
TEST(CaptureActions, ARejectionRecordsItsReasonAsCompactEscapedJson)
{
    CaptureHost capture;
    const CaptureJob job = capture.storeJob(3, parametersNamed("Fizzy"), std::string(64, 'c'),
                                            backendAPI::RemoteCaptureJobState::COMPLETE);
    // Holds a quote, a single backslash and a line break, which JSON must escape, and a comma,
    // which it must leave alone.
    const std::string reason = "too \"fizzy\", C:\\amp\nsecond line";
    capture.dispatch(ComparableAny(appActions::RejectCapture{job.id, reason}));
    // The chain runs on after the dispatch; the events are read once the job's row is hidden.
    ASSERT_TRUE(testSupport::pumpUntil([&] { return capture.global().localDatabase->getCaptureJob(job.id).wait()->hidden; }));

    std::vector<std::string> data;
    for (const auto& event : capture.global().localDatabase->gatherAnalytics().wait().events)
        if (event.type == "captureRejected" && event.data)
            data.push_back(*event.data);
    ASSERT_EQ(data.size(), 1u);
    const auto parsed = nlohmann::ordered_json::parse(data[0]);
    // The extra parentheses are needed because the preprocessor would take the commas inside the
    // braces for further macro arguments.
    EXPECT_EQ(parsed, (nlohmann::ordered_json{{"id", job.id.toString()}, {"reason", reason}}));
    // The ordered type keeps the keys as they stood in the text, so dumping it again gives the
    // same string only if the original had no spare white space and the same escapes.
    EXPECT_EQ(data[0], parsed.dump()) << "compact, id first";
}

// The job kinds reach the queue: a cancel marks the job, a restart of a job
// that did not fail leaves it as it was, a failed one is queued again.
TEST(CaptureActions, CancelAndRestartReachTheQueueAndARestartOnlyTakesAFailedJob)
{
    CaptureHost capture;
    // The three jobs differ in what they are meant to meet: one still processing, one in ERROR and
    // one to be cancelled.
    const CaptureJob busy = capture.storeJob(4, parametersNamed("Busy"), std::nullopt);
    const CaptureJob failed = capture.storeJob(5, parametersNamed("Failed"), std::nullopt,
                                               backendAPI::RemoteCaptureJobState::ERROR);
    const CaptureJob unwanted = capture.storeJob(6, parametersNamed("Unwanted"), std::nullopt);
    capture.dispatch(ComparableAny(appActions::RestartCaptureProcessing{busy.id}));
    capture.dispatch(ComparableAny(appActions::RestartCaptureProcessing{failed.id}));
    capture.dispatch(ComparableAny(appActions::CancelCaptureProcessing{unwanted.id}));
    // The queue runs its tasks in order: once a later one has run, so have these.
    EXPECT_THROW(capture.global().captureQueueManager->fetchOutputData(busy.id).wait(), std::runtime_error);

    const auto row = [&](const UUID& id) { return *capture.global().localDatabase->getCaptureJob(id).wait(); };
    EXPECT_EQ(row(busy.id).state, busy.state);
    // An unchanged counter shows that the row was not written again, which the state alone could
    // not tell.
    EXPECT_EQ(row(busy.id).versionCounter, busy.versionCounter);
    EXPECT_EQ(row(failed.id).state, backendAPI::RemoteCaptureJobState::QUEUED);
    EXPECT_TRUE(row(unwanted.id).cancelled);
}

} // namespace captureActions_test

namespace captureActions_test
{
// What packaging costs the message thread: a recording as long as the real
// acquisition (the capture signal itself stands in for the answer), packed
// at the archive's compression level.
TEST(CaptureActions, FigurePackagingARecordingOfTheFullAcquisition)
{
    // A plain editor is enough here: the package is made by a direct call, without a log-in, a rig
    // or an acquisition.
    EditorHost host;
    host.open();
    const fs::path signal = getResourcesDirectory() / actions::captureTestSignal();
    ASSERT_TRUE(fs::is_regular_file(signal));
    LocalDataTempRef recording(qdx::core::makeTempFilePath("capture.wav"));
    // Without this option copy_file fails if the temporary path already exists.
    fs::copy_file(signal, recording.path, fs::copy_options::overwrite_existing);
    appActions::StartCapture record;
    const CaptureParameters parameters = actions::newCaptureParameters(record);

    const auto started = std::chrono::steady_clock::now();
    // The clock stops as soon as the call returns, so the figure covers the work done on the
    // calling thread. The wait for the store comes after it and is not counted.
    future::detail::Future<Blob> stored = createCaptureUpload(*host.global().blobStore, recording, parameters);
    const auto packed = std::chrono::steady_clock::now() - started;
    const Blob blob = stored.wait();
    // Removed after the wait, so the recording stays on disk for as long as the upload may still
    // be reading it.
    recording.removeTempFile();

    EXPECT_GT(blob.sizeBytes, 0);
    // The size is printed in units of 1024 * 1024 bytes: 5242880 bytes give 5.00. The cast makes
    // the count match %lld whatever integer type the duration uses.
    std::printf("FIGURE capture-package: ms=%lld mib=%.2f\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(packed).count()),
                double(blob.sizeBytes) / (1024.0 * 1024.0));
}
} // namespace captureActions_test

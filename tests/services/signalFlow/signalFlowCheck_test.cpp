/*
 * Drives a signal flow's capture checks, acquisitions and output recordings against a simulated
 * loopback device and compares status, outcome, log and temporary files. A test starts an
 * operation, holds its outcome through watch, calls commitGraphChanges so that the audio graph
 * takes up the change, then moves time on with run, step or runUntilSettled. Outcomes settle in
 * the start call, in a later periodicUpdate, or when another start, a cancel, a prepare or the
 * flow's end cuts the operation off. A check and an acquisition exclude each other, while an
 * output recording can run beside a check that started before it. Failed operations must leave no
 * temporary file; a delivered recording is the caller's to remove.
 */
#include "support/captureRig.h"

#include "support/fullDisk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

namespace signalFlowCheckTest
{
using namespace captureTests;
namespace fs = std::filesystem;

namespace
{

constexpr std::size_t checkLength = 72000; // the check signal, 1.5 s
// One second at 48000 Hz, recorded beyond the signal so that a late return still fits: 72000 +
// 48000 = 120000 samples in all.
constexpr std::size_t margin = 48000;

bool endsWith(const std::string& text, const std::string& end)
{
    // The size test must come first: with a text shorter than the ending, the unsigned subtraction
    // would wrap and compare would throw. For "x-capture.wav" and the 12 characters of
    // "-capture.wav" the comparison starts at index 1.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

//==============================================================================
// The return's peak decides the check; a passing check logs the latency the
// loopback has. The fake device returns the send 300 samples later.
TEST(SignalFlowCheck, ALoopbackPassesAtReturnLevelsFromMinus40ToMinus6DecibelsAndLogsItsLatency)
{
    struct Case
    {
        const char* what;
        double returnDb; // -infinity: silence
        CaptureStatus status;
        CaptureCheckFailure failure;
    };
    const double silence = -std::numeric_limits<double>::infinity();
    // Both limits belong to the passing range: -6.0 and -40.0 pass, while a tenth of a decibel
    // beyond either one fails, with the reason telling which side was missed.
    const Case cases[] = {
        {"-6 dB", -6.0, CaptureStatus::ChecksPassed, CaptureCheckFailure::None},
        {"-40 dB", -40.0, CaptureStatus::ChecksPassed, CaptureCheckFailure::None},
        {"-20 dB", -20.0, CaptureStatus::ChecksPassed, CaptureCheckFailure::None},
        {"-5.9 dB", -5.9, CaptureStatus::CheckFailed, CaptureCheckFailure::TooHot},
        {"-40.1 dB", -40.1, CaptureStatus::CheckFailed, CaptureCheckFailure::TooLow},
        {"silence", silence, CaptureStatus::CheckFailed, CaptureCheckFailure::TooLow},
    };
    for (const Case& c : cases)
    {
        // Silence becomes a gain of zero; the comparison is exact because the table holds the very
        // same infinity. Other levels are turned into the gain that brings the check signal's peak
        // to that level.
        CaptureRig rig(300, c.returnDb == silence ? 0.0 : gainForReturnPeak(c.returnDb));
        rig.instrumentLevel = 0.25f;
        auto outcome = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
        // The start alone changes the state; the commit afterwards hands the changed graph to the
        // audio side, so this pair appears at each start of a check or acquisition that is meant
        // to run.
        rig.flow.commitGraphChanges(false);
        EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::Checking) << c.what;
        EXPECT_EQ(rig.temporaryFiles().size(), 1u) << c.what << ": the check's recording";

        EXPECT_EQ(rig.runUntilSettled(), c.status) << c.what;
        const CaptureState capture = rig.capture();
        EXPECT_EQ(capture.failureReason, c.failure) << c.what;
        // Progress ends at exactly 1 for a failed check too, because the level is judged on a
        // recording that ran to its end.
        EXPECT_EQ(capture.progress, 1.0f) << c.what;
        // Silence needs its own exact comparison: the difference of two infinities is NaN, which
        // lies within no tolerance, so EXPECT_NEAR would fail on equal values.
        if (c.returnDb == silence)
            EXPECT_EQ(capture.levelDb, -std::numeric_limits<float>::infinity());
        else
            EXPECT_NEAR(capture.levelDb, c.returnDb, 1e-3) << c.what;

        ASSERT_TRUE(outcome->settled) << c.what;
        const bool passed = c.status == CaptureStatus::ChecksPassed;
        EXPECT_EQ(outcome->value, passed) << c.what;
        EXPECT_EQ(outcome->error, passed ? "" : "Capture check failed") << c.what;
        // Compared with passed rather than expected true: a failed check must not log a latency.
        EXPECT_EQ(rig.logged("Estimated latency: 300 samples"), passed) << c.what;
        EXPECT_TRUE(rig.temporaryFiles().empty()) << c.what << ": the recording is removed";
        EXPECT_TRUE(rig.capture().captureMode);

        // The graph is back in the monitor mode's form: the instrument goes out.
        rig.run(0.05, false);
        // The last sample sent is compared exactly, so the instrument's 0.25 has to pass the
        // monitor path without any gain.
        EXPECT_EQ(rig.sent.back(), 0.25f) << c.what;
    }
}

// The player belongs to the running check: a monitor mode chosen meanwhile
// is kept for afterwards and does not stop it.
TEST(SignalFlowCheck, AMonitorModeSetWhileACheckRunsLeavesThePlayerToTheCheck)
{
    // -12 dB lies well inside the passing range of -40 to -6 dB, so only the change of monitor
    // mode could upset this check.
    CaptureRig rig(300, gainForReturnPeak(-12.0));
    auto check = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    rig.run(0.3);
    // Arrives 0.3 s into a signal of 1.5 s, while the check still needs the player. The commit
    // that follows must not swap the tone in yet.
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::CalibrationTone, "");
    rig.flow.commitGraphChanges(false);
    EXPECT_EQ(rig.runUntilSettled(), CaptureStatus::ChecksPassed);
    EXPECT_TRUE(check->value);
    EXPECT_EQ(rig.capture().monitorMode, CaptureMode::Monitor::CalibrationTone);
    rig.run(0.05, false);
    // Looks at the last 480 samples, 10 ms at 48000 Hz, so that the end of the check signal
    // earlier in the send cannot pass for the tone.
    EXPECT_GT(peakOf({rig.sent.end() - 480, rig.sent.end()}), 0.17f) << "the tone plays after the check";
}

TEST(SignalFlowCheck, ACheckNeedsTheHostAt48000Hz)
{
    CaptureRig rig;
    // Has never been prepared and so has no host rate at all, the other way besides a wrong rate
    // to miss 48000 Hz.
    SignalFlow unprepared(nullptr, false);
    rig.prepare(44100.0f);
    rig.flow.commitGraphChanges(false);
    for (SignalFlow* flow : {&unprepared, &rig.flow})
    {
        // The outcome is read with no commit or update in between, so the start itself has to
        // settle it.
        auto outcome = watch(flow->startCaptureCheck(LocalDataRef{checkSignal}));
        EXPECT_TRUE(outcome->settled) << "fails at once";
        EXPECT_EQ(outcome->error, "Invalid sample rate");
        EXPECT_EQ(flow->state.capture.captureStatus, CaptureStatus::CheckFailed);
        EXPECT_EQ(flow->state.capture.failureReason, CaptureCheckFailure::InvalidSampleRate);
    }
    EXPECT_TRUE(rig.temporaryFiles().empty());
}

TEST(SignalFlowCheck, CancellingFailsTheRunningOperationAndRemovesItsRecording)
{
    CaptureRig rig;
    auto check = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    // Half a second is a third of the signal, so the check is certainly still recording when the
    // mode is switched off and the cancel comes.
    rig.run(0.5);
    rig.flow.setCaptureMode(false);
    EXPECT_TRUE(rig.capture().captureMode) << "capture mode stays on while a check runs";

    rig.flow.cancelCaptureOperation();
    rig.flow.commitGraphChanges(false);
    EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::CheckCancelled);
    // The error text is the same as for a check that failed by itself; only the status tells that
    // it was cancelled.
    EXPECT_EQ(check->error, "Capture check failed");
    EXPECT_TRUE(rig.temporaryFiles().empty());

    // A cancelled check must not block what follows: the acquisition starts from the cancelled
    // status and gets its own recording.
    auto capture = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    rig.run(0.5);
    rig.flow.cancelCaptureOperation();
    EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::AcquireCancelled);
    EXPECT_EQ(capture->error, "Capture failed");
    EXPECT_TRUE(rig.temporaryFiles().empty());

    // Nothing running: nothing changes, and the updates report nothing new.
    rig.flow.cancelCaptureOperation();
    EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::AcquireCancelled);
    // The first update takes the change that is still to be reported, so its result is ignored;
    // the second one shows that nothing is left.
    rig.flow.periodicUpdate();
    EXPECT_FALSE(rig.flow.periodicUpdate());
    // The same call was ignored while the check ran; with nothing running it takes effect.
    rig.flow.setCaptureMode(false);
    EXPECT_FALSE(rig.capture().captureMode);
}

// The recording holds the signal's length plus one second, as a 24-bit mono
// WAV file at 48000 Hz; it is the return: the signal, 300 samples late, at the
// device's gain.
TEST(SignalFlowCheck, AnAcquisitionDeliversTheReturnForTheSignalAndAMarginAs24BitWav)
{
    CaptureRig rig(300, 0.5);
    auto outcome = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::Acquiring);
    EXPECT_TRUE(rig.flow.periodicUpdate()) << "true while it runs";
    EXPECT_EQ(rig.runUntilSettled(), CaptureStatus::AcquireComplete);
    EXPECT_EQ(rig.capture().progress, 1.0f);

    ASSERT_TRUE(outcome->settled && outcome->value) << outcome->error;
    // Moved out of the outcome, so that this test holds the temporary file's reference and removes
    // the file itself below.
    LocalDataTempRef recording = std::move(*outcome->value);
    EXPECT_TRUE(endsWith(recording.path, "-capture.wav")) << recording.path;
    const auto content = readWav(recording.path);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->rate, 48000.0);
    EXPECT_EQ(content->channels, 1u);
    EXPECT_EQ(content->bits, 24u);
    // 72000 samples of signal and 48000 of margin give 120000, which is 2.5 s. The length is
    // asserted because the comparison below walks over it.
    ASSERT_EQ(content->samples.size(), checkLength + margin);

    const auto signal = readWav(checkSignal);
    ASSERT_TRUE(signal);
    float worst = 0.0f;
    for (std::size_t t = 0; t < content->samples.size(); ++t)
    {
        // The order of the tests matters: t - 300 is unsigned and would wrap for t below 300.
        // Sample 300 is compared with signal sample 0 and sample 72299 with 71999; before and
        // after that the return must be silent.
        const float expected =
            t >= 300 && t - 300 < signal->samples.size() ? 0.5f * signal->samples[t - 300] : 0.0f;
        worst = std::max(worst, std::abs(content->samples[t] - expected));
    }
    // 8388608 is 2 to the power of 23, so the bound is one step of a 24-bit sample.
    EXPECT_LE(worst, 1.0f / 8388608.0f) << "within the 24-bit rounding";

    // The caller owns it now.
    recording.removeTempFile();
    EXPECT_TRUE(rig.temporaryFiles().empty());
}

TEST(SignalFlowCheck, PeriodicUpdateIsTrueWhileRunningAndWhenPrepareChangedTheState)
{
    CaptureRig rig;
    // The rig's own prepare has already changed the state, so this update clears that report
    // before the test looks for a quiet one.
    rig.flow.periodicUpdate();
    EXPECT_FALSE(rig.flow.periodicUpdate());
    rig.prepare();
    EXPECT_TRUE(rig.flow.periodicUpdate());
    EXPECT_FALSE(rig.flow.periodicUpdate());
}

//==============================================================================
// A start while another operation runs settles that one first.
TEST(SignalFlowCheck, AStartEndsTheRunningCheckOrAcquisitionAsFailedAndRemovesItsRecording)
{
    CaptureRig rig(300, gainForReturnPeak(-12.0));
    auto first = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    rig.run(0.3);
    // The name is kept because the next start creates a recording of its own, and a mere count
    // could not tell which of the two files was removed.
    const std::vector<std::string> firstFiles = rig.temporaryFiles();
    ASSERT_EQ(firstFiles.size(), 1u);

    auto second = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    EXPECT_EQ(first->error, "Capture failed") << "settled at once";
    EXPECT_FALSE(fs::exists(firstFiles[0]));
    // The first operation's end must not touch the new one, which is settled later by the third
    // start.
    EXPECT_FALSE(second->settled);

    auto third = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    EXPECT_EQ(second->error, "Capture check failed");
    EXPECT_EQ(rig.temporaryFiles().size(), 1u);

    // The third check runs its full length although two operations were cut off before it, and its
    // latency is still measured as 300 samples.
    EXPECT_EQ(rig.runUntilSettled(), CaptureStatus::ChecksPassed);
    EXPECT_TRUE(third->value);
    EXPECT_TRUE(rig.logged("Estimated latency: 300 samples"));
}

TEST(SignalFlowCheck, ANewOutputRecordingOrACheckStartDeliversTheRecordingThatRan)
{
    CaptureRig rig;
    rig.instrumentLevel = 0.25f;
    // Zero and negative limits are refused by an exception from the call itself, not through the
    // outcome.
    EXPECT_THROW(rig.flow.startRecordOutput(0), std::invalid_argument);
    EXPECT_THROW(rig.flow.startRecordOutput(-5), std::invalid_argument);

    auto first = watch(rig.flow.startRecordOutput(10));
    EXPECT_TRUE(rig.flow.state.recordingOutput);
    rig.run(0.3);
    // Starting again delivers the running recording within the call, without waiting for an
    // update; a check's start further down only ends it and leaves the delivery to the next
    // update.
    auto second = watch(rig.flow.startRecordOutput(10));
    ASSERT_TRUE(first->settled && first->value) << first->error;
    EXPECT_TRUE(endsWith(first->value->path, "-recordOutput.wav"));
    const auto firstContent = readWav(first->value->path);
    ASSERT_TRUE(firstContent);
    EXPECT_EQ(firstContent->channels, 2u);
    // 0.3 s are 14400 samples per channel. The tolerance of 512 is two blocks of 256, since
    // recordings begin and end on block borders.
    EXPECT_NEAR(double(firstContent->samples.size()), 0.3 * 48000, 2 * 256.0);

    rig.run(0.2);
    auto check = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    EXPECT_FALSE(second->settled) << "delivered by the next update";
    rig.run(0.1);
    ASSERT_TRUE(second->settled && second->value) << second->error;
    // About 0.2 s or 9600 samples were recorded; the bound of 7200 leaves room for block borders
    // and only rules out a recording that was cut much too early.
    EXPECT_GT(readWav(second->value->path)->samples.size(), 0.15 * 48000);
    EXPECT_FALSE(rig.flow.state.recordingOutput);
    // The check is still running and holds a file of its own, which has to go before the folder
    // can be expected to be empty.
    rig.flow.cancelCaptureOperation();
    first->value->removeTempFile();
    second->value->removeTempFile();
    EXPECT_TRUE(rig.temporaryFiles().empty());
}

TEST(SignalFlowCheck, AnOutputRecordingEndsAtItsLimitOrWhenStoppedAndIsDelivered)
{
    CaptureRig rig;
    auto limited = watch(rig.flow.startRecordOutput(1));
    EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::Idle);
    // Runs half a second past the limit of one second, so the exact 48000 samples below show that
    // the limit ended the recording, not the end of the run.
    rig.run(1.5);
    ASSERT_TRUE(limited->settled && limited->value) << limited->error;
    EXPECT_EQ(readWav(limited->value->path)->samples.size(), 48000u);
    EXPECT_FALSE(rig.flow.state.recordingOutput);

    auto stopped = watch(rig.flow.startRecordOutput(10));
    rig.run(0.2);
    EXPECT_TRUE(rig.flow.stopRecordOutput());
    // A second stop finds no recording to end and says so, even though the first one is not
    // delivered yet.
    EXPECT_FALSE(rig.flow.stopRecordOutput());
    EXPECT_FALSE(stopped->settled);
    // This update does the delivery: the outcome was open just before it and is settled just
    // after.
    EXPECT_TRUE(rig.flow.periodicUpdate());
    ASSERT_TRUE(stopped->settled && stopped->value);
    EXPECT_NEAR(double(readWav(stopped->value->path)->samples.size()), 0.2 * 48000, 2 * 256.0);
}

// A host prepare cuts what is being recorded: the check or acquisition
// fails cleanly, the output recording delivers what it had.
TEST(SignalFlowCheck, APrepareFailsTheRunningCheckOrAcquisitionAndEndsTheOutputRecording)
{
    // The unchanged rate is tested as well, because a prepare interrupts the audio even when it
    // sets the same values.
    for (const float newRate : {48000.0f, 44100.0f})
    {
        CaptureRig rig(300, gainForReturnPeak(-12.0));
        auto check = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
        rig.flow.commitGraphChanges(false);
        rig.run(0.3);
        rig.prepare(newRate);
        EXPECT_NE(rig.runUntilSettled(), CaptureStatus::Checking);
        EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::CheckFailed) << newRate;
        EXPECT_EQ(check->error, "Capture check failed") << newRate;
        EXPECT_TRUE(rig.temporaryFiles().empty()) << newRate;

        // Back to the default rate, since in the 44100 round the acquisition would otherwise be
        // refused for its rate before it could be interrupted.
        rig.prepare();
        auto capture = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
        rig.flow.commitGraphChanges(false);
        rig.run(0.3);
        rig.prepare(newRate);
        rig.runUntilSettled();
        EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::AcquireFailed) << newRate;
        EXPECT_EQ(capture->error, "Capture failed") << newRate;
        EXPECT_TRUE(rig.temporaryFiles().empty()) << newRate;
        EXPECT_TRUE(rig.logged("Capture failed: the audio device was set up again"));

        rig.prepare();
        rig.instrumentLevel = 0.25f;
        auto recording = watch(rig.flow.startRecordOutput(10));
        rig.run(0.4);
        rig.prepare(newRate);
        // Another 0.2 s of audio follow the prepare and must not be added: the expected length
        // stays at 0.4 s, or 19200 samples.
        rig.run(0.2);
        ASSERT_TRUE(recording->settled && recording->value) << newRate;
        const auto content = readWav(recording->value->path);
        ASSERT_TRUE(content);
        EXPECT_NEAR(double(content->samples.size()), 0.4 * 48000, 2 * 256.0)
            << "what came before the prepare";
        EXPECT_TRUE(rig.logged("Output recording ended early"));
        EXPECT_FALSE(rig.flow.state.recordingOutput);
    }
}

TEST(SignalFlowCheck, ASignalThatCannotBePlayedFailsTheStartAtOnce)
{
    CaptureRig rig;
    rig.flow.periodicUpdate(); // takes the change that the prepare made
    const std::string notWav = rig.temp->write("notes.wav", "not a wave file");
    const std::string empty = rig.temp->file("empty.wav");
    writeWav(empty, {});
    // Three ways to be unplayable: no file, a file that is not a WAV file, and a valid WAV file
    // without samples.
    for (const std::string& path : {rig.temp->file("missing.wav"), notWav, empty})
    {
        auto check = watch(rig.flow.startCaptureCheck(LocalDataRef{path}));
        EXPECT_TRUE(check->settled) << path;
        // A result of 0 from rfind with position 0 means that the text starts with this prefix;
        // what follows it differs from file to file.
        EXPECT_EQ(check->error.rfind("Capture check failed: the signal file ", 0), 0u) << check->error;
        EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::CheckFailed) << path;

        auto capture = watch(rig.flow.startCapture(LocalDataRef{path}));
        EXPECT_TRUE(capture->settled) << path;
        EXPECT_EQ(capture->error.rfind("Capture failed: the signal file ", 0), 0u) << capture->error;
        EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::AcquireFailed) << path;

        EXPECT_TRUE(rig.temporaryFiles().empty()) << path;
        // The failed starts are followed by a commit and some audio, to show that neither left a
        // player or a pending change in the graph.
        rig.flow.commitGraphChanges(false);
        rig.run(0.1, false);
        EXPECT_FALSE(rig.flow.periodicUpdate());
        EXPECT_EQ(peakOf(rig.sent), 0.0f) << "nothing plays";
    }
}

// A full disk while the acquisition is written: the recording is short or
// its writes failed; either way it is never delivered as a capture.
TEST(SignalFlowCheck, AnAcquisitionThatCannotBeWrittenWholeFailsAndLeavesNothing)
{
    // Room for all but the last few thousand bytes of the recording's 360 kB.
    constexpr std::size_t room = 348 * 1024;
    // 120000 samples of 3 bytes need 360000 bytes and the room is 356352, so the data alone is
    // 3648 bytes too large. The lambda returns what it found as text, with an empty text for
    // success.
    const std::string verdict = testSupport::runWithFullDisk(
        [](const fs::path& folder) -> std::string
        {
            CaptureRig rig(300, 0.5, false);
            auto capture = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
            rig.flow.commitGraphChanges(false);
            const CaptureStatus status = rig.runUntilSettled();
            if (status != CaptureStatus::AcquireFailed)
                return "status " + std::to_string(static_cast<int>(status));
            if (capture->error != "Capture failed")
                return "outcome " + capture->error;
            // Searches the whole folder and not just the rig's list, so a partly written file
            // under any name counts as left behind.
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                if (entry.is_regular_file())
                    return "left behind: " + entry.path().string();
            return "";
        },
        testSupport::FullDiskKind::smallFileSystemIfPossible, room);
    EXPECT_EQ(verdict, "");
}

TEST(SignalFlowCheck, LostSamplesFailAnAcquisitionButAnOutputRecordingIsDeliveredWithAWarning)
{
    // One host block longer than the player and the recorders hold: the
    // player runs dry and the recorder overflows in that block.
    constexpr std::uint32_t huge = 40000;
    // The loopback's delay equals the block, so nothing sent in the one large block can return
    // within it.
    CaptureRig rig(huge);
    rig.prepare(48000.0f, huge);
    auto capture = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    rig.step(false, false, huge);
    // The loss happens inside the step, but the status and the outcome change in the update that
    // follows.
    rig.flow.periodicUpdate();
    EXPECT_EQ(rig.capture().captureStatus, CaptureStatus::AcquireFailed);
    EXPECT_EQ(capture->error, "Capture failed");
    EXPECT_TRUE(rig.temporaryFiles().empty());

    rig.flow.commitGraphChanges(false);
    // The limit of 10 s is 480000 samples and the block has 40000, so the recording cannot end by
    // its limit; the lost samples end it.
    auto recording = watch(rig.flow.startRecordOutput(10));
    rig.step(false, false, huge);
    rig.flow.periodicUpdate();
    ASSERT_TRUE(recording->settled && recording->value);
    EXPECT_TRUE(rig.logged("Output recording lost samples"));
    recording->value->removeTempFile();
}

TEST(SignalFlowCheck, TheSignalFlowsEndSettlesWhatStillRuns)
{
    auto rig = std::make_unique<CaptureRig>();
    auto check = watch(rig->flow.startCaptureCheck(LocalDataRef{checkSignal}));
    // Started after the check on purpose: a check's start ends a running output recording, so the
    // reverse order would not leave both running.
    auto recording = watch(rig->flow.startRecordOutput(10));
    rig->flow.commitGraphChanges(false);
    rig->run(0.2);
    // The rig is held by pointer so that it can end here while the two outcomes stay readable. The
    // check then fails, whereas the recording is still delivered.
    rig.reset();
    EXPECT_EQ(check->error, "Capture check failed");
    EXPECT_TRUE(recording->settled && recording->value);
}

//==============================================================================
// Audio, the message thread's operations and a host prepare on three threads.
TEST(SignalFlowCheckConcurrency, OperationsPrepareAndAudioOnTheirOwnThreadsSettleEverything)
{
    CaptureRig rig(300, gainForReturnPeak(-12.0));
    std::atomic<bool> running{true};
    // Takes the part of the audio device and steps as fast as it can until the flag falls, while
    // this thread starts, cancels and updates.
    std::thread audio(
        [&]
        {
            while (running)
                rig.step(true, false);
        });
    const auto runFor = [&](double seconds)
    {
        // Measured in real time, unlike rig.run: the audio thread moves on by itself, and this
        // loop only supplies the regular updates, one about every 20 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end)
        {
            rig.flow.periodicUpdate();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };

    auto check = watch(rig.flow.startCaptureCheck(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    auto recording = watch(rig.flow.startRecordOutput(5));
    runFor(0.2);
    // Ends both the check and the first output recording, while audio is running.
    auto capture = watch(rig.flow.startCapture(LocalDataRef{checkSignal}));
    rig.flow.commitGraphChanges(false);
    // The prepare may cut the acquisition before the cancel does or not; both ways end in the same
    // error text, so the test does not depend on which comes first.
    std::thread host([&] { rig.prepare(); });
    runFor(0.3);
    host.join();
    runFor(0.2);
    rig.flow.cancelCaptureOperation();
    rig.flow.commitGraphChanges(false);
    auto second = watch(rig.flow.startRecordOutput(5));
    runFor(0.2);
    rig.flow.stopRecordOutput();
    runFor(0.1);
    // The audio thread is stopped and joined before the assertions: an ASSERT leaves the function
    // at once, and destroying a thread that is still joinable would end the program.
    running = false;
    audio.join();

    EXPECT_EQ(check->error, "Capture check failed");
    EXPECT_EQ(capture->error, "Capture failed");
    ASSERT_TRUE(recording->settled && recording->value);
    ASSERT_TRUE(second->settled && second->value);
    recording->value->removeTempFile();
    second->value->removeTempFile();
    EXPECT_TRUE(rig.temporaryFiles().empty());
}

} // namespace signalFlowCheckTest

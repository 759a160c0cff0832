/*
 * Exercises the capture side of SignalFlow: mode switching, the monitor sources, the cabinet and
 * amplifier slots, and the calibrations. Tests that only need state build a bare flow and inspect
 * its fields directly. Tests that need sound use a CaptureRig: they set a mode or routing, call
 * commitGraphChanges, run some audio, then look at the sent samples or poll the meters.
 * Calibrations build on each other: the output voltage ties full scale to volts, and the input
 * calibrations combine that with a meter reading to get their own references.
 */
#include "support/captureRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace signalFlowCaptureTest
{
using namespace captureTests;

namespace
{

// Peak level of the calibration tone in dB relative to full scale, about -15.05. The factor is
// 0.25 divided by the square root of 2.
const double toneLevel = 20.0 * std::log10(0.17677669);

// Returns a copy, so the result stays valid when the slot is replaced later. std::get throws if
// the slot's descriptor holds another alternative than a system block.
dsp::ParamMap ctorParamsOf(const Slot& slot)
{
    return std::get<SystemBlockInstanceDescriptor>(slot.instance.descriptor).ctorParams;
}

// Writes the routing straight into the state under stateLock, replacing all of its fields at once.
// The caller still has to commit the graph afterwards.
void setRouting(SignalFlow& flow, CaptureRouting routing)
{
    std::lock_guard lock(flow.stateLock);
    flow.state.capture.routing = routing;
}

// Forces a status without running a capture, so that a test can start from states such as Checking
// or Acquiring.
void setStatus(SignalFlow& flow, CaptureStatus status)
{
    std::lock_guard lock(flow.stateLock);
    flow.state.capture.captureStatus = status;
}

// Runs a little audio and lets the editor's meter poll take its readings,
// which the calibrations use.
void readMeters(CaptureRig& rig)
{
    // The audio has to run before the poll, so that the poll has levels from the current signal to
    // pick up.
    rig.run(0.1, false);
    rig.flow.getMeterAndTunerValues();
}

// A repeating ramp, different for each file, so that a position in the
// output tells where the player was in it.
std::vector<float> ramp(std::size_t length, float step)
{
    // With step 0.0005 the values climb from -0.25 through 0 at sample 500 to 0.2495 at sample
    // 999, then start over. A negative step falls from -0.25 instead.
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i)
        samples[i] = step * static_cast<float>(i % 1000) - 0.25f;
    return samples;
}

} // namespace

//==============================================================================
TEST(SignalFlowCapture, CaptureModeOnResetsTheStatusOnlyWhenItWasOffAndStaysOnWhileRunning)
{
    SignalFlow flow(nullptr, false);
    setStatus(flow, CaptureStatus::CheckFailed);
    flow.setCaptureMode(true);
    EXPECT_TRUE(flow.state.capture.captureMode);
    EXPECT_EQ(flow.state.capture.captureStatus, CaptureStatus::Idle);
    // exchange reads the flag and clears it in one step, so the later check sees only what the
    // second setCaptureMode call does.
    EXPECT_TRUE(flow.structureDirty.exchange(false));

    // Any status other than Idle will do here, since a reset would then show.
    setStatus(flow, CaptureStatus::ChecksPassed);
    flow.setCaptureMode(true);
    EXPECT_EQ(flow.state.capture.captureStatus, CaptureStatus::ChecksPassed) << "already on: nothing changes";
    EXPECT_FALSE(flow.structureDirty);

    for (const auto running : {CaptureStatus::Checking, CaptureStatus::Acquiring})
    {
        setStatus(flow, running);
        flow.setCaptureMode(false);
        EXPECT_TRUE(flow.state.capture.captureMode) << static_cast<int>(running);
    }
    // A finished acquisition no longer counts as running, so switching off takes effect again.
    setStatus(flow, CaptureStatus::AcquireComplete);
    flow.setCaptureMode(false);
    EXPECT_FALSE(flow.state.capture.captureMode);
}

TEST(SignalFlowCapture, TheCalibrationToneLeavesTheSendOutputAtItsLevel)
{
    CaptureRig rig;
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::CalibrationTone, "");
    rig.flow.commitGraphChanges(false);
    rig.run(0.1, false);
    // Only the last 2400 samples are measured, which leaves the start of the run out of the peak.
    const std::vector<float> lastSecond(rig.sent.end() - 2400, rig.sent.end());
    EXPECT_NEAR(20.0 * std::log10(peakOf(lastSecond)), toneLevel, 0.01);
}

TEST(SignalFlowCapture, ASampleLoopKeepsPlayingWhenSetAgainAndRestartsForAnotherFileOrAfterAStop)
{
    CaptureRig rig;
    const std::vector<float> a = ramp(48000, 0.0005f);
    const std::vector<float> b = ramp(48000, -0.0003f);
    const std::string fileA = rig.temp->file("a.wav");
    const std::string fileB = rig.temp->file("b.wav");
    writeWav(fileA, a);
    writeWav(fileB, b);
    // The send output plays the loop: sample k of the run is sample
    // (k - from) mod 48000 of the file, within the 24-bit rounding.
    const auto playsFrom = [&](const std::vector<float>& file, std::size_t from, std::size_t to)
    {
        // With from = 100, sample 48100 is compared with file sample 0, so the check carries on
        // across the loop point. The tolerance of 1e-6 is about eight steps of 24-bit audio, each
        // roughly 1.2e-7.
        for (std::size_t k = from; k < to; ++k)
            if (std::abs(rig.sent[k] - file[(k - from) % file.size()]) > 1e-6f)
                return false;
        return true;
    };

    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::SampleLoop, fileA);
    rig.flow.commitGraphChanges(false);
    // Paced: the loop is longer than what the player reads ahead at once.
    rig.run(0.5);
    const std::size_t again = rig.sent.size();
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::SampleLoop, fileA);
    rig.flow.commitGraphChanges(false);
    rig.run(0.7);
    EXPECT_TRUE(playsFrom(a, 0, rig.sent.size())) << "the same file goes on without a restart";

    // sent keeps growing over all runs, so its size before a run is the index of the first sample
    // that run adds.
    std::size_t start = rig.sent.size();
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::SampleLoopThroughCapture, fileB);
    rig.flow.commitGraphChanges(false);
    rig.run(0.2);
    EXPECT_TRUE(playsFrom(b, start, rig.sent.size())) << "another file starts from its beginning";
    // Makes sure audio had already come out when the same file was set for the second time.
    EXPECT_GT(again, 0u);

    // Both changes are made before a single commit. The tone is never rendered, yet passing
    // through it is enough to make fileB start over.
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::CalibrationTone, "");
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::SampleLoop, fileB);
    rig.flow.commitGraphChanges(false);
    start = rig.sent.size();
    rig.run(0.2);
    EXPECT_TRUE(playsFrom(b, start, rig.sent.size())) << "stopped by the tone, so it starts over";

    // A file that cannot be played leaves the loop silent.
    rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::SampleLoop, rig.temp->file("missing.wav"));
    rig.flow.commitGraphChanges(false);
    start = rig.sent.size();
    rig.run(0.1, false);
    // The comparison is exact: the samples must be true zeros, not merely quiet.
    EXPECT_EQ(peakOf({rig.sent.begin() + static_cast<std::ptrdiff_t>(start), rig.sent.end()}), 0.0f);
}

//==============================================================================
TEST(SignalFlowCapture, CabSelectConfiguresTheCabinetOnlyForARevisionReference)
{
    SignalFlow flow(nullptr, false);
    const ParamValue reference{
        dsp::ItemRevisionReference{qdx::core::parseUUID("018f0000-0000-7000-8000-000000000001"), {}}};
    // A default-constructed reference names no item. Selecting it below empties the cabinet's
    // constructor parameters instead of storing the reference there.
    const ParamValue nilReference{dsp::ItemRevisionReference{}};

    flow.setCaptureParameter("cabSelect", reference);
    EXPECT_EQ(ctorParamsOf(flow.state.capture.cabSlot), (dsp::ParamMap{{"impulse", reference}}));
    flow.setCaptureParameter("cabSelect", ParamValue{3.0});
    EXPECT_EQ(ctorParamsOf(flow.state.capture.cabSlot), (dsp::ParamMap{{"impulse", reference}}))
        << "a number is only stored";
    // The parameter map and the cabinet slot can differ: the map now holds 3.0 while the slot
    // keeps the earlier reference.
    EXPECT_EQ(*flow.state.capture.params.find("cabSelect"), ParamValue{3.0});
    flow.setCaptureParameter("cabSelect", nilReference);
    EXPECT_TRUE(ctorParamsOf(flow.state.capture.cabSlot).empty());
    // None of these selections marks the structure dirty, although the cabinet slot itself
    // changed.
    EXPECT_FALSE(flow.structureDirty);
}

TEST(SignalFlowCapture, AmpSelectAlwaysMakesANewAuditionAmplifier)
{
    SignalFlow flow(nullptr, false);
    const ParamValue model{
        dsp::ItemRevisionReference{qdx::core::parseUUID("018f0000-0000-7000-8000-000000000002"), {}}};
    // The ids are copied because each selection replaces the instance they came from.
    const UUID original = flow.state.capture.ampSlot.instance.id;

    flow.setCaptureParameter("ampSelect", model);
    const UUID first = flow.state.capture.ampSlot.instance.id;
    flow.setCaptureParameter("ampSelect", model);
    const UUID second = flow.state.capture.ampSlot.instance.id;
    EXPECT_NE(first, original);
    EXPECT_NE(second, first) << "the same value still gives a new instance";
    EXPECT_TRUE(flow.state.capture.ampSlot.instance.params.empty());
    // Besides the chosen model, the new instance is built with auditionCapture set to true.
    EXPECT_EQ(ctorParamsOf(flow.state.capture.ampSlot),
              (dsp::ParamMap{{"model", model}, {"auditionCapture", ParamValue{true}}}));
    EXPECT_EQ(*flow.state.capture.params.find("ampSelect"), model);
    EXPECT_FALSE(flow.structureDirty);
}

//==============================================================================
TEST(SignalFlowCapture, CalibratingTheOutputGivesTheFullScaleLevelAndVoltage)
{
    // Must exist before the calibration call, so that it collects the two lines the call writes.
    testSupport::LogLines log;
    SignalFlow flow(nullptr, false);
    flow.calibrateCaptureOutput(0.5);
    // A reference into the live state, read only after the calibration has filled it.
    const CaptureCalibration& calibration = flow.state.capture.calibration;
    EXPECT_EQ(calibration.outputReferenceMeasuredRMSVoltage, 0.5);
    ASSERT_TRUE(calibration.captureOutputReference_dBu && calibration.inputScaleVolts);
    // The tone's 0.5 V RMS is 0.7071 V peak at 0.17677669 of full scale: 4 V peak.
    EXPECT_NEAR(*calibration.captureOutputReference_dBu, 20.0 * std::log10(4.0 / std::sqrt(2.0) / 0.775),
                1e-4);
    EXPECT_NEAR(*calibration.captureOutputReference_dBu, 11.245, 1e-3);
    EXPECT_NEAR(*calibration.inputScaleVolts, 4.0, 1e-4);
    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a starts-with check. The prefix stops at 11.24 so that the
    // remaining printed digits do not matter.
    EXPECT_EQ(lines[0].rfind("INFO: Calibrated captureOutputReference_dBu: 11.24", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("INFO: Calibrated inputScaleVolts: 4", 0), 0u) << lines[1];
}

TEST(SignalFlowCapture, CalibrationVoltagesThatAreNotPositiveNumbersAreRefused)
{
    SignalFlow flow(nullptr, false);
    // A valid calibration comes first, so a refused call has real values it could have damaged.
    flow.calibrateCaptureOutput(0.5);
    // This has to be a copy; a reference would follow the state and always compare equal to it.
    const CaptureCalibration before = flow.state.capture.calibration;
    // 1e39 and 1e-50 are finite and positive as doubles but do not fit a float: the first is above
    // its largest value, about 3.4e38, and the second rounds to zero.
    for (const double volts : {0.0, -0.5, -0.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), 1e39, 1e-50})
    {
        EXPECT_THROW(flow.calibrateCaptureOutput(volts), std::invalid_argument) << volts;
        EXPECT_EQ(flow.state.capture.calibration, before) << volts;
    }
}

TEST(SignalFlowCapture,
     CalibratingTheInstrumentInputFromItsMeterSetsTheGainAndWithACalibratedOutputTheReference)
{
    CaptureRig rig;
    rig.instrumentLevel = 0.1f; // -20 dB on input 0, the instrument input
    readMeters(rig);
    rig.flow.calibrateInstrumentInput();
    CaptureState capture = rig.capture();
    // The gain lifts the reading to the tone's level: -15.0515 - (-20) = 4.9485 dB.
    EXPECT_NEAR(std::get<double>(*capture.params.find("instrumentInGain")), 4.9485, 1e-3);
    EXPECT_FALSE(capture.calibration.instrumentInputReference_dBu) << "no output calibration yet";

    rig.flow.calibrateCaptureOutput(0.5);
    readMeters(rig);
    rig.flow.calibrateInstrumentInput();
    capture = rig.capture();
    ASSERT_TRUE(capture.calibration.instrumentInputReference_dBu);
    // Full scale is 20 dB above the tone's 0.5 V RMS as this input reads it.
    EXPECT_NEAR(*capture.calibration.instrumentInputReference_dBu, 20.0 * std::log10(10.0 * 0.5 / 0.775),
                1e-3);

    // The gain reaches the instrument's gain block with the commit.
    rig.flow.commitGraphChanges(false);
    rig.flow.calibrateCaptureOutput(0.5); // calibrations alone change no structure
    EXPECT_FALSE(rig.flow.structureDirty);
}

TEST(SignalFlowCapture, CalibratingTheReturnInputNeedsARoutedChannelAndAReading)
{
    // captureInput is a channel index with -1 for none. returnGain is the linear factor on the
    // loopback, so 0.5 is a loss of about 6.02 dB.
    struct Case
    {
        const char* what;
        std::int32_t captureInput;
        double returnGain;
        bool calibrates;
    };
    const Case cases[] = {
        {"a loopback at unity", 1, 1.0, true}, {"a loopback 6 dB down", 1, 0.5, true},
        {"no return channel", -1, 1.0, false}, {"a channel the host lacks", 5, 1.0, false},
        {"a silent return", 1, 0.0, false},
    };
    for (const Case& c : cases)
    {
        // A fresh rig for each case keeps calibrations and readings of one case out of the next.
        CaptureRig rig(300, c.returnGain);
        // The output is calibrated first because the return's reference is worked out from the
        // send's.
        rig.flow.calibrateCaptureOutput(0.5);
        rig.flow.setCaptureMonitorMode(CaptureMode::Monitor::CalibrationTone, "");
        CaptureRouting routing;
        routing.captureInputSelect = c.captureInput;
        setRouting(rig.flow, routing);
        // The tone and the routing are committed before the meters are read, so the reading is of
        // the tone coming back.
        rig.flow.commitGraphChanges(false);
        readMeters(rig);
        rig.flow.calibrateCaptureInput();

        const CaptureCalibration calibration = rig.capture().calibration;
        // A refused calibration leaves both optionals empty. Leaving the loop here also keeps the
        // zero gain of the silent case away from the logarithm and the division below.
        if (!c.calibrates)
        {
            EXPECT_FALSE(calibration.captureInputReference_dBu) << c.what;
            EXPECT_FALSE(calibration.outputScaleVolts) << c.what;
            continue;
        }
        ASSERT_TRUE(calibration.captureInputReference_dBu && calibration.outputScaleVolts) << c.what;
        // The return's full scale is the send's, raised by the loss on the way.
        const double lossDb = -20.0 * std::log10(c.returnGain);
        // At gain 0.5 the reference rises from 11.245 to about 17.27 dBu, and the scale doubles
        // from 4 V to 8 V.
        EXPECT_NEAR(*calibration.captureInputReference_dBu, *calibration.captureOutputReference_dBu + lossDb,
                    2e-3)
            << c.what;
        EXPECT_NEAR(*calibration.outputScaleVolts, 4.0 / c.returnGain, 2e-3) << c.what;
    }
}

} // namespace signalFlowCaptureTest

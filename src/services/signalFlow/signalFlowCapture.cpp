// Capture settings: capture mode, the monitor mode, the capture parameters and
// the calibration of the send output and the two inputs against a voltmeter
// reading of the calibration tone.
//
// The calibration tone is a sine whose peak is 0.17677669 of full scale. The
// user measures its RMS voltage at the send output; that fixes the voltage of
// full scale there. Looping the tone back into an input and reading that
// input's meter then fixes the input's full-scale voltage as well.

#include "services/signalFlow/signalFlow.h"

#include "core/logging.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace signalFlow
{

namespace
{

constexpr float toneScale = 0.17677669f;
constexpr float sqrt2 = 1.4142135f;
constexpr float inverseSqrt2 = 0.70710677f;
constexpr float dBuVolts = 0.775f; // RMS volts of 0 dBu
constexpr double lowestCalibrationDb = -100.0;

float toneLevelDb()
{
    return 20.0f * std::log10(toneScale);
}

bool playsSampleLoop(CaptureMode::Monitor mode)
{
    return mode == CaptureMode::Monitor::SampleLoop || mode == CaptureMode::Monitor::SampleLoopThroughCapture;
}

void setCtorParams(Slot& slot, dsp::ParamMap params)
{
    // A library block keeps its descriptor: only system blocks take these.
    if (auto* system = std::get_if<SystemBlockInstanceDescriptor>(&slot.instance.descriptor))
        system->ctorParams = std::move(params);
}

// dBu of a full-scale sine at an input that read measuredDb while the
// calibration tone of the calibrated send output (outputRmsVolts) came in.
float inputReferenceDbu(double measuredDb, double outputRmsVolts)
{
    return static_cast<float>(20.0 * std::log10(std::pow(10.0, -measuredDb / 20.0) *
                                                (outputRmsVolts * sqrt2) * inverseSqrt2 / dBuVolts));
}

} // namespace

//==============================================================================
void SignalFlow::setCaptureMode(bool on)
{
    std::lock_guard lock(stateLock);
    CaptureState& capture = state.capture;
    if (on == capture.captureMode)
        return;
    if (on)
    {
        capture.captureStatus = CaptureStatus::Idle;
        capture.captureMode = true;
        const ParamValue level{static_cast<double>(toneLevelDb())};
        systemBlocks.toneGenerator.get().setParam("level", &level);
    }
    else if (!isCaptureRunning(capture.captureStatus))
    {
        capture.captureMode = false;
    }
    structureDirty = true;
}

void SignalFlow::setCaptureMonitorMode(CaptureMode::Monitor mode, const std::string& sampleLoopPath)
{
    bool running = false;
    {
        std::lock_guard lock(stateLock);
        state.capture.monitorMode = mode;
        running = isCaptureRunning(state.capture.captureStatus);
    }
    // A check or acquisition plays its own signal: taking the player away
    // would leave it waiting for an end that never comes.
    if (!running)
    {
        PlayerBlock& playerBlock = systemBlocks.player.get();
        if (!playsSampleLoop(mode))
        {
            playerBlock.playing = false;
            changeCaptureBlocks([&] { playerBlock.stop(); });
        }
        else if (!(playerBlock.playing && playerBlock.path == sampleLoopPath))
        {
            playerBlock.playing = false;
            changeCaptureBlocks([&] { playerBlock.loadFile(sampleLoopPath); });
            playerBlock.loop = true;
            playerBlock.playing = playerBlock.length.load() != 0;
        }
    }
    structureDirty = true;
}

void SignalFlow::setCaptureParameter(const std::string& id, const ParamValue& value)
{
    std::lock_guard lock(stateLock);
    CaptureState& capture = state.capture;
    capture.params = capture.params.set(id, value);
    if (id == "cabSelect")
    {
        if (const auto* reference = std::get_if<dsp::ItemRevisionReference>(&value))
            setCtorParams(capture.cabSlot, reference->itemRevisionId.isSet()
                                               ? dsp::ParamMap{{"impulse", value}}
                                               : dsp::ParamMap{});
    }
    else if (id == "ampSelect")
    {
        // A new id: the commit builds a new amplifier for the new model
        // instead of handing the old one a parameter.
        capture.ampSlot.instance.id = idGenerator.generate();
        capture.ampSlot.instance.params = dsp::ParamMap{};
        setCtorParams(capture.ampSlot,
                      dsp::ParamMap{{"model", value}, {"auditionCapture", ParamValue{true}}});
    }
}

//==============================================================================
void SignalFlow::calibrateCaptureOutput(double measuredRmsVolts)
{
    // A reading of zero, below zero or no number at all would store minus
    // infinity dBu (written as null in the instance state) or NaN.
    const float peakVolts = static_cast<float>(measuredRmsVolts) * sqrt2;
    const float fullScalePeakVolts = std::pow(10.0f, -toneLevelDb() / 20.0f) * peakVolts;
    const float outputDbu = 20.0f * std::log10(fullScalePeakVolts * inverseSqrt2 / dBuVolts);
    const float scaleVolts = std::pow(10.0f, outputDbu / 20.0f) * dBuVolts * sqrt2;
    if (!std::isfinite(measuredRmsVolts) || !(measuredRmsVolts > 0.0) || !std::isfinite(outputDbu) ||
        !std::isfinite(scaleVolts))
        throw std::invalid_argument("Invalid calibration voltage: " + std::to_string(measuredRmsVolts) +
                                    " V (a measured RMS voltage above 0 is needed)");
    {
        std::lock_guard lock(stateLock);
        CaptureCalibration& calibration = state.capture.calibration;
        calibration.outputReferenceMeasuredRMSVoltage = measuredRmsVolts;
        calibration.captureOutputReference_dBu = outputDbu;
        calibration.inputScaleVolts = scaleVolts;
    }
    LOG_INFO("Calibrated captureOutputReference_dBu: " << outputDbu);
    LOG_INFO("Calibrated inputScaleVolts: " << scaleVolts);
}

void SignalFlow::calibrateInstrumentInput()
{
    std::unique_lock lock(stateLock);
    const std::int32_t channel = state.capture.routing.instrumentInputSelect;
    if (channel < 0 || channel >= maxHostChannels)
        return;
    const double measuredDb =
        20.0 * std::log10(static_cast<double>(
                   systemBlocks.meters[hostInputMeters + static_cast<std::size_t>(channel)].get().lastReading.load()));
    if (!(measuredDb > lowestCalibrationDb))
        return;

    CaptureState& capture = state.capture;
    const std::optional<double> outputVolts = capture.calibration.outputReferenceMeasuredRMSVoltage;
    capture.calibration.instrumentInputReference_dBu.reset();
    if (outputVolts)
        capture.calibration.instrumentInputReference_dBu = inputReferenceDbu(measuredDb, *outputVolts);
    // The gain that brings the looped-back tone to the level it was sent at.
    capture.params = capture.params.set("instrumentInGain", static_cast<double>(toneLevelDb()) - measuredDb);
    const std::optional<float> reference = capture.calibration.instrumentInputReference_dBu;
    lock.unlock();
    if (reference)
        LOG_INFO("Calibrated instrumentInputReference_dBu: " << *reference);
}

void SignalFlow::calibrateCaptureInput()
{
    std::unique_lock lock(stateLock);
    const std::int32_t channel = state.capture.routing.captureInputSelect;
    if (channel < 0 || channel >= maxHostChannels)
        return;
    const double measuredDb =
        20.0 * std::log10(static_cast<double>(
                   systemBlocks.meters[hostInputMeters + static_cast<std::size_t>(channel)].get().lastReading.load()));
    if (!(measuredDb > lowestCalibrationDb))
        return;

    CaptureCalibration& calibration = state.capture.calibration;
    calibration.captureInputReference_dBu.reset();
    calibration.outputScaleVolts.reset();
    if (const std::optional<double> outputVolts = calibration.outputReferenceMeasuredRMSVoltage)
    {
        const float reference = inputReferenceDbu(measuredDb, *outputVolts);
        const float scaleVolts = std::pow(10.0f, reference / 20.0f) * dBuVolts * sqrt2;
        calibration.captureInputReference_dBu = reference;
        calibration.outputScaleVolts = scaleVolts;
        lock.unlock();
        LOG_INFO("Calibrated captureInputReference_dBu: " << reference);
        LOG_INFO("Calibrated outputScaleVolts: " << scaleVolts);
    }
}

} // namespace signalFlow

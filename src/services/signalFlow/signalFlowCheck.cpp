// The running operations of the capture workflow: the signal check, the
// acquisition, the recording of the chain's output, and the periodic step
// that finishes them.
//
// The audio thread does the work through the player and the two recorders,
// started and stopped by their atomic flags; everything here runs on the
// message thread. An operation's outcome is always settled: a start, a
// cancel, a prepare on the host's thread or the signal flow's end finish an
// operation that is still running (as failed for a check or acquisition,
// delivering what was recorded for an output recording), and a failed or
// cancelled check or acquisition removes its recording.

#include "services/signalFlow/signalFlow.h"

#include "core/logging.h"
#include "core/tempFiles.h"
#include "dsp/convolution/impulseLoader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace signalFlow
{

namespace
{

constexpr float checkSampleRate = 48000.0f;
constexpr std::uint64_t recordingMargin = 48000; // one second after the signal: room for the latency
constexpr double hottestReturnDb = -6.0;
constexpr double quietestReturnDb = -40.0;
// A return that the meter shows at exactly -6 or -40 dB passes: the level
// comes from a 32-bit float peak, whose rounding moves it by a few 1e-7 dB.
constexpr double levelTolerance = 1e-4;
constexpr double outputRecordingRate = 48000.0;

std::exception_ptr failure(const std::string& text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

void removeQuietly(LocalDataTempRef& file)
{
    try
    {
        file.removeTempFile();
    }
    catch (const std::exception& e)
    {
        LOG_WARNING("Cannot remove the temporary file " << file.path << ": " << e.what());
    }
}

// Why a completed capture recording cannot be used, or "" when it holds
// exactly `expected` samples of one 24-bit channel.
std::string checkRecording(const std::string& path, std::uint64_t expected)
{
    const juce::File file =
        juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        return "not a readable WAV file";
    const auto frames = static_cast<std::uint64_t>(std::max<juce::int64>(reader->lengthInSamples, 0));
    const auto bytes = static_cast<std::uint64_t>(file.getSize());
    if (reader->numChannels != 1 || reader->bitsPerSample != 24)
        return "not a mono 24-bit WAV file";
    // The header's length is what the writer counted; the file must really
    // hold that many frames (a write that failed late leaves it short).
    if (frames != expected || bytes < frames * 3 + 44)
        return "holds " + std::to_string(std::min(frames, bytes / 3)) + " of " + std::to_string(expected) +
               " samples";
    return {};
}

} // namespace

//==============================================================================
void SignalFlow::changeCaptureBlocks(const std::function<void()>& change)
{
    std::lock_guard commitGuard(commitLock);
    {
        std::lock_guard barrier(processLock);
    }
    change();
}

float SignalFlow::preparedHostRate()
{
    std::lock_guard commitGuard(commitLock);
    return hostSampleRate;
}

void SignalFlow::stopOutputRecorder()
{
    StereoRecorderBlock& recorder = systemBlocks.stereoRecorder.get();
    recorder.recording = false;
    changeCaptureBlocks([&] { recorder.stopRecording(); });
}

void SignalFlow::stopCaptureBlocks()
{
    PlayerBlock& playerBlock = systemBlocks.player.get();
    MonoRecorderBlock& recorder = systemBlocks.monoRecorder.get();
    playerBlock.playing = false;
    recorder.recording = false;
    changeCaptureBlocks(
        [&]
        {
            playerBlock.stop();
            recorder.stopRecording();
        });
}

void SignalFlow::finishOutputRecording()
{
    stopOutputRecorder();
    const StereoRecorderBlock& recorder = systemBlocks.stereoRecorder.get();
    // A prepare at a new rate also ends the file as failed: one line says why.
    if (recordingInterrupted.exchange(false))
        LOG_WARNING("Output recording ended early: the audio device was set up again");
    else if (recorder.writeFailed)
        LOG_WARNING("Output recording is incomplete: writing " << recorder.path << " failed");
    if (recorder.overflow)
        LOG_WARNING("Output recording lost samples: the recorder could not keep up");

    // Taken out first: the caller's continuation may start a new recording.
    std::optional<OutputRecording> finished = std::exchange(outputRecording, std::nullopt);
    if (finished)
        finished->done.resolve(std::move(finished->recording));
}

void SignalFlow::settleCaptureRun(bool success)
{
    std::optional<CaptureRun> run = std::exchange(captureRun, std::nullopt);
    if (!run)
        return;
    if (run->check)
    {
        removeQuietly(run->recording);
        if (success)
            run->checked.resolve();
        else
            run->checked.reject(failure("Capture check failed"));
    }
    else if (success)
    {
        run->acquired.resolve(std::move(run->recording));
    }
    else
    {
        removeQuietly(run->recording);
        run->acquired.reject(failure("Capture failed"));
    }
}

void SignalFlow::failCaptureStart(bool check, const std::string& reason)
{
    LOG_ERROR((check ? "Capture check" : "Capture") << " cannot start: " << reason);
    std::lock_guard lock(stateLock);
    state.capture.captureStatus = check ? CaptureStatus::CheckFailed : CaptureStatus::AcquireFailed;
    state.capture.failureReason = CaptureCheckFailure::None;
    state.capture.progress = 0.0f;
}

std::optional<LocalDataTempRef> SignalFlow::armCaptureRun(bool check, const LocalDataRef& signal,
                                                          std::string& reason)
{
    PlayerBlock& playerBlock = systemBlocks.player.get();
    MonoRecorderBlock& recorder = systemBlocks.monoRecorder.get();
    playerBlock.playing = false;
    recorder.recording = false;

    LocalDataTempRef recording;
    try
    {
        recording = LocalDataTempRef(qdx::core::makeTempFilePath(check ? "captureCheck.wav" : "capture.wav"));
    }
    catch (const std::exception& e)
    {
        reason = std::string("no temporary file: ") + e.what();
        return std::nullopt;
    }

    bool armed = false;
    changeCaptureBlocks(
        [&]
        {
            playerBlock.loadFile(signal.path);
            // A signal that cannot be played would leave the check waiting
            // for an end that never comes: refused here instead.
            if (playerBlock.readFailed || playerBlock.length.load() == 0)
            {
                playerBlock.stop();
                reason = "the signal file " + signal.path + " cannot be played";
                return;
            }
            if (!recorder.startRecording(recording.path, playerBlock.length.load() + recordingMargin))
            {
                playerBlock.stop();
                reason = "the recording " + recording.path + " cannot be created";
                return;
            }
            armed = true;
        });
    if (!armed)
    {
        removeQuietly(recording);
        return std::nullopt;
    }
    return recording;
}

//==============================================================================
future::detail::Future<void> SignalFlow::startCaptureCheck(const LocalDataRef& checkSignal)
{
    // An output recording ends here; the next update delivers it.
    stopOutputRecorder();
    if (captureRun)
    {
        stopCaptureBlocks();
        settleCaptureRun(false);
    }
    captureInterrupted = false;

    if (preparedHostRate() != checkSampleRate)
    {
        std::lock_guard lock(stateLock);
        state.capture.failureReason = CaptureCheckFailure::InvalidSampleRate;
        state.capture.captureStatus = CaptureStatus::CheckFailed;
        auto [promise, future] = future::detail::makePromise<void>();
        promise.reject(failure("Invalid sample rate"));
        return std::move(future);
    }

    std::string reason;
    std::optional<LocalDataTempRef> recording = armCaptureRun(true, checkSignal, reason);
    if (!recording)
    {
        failCaptureStart(true, reason);
        auto [promise, future] = future::detail::makePromise<void>();
        promise.reject(failure("Capture check failed: " + reason));
        return std::move(future);
    }

    auto [promise, future] = future::detail::makePromise<void>();
    captureRun = CaptureRun{true, std::move(*recording), promise, {}};
    {
        std::lock_guard lock(stateLock);
        state.capture.captureStatus = CaptureStatus::Checking;
        state.capture.failureReason = CaptureCheckFailure::None;
        state.capture.progress = 0.0f;
    }
    // The peak measured at the end covers the check only.
    systemBlocks.captureMeter.get().takeReading();
    {
        // Playback and recording begin in the same audio block.
        std::lock_guard processGuard(processLock);
        systemBlocks.monoRecorder.get().recording = true;
        systemBlocks.player.get().loop = false;
        systemBlocks.player.get().playing = true;
    }
    structureDirty = true;
    return std::move(future);
}

future::detail::Future<LocalDataTempRef> SignalFlow::startCapture(const LocalDataRef& captureSignal)
{
    stopOutputRecorder();
    if (captureRun)
    {
        stopCaptureBlocks();
        settleCaptureRun(false);
    }
    captureInterrupted = false;

    std::string reason;
    std::optional<LocalDataTempRef> recording = armCaptureRun(false, captureSignal, reason);
    if (!recording)
    {
        failCaptureStart(false, reason);
        auto [promise, future] = future::detail::makePromise<LocalDataTempRef>();
        promise.reject(failure("Capture failed: " + reason));
        return std::move(future);
    }

    auto [promise, future] = future::detail::makePromise<LocalDataTempRef>();
    captureRun = CaptureRun{false, std::move(*recording), {}, promise};
    {
        std::lock_guard lock(stateLock);
        state.capture.captureStatus = CaptureStatus::Acquiring;
        state.capture.progress = 0.0f;
    }
    {
        std::lock_guard processGuard(processLock);
        systemBlocks.monoRecorder.get().recording = true;
        systemBlocks.player.get().loop = false;
        systemBlocks.player.get().playing = true;
    }
    structureDirty = true;
    return std::move(future);
}

void SignalFlow::cancelCaptureOperation()
{
    PlayerBlock& playerBlock = systemBlocks.player.get();
    MonoRecorderBlock& recorder = systemBlocks.monoRecorder.get();
    playerBlock.playing = false;
    recorder.recording = false;
    if (playerBlock.underrun || playerBlock.readFailed)
        LOG_ERROR("Player encountered errors");
    if (recorder.overflow || recorder.writeFailed)
        LOG_ERROR("Player encountered errors");
    stopCaptureBlocks();

    {
        std::lock_guard lock(stateLock);
        CaptureStatus& status = state.capture.captureStatus;
        if (status == CaptureStatus::Checking)
            status = CaptureStatus::CheckCancelled;
        else if (status == CaptureStatus::Acquiring)
            status = CaptureStatus::AcquireCancelled;
    }
    settleCaptureRun(false);
    structureDirty = true;
}

//==============================================================================
future::detail::Future<LocalDataTempRef> SignalFlow::startRecordOutput(std::int32_t maxSeconds)
{
    if (maxSeconds <= 0)
        throw std::invalid_argument("Invalid recording length: " + std::to_string(maxSeconds) + " s");

    // A recording still running, or ended but not yet collected, is delivered
    // before the new one takes the recorder.
    if (outputRecording)
        finishOutputRecording();
    recordingInterrupted = false;

    auto [promise, future] = future::detail::makePromise<LocalDataTempRef>();
    LocalDataTempRef recording;
    try
    {
        recording = LocalDataTempRef(qdx::core::makeTempFilePath("recordOutput.wav"));
    }
    catch (const std::exception& e)
    {
        promise.reject(failure(std::string("Cannot record the output: no temporary file: ") + e.what()));
        return std::move(future);
    }

    StereoRecorderBlock& recorder = systemBlocks.stereoRecorder.get();
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(maxSeconds) * outputRecordingRate);
    bool armed = false;
    changeCaptureBlocks([&] { armed = recorder.startRecording(recording.path, limit); });
    if (!armed)
    {
        removeQuietly(recording);
        promise.reject(failure("Cannot record the output: the file cannot be created"));
        return std::move(future);
    }

    outputRecording = OutputRecording{std::move(recording), promise};
    recorder.recording = true;
    lastSeenRecording = true;
    {
        std::lock_guard lock(stateLock);
        state.recordingOutput = true;
    }
    return std::move(future);
}

void SignalFlow::endCaptureOperations()
{
    if (captureRun)
    {
        stopCaptureBlocks();
        settleCaptureRun(false);
    }
    if (outputRecording)
        finishOutputRecording();
}

bool SignalFlow::stopRecordOutput()
{
    return systemBlocks.stereoRecorder.get().recording.exchange(false);
}

//==============================================================================
bool SignalFlow::periodicUpdate()
{
    bool changed = stateChanged.exchange(false);

    // The output recording ended by itself, by stopRecordOutput, by a start
    // of a check or acquisition, or by a prepare.
    const bool recording = systemBlocks.stereoRecorder.get().recording.load();
    if (recording != lastSeenRecording)
    {
        lastSeenRecording = recording;
        {
            std::lock_guard lock(stateLock);
            state.recordingOutput = recording;
        }
        changed = true;
        if (!recording)
            finishOutputRecording();
    }

    CaptureStatus status;
    {
        std::lock_guard lock(stateLock);
        status = state.capture.captureStatus;
    }
    if (!isCaptureRunning(status))
        return changed;

    const PlayerBlock& playerBlock = systemBlocks.player.get();
    const MonoRecorderBlock& recorder = systemBlocks.monoRecorder.get();
    const bool check = status == CaptureStatus::Checking;
    const auto fail = [&]
    {
        stopCaptureBlocks();
        {
            std::lock_guard lock(stateLock);
            state.capture.captureStatus = check ? CaptureStatus::CheckFailed : CaptureStatus::AcquireFailed;
        }
        settleCaptureRun(false);
    };

    if (captureInterrupted.exchange(false))
    {
        LOG_WARNING((check ? "Capture check" : "Capture") << " failed: the audio device was set up again");
        fail();
    }
    else if (playerBlock.finished && recorder.limitReached)
    {
        finishCaptureRun(check);
    }
    else if (playerBlock.underrun || playerBlock.readFailed || recorder.overflow || recorder.writeFailed)
    {
        fail();
    }
    else
    {
        const double limit = static_cast<double>(recorder.sampleLimit.load());
        std::lock_guard lock(stateLock);
        state.capture.progress =
            static_cast<float>(static_cast<double>(recorder.samplesRecorded.load()) / limit);
        return true;
    }

    // The capture graph has a form of its own while a run goes on (the send
    // plays the signal, the monitor the return, no audition or output
    // recorder). Nobody else commits when a run ends by itself, so the graph
    // for the monitor mode is put back here.
    structureDirty = true;
    try
    {
        commitGraphChanges(false);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Failed to commit the capture graph after the run: " << e.what());
    }
    return true;
}

void SignalFlow::finishCaptureRun(bool check)
{
    const std::string signalPath = systemBlocks.player.get().path;
    stopCaptureBlocks();
    const PlayerBlock& playerBlock = systemBlocks.player.get();
    const MonoRecorderBlock& recorder = systemBlocks.monoRecorder.get();

    // Completing the file may still fail; a recording that lost samples or
    // could not be written whole is never passed on as a capture.
    std::string damage;
    if (playerBlock.underrun || playerBlock.readFailed)
        damage = "the signal could not be played whole";
    else if (recorder.overflow)
        damage = "the recorder lost samples";
    else if (recorder.writeFailed)
        damage = "writing the recording failed";
    else if (captureRun)
        damage = checkRecording(captureRun->recording.path, recorder.sampleLimit.load());

    CaptureStatus status = check ? CaptureStatus::ChecksPassed : CaptureStatus::AcquireComplete;
    CaptureCheckFailure reason = CaptureCheckFailure::None;
    float levelDb = 0.0f;
    if (!damage.empty())
    {
        LOG_ERROR((check ? "Capture check" : "Capture") << " failed: " << damage);
        status = check ? CaptureStatus::CheckFailed : CaptureStatus::AcquireFailed;
    }
    else if (check)
    {
        const double level = 20.0 * std::log10(static_cast<double>(systemBlocks.captureMeter.get().takeReading().peak));
        levelDb = static_cast<float>(level);
        if (preparedHostRate() != checkSampleRate)
            reason = CaptureCheckFailure::InvalidSampleRate;
        else if (level > hottestReturnDb + levelTolerance)
            reason = CaptureCheckFailure::TooHot;
        else if (level < quietestReturnDb - levelTolerance)
            reason = CaptureCheckFailure::TooLow;
        else
        {
            try
            {
                const std::vector<float> sent = readAudioFile(signalPath);
                const std::vector<float> returned = readAudioFile(recorder.path);
                LOG_INFO("Estimated latency: " << findCorrelationPeak(sent, returned) << " samples");
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("Latency estimation failed: " << e.what());
                reason = CaptureCheckFailure::ReturnNotDetected;
            }
        }
        if (reason != CaptureCheckFailure::None)
            status = CaptureStatus::CheckFailed;
    }

    {
        std::lock_guard lock(stateLock);
        CaptureState& capture = state.capture;
        capture.captureStatus = status;
        capture.progress = 1.0f;
        if (check)
        {
            capture.failureReason = reason;
            if (damage.empty())
                capture.levelDb = levelDb;
        }
    }
    settleCaptureRun(status == CaptureStatus::ChecksPassed || status == CaptureStatus::AcquireComplete);
}

} // namespace signalFlow

#pragma once

// One plug-in instance's signal chain: the editable model (a working state
// and the copy the last commit saw), the live blocks, the schedules the audio
// thread runs, and the system blocks that the chain's model does not name
// (recorders, player, test tone, capture gains, meters).
//
// Threads and locks:
// - the message thread edits the working state (the operations below) and
//   commits; prepare may commit from the host's thread;
// - commitLock: one commit at a time; taken before stateLock and swapLock;
// - stateLock: the working state and the instance table against readers on
//   other threads (the editor's copy, prepare, the tuner lookup);
// - swapLock: the hand-over of a new schedule and its adoption by the audio
//   thread, a few pointer exchanges only;
// - processLock: the audio thread while a schedule runs.
// The audio thread never holds two locks and never frees a block: schedules
// and block sets it gives up wait in the pending members until the next
// commit releases them on the committing thread.

#include "core/future.h"
#include "core/localData.h"
#include "core/meterReadings.h"
#include "core/uuid.h"
#include "dsp/blockHelpers.h"
#include "dsp/ioBlocks.h"
#include "dsp/meterBlock.h"
#include "dsp/playerBlock.h"
#include "dsp/polyphaseResampler.h"
#include "dsp/recorderBlock.h"
#include "dsp/routingBlocks.h"
#include "dsp/tunerBlock.h"
#include "services/signalFlow/graphForms.h"
#include "services/signalFlow/libraryResolution.h"
#include "services/signalFlow/schedule.h"
#include "services/signalFlow/signalFlowState.h"
#include "services/signalFlow/systemBlocks.h"
#include "services/store/contentLoader.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace signalFlow
{

// Identifiers stored in saved documents: never change them.
namespace fixedIds
{
const UUID& inputSlot();          // 87669b57-aa93-4cb3-aa45-cd41dc64c85d
const UUID& inputInstance();      // 43913d36-c8d5-4078-ac72-b13b6e1bda55
const UUID& outputSlot();         // 49a2663c-09e1-4091-8e61-b63a4f43a028
const UUID& outputInstance();     // 266b8c24-4ccf-46f7-a30a-4dca871341d1
const UUID& tunerSlot();          // fb19341c-5485-476b-ae4e-8edc11beb153
const UUID& tunerInstance();      // 1fab168d-0b74-4b26-a48d-6a127e32accc
const UUID& captureAmpSlot();     // d48cbf4a-1278-428b-99ca-0e69c4003f8c
const UUID& captureAmpInstance(); // df135e29-5a95-49db-bf7b-dee6d24b0a06
const UUID& captureCabSlot();     // 0694d057-22a2-4476-bc30-a422edb4d0a9
const UUID& captureCabInstance(); // 9a4f886a-783a-44e7-ac60-93cf5ded3211
} // namespace fixedIds

// Audio path ---------------------------------------------------------------------
// What the editor's meter and tuner displays show. meters is indexed like the
// signal flow's meters (graphForms.h); tuner is all zero while the tuner is off.
struct MeterAndTunerValues
{
    std::array<MeterState, numMeters> meters{};
    TunerValues tuner;
};

class SignalFlow
{
public:
    // contentLoader resolves library blocks and references at commit time.
    // defaultMono becomes the Input block's "defaultMono" (true in the
    // standalone program, false in the plug-ins). Starts with an empty graph,
    // no live blocks and no schedule.
    SignalFlow(std::shared_ptr<ContentLoader> contentLoader, bool defaultMono);
    ~SignalFlow();
    SignalFlow(const SignalFlow&) = delete;
    SignalFlow& operator=(const SignalFlow&) = delete;

    // ---- Editing the working state (message thread) ------------------------------
    // Each takes stateLock while it changes the state. A structural change
    // sets structureDirty; the caller then commits. Failures throw before the
    // state changes.

    // Sets a parameter of the instance with that id: a graph slot's, else the
    // Input's, else the Output's; any other id changes nothing. A channel
    // selection of Input or Output (or Input's "mono") re-runs the channel
    // selection and marks the structure dirty; other parameters do not.
    void setBlockParam(const UUID& instanceId, const std::string& paramId, ParamValue value);
    void setBlockEnabled(const UUID& slotId, bool enabled);
    void insertBlock(const UUID& slotId, BlockInstance instance, const Cursor& cursor);
    void replaceSlotInstance(const UUID& slotId, BlockInstance instance);
    void moveBlockBefore(const UUID& slotId, const Cursor& target);
    void swapBlocks(const UUID& a, const UUID& b);
    // Graph, Input and Output from the first saved chain (if any), capture
    // routing and calibration (if saved); always marks the structure dirty.
    // The restored Input and Output get this instance's host channel lists
    // (none before the first prepare), whatever host the state was saved in.
    void restoreState(const PersistedState& saved);
    PersistedState captureState();

    // Loads a preset's graph (in place of the working graph) or a saved state
    // (as restoreState), then commits. All or nothing: when the commit fails,
    // what was replaced and the dirty flag are put back, and the error passes
    // on, so a document that reads but cannot be built leaves the chain the
    // user had rather than one that every later commit would fail on.
    void replaceAndCommit(std::variant<Graph, PersistedState> replacement);

    // The default chain (true) or an empty graph (false) in place of the
    // working graph. Changes nothing else and does not mark the structure
    // dirty; callers commit afterwards.
    void resetGraph(bool withDefaultChain);

    // Brings the Input and Output channel parameters in line with the host's
    // channels and the Input's mono switch; changedParamId is the parameter
    // just edited, if any. The caller holds stateLock.
    void updateChannelSelection(const std::optional<std::string>& changedParamId = std::nullopt);

    // ---- For the commit and the audio path ------------------------------------------
    // Pointers to the system blocks and meters, for the graph forms.
    SystemBlocks getSystemBlocks() const;
    // The schedule of the form `from` asks for, over the live blocks of
    // `instances` and the system blocks.
    Schedule buildSchedule(const SignalFlowState& from, const InstanceTable& instances,
                           const dsp::BlockProcessInfo& info) const;
    // Commit side: makes the schedule and its blocks the pending ones, under
    // swapLock, and releases what was pending before on this thread.
    void handOverSchedule(Schedule schedule, std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks);
    // Audio side, at the start of a block: exchanges the pending schedule and
    // blocks with the active ones when a new schedule waits. Only pointers
    // move: nothing is allocated or freed. True when one was adopted.
    bool adoptPendingSchedule();

    float getHostSampleRate() const { return hostSampleRate; }
    float getInternalSampleRate() const { return internalSampleRate; }
    std::uint32_t getInternalBlockSize() const { return internalBlockSize; }

    // ---- Audio path ---------------------------------------------------------------
    // Host side. The blocks run at 48000 Hz between two resamplers when the
    // host runs at 44100, 88200 or 96000 Hz; at any other rate they run at the
    // host's own rate, without resamplers (logged once as a warning).

    // Called by the processor (host's thread, audio stopped or not): at most
    // maxHostChannels names of each list take part. Rebuilds the resamplers and
    // internal buffers, gives the Input and Output blocks fresh ids and the
    // channel lists, runs a forced commit and prepares every live block. Throws
    // std::invalid_argument for a rate that is not a positive finite number
    // (nothing changes then) and whatever the forced commit throws; after a
    // failed commit the audio stays silent until a later commit hands over a
    // schedule, and every live block is still prepared for the new size.
    void prepare(const std::vector<std::string>& inputNames, const std::vector<std::string>& outputNames,
                 float sampleRate, std::uint32_t blockSize);

    // Audio thread. inputs and outputs have an entry per channel name given
    // to prepare; a null entry is a channel the host does not provide (read as
    // silence, never written). Adopts a pending schedule first, then runs the
    // active one on numSamples host samples. Without a schedule (before the
    // first commit, while prepare runs, after a failed prepare) the outputs
    // are silenced. Allocates nothing and never throws: a block that throws
    // silences the whole output of that call, and the failure is logged once by
    // the next meter read. No NaN or infinite sample reaches the host: such
    // samples leave as 0, and the next meter read logs one warning for every
    // run of them.
    void process(const float* const* inputs, float* const* outputs, std::uint32_t numSamples) noexcept;

    // Whether the host renders offline (a plug-in host's non-real-time mode,
    // the render harness): the blocks are told, and those that wait for
    // their own background work then do so without reporting it. Any thread;
    // takes effect with the next process call. Real time until set.
    void setOfflineRendering(bool offline) noexcept { offlineRendering.store(offline, std::memory_order_relaxed); }

    // Message thread (the editor's timer). Takes every meter's peak since the
    // previous call and, while the tuner is on, the tuner's latest estimate.
    // Logs what the audio thread noted since the previous call: a failed
    // schedule, silenced non-finite output samples, a NAM model that failed.
    MeterAndTunerValues getMeterAndTunerValues();

    // ---- Capture settings and calibration (message thread) -----------------------
    // Each edits state.capture under stateLock; the caller commits afterwards.

    // On: status Idle and the test tone at the calibration level. Off is
    // ignored while a check or acquisition runs. Marks the structure dirty
    // unless nothing changes.
    void setCaptureMode(bool on);
    // SampleLoop and SampleLoopThroughCapture loop the file at sampleLoopPath
    // (left running when it already loops that file); the other modes stop
    // the player. While a check or acquisition runs, the player is theirs:
    // only the mode is stored. Marks the structure dirty.
    void setCaptureMonitorMode(CaptureMode::Monitor mode, const std::string& sampleLoopPath);
    // Stores the value; "cabSelect" (a revision reference) and "ampSelect"
    // also configure the capture cabinet and the audition amplifier (which
    // gets a new instance id, so the commit builds a new block).
    void setCaptureParameter(const std::string& id, const ParamValue& value);
    // The user measured the calibration tone at the send output: the dBu of a
    // full-scale sine there and its peak voltage follow. Throws
    // std::invalid_argument, changing nothing, for a voltage that is not a
    // finite number above 0.
    void calibrateCaptureOutput(double measuredRmsVolts);
    // The looped-back calibration tone as the instrument (or return) input's
    // meter last read it: the input's dBu reference, when the output is
    // calibrated, and for the instrument input the gain that restores the
    // tone's level. Without a reading above -100 dB nothing changes.
    void calibrateInstrumentInput();
    void calibrateCaptureInput();

    // ---- Signal check, acquisition and output recording (message thread) --------
    // A check plays the check signal out of the send output and records the
    // return for the signal's length plus one second; it passes when the host
    // runs at 48000 Hz, the return peaks between -40 and -6 dB and a latency is
    // found. Its future fails with "Invalid sample rate" (at once), with
    // "Capture check failed" (failed or cancelled), or with the reason the
    // signal cannot be played or recorded (at once); the recording is removed.
    // A start while a check or acquisition runs first ends that one as failed.
    future::detail::Future<void> startCaptureCheck(const LocalDataRef& checkSignal);
    // The same recording of the capture signal's response, delivered as a
    // 24-bit WAV file that the caller then owns; "Capture failed" when it
    // fails, is cancelled or is incomplete (nothing is left behind then).
    future::detail::Future<LocalDataTempRef> startCapture(const LocalDataRef& captureSignal);
    // Stops the player and the return recorder; a running check or
    // acquisition ends as cancelled.
    void cancelCaptureOperation();
    // Records the chain's output for at most maxSeconds (above 0, else
    // std::invalid_argument). The future delivers the file when the recording
    // ends: stopRecordOutput, its length limit, a check or acquisition start, a
    // new output recording, or a host prepare; lost samples are logged.
    future::detail::Future<LocalDataTempRef> startRecordOutput(std::int32_t maxSeconds);
    // Whether the output recording was running; periodicUpdate finishes it.
    bool stopRecordOutput();
    // The instance's 100 ms timer: finishes what has ended (and commits the
    // capture graph back to the monitor mode's form when a check or
    // acquisition ends), publishes progress. True when something the user
    // interface shows may have changed.
    bool periodicUpdate();

    // ---- Shared with the editor and the action dispatcher ------------------------
    // The working state: edited on the message thread; every other thread
    // reads or writes it only under stateLock.
    SignalFlowState state;
    std::mutex stateLock;
    // Set by structural edits (and by writes of tunerEnabled and inputMuted
    // made directly); read and cleared by the commit, which then builds a new
    // schedule. Atomic because prepare may commit from the host's thread.
    std::atomic<bool> structureDirty{false};

private:
    void replaceGraph(Graph graph);
    // Gives the Input and Output instances (when they are system blocks) the
    // constructor parameters of this instance's host: the channel lists of the
    // last prepare and the Input's mono default, or none before the first
    // prepare. The caller holds stateLock.
    void applyHostChannelLists();

    std::shared_ptr<ContentLoader> contentLoader;
    bool defaultMono;
    std::uint32_t internalBlockSize = 0;
    float hostSampleRate = 0.0f;
    float internalSampleRate = 48000.0f; // the blocks' rate: 48000, or the host's when no resampler fits
    std::atomic<bool> offlineRendering{false};
    PolyphaseResampler inputResampler;
    PolyphaseResampler outputResampler;
    std::vector<std::vector<float>> inputBuffers;
    std::array<float*, maxHostChannels> inputPointers{};
    std::vector<std::vector<float>> outputBuffers;
    std::array<float*, maxHostChannels> outputPointers{};
    bool resampling = false;
    std::vector<std::string> inputChannelNames;
    std::vector<std::string> outputChannelNames;
    bool hostChannelsKnown = false; // a prepare has given the channel names; under stateLock

    SignalFlowState committedState; // what the last commit saw
    std::mutex processLock;
    std::mutex swapLock;
    std::mutex commitLock;

    // Audio path ------------------------------------------------------------------
    // prepare takes commitLock, then processLock, then swapLock, so that neither
    // a commit nor the audio thread sees a half-changed configuration.
    // What prepare builds for a host before anything the audio thread uses changes.
    struct HostConfiguration
    {
        std::vector<std::string> inputs; // the channel names taking part
        std::vector<std::string> outputs;
        float sampleRate = 0.0f;          // the host's
        std::uint32_t hostBlock = 0;      // largest host piece
        std::uint32_t blockInside = 0;    // largest block the blocks see
        float blockRate = 48000.0f;       // the blocks' rate
        bool resampling = false;
        PolyphaseResampler inputResampler;
        PolyphaseResampler outputResampler;
        std::vector<std::vector<float>> inputBuffers;
        std::vector<std::vector<float>> outputBuffers;
        std::array<float*, maxHostChannels> inputPointers{};
        std::array<float*, maxHostChannels> outputPointers{};

        dsp::BlockProcessInfo blockInfo() const { return {blockInside, blockRate}; }
    };
    static HostConfiguration buildHostConfiguration(std::vector<std::string> inputs,
                                                    std::vector<std::string> outputs, float sampleRate,
                                                    std::uint32_t hostBlock);
    // Swaps the configuration in with no schedule left to run, prepares the
    // system blocks and gives the working state the host's channels.
    void installHostConfiguration(HostConfiguration configuration);
    // The forced commit, then every live block prepared for the new size.
    void commitAndPrepareBlocks(const dsp::BlockProcessInfo& info);
    void processPiece(const float* const* inputs, float* const* outputs, std::uint32_t numSamples) noexcept;
    bool runActiveSchedule(const float* const* inputs, float* const* outputs,
                           std::uint64_t numSamples) noexcept;
    void noteAudioFailure(const char* what) noexcept;
    void logAudioFailure();
    static void reportNonFiniteOutput(std::uint32_t episodes);

    std::uint32_t hostBlockSize = 0; // largest piece process runs at once; under processLock
    std::size_t numHostInputs = 0;   // channels taking part; under processLock
    std::size_t numHostOutputs = 0;
    bool preparing = false; // prepare is rebuilding: run nothing; under processLock
    // A block threw on the audio thread: 0 none, 1 being written, 2 to be
    // logged, 3 logged (until a new schedule is adopted). The text is written
    // by the audio thread before 2 and read by the logger after it.
    std::atomic<int> audioFailure{0};
    std::array<char, 200> audioFailureText{};
    // The last stage before the host: whatever the schedule, the resampler or
    // a block produced, no NaN or infinite sample leaves process. Episodes are
    // reported by the next meter read, with the Output block's own.
    dsp::NonFiniteGuard hostOutputGuard;

    InstanceTable instances;                                             // under stateLock
    bool schedulePending = false;                                        // under swapLock
    Schedule activeSchedule;                                             // audio thread
    Schedule pendingSchedule;                                            // under swapLock
    std::vector<std::shared_ptr<BlockInstanceWrapper>> activeInstances;  // audio thread
    std::vector<std::shared_ptr<BlockInstanceWrapper>> pendingInstances; // under swapLock

    qdx::core::UUIDv7Generator idGenerator;
    std::atomic<bool> stateChanged{false};

    // Capture workflow ---------------------------------------------------------------
    // The running check or acquisition. Its recording is owned here until the
    // outcome is known; exactly one of the promises is real.
    struct CaptureRun
    {
        bool check = false;
        LocalDataTempRef recording;
        future::detail::Promise<void> checked;
        future::detail::Promise<LocalDataTempRef> acquired;
    };
    struct OutputRecording
    {
        LocalDataTempRef recording;
        future::detail::Promise<LocalDataTempRef> done;
    };

    // Changes of the player and recorders (loading, arming, completing) must
    // not overlap their process on the audio thread nor their prepare on the
    // host's thread: the caller clears their running flags first; this keeps
    // prepare out (commitLock) and waits for a process that may still have
    // seen the flags set (processLock), then runs change.
    void changeCaptureBlocks(const std::function<void()>& change);
    float preparedHostRate();
    void stopOutputRecorder();
    void finishOutputRecording();
    void stopCaptureBlocks();
    // Ends the running check or acquisition (if any): success delivers it,
    // failure removes its recording and fails its future.
    void settleCaptureRun(bool success);
    void finishCaptureRun(bool check);
    void failCaptureStart(bool check, const std::string& reason);
    std::optional<LocalDataTempRef> armCaptureRun(bool check, const LocalDataRef& signal,
                                                  std::string& reason);
    // Settles what still runs when the signal flow goes away.
    void endCaptureOperations();

    std::optional<CaptureRun> captureRun;           // message thread
    std::optional<OutputRecording> outputRecording; // message thread
    bool lastSeenRecording = false;                 // the stereo recorder's flag at the last look
    // Set by prepare when it stopped a running recording: the check or
    // acquisition fails, the output recording ends at the next update.
    std::atomic<bool> captureInterrupted{false};
    std::atomic<bool> recordingInterrupted{false};

    // System blocks, never part of the slot map. Mutable: the audio thread and
    // the capture workflow change them behind every const view of the chain.
    mutable OwnedSystemBlocks systemBlocks;

    // Commit and library resolution ------------------------------------------------
public:
    // Brings the live blocks in line with the working state: reuses the block
    // of every instance whose id and descriptor are unchanged (handing it only
    // the parameters that changed), creates the others (resolving library
    // content, waiting for the content loader), and, when the structure
    // changed or `force` is set, leaves a new schedule pending for the audio
    // thread. Blocks no longer used die on the committing thread. Throws on an
    // unknown block type, a failing block constructor or a bad graph; a failed
    // commit keeps the structural change pending for the next one.
    void commitGraphChanges(bool force);

    // How long one commit waits for the content loader, all its library blocks
    // and references together, before the content still missing counts as
    // unresolvable (defaultContentWaitLimit). prepare, which commits on the
    // host's thread, blocks no longer than this for library content.
    void setContentWaitLimit(std::chrono::milliseconds limit);

    // How the commit makes blocks from a type and its constructor parameters:
    // the block-type table unless tests or tools put something else here.
    using BlockCreator =
        std::function<std::shared_ptr<BlockInstanceWrapper>(const SystemBlockInstanceDescriptor&)>;
    void setBlockCreator(BlockCreator creator);

private:
    struct CommitPass;
    std::optional<BlockInstance> instantiateBlock(CommitPass& pass, const BlockInstance& instance);
    std::shared_ptr<BlockInstanceWrapper> createSystemBlock(const SystemBlockInstanceDescriptor& descriptor,
                                                            const ContentDeadline& deadline);
    ParamValue resolveParamValue(const ParamValue& value, const ContentDeadline& deadline) const;
    ResolvedLibraryBlock resolveLibraryBlockDescriptor(const LibraryBlockInstanceDescriptor& descriptor,
                                                       const ContentDeadline& deadline) const;

    std::atomic<std::chrono::milliseconds::rep> contentWaitLimitMs{defaultContentWaitLimit.count()};
    BlockCreator blockCreator; // under commitLock; empty: the block-type table
};

} // namespace signalFlow

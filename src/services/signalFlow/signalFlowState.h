#pragma once

// The editable model of one instance's signal chain and the snapshot record
// that the user interface and the preset code read.
//
// Every container is persistent: copying a state is O(1), an edit builds a new
// version that shares all untouched parts with the old one, and equality looks
// at storage identity before it looks at elements. A routing is a list of
// entries, each a slot id or a parallel section holding two more routings.

#include "core/persistent.h"
#include "core/uuid.h"
#include "dsp/blockTypes.h"
#include "dsp/params.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace signalFlow
{

using qdx::core::UUID;

// A block defined by a library item revision (effect block, model, impulse response ...).
struct LibraryBlockInstanceDescriptor
{
    UUID itemRevisionId;

    friend bool operator==(const LibraryBlockInstanceDescriptor&,
                           const LibraryBlockInstanceDescriptor&) = default;
};

using BlockInstanceDescriptor = std::variant<LibraryBlockInstanceDescriptor, SystemBlockInstanceDescriptor>;

// One configured block. A new id means a new live block at the next commit.
struct BlockInstance
{
    UUID id;
    BlockInstanceDescriptor descriptor;
    dsp::ParamMap params; // only the parameters that were set; the rest take descriptor defaults

    friend bool operator==(const BlockInstance&, const BlockInstance&) = default;
};

// A slot of the graph's slot map. A disabled slot stays instantiated but is
// left out of the schedule.
struct GraphSlot
{
    bool enabled = true;
    BlockInstance instance;

    friend bool operator==(const GraphSlot&, const GraphSlot&) = default;
};

// A named slot outside the slot map: Input, Output, Tuner and the capture slots.
struct Slot
{
    UUID slotId;
    BlockInstance instance;

    friend bool operator==(const Slot&, const Slot&) = default;
};

struct Parallel;

// A parallel section inside a routing entry. The record lives on the heap so
// that a routing can hold routings; it is never changed after it is built, so
// copies share it and still behave as independent values.
class ParallelBox
{
public:
    ParallelBox() = default; // an empty parallel section
    ParallelBox(Parallel parallel);

    const Parallel& get() const;
    const Parallel& operator*() const { return get(); }
    const Parallel* operator->() const { return &get(); }

    bool identical(const ParallelBox& other) const { return record == other.record; }

    friend bool operator==(const ParallelBox& a, const ParallelBox& b);

private:
    std::shared_ptr<const Parallel> record; // null: the empty section
};

// One routing entry: a slot id (a key of the slot map) or a parallel section.
using SlotOrParallel = std::variant<UUID, ParallelBox>;

// Entries processed from first to last.
using Routing = qdx::core::PersistentVector<SlotOrParallel>;

// Split (2 in, 4 out) feeds both branches; Join (4 in, 2 out) sums them. The
// split and join ids are keys of the slot map, never entries of a routing.
struct Parallel
{
    UUID split;
    Routing upper;
    Routing lower;
    UUID join;

    friend bool operator==(const Parallel&, const Parallel&) = default;
};

inline ParallelBox::ParallelBox(Parallel parallel)
    : record(std::make_shared<const Parallel>(std::move(parallel)))
{
}

inline const Parallel& ParallelBox::get() const
{
    static const Parallel empty{};
    return record ? *record : empty;
}

inline bool operator==(const ParallelBox& a, const ParallelBox& b)
{
    return a.record == b.record || a.get() == b.get();
}

using SlotMap = qdx::core::PersistentMap<UUID, GraphSlot>;

struct Graph
{
    SlotMap slots;
    Routing routing; // the top level

    friend bool operator==(const Graph&, const Graph&) = default;
};

// Same storage for both the slot map and the routing.
inline bool identical(const Graph& a, const Graph& b)
{
    return a.slots.identical(b.slots) && a.routing.identical(b.routing);
}

// Index into the top-level routing, then pairs of (branch: 0 upper, other
// lower; index into that branch) for each parallel passed on the way down.
using CursorPath = std::vector<std::int32_t>;

struct Cursor
{
    CursorPath path;
    // 0: insert before the addressed entry; 1: new parallel with the new block
    // upper and the old entry lower; 2: the same with the branches swapped.
    // Any other value behaves as 0.
    std::int32_t placement = 0;

    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// Device channels of the capture workflow, 0-based; a number outside the
// host's channel range (such as -1) selects nothing.
struct CaptureRouting
{
    std::int32_t captureInputSelect = 1;
    std::int32_t captureOutputSelect = 0;
    std::int32_t instrumentInputSelect = 0;
    std::int32_t monitorLeftOutputSelect = 1;
    std::int32_t monitorRightOutputSelect = -1;

    friend bool operator==(const CaptureRouting&, const CaptureRouting&) = default;
};

struct CaptureCalibration
{
    std::optional<double> outputReferenceMeasuredRMSVoltage; // volts, measured by the user
    std::optional<float> captureOutputReference_dBu;         // full-scale sine at the send output
    std::optional<float> instrumentInputReference_dBu;       // full-scale sine at the instrument input
    std::optional<float> captureInputReference_dBu;          // full-scale sine at the return input
    std::optional<float> inputScaleVolts;                    // peak volts of full scale, send output
    std::optional<float> outputScaleVolts;                   // peak volts of full scale, return input

    friend bool operator==(const CaptureCalibration&, const CaptureCalibration&) = default;
};

namespace CaptureMode
{
// What the user hears in capture mode.
enum class Monitor : std::int32_t
{
    Instrument = 0,
    SampleLoop = 1,
    CalibrationTone = 2,
    InstrumentThroughCapture = 3,
    SampleLoopThroughCapture = 4,
};
} // namespace CaptureMode

enum class CaptureStatus : std::int32_t
{
    Idle = 0,
    Checking = 1,
    CheckFailed = 2,
    ChecksPassed = 3,
    CheckCancelled = 4,
    Acquiring = 5,
    AcquireFailed = 6,
    AcquireComplete = 7,
    AcquireCancelled = 8,
};

// A check or an acquisition is going on: the player and the return recorder
// are its, and the capture graph has its running form.
inline bool isCaptureRunning(CaptureStatus status)
{
    return status == CaptureStatus::Checking || status == CaptureStatus::Acquiring;
}

enum class CaptureCheckFailure : std::int32_t
{
    None = 0,
    TooHot = 1,            // return level above -6 dB
    TooLow = 2,            // return level below -40 dB
    ReturnNotDetected = 3, // the latency estimate failed
    InvalidSampleRate = 4, // host not at 48000 Hz
};

struct CaptureState
{
    bool captureMode = false;
    CaptureRouting routing;
    CaptureMode::Monitor monitorMode = CaptureMode::Monitor::Instrument;
    CaptureStatus captureStatus = CaptureStatus::Idle;
    CaptureCheckFailure failureReason = CaptureCheckFailure::None;
    float progress = 0.0f; // 0 to 1
    float levelDb = 0.0f;  // return peak of the last signal check, dB full scale
    CaptureCalibration calibration;
    qdx::core::PersistentVector<dsp::ParamDescriptor> paramDescriptors;
    dsp::ParamMap params;
    Slot ampSlot;
    Slot cabSlot;

    friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

using BlockDescriptorMap = qdx::core::PersistentMap<UUID, dsp::BlockDescriptor>;

struct SignalFlowState
{
    bool inputMuted = false;
    bool tunerEnabled = false;
    bool recordingOutput = false;
    bool nativeRate = false;
    Slot inputSlot;
    Slot outputSlot;
    Slot tunerSlot;
    Graph graph;
    CaptureState capture;
    BlockDescriptorMap blockDescriptors; // per block instance id, filled by each commit
    qdx::core::PersistentVector<std::string> inputChannelNames;
    qdx::core::PersistentVector<std::string> outputChannelNames;

    friend bool operator==(const SignalFlowState&, const SignalFlowState&) = default;
};

struct Chain
{
    Graph graph;
    Slot input;
    Slot output;

    friend bool operator==(const Chain&, const Chain&) = default;
};

struct PersistedCapture
{
    CaptureRouting routing;
    CaptureCalibration calibration;

    friend bool operator==(const PersistedCapture&, const PersistedCapture&) = default;
};

// What the instance state document stores: exactly one chain is written and
// only the first is read.
struct PersistedState
{
    std::vector<Chain> chains;
    std::optional<PersistedCapture> capture;

    friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

} // namespace signalFlow

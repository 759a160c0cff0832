#pragma once

// JSON form of the signal-flow records shared by the preset, instance state
// and effect block documents: parameter values, block instances, slots,
// routings, graphs and chains.
//
// Writers produce the JSON library's default objects, so keys come out in
// ascending byte order and dump() without indentation gives stable bytes.
// Readers ignore keys they do not know, report an absent required key as
// "Missing field: <key>" and a value of the wrong JSON type with the JSON
// library's type error. Identifiers are canonical UUID text; malformed text
// reads as the nil identifier.
//
// A variant travels as {"type": <alternative name>, "value": <content>}; an
// unknown name fails with "Unknown variant tag: <name>", and writing a variant
// that holds no alternative fails with "Unknown variant alternative".
//
// Every reader builds a new value and hands it over only when the whole record
// was read, so a failure leaves the target untouched. Readers also refuse
// records that would break the graph model: parallel sections nested deeper
// than signalFlow::maxParallelDepth ("parallel nesting too deep"), and a slot
// id or block instance id that occurs twice ("Duplicate slot id: <id>",
// "Duplicate block instance id: <id>"), which would otherwise put one block
// into two places.

#include "core/sha256.h"
#include "services/signalFlow/signalFlowState.h"

#include <nlohmann/json.hpp>

#include <string>

namespace dsp
{

// A reference whose content hash is not valid is unresolvable: only a valid
// one may be handed to the blob store (and so end up in a file name).
using qdx::core::isValidContentHash;

// {"itemRevisionId": <id>}; the resolved payload is never written and reads as absent.
void to_json(nlohmann::json& j, const ItemRevisionReference& reference);
void from_json(const nlohmann::json& j, ItemRevisionReference& reference);

// Always fails with "Cannot serialize DSPBlobReference": blob references are
// for data that is not a library item and cannot be stored in a document.
void to_json(nlohmann::json& j, const BlobReference& reference);
// Reads {"contentHash": <text>} as it stands; a hash that fails
// isValidContentHash() is kept and simply never resolves.
void from_json(const nlohmann::json& j, BlobReference& reference);

// {"values": [[first, second], ...]}; an entry that is not a pair of texts
// fails with "Invalid pair size" (wrong length) or the type error.
void to_json(nlohmann::json& j, const ValueList& list);
void from_json(const nlohmann::json& j, ValueList& list);

// Tags "double", "bool", "string", "ItemRevisionReference", "BlobReference",
// "ValueList". A double is written as a floating-point number (a non-finite
// one fails with "Cannot serialize non-finite number", as JSON cannot hold
// it); any JSON number reads as a double.
void to_json(nlohmann::json& j, const ParamValue& value);
void from_json(const nlohmann::json& j, ParamValue& value);

} // namespace dsp

namespace signalFlow
{

// {"itemRevisionId": <id>}
void to_json(nlohmann::json& j, const LibraryBlockInstanceDescriptor& descriptor);
void from_json(const nlohmann::json& j, LibraryBlockInstanceDescriptor& descriptor);

// {"ctorParams": {<id>: <param value>, ...}, "type": <block type id>}
void to_json(nlohmann::json& j, const SystemBlockInstanceDescriptor& descriptor);
void from_json(const nlohmann::json& j, SystemBlockInstanceDescriptor& descriptor);

// Tags "libraryBlock" and "systemBlock".
void to_json(nlohmann::json& j, const BlockInstanceDescriptor& descriptor);
void from_json(const nlohmann::json& j, BlockInstanceDescriptor& descriptor);

// {"descriptor": ..., "id": <instance id>, "params": {<id>: <param value>, ...}}
void to_json(nlohmann::json& j, const BlockInstance& instance);
void from_json(const nlohmann::json& j, BlockInstance& instance);

// {"enabled": <bool>, "instance": ...}
void to_json(nlohmann::json& j, const GraphSlot& slot);
void from_json(const nlohmann::json& j, GraphSlot& slot);

// {"instance": ..., "slotId": <id>}
void to_json(nlohmann::json& j, const Slot& slot);
void from_json(const nlohmann::json& j, Slot& slot);

// {"join": <id>, "lower": [...], "split": <id>, "upper": [...]}; the section
// itself counts as one level of nesting.
void to_json(nlohmann::json& j, const Parallel& parallel);
void from_json(const nlohmann::json& j, Parallel& parallel);

// Tags "slot" (value: the slot id) and "parallel" (value: a Parallel).
void to_json(nlohmann::json& j, const SlotOrParallel& entry);
void from_json(const nlohmann::json& j, SlotOrParallel& entry);

// {"routing": [...], "slots": {<slot id>: <graph slot>, ...}}. Reading also
// fails with "Duplicate slot id in routing: <id>" when the routing names one
// slot twice (as an entry, split or join).
void to_json(nlohmann::json& j, const Graph& graph);
void from_json(const nlohmann::json& j, Graph& graph);

// {"graph": ..., "input": <slot>, "output": <slot>}. The Input and Output
// slot ids and instance ids must differ from each other and from the graph's.
void to_json(nlohmann::json& j, const Chain& chain);
void from_json(const nlohmann::json& j, Chain& chain);

// ---- Saved capture settings and the saved state (instance state document) --------

// {"captureInputSelect": <n>, "captureOutputSelect": <n>, "instrumentInputSelect": <n>,
//  "monitorLeftOutputSelect": <n>, "monitorRightOutputSelect": <n>}; all five required.
void to_json(nlohmann::json& j, const CaptureRouting& routing);
void from_json(const nlohmann::json& j, CaptureRouting& routing);

// The values that are present, each under its field's name; null when none
// is. Reading takes null, or anything but an object, as no values at all,
// and an absent or null key as an absent value. A voltage
// ("outputReferenceMeasuredRMSVoltage", "inputScaleVolts", "outputScaleVolts")
// that is not above 0 cannot come from a calibration: it reads as absent, with
// a warning, rather than turning into infinite or undefined levels later.
void to_json(nlohmann::json& j, const CaptureCalibration& calibration);
void from_json(const nlohmann::json& j, CaptureCalibration& calibration);

// {"calibration": ..., "routing": ...}; both keys required ("calibration" may be null).
void to_json(nlohmann::json& j, const PersistedCapture& capture);
void from_json(const nlohmann::json& j, PersistedCapture& capture);

// {"capture": ..., "chains": [...]}. "chains" is required and every chain must
// read; "capture" is written when present and read as absent when missing or null.
void to_json(nlohmann::json& j, const PersistedState& state);
void from_json(const nlohmann::json& j, PersistedState& state);

} // namespace signalFlow

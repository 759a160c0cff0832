#pragma once

// Presets: the signal flow's editable graph saved as a preset document with the
// library revisions it refers to, preset documents loaded back into the graph,
// and what is known of the library preset that is loaded.
//
// The preset document (schema version 4), written compactly with sorted keys:
//
//   {"graph":{"routing":[...],"slots":{...}},"schemaVersion":4}
//
// "graph" is the slot map and routing in the signal-flow JSON form; the Input,
// Output and Tuner slots, the capture settings and the preset info are not part
// of a preset. Version 3 documents name the chain order as "slotOrder" (slot
// ids, no parallel branches) and are migrated on load; other versions are
// refused.
//
// The instance state document (schema version 3) is everything an instance
// saves with the host's project apart from the user interface state:
//
//   {"presetInfo":[<preset info>|null],"schemaVersion":3,
//    "signalFlow":{"capture":{"calibration":{...}|null,"routing":{...}},
//                  "chains":[{"graph":...,"input":...,"output":...}]}}
//
// One chain (graph, Input and Output slots) and one preset info entry are
// written; on reading only the first of each counts, though every entry must
// read. "capture" may be absent or null, and the capture settings are then
// kept.
//
// PresetLoadSave runs every operation to its end on the calling thread and
// returns futures that are already resolved; errors are thrown from the call
// itself, never delivered through a future.

#include "core/future.h"
#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/library/libraryPath.h"
#include "services/signalFlow/signalFlowState.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class GlobalServices;

namespace signalFlow
{
class SignalFlow;
}

// The library preset that is loaded, as the preset bar shows it.
struct PresetInfo
{
    qdx::core::UUID revisionId;      // the revision whose data was loaded
    std::optional<LibraryPath> path; // its entry in the user's library, when known
    std::string name;
    std::optional<LibraryItemRevision::Metadata> metadata;
    bool modified = false; // the graph was edited since it was loaded or saved
    bool readOnly = false; // kept for the callers, which decide what it means

    friend bool operator==(const PresetInfo&, const PresetInfo&) = default;
};

// {"metadata": ..., "modified": <bool>, "name": <text>, "path": [[replica, counter], ...],
//  "readOnly": <bool>, "revisionId": <id>}. "path" and "metadata" are written only
// when present and read as absent when missing or null (a "metadata" of any
// other type than an object is the JSON library's type error); the other keys
// are required ("Missing field: <key>"). Nothing is changed when reading fails.
void to_json(nlohmann::json& j, const PresetInfo& info);
void from_json(const nlohmann::json& j, PresetInfo& info);

// A preset ready to be stored as a library revision of type Preset.
struct SerializedDataAndReferences
{
    std::int32_t dataSchemaVersion = 0;
    std::string data;                        // the preset document text
    std::vector<qdx::core::UUID> references; // each revision once, ascending

    friend bool operator==(const SerializedDataAndReferences&, const SerializedDataAndReferences&) = default;
};

inline constexpr std::int32_t presetSchemaVersion = 4;

struct PresetDocument
{
    std::int32_t schemaVersion = presetSchemaVersion;
    signalFlow::Graph graph;

    friend bool operator==(const PresetDocument&, const PresetDocument&) = default;
};

// {"graph": ..., "schemaVersion": <n>}; both keys required. Reading takes the
// version as it stands (loadPreset checks and migrates it first).
void to_json(nlohmann::json& j, const PresetDocument& document);
void from_json(const nlohmann::json& j, PresetDocument& document);

inline constexpr std::int32_t instanceStateSchemaVersion = 3;

struct InstanceStateDocument
{
    std::int32_t schemaVersion = instanceStateSchemaVersion;
    signalFlow::PersistedState signalFlow;
    std::vector<std::optional<PresetInfo>> presetInfo; // an empty entry: no preset info held

    friend bool operator==(const InstanceStateDocument&, const InstanceStateDocument&) = default;
};

// Fails with the graph writers' errors ("Cannot serialize DSPBlobReference",
// "Cannot serialize non-finite number") when the chain has no JSON form.
nlohmann::json writeSignalFlowStateJson(const InstanceStateDocument& document);

// Reads the whole document. A document that is not an object, or a
// "schemaVersion" that does not convert to an integer, is the JSON library's
// type error, as is a "chains", "presetInfo" or "path" of the wrong type;
// "Missing field: <key>" for an absent required key; "Signal flow state schema
// version mismatch: Expected 3, got <n>" for another version; "Invalid pair
// size" for a library path entry that is not a pair; and the graph readers'
// errors.
InstanceStateDocument readSignalFlowStateJson(const nlohmann::json& document);

// A version 3 graph object as version 4: "routing" becomes one slot entry per
// element of "slotOrder", in order, and "slotOrder" stays with the value null.
// Every other key is kept. A graph without "slotOrder" fails with
// "Missing field: slotOrder", one whose "slotOrder" is not an array with the
// JSON library's type error.
nlohmann::json migratePresetGraph3To4(const nlohmann::json& graph);

// Adds every library revision that the slots refer to: library blocks, and
// revision references among the parameter values (a system block's
// constructor parameters included). A blob reference cannot be stored in a
// preset: it fails with "Cannot store direct DSPBlobReference in preset".
void collectPresetReferences(const signalFlow::SlotMap& slots, std::set<qdx::core::UUID>& references);

class PresetLoadSave
{
public:
    // The global services are only kept alive; no operation uses them.
    PresetLoadSave(std::shared_ptr<signalFlow::SignalFlow> signalFlow,
                   std::shared_ptr<GlobalServices> globalServices);

    // The working graph as a preset document with its references. A blob
    // reference anywhere in the graph fails with
    // "Cannot serialize DSPBlobReference".
    future::detail::Future<SerializedDataAndReferences> serializePreset();

    // Replaces the working graph by the document's and commits it. Every
    // failure to read the document (the JSON library's parse and type errors,
    // "Preset schema version mismatch: Expected 4, got <n>", "Missing field: ..."
    // and the graph reader's errors) leaves the signal flow as it was. The
    // Input, Output and Tuner slots, the capture settings and the preset info
    // are kept.
    future::detail::Future<void> loadPreset(const std::string& text);

    // The instance state document of the signal flow and the preset info.
    // Fails as writeSignalFlowStateJson does.
    future::detail::Future<nlohmann::json> getState();

    // Restores an instance state document: graph, Input and Output from its
    // first chain (when it has one), the capture routing and calibration (when
    // saved), then commits; the first preset info entry, when there is one,
    // replaces the held one (null empties it). The Input and Output blocks keep
    // this instance's host channel lists, not the saved ones. A document that
    // fails to read (readSignalFlowStateJson), or whose chain cannot be built,
    // leaves the signal flow and the preset info as they were.
    future::detail::Future<void> loadState(const nlohmann::json& document);

    void clearPresetInfo();
    // Only changes a preset info that is held.
    void setModified(bool modified);
    void setPresetInfo(PresetInfo info);
    std::optional<PresetInfo> getPresetInfo() const;

private:
    std::shared_ptr<signalFlow::SignalFlow> signalFlow;
    std::shared_ptr<GlobalServices> globalServices;
    mutable std::mutex mutex; // the preset info only; never held with a lock of the signal flow
    std::optional<PresetInfo> presetInfo;
};

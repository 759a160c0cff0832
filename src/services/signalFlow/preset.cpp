/*
 * Converts the signal flow's graph and the held preset info to JSON documents and back. Saving
 * takes a snapshot of the graph first and then writes from that copy. Loading runs in a fixed
 * order: parse, check the version, migrate if needed, read into local values, and only then hand
 * the result to replaceAndCommit. An error while reading therefore throws before anything shared
 * has changed. The preset info has its own mutex, which is taken only after the signal flow call
 * has returned.
 */
#include "services/signalFlow/preset.h"

#include "core/logging.h"
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowJson.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

using nlohmann::json;

namespace
{
using qdx::core::findField;
using qdx::core::getOptionalField;
using qdx::core::getRequiredField;
using qdx::core::readSchemaVersion;
using qdx::core::requiredField;

// Other kinds of value hold no reference and are ignored. The set drops repeats, so a revision
// used by two slots is listed once.
void collectValueReference(const dsp::ParamValue& value, std::set<qdx::core::UUID>& references)
{
    if (const auto* reference = std::get_if<dsp::ItemRevisionReference>(&value))
        references.insert(reference->itemRevisionId);
    else if (std::holds_alternative<dsp::BlobReference>(value))
        throw std::runtime_error("Cannot store direct DSPBlobReference in preset");
}

// The graph object of a version 3 document, migrated in place. Elements are
// moved rather than copied: copying a JSON value recurses as deep as the value
// is nested, and a document from outside may nest arbitrarily deep.
json migrateGraph(json graph)
{
    const auto found = graph.find("slotOrder"); // end() for anything but an object
    // A graph that is not an object also ends here, with the missing field error.
    if (found == graph.end())
        throw std::runtime_error("Missing field: slotOrder");
    json slotOrder = std::move(*found);
    if (!slotOrder.is_array())
        throw json::type_error::create(
            302, std::string("type must be array, but is ") + slotOrder.type_name(), &slotOrder);
    json routing = json::array();
    // For example, ["a","b"] becomes [{"type":"slot","value":"a"},{"type":"slot","value":"b"}], so
    // the chain order is kept.
    for (json& element : slotOrder)
    {
        json entry = json::object();
        entry["type"] = "slot";
        entry["value"] = std::move(element);
        routing.push_back(std::move(entry));
    }
    graph["slotOrder"] = nullptr;
    // Assignment replaces any "routing" the old graph already had.
    graph["routing"] = std::move(routing);
    return graph;
}

} // namespace

//==============================================================================
// The writers build a local value and hand it over at the end: when json(x)
// is being constructed and the writer throws, the constructor never finishes,
// so whatever the writer had put into j would never be freed.
void to_json(json& j, const PresetInfo& info)
{
    json out = json::object();
    out["revisionId"] = info.revisionId;
    if (info.path)
        out["path"] = *info.path;
    out["name"] = info.name;
    if (info.metadata)
        out["metadata"] = *info.metadata;
    out["modified"] = info.modified;
    out["readOnly"] = info.readOnly;
    j = std::move(out);
}

void from_json(const json& j, PresetInfo& info)
{
    // Filled completely before the move at the end, so a field that throws leaves the caller's
    // `info` untouched.
    PresetInfo read;
    read.revisionId = getRequiredField<qdx::core::UUID>(j, "revisionId");
    read.path = getOptionalField<LibraryPath>(j, "path");
    read.name = getRequiredField<std::string>(j, "name");
    read.metadata = getOptionalField<LibraryItemRevision::Metadata>(j, "metadata");
    read.modified = getRequiredField<bool>(j, "modified");
    read.readOnly = getRequiredField<bool>(j, "readOnly");
    info = std::move(read);
}

void to_json(json& j, const PresetDocument& document)
{
    json out = json::object();
    out["schemaVersion"] = document.schemaVersion;
    out["graph"] = document.graph;
    j = std::move(out);
}

void from_json(const json& j, PresetDocument& document)
{
    PresetDocument read;
    read.schemaVersion = readSchemaVersion(requiredField(j, "schemaVersion"), "Preset", presetSchemaVersion);
    read.graph = getRequiredField<signalFlow::Graph>(j, "graph");
    document = std::move(read);
}

json writeSignalFlowStateJson(const InstanceStateDocument& document)
{
    json presetInfo = json::array();
    // An empty entry is written as null and not left out, so the positions of the others stay the
    // same.
    for (const auto& info : document.presetInfo)
        presetInfo.push_back(info ? json(*info) : json(nullptr));
    json out = json::object();
    out["schemaVersion"] = document.schemaVersion;
    out["signalFlow"] = document.signalFlow;
    out["presetInfo"] = std::move(presetInfo);
    return out;
}

InstanceStateDocument readSignalFlowStateJson(const json& document)
{
    // Checked before any field is looked up, so an array or a number is reported as a wrong type
    // and not as a missing field.
    if (!document.is_object())
        throw json::type_error::create(
            302, std::string("type must be object, but is ") + document.type_name(), &document);
    InstanceStateDocument read;
    read.schemaVersion = readSchemaVersion(requiredField(document, "schemaVersion"), "Signal flow state",
                                           instanceStateSchemaVersion);
    // Unlike presets, this document has no migration: a version 2 document, for instance, is
    // refused here before its other fields are read.
    if (read.schemaVersion != instanceStateSchemaVersion)
        qdx::core::throwSchemaVersionMismatch("Signal flow state", instanceStateSchemaVersion,
                                              std::to_string(read.schemaVersion));
    read.signalFlow = getRequiredField<signalFlow::PersistedState>(document, "signalFlow");
    const json& presetInfo = requiredField(document, "presetInfo");
    if (!presetInfo.is_array())
        throw json::type_error::create(
            302, std::string("type must be array, but is ") + presetInfo.type_name(), &presetInfo);
    // Each entry is converted, so a malformed second entry fails the whole read even though
    // loadState uses just the first.
    for (const json& entry : presetInfo)
        read.presetInfo.push_back(entry.is_null() ? std::nullopt : std::optional(entry.get<PresetInfo>()));
    return read;
}

// Passing to a by-value parameter makes the copy here and leaves the caller's graph as it was.
// loadPreset moves its graph in instead.
json migratePresetGraph3To4(const json& graph)
{
    return migrateGraph(graph);
}

void collectPresetReferences(const signalFlow::SlotMap& slots, std::set<qdx::core::UUID>& references)
{
    for (const auto& [slotId, slot] : slots)
    {
        const auto& descriptor = slot.instance.descriptor;
        if (const auto* library = std::get_if<signalFlow::LibraryBlockInstanceDescriptor>(&descriptor))
        {
            references.insert(library->itemRevisionId);
        }
        else if (const auto* system = std::get_if<signalFlow::SystemBlockInstanceDescriptor>(&descriptor))
        {
            for (const auto& [id, value] : system->ctorParams)
                collectValueReference(value, references);
        }
        // Runs for both kinds of descriptor: a library block adds its own revision above and the
        // revisions its parameters refer to here.
        for (const auto& [id, value] : slot.instance.params)
            collectValueReference(value, references);
    }
}

//==============================================================================
PresetLoadSave::PresetLoadSave(std::shared_ptr<signalFlow::SignalFlow> flow,
                               std::shared_ptr<GlobalServices> services)
    : signalFlow(std::move(flow)), globalServices(std::move(services))
{
}

future::detail::Future<SerializedDataAndReferences> PresetLoadSave::serializePreset()
{
    // The state lock is held just for the copy, so writing the JSON does not block other users of
    // the state.
    PresetDocument document;
    {
        std::lock_guard lock(signalFlow->stateLock);
        document.graph = signalFlow->state.graph; // persistent containers: a cheap copy
    }

    // The document first: a blob reference fails here with the writer's error.
    std::string text = json(document).dump();

    std::set<qdx::core::UUID> references;
    collectPresetReferences(document.graph.slots, references);

    // Iterating the std::set gives the references in ascending order without repeats.
    return future::detail::makeResolvedFuture(
        SerializedDataAndReferences{presetSchemaVersion, std::move(text),
                                    std::vector<qdx::core::UUID>(references.begin(), references.end())});
}

future::detail::Future<void> PresetLoadSave::loadPreset(const std::string& text)
{
    json document = json::parse(text);

    // A default-constructed JSON value is null, so a missing version fails in readSchemaVersion
    // just as an explicit null would.
    static const json absent; // reads like a missing key: the JSON library's type error
    const json* versionField = findField(document, "schemaVersion");
    const std::int32_t version =
        readSchemaVersion(versionField != nullptr ? *versionField : absent, "Preset", presetSchemaVersion);
    // Only the graph is rewritten. The document still says version 3 when it is read below, which
    // does no harm because just its graph is passed on.
    if (version == 3)
    {
        LOG_INFO("Migrating preset from schema version 3 to 4");
        const auto graph = document.find("graph");
        if (graph == document.end())
            throw std::runtime_error("Missing field: graph");
        *graph = migrateGraph(std::move(*graph));
    }
    else if (version != presetSchemaVersion)
    {
        qdx::core::throwSchemaVersionMismatch("Preset", presetSchemaVersion, std::to_string(version));
    }

    // Everything is read before the signal flow changes.
    auto read = document.get<PresetDocument>();
    // Last step that can change anything; the held preset info is not touched here, so the caller
    // has to set it separately.
    signalFlow->replaceAndCommit(std::move(read.graph));
    return future::detail::makeResolvedFuture();
}

future::detail::Future<json> PresetLoadSave::getState()
{
    // The signal flow's lock and this object's mutex, one after the other.
    InstanceStateDocument document;
    document.signalFlow = signalFlow->captureState();
    // One entry is always written, null when no info is held. Loading [null] later clears the held
    // info, while an empty array would leave it in place.
    document.presetInfo.push_back(getPresetInfo());
    return future::detail::makeResolvedFuture(writeSignalFlowStateJson(document));
}

future::detail::Future<void> PresetLoadSave::loadState(const json& document)
{
    // Everything is read before the signal flow changes.
    InstanceStateDocument read = readSignalFlowStateJson(document);

    // Comes before the preset info is replaced: if the commit throws, the old info still matches
    // the old graph.
    signalFlow->replaceAndCommit(std::move(read.signalFlow));

    if (!read.presetInfo.empty())
    {
        std::lock_guard lock(mutex);
        // A null first entry was read as an empty optional, so this move also clears the info.
        presetInfo = std::move(read.presetInfo.front());
    }
    return future::detail::makeResolvedFuture();
}

void PresetLoadSave::clearPresetInfo()
{
    std::lock_guard lock(mutex);
    presetInfo.reset();
}

// With no preset info held the flag is dropped and not remembered for a preset set later.
void PresetLoadSave::setModified(bool modified)
{
    std::lock_guard lock(mutex);
    if (presetInfo)
        presetInfo->modified = modified;
}

// Replaces the whole record, including its modified flag, so an earlier setModified does not carry
// over.
void PresetLoadSave::setPresetInfo(PresetInfo info)
{
    std::lock_guard lock(mutex);
    presetInfo = std::move(info);
}

// The returned copy is made before the lock is released, so later changes do not affect what the
// caller holds.
std::optional<PresetInfo> PresetLoadSave::getPresetInfo() const
{
    std::lock_guard lock(mutex);
    return presetInfo;
}

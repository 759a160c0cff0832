/*
 * Converts the signal-flow records to JSON values and back through pairs of to_json and from_json
 * overloads, which the JSON library finds by argument type. A record hands its inner records to
 * their own overloads, from the saved state through chains and graphs down to slots, block
 * instances and parameter values. Readers fetch members through small checking helpers that throw,
 * and they assign their target last. Routings are the recursive part: entry, section and routing
 * functions call one another in each direction and pass down a level that caps the nesting.
 * Repeated ids are refused per graph, then per chain. No state is kept between calls.
 */
#include "services/signalFlow/signalFlowJson.h"

#include "core/json.h"
#include "core/logging.h"
#include "services/signalFlow/signalFlowGraph.h"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

using nlohmann::json;
using qdx::core::getRequiredField;

namespace
{

// The JSON library's own type error, for the checks its conversions do not
// make themselves (iterating a non-array or a non-object works).
[[noreturn]] void throwTypeError(const json& j, const char* expected)
{
    // 302 is the id the library gives its own failed conversions, so a handler for type_error sees
    // the same id and wording wherever the mismatch was found.
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + j.type_name(),
                                   &j);
}

void requireObject(const json& j)
{
    if (!j.is_object())
        throwTypeError(j, "object");
}

void requireArray(const json& j)
{
    if (!j.is_array())
        throwTypeError(j, "array");
}

// Returns a reference into j, so j must outlive the result. The object check comes first because
// find() on a non-object simply returns end(), and a wrong type would then be reported as a
// missing field. A key that is present with a null value counts as found.
const json& requiredMember(const json& j, const std::string& key)
{
    requireObject(j);
    const auto it = j.find(key);
    if (it == j.end())
        throw std::runtime_error("Missing field: " + key);
    return *it;
}

const json& requiredObject(const json& j, const std::string& key)
{
    const json& member = requiredMember(j, key);
    requireObject(member);
    return member;
}

const json& requiredArray(const json& j, const std::string& key)
{
    const json& member = requiredMember(j, key);
    requireArray(member);
    return member;
}

// The field under key read by the core's rules; a value that is not an object
// fails with the JSON library's type error rather than a missing field.
template <typename T> T readRequired(const json& j, const char* key)
{
    requireObject(j);
    return getRequiredField<T>(j, key);
}

// Being noreturn, this can end a function that returns a value, as in readEntry, without a dummy
// return after it.
[[noreturn]] void throwUnknownTag(const std::string& tag)
{
    throw std::runtime_error("Unknown variant tag: " + tag);
}

[[noreturn]] void throwNoAlternative()
{
    throw std::runtime_error("Unknown variant alternative");
}

// The content is converted by its own to_json overload while the argument is being built, so a
// failure in there is thrown before any record exists.
json variantRecord(const char* tag, json value)
{
    json j = json::object();
    j["type"] = tag;
    j["value"] = std::move(value);
    return j;
}

// Each member goes through the ParamValue reader, so one unreadable parameter fails the whole map.
// Object keys are unique, so emplace has no duplicate to drop.
dsp::ParamMap readParamMap(const json& j)
{
    requireObject(j);
    std::map<std::string, ParamValue> params;
    for (const auto& [key, value] : j.items())
        params.emplace(key, value.get<ParamValue>());
    return dsp::ParamMap(std::move(params));
}

json writeParamMap(const dsp::ParamMap& params)
{
    // Starts as an object rather than a default null value, so an empty map is written as {} and
    // passes the object check in readParamMap.
    json j = json::object();
    for (const auto& [key, value] : params)
        j[key] = value;
    return j;
}

} // namespace

// ---- Parameter values -------------------------------------------------------------

namespace dsp
{

void to_json(json& j, const ItemRevisionReference& reference)
{
    j = json::object();
    j["itemRevisionId"] = reference.itemRevisionId;
}

void from_json(const json& j, ItemRevisionReference& reference)
{
    reference = ItemRevisionReference{readRequired<qdx::core::UUID>(j, "itemRevisionId"), std::nullopt};
}

// Reached through the kindBlob case of the ParamValue writer: a single blob parameter makes
// writing of every enclosing record throw.
void to_json(json&, const BlobReference&)
{
    throw std::runtime_error("Cannot serialize DSPBlobReference");
}

void from_json(const json& j, BlobReference& reference)
{
    reference = BlobReference{readRequired<std::string>(j, "contentHash"), std::nullopt};
}

void to_json(json& j, const ValueList& list)
{
    json values = json::array();
    for (const auto& [first, second] : list.values)
        values.push_back(json::array({first, second}));
    j = json::object();
    j["values"] = std::move(values);
}

void from_json(const json& j, ValueList& list)
{
    const json& values = requiredArray(j, "values");
    ValueList read;
    read.values.reserve(values.size());
    for (const json& pair : values)
    {
        // The type has to be checked before the size, because size() also counts the members of an
        // object: {"a": 1, "b": 2} has size 2 as well. The size check in turn must precede the
        // indexing, since reading past the end of a const array is undefined.
        requireArray(pair);
        if (pair.size() != 2)
            throw std::runtime_error("Invalid pair size");
        read.values.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    list = std::move(read);
}

// Chooses the tag by the position of the held alternative. Each kind constant must equal the
// position of the type fetched in its case, or std::get throws bad_variant_access. A variant left
// without a value has the index variant_npos and lands in the default case. A new alternative
// needs a case here and a branch in the reader below.
void to_json(json& j, const ParamValue& value)
{
    switch (value.index())
    {
    case kindNumber:
    {
        const double number = std::get<double>(value);
        // The JSON library would write null, which no reader accepts back.
        if (!std::isfinite(number))
            throw std::runtime_error("Cannot serialize non-finite number");
        j = variantRecord("double", number);
        return;
    }
    case kindBool:
        j = variantRecord("bool", std::get<bool>(value));
        return;
    case kindText:
        j = variantRecord("string", std::get<std::string>(value));
        return;
    case kindItemRevision:
        j = variantRecord("ItemRevisionReference", std::get<ItemRevisionReference>(value));
        return;
    case kindBlob:
        j = variantRecord("BlobReference", std::get<BlobReference>(value));
        return;
    case kindValueList:
        j = variantRecord("ValueList", std::get<ValueList>(value));
        return;
    default:
        throwNoAlternative();
    }
}

void from_json(const json& j, ParamValue& value)
{
    const auto tag = readRequired<std::string>(j, "type");
    // Fetched before the tag is judged, so a record with an unknown tag and no "value" reports the
    // missing field, not the tag.
    const json& content = requiredMember(j, "value");
    if (tag == "double")
        value = content.get<double>(); // any JSON number; anything else is a type error
    else if (tag == "bool")
        value = content.get<bool>();
    else if (tag == "string")
        value = content.get<std::string>();
    else if (tag == "ItemRevisionReference")
        value = content.get<ItemRevisionReference>();
    else if (tag == "BlobReference")
        value = content.get<BlobReference>();
    else if (tag == "ValueList")
        value = content.get<ValueList>();
    else
        throwUnknownTag(tag);
}

} // namespace dsp

// ---- Block instances, slots, routings -------------------------------------------

namespace signalFlow
{

namespace
{

// A section placed below `level` other sections sits at depth level + 1.
void checkNestingLevel(std::size_t level)
{
    // Levels count from 0. With a limit of 2, for example, a top-level section (level 0) and one
    // inside it (level 1) pass, while a third one inside that (level 2) throws.
    if (level >= maxParallelDepth)
        throw std::runtime_error("parallel nesting too deep");
}

// Both directions carry the number of sections above, so neither recursion
// can go deeper than maxParallelDepth whatever the document or model holds.
json writeRouting(const Routing& routing, std::size_t level);
// j is an array: the callers read it with requiredArray.
Routing readRouting(const json& j, std::size_t level);

json writeParallel(const Parallel& parallel, std::size_t level)
{
    checkNestingLevel(level);
    json j = json::object();
    j["split"] = parallel.split;
    // Both branches get the same level + 1, so only sections inside one another add up; any number
    // of them side by side stays at one level.
    j["upper"] = writeRouting(parallel.upper, level + 1);
    j["lower"] = writeRouting(parallel.lower, level + 1);
    j["join"] = parallel.join;
    return j;
}

Parallel readParallel(const json& j, std::size_t level)
{
    checkNestingLevel(level);
    Parallel parallel;
    parallel.split = readRequired<qdx::core::UUID>(j, "split");
    // requiredArray supplies what readRouting relies on. Without it, a loop over an object would
    // walk its member values and take them for entries.
    parallel.upper = readRouting(requiredArray(j, "upper"), level + 1);
    parallel.lower = readRouting(requiredArray(j, "lower"), level + 1);
    parallel.join = readRequired<qdx::core::UUID>(j, "join");
    return parallel;
}

// The level passes through unchanged, as an entry is no deeper than its routing; writeParallel
// adds the 1 when it enters a branch. A default-built ParallelBox needs no special case, because
// get() then yields an empty section whose branches are written as [].
json writeEntry(const SlotOrParallel& entry, std::size_t level)
{
    if (const auto* slotId = std::get_if<UUID>(&entry))
        return variantRecord("slot", *slotId);
    if (const auto* box = std::get_if<ParallelBox>(&entry))
        return variantRecord("parallel", writeParallel(box->get(), level));
    throwNoAlternative();
}

// The counterpart of writeEntry. The tags must match the ones written there, and the level is
// handed on unchanged so that reading and writing stop at the same depth.
SlotOrParallel readEntry(const json& j, std::size_t level)
{
    const auto tag = readRequired<std::string>(j, "type");
    const json& content = requiredMember(j, "value");
    if (tag == "slot")
        return content.get<UUID>();
    if (tag == "parallel")
        return ParallelBox(readParallel(content, level));
    throwUnknownTag(tag);
}

json writeRouting(const Routing& routing, std::size_t level)
{
    // An explicit array makes an empty routing come out as [], which requiredArray accepts on
    // reading; a default json value would be null.
    json j = json::array();
    for (const auto& entry : routing)
        j.push_back(writeEntry(entry, level));
    return j;
}

Routing readRouting(const json& j, std::size_t level)
{
    // Entries are gathered in a plain vector and turned into the persistent one in a single step
    // at the end, instead of making a new version for each entry.
    std::vector<SlotOrParallel> entries;
    entries.reserve(j.size());
    for (const json& entry : j)
        entries.push_back(readEntry(entry, level));
    return Routing(std::move(entries));
}

// Every slot entry, split and join of the routing, with the first id met twice reported.
void collectRoutedIds(const Routing& routing, std::set<UUID>& seen)
{
    // The one set is shared by the whole recursion, so an id is unique across all branches and not
    // just within its own list. For [A, parallel(split S, upper [A], lower [], join J)], A and S
    // are inserted first, then the A in the upper branch fails.
    const auto add = [&seen](const UUID& id)
    {
        if (!seen.insert(id).second)
            throw std::runtime_error("Duplicate slot id in routing: " + id.toString());
    };
    for (const auto& entry : routing)
    {
        if (const auto* slotId = std::get_if<UUID>(&entry))
        {
            add(*slotId);
            continue;
        }
        const Parallel& parallel = std::get<ParallelBox>(entry).get();
        add(parallel.split);
        // This recursion checks no depth itself; its caller passes a routing that readRouting has
        // just built, which is already within the nesting limit.
        collectRoutedIds(parallel.upper, seen);
        collectRoutedIds(parallel.lower, seen);
        add(parallel.join);
    }
}

// Records id in seen as it checks, so calls on the same set build on each other. The text in what
// completes the message: "slot id" gives "Duplicate slot id: <id>".
void addUnique(std::set<UUID>& seen, const UUID& id, const char* what)
{
    if (!seen.insert(id).second)
        throw std::runtime_error(std::string("Duplicate ") + what + ": " + id.toString());
}

} // namespace

void to_json(json& j, const LibraryBlockInstanceDescriptor& descriptor)
{
    j = json::object();
    j["itemRevisionId"] = descriptor.itemRevisionId;
}

void from_json(const json& j, LibraryBlockInstanceDescriptor& descriptor)
{
    descriptor = LibraryBlockInstanceDescriptor{readRequired<qdx::core::UUID>(j, "itemRevisionId")};
}

void to_json(json& j, const SystemBlockInstanceDescriptor& descriptor)
{
    // Built aside and moved into j last, so j keeps its old content if a parameter cannot be
    // written, such as a non-finite number.
    json record = json::object();
    record["type"] = descriptor.type;
    record["ctorParams"] = writeParamMap(descriptor.ctorParams);
    j = std::move(record);
}

void from_json(const json& j, SystemBlockInstanceDescriptor& descriptor)
{
    SystemBlockInstanceDescriptor read;
    read.type = readRequired<qdx::core::UUID>(j, "type");
    read.ctorParams = readParamMap(requiredMember(j, "ctorParams"));
    descriptor = std::move(read);
}

// The argument is a std::variant, and argument-dependent lookup reaches this overload through the
// namespace of its alternatives. It therefore has to stay in signalFlow, next to those types.
void to_json(json& j, const BlockInstanceDescriptor& descriptor)
{
    if (const auto* library = std::get_if<LibraryBlockInstanceDescriptor>(&descriptor))
        j = variantRecord("libraryBlock", *library);
    else if (const auto* system = std::get_if<SystemBlockInstanceDescriptor>(&descriptor))
        j = variantRecord("systemBlock", *system);
    else
        throwNoAlternative();
}

void from_json(const json& j, BlockInstanceDescriptor& descriptor)
{
    const auto tag = readRequired<std::string>(j, "type");
    const json& content = requiredMember(j, "value");
    if (tag == "libraryBlock")
        descriptor = content.get<LibraryBlockInstanceDescriptor>();
    else if (tag == "systemBlock")
        descriptor = content.get<SystemBlockInstanceDescriptor>();
    else
        throwUnknownTag(tag);
}

void to_json(json& j, const BlockInstance& instance)
{
    json record = json::object();
    record["id"] = instance.id;
    record["descriptor"] = instance.descriptor;
    record["params"] = writeParamMap(instance.params);
    j = std::move(record);
}

void from_json(const json& j, BlockInstance& instance)
{
    BlockInstance read;
    read.id = readRequired<qdx::core::UUID>(j, "id");
    read.descriptor = readRequired<BlockInstanceDescriptor>(j, "descriptor");
    // A block with no parameters set still needs "params": {}. Leaving out the key fails as a
    // missing field, and null fails as a type error.
    read.params = readParamMap(requiredMember(j, "params"));
    instance = std::move(read);
}

void to_json(json& j, const GraphSlot& slot)
{
    json record = json::object();
    record["enabled"] = slot.enabled;
    record["instance"] = slot.instance;
    j = std::move(record);
}

void from_json(const json& j, GraphSlot& slot)
{
    GraphSlot read;
    read.enabled = readRequired<bool>(j, "enabled");
    read.instance = readRequired<BlockInstance>(j, "instance");
    slot = std::move(read);
}

void to_json(json& j, const Slot& slot)
{
    json record = json::object();
    record["slotId"] = slot.slotId;
    record["instance"] = slot.instance;
    j = std::move(record);
}

void from_json(const json& j, Slot& slot)
{
    Slot read;
    read.slotId = readRequired<qdx::core::UUID>(j, "slotId");
    read.instance = readRequired<BlockInstance>(j, "instance");
    slot = std::move(read);
}

void to_json(json& j, const Parallel& parallel)
{
    j = writeParallel(parallel, 0);
}

void from_json(const json& j, Parallel& parallel)
{
    parallel = readParallel(j, 0);
}

void to_json(json& j, const SlotOrParallel& entry)
{
    // An entry handled on its own starts at level 0, the same as an entry in a graph's top-level
    // routing, so it may hold equally deep nesting.
    j = writeEntry(entry, 0);
}

void from_json(const json& j, SlotOrParallel& entry)
{
    entry = readEntry(j, 0);
}

void to_json(json& j, const Graph& graph)
{
    json slots = json::object();
    // The slot's id becomes the member key and is not repeated inside the slot record. The output
    // order follows the key text, whatever order the slot map is walked in.
    for (const auto& [slotId, slot] : graph.slots)
        slots[slotId.toString()] = slot;
    json record = json::object();
    record["slots"] = std::move(slots);
    record["routing"] = writeRouting(graph.routing, 0);
    j = std::move(record);
}

void from_json(const json& j, Graph& graph)
{
    // Members come in ascending byte order of their keys. Two keys that read
    // as one identifier (upper and lower case, or two malformed texts that
    // both read as nil) would silently drop a slot, so they are refused.
    const json& slotsJson = requiredObject(j, "slots");
    std::map<UUID, GraphSlot> slots;
    std::set<UUID> instanceIds;
    for (const auto& [key, value] : slotsJson.items())
    {
        const UUID slotId = qdx::core::parseUUID(key);
        // Tested explicitly because emplace would keep the first slot and discard the second
        // without any error.
        if (slots.count(slotId) != 0)
            throw std::runtime_error("Duplicate slot id: " + slotId.toString());
        GraphSlot slot = value.get<GraphSlot>();
        // Slot ids and block instance ids are tracked separately: two different slots that hold
        // the same instance id are refused here even though their keys differ.
        addUnique(instanceIds, slot.instance.id, "block instance id");
        slots.emplace(slotId, std::move(slot));
    }

    Routing routing = readRouting(requiredArray(j, "routing"), 0);
    std::set<UUID> routed;
    // Must run before the routing is moved into the graph below. It uses a set of its own, because
    // an id in the routing is expected to appear among the slot keys too.
    collectRoutedIds(routing, routed);

    graph = Graph{SlotMap(std::move(slots)), std::move(routing)};
}

void to_json(json& j, const Chain& chain)
{
    json record = json::object();
    record["graph"] = chain.graph;
    record["input"] = chain.input;
    record["output"] = chain.output;
    j = std::move(record);
}

void from_json(const json& j, Chain& chain)
{
    Chain read;
    read.graph = readRequired<Graph>(j, "graph");
    read.input = readRequired<Slot>(j, "input");
    read.output = readRequired<Slot>(j, "output");

    // The system slots live outside the slot map but share its id spaces.
    std::set<UUID> slotIds;
    std::set<UUID> instanceIds;
    // Plain inserts are enough here: the Graph reader has already refused duplicates, so these
    // sets only gather the ids for the system slots to be tested against.
    for (const auto& [slotId, slot] : read.graph.slots)
    {
        slotIds.insert(slotId);
        instanceIds.insert(slot.instance.id);
    }
    // Input's ids join the sets before Output is tested, so the two are also compared with each
    // other. If both have slot id X and the graph does not, Input passes and Output fails with
    // "Duplicate slot id: X".
    for (const Slot* system : {&read.input, &read.output})
    {
        addUnique(slotIds, system->slotId, "slot id");
        addUnique(instanceIds, system->instance.id, "block instance id");
    }

    chain = std::move(read);
}

// ---- Saved capture settings and the saved state ------------------------------------

namespace
{

// A calibration voltage is a measured (or derived) level above 0 V; anything
// else would give infinite or undefined dBu values in later calibration steps.
template <typename T> std::optional<T> readVoltage(const json& j, const char* key)
{
    const std::optional<T> volts = qdx::core::getOptionalField<T>(j, key);
    // Written as a negated "greater than" so that NaN is refused as well: every comparison with
    // NaN is false, and "<= 0" would let it through. 0 and -1.5 are refused, 0.5 is kept.
    if (volts && !(*volts > T(0)))
    {
        LOG_WARNING("Ignoring the saved calibration value " << key << " = " << *volts
                                                            << ": a voltage must be above 0");
        return std::nullopt;
    }
    return volts;
}

// Widening a float to double is exact, so the value reads back as the same float, although the
// text shows more digits: 0.1f comes out as 0.10000000149011612.
template <typename T> void writeCalibrationValue(json& record, const char* key, const std::optional<T>& value)
{
    // A value JSON cannot hold is left out, as an absent one (it would read back as null).
    if (value && std::isfinite(*value))
        record[key] = static_cast<double>(*value);
}

} // namespace

void to_json(json& j, const CaptureRouting& routing)
{
    json record = json::object();
    record["captureInputSelect"] = routing.captureInputSelect;
    record["captureOutputSelect"] = routing.captureOutputSelect;
    record["instrumentInputSelect"] = routing.instrumentInputSelect;
    record["monitorLeftOutputSelect"] = routing.monitorLeftOutputSelect;
    record["monitorRightOutputSelect"] = routing.monitorRightOutputSelect;
    j = std::move(record);
}

void from_json(const json& j, CaptureRouting& routing)
{
    // Checked once for all five fields, which is why they use getRequiredField directly rather
    // than readRequired.
    requireObject(j);
    // The defaults of CaptureRouting do not stand in for missing keys, since every field is
    // overwritten from a required one before the result is handed over.
    CaptureRouting read;
    read.captureInputSelect = getRequiredField<std::int32_t>(j, "captureInputSelect");
    read.captureOutputSelect = getRequiredField<std::int32_t>(j, "captureOutputSelect");
    read.instrumentInputSelect = getRequiredField<std::int32_t>(j, "instrumentInputSelect");
    read.monitorLeftOutputSelect = getRequiredField<std::int32_t>(j, "monitorLeftOutputSelect");
    read.monitorRightOutputSelect = getRequiredField<std::int32_t>(j, "monitorRightOutputSelect");
    routing = read;
}

void to_json(json& j, const CaptureCalibration& calibration)
{
    json record = json::object();
    writeCalibrationValue(record, "outputReferenceMeasuredRMSVoltage",
                          calibration.outputReferenceMeasuredRMSVoltage);
    writeCalibrationValue(record, "captureOutputReference_dBu", calibration.captureOutputReference_dBu);
    writeCalibrationValue(record, "instrumentInputReference_dBu", calibration.instrumentInputReference_dBu);
    writeCalibrationValue(record, "captureInputReference_dBu", calibration.captureInputReference_dBu);
    writeCalibrationValue(record, "inputScaleVolts", calibration.inputScaleVolts);
    writeCalibrationValue(record, "outputScaleVolts", calibration.outputScaleVolts);
    // Holds when each of the six values was absent or not finite. The record then becomes null
    // instead of {}, and both read back as no values.
    if (record.empty())
        record = nullptr;
    j = std::move(record);
}

void from_json(const json& j, CaptureCalibration& calibration)
{
    using qdx::core::getOptionalField;
    CaptureCalibration read;
    // There is no else branch: text or a number in this place leaves all six values absent and
    // throws nothing, so the enclosing capture record can still be read.
    if (j.is_object())
    {
        read.outputReferenceMeasuredRMSVoltage = readVoltage<double>(j, "outputReferenceMeasuredRMSVoltage");
        // The dBu fields skip the check for values above 0, because a level in decibels may well
        // be zero or negative; only the voltages go through readVoltage.
        read.captureOutputReference_dBu = getOptionalField<float>(j, "captureOutputReference_dBu");
        read.instrumentInputReference_dBu = getOptionalField<float>(j, "instrumentInputReference_dBu");
        read.captureInputReference_dBu = getOptionalField<float>(j, "captureInputReference_dBu");
        read.inputScaleVolts = readVoltage<float>(j, "inputScaleVolts");
        read.outputScaleVolts = readVoltage<float>(j, "outputScaleVolts");
    }
    calibration = read;
}

void to_json(json& j, const PersistedCapture& capture)
{
    json record = json::object();
    // The key is written even when the calibration comes out as null, since the reader requires it
    // to be present.
    record["calibration"] = capture.calibration;
    record["routing"] = capture.routing;
    j = std::move(record);
}

void from_json(const json& j, PersistedCapture& capture)
{
    PersistedCapture read;
    read.routing = readRequired<CaptureRouting>(j, "routing");
    read.calibration = readRequired<CaptureCalibration>(j, "calibration");
    capture = read;
}

void to_json(json& j, const PersistedState& state)
{
    json record = json::object();
    // With no chains this gives an empty array, which the reader accepts, because it requires the
    // key and the type but no minimum count.
    record["chains"] = state.chains;
    if (state.capture)
        record["capture"] = *state.capture;
    j = std::move(record);
}

void from_json(const json& j, PersistedState& state)
{
    PersistedState read;
    // Ids are compared only within each chain, as every Chain read starts with fresh sets; two
    // chains in one state may use the same ids. A single chain that fails to read fails the whole
    // state.
    read.chains = requiredArray(j, "chains").get<std::vector<Chain>>();
    read.capture = qdx::core::getOptionalField<PersistedCapture>(j, "capture");
    state = std::move(read);
}

} // namespace signalFlow

/*
 * Converts a folder to its JSON document and back. Writing turns dots into two-number arrays,
 * registers into objects or null, and maps keyed by dots into arrays of pairs, since JSON member
 * names can only be strings. Reading checks the schema version first and then the dot context,
 * because the number of replicas found there bounds the index of each dot read afterwards. Small
 * helpers check the kind of a value before handing out a reference into it, and failures leave by
 * exception.
 */
#include "services/library/folderDocument.h"

#include "core/json.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

using nlohmann::json;

namespace
{

// The last instant the document's time text can hold; anything later (or
// before 1970) would read but could not be written back.
constexpr std::int64_t lastFolderTimeMs = 253'402'300'799'999; // 9999-12-31T23:59:59.999Z

// Replica indices are not checked while the replica list is still unknown.
constexpr std::size_t anyReplicaCount = std::numeric_limits<std::size_t>::max();

// ---- writing

json folderDotJson(const Dot& dot)
{
    // The array is made explicitly and filled through its underlying vector. Dot {2, 17} becomes
    // [2, 17], index before counter, the positions readFolderDot expects.
    json j(json::value_t::array);
    auto& pair = j.get_ref<json::array_t&>();
    pair.reserve(2);
    pair.emplace_back(dot.replicaIndex);
    pair.emplace_back(dot.counter);
    return j;
}

// Keeps two kinds of nothing apart. An absent register becomes a bare null, while a register whose
// optional value is empty becomes an object with its dot, its time and a null "value", so the
// write that cleared it survives the round trip and can still win a merge.
template <typename T> json folderRegisterJson(const std::optional<LWWRegister<T>>& reg)
{
    if (!reg)
        return nullptr;
    json j(json::value_t::object);
    auto& members = j.get_ref<json::object_t&>();
    members.emplace("dot", folderDotJson(reg->dot));
    members.emplace("time", qdx::core::formatDateTime(reg->time));
    if constexpr (std::is_same_v<T, std::optional<std::string>>)
        members.emplace("value", reg->value ? json(*reg->value) : json(nullptr));
    else
        members.emplace("value", reg->value);
    return j;
}

json folderPairJson(json first, json second)
{
    json j(json::value_t::array);
    auto& pair = j.get_ref<json::array_t&>();
    pair.reserve(2);
    pair.push_back(std::move(first));
    pair.push_back(std::move(second));
    return j;
}

// ---- reading

[[noreturn]] void throwFolderTypeError(const char* expected, const json& j)
{
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + j.type_name(),
                                   &j);
}

[[noreturn]] void throwMalformedFolder(const char* reason)
{
    throw std::runtime_error(std::string("Folder document is malformed: ") + reason);
}

// The reference points into j, so j must outlive its use. Checking the kind first gives the error
// the expected type's name before any element is looked up.
const json::array_t& folderArray(const json& j)
{
    if (!j.is_array())
        throwFolderTypeError("array", j);
    return j.get_ref<const json::array_t&>();
}

const json& folderObject(const json& j)
{
    if (!j.is_object())
        throwFolderTypeError("object", j);
    return j;
}

const std::string& folderText(const json& j)
{
    if (!j.is_string())
        throwFolderTypeError("string", j);
    return j.get_ref<const std::string&>();
}

// A dot in a folder document: its first two numbers (a third is ignored);
// fewer is the JSON library's range error.
Dot readFolderDot(const json& j, std::size_t replicaCount)
{
    folderArray(j);
    const Dot dot{
        static_cast<std::uint32_t>(readUnsignedNumber(j.at(0), std::numeric_limits<std::uint32_t>::max())),
        readUnsignedNumber(j.at(1), std::numeric_limits<std::uint64_t>::max())};
    if (dot.replicaIndex >= replicaCount)
        throwMalformedFolder("a dot names a replica outside \"replicas\"");
    return dot;
}

// Both bounds are inclusive: 0, the start of 1970, passes, and so does the last millisecond of the
// year 9999, while -1 and 253402300800000 throw.
qdx::core::DateTime readFolderTime(const json& j)
{
    const qdx::core::DateTime time = qdx::core::parseDateTime(folderText(j));
    if (time.milliseconds < 0 || time.milliseconds > lastFolderTimeMs)
        throw std::runtime_error("DateTime parse failed");
    return time;
}

std::optional<std::string> readOptionalFolderText(const json& j)
{
    if (j.is_null())
        return std::nullopt;
    return folderText(j);
}

// Null is an absent register; otherwise "value", "time" and "dot", in that order.
template <typename T, typename ReadValue>
std::optional<LWWRegister<T>> readFolderRegister(const json& j, std::size_t replicaCount, ReadValue readValue)
{
    if (j.is_null())
        return std::nullopt;
    folderObject(j);
    // The reading order decides which error is reported when several members are bad: a register
    // with neither "value" nor "dot" complains about "value".
    T value = readValue(qdx::core::requiredField(j, "value"));
    const qdx::core::DateTime time = readFolderTime(qdx::core::requiredField(j, "time"));
    const Dot dot = readFolderDot(qdx::core::requiredField(j, "dot"), replicaCount);
    return LWWRegister<T>{dot, time, std::move(value)};
}

// Reads both halves of the context, then checks them against each other. The sparse dots come
// first, before the replica names that limit their indices, so they wait in a vector without an
// index check and are tested once the names are in.
DotContext readFolderDotContext(const json& j)
{
    using qdx::core::requiredField;
    folderObject(j);
    DotContext context;
    std::vector<Dot> sparse;
    for (const json& dot : folderArray(requiredField(j, "sparse")))
        sparse.push_back(readFolderDot(dot, anyReplicaCount));

    const json& dense = folderObject(requiredField(j, "dense"));
    const auto& counters = folderArray(requiredField(dense, "counters"));
    context.counters.reserve(counters.size());
    for (const json& counter : counters)
        context.counters.push_back(readUnsignedNumber(counter, std::numeric_limits<std::uint64_t>::max()));
    const auto& replicas = folderArray(requiredField(dense, "replicas"));
    context.replicas.reserve(replicas.size());
    for (const json& name : replicas)
        context.replicas.push_back(folderText(name));

    if (context.replicas.size() != context.counters.size())
        throwMalformedFolder("\"replicas\" and \"counters\" differ in length");
    // The set holds views of the strings in context.replicas, so that list must not change while
    // the set is in use. Repeated names are refused because makeReplicaMapping finds replicas by
    // name, and its lookup keeps only the first of them.
    std::unordered_set<std::string_view> names;
    names.reserve(context.replicas.size());
    for (const auto& name : context.replicas)
        if (!names.insert(name).second)
            throwMalformedFolder("a replica name occurs twice");
    for (const Dot& dot : sparse)
        if (dot.replicaIndex >= context.replicas.size())
            throwMalformedFolder("a dot names a replica outside \"replicas\"");
    context.sparse.insert(sparse.begin(), sparse.end()); // repeated dots collapse
    return context;
}

} // namespace

// The order of the emplace calls does not show in the text, since the library's default object
// keeps its members sorted by name. The order inside arrays does show: entries keep the folder's
// own order, which is part of its state, while tags come out in the order of their dots.
json folderDataToJson(const FolderData& folder)
{
    json document(json::value_t::object);
    auto& members = document.get_ref<json::object_t&>();

    json counters(json::value_t::array);
    for (const auto counter : folder.dotContext.counters)
        counters.push_back(counter);
    json sparse(json::value_t::array);
    for (const Dot& dot : folder.dotContext.sparse)
        sparse.push_back(folderDotJson(dot));
    members.emplace("dotContext",
                    json::object({{"dense", json::object({{"counters", std::move(counters)},
                                                          {"replicas", folder.dotContext.replicas}})},
                                  {"sparse", std::move(sparse)}}));

    members.emplace("name", folderRegisterJson(folder.name));
    members.emplace("description", folderRegisterJson(folder.description));

    json tags(json::value_t::array);
    tags.get_ref<json::array_t&>().reserve(folder.tags.size());
    for (const auto& [dot, text] : folder.tags)
        tags.push_back(folderPairJson(folderDotJson(dot), text));
    members.emplace("tags", std::move(tags));

    // Each entry is an array of key, dots and revision id. Key {0, 3} with dots {0, 3} and {1, 7}
    // gives [0, 3], then [[0, 3], [1, 7]], then the id as text.
    json entries(json::value_t::array);
    auto& entryList = entries.get_ref<json::array_t&>();
    entryList.reserve(folder.entries.size());
    for (const FolderEntry& entry : folder.entries)
    {
        json dots(json::value_t::array);
        for (const Dot& dot : entry.dots)
            dots.push_back(folderDotJson(dot));
        json element(json::value_t::array);
        auto& parts = element.get_ref<json::array_t&>();
        parts.reserve(3);
        parts.push_back(folderDotJson(entry.key));
        parts.push_back(std::move(dots));
        parts.emplace_back(entry.revisionId.toString());
        entryList.push_back(std::move(element));
    }
    members.emplace("entries", std::move(entries));

    // Both halves of a pair are dots: the map's index comes first and the key it leads to second,
    // so {1, 4} leading to {0, 2} becomes [[1, 4], [0, 2]].
    json keys(json::value_t::array);
    for (const auto& [dot, key] : folder.entryMap.keys)
        keys.push_back(folderPairJson(folderDotJson(dot), folderDotJson(key)));
    // The key is a dot, so it sits beside its properties in a pair. Both registers are written
    // even when absent, as null, because the reader requires both members.
    json kvMap(json::value_t::array);
    for (const auto& [key, properties] : folder.entryMap.kvMap)
        kvMap.push_back(folderPairJson(
            folderDotJson(key), json::object({{"isProtected", folderRegisterJson(properties.isProtected)},
                                              {"systemName", folderRegisterJson(properties.systemName)}})));
    members.emplace("entryMap", json::object({{"keys", std::move(keys)}, {"kvMap", std::move(kvMap)}}));

    members.emplace("schemaVersion", folderSchemaVersion);
    return document;
}

// Reads in order of dependence: version, context, then everything that carries dots.
// "description", "tags" and "entryMap" may be left out and then keep the defaults of FolderData;
// the other members are required. The folder is built in a local variable, so an exception at any
// point discards it whole.
FolderData folderDataFromJson(const json& document)
{
    using qdx::core::findField;
    using qdx::core::requiredField;
    folderObject(document);

    const std::int32_t version =
        qdx::core::readSchemaVersion(requiredField(document, "schemaVersion"), "Folder", folderSchemaVersion);
    if (version != folderSchemaVersion)
        qdx::core::throwSchemaVersionMismatch("Folder", folderSchemaVersion, std::to_string(version));

    FolderData folder;
    folder.dotContext = readFolderDotContext(requiredField(document, "dotContext"));
    const std::size_t replicaCount = folder.dotContext.replicas.size();

    folder.name = readFolderRegister<std::string>(requiredField(document, "name"), replicaCount,
                                                  [](const json& j) { return folderText(j); });
    if (const json* description = findField(document, "description"))
        folder.description = readFolderRegister<std::optional<std::string>>(*description, replicaCount,
                                                                            readOptionalFolderText);

    if (const json* tags = findField(document, "tags"))
        for (const json& element : folderArray(*tags))
        {
            folderArray(element);
            std::string text = folderText(element.at(1));
            folder.tags.emplace(readFolderDot(element.at(0), replicaCount), std::move(text)); // first wins
        }

    const auto& entries = folderArray(requiredField(document, "entries"));
    folder.entries.reserve(entries.size());
    for (const json& element : entries)
    {
        folderArray(element);
        FolderEntry entry;
        entry.key = readFolderDot(element.at(0), replicaCount);
        const auto& dots = folderArray(element.at(1));
        entry.dots.reserve(dots.size());
        for (const json& dot : dots)
            entry.dots.push_back(readFolderDot(dot, replicaCount));
        entry.revisionId = qdx::core::parseUUID(folderText(element.at(2)));
        folder.entries.push_back(std::move(entry));
    }

    if (const json* entryMap = findField(document, "entryMap"))
    {
        folderObject(*entryMap);
        for (const json& element : folderArray(requiredField(*entryMap, "kvMap")))
        {
            // The properties are read in full before the key is looked at, so a broken repeat of a
            // key still throws, even though emplace would keep the first pair and drop the repeat.
            folderArray(element);
            const json& object = folderObject(element.at(1));
            EntryProperties properties;
            properties.isProtected =
                readFolderRegister<bool>(requiredField(object, "isProtected"), replicaCount,
                                         [](const json& j) { return j.get<bool>(); });
            properties.systemName = readFolderRegister<std::optional<std::string>>(
                requiredField(object, "systemName"), replicaCount, readOptionalFolderText);
            folder.entryMap.kvMap.emplace(readFolderDot(element.at(0), replicaCount), std::move(properties));
        }
        for (const json& element : folderArray(requiredField(*entryMap, "keys")))
        {
            folderArray(element);
            const Dot key = readFolderDot(element.at(1), replicaCount);
            folder.entryMap.keys.emplace(readFolderDot(element.at(0), replicaCount), key);
        }
    }
    return folder;
}

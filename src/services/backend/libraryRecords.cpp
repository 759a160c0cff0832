#include "services/backend/libraryRecords.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

using nlohmann::json;

namespace
{
using qdx::core::findField;
using qdx::core::optionalField;
using qdx::core::requiredField;

constexpr std::pair<LibraryItem::Type, const char*> typeNames[] = {
    {LibraryItem::Type::Root, "Root"},         {LibraryItem::Type::Folder, "Folder"},
    {LibraryItem::Type::Preset, "Preset"},     {LibraryItem::Type::Capture, "Capture"},
    {LibraryItem::Type::CabIR, "CabIR"},       {LibraryItem::Type::ReverbIR, "ReverbIR"},
    {LibraryItem::Type::AmpModel, "AmpModel"}, {LibraryItem::Type::FXBlock, "FXBlock"},
    {LibraryItem::Type::NAMModel, "NAMModel"},
};

[[noreturn]] void throwInvalidEnum()
{
    throw std::runtime_error("Invalid enum value");
}

// A 32-bit field: the JSON library casts any number (integers wrap, fractions
// truncate) and reads a boolean as 0 or 1. Casting a floating value outside the
// target's range is undefined behaviour, so such a value is refused instead.
template <typename T> T readNumber(const json& j)
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4); // every limit exact in a double
    if (j.is_number_float())
    {
        const double truncated = std::trunc(j.get<double>());
        if (!(truncated >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
              truncated <= static_cast<double>(std::numeric_limits<T>::max())))
            throw std::runtime_error("Number out of range");
        return static_cast<T>(truncated);
    }
    return j.get<T>();
}

qdx::core::DateTime readDateTime(const json& j)
{
    return qdx::core::parseDateTime(j.get<std::string>());
}

// The fields items and revisions share: identity, version and who and when.
template <typename Record> void writeRecordFields(json& record, const Record& from)
{
    record["id"] = from.id;
    record["versionCounter"] = from.versionCounter;
    record["createdBy"] = from.createdBy;
    record["updatedBy"] = from.updatedBy;
    record["createdAt"] = from.createdAt;
    record["updatedAt"] = from.updatedAt;
}

template <typename Record> void readRecordFields(const json& j, Record& into)
{
    into.id = requiredField(j, "id").get<qdx::core::UUID>();
    into.versionCounter = readNumber<std::uint32_t>(requiredField(j, "versionCounter"));
    into.createdBy = requiredField(j, "createdBy").get<qdx::core::UUID>();
    into.updatedBy = requiredField(j, "updatedBy").get<qdx::core::UUID>();
    into.createdAt = readDateTime(requiredField(j, "createdAt"));
    into.updatedAt = readDateTime(requiredField(j, "updatedAt"));
}

} // namespace

const char* libraryItemTypeName(LibraryItem::Type type)
{
    for (const auto& [value, name] : typeNames)
        if (value == type)
            return name;
    return "";
}

std::optional<LibraryItem::Type> parseLibraryItemType(const std::string& text)
{
    for (const auto& [value, name] : typeNames)
        if (text == name)
            return value;
    return std::nullopt;
}

void to_json(json& j, const LibraryItem::Type& type)
{
    const std::string name = libraryItemTypeName(type);
    if (name.empty())
        throwInvalidEnum();
    j = name;
}

void from_json(const json& j, LibraryItem::Type& type)
{
    if (!j.is_string())
        throwInvalidEnum();
    const auto parsed = parseLibraryItemType(j.get_ref<const std::string&>());
    if (!parsed)
        throwInvalidEnum();
    type = *parsed;
}

// ---- LibraryItem ---------------------------------------------------------------------

void to_json(json& j, const LibraryItem& item)
{
    json record;
    writeRecordFields(record, item);
    record["type"] = item.type;
    record["hidden"] = item.hidden;
    j = std::move(record);
}

void from_json(const json& j, LibraryItem& item)
{
    LibraryItem read;
    readRecordFields(j, read);
    read.type = requiredField(j, "type").get<LibraryItem::Type>();
    read.hidden = requiredField(j, "hidden").get<bool>();
    item = std::move(read);
}

// ---- Metadata ------------------------------------------------------------------------

void to_json(json& j, const LibraryItemRevision::Metadata& metadata)
{
    // Starts as null and becomes an object with the first key set, so metadata
    // without any member is null.
    json record;
    if (metadata.description)
        record["description"] = *metadata.description;
    if (metadata.tags)
        record["tags"] = *metadata.tags;
    if (metadata.defaultParams)
    {
        json params = json::object();
        for (const auto& [id, value] : *metadata.defaultParams)
            params[id] = value; // always a floating number, also for whole values
        record["defaultParams"] = std::move(params);
    }
    j = std::move(record);
}

void from_json(const json& j, LibraryItemRevision::Metadata& metadata)
{
    LibraryItemRevision::Metadata read;
    if (const json* description = optionalField(j, "description"))
        read.description = description->get<std::string>();
    if (const json* tags = optionalField(j, "tags"))
        read.tags = tags->get<std::vector<std::string>>();
    if (const json* params = optionalField(j, "defaultParams"))
        read.defaultParams = params->get<std::map<std::string, double>>();
    metadata = std::move(read);
}

void to_json(json& j, const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    if (metadata)
        to_json(j, *metadata);
    else
        j = nullptr;
}

void from_json(const json& j, std::optional<LibraryItemRevision::Metadata>& metadata)
{
    if (j.is_null())
        metadata.reset();
    else
        metadata = j.get<LibraryItemRevision::Metadata>();
}

// ---- LibraryItemRevision -------------------------------------------------------------

void to_json(json& j, const LibraryItemRevision& revision)
{
    json record;
    writeRecordFields(record, revision);
    record["item"] = revision.item;
    record["name"] = revision.name;
    record["dataSchemaVersion"] = revision.dataSchemaVersion;
    record["dataHash"] = revision.dataHash;
    record["published"] = revision.published;
    if (revision.metadata)
        record["metadata"] = *revision.metadata;
    record["references"] = json::array();
    for (const auto& reference : revision.references)
        record["references"].push_back(reference);
    j = std::move(record);
}

void from_json(const json& j, LibraryItemRevision& revision)
{
    LibraryItemRevision read;
    readRecordFields(j, read);
    read.item = requiredField(j, "item").get<qdx::core::UUID>();
    read.name = requiredField(j, "name").get<std::string>();
    read.dataSchemaVersion = readNumber<std::int32_t>(requiredField(j, "dataSchemaVersion"));
    read.dataHash = requiredField(j, "dataHash").get<std::string>();
    read.published = requiredField(j, "published").get<bool>();
    if (const json* metadata = optionalField(j, "metadata"))
        read.metadata = metadata->get<LibraryItemRevision::Metadata>();
    read.references = requiredField(j, "references").get<std::vector<qdx::core::UUID>>();
    revision = std::move(read);
}

// ---- UserLibraryRoot -----------------------------------------------------------------

void to_json(json& j, const UserLibraryRoot& root)
{
    json record;
    record["id"] = root.id;
    record["versionCounter"] = root.versionCounter;
    if (root.rootItemRevision)
        record["rootItemRevision"] = *root.rootItemRevision;
    j = std::move(record);
}

void from_json(const json& j, UserLibraryRoot& root)
{
    UserLibraryRoot read;
    read.id = requiredField(j, "id").get<qdx::core::UUID>();
    read.versionCounter = readNumber<std::uint32_t>(requiredField(j, "versionCounter"));
    if (const json* revision = optionalField(j, "rootItemRevision"))
        read.rootItemRevision = revision->get<qdx::core::UUID>();
    root = std::move(read);
}

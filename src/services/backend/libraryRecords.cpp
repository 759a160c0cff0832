/*
 * Turns library items, revisions and library roots into JSON values and back, through overloads
 * that the JSON library finds by argument type, so assigning a record to a JSON value or reading a
 * vector of them ends up here. Record writers build a local value and move it out last, and record
 * readers fill a local record and assign it last, so an exception on the way leaves the caller's
 * target unchanged. Items and revisions share one pair of templates for their common fields, and
 * one name table serves both directions of the item type.
 */
#include "services/backend/libraryRecords.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <utility>

using nlohmann::json;

namespace
{
using qdx::core::getOptionalField;
using qdx::core::getRequiredField;
using qdx::core::optionalField;

// Both directions look names up here, so a new enumerator needs a row and a higher count before
// records holding it can be written or read. The texts are part of the stored form: changing one
// makes records already written with it unreadable.
constexpr qdx::core::EnumNames<LibraryItem::Type, 9> typeNames = {
    {LibraryItem::Type::Root, "Root"},         {LibraryItem::Type::Folder, "Folder"},
    {LibraryItem::Type::Preset, "Preset"},     {LibraryItem::Type::Capture, "Capture"},
    {LibraryItem::Type::CabIR, "CabIR"},       {LibraryItem::Type::ReverbIR, "ReverbIR"},
    {LibraryItem::Type::AmpModel, "AmpModel"}, {LibraryItem::Type::FXBlock, "FXBlock"},
    {LibraryItem::Type::NAMModel, "NAMModel"},
};

// The fields items and revisions share: identity, version and who and when.
template <typename Record> void writeRecordFields(json& record, const Record& from)
{
    // The callers pass a fresh null value; setting the first key turns it into an object.
    record["id"] = from.id;
    record["versionCounter"] = from.versionCounter;
    record["createdBy"] = from.createdBy;
    record["updatedBy"] = from.updatedBy;
    record["createdAt"] = from.createdAt;
    record["updatedAt"] = from.updatedAt;
}

// Assigns field by field, so a failure at createdAt leaves the four fields before it already
// changed. The callers therefore pass a local record, not their own target.
template <typename Record> void readRecordFields(const json& j, Record& into)
{
    into.id = getRequiredField<qdx::core::UUID>(j, "id");
    into.versionCounter = getRequiredField<std::uint32_t>(j, "versionCounter");
    into.createdBy = getRequiredField<qdx::core::UUID>(j, "createdBy");
    into.updatedBy = getRequiredField<qdx::core::UUID>(j, "updatedBy");
    into.createdAt = getRequiredField<qdx::core::DateTime>(j, "createdAt");
    into.updatedAt = getRequiredField<qdx::core::DateTime>(j, "updatedAt");
}

} // namespace

const char* libraryItemTypeName(LibraryItem::Type type)
{
    const char* name = qdx::core::enumName(typeNames, type);
    // The lookup gives a null pointer for a value without a row, such as 0; the empty text spares
    // callers a null check.
    return name != nullptr ? name : "";
}

std::optional<LibraryItem::Type> parseLibraryItemType(const std::string& text)
{
    return qdx::core::enumFromName(typeNames, text);
}

// Without this overload the JSON library would write the enumerator's number, 5 instead of
// "CabIR".
void to_json(json& j, const LibraryItem::Type& type)
{
    qdx::core::writeEnum(j, typeNames, type);
}

void from_json(const json& j, LibraryItem::Type& type)
{
    type = qdx::core::readEnum(j, typeNames);
}

// ---- LibraryItem ---------------------------------------------------------------------

void to_json(json& j, const LibraryItem& item)
{
    json record;
    writeRecordFields(record, item);
    // Goes through the type overload above, which throws for a value outside the table; j has not
    // been touched by then.
    record["type"] = item.type;
    record["hidden"] = item.hidden;
    j = std::move(record);
}

void from_json(const json& j, LibraryItem& item)
{
    LibraryItem read;
    readRecordFields(j, read);
    read.type = getRequiredField<LibraryItem::Type>(j, "type");
    read.hidden = getRequiredField<bool>(j, "hidden");
    item = std::move(read);
}

// ---- Metadata ------------------------------------------------------------------------

void to_json(json& j, const LibraryItemRevision::Metadata& metadata)
{
    // Starts as null and becomes an object with the first key set, so metadata
    // without any member is null.
    json record;
    // Tests presence, not content: a description of "" is written as "" and an empty tag list as
    // [], so both read back as set.
    if (metadata.description)
        record["description"] = *metadata.description;
    if (metadata.tags)
        record["tags"] = *metadata.tags;
    if (metadata.defaultParams)
    {
        // Starts as an object, not null, so a map that is set but empty is written as {} and reads
        // back as set; a null would read back as absent.
        json params = json::object();
        for (const auto& [id, value] : *metadata.defaultParams)
        {
            // JSON has no NaN or infinity: the library would write null, which
            // no reader (this one, the database's, the backend's) takes back.
            if (!std::isfinite(value))
                throw std::runtime_error("Number out of range");
            params[id] = value; // always a floating number, also for whole values
        }
        record["defaultParams"] = std::move(params);
    }
    j = std::move(record);
}

void from_json(const json& j, LibraryItemRevision::Metadata& metadata)
{
    // Null stands for metadata with nothing in it (the database stores it so);
    // anything else that is not an object is a malformed record.
    if (!j.is_null() && !j.is_object())
        throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    // Null passes the check above and then yields no keys, so all three members stay empty, while
    // {"tags": []} gives a tag list that is set but has no entries.
    LibraryItemRevision::Metadata read;
    read.description = getOptionalField<std::string>(j, "description");
    read.tags = getOptionalField<std::vector<std::string>>(j, "tags");
    read.defaultParams = getOptionalField<std::map<std::string, double>>(j, "defaultParams");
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
    // Has to be tested first: the Metadata reader accepts null as well and would leave a value
    // that is set but holds nothing.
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
    // Made an array before the loop so that a revision without references still writes []; the
    // reader requires the key and does not take null for a list.
    record["references"] = json::array();
    for (const auto& reference : revision.references)
        record["references"].push_back(reference);
    j = std::move(record);
}

void from_json(const json& j, LibraryItemRevision& revision)
{
    LibraryItemRevision read;
    readRecordFields(j, read);
    read.item = getRequiredField<qdx::core::UUID>(j, "item");
    read.name = getRequiredField<std::string>(j, "name");
    read.dataSchemaVersion = getRequiredField<std::int32_t>(j, "dataSchemaVersion");
    read.dataHash = getRequiredField<std::string>(j, "dataHash");
    read.published = getRequiredField<bool>(j, "published");
    // An absent or null key skips the conversion, so metadata stays unset instead of becoming a
    // set value with three empty members.
    if (const json* metadata = optionalField(j, "metadata"))
        read.metadata = metadata->get<LibraryItemRevision::Metadata>();
    read.references = getRequiredField<std::vector<qdx::core::UUID>>(j, "references");
    revision = std::move(read);
}

// ---- UserLibraryRoot -----------------------------------------------------------------

void to_json(json& j, const UserLibraryRoot& root)
{
    // A root has no creator or times, so it cannot use the shared field helper, which needs those
    // members.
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
    read.id = getRequiredField<qdx::core::UUID>(j, "id");
    read.versionCounter = getRequiredField<std::uint32_t>(j, "versionCounter");
    // Absent or null means no root folder. Malformed identifier text is different: it reads as
    // nil, so the field is then set and holds the nil identifier.
    read.rootItemRevision = getOptionalField<qdx::core::UUID>(j, "rootItemRevision");
    root = std::move(read);
}

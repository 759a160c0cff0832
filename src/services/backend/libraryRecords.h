#pragma once

// The library's records: items, their immutable revisions with metadata, and
// each user's library root, with their JSON form. The same JSON travels to and
// from the backend, sits in the local database and, for a revision's metadata,
// in the instance state.
//
// Reading (from_json) follows one set of rules for every record:
//  - a required key that is absent fails with "Missing field: <key>"; a value
//    that is not an object has no keys, so it fails on its first required key;
//  - a null under a required key is not absent: it fails in the conversion;
//  - an optional key that is absent or null leaves the field empty;
//  - texts, flags, arrays and objects of the wrong JSON type fail with the JSON
//    library's type error (302); identifiers read malformed text as nil;
//  - times are "YYYY-MM-DDThh:mm:ss.mmmZ" text, anything unreadable fails with
//    "DateTime parse failed";
//  - enumerations are their enumerator's name; anything else fails with
//    "Invalid enum value";
//  - 32-bit numbers accept any JSON number (fractions truncated) or a boolean
//    (0 or 1); a fractional value outside the field's range fails with
//    "Number out of range" instead of being cast;
//  - keys a record does not have are ignored; fields are read in declaration
//    order, the first failure ends the reading and the target is left as it was.
//
// Writing (to_json) always writes required fields and vectors ([] when empty)
// and leaves empty optional fields out entirely (no key, not null). The JSON
// library keeps object keys sorted, so the printed text is stable. A
// defaultParams value that is NaN or infinite has no JSON form: writing it
// fails with "Number out of range" rather than writing a null that cannot be
// read back.

#include "core/dateTime.h"
#include "core/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct LibraryItem
{
    // No value 0.
    enum class Type : std::int32_t
    {
        Root = 1,
        Folder = 2,
        Preset = 3,
        Capture = 4,
        CabIR = 5,
        ReverbIR = 6,
        AmpModel = 7,
        FXBlock = 8,
        NAMModel = 9,
    };

    qdx::core::UUID id;
    std::uint32_t versionCounter = 0; // optimistic concurrency on the backend
    qdx::core::UUID createdBy;
    qdx::core::UUID updatedBy;
    qdx::core::DateTime createdAt;
    qdx::core::DateTime updatedAt;
    Type type = Type::Preset;
    bool hidden = false;

    friend bool operator==(const LibraryItem&, const LibraryItem&) = default;
};

// One immutable version of an item.
struct LibraryItemRevision
{
    struct Metadata
    {
        std::optional<std::string> description;
        std::optional<std::vector<std::string>> tags;
        // Default parameter values by parameter id, ordered by id.
        std::optional<std::map<std::string, double>> defaultParams;

        friend bool operator==(const Metadata&, const Metadata&) = default;
    };

    qdx::core::UUID id;
    std::uint32_t versionCounter = 0;
    qdx::core::UUID createdBy;
    qdx::core::UUID updatedBy;
    qdx::core::DateTime createdAt;
    qdx::core::DateTime updatedAt;
    qdx::core::UUID item; // the item this revision belongs to
    std::string name;     // display name
    std::int32_t dataSchemaVersion = 0;
    std::string dataHash; // content hash of the data blob, 64 lower-case hexadecimal characters
    bool published = false;
    std::optional<Metadata> metadata;
    std::vector<qdx::core::UUID> references; // the revisions this one refers to

    friend bool operator==(const LibraryItemRevision&, const LibraryItemRevision&) = default;
};

// The entry point of one user's library.
struct UserLibraryRoot
{
    qdx::core::UUID id; // the user
    std::uint32_t versionCounter = 0;
    std::optional<qdx::core::UUID> rootItemRevision; // empty while the user has no root folder

    friend bool operator==(const UserLibraryRoot&, const UserLibraryRoot&) = default;
};

// The enumerator's name ("CabIR"), and back. An unknown value gives "", an
// unknown text (names are case-sensitive) nullopt.
const char* libraryItemTypeName(LibraryItem::Type type);
std::optional<LibraryItem::Type> parseLibraryItemType(const std::string& text);

// Writing a type outside the table fails with "Invalid enum value", and so
// does every record holding one.
void to_json(nlohmann::json& j, const LibraryItem::Type& type);
void from_json(const nlohmann::json& j, LibraryItem::Type& type);

void to_json(nlohmann::json& j, const LibraryItem& item);
void from_json(const nlohmann::json& j, LibraryItem& item);

// Metadata whose three members are all empty is written as null. Reading looks
// the members up one by one, so an empty object and null give metadata with
// all members empty; any other value that is not an object fails with the
// JSON library's type error (302).
void to_json(nlohmann::json& j, const LibraryItemRevision::Metadata& metadata);
void from_json(const nlohmann::json& j, LibraryItemRevision::Metadata& metadata);

// Empty is null, and null reads as empty; any other value as above.
void to_json(nlohmann::json& j, const std::optional<LibraryItemRevision::Metadata>& metadata);
void from_json(const nlohmann::json& j, std::optional<LibraryItemRevision::Metadata>& metadata);

// A revision without metadata has no "metadata" key; one with all-empty
// metadata is written with "metadata": null and so reads back without any.
void to_json(nlohmann::json& j, const LibraryItemRevision& revision);
void from_json(const nlohmann::json& j, LibraryItemRevision& revision);

void to_json(nlohmann::json& j, const UserLibraryRoot& root);
void from_json(const nlohmann::json& j, UserLibraryRoot& root);

#pragma once

// The stored form of a folder's contents: the JSON document of every Root and
// Folder revision, "schemaVersion" 2. The backend keeps the same text, so
// every installation reads what every other writes; blobs are named by the
// hash of the text, so equal folders must give equal bytes.
//
// The text is the JSON library's compact dump of folderDataToJson's value:
// members in ascending byte order, text other than ASCII as raw UTF-8.

#include "services/library/folderData.h"

#include <nlohmann/json.hpp>

inline constexpr std::int32_t folderSchemaVersion = 2;

nlohmann::json folderDataToJson(const FolderData& folder);

// Reads a document that may come from anywhere. Throws std::runtime_error or
// the JSON library's errors, and returns no partly read folder:
//  - "Folder schema version mismatch: Expected 2, got N";
//  - "Missing field: <name>" for a required member;
//  - the JSON library's type error for a member of the wrong kind, its range
//    error for an array shorter than its form (surplus members are ignored);
//  - "Number out of range" for a counter or index that is negative or does
//    not fit (a fraction is truncated); "DateTime parse failed";
//  - "Folder document is malformed: <reason>" when "replicas" and "counters"
//    differ in length, a replica name occurs twice, or any dot names a
//    replica index outside "replicas": what the merge and the integrity
//    check index by must be in range.
// Anything else the integrity check covers (repeated entry keys, dots the
// context lacks) is read as it is and refused when the folder is next saved.
FolderData folderDataFromJson(const nlohmann::json& document);

#pragma once

// The start-up synchronisation, the factory library, the forced push, the
// reset and the sync status (the Library members are declared in library.h
// and defined in startupSync.cpp).
//
// Every user's library is merged with the factory library, which the backend
// holds for all users under one fixed root revision. A library whose root
// lacks the "presets" system folder predates the system folders (or was
// emptied of them); merging the factory library into it would scatter the
// system folders among the user's own entries, so its whole content is first
// put aside into one "Backup <date>" folder. When the merge then fails, the
// quarantine is undone, but only while the local root record still holds
// exactly what the quarantine stored (by its counter): a root another
// program committed in between is never overwritten, and the root is never
// cleared.
//
// The status check also lets the tree follow the other program that shares
// the database (the standalone program and a plug-in): it reads the local
// root record first, a local read that works offline, and reloads the tree
// when the record names another root revision than the tree shows (a record
// without a root revision leaves the tree alone).

#include "core/dateTime.h"
#include "core/uuid.h"

#include <string>

// The root folder revision of the factory library, the library the backend
// holds for every user and that is merged into each user's own. It is fixed in
// the program, so every installation pulls the same revision by id.
inline constexpr qdx::core::UUID factoryRootRevisionId =
    qdx::core::uuidLiteral("018eaa18-bfe9-79fd-81b4-a20422e35f26");

// "Backup " and the local time of `time` as "Www Mmm dd hh:mm:ss yyyy\n"
// (English names, the day padded with a blank): 32 characters for the years
// 1000 to 9999; other years are clamped into that range.
std::string quarantineFolderName(qdx::core::DateTime time);

#pragma once

// For the tests of the actions that write to the library
// (libraryActionsRig.h): the connection switched off and on through the
// stand-in, own and foreign items placed in "userPresets", and what a refused
// action must not have written: the blob files, the database's rows and the
// requests that could have written to the backend.

#include "support/libraryActionsRig.h"

#include "core/uuid.h"
#include "services/backend/backendAPI.h"
#include "services/library/library.h"

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace editorTest
{

// Every request answered 503 until goOnline: the backend counts as unreachable.
inline bool goOffline(LibraryActionsWorld& world)
{
    world.standin.control("POST", "faults",
                          {{"method", "*"}, {"path", "/api/v1/*"}, {"status", 503}, {"count", "always"}});
    world.global().backendAPI->getCurrentUser().then([](auto&&) {}).catchError([](auto) {});
    return testSupport::pumpUntil([&] { return !world.global().backendAPI->isConnected(); }, 10000);
}
inline bool goOnline(LibraryActionsWorld& world)
{
    world.standin.control("DELETE", "faults");
    if (world.global().backendAPI->isConnected())
        return true;
    world.global().backendAPI->getCurrentUser().then([](auto&&) {}).catchError([](auto) {});
    return testSupport::pumpUntil([&] { return world.global().backendAPI->isConnected(); }, 10000);
}

inline LibraryPath userPresetsFolder(LibraryActionsWorld& world)
{
    return world.library().getDefaultPathForPresets(true).wait();
}

// A preset item of its own at the end of "userPresets", created by the given
// user, published or not; its data is the stored preset "Mine".
inline LibraryPath placePreset(LibraryActionsWorld& world, const std::string& name, const qdx::core::UUID& creator,
                               bool published)
{
    qdx::core::UUIDv7Generator ids;
    LibraryItem item;
    item.id = ids.generate();
    item.createdBy = item.updatedBy = creator;
    item.type = LibraryItem::Type::Preset;
    LibraryItemRevision revision = world.revision(world.own, "Mine");
    revision.versionCounter = 0; // a new record
    revision.id = ids.generate();
    revision.item = item.id;
    revision.createdBy = revision.updatedBy = creator;
    revision.name = name;
    revision.published = published;
    world.library().storeItemAndRevision(item, revision).wait();
    return world.library().insert(userPresetsFolder(world), revision.id, LibraryInsertLocation::End).wait();
}

inline LibraryEntry entryAt(LibraryActionsWorld& world, const LibraryPath& path, bool children = false)
{
    return world.library().getEntryForPath(path, children).wait();
}
inline LibraryItemRevision revisionAt(LibraryActionsWorld& world, const LibraryPath& path)
{
    return world.library().getItemRevision(entryAt(world, path).revisionId).wait();
}

inline std::set<std::string> blobFiles(LibraryActionsWorld& world)
{
    std::set<std::string> files;
    for (const auto& file : std::filesystem::recursive_directory_iterator(world.folder.path / "data" / "blobs"))
        if (file.is_regular_file())
            files.insert(file.path().string());
    return files;
}

// The rows of a table of the local database (those matching `where`, when
// given), read beside the service.
inline long long rowsOf(LibraryActionsWorld& world, const char* table, const std::string& where = {})
{
    const auto path = (world.folder.path / "data" / "gravelume.db").string();
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        const std::string sql =
            std::string("SELECT count(*) FROM ") + table + (where.empty() ? std::string() : " WHERE " + where);
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return rows;
}

// The requests since the log was last cleared that could have written to
// the backend ("POST /api/v1/...").
inline std::vector<std::string> writesToBackend(LibraryActionsWorld& world)
{
    std::vector<std::string> writes;
    const nlohmann::json log = world.standin.control("GET", "requests");
    for (const auto& entry : log.at("requests"))
    {
        const std::string method = entry.value("method", "");
        if (method != "GET" && method != "HEAD")
            writes.push_back(method + " " + entry.value("path", ""));
    }
    return writes;
}
inline bool onTheBackend(LibraryActionsWorld& world, const qdx::core::UUID& revision)
{
    const auto records = world.standin.control("GET", "records").at("libraryItemRevision").dump();
    return records.find(revision.toString()) != std::string::npos;
}

} // namespace editorTest

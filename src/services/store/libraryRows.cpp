#include "services/store/libraryRows.h"

#include "core/logging.h"
#include "services/store/localDatabaseRows.h"
#include "services/store/statementCache.h"

#include <nlohmann/json.hpp>

#include <string>

namespace
{
// Runs write as one unit. Alone it is a transaction of its own, begun
// IMMEDIATE so that it holds the write lock from the start (a deferred one
// could meet BUSY on the lock upgrade, where SQLite does not wait). Inside the
// caller's transaction it is a savepoint: a failure undoes only its own rows,
// and the caller's transaction decides about the rest.
template <typename Write> void writeAsOneUnit(const SQLiteConnection& connection, Write&& write)
{
    if (sqlite3_get_autocommit(connection.handle()) != 0)
    {
        SQLiteTransaction transaction(connection.handle(), SQLiteTransaction::Immediate);
        write();
        transaction.commit();
        return;
    }
    prepareRowStatement(connection, "SAVEPOINT revision_write").step();
    try
    {
        write();
    }
    catch (...)
    {
        // The caller's transaction stays usable; if even this fails, SQLite has
        // rolled back the whole transaction and the caller's rollback finds none.
        try
        {
            connection.exec("ROLLBACK TO revision_write; RELEASE revision_write");
        }
        catch (const std::exception& e)
        {
            LOG_WARNING("Rollback to savepoint failed: " << e.what());
        }
        throw;
    }
    prepareRowStatement(connection, "RELEASE revision_write").step();
}

std::optional<std::string> metadataText(const std::optional<LibraryItemRevision::Metadata>& metadata)
{
    if (!metadata)
        return std::nullopt;
    return nlohmann::json(*metadata).dump(); // compact; all members absent is "null"
}

std::optional<LibraryItemRevision::Metadata> readMetadata(const SQLiteStatement& statement, int column)
{
    const auto text = columnOptionalText(statement, column);
    if (!text)
        return std::nullopt;
    // Members are looked up one by one, so "null" is metadata with none of them.
    return nlohmann::json::parse(*text).get<LibraryItemRevision::Metadata>();
}
} // namespace

//==============================================================================
void writeLibraryItemRow(const SQLiteConnection& connection, LibraryItem& item)
{
    writeVersionedRow(
        connection, item.versionCounter,
        "INSERT INTO library_item (id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, type, "
        "hidden) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        [&](const SQLiteStatement& s, std::int64_t counter)
        {
            bindUUID(s, 1, item.id);
            bindInt64(s, 2, counter);
            bindUUID(s, 3, item.createdBy);
            bindUUID(s, 4, item.updatedBy);
            bindDateTime(s, 5, item.createdAt);
            bindDateTime(s, 6, item.updatedAt);
            bindEnum(s, 7, item.type, libraryItemTypeName);
            bindBool(s, 8, item.hidden);
        },
        "UPDATE library_item SET versionCounter = ?, updatedBy = ?, updatedAt = ?, type = ?, hidden = ? "
        "WHERE id = ? AND versionCounter = ? RETURNING *",
        [&](const SQLiteStatement& s, std::int64_t counter, std::int64_t previous)
        {
            bindInt64(s, 1, counter);
            bindUUID(s, 2, item.updatedBy);
            bindDateTime(s, 3, item.updatedAt);
            bindEnum(s, 4, item.type, libraryItemTypeName);
            bindBool(s, 5, item.hidden);
            bindUUID(s, 6, item.id);
            bindInt64(s, 7, previous);
        });
}

std::optional<LibraryItem> readLibraryItemRow(const SQLiteConnection& connection, const qdx::core::UUID& id)
{
    const auto s = prepareRowStatementWithText(
        connection,
        "SELECT versionCounter, createdBy, updatedBy, createdAt, updatedAt, type, hidden "
        "FROM library_item WHERE id = ?",
        id.toString());
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    LibraryItem item;
    item.id = id;
    item.versionCounter = columnVersionCounter<std::uint32_t>(s, 0);
    item.createdBy = columnUUID(s, 1);
    item.updatedBy = columnUUID(s, 2);
    item.createdAt = columnDateTime(s, 3);
    item.updatedAt = columnDateTime(s, 4);
    item.type = columnEnum(s, 5, parseLibraryItemType);
    item.hidden = columnBool(s, 6);
    return item;
}

//==============================================================================
void writeLibraryItemRevisionRow(const SQLiteConnection& connection, LibraryItemRevision& revision)
{
    const auto metadata = metadataText(revision.metadata);
    const std::string id = revision.id.toString();
    const std::int64_t previous = revision.versionCounter;
    nextVersionCounter(revision.versionCounter);
    std::int64_t written = 0;
    writeAsOneUnit(connection,
                   [&]
                   {
                       written = writeVersionedRow(
                           connection, previous,
                           "INSERT INTO library_item_revision (id, versionCounter, createdBy, updatedBy, "
                           "createdAt, updatedAt, "
                           "item, name, dataSchemaVersion, dataHash, published, metadata) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           [&](const SQLiteStatement& s, std::int64_t counter)
                           {
                               bindText(s, 1, id);
                               bindInt64(s, 2, counter);
                               bindUUID(s, 3, revision.createdBy);
                               bindUUID(s, 4, revision.updatedBy);
                               bindDateTime(s, 5, revision.createdAt);
                               bindDateTime(s, 6, revision.updatedAt);
                               bindUUID(s, 7, revision.item);
                               bindText(s, 8, revision.name);
                               bindInt(s, 9, revision.dataSchemaVersion);
                               bindText(s, 10, revision.dataHash);
                               bindBool(s, 11, revision.published);
                               bindOptionalText(s, 12, metadata);
                           },
                           "UPDATE library_item_revision SET versionCounter = ?, updatedBy = ?, updatedAt = "
                           "?, item = ?, "
                           "name = ?, dataSchemaVersion = ?, dataHash = ?, published = ?, metadata = ? "
                           "WHERE id = ? AND versionCounter = ? RETURNING *",
                           [&](const SQLiteStatement& s, std::int64_t counter, std::int64_t before)
                           {
                               bindInt64(s, 1, counter);
                               bindUUID(s, 2, revision.updatedBy);
                               bindDateTime(s, 3, revision.updatedAt);
                               bindUUID(s, 4, revision.item);
                               bindText(s, 5, revision.name);
                               bindInt(s, 6, revision.dataSchemaVersion);
                               bindText(s, 7, revision.dataHash);
                               bindBool(s, 8, revision.published);
                               bindOptionalText(s, 9, metadata);
                               bindText(s, 10, id);
                               bindInt64(s, 11, before);
                           });

                       // A revision just inserted has no reference rows to replace: references
                       // are only ever written in one unit with their revision's row, and
                       // revision rows are never deleted. Skipping the delete matters, as
                       // fromId has no index and the delete scans every reference row.
                       if (previous != 0)
                           prepareRowStatementWithText(
                               connection, "DELETE FROM library_item_reference WHERE fromId = ?", id)
                               .step();
                       if (revision.references.empty())
                           return;
                       // One statement for all references of this revision, reset between them.
                       const auto insert = prepareRowStatement(
                           connection,
                           "INSERT INTO library_item_reference (fromId, toId, trackLatest) VALUES (?, ?, ?)");
                       for (const auto& reference : revision.references)
                       {
                           insert.rewind();
                           bindText(insert, 1, id);
                           bindUUID(insert, 2, reference);
                           bindInt(insert, 3, 0);
                           insert.step();
                       }
                   });
    revision.versionCounter = static_cast<std::uint32_t>(written);
}

std::optional<LibraryItemRevision>
readLibraryItemRevisionRow(const SQLiteConnection& connection, const qdx::core::UUID& id,
                           const std::function<void()>& afterReferencesRead)
{
    const std::string idText = id.toString();
    for (int pass = 1;; ++pass)
    {
        LibraryItemRevision revision;
        std::string storedId;
        {
            const auto s = prepareRowStatementWithText(
                connection,
                "SELECT id, versionCounter, createdBy, updatedBy, createdAt, updatedAt, item, name, "
                "dataSchemaVersion, dataHash, published, metadata FROM library_item_revision WHERE id = ?",
                idText);
            if (s.step() != SQLITE_ROW)
                return std::nullopt;
            storedId = columnText(s, 0);
            revision.id = qdx::core::parseUUID(storedId);
            revision.versionCounter = columnVersionCounter<std::uint32_t>(s, 1);
            revision.createdBy = columnUUID(s, 2);
            revision.updatedBy = columnUUID(s, 3);
            revision.createdAt = columnDateTime(s, 4);
            revision.updatedAt = columnDateTime(s, 5);
            revision.item = columnUUID(s, 6);
            revision.name = columnText(s, 7);
            revision.dataSchemaVersion = columnInt(s, 8);
            revision.dataHash = columnText(s, 9);
            revision.published = columnBool(s, 10);
            revision.metadata = readMetadata(s, 11);
        }
        {
            const auto s = prepareRowStatementWithText(
                connection, "SELECT toId FROM library_item_reference WHERE fromId = ?", storedId);
            while (s.step() == SQLITE_ROW)
                revision.references.push_back(columnUUID(s, 0));
        }
        if (afterReferencesRead)
            afterReferencesRead();
        {
            const auto s = prepareRowStatementWithText(
                connection, "SELECT versionCounter FROM library_item_revision WHERE id = ?", storedId);
            if (s.step() != SQLITE_ROW)
                return std::nullopt; // deleted meanwhile
            if (columnInt64(s, 0) == revision.versionCounter)
                return revision;
        }
        if (pass == maxRevisionReadPasses)
            throw std::runtime_error("LibraryItemRevision kept changing while it was read: " + idText);
        LOG_WARNING("LibraryItemRevision was modified while fetching references. Retrying...");
    }
}

//==============================================================================
void writeLocalUserRow(const SQLiteConnection& connection, UserLibraryRoot& root)
{
    writeVersionedRow(
        connection, root.versionCounter,
        "INSERT INTO local_user (id, versionCounter, rootItemRevision) VALUES (?, ?, ?)",
        [&](const SQLiteStatement& s, std::int64_t counter)
        {
            bindUUID(s, 1, root.id);
            bindInt64(s, 2, counter);
            bindOptionalUUID(s, 3, root.rootItemRevision);
        },
        "UPDATE local_user SET versionCounter = ?, rootItemRevision = ? WHERE id = ? AND versionCounter = ? "
        "RETURNING *",
        [&](const SQLiteStatement& s, std::int64_t counter, std::int64_t previous)
        {
            bindInt64(s, 1, counter);
            bindOptionalUUID(s, 2, root.rootItemRevision);
            bindUUID(s, 3, root.id);
            bindInt64(s, 4, previous);
        });
}

std::optional<UserLibraryRoot> readLocalUserRow(const SQLiteConnection& connection,
                                                const qdx::core::UUID& userId)
{
    const auto s = prepareRowStatementWithText(
        connection, "SELECT versionCounter, rootItemRevision FROM local_user WHERE id = ?",
        userId.toString());
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    UserLibraryRoot root;
    root.id = userId;
    root.versionCounter = columnVersionCounter<std::uint32_t>(s, 0);
    root.rootItemRevision = columnOptionalUUID(s, 1);
    return root;
}

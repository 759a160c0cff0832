#include "services/store/libraryRows.h"

#include "core/logging.h"
#include "services/store/rowColumns.h"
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

const VersionedRowTable<LibraryItem> itemRows{
    "library_item",
    {
        column<&LibraryItem::createdBy>("createdBy", ColumnWrite::insertOnly),
        column<&LibraryItem::updatedBy>("updatedBy"),
        column<&LibraryItem::createdAt>("createdAt", ColumnWrite::insertOnly),
        column<&LibraryItem::updatedAt>("updatedAt"),
        enumColumn<&LibraryItem::type, libraryItemTypeName, parseLibraryItemType>("type"),
        column<&LibraryItem::hidden>("hidden"),
    }};

const VersionedRowTable<LibraryItemRevision> revisionRows{
    "library_item_revision",
    {
        column<&LibraryItemRevision::createdBy>("createdBy", ColumnWrite::insertOnly),
        column<&LibraryItemRevision::updatedBy>("updatedBy"),
        column<&LibraryItemRevision::createdAt>("createdAt", ColumnWrite::insertOnly),
        column<&LibraryItemRevision::updatedAt>("updatedAt"),
        column<&LibraryItemRevision::item>("item"),
        column<&LibraryItemRevision::name>("name"),
        column<&LibraryItemRevision::dataSchemaVersion>("dataSchemaVersion"),
        column<&LibraryItemRevision::dataHash>("dataHash"),
        column<&LibraryItemRevision::published>("published"),
        {"metadata",
         [](const SQLiteStatement& s, int index, const LibraryItemRevision& r)
         { bindOptionalText(s, index, metadataText(r.metadata)); },
         [](const SQLiteStatement& s, int column, LibraryItemRevision& r)
         { r.metadata = readMetadata(s, column); }},
    }};

const VersionedRowTable<UserLibraryRoot> rootRows{
    "local_user",
    {
        column<&UserLibraryRoot::rootItemRevision>("rootItemRevision"),
    }};

} // namespace

//==============================================================================
void writeLibraryItemRow(const SQLiteConnection& connection, LibraryItem& item)
{
    itemRows.write(connection, item);
}

std::optional<LibraryItem> readLibraryItemRow(const SQLiteConnection& connection, const qdx::core::UUID& id)
{
    return itemRows.readById(connection, id);
}

//==============================================================================
void writeLibraryItemRevisionRow(const SQLiteConnection& connection, LibraryItemRevision& revision)
{
    const std::string id = revision.id.toString();
    const std::int64_t previous = revision.versionCounter;
    nextVersionCounter(revision.versionCounter);
    std::int64_t written = 0;
    writeAsOneUnit(connection,
                   [&]
                   {
                       written = revisionRows.write(connection, revision, previous);

                       // A revision just inserted has no reference rows to replace: references
                       // are only ever written in one unit with their revision's row, and
                       // revision rows are never deleted, so an insertion skips the delete
                       // and its lookup of fromId.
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
                           bindValues(insert, id, reference, std::int32_t{0});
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
        auto read = revisionRows.readById(connection, id);
        if (!read)
            return std::nullopt;
        LibraryItemRevision& revision = *read;
        {
            const auto s = prepareRowStatementWithText(
                connection, "SELECT toId FROM library_item_reference WHERE fromId = ?", idText);
            while (s.step() == SQLITE_ROW)
                revision.references.push_back(columnUUID(s, 0));
        }
        if (afterReferencesRead)
            afterReferencesRead();
        {
            const auto s = prepareRowStatementWithText(
                connection, "SELECT versionCounter FROM library_item_revision WHERE id = ?", idText);
            if (s.step() != SQLITE_ROW)
                return std::nullopt; // deleted meanwhile
            if (columnInt64(s, 0) == revision.versionCounter)
                return read;
        }
        if (pass == maxRevisionReadPasses)
            throw std::runtime_error("LibraryItemRevision kept changing while it was read: " + idText);
        LOG_WARNING("LibraryItemRevision was modified while fetching references. Retrying...");
    }
}

//==============================================================================
void writeLocalUserRow(const SQLiteConnection& connection, UserLibraryRoot& root)
{
    rootRows.write(connection, root);
}

std::optional<UserLibraryRoot> readLocalUserRow(const SQLiteConnection& connection,
                                                const qdx::core::UUID& userId)
{
    return rootRows.readById(connection, userId);
}

#pragma once

// The rows of the local library: library_item, library_item_revision with the
// revision's library_item_reference rows, and local_user (each user's library
// root). The database service's single-record operations and its bulk
// operations both go through these readers and writers.
//
// Each runs on the caller's connection with no busy retry of its own. The
// writers follow the optimistic write of localDatabaseRows.h and advance the
// record's counter only once what they wrote is committed, or, inside the
// caller's transaction, once it is part of it.

#include "services/backend/libraryRecords.h"
#include "services/store/sqlite.h"

#include <functional>
#include <optional>

void writeLibraryItemRow(const SQLiteConnection& connection, LibraryItem& item);
std::optional<LibraryItem> readLibraryItemRow(const SQLiteConnection& connection, const qdx::core::UUID& id);

// The row and its references are one unit: a revision is never stored with
// missing or partial references. With no transaction open the writer commits
// its own (taking the write lock at once); inside the caller's transaction it
// works in a savepoint, so a failure takes back only this revision's rows
// before the exception reaches the caller.
//
// Metadata is stored as its compact JSON text, NULL when absent; metadata
// whose members are all absent is the text "null".
void writeLibraryItemRevisionRow(const SQLiteConnection& connection, LibraryItemRevision& revision);

// The row, then its references, then the counter again: the three reads are
// not one transaction, so a revision that another process changed meanwhile is
// read again, with a WARNING per repeated pass. After maxRevisionReadPasses
// passes the read fails with "LibraryItemRevision kept changing while it was
// read: <id>". afterReferencesRead is a test aid, called in every pass just
// before the counter is read again.
inline constexpr int maxRevisionReadPasses = 100;
std::optional<LibraryItemRevision>
readLibraryItemRevisionRow(const SQLiteConnection& connection, const qdx::core::UUID& id,
                           const std::function<void()>& afterReferencesRead = {});

// Only the bulk update writes roots.
void writeLocalUserRow(const SQLiteConnection& connection, UserLibraryRoot& root);
std::optional<UserLibraryRoot> readLocalUserRow(const SQLiteConnection& connection,
                                                const qdx::core::UUID& userId);

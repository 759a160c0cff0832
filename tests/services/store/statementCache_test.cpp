/*
 * Checks what reusing prepared statements must not change: no lock stays behind, no binding
 * carries over, and no two live users share a statement. The first two tests go through the whole
 * database and judge by a second connection or the log, while the last drives a StatementCache
 * directly and compares statement handles.
 */
#include "services/store/statementCache.h"

#include "services/store/localDatabase.h"

#include "databaseFiles.h"
#include "storeRecords.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

namespace statementCacheTest
{
using storeTest::DatabaseFile;
using storeTest::MigratedFile;
using storeTest::RawConnection;

TEST(StatementCache, AReusedStatementHoldsNoLockBetweenOperations)
{
    DatabaseFile file;
    auto& db = file.database;
    db.createOrUpdateLibraryItem(storeTest::sampleItem(1)).wait();
    // A lookup steps its statement to the first row only; left so in the
    // cache, it would keep a read lock that stops every other writer's commit.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(db.tryGetLibraryItem(storeTest::sampleItem(1).id).wait().has_value());

    RawConnection other(file.path); // no busy time-out: a held lock fails at once
    // BEGIN EXCLUSIVE succeeds only when no other connection holds even a read lock, so it detects
    // a cached statement left in mid-row.
    EXPECT_EQ(other.tryExec("BEGIN EXCLUSIVE; DELETE FROM library_item; COMMIT;"), SQLITE_OK)
        << sqlite3_errmsg(other.get());
    // The repeated lookup must run again and see the other connection's delete.
    EXPECT_EQ(db.tryGetLibraryItem(storeTest::sampleItem(1).id).wait(), std::nullopt);
}

TEST(StatementCache, TeardownFinalizesEveryCachedStatement)
{
    // Outlives the block below, so that warnings written during teardown are still recorded.
    testSupport::LogLines log;
    {
        DatabaseFile file;
        file.database.createOrUpdateLibraryItemRevision(storeTest::sampleRevision(1, {storeTest::testId(2)}))
            .wait();
        file.database.bulkFetch({.revisionIds = {storeTest::sampleRevision(1).id}}).wait();
    }
    for (const auto& line : log.all())
        EXPECT_EQ(line.rfind("WARNING", 0), std::string::npos) << line;
}

TEST(StatementCache, ANestedUseOfOneTextGetsAStatementOfItsOwn)
{
    MigratedFile file;
    StatementCache cache(file.raw.get());
    // The prepare calls below are not passed the cache; this scope is what lets them find it.
    const StatementCache::Scope scope(cache);
    const char* sql = "SELECT ?";
    sqlite3_stmt* cached = nullptr;
    {
        const auto outer = prepareRowStatementWithText(file.connection, sql, "outer");
        // Kept only to compare addresses after outer is gone, never to be used as a statement.
        cached = outer.get();
        ASSERT_EQ(outer.step(), SQLITE_ROW);
        const auto inner = prepareRowStatementWithText(file.connection, sql, "inner");
        EXPECT_NE(inner.get(), outer.get());
        ASSERT_EQ(inner.step(), SQLITE_ROW);
        // Read after inner was stepped; with one shared statement this would be "inner".
        EXPECT_EQ(columnText(outer, 0), "outer");
        EXPECT_EQ(columnText(inner, 0), "inner");
    }
    const auto again = prepareRowStatement(file.connection, sql);
    EXPECT_EQ(again.get(), cached) << "reused";
    ASSERT_EQ(again.step(), SQLITE_ROW);
    // sqlite3_reset keeps bound values, so without a separate clearing this would still yield
    // "outer".
    EXPECT_TRUE(columnIsNull(again, 0)) << "with its bindings cleared";

    // Another connection's statements do not come from this cache.
    RawConnection otherFile(file.folder.file("other.db"));
    const auto elsewhere = prepareRowStatement(SQLiteConnection(otherFile.get()), sql);
    EXPECT_NE(elsewhere.get(), cached);
}

} // namespace statementCacheTest

/*
 * Stores usage events and per-revision counters in SQLite, and takes a reported batch away again.
 * Two row tables pair columns with fields and give the SQL text, so writing and gathering share
 * one column order. A gather notes the largest event id and each counter's revision text. The
 * removal works from these: it deletes events up to that id and subtracts the gathered amounts,
 * which leaves whatever was added in between.
 */
#include "services/store/analyticsStorage.h"

#include "services/store/rowColumns.h"
#include "services/store/statementCache.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace
{
const RowTable<AnalyticsEvent> eventRows{"analytics_event",
                                         {
                                             column<&AnalyticsEvent::timestamp>("timestamp"),
                                             column<&AnalyticsEvent::type>("type"),
                                             column<&AnalyticsEvent::data>("data"),
                                         }};

// Sums are 64-bit in the database; what a gather reads of one is the most a
// 32-bit amount holds. Our writers only ever add amounts of 0 and up; a
// negative value (written from outside) reads as 0 and its row goes with the
// removal.
const RowTable<LibraryItemAnalyticsEntry> counterRows{
    "library_item_analytics",
    {
        column<&LibraryItemAnalyticsEntry::revision>("revision"),
        column<&LibraryItemAnalyticsEntry::key>("key"),
        {"value",
         [](const SQLiteStatement& s, int index, const LibraryItemAnalyticsEntry& entry)
         { bindInt64(s, index, entry.value); },
         [](const SQLiteStatement& s, int column, LibraryItemAnalyticsEntry& entry)
         {
             // Clamped before the cast, which alone would keep just the low 32 bits: a stored
             // 4294967301 reads as 4294967295 and not as 5, and a stored -3 reads as 0.
             entry.value = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                 columnInt64(s, column), 0, std::numeric_limits<std::uint32_t>::max()));
         }},
    }};
} // namespace

void insertAnalyticsEventRow(const SQLiteConnection& connection, const AnalyticsEvent& event)
{
    static const std::string insert = eventRows.insertSql();
    const auto s = prepareRowStatement(connection, insert.c_str());
    eventRows.bindAll(s, event);
    s.step();
}

void addToAnalyticsCounterRow(const SQLiteConnection& connection, const LibraryItemAnalyticsEntry& entry)
{
    // In the update, value is the stored sum and excluded.value the amount being added: 5 stored
    // and 3 new give 8.
    static const std::string upsert =
        counterRows.insertSql() + " ON CONFLICT (revision, key) DO UPDATE SET value = value + excluded.value "
                                  "WHERE revision = excluded.revision AND key = excluded.key";
    SQLiteTransaction transaction(connection.handle(), SQLiteTransaction::Exclusive);
    {
        // The inner scope releases the statement before the transaction commits.
        const auto s = prepareRowStatement(connection, upsert.c_str());
        counterRows.bindAll(s, entry);
        s.step();
    }
    transaction.commit();
}

GatheredAnalytics gatherAnalyticsRows(const SQLiteConnection& connection)
{
    GatheredAnalytics gathered;
    {
        // The row id first, then the event.
        static const std::string select = "SELECT id, " + eventRows.names() + " FROM analytics_event";
        const auto s = prepareRowStatement(connection, select.c_str());
        while (s.step() == SQLITE_ROW)
        {
            const std::int64_t id = columnInt64(s, 0);
            // The first row is compared with itself, so lastEventId stays absent when there is no
            // event. The maximum is needed because the SELECT names no order: ids 4, 9, 7 give 9.
            gathered.lastEventId = std::max(gathered.lastEventId.value_or(id), id);
            gathered.events.push_back(eventRows.read(s, 1));
        }
    }
    {
        static const std::string select = counterRows.selectSql();
        static const int revision = counterRows.position("revision");
        const auto s = prepareRowStatement(connection, select.c_str());
        while (s.step() == SQLITE_ROW)
        {
            gathered.itemEntries.push_back(counterRows.read(s));
            gathered.storedRevisions.push_back(columnText(s, revision));
        }
    }
    return gathered;
}

void deleteGatheredAnalyticsRows(const SQLiteConnection& connection, const GatheredAnalytics& gathered)
{
    // Checked before the first statement, so a mismatch throws with nothing changed. The loop
    // below uses one index for both vectors.
    if (gathered.storedRevisions.size() != gathered.itemEntries.size())
        throw std::invalid_argument("Gathered analytics without their stored revisions");

    if (gathered.lastEventId)
    {
        const auto s = prepareRowStatement(connection, "DELETE FROM analytics_event WHERE id <= ?");
        bindValues(s, *gathered.lastEventId);
        s.step();
    }
    if (!gathered.itemEntries.empty())
    {
        // Lower first, then drop what is used up. With 5 gathered and 3 added since, 8 - 5 leaves
        // 3 and the row stays; without an addition it reaches 0 and goes. A negative row was
        // gathered as 0, so it is lowered by nothing and falls to the value <= 0 test.
        const auto lower = prepareRowStatement(
            connection,
            "UPDATE library_item_analytics SET value = value - ?1 WHERE revision = ?2 AND key = ?3");
        const auto drop = prepareRowStatement(
            connection, "DELETE FROM library_item_analytics WHERE revision = ?1 AND key = ?2 AND value <= 0");
        for (std::size_t i = 0; i < gathered.itemEntries.size(); ++i)
        {
            const auto& entry = gathered.itemEntries[i];
            // Both statements are prepared once and run for each entry. SQLite takes no new
            // bindings on a stepped statement until it is reset, so the rewind comes before the
            // bind.
            lower.rewind();
            bindValues(lower, std::int64_t{entry.value}, gathered.storedRevisions[i], entry.key);
            lower.step();
            drop.rewind();
            bindValues(drop, gathered.storedRevisions[i], entry.key);
            drop.step();
        }
    }
}

void deleteAllAnalyticsRows(const SQLiteConnection& connection)
{
    connection.exec("DELETE FROM analytics_event");
    connection.exec("DELETE FROM library_item_analytics");
}

#include "services/store/analyticsStorage.h"

#include "services/store/localDatabaseRows.h"
#include "services/store/statementCache.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

void insertAnalyticsEventRow(const SQLiteConnection& connection, const AnalyticsEvent& event)
{
    const auto s = prepareRowStatement(
        connection, "INSERT INTO analytics_event (timestamp, type, data) VALUES (?, ?, ?)");
    bindDateTime(s, 1, event.timestamp);
    bindText(s, 2, event.type);
    bindOptionalText(s, 3, event.data);
    s.step();
}

void addToAnalyticsCounterRow(const SQLiteConnection& connection, const LibraryItemAnalyticsEntry& entry)
{
    SQLiteTransaction transaction(connection.handle(), SQLiteTransaction::Exclusive);
    {
        const auto s = prepareRowStatement(
            connection, "INSERT INTO library_item_analytics (revision, key, value) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (revision, key) DO UPDATE SET value = value + excluded.value "
                        "WHERE revision = excluded.revision AND key = excluded.key");
        bindUUID(s, 1, entry.revision);
        bindText(s, 2, entry.key);
        bindInt64(s, 3, entry.value);
        s.step();
    }
    transaction.commit();
}

GatheredAnalytics gatherAnalyticsRows(const SQLiteConnection& connection)
{
    GatheredAnalytics gathered;
    {
        const auto s =
            prepareRowStatement(connection, "SELECT id, timestamp, type, data FROM analytics_event");
        while (s.step() == SQLITE_ROW)
        {
            const std::int64_t id = columnInt64(s, 0);
            gathered.lastEventId = std::max(gathered.lastEventId.value_or(id), id);
            gathered.events.push_back({columnDateTime(s, 1), columnText(s, 2), columnOptionalText(s, 3)});
        }
    }
    {
        const auto s =
            prepareRowStatement(connection, "SELECT revision, key, value FROM library_item_analytics");
        while (s.step() == SQLITE_ROW)
        {
            auto revision = columnText(s, 0);
            // Our writers only ever add amounts of 0 and up; a negative value
            // (written from outside) reads as 0 and its row goes with the removal.
            const auto value =
                std::clamp<std::int64_t>(columnInt64(s, 2), 0, std::numeric_limits<std::uint32_t>::max());
            gathered.itemEntries.push_back(
                {qdx::core::parseUUID(revision), columnText(s, 1), static_cast<std::uint32_t>(value)});
            gathered.storedRevisions.push_back(std::move(revision));
        }
    }
    return gathered;
}

void deleteGatheredAnalyticsRows(const SQLiteConnection& connection, const GatheredAnalytics& gathered)
{
    if (gathered.storedRevisions.size() != gathered.itemEntries.size())
        throw std::invalid_argument("Gathered analytics without their stored revisions");

    if (gathered.lastEventId)
    {
        const auto s = prepareRowStatement(connection, "DELETE FROM analytics_event WHERE id <= ?");
        bindInt64(s, 1, *gathered.lastEventId);
        s.step();
    }
    if (!gathered.itemEntries.empty())
    {
        const auto lower = prepareRowStatement(
            connection,
            "UPDATE library_item_analytics SET value = value - ?1 WHERE revision = ?2 AND key = ?3");
        const auto drop = prepareRowStatement(
            connection, "DELETE FROM library_item_analytics WHERE revision = ?1 AND key = ?2 AND value <= 0");
        for (std::size_t i = 0; i < gathered.itemEntries.size(); ++i)
        {
            const auto& entry = gathered.itemEntries[i];
            lower.rewind();
            bindInt64(lower, 1, entry.value);
            bindText(lower, 2, gathered.storedRevisions[i]);
            bindText(lower, 3, entry.key);
            lower.step();
            drop.rewind();
            bindText(drop, 1, gathered.storedRevisions[i]);
            bindText(drop, 2, entry.key);
            drop.step();
        }
    }
}

void deleteAllAnalyticsRows(const SQLiteConnection& connection)
{
    connection.exec("DELETE FROM analytics_event");
    connection.exec("DELETE FROM library_item_analytics");
}

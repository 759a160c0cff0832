#pragma once

// The usage data that the analytics service reports once a day: a log of
// general events (analytics_event) and per-revision counters
// (library_item_analytics), one row per revision and key holding the sum of
// every amount added since it was last reported or cleared.
//
// A report takes what one gather returned away again with
// deleteGatheredAnalyticsRows, never by emptying the tables: events and amounts
// stored after the gather (by this process or another one) stay for the next
// report. deleteAllAnalyticsRows empties both tables at once, for a period
// that is discarded unreported.
//
// Each function runs on the caller's connection with no busy retry of its own.

#include "core/dateTime.h"
#include "core/uuid.h"
#include "services/store/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AnalyticsEvent
{
    qdx::core::DateTime timestamp;
    std::string type;                // the event's name, such as "captureRejected"
    std::optional<std::string> data; // compact JSON text by convention; absent is NULL

    friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;
};

struct LibraryItemAnalyticsEntry
{
    qdx::core::UUID revision; // a library item revision
    std::string key;          // "loadCount", "usageTime", ...
    std::uint32_t value = 0;  // the amount to add, or the amount gathered

    friend bool operator==(const LibraryItemAnalyticsEntry&, const LibraryItemAnalyticsEntry&) = default;
};

struct GatheredAnalytics
{
    std::vector<AnalyticsEvent> events;
    std::vector<LibraryItemAnalyticsEntry> itemEntries;

    // What removeGatheredAnalytics needs to take away exactly this: the largest
    // event id gathered (absent when there was no event), and each entry's
    // revision as stored (a text that is no canonical identifier reads as nil
    // but must still find its row). storedRevisions runs parallel to itemEntries.
    std::optional<std::int64_t> lastEventId;
    std::vector<std::string> storedRevisions;
};

void insertAnalyticsEventRow(const SQLiteConnection& connection, const AnalyticsEvent& event);

// The upsert inside an EXCLUSIVE transaction of its own: the first amount for a
// revision and key makes the row, later ones add to it. Amounts are 64-bit in
// the database, so a sum never wraps.
void addToAnalyticsCounterRow(const SQLiteConnection& connection, const LibraryItemAnalyticsEntry& entry);

// Every event and counter row, in storage order. An unreadable timestamp fails
// the whole gather ("DateTime parse failed") and leaves the rows in place. A
// counter sum beyond 32 bits is gathered as 4294967295; the rest stays after
// the removal and is reported next time.
GatheredAnalytics gatherAnalyticsRows(const SQLiteConnection& connection);

// Both run inside a transaction that the caller holds, so that what it writes
// besides (the next report period) goes with them or not at all.
// Deletes the events up to gathered.lastEventId and lowers each gathered
// counter row by the amount gathered, deleting the row once it reaches 0.
void deleteGatheredAnalyticsRows(const SQLiteConnection& connection, const GatheredAnalytics& gathered);
// Empties both tables.
void deleteAllAnalyticsRows(const SQLiteConnection& connection);

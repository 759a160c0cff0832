#pragma once

// Points in time and their text form: ISO-8601 in UTC with milliseconds and a
// "Z" suffix, the form every document, database row and backend record uses,
// and the short relative age shown next to library items.

#include <compare>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qdx::core
{

// Milliseconds since 1970-01-01T00:00:00 UTC, without leap seconds.
struct DateTime
{
    std::int64_t milliseconds = 0;

    friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
};

// "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" in UTC, proleptic Gregorian calendar.
// Throws std::runtime_error "DateTime format failed" outside
// 1970-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z.
std::string formatDateTime(DateTime time);

// A date "YYYY-MM-DD", optionally followed by white space and/or 'T' and a
// time "hh:mm[:ss[.fraction]]" with an optional zone ("Z", "z", "+hh:mm",
// "-hh:mm"); no zone means UTC. A day past the end of its month runs over into
// the next month. Sets error (and returns 0) on malformed text.
DateTime parseIsoDateTime(const char* text, bool& error);

// As parseIsoDateTime; throws std::runtime_error "DateTime parse failed" on
// malformed text.
DateTime parseDateTime(const std::string& text);

// The system's wall clock now.
DateTime currentDateTime();

// "Just now", "1 second ago", "5 minutes ago" ... "2 years ago" for a time in
// the past; a time in the future also gives "Just now".
std::string formatRelativeAge(DateTime time);
// The same measured against a given present.
std::string formatRelativeAge(DateTime time, DateTime now);

void to_json(nlohmann::json& j, const DateTime& time);

} // namespace qdx::core

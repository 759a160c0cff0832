/*
 * Converts between text and a count of milliseconds since 1970, and words the age of a time.
 * Parsing runs a Reader over the characters, first for the date and then for an optional time and
 * zone, and joins the parts through a day number. Formatting splits the count again with the
 * inverse calendar function. Both public parsers share parseRange and differ in how they take the
 * text and report an error.
 */
#include "core/dateTime.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qdx::core
{
namespace
{
// 9999-12-31T23:59:59.999Z, the last instant with a four-digit year.
constexpr std::int64_t lastFormattableMs = 253402300799999;

constexpr std::int64_t msPerSecond = 1000;
constexpr std::int64_t secondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (year 0 is 1 BC). The
// day enters linearly, so a day past the end of the month runs over into the
// next one.
constexpr std::int64_t daysFromCivil(std::int64_t year, int month, int day)
{
    // Years are counted from March here, so that a leap day is the last day of its year; January
    // and February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 years or 146097 days, after which the calendar repeats. Taking off 399 first
    // makes the division round down for negative years: -1 falls in era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
    // for May. April 31 therefore gives 31 + 30 = 61, the same as May 1.
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate
{
    std::int64_t year;
    int month;
    int day;
};

// The inverse of daysFromCivil, with the same eras and years that start in March.
constexpr CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
    // 145999 / 365 = 399; without the correction it would be year 400.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula: day 306 gives 1532 / 153 = 10, which is January, and the next
    // line makes it day 1.
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(civilFromDays(0).year == 1970);

bool isBlank(char c)
{
    // A fixed set, where isspace would depend on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Walks over [position, end) of the text being parsed.
class Reader
{
public:
    Reader(const char* begin, const char* end) : position(begin), end(end) {}

    bool atEnd() const { return position == end; }
    bool peek(char c) const { return position != end && *position == c; }
    // Consumes nothing, and checks the length before it looks at the second character.
    bool peekDigitAfter(char c) const { return peek(c) && end - position >= 2 && isDigit(position[1]); }

    bool accept(char c)
    {
        if (!peek(c))
            return false;
        ++position;
        return true;
    }

    // Exactly count digits, within [low, high].
    bool number(int count, int low, int high, int& value)
    {
        // Checked first, so the loop cannot read past the end. The position moves only on success,
        // but value may be overwritten on failure too.
        if (end - position < count)
            return false;
        value = 0;
        for (int i = 0; i < count; ++i)
        {
            if (!isDigit(position[i]))
                return false;
            value = value * 10 + (position[i] - '0');
        }
        if (value < low || value > high)
            return false;
        position += count;
        return true;
    }

    // All digits from here on; the first three give the milliseconds.
    int fractionMilliseconds()
    {
        int ms = 0;
        // The scale runs 100, 10, 1 and then stays 0, so ".25" gives 250 and ".1239" gives 123,
        // cut rather than rounded. More digits add nothing and cannot overflow.
        int scale = 100;
        for (; position != end && isDigit(*position); ++position, scale /= 10)
            ms += (*position - '0') * scale;
        return ms;
    }

    void skipBlanks(bool alsoT = false)
    {
        while (position != end && (isBlank(*position) || (alsoT && *position == 'T')))
            ++position;
    }

private:
    const char* position;
    const char* end;
};

// The zeros are what a text without these parts means: a date alone is midnight UTC.
struct TimeOfDay
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
    int zoneOffsetMinutes = 0;
};

// hh:mm[:ss[.fraction]] [zone], then nothing but white space.
bool readTimeAndZone(Reader& reader, TimeOfDay& time)
{
    // Hour 24 is accepted and carries over, so "24:00" is the midnight that starts the next day.
    if (!reader.number(2, 0, 24, time.hour) || !reader.accept(':') || !reader.number(2, 0, 59, time.minute))
        return false;
    if (reader.accept(':'))
    {
        // A leap second written as 60 counts as malformed.
        if (!reader.number(2, 0, 59, time.second))
            return false;
        // A point without a digit after it stays unread, and the check for the end then refuses
        // the text.
        if (reader.peekDigitAfter('.'))
        {
            reader.accept('.');
            time.milliseconds = reader.fractionMilliseconds();
        }
    }
    reader.skipBlanks();
    int sign = 0;
    if (reader.accept('+'))
        sign = 1;
    else if (reader.accept('-'))
        sign = -1;
    if (sign != 0)
    {
        int hours = 0;
        int minutes = 0;
        if (!reader.number(2, 0, 14, hours) || !reader.accept(':') || !reader.number(2, 0, 59, minutes))
            return false;
        // "-02:30" gives -150. The colon is required, so "+0200" is malformed.
        time.zoneOffsetMinutes = sign * (hours * 60 + minutes);
    }
    else if (!reader.accept('Z'))
    {
        reader.accept('z');
    }
    reader.skipBlanks();
    return reader.atEnd();
}

DateTime parseRange(const char* begin, const char* end, bool& error)
{
    // Set first, so that every early return reports failure; it is cleared only once the whole
    // text has been read.
    error = true;
    Reader reader(begin, end);

    const bool negativeYear = reader.accept('-');
    int year = 0;
    int month = 0;
    int day = 0;
    if (!reader.number(4, 0, 9999, year) || !reader.accept('-') || !reader.number(2, 1, 12, month) ||
        !reader.accept('-') || !reader.number(2, 1, 31, day))
        return {};

    reader.skipBlanks(true);
    TimeOfDay time;
    if (!reader.atEnd() && !readTimeAndZone(reader, time))
        return {};

    const std::int64_t days = daysFromCivil(negativeYear ? -year : year, month, day);
    // Local time is ahead of UTC by the offset, hence the subtraction: "1970-01-01T02:00+02:00" is
    // 7200 - 7200 = 0.
    const std::int64_t seconds = days * secondsPerDay + time.hour * 3600 + time.minute * 60 + time.second -
                                 std::int64_t{time.zoneOffsetMinutes} * 60;
    error = false;
    return DateTime{seconds * msPerSecond + time.milliseconds};
}

std::int64_t currentWallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

DateTime currentDateTime()
{
    return DateTime{currentWallClockMs()};
}

std::string formatDateTime(DateTime time)
{
    const std::int64_t ms = time.milliseconds;
    // Negative times must stop here, since the remainders below would turn negative and print as
    // broken fields.
    if (ms < 0 || ms > lastFormattableMs)
        throw std::runtime_error("DateTime format failed");

    // 90123004 ms are 90123 s, which is day 1 and second 3723: "1970-01-02T01:02:03.004Z".
    const std::int64_t seconds = ms / msPerSecond;
    const std::int64_t secondOfDay = seconds % secondsPerDay;
    const CivilDate date = civilFromDays(seconds / secondsPerDay);

    // Room for any int in every field, though the range check above keeps to 24 characters.
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year),
                  date.month, date.day, static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                  static_cast<int>(ms % msPerSecond));
    return text;
}

DateTime parseIsoDateTime(const char* text, bool& error)
{
    if (text == nullptr)
    {
        error = true;
        return {};
    }
    return parseRange(text, text + std::strlen(text), error);
}

DateTime parseDateTime(const std::string& text)
{
    // The whole string is parsed, so an embedded zero byte is malformed text
    // rather than an early end.
    bool error = false;
    const DateTime time = parseRange(text.data(), text.data() + text.size(), error);
    if (error)
        throw std::runtime_error("DateTime parse failed");
    return time;
}

std::string formatRelativeAge(DateTime time)
{
    return formatRelativeAge(time, DateTime{currentWallClockMs()});
}

std::string formatRelativeAge(DateTime time, DateTime now)
{
    // Times ahead of the present (another machine's clock, a clock set back)
    // would otherwise wrap around to an age of millions of years.
    if (now.milliseconds <= time.milliseconds)
        return "Just now";

    // Subtracted as unsigned numbers because the distance between two far apart times may not fit
    // a signed one. The check above ensures that the result is the true age.
    const std::uint64_t age =
        static_cast<std::uint64_t>(now.milliseconds) - static_cast<std::uint64_t>(time.milliseconds);
    const std::uint64_t s = age / 1000;
    if (s == 0)
        return "Just now";

    // A month is 30 days and a year 365, so weeks reach 4 and months 12.
    struct Unit
    {
        // The exclusive upper limit of the row, in seconds; the next field is the divisor that
        // gives the count.
        std::uint64_t below;
        std::uint64_t seconds;
        const char* singular;
        const char* plural;
    };
    static constexpr Unit units[] = {
        {60, 1, " second ago", " seconds ago"},       {3600, 60, " minute ago", " minutes ago"},
        {86400, 3600, " hour ago", " hours ago"},     {604800, 86400, " day ago", " days ago"},
        {2592000, 604800, " week ago", " weeks ago"}, {31536000, 2592000, " month ago", " months ago"},
    };
    auto count = [s](std::uint64_t unitSeconds, const char* singular, const char* plural)
    {
        const std::uint64_t n = s / unitSeconds;
        return std::to_string(n) + (n == 1 ? singular : plural);
    };
    // The rows ascend, so the first limit above the age picks the unit: 90 s is not below 60 but
    // below 3600, and 90 / 60 gives "1 minute ago".
    for (const auto& unit : units)
        if (s < unit.below)
            return count(unit.seconds, unit.singular, unit.plural);
    return count(31536000, " year ago", " years ago");
}

// The JSON library finds this overload by the argument's namespace. It throws for a time that
// formatDateTime refuses.
void to_json(nlohmann::json& j, const DateTime& time)
{
    j = formatDateTime(time);
}

} // namespace qdx::core

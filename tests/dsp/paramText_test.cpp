/*
 * Fixes how parameter values turn into text and back, and into slider positions and back, for
 * numbers, lists and toggles. Small builders make the descriptors, and tables of cases send them
 * through formatParamValue, parseParamValue, normalizeParamValue and denormalizeParamValue. Text
 * is rounded for display, so the number table states separately what each shown text reads back
 * as, whereas positions must lead back to the value itself. Bad input such as null, NaN, infinity
 * or a value of another kind has a defined result in each direction. The last test changes the
 * locale of the whole process and restores it when it ends.
 */
#include "dsp/paramText.h"

#include "support/requireTool.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

namespace paramTextTest
{
using namespace dsp;

namespace
{
// Stands for "no number" in the tables. NaN is unequal to itself, so expectClose has to test for
// it with isnan.
constexpr double noValue = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The number descriptors differ only in unit and range, so a difference between two cases comes
// from these or from the value.
ParamDescriptor number(std::int32_t unit, double min, double max)
{
    return {"p", "P", NumberSpec{min, max, min, 2, unit}};
}

// Each option is a pair of the stored value and the label shown to the user, in that order.
ParamDescriptor list(std::vector<ListOption> options)
{
    return {"p", "P", ListSpec{qdx::core::PersistentVector<ListOption>(std::move(options)), {}}};
}

ParamDescriptor toggle()
{
    return {"p", "P", ToggleSpec{}};
}

// Stored values and labels differ on purpose, so that a mix-up of the two shows in the tests that
// use this list.
const ParamDescriptor threeOptions = list({{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}});

// The number a parsed value holds, or NaN when there is none or it is no number.
double parsedNumber(const ParamDescriptor& descriptor, const std::string& text)
{
    // The kind is checked before std::get, which would throw on another one. Text that parses to
    // the wrong kind therefore counts as no number.
    const auto parsed = parseParamValue(descriptor, text);
    if (!parsed || parsed->index() != kindNumber)
        return noValue;
    return std::get<double>(*parsed);
}

// The tolerance is relative for large values and absolute below 1: 2e-5 at 20000, but 1e-9 at
// 0.0042. Negative and positive zero count as equal.
void expectClose(double expected, double actual, const char* what)
{
    SCOPED_TRACE(what);
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << actual;
    else
        EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected)));
}

// Sets a process locale for the test's duration and restores "C" after.
class ScopedLocale
{
public:
    explicit ScopedLocale(const char* name)
    {
        // A null result means that the system lacks the locale. Nothing has changed then, and
        // active stays false for the test to see.
        if (std::setlocale(LC_ALL, name) == nullptr)
            return;
        try
        {
            // The C library and the C++ streams keep separate locales, and both are set, so that
            // code using either would show a comma. std::locale throws when it does not know the
            // name.
            std::locale::global(std::locale(name));
            active = true;
        }
        catch (const std::runtime_error&)
        {
            // Undoes the C half, so that a failure leaves neither locale changed.
            std::setlocale(LC_ALL, "C");
        }
    }
    // Goes back to the classic locale, not to whatever was set before, so objects of this class
    // must not be nested.
    ~ScopedLocale()
    {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
    }
    // True only once both locales are in force.
    bool active = false;
};
} // namespace

TEST(ParamText, NumberTextRoundTrips)
{
    struct Case
    {
        ParamDescriptor descriptor;
        double value;
        std::string withUnit;
        std::string bare;
        double fromWithUnit; // what the shown text reads back as
        double fromBare;
    };
    // Two ranges of the same unit, because the range decides the precision: up to 0.1 s the text
    // has decimals of a millisecond, as in "4.20 ms", while up to 2 s it has whole ones, as in "13
    // ms".
    const auto fineTime = number(unitTime, 0.0, 0.1);
    const auto coarseTime = number(unitTime, 0.001, 2.0);
    // Rounding makes the two read-back columns differ. 1.5 s on the coarse range shows as "2 s"
    // and returns as 2, but its bare text "1.50" returns as 1.5. The sign of a level follows the
    // value, not the rounded digits: -0.004 shows as "-0.00", while negative zero, which equals
    // zero, has no sign.
    const std::vector<Case> cases = {
        {number(unitPlain, -10, 10), 1.234, "1.23", "1.23", 1.23, 1.23},
        {number(unitPlain, -10, 10), 0.125, "0.12", "0.12", 0.12, 0.12}, // exact tie rounds to even
        {number(unitPlain, -10, 10), 2.675, "2.67", "2.67", 2.67, 2.67}, // stored just below the tie
        {number(unitPlain, -10, 10), -0.0, "0.00", "0.00", 0.0, 0.0},
        {number(42, 0, 100), 3.14159, "3.14", "3.14", 3.14, 3.14}, // unknown code: as plain
        {number(unitPercent, 0, 1), 0.5, "50%", "50", 0.5, 0.5},
        {number(unitPercent, 0, 1), 0.004, "0%", "0", 0.0, 0.0},
        {number(unitX10, 0, 1), 0.75, "7.5", "7.5", 0.75, 0.75},
        {number(unitDb, -60, 12), 3.0, "+3.00 dB", "+3.00", 3.0, 3.0},
        {number(unitDb, -60, 12), 0.0, "0.00 dB", "0.00", 0.0, 0.0},
        {number(unitDb, -60, 12), -0.0, "0.00 dB", "0.00", 0.0, 0.0},
        {number(unitDb, -60, 12), -6.5, "-6.50 dB", "-6.50", -6.5, -6.5},
        {number(unitDb, -60, 12), -0.004, "-0.00 dB", "-0.00", 0.0, 0.0},
        {number(unitDb, -60, 12), 0.004, "+0.00 dB", "+0.00", 0.0, 0.0},
        {number(unitDbu, -20, 20), 12.0, "+12.00 dBu", "+12.00", 12.0, 12.0},
        {number(unitRate, 0.1, 10000), 2.5, "2.50 Hz", "2.50", 2.5, 2.5},
        {number(unitRate, 0.1, 10000), 999.994, "999.99 Hz", "999.99", 999.99, 999.99},
        {number(unitRate, 0.1, 10000), 1000.0, "1.0000 kHz", "1000.00", 1000.0, 1000.0},
        {number(unitRate, 0.1, 10000), 1234.56, "1.2346 kHz", "1234.56", 1234.6, 1234.56},
        {number(unitFrequency, 20, 20000), 440.0, "440 Hz", "440", 440.0, 440.0},
        {number(unitFrequency, 20, 20000), 999.4, "999 Hz", "999", 999.0, 999.0},
        {number(unitFrequency, 20, 20000), 1500.0, "1.50 kHz", "1500", 1500.0, 1500.0},
        {number(unitFrequency, 20, 20000), 20000.0, "20.00 kHz", "20000", 20000.0, 20000.0},
        {coarseTime, 0.35, "350 ms", "0.350", 0.35, 0.35},
        {coarseTime, 0.0126, "13 ms", "0.013", 0.013, 0.013},
        {coarseTime, 1.0, "1 s", "1.00", 1.0, 1.0},
        {coarseTime, 1.5, "2 s", "1.50", 2.0, 1.5},
        {fineTime, 0.0042, "4.20 ms", "0.004", 0.0042, 0.004},
        {fineTime, 0.1, "100.00 ms", "0.100", 0.1, 0.1},
        // Shown as it is, but read back limited to the maximum.
        {fineTime, 1.2345, "1.2345 s", "1.23", 0.1, 0.1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.withUnit);
        const ParamValue value = c.value;
        EXPECT_EQ(formatParamValue(c.descriptor, &value, true), c.withUnit);
        EXPECT_EQ(formatParamValue(c.descriptor, &value, false), c.bare);
        // Parses the expected text, not the one just formatted, so that an error in formatting
        // does not also appear as one in parsing.
        expectClose(c.fromWithUnit, parsedNumber(c.descriptor, c.withUnit), "from text with unit");
        expectClose(c.fromBare, parsedNumber(c.descriptor, c.bare), "from bare text");
    }
}

TEST(ParamText, ListAndToggleTextRoundTrips)
{
    // A list has no unit, so both forms of the text are the label. Parsing goes the other way,
    // from "Alpha" to the stored "a".
    for (const auto& [stored, label] : std::get<ListSpec>(threeOptions.spec).options)
    {
        const ParamValue value = stored;
        EXPECT_EQ(formatParamValue(threeOptions, &value, true), label);
        EXPECT_EQ(formatParamValue(threeOptions, &value, false), label);
        EXPECT_EQ(parseParamValue(threeOptions, label), std::optional<ParamValue>(stored));
    }
    for (const bool flag : {true, false})
    {
        const ParamValue value = flag;
        const std::string text = formatParamValue(toggle(), &value, true);
        EXPECT_EQ(text, flag ? "On" : "Off");
        EXPECT_EQ(formatParamValue(toggle(), &value, false), text);
        EXPECT_EQ(parseParamValue(toggle(), text), std::optional<ParamValue>(flag));
    }
}

TEST(ParamText, ValuesThatCannotBeShownReadAsQuestionMark)
{
    const ParamValue aNumber = 0.5;
    const ParamValue aFlag = true;
    const ParamValue unknownOption = std::string("d");
    // "Alpha" is a label of the list. Formatting looks among the stored values only, so it must
    // not be found.
    const ParamValue storedNotLabel = std::string("Alpha");
    const ParamValue blob = BlobReference{};
    const ParamValue notANumber = noValue;
    const ParamValue infinite = -infinity;
    // Finite by itself, but infinite once multiplied by 100 for percent. A check made only before
    // the scaling would miss it.
    const ParamValue overflowsWhenScaled = 1e308;
    struct Case
    {
        const char* what;
        ParamDescriptor descriptor;
        // Points at the constants above, which outlive the table. Null means that there is no
        // value at all.
        const ParamValue* value;
    };
    const std::vector<Case> cases = {
        {"null number", number(unitDb, -60, 12), nullptr},
        {"null list", threeOptions, nullptr},
        {"null toggle", toggle(), nullptr},
        {"flag for a number", number(unitPlain, 0, 1), &aFlag},
        {"number for a list", threeOptions, &aNumber},
        {"number for a toggle", toggle(), &aNumber},
        {"blob for a number", number(unitPlain, 0, 1), &blob},
        {"text not among the options", threeOptions, &unknownOption},
        {"label instead of stored value", threeOptions, &storedNotLabel},
        {"NaN", number(unitFrequency, 20, 20000), &notANumber},
        {"infinity", number(unitDb, -60, 12), &infinite},
        {"percent of a huge value", number(unitPercent, 0, 1), &overflowsWhenScaled},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(formatParamValue(c.descriptor, c.value, true), "?");
        EXPECT_EQ(formatParamValue(c.descriptor, c.value, false), "?");
    }

    // The widest finite value still has a fixed-point text.
    const ParamValue huge = std::numeric_limits<double>::max();
    // The value lies far outside the range of 0 to 1 and is still shown in full, since formatting
    // does not limit it.
    const std::string text = formatParamValue(number(unitPlain, 0, 1), &huge, true);
    // The largest double is about 1.797e308, which has 309 digits before the point, and ".00" adds
    // three. The text must not be cut to a buffer of ordinary size.
    EXPECT_EQ(text.size(), 309u + 3u);
    EXPECT_EQ(text.substr(0, 4), "1797");
    EXPECT_EQ(text.substr(text.size() - 3), ".00");
}

TEST(ParamText, NumberParseCases)
{
    struct Case
    {
        ParamDescriptor descriptor;
        std::string text;
        double expected; // NaN: nothing
    };
    const auto frequency = number(unitFrequency, 20, 20000);
    const auto rate = number(unitRate, 0.1, 10000);
    const auto time = number(unitTime, 0.001, 2.0);
    const auto percent = number(unitPercent, 0, 1);
    const auto plain = number(unitPlain, -100, 100);
    // Parsing takes the number at the start of the text, after any blanks, applies the unit or the
    // prefix, and then limits the result to the range. "100k" becomes 100000 and then 20000, and
    // "150" percent becomes 1.5 and then 1. Text after the number is otherwise ignored, but text
    // before it means that there is no number.
    const std::vector<Case> cases = {
        {frequency, "2.5k", 2500},
        {frequency, "2.5 K", 2500},
        {frequency, "2.5 kHz", 2500},
        {frequency, "\t 2.5\tk", 2500},
        {frequency, "2.5 Hz", 20}, // no k: 2.5 Hz, limited to the minimum
        {frequency, "1e3", 1000},
        {frequency, "100k", 20000}, // limited to the maximum
        {frequency, "x2.5k", noValue},
        {frequency, "kHz", noValue},
        {rate, "2 k", 2000},
        {rate, "0.5", 0.5},
        {time, "20 ms", 0.02},
        {time, "20ms", 0.02},
        {time, "20", 2.0},   // seconds, limited
        {time, "20 M", 2.0}, // only lower-case m means milli
        {time, "0.5 s", 0.5},
        {time, "0.5 k", 0.5}, // k means nothing for a time
        {percent, "150", 1.0},
        {percent, "50%", 0.5},
        {percent, "-5", 0.0},
        {number(unitX10, 0, 1), "7.5", 0.75},
        {number(unitDb, -60, 12), "  +3.5 dB", 3.5},
        {number(unitDbu, -20, 20), "-12.25dBu", -12.25},
        {plain, ".5", 0.5},
        {plain, "5.", 5.0},
        {plain, "-1.5e1", -15.0},
        {plain, "1e-400", 0.0},    // underflows to 0
        {plain, "1,5", 1.0},       // a comma is no decimal point
        {plain, "3 kg", 3.0},      // k multiplies only rates and frequencies
        {plain, "1e400", noValue}, // overflows: no number
        {plain, "", noValue},
        {plain, "   ", noValue},
        {plain, "abc", noValue},
        {plain, "-", noValue},
        {plain, ".", noValue},
        {plain, "nan", noValue},
        {plain, "NaN", noValue},
        {plain, "inf", noValue},
        {plain, "-infinity", noValue},
        {plain, "0x10", 0.0},                       // no hexadecimal: the 0 before x is the number
        {plain, std::string(100000, '9'), noValue}, // overflows
    };
    for (const auto& c : cases)
    {
        // Shortened to 40 characters, because one case is a text of 100000 digits.
        SCOPED_TRACE("\"" + c.text.substr(0, 40) + "\"");
        expectClose(c.expected, parsedNumber(c.descriptor, c.text), "parsed");
    }
}

TEST(ParamText, ListAndToggleParseCases)
{
    struct Case
    {
        ParamDescriptor descriptor;
        std::string text;
        std::optional<ParamValue> expected;
    };
    // Each label is the other option's stored value, so "x" gives "y" if labels are searched and
    // "x" if stored values are.
    const auto sharedText = list({{"x", "y"}, {"y", "x"}});
    // Labels must match exactly, including case and blanks, and the first of two equal labels
    // wins. A toggle takes three spellings of each word and a digit, but no other mixture of
    // cases. The texts are wrapped in std::string because a bare literal is a pointer, which can
    // also convert to bool.
    const std::vector<Case> cases = {
        {threeOptions, "Beta", std::string("b")},
        {threeOptions, "b", std::nullopt}, // the stored value is not a label
        {threeOptions, "beta", std::nullopt},
        {threeOptions, " Beta", std::nullopt},
        {threeOptions, "", std::nullopt},
        {sharedText, "x", std::string("y")}, // labels win over stored values
        {list({}), "", std::nullopt},
        {list({{"a", "Same"}, {"b", "Same"}}), "Same", std::string("a")},
        {toggle(), "On", true},
        {toggle(), "on", true},
        {toggle(), "ON", true},
        {toggle(), "1", true},
        {toggle(), "Off", false},
        {toggle(), "off", false},
        {toggle(), "OFF", false},
        {toggle(), "0", false},
        {toggle(), "oN", std::nullopt},
        {toggle(), "true", std::nullopt},
        {toggle(), " On", std::nullopt},
        {toggle(), "", std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("\"" + c.text + "\"");
        // Compares the optionals themselves, so a missing value only equals a missing value and a
        // toggle's false is not mistaken for it.
        EXPECT_EQ(parseParamValue(c.descriptor, c.text), c.expected);
    }
}

TEST(ParamText, NumberPositions)
{
    struct Case
    {
        ParamDescriptor descriptor;
        double value;
        double position;
    };
    // Frequencies lie on a logarithmic scale: the position is ln(value / 20) / ln(1000). 200 Hz is
    // one of the three decades up, hence 1/3, and the middle is the geometric mean, the root of 20
    // x 20000, about 632.46.
    const auto frequency = number(unitFrequency, 20, 20000);
    // Other units are linear: 15 on -10 to 10 is 25 / 20 = 1.25. Positions outside 0 to 1 are
    // kept, which lets a value out of range return unchanged.
    const auto plain = number(unitPlain, -10, 10);
    const auto rate = number(unitRate, 0.1, 10); // linear, unlike frequency
    const std::vector<Case> cases = {
        {plain, -10, 0.0},
        {plain, 10, 1.0},
        {plain, 0, 0.5},
        {plain, 15, 1.25}, // outside the range: not clamped
        {plain, -20, -0.5},
        {number(unitPercent, 0, 1), 0.25, 0.25},
        {number(unitTime, 0.001, 2.0), 1.0005, 0.5},
        {rate, 5.05, 0.5},
        {rate, 0.1, 0.0},
        {rate, 10, 1.0},
        {frequency, 20, 0.0},
        {frequency, 20000, 1.0},
        {frequency, 632.4555320336759, 0.5},
        {frequency, 200, 1.0 / 3.0},
        {frequency, 2000, 2.0 / 3.0},
        {frequency, 10, -0.10034333188799373},
        {frequency, 40000, 1.10034333188799373},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.position));
        const ParamValue value = c.value;
        expectClose(c.position, normalizeParamValue(c.descriptor, &value), "position of value");
        // Starts from the position in the table, not from the computed one, so that two errors
        // which cancel out cannot pass.
        const ParamValue back = denormalizeParamValue(c.descriptor, c.position);
        // Stops the test here on a wrong kind, because std::get below would throw.
        ASSERT_EQ(back.index(), kindNumber);
        expectClose(c.value, std::get<double>(back), "value at position");
    }

    // The edge case as the user sees it: half way is about 632.46 Hz.
    const ParamValue middle = denormalizeParamValue(frequency, 0.5);
    EXPECT_EQ(formatParamValue(frequency, &middle, true), "632 Hz");
    const ParamValue typed = 632.46;
    // The typed value is rounded to two decimals and so lies about 1e-6 from the middle, well
    // within this bound.
    EXPECT_NEAR(normalizeParamValue(frequency, &typed), 0.5, 1e-5);
}

TEST(ParamText, NumberPositionsOfBadRangesAndValues)
{
    struct Case
    {
        const char* what;
        ParamDescriptor descriptor;
        double value;
        double position;
    };
    // Each of these would otherwise divide by zero, take the logarithm of zero or of a negative
    // number, or pass on NaN or infinity. The result is position 0, which a control can always
    // draw, except for the range from 0, where 5000 / 20000 gives 0.25.
    const std::vector<Case> cases = {
        {"empty range", number(unitPlain, 5, 5), 5, 0.0},
        {"empty range, other value", number(unitPlain, 5, 5), 7, 0.0},
        {"empty log range", number(unitFrequency, 100, 100), 100, 0.0},
        {"NaN value", number(unitPlain, 0, 1), noValue, 0.0},
        {"infinite value", number(unitPlain, 0, 1), infinity, 0.0},
        {"zero on the log law", number(unitFrequency, 20, 20000), 0, 0.0},
        {"negative on the log law", number(unitFrequency, 20, 20000), -5, 0.0},
        // A log range that starts at 0 cannot be logarithmic: it is linear.
        {"log range from 0", number(unitFrequency, 0, 20000), 5000, 0.25},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ParamValue value = c.value;
        const double position = normalizeParamValue(c.descriptor, &value);
        EXPECT_TRUE(std::isfinite(position));
        expectClose(c.position, position, "position");
    }

    // The opposite direction, from a position to a value.
    struct Back
    {
        const char* what;
        ParamDescriptor descriptor;
        double position;
        double value;
    };
    // NaN leads to the minimum and an infinite position to the end on its side. 1e308 is finite,
    // but times the range of 20 it overflows, so it too ends at the maximum. On an empty range
    // infinity times zero would be NaN, and the answer must still be 5.
    const std::vector<Back> backs = {
        {"NaN position", number(unitPlain, -10, 10), noValue, -10},
        {"NaN position, log", number(unitFrequency, 20, 20000), noValue, 20},
        {"infinite position", number(unitPlain, -10, 10), infinity, 10},
        {"negative infinite position", number(unitPlain, -10, 10), -infinity, -10},
        {"overflowing position", number(unitPlain, -10, 10), 1e308, 10},
        {"infinite position, log", number(unitFrequency, 20, 20000), infinity, 20000},
        {"infinite position, empty range", number(unitPlain, 5, 5), infinity, 5},
        {"log range from 0", number(unitFrequency, 0, 20000), 0.25, 5000},
    };
    for (const auto& c : backs)
    {
        SCOPED_TRACE(c.what);
        const ParamValue back = denormalizeParamValue(c.descriptor, c.position);
        ASSERT_EQ(back.index(), kindNumber);
        expectClose(c.value, std::get<double>(back), "value");
    }
}

TEST(ParamText, ListPositions)
{
    struct Case
    {
        double position;
        std::string option;
    };
    // The positions divide into equal parts, one per option. With three options 0.33 x 3 = 0.99
    // falls in the first and 0.34 x 3 = 1.02 in the second, whereas rounding 0.33 x 2 would give
    // the second for both. 1.0 would be a fourth part and is held at the last.
    const std::vector<Case> cases = {
        {0.0, "a"}, {0.5, "b"},  {1.0, "c"},     {0.34, "b"},     {0.33, "a"},      {0.67, "c"},
        {1.2, "c"}, {-0.4, "a"}, {noValue, "a"}, {infinity, "c"}, {-infinity, "a"}, {1e300, "c"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(denormalizeParamValue(threeOptions, c.position), ParamValue(c.option));
    }

    // An unknown value sits at 0, the same place as the first option, so a position alone does not
    // tell them apart.
    const ParamValue unknown = std::string("z");
    EXPECT_EQ(normalizeParamValue(threeOptions, &unknown), 0.0);
    EXPECT_EQ(denormalizeParamValue(list({}), 0.7), ParamValue(std::string()));
    // With a single option the step i / (count - 1) would be 0 / 0, so its position is fixed at 0
    // and any position leads to it.
    const auto single = list({{"only", "Only"}});
    EXPECT_EQ(denormalizeParamValue(single, 0.9), ParamValue(std::string("only")));
    const ParamValue only = std::string("only");
    EXPECT_EQ(normalizeParamValue(single, &only), 0.0);

    // Every option's position leads back to that option, whatever the count.
    for (std::size_t count = 2; count <= 40; ++count)
    {
        std::vector<ListOption> options;
        for (std::size_t i = 0; i < count; ++i)
            options.emplace_back(std::to_string(i), "Option " + std::to_string(i));
        const auto descriptor = list(options);
        for (std::size_t i = 0; i < count; ++i)
        {
            const ParamValue value = options[i].first;
            const double position = normalizeParamValue(descriptor, &value);
            // Options are spread evenly with the ends at 0 and 1, although the way back uses equal
            // parts. Option 2 of 5 sits at 2 / 4 = 0.5, and 0.5 x 5 = 2.5 falls in part 2 again.
            EXPECT_DOUBLE_EQ(position, static_cast<double>(i) / static_cast<double>(count - 1));
            EXPECT_EQ(denormalizeParamValue(descriptor, position), value)
                << count << " options, option " << i;
        }
    }
}

TEST(ParamText, TogglePositionsAndMismatchedKinds)
{
    const ParamValue on = true;
    const ParamValue off = false;
    EXPECT_EQ(normalizeParamValue(toggle(), &on), 1.0);
    EXPECT_EQ(normalizeParamValue(toggle(), &off), 0.0);
    // The switch turns on only above 0.5, so exactly half way is still off. NaN counts as off.
    for (const auto& [position, expected] : std::vector<std::pair<double, bool>>{
             {0.0, false}, {0.5, false}, {0.5000001, true}, {1.0, true}, {noValue, false}, {infinity, true}})
    {
        SCOPED_TRACE(position);
        EXPECT_EQ(denormalizeParamValue(toggle(), position), ParamValue(expected));
    }

    // A value of another kind than the parameter, or none, sits at 0.
    const ParamValue aNumber = 0.7;
    const ParamValue aText = std::string("b");
    const ParamValue reference = ItemRevisionReference{};
    EXPECT_EQ(normalizeParamValue(number(unitPlain, 0, 1), nullptr), 0.0);
    EXPECT_EQ(normalizeParamValue(number(unitPlain, 0, 1), &on), 0.0);
    EXPECT_EQ(normalizeParamValue(number(unitPlain, 0, 1), &aText), 0.0);
    EXPECT_EQ(normalizeParamValue(threeOptions, &aNumber), 0.0);
    EXPECT_EQ(normalizeParamValue(threeOptions, nullptr), 0.0);
    EXPECT_EQ(normalizeParamValue(toggle(), &aNumber), 0.0);
    EXPECT_EQ(normalizeParamValue(toggle(), &reference), 0.0);
    EXPECT_EQ(normalizeParamValue(toggle(), nullptr), 0.0);
}

TEST(ParamText, TextIgnoresACommaDecimalLocale)
{
    // Must stay in scope until the last check, since its destructor restores the locale.
    ScopedLocale locale("de_DE.UTF-8");
    REQUIRE_TOOL(locale.active, "the de_DE.UTF-8 locale");
    // The locale is in force: the C library itself now writes a comma.
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.2f", 1.5);
    ASSERT_STREQ(probe, "1,50");

    const auto frequency = number(unitFrequency, 20, 20000);
    const ParamValue value = 1500.0;
    EXPECT_EQ(formatParamValue(frequency, &value, true), "1.50 kHz");
    // Large enough for thousands grouping, which this locale would write with a point. The text
    // must have neither that nor a decimal comma.
    const ParamValue large = 12345.678;
    EXPECT_EQ(formatParamValue(number(unitPlain, 0, 1e6), &large, false), "12345.68");
    const ParamValue level = -6.5;
    EXPECT_EQ(formatParamValue(number(unitDb, -60, 12), &level, true), "-6.50 dB");

    // The locale would read "1,5" as one and a half and could take the point in "1234.5" for a
    // grouping mark. The results must be those of the default locale: the comma ends the number
    // and the point is decimal.
    expectClose(2500.0, parsedNumber(frequency, "2.5k"), "point");
    expectClose(1.0, parsedNumber(number(unitPlain, -10, 10), "1,5"), "comma");
    expectClose(1234.5, parsedNumber(number(unitPlain, 0, 1e6), "1234.5"), "no grouping");
}

} // namespace paramTextTest

/*
 * Checks the parameter values that blocks receive and the descriptors they publish. One variant
 * type carries a value of any kind, so the tests fix its alternative order and equality first,
 * then the readers that turn a possibly null pointer to it into a number, toggle or text. Readers
 * fall back to a zero value and log a warning on a wrong kind; a captured log makes those warnings
 * countable. Integer parsing, channel lists and the empty descriptor follow, each test standing
 * alone.
 */
#include "core/logging.h"
#include "dsp/params.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace paramsTest
{
using namespace dsp;

TEST(ParamValue, AlternativesKeepTheirOrderAndCompareByValue)
{
    const auto hash = std::string(64, 'a');
    const auto rev = qdx::core::parseUUID("00010203-0405-0607-0809-0a0b0c0d0e0f");
    // Position here is the expected variant index, so a new alternative must be inserted at its
    // matching place; values[3] is also used below.
    const ParamValue values[] = {0.5, true, std::string("x"), ItemRevisionReference{rev, {}}, BlobReference{hash, {}},
                                 ValueList{{{"0", "In 1"}}}};
    for (std::size_t i = 0; i < std::size(values); ++i)
    {
        EXPECT_EQ(values[i].index(), i);
        for (std::size_t j = 0; j < std::size(values); ++j)
            EXPECT_EQ(values[i] == values[j], i == j) << i << " vs " << j;
    }
    // A double 1.0 is not the toggle true, nor the text "1".
    EXPECT_NE(ParamValue(1.0), ParamValue(true));
    EXPECT_NE(ParamValue(1.0), ParamValue(std::string("1")));

    // Resolution is part of the value: a resolved reference differs from the document's.
    ItemRevisionReference resolved{rev, ResolvedItemData{"Amp", LocalDataRef{"/tmp/a.blob"}, {"tag"}}};
    EXPECT_NE(ParamValue(resolved), values[3]);
    // Dropping only the resolved data restores equality, which shows that nothing else made the
    // two differ.
    resolved.resolved.reset();
    EXPECT_EQ(ParamValue(resolved), values[3]);
}

TEST(ParamValue, ZeroValueForMissingOrWrongKind)
{
    std::vector<std::string> lines;
    qdx::core::ScopedLogCapture capture([&](const std::string& l) { lines.push_back(l); });

    const ParamValue number = 2.5, flag = true, text = std::string("3");
    const ParamValue notANumber = std::nan(""), infinite = -HUGE_VAL;
    struct Case
    {
        // Null stands for a parameter that is absent, which is not worth a warning.
        const ParamValue* value;
        double asNumber;
        bool asBool;
        std::string asText;
        // A finite number gives 2, since only the toggle and text readers object; NaN gives 3,
        // since the number reader rejects it too.
        int warnings; // of the three readers together
    };
    const Case cases[] = {
        {nullptr, 0.0, false, "", 0},
        {&number, 2.5, false, "", 2},
        {&flag, 0.0, true, "", 2},
        {&text, 0.0, false, "3", 2},
        // Not finite: a NaN gain would poison every sample after it.
        {&notANumber, 0.0, false, "", 3},
        {&infinite, 0.0, false, "", 3},
    };
    for (const auto& c : cases)
    {
        lines.clear();
        EXPECT_EQ(numberParam("gain", c.value), c.asNumber);
        EXPECT_EQ(boolParam("gain", c.value), c.asBool);
        EXPECT_EQ(textParam("gain", c.value), c.asText);
        EXPECT_EQ(static_cast<int>(lines.size()), c.warnings);
        for (const auto& l : lines)
            EXPECT_EQ(l.rfind("WARNING: Parameter gain ", 0), 0u) << l;
    }
}

TEST(ParamValue, LeadingIntegerReadLikeAtol)
{
    // Reading is decimal and stops at the first character that doesn't fit: "0x10" yields its
    // leading 0, "- 4" has no digit after the sign. Values out of range clamp.
    const std::pair<std::string, long> cases[] = {
        {"3", 3},       {"", 0},          {"abc", 0},   {"12ab", 12},
        {"  7", 7},     {"-4", -4},       {"+5", 5},    {"- 4", 0},
        {"0x10", 0},    {"007", 7},       {"3.9", 3},   {"99999999999999999999999", LONG_MAX},
        {"\t\n 42", 42}, {"-99999999999999999999999", LONG_MIN},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseLeadingInt(text), expected) << '"' << text << '"';
}

TEST(ParamValue, ChannelListPairsIndexWithName)
{
    EXPECT_TRUE(makeChannelList({}).empty());
    const auto list = makeChannelList({"In 1", "In 2", "(Unused)"});
    // Stops the test here on a wrong size, as list[2] would otherwise read out of bounds.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"0", "In 1"}));
    EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"2", "(Unused)"}));
}

TEST(BlockDescriptor, EmptyDescriptorHasNothing)
{
    EXPECT_TRUE(emptyDescriptor.name.empty());
    EXPECT_TRUE(emptyDescriptor.params.empty());
    EXPECT_EQ(emptyDescriptor.numInputChannels, 0);
    EXPECT_EQ(emptyDescriptor.numOutputChannels, 0);
    BlockDescriptor d;
    // push_back hands back the extended list, so the result has to be assigned.
    d.params = d.params.push_back(ParamDescriptor{"gain", "Gain", NumberSpec{-24, 24, 0, 2, unitDb}});
    EXPECT_NE(d, emptyDescriptor);
    EXPECT_EQ(std::get<NumberSpec>(d.params[0].spec).spare, 2);
}

} // namespace paramsTest

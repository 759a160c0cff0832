/*
 * Checks how typed values are read from JSON fields, how enumerations map to names, and how whole
 * documents are bounded in depth and shortened for messages. Most tests are tables: a JSON text
 * goes through one reader, and the printed result or the error text is compared with the expected
 * string, so acceptance and refusal share one column. The exact error texts are part of what is
 * checked, so rewording one means changing the tables too.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jsonTest
{
using nlohmann::json;
using qdx::core::getOptionalField;
using qdx::core::getRequiredField;

namespace
{

// The field "f" of {"f": <valueText>} read as T, printed as JSON, or the error text.
template <typename T> std::string readOutcome(const std::string& valueText)
{
    // Turns a success and a failure into the same kind of string. The value is converted back to
    // JSON before printing, so a uint8_t appears as the number 255 and not as a character.
    try
    {
        const json j = getRequiredField<T>(json::parse(R"({"f":)" + valueText + "}"), "f");
        return j.dump();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

struct Case
{
    const char* input;
    const char* outcome;
};

// T cannot be deduced from the cases, so callers name it. The input text is printed on failure to
// identify the row.
template <typename T> void expectOutcomes(const std::vector<Case>& cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(readOutcome<T>(c.input), c.outcome) << c.input;
}

const char* const outOfRange = "Number out of range";

} // namespace

TEST(JsonFieldReaders, NarrowIntegersTruncateFractionsAndRefuseWhatTheirTypeCannotHold)
{
    // The fraction is cut toward zero before the range is judged: 2147483647.9 becomes the largest
    // int32 and is accepted, while 2147483648.0 is one too large and is refused.
    expectOutcomes<std::int32_t>({
        {"7", "7"},
        {"2.9", "2"},
        {"-3.7", "-3"},
        {"2147483647.9", "2147483647"},
        {"-2147483648.9", "-2147483648"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"2147483648.0", outOfRange},
        {"-2147483649.0", outOfRange},
        {"1e300", outOfRange},
        // Whole numbers beyond 32 bits would wrap in a cast (4294967298 to 2).
        {"2147483648", outOfRange},
        {"-2147483649", outOfRange},
        {"4294967298", outOfRange},
        {"18446744073709551615", outOfRange},
        {"true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"false", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"null", "[json.exception.type_error.302] type must be number, but is null"},
        {R"("7")", "[json.exception.type_error.302] type must be number, but is string"},
    });
    // -0.5 is cut to 0 and fits, whereas -1 is refused both as a float and as an integer and does
    // not wrap to 4294967295.
    expectOutcomes<std::uint32_t>({
        {"-0.5", "0"},
        {"4294967295.5", "4294967295"},
        {"4294967295", "4294967295"},
        {"4294967296.0", outOfRange},
        {"4294967296", outOfRange},
        {"-1.0", outOfRange},
        {"-1", outOfRange},
        {"true", "[json.exception.type_error.302] type must be number, but is boolean"},
    });
    expectOutcomes<std::uint8_t>({
        {"255", "255"},
        {"256", outOfRange},
        {"-1", outOfRange},
    });
}

TEST(JsonFieldReaders, WideIntegersRefuseBooleansAndFloatsOutOfRange)
{
    // 2^63 has an exact double form but is one more than int64 can hold, so 9223372036854775808.0
    // is refused. Its negative, -2^63, is the smallest int64 and is accepted. A limit check
    // against the maximum converted to double would be off by one here, as that conversion rounds
    // up to 2^63.
    expectOutcomes<std::int64_t>({
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775808.0", "-9223372036854775808"},
        {"9223372036854775808.0", outOfRange},
        {"9223372036854775808", outOfRange},
        {"18446744073709551615", outOfRange},
        {"-9.3e18", outOfRange},
        {"12.75", "12"},
        {"true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"[]", "[json.exception.type_error.302] type must be number, but is array"},
    });
}

TEST(JsonFieldReaders, FloatsAndDoublesTakeNoBooleansAndNeitherOverflows)
{
    // JSON keeps floating-point numbers as doubles, so 50 prints as 50.0 and the largest uint64 as
    // the rounded 1.8446744073709552e+19. Values beyond the largest float are refused and do not
    // turn into infinity.
    expectOutcomes<float>({
        {"50", "50.0"},
        {"0.5", "0.5"},
        {"true", "[json.exception.type_error.302] type must be number, but is boolean"},
        {"18446744073709551615", "1.8446744073709552e+19"},
        {"3.4028234663852886e38", "3.4028234663852886e+38"}, // the largest float
        {"3.5e38", outOfRange},
        {"-1e39", outOfRange},
        {R"("0.5")", "[json.exception.type_error.302] type must be number, but is string"},
    });
    expectOutcomes<double>({
        {"1e300", "1e+300"},
        {"3", "3.0"},
        {"true", "[json.exception.type_error.302] type must be number, but is boolean"},
    });
}

TEST(JsonFieldReaders, FlagsTimesAndTextsTakeOnlyTheirOwnType)
{
    expectOutcomes<bool>({
        {"true", "true"},
        {"1", "[json.exception.type_error.302] type must be boolean, but is number"},
        {"null", "[json.exception.type_error.302] type must be boolean, but is null"},
    });
    // Both the T and the space form are read, and the output is uniform: a missing fraction is
    // written as .000 and the zone as Z.
    expectOutcomes<qdx::core::DateTime>({
        {R"("2024-02-29T23:59:58.123Z")", R"("2024-02-29T23:59:58.123Z")"},
        {R"("2024-02-29 23:59:58")", R"("2024-02-29T23:59:58.000Z")"},
        {R"("yesterday")", "DateTime parse failed"},
        {"0", "[json.exception.type_error.302] type must be string, but is number"},
    });
    expectOutcomes<std::string>({
        {R"("x")", R"("x")"},
        {"null", "[json.exception.type_error.302] type must be string, but is null"},
    });
    expectOutcomes<std::vector<std::string>>({
        {R"(["a","b"])", R"(["a","b"])"},
        {R"("a")", "[json.exception.type_error.302] type must be array, but is string"},
    });
}

TEST(JsonFieldReaders, AbsentAndNullMeanNothingOnlyForOptionalFields)
{
    const json j = json::parse(R"({"n":null,"v":3,"Absent":1})");
    EXPECT_EQ(getOptionalField<std::int32_t>(j, "n"), std::nullopt);
    EXPECT_EQ(getOptionalField<std::int32_t>(j, "absent"), std::nullopt); // keys match case-sensitively
    EXPECT_EQ(getOptionalField<std::int32_t>(j, "v"), 3);
    // Optional covers an absent key and null, nothing more. A present value of the wrong type
    // still throws.
    EXPECT_THROW(getOptionalField<std::string>(j, "v"), json::type_error);

    auto requiredError = [](const json& from, const char* key)
    {
        try
        {
            getRequiredField<std::int32_t>(from, key);
        }
        catch (const std::exception& e)
        {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(requiredError(j, "absent"), "Missing field: absent");
    // For a required field, null counts as present with the wrong type, so the error differs from
    // the one for a missing key.
    EXPECT_EQ(requiredError(j, "n"), "[json.exception.type_error.302] type must be number, but is null");
    // A value that is not an object has no keys at all.
    EXPECT_EQ(requiredError(json::array({1}), "v"), "Missing field: v");
    EXPECT_EQ(requiredError(json("v"), "v"), "Missing field: v");
    EXPECT_EQ(getOptionalField<std::int32_t>(json(5), "v"), std::nullopt);
}

TEST(JsonFieldReaders, EnumerationsMatchTheirNamesExactly)
{
    // The values start at 1, which leaves 0 and 3 free as values without a name for the checks at
    // the end.
    enum class Colour
    {
        Red = 1,
        Green = 2,
    };
    constexpr qdx::core::EnumNames<Colour, 2> names = {{Colour::Red, "Red"}, {Colour::Green, "Green"}};

    EXPECT_EQ(qdx::core::readEnum(json("Green"), names), Colour::Green);
    // Wrong case, a trailing space and values that are not strings all end in the same
    // runtime_error. The library's own type_error does not derive from runtime_error, so letting
    // it through would fail this check.
    for (const auto* text : {R"("green")", R"("Green ")", "2", "null", R"(["Green"])"})
        EXPECT_THROW(
            {
                try
                {
                    qdx::core::readEnum(json::parse(text), names);
                }
                catch (const std::runtime_error& e)
                {
                    EXPECT_STREQ(e.what(), "Invalid enum value");
                    throw;
                }
            },
            std::runtime_error)
            << text;

    json written;
    qdx::core::writeEnum(written, names, Colour::Red);
    EXPECT_EQ(written.dump(), R"("Red")");
    EXPECT_THROW(qdx::core::writeEnum(written, names, static_cast<Colour>(3)), std::runtime_error);
    // The plain lookup reports an unknown value with a null pointer, while writeEnum throws for
    // one. Callers of enumName have to test the result.
    EXPECT_EQ(qdx::core::enumName(names, static_cast<Colour>(0)), nullptr);
}

TEST(JsonDocuments, NestingBeyondTheBoundIsRefusedWhereverItLies)
{
    const auto outcome = [](const std::string& text)
    {
        try
        {
            // A success is cut to 20 characters, enough to recognise the start of a deep document.
            // Error texts are returned whole.
            return qdx::core::parseDocument(text, "Test document").dump().substr(0, 20);
        }
        catch (const std::exception& e)
        {
            return std::string(e.what());
        }
    };
    const auto arrays = [](std::size_t depth, const std::string& inner)
    { return std::string(depth, '[') + inner + std::string(depth, ']'); };
    const auto objects = [](std::size_t depth)
    {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    const std::string refused = "Test document nested more than 256 levels deep";
    struct Case
    {
        const char* name;
        std::string text;
        std::string outcome;
    };
    // The bound is tested on both sides: 256 levels pass and 257 are refused, and the number
    // inside the innermost array does not count as a level. The expected prefixes are 20
    // characters long, which is four repeats of the five characters {"a":.
    const Case cases[] = {
        {"256 arrays around a number", arrays(256, "1"), arrays(20, "").substr(0, 20)},
        {"256 objects", objects(256), std::string(R"({"a":{"a":{"a":{"a":)")},
        {"257 arrays", arrays(257, ""), refused},
        {"257 objects", objects(257), refused},
        {"80 000 arrays under a key", R"({"captureType":)" + arrays(80000, "") + "}", refused},
        {"80 000 objects", objects(80000), refused},
        {"300 arrays around a number", arrays(300, "1"), refused},
        {"shallow, then broken", "[1,", "[json.exception.parse_error.101]"},
    };
    // rfind with position 0 tests whether the outcome starts with the expected text. The parse
    // error needs this, as its message goes on after the identifier.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.text).rfind(c.outcome, 0), 0u) << c.name << ": " << outcome(c.text);
}

TEST(JsonDocuments, AnExcerptIsShortAndFlat)
{
    using qdx::core::excerpt;
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case
    {
        json value;
        std::string expected;
    };
    // Strings are limited to 40 bytes, with the dots placed after the closing quote. With 39 x in
    // front, the two-byte character would take bytes 40 and 41, so the cut falls before it.
    // Control characters come out escaped, and containers are described by their outer size alone,
    // however deep they are.
    const Case cases[] = {
        {json("Bass"), R"("Bass")"},
        {json(12.5), "12.5"},
        {json(nullptr), "null"},
        {json(true), "true"},
        {json(std::string(41, 'x')), "\"" + std::string(40, 'x') + "\"..."},
        // A two-byte character is not split at the limit.
        {json(std::string(39, 'x') + "\xc3\xa9" + "yz"), "\"" + std::string(39, 'x') + "\"..."},
        {json("line\nbreak\x1b[31m"), R"("line\nbreak\u001b[31m")"},
        {json::parse(deep), "an array of 1 value"},
        {json::array({1, 2, 3}), "an array of 3 values"},
        {json::object({{"a", json::parse(deep)}}), "an object of 1 member"},
        {json::object(), "an object of 0 members"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(excerpt(c.value), c.expected);
}

} // namespace jsonTest

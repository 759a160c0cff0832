/*
 * Converts capture parameters to JSON text and back, and checks which documents are accepted,
 * which errors come out and that nothing is lost on the way. Reading cases start from a minimal
 * valid document and change one thing, so an error can be traced to that change. Writing cases
 * start from a record, turn it into text and parse that text again, expecting an equal record.
 * Values that could not survive this trip, such as infinities or integers beyond 32 bits, must be
 * refused in both directions rather than altered.
 */
#include "services/captureManager/captureParameters.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace captureParametersTest
{
namespace
{
using nlohmann::json;

// A document with every required key, to be changed by each case.
json minimalDocument()
{
    // The four optional keys, inputScaleVolts, outputScaleVolts, lossMode and epochsMultiplier,
    // are left out, and an empty settings list is valid.
    return json::parse(R"({"schemaVersion":1,"type":"Amp","inputSignalVersion":"v0_4",
        "metadata":{"name":"n","description":"d","settings":[],"audioDeviceName":"a","appVersion":"1"}})");
}

// Returns the message of the exception that parsing threw, or an empty string if the text was
// read; the parsed record is dropped.
std::string errorOf(const std::string& text)
{
    try
    {
        parseCaptureParameters(text);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

CaptureParameters fullRecord()
{
    // Sets all four optionals so that tests can clear them one by one. 1.25 and 1.5 are exact in
    // binary, while 0.1f is not and so exercises rounding.
    CaptureParameters p;
    p.schemaVersion = 1;
    p.type = CaptureParameters::Type::AmpAndCab;
    p.inputSignalVersion = "v0_4";
    p.inputScaleVolts = 1.25f;
    p.outputScaleVolts = 0.1f;
    p.metadata = {"Plexi", "bright", {{"Drive", "5"}, {"Bass", "7"}}, "Scarlett 2i2", "2.3.1"};
    p.lossMode = "esr";
    p.epochsMultiplier = 1.5;
    return p;
}

} // namespace

TEST(CaptureParameters, DocumentsReadAsTheFormatDefines)
{
    struct Case
    {
        const char* name;
        json document;
        std::string error; // empty: reads
    };
    // Each case gets a fresh document, so one case's change cannot leak into the next.
    auto with = [](auto change)
    {
        json d = minimalDocument();
        change(d);
        return d;
    };
    // Cases 0, 2 and 3 are read again by index after the loop, so new cases belong at the end.
    // Null counts as absent for an optional key, unknown keys are ignored, and a higher schema
    // version is still read.
    const std::vector<Case> cases = {
        {"null optionals",
         with(
             [](json& d)
             {
                 d["lossMode"] = nullptr;
                 d["epochsMultiplier"] = nullptr;
                 d["inputScaleVolts"] = nullptr;
             }),
         ""},
        {"unknown keys", with([](json& d) { d["future"] = 3; }), ""},
        {"schema version 7", with([](json& d) { d["schemaVersion"] = 7; }), ""},
        {"duplicate settings",
         with(
             [](json& d) {
                 // Settings are a list of pairs and not a map, so a repeated name keeps both
                 // values in their order.
                 d["metadata"]["settings"] =
                     json::array({json::array({"Drive", "5"}), json::array({"Drive", "7"})});
             }),
         ""},
        {"short pair",
         with([](json& d) { d["metadata"]["settings"] = json::array({json::array({"Gain"})}); }),
         "Invalid pair size"},
        {"long pair",
         with(
             [](json& d) {
                 d["metadata"]["settings"] = json::array({json::array({"a", "b", "c"})});
             }),
         "Invalid pair size"},
        {"no appVersion", with([](json& d) { d["metadata"].erase("appVersion"); }),
         "Missing field: appVersion"},
        {"no inputSignalVersion", with([](json& d) { d.erase("inputSignalVersion"); }),
         "Missing field: inputSignalVersion"},
        {"no metadata", with([](json& d) { d.erase("metadata"); }), "Missing field: metadata"},
        {"lower-case type", with([](json& d) { d["type"] = "amp"; }), "Invalid enum value"},
        {"numeric type", with([](json& d) { d["type"] = 1; }), "Invalid enum value"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.document.dump()), c.error);
    }

    const auto read = parseCaptureParameters(cases[0].document.dump());
    // The three keys that were null must come out as unset optionals, not as zero or empty text.
    EXPECT_FALSE(read.lossMode || read.epochsMultiplier || read.inputScaleVolts);
    EXPECT_EQ(parseCaptureParameters(cases[2].document.dump()).schemaVersion, 7);
    const std::vector<std::pair<std::string, std::string>> both{{"Drive", "5"}, {"Drive", "7"}};
    EXPECT_EQ(parseCaptureParameters(cases[3].document.dump()).metadata.settings, both);
}

TEST(CaptureParameters, WrongTypesAndBadTextFailAndTheTryFormSwallowsEveryFailure)
{
    json objectPair = minimalDocument();
    // This entry has two members, as many as a valid pair, but it is an object and not an array,
    // so counting alone would let it through.
    objectPair["metadata"]["settings"] = json::array({{{"a", 1}, {"b", 2}}});
    json settingsObject = minimalDocument();
    settingsObject["metadata"]["settings"] = json::object();
    json flagScale = minimalDocument();
    // A boolean must not be taken as the number 1.
    flagScale["inputScaleVolts"] = true;
    json textVersion = minimalDocument();
    textVersion["schemaVersion"] = "1";
    for (const auto& text : {objectPair.dump(), settingsObject.dump(), flagScale.dump(), textVersion.dump(),
                             std::string("{"), std::string(""), std::string("{}"), std::string("[]")})
    {
        SCOPED_TRACE(text);
        // Only the base exception type is required, because the failure may come from the JSON
        // library or from the record's own checks.
        EXPECT_THROW(parseCaptureParameters(text), std::exception);
        EXPECT_FALSE(tryParseCaptureParameters(text).has_value());
    }
    // Guards against a try form that returns nothing for every input.
    EXPECT_TRUE(tryParseCaptureParameters(minimalDocument().dump()).has_value());
}

TEST(CaptureParameters, ARecordWithoutOptionalsWritesExactlyFourKeysInByteOrder)
{
    // Unset optionals leave no key behind, and keys are sorted at both levels: inputSignalVersion,
    // metadata, schemaVersion, type. The exact text is fixed here, so a new key that is always
    // written or a changed default shows up at once.
    EXPECT_EQ(captureParametersToText(CaptureParameters{}),
              R"({"inputSignalVersion":"","metadata":{"appVersion":"","audioDeviceName":"","description":"",)"
              R"("name":"","settings":[]},"schemaVersion":1,"type":"Other"})");
}

TEST(CaptureParameters, EveryCombinationOfOptionalsReadsBackEqual)
{
    // Each of the four bits keeps one optional when set. Mask 5, binary 0101, keeps
    // inputScaleVolts and lossMode and clears outputScaleVolts and epochsMultiplier.
    for (int mask = 0; mask < 16; ++mask)
    {
        CaptureParameters p = fullRecord();
        if (!(mask & 1))
            p.inputScaleVolts.reset();
        if (!(mask & 2))
            p.outputScaleVolts.reset();
        if (!(mask & 4))
            p.lossMode.reset();
        if (!(mask & 8))
            p.epochsMultiplier.reset();
        const std::string text = captureParametersToText(p);
        SCOPED_TRACE(text);
        EXPECT_EQ(parseCaptureParameters(text), p);
        // None of the record's own strings contain this word, so finding it would mean that an
        // unset optional was written as null.
        EXPECT_EQ(text.find("null"), std::string::npos);
        // Writing what was read gives the same text again, so repeated saving does not change a
        // document.
        EXPECT_EQ(captureParametersToText(parseCaptureParameters(text)), text);
    }
}

TEST(CaptureParameters, TextIsWrittenAsUtf8AndScalesWithTheFloatsRounding)
{
    CaptureParameters p;
    p.metadata.name = "Überdrive – 東京";
    p.outputScaleVolts = 0.1f;
    const std::string text = captureParametersToText(p);
    EXPECT_NE(text.find("\"name\":\"Überdrive – 東京\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    // The float nearest to 0.1 is slightly larger, and widening it to double exposes those digits.
    // They are kept, since narrowing them again gives exactly the same float.
    EXPECT_NE(text.find("\"outputScaleVolts\":0.10000000149011612"), std::string::npos) << text;
    EXPECT_EQ(parseCaptureParameters(text), p);
}

TEST(CaptureParameters, SeededRandomRecordsReadBackEqual)
{
    // The fixed seed makes a failing record appear again on the next run.
    std::mt19937 random(20261217);
    auto word = [&]
    {
        // Mixes characters that JSON must escape, its structural signs, and UTF-8 sequences of
        // two, three and four bytes.
        static const std::vector<std::string> pieces{"a",  "Z", "0",  " ", "\"", "\\", "/", "\n",
                                                     "\t", "é", "東", "🎸", "{",  "]",  ":", ","};
        std::string text;
        // Zero to seven pieces, so empty strings occur as well.
        for (int n = static_cast<int>(random() % 8); n > 0; --n)
            text += pieces[random() % pieces.size()];
        return text;
    };
    auto someFloat = [&]
    {
        // Any finite float, from tiny to huge, either sign.
        float f;
        do
        {
            // Random bits cover the exponents evenly, which a uniform range of values would not.
            // Patterns that mean infinity or NaN are drawn again by the loop, as the writer
            // refuses them.
            const std::uint32_t bits = static_cast<std::uint32_t>(random());
            std::memcpy(&f, &bits, sizeof f);
        } while (!std::isfinite(f));
        return f;
    };
    for (int i = 0; i < 1000; ++i)
    {
        CaptureParameters p;
        // The cast turns 32 unsigned bits into the whole signed range, negatives included.
        p.schemaVersion = static_cast<std::int32_t>(random());
        // The type's values are 0 to 3; the next test uses 4 as an invalid one.
        p.type = static_cast<CaptureParameters::Type>(random() % 4);
        p.inputSignalVersion = word();
        if (random() % 2)
            p.inputScaleVolts = someFloat();
        if (random() % 2)
            p.outputScaleVolts = someFloat();
        p.metadata = {word(), word(), {}, word(), word()};
        for (int n = static_cast<int>(random() % 4); n > 0; --n)
            p.metadata.settings.emplace_back(word(), word());
        if (random() % 2)
            p.lossMode = word();
        // Dividing by 7 fills the digits of the double, and the power of two, from -100 to 99,
        // spreads the size, so a writer that shortened numbers would be caught.
        if (random() % 2)
            p.epochsMultiplier =
                std::ldexp(static_cast<double>(random()) / 7.0, static_cast<int>(random() % 200) - 100);
        const std::string text = captureParametersToText(p);
        ASSERT_EQ(parseCaptureParameters(text), p) << text;
    }
}

TEST(CaptureParameters, NumbersThatCannotRoundTripAreRefused)
{
    // JSON has no spelling for NaN or infinity, and the library writes them as null. That would
    // read back as an unset optional, so the writer must throw instead.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Written
    {
        CaptureParameters record;
        std::string error;
    };
    CaptureParameters badIn, badOut, badEpochs, badType;
    badIn.inputScaleVolts = nan;
    badOut.outputScaleVolts = -inf;
    badEpochs.epochsMultiplier = std::numeric_limits<double>::infinity();
    badType.type = static_cast<CaptureParameters::Type>(4);
    for (const auto& [record, error] :
         std::vector<Written>{{badIn, "Invalid number in field: inputScaleVolts"},
                              {badOut, "Invalid number in field: outputScaleVolts"},
                              {badEpochs, "Invalid number in field: epochsMultiplier"},
                              {badType, "Invalid enum value"}})
    {
        try
        {
            captureParametersToText(record);
            // Reached only if the writer accepted the record; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no failure for " << error;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }

    // Read: each value replaces the minimal document's own.
    const std::vector<std::pair<std::string, std::string>> readCases = {
        {"inputScaleVolts", "1e39"},     {"outputScaleVolts", "-3.5e38"},  {"schemaVersion", "4294967298"},
        {"schemaVersion", "2147483648"}, {"schemaVersion", "-2147483649"}, {"schemaVersion", "7.5"},
        {"schemaVersion", "1e10"},
    };
    // A float ends near 3.4e38, so 1e39 and -3.5e38 do not fit. 4294967298 is 2^32 + 2 and would
    // become 2 if cut to 32 bits; 2147483648 and -2147483649 lie one step outside the limits; 7.5
    // is not whole.
    for (const auto& [key, number] : readCases)
    {
        // Written by hand: the JSON library would not write most of these.
        json probe = minimalDocument();
        // The zero gives the text a known spot to replace: "schemaVersion":0 becomes
        // "schemaVersion":4294967298. Setting it also adds the optional keys, which the minimal
        // document lacks, so the search finds a match for each case.
        probe[key] = 0;
        std::string text = probe.dump();
        const std::string placeholder = "\"" + key + "\":0";
        text.replace(text.find(placeholder), placeholder.size(), "\"" + key + "\":" + number);
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf(text), "Number out of range");
    }

    // The parser refuses 1e999 itself; a value built in code can still hold infinity.
    json infinite = minimalDocument();
    infinite["epochsMultiplier"] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(
        {
            try
            {
                // Converts the value directly, without going through text, so the range check in
                // the conversion itself is what must catch it.
                infinite.get<CaptureParameters>();
            }
            catch (const std::runtime_error& e)
            {
                // The message is checked here, and the rethrow lets the outer macro see the type.
                // The JSON library's own exceptions do not derive from runtime_error, so one of
                // those would fail the test.
                EXPECT_STREQ(e.what(), "Number out of range");
                throw;
            }
        },
        std::runtime_error);

    // The limits themselves still read.
    json edges = minimalDocument();
    edges["schemaVersion"] = -2147483648LL;
    // Every float is exact as a double, so the largest one must pass the range check and come back
    // unchanged.
    edges["inputScaleVolts"] = static_cast<double>(std::numeric_limits<float>::max());
    const auto read = parseCaptureParameters(edges.dump());
    EXPECT_EQ(read.schemaVersion, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(read.inputScaleVolts, std::numeric_limits<float>::max());
    // A number written with a fraction part is accepted for an integer field if it is whole: 7.0
    // reads as 7, while 7.5 was refused above.
    EXPECT_EQ(parseCaptureParameters(R"({"schemaVersion":7.0,"type":"Other","inputSignalVersion":"",)"
                                     R"("metadata":{"name":"","description":"","settings":[],)"
                                     R"("audioDeviceName":"","appVersion":""}})")
                  .schemaVersion,
              7);
}

} // namespace captureParametersTest

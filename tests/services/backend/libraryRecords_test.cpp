/*
 * Checks how library items, item revisions and user library roots are converted to JSON and back,
 * down to the exact text and the error messages. The helpers build one fully filled sample of an
 * item and of a revision, and many tests change a single field of a fresh copy, so a failure
 * points to that field. Writing goes through the implicit conversion to json and reading through
 * get, while readError and writeError turn a thrown exception into text that can be compared.
 * Cases sit in tables whose rows carry a label or a key for the failure trace. The constants at
 * the top are shared by the samples and the expected texts, so changing one changes both sides of
 * a comparison.
 */
#include "services/backend/libraryRecords.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace libraryRecordsTest
{
using nlohmann::json;
using qdx::core::parseUUID;

namespace
{

// The ids are in lower case because the exact-text tests paste them into the expected JSON as they
// stand. itemId and revisionId differ only in their last group.
const std::string itemId = "0190a5b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b";
const std::string userA = "11111111-2222-4333-8444-555555555555";
const std::string userB = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string revisionId = "0190a5b2-1c3d-7e4f-8a9b-ffffffffffff";
const std::string hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 2024-02-29T23:59:58.123Z and 2024-03-01T00:00:00.000Z: a leap day and milliseconds.
constexpr qdx::core::DateTime created{1709251198123};
// Falls 1877 ms after created, on a whole second, so the expected text also shows that the
// milliseconds are written as ".000" and not dropped.
constexpr qdx::core::DateTime updated{1709251200000};

// The two users differ, and so do the two times, so a conversion that mixed up createdBy with
// updatedBy or createdAt with updatedAt would show in the comparison.
LibraryItem sampleItem()
{
    LibraryItem item;
    item.id = parseUUID(itemId);
    item.versionCounter = 4000000000u; // above the signed 32-bit range
    item.createdBy = parseUUID(userA);
    item.updatedBy = parseUUID(userB);
    item.createdAt = created;
    item.updatedAt = updated;
    item.type = LibraryItem::Type::NAMModel;
    item.hidden = true;
    return item;
}

// Fills metadata and references as well, because the tests further down remove or damage single
// parts of them. The malformed cases that set j["metadata"]["tags"] or a default param rely on
// metadata being an object here.
LibraryItemRevision sampleRevision()
{
    LibraryItemRevision revision;
    revision.id = parseUUID(revisionId);
    revision.versionCounter = 3;
    revision.createdBy = parseUUID(userA);
    revision.updatedBy = parseUUID(userA);
    revision.createdAt = created;
    revision.updatedAt = updated;
    revision.item = parseUUID(itemId);
    // The escapes are the UTF-8 bytes of an accented letter, so text outside ASCII takes part in
    // the round trip. A hex escape runs on as long as hex digits follow; the plain t ends the
    // first pair.
    revision.name = "Crunch \xc3\xa9t\xc3\xa9";
    // Negative on purpose: this field is signed, unlike versionCounter, for which -1 is refused.
    revision.dataSchemaVersion = -2;
    revision.dataHash = hash;
    revision.published = true;
    revision.metadata =
        LibraryItemRevision::Metadata{"warm", std::vector<std::string>{"british", "crunch"},
                                      std::map<std::string, double>{{"gain", 6.5}, {"bass", 3.0}}};
    revision.references = {parseUUID(userA), parseUUID(userB)};
    return revision;
}

// The JSON text expected for sampleItem, written by hand so that it doesn't depend on the writer.
// It must match dump() byte for byte: keys in alphabetical order, as the library's default object
// type sorts them, and no spaces. The quotes around each id belong to the raw strings on either
// side of it.
std::string itemText()
{
    return R"({"createdAt":"2024-02-29T23:59:58.123Z","createdBy":")" + userA + R"(","hidden":true,"id":")" +
           itemId + R"(","type":"NAMModel","updatedAt":"2024-03-01T00:00:00.000Z","updatedBy":")" + userB +
           R"(","versionCounter":4000000000})";
}

json itemJson()
{
    return json::parse(itemText());
}

// Unlike itemJson, this starts from what the writer produces, so a broken writer also makes the
// revision reading tests fail.
json revisionJson()
{
    json j = sampleRevision();
    return j;
}

// Returns the message of the exception that reading j as T throws, or "accepted" if it throws
// none. No expected message ends in that word, so an unexpected success fails the comparison and
// shows up in its output.
template <typename T> std::string readError(const json& j)
{
    try
    {
        (void)j.get<T>();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "accepted";
}

// The counterpart of readError for writing.
template <typename T> std::string writeError(const T& value)
{
    try
    {
        // The conversion alone has to throw. Nothing is dumped here, so a value that only failed
        // later, as text, would count as accepted.
        json j = value;
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "accepted";
}

// The size test must come first: with a tail longer than the text, the unsigned subtraction would
// wrap round and compare would throw. "accepted" has 8 characters and "Invalid enum value" 18, so
// that pair stops at the size test and gives false.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(LibraryRecords, ItemWritesItsExactTextAndReadsItBack)
{
    const json written = sampleItem();
    EXPECT_EQ(written.dump(), itemText());
    EXPECT_EQ(json::parse(itemText()).get<LibraryItem>(), sampleItem());
    // The text alone can't show this, as a signed 64-bit number would print the same digits.
    // Squeezed through a signed 32-bit integer, 4000000000 would become -294967296.
    EXPECT_TRUE(written["versionCounter"].is_number_unsigned());
}

TEST(LibraryRecords, RecordsRoundTrip)
{
    using Metadata = LibraryItemRevision::Metadata;
    // Each variant leaves out or empties a different part. Metadata with all three members unset
    // is not among them, because it is written as null and reads back as no metadata, which would
    // not compare equal.
    std::vector<std::pair<std::string, LibraryItemRevision>> revisions;
    revisions.emplace_back("full", sampleRevision());
    auto bare = sampleRevision();
    bare.metadata.reset();
    bare.references.clear();
    revisions.emplace_back("no metadata, no references", bare);
    auto tagsOnly = sampleRevision();
    // An empty list is a value of its own and must not come back as an unset one. The same holds
    // for the empty map and the empty description below.
    tagsOnly.metadata = Metadata{std::nullopt, std::vector<std::string>{}, std::nullopt};
    revisions.emplace_back("empty tag list", tagsOnly);
    auto paramsOnly = sampleRevision();
    paramsOnly.metadata = Metadata{std::nullopt, std::nullopt, std::map<std::string, double>{}};
    revisions.emplace_back("empty default params", paramsOnly);
    auto descriptionOnly = sampleRevision();
    descriptionOnly.metadata = Metadata{"", std::nullopt, std::nullopt};
    revisions.emplace_back("empty description", descriptionOnly);

    for (const auto& [label, revision] : revisions)
    {
        SCOPED_TRACE(label);
        const json written = revision;
        // Goes through text and not just the json object in memory, so number formatting, escaping
        // and parsing are covered too.
        EXPECT_EQ(json::parse(written.dump()).get<LibraryItemRevision>(), revision);
    }

    // The valid type codes run from 1 to 9. A code without a name in the table would throw while
    // being written and so fail the test; 0 and 10 are checked as refused in the last test.
    for (int code = 1; code <= 9; ++code)
    {
        auto item = sampleItem();
        item.type = static_cast<LibraryItem::Type>(code);
        const json written = item;
        EXPECT_EQ(json::parse(written.dump()).get<LibraryItem>(), item) << code;
    }

    const UserLibraryRoot withRoot{parseUUID(userA), 7, parseUUID(revisionId)};
    const UserLibraryRoot withoutRoot{parseUUID(userB), 0, std::nullopt};
    for (const auto& root : {withRoot, withoutRoot})
        EXPECT_EQ(json::parse(json(root).dump()).get<UserLibraryRoot>(), root);
    // An unset rootItemRevision leaves its key out altogether, as the second text shows; it is not
    // written as null.
    EXPECT_EQ(json(withRoot).dump(),
              R"({"id":")" + userA + R"(","rootItemRevision":")" + revisionId + R"(","versionCounter":7})");
    EXPECT_EQ(json(withoutRoot).dump(), R"({"id":")" + userB + R"(","versionCounter":0})");
}

TEST(LibraryRecords, EmptyOptionalsAreLeftOutAndEmptyMetadataIsNull)
{
    using Metadata = LibraryItemRevision::Metadata;

    auto revision = sampleRevision();
    revision.metadata.reset();
    revision.references.clear();
    json written = revision;
    EXPECT_FALSE(written.contains("metadata"));
    // An empty reference list still gets its key, since the reader treats a missing "references"
    // as an error.
    EXPECT_EQ(written["references"], json::array());

    // Metadata holding nothing is written as null, so it reads back as none.
    revision.metadata = Metadata{};
    written = revision;
    // Has to be an ASSERT before the next line: on a json that isn't const, operator[] adds a
    // missing key with a null value, so the null check would pass even if nothing had been
    // written.
    ASSERT_TRUE(written.contains("metadata"));
    EXPECT_TRUE(written["metadata"].is_null());
    EXPECT_EQ(written.get<LibraryItemRevision>().metadata, std::nullopt);
    EXPECT_TRUE(json(std::optional<Metadata>{}).is_null());

    EXPECT_EQ(json(Metadata{std::nullopt, std::vector<std::string>{"a"}, std::nullopt}).dump(),
              R"({"tags":["a"]})");
    // The params are given as b, a and come out as a, b, because std::map orders them by key.
    // Whole doubles keep their ".0".
    EXPECT_EQ(json(Metadata{"d", std::nullopt, std::map<std::string, double>{{"b", 2.0}, {"a", 1.5}}}).dump(),
              R"({"defaultParams":{"a":1.5,"b":2.0},"description":"d"})");
}

TEST(LibraryRecords, ReadingMetadataFollowsTheAbsentAndNullRules)
{
    using Metadata = LibraryItemRevision::Metadata;
    const Metadata empty{};
    // Missing and null both mean no metadata, while "{}" and an object of nulls mean metadata that
    // is present with nothing set. The large number is 2^64 - 1, which a double can't hold
    // exactly; the expected literal rounds to the same double, so the two compare equal.
    const struct
    {
        const char* metadata; // nullptr: no "metadata" key
        std::optional<Metadata> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {"null", std::nullopt},
        {"{}", empty},
        {R"({"description":null,"tags":null,"defaultParams":null})", empty},
        {R"({"tags":[]})", Metadata{std::nullopt, std::vector<std::string>{}, std::nullopt}},
        {R"({"description":"x","future":{"a":1}})", Metadata{"x", std::nullopt, std::nullopt}},
        {R"({"defaultParams":{"gain":3,"mix":-0.25,"big":18446744073709551615}})",
         Metadata{
             std::nullopt, std::nullopt,
             std::map<std::string, double>{{"gain", 3.0}, {"mix", -0.25}, {"big", 18446744073709551615.0}}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.metadata ? c.metadata : "absent");
        json j = revisionJson();
        // Removes the sample's own metadata first, so that the nullptr case really runs without
        // the key.
        j.erase("metadata");
        if (c.metadata)
            j["metadata"] = json::parse(c.metadata);
        EXPECT_EQ(j.get<LibraryItemRevision>().metadata, c.expected);
    }

    // Whole numbers come back as floating numbers.
    const auto metadata = json::parse(R"({"defaultParams":{"gain":3}})").get<Metadata>();
    EXPECT_EQ(json(metadata).dump(), R"({"defaultParams":{"gain":3.0}})");
    // The requested type decides what null means: read as Metadata it gives an empty one, read as
    // an optional it gives none. "{}" gives an empty Metadata inside the optional.
    EXPECT_EQ(json::parse("null").get<Metadata>(), empty);
    EXPECT_EQ(json::parse("null").get<std::optional<Metadata>>(), std::nullopt);
    EXPECT_EQ(json::parse("{}").get<std::optional<Metadata>>(), empty);
}

TEST(LibraryRecords, LenientValuesReadAsTheLibraryCastsThem)
{
    // Fractions are cut towards zero, so 2.9 gives 2 and -3.7 gives -3, not -4. Text that is no id
    // gives an unset UUID instead of an error, and upper-case hex digits read as the same id.
    const struct
    {
        const char* key;
        json value;
        std::function<bool(const LibraryItemRevision&)> check;
    } cases[] = {
        {"versionCounter", 2.9, [](const auto& r) { return r.versionCounter == 2u; }},
        {"dataSchemaVersion", -3.7, [](const auto& r) { return r.dataSchemaVersion == -3; }},
        {"id", "not-an-id", [](const auto& r) { return !r.id.isSet(); }},
        {"item", "0190A5B2-1C3D-7E4F-8A9B-0C1D2E3F4A5B",
         [](const auto& r) { return r.item == parseUUID(itemId); }},
        {"references", json::array({"junk", revisionId}),
         [](const auto& r) {
             // The unreadable entry keeps its place as an unset UUID, so the list still has two
             // elements and the good id stays second.
             return r.references == std::vector{qdx::core::UUID{}, parseUUID(revisionId)};
         }},
        {"createdAt", "2024-02-29T23:59:58.123Z", [](const auto& r) { return r.createdAt == created; }},
        {"unknownKey", json::object({{"x", 1}}), [](const auto& r) { return r == sampleRevision(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        json j = revisionJson();
        // Replaces a known key or adds a new one. The unknownKey row expects the record to equal
        // the untouched sample, so extra keys are ignored.
        j[c.key] = c.value;
        EXPECT_TRUE(c.check(j.get<LibraryItemRevision>()));
    }

    // A number is whole or truncated, never wrapped, and a flag is no number.
    const struct
    {
        // These messages are compared in full, including the tag the library puts before its type
        // errors.
        const char* key;
        json value;
        const char* error;
    } refused[] = {
        {"versionCounter", true, "[json.exception.type_error.302] type must be number, but is boolean"},
        {"versionCounter", -1, "Number out of range"},
        {"dataSchemaVersion", false, "[json.exception.type_error.302] type must be number, but is boolean"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        json j = revisionJson();
        j[c.key] = c.value;
        try
        {
            (void)j.get<LibraryItemRevision>();
            // Reached only if get returned without throwing; without it, a value that was wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << "read without error";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    json root = json::parse(R"({"id":")" + userA + R"(","versionCounter":1,"rootItemRevision":"garbage"})");
    // Unreadable text still counts as a root being present, with an unset UUID in it. Only the
    // null below, or a missing key, gives no root.
    EXPECT_EQ(root.get<UserLibraryRoot>().rootItemRevision, qdx::core::UUID{});
    root["rootItemRevision"] = nullptr;
    EXPECT_EQ(root.get<UserLibraryRoot>().rootItemRevision, std::nullopt);
}

TEST(LibraryRecords, MalformedRecordsFailWithTheirError)
{
    // What to change in a valid record, and the end of the expected message
    // (the JSON library prefixes its type errors with its own tag).
    const struct
    {
        // With both id and hidden gone the message names id, so fields are checked in a fixed
        // order and the first one missing is reported. An array or null in place of the record
        // ends in the same missing id error and not in a type error. A type is accepted by its
        // exact name only: the number 3 is refused although it is a valid code.
        const char* label;
        std::function<void(json&)> change;
        const char* error;
    } itemCases[] = {
        {"no hidden", [](json& j) { j.erase("hidden"); }, "Missing field: hidden"},
        {"no id, no hidden",
         [](json& j)
         {
             j.erase("id");
             j.erase("hidden");
         },
         "Missing field: id"},
        {"key case matters",
         [](json& j)
         {
             j["Hidden"] = j["hidden"];
             j.erase("hidden");
         },
         "Missing field: hidden"},
        {"lower-case type", [](json& j) { j["type"] = "preset"; }, "Invalid enum value"},
        {"type as a number", [](json& j) { j["type"] = 3; }, "Invalid enum value"},
        {"null type", [](json& j) { j["type"] = nullptr; }, "Invalid enum value"},
        {"null hidden", [](json& j) { j["hidden"] = nullptr; }, "type must be boolean, but is null"},
        {"hidden as a number", [](json& j) { j["hidden"] = 1; }, "type must be boolean, but is number"},
        {"createdAt not a date", [](json& j) { j["createdAt"] = "yesterday"; }, "DateTime parse failed"},
        {"null createdAt", [](json& j) { j["createdAt"] = nullptr; }, "type must be string, but is null"},
        {"id as a number", [](json& j) { j["id"] = 5; }, "type must be string, but is number"},
        {"versionCounter as text", [](json& j) { j["versionCounter"] = "1"; },
         "type must be number, but is string"},
        {"versionCounter far too large", [](json& j) { j["versionCounter"] = 1e300; }, "Number out of range"},
        {"versionCounter negative fraction", [](json& j) { j["versionCounter"] = -1.5; },
         "Number out of range"},
        {"an array",
         [](json& j) {
             j = json::array({1, 2});
         },
         "Missing field: id"},
        {"null", [](json& j) { j = nullptr; }, "Missing field: id"},
    };
    for (const auto& c : itemCases)
    {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case, because change edits it in place and may even replace the
        // whole value.
        json j = itemJson();
        c.change(j);
        const auto error = readError<LibraryItem>(j);
        EXPECT_TRUE(endsWith(error, c.error)) << error;
    }

    const struct
    {
        // Only null or a missing key stands for no metadata; false, a number, text or an array is
        // a type error. The 3e9 case lies above 2147483647, the largest signed 32-bit value, and
        // is refused, not wrapped. Errors from deep inside metadata come out of the read of the
        // whole revision.
        const char* label;
        std::function<void(json&)> change;
        const char* error;
    } revisionCases[] = {
        {"no references", [](json& j) { j.erase("references"); }, "Missing field: references"},
        {"references not an array", [](json& j) { j["references"] = revisionId; },
         "type must be array, but is string"},
        {"no item", [](json& j) { j.erase("item"); }, "Missing field: item"},
        {"null name", [](json& j) { j["name"] = nullptr; }, "type must be string, but is null"},
        {"tags as text", [](json& j) { j["metadata"]["tags"] = "rock"; },
         "type must be array, but is string"},
        {"a tag as a number",
         [](json& j) {
             j["metadata"]["tags"] = json::array({"a", 1});
         },
         "type must be string, but is number"},
        {"default param as text", [](json& j) { j["metadata"]["defaultParams"]["gain"] = "6"; },
         "type must be number, but is string"},
        {"default param as a flag", [](json& j) { j["metadata"]["defaultParams"]["gain"] = true; },
         "type must be number, but is boolean"},
        {"default params as an array", [](json& j) { j["metadata"]["defaultParams"] = json::array({1.0}); },
         "type must be object, but is array"},
        {"description as a number", [](json& j) { j["metadata"]["description"] = 1; },
         "type must be string, but is number"},
        {"dataSchemaVersion out of range", [](json& j) { j["dataSchemaVersion"] = 3e9; },
         "Number out of range"},
        {"metadata as a number", [](json& j) { j["metadata"] = 17; }, "type must be object, but is number"},
        {"metadata as text", [](json& j) { j["metadata"] = "warm"; }, "type must be object, but is string"},
        {"metadata as an array", [](json& j) { j["metadata"] = json::array({json::object()}); },
         "type must be object, but is array"},
        {"metadata as a flag", [](json& j) { j["metadata"] = false; }, "type must be object, but is boolean"},
    };
    for (const auto& c : revisionCases)
    {
        SCOPED_TRACE(c.label);
        json j = revisionJson();
        c.change(j);
        const auto error = readError<LibraryItemRevision>(j);
        EXPECT_TRUE(endsWith(error, c.error)) << error;
    }

    const auto rootError = readError<UserLibraryRoot>(json::parse(R"({"id":")" + userA + R"("})"));
    // Can be compared in full, as this message carries no library tag.
    EXPECT_EQ(rootError, "Missing field: versionCounter");
}

TEST(LibraryRecords, AFailedReadLeavesTheTargetAsItWas)
{
    auto target = sampleRevision();
    json j = revisionJson();
    j["name"] = "changed";
    j.erase("references"); // the last field: everything before it was read
    // Calls from_json directly on an existing object, since get would fill a new one and could not
    // show a half-changed target. Had name been assigned before the missing references was
    // noticed, target would now hold "changed".
    EXPECT_THROW(from_json(j, target), std::runtime_error);
    EXPECT_EQ(target, sampleRevision());
}

// JSON has no form for NaN or infinity; the library would write null, which
// fails every later read. Such metadata is refused when written, and so is
// every record that holds it; finite extremes are written and read back.
TEST(LibraryRecords, DefaultParamsThatAreNotFiniteAreNotWritten)
{
    using Metadata = LibraryItemRevision::Metadata;
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()})
    {
        SCOPED_TRACE(value);
        // The finite "a" comes before "gain" in the map, so the check has to go beyond the first
        // entry. The same metadata is then tried alone, in an optional and inside a revision, and
        // each must give the same error.
        const Metadata metadata{"d", std::nullopt, std::map<std::string, double>{{"a", 1.0}, {"gain", value}}};
        EXPECT_EQ(writeError(metadata), "Number out of range");
        EXPECT_EQ(writeError(std::optional<Metadata>(metadata)), "Number out of range");
        auto revision = sampleRevision();
        revision.metadata = metadata;
        EXPECT_EQ(writeError(revision), "Number out of range");
    }

    // The largest doubles of both signs, the smallest positive one and negative zero are all
    // finite, so they must be accepted and compare equal after a trip through text.
    for (const double value : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::denorm_min(), -0.0})
    {
        SCOPED_TRACE(value);
        auto revision = sampleRevision();
        revision.metadata = Metadata{std::nullopt, std::nullopt, std::map<std::string, double>{{"gain", value}}};
        EXPECT_EQ(json::parse(json(revision).dump()).get<LibraryItemRevision>(), revision);
    }
}

TEST(LibraryRecords, TypesOutsideTheTableAreNotWritten)
{
    auto item = sampleItem();
    // The neighbours of the valid range 1 to 9, and a negative code. The writer must throw for
    // them and not put out a name that belongs to another type.
    for (const int code : {0, 10, -1})
    {
        item.type = static_cast<LibraryItem::Type>(code);
        EXPECT_EQ(writeError(item), "Invalid enum value") << code;
    }
    EXPECT_EQ(json::parse(R"("NAMModel")").get<LibraryItem::Type>(), LibraryItem::Type::NAMModel);
    // Ties one name to its number. The round trips can't do that, as they would still pass if
    // names and codes were paired differently in both directions.
    EXPECT_EQ(static_cast<int>(json::parse(R"("NAMModel")").get<LibraryItem::Type>()), 9);
}

} // namespace libraryRecordsTest

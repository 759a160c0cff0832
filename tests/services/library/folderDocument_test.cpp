#include "services/library/folderDocument.h"

#include "core/json.h"

#include "support/errorText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace folderDocumentTest
{
using nlohmann::json;
using qdx::core::DateTime;
using qdx::core::UUID;
using qdx::core::uuidLiteral;

namespace
{
constexpr UUID revX = uuidLiteral("0190a1b2-0000-7000-8000-00000000000a");
constexpr UUID revY = uuidLiteral("0190a1b2-0000-7000-8000-00000000000b");
const std::string replica = "0190a1b2-0000-7000-8000-000000000001@install:0badf00d";
constexpr std::int64_t creationMs = 1'767'225'600'000; // 2026-01-01T00:00:00Z

// One replica creates a folder named Amps holding X and Y, then protects the
// first entry and names it the system folder "amps".
FolderData ampsFolder()
{
    const RegisterClock clock = [] { return DateTime{creationMs}; };
    FolderData folder = newFolderData("Amps", {revX, revY}, replica, clock);
    DotGenerator generator{folder.dotContext, replica};
    setEntryProperties(folder, generator, {0, 2}, true, "amps", clock);
    folder.dotContext = generator.context;
    return folder;
}

const std::string ampsText =
    R"({"description":null,"dotContext":{"dense":{"counters":[7],)"
    R"("replicas":["0190a1b2-0000-7000-8000-000000000001@install:0badf00d"]},"sparse":[]},)"
    R"("entries":[[[0,2],[[0,2]],"0190a1b2-0000-7000-8000-00000000000a"],)"
    R"([[0,3],[[0,3]],"0190a1b2-0000-7000-8000-00000000000b"]],)"
    R"("entryMap":{"keys":[[[0,7],[0,2]]],"kvMap":[[[0,2],{)"
    R"("isProtected":{"dot":[0,4],"time":"2026-01-01T00:00:00.000Z","value":true},)"
    R"("systemName":{"dot":[0,5],"time":"2026-01-01T00:00:00.000Z","value":"amps"}}]]},)"
    R"("name":{"dot":[0,1],"time":"2026-01-01T00:00:00.000Z","value":"Amps"},"schemaVersion":2,"tags":[]})";

// The Amps document with a description and a tag, so that every member the
// reader knows holds something to break.
json fullDocument()
{
    json document = json::parse(ampsText);
    document["description"] = json::parse(R"({"dot":[0,8],"time":"2026-01-01T00:00:01.000Z","value":"valves"})");
    document["tags"] = json::parse(R"([[[0,9],"Röhre"]])");
    document["dotContext"]["dense"]["counters"] = {9};
    return document;
}

FolderData readText(const std::string& text)
{
    return folderDataFromJson(json::parse(text));
}

} // namespace

TEST(FolderDocument, TheAmpsFolderIsWrittenAsTheExactCompactTextAndReadsBackEqual)
{
    const FolderData folder = ampsFolder();
    const std::string text = folderDataToJson(folder).dump();
    EXPECT_EQ(text, ampsText);

    const FolderData read = readText(text);
    EXPECT_EQ(read, folder);
    EXPECT_EQ(folderDataToJson(read).dump(), text);
    EXPECT_NO_THROW(read.checkIntegrity());
}

TEST(FolderDocument, EveryMemberRoundTripsAndTextOtherThanAsciiIsWrittenAsUtf8)
{
    FolderData folder = ampsFolder();
    DotGenerator generator{folder.dotContext, replica};
    setNameAndDescription(folder, generator, "Verstärker", "für \"Röhren\"\n", [] { return DateTime{creationMs}; });
    setTags(folder, generator, {"röhre", "a"});
    setEntryProperties(folder, generator, {0, 3}, false, std::nullopt, [] { return DateTime{creationMs + 1}; });
    folder.dotContext = generator.context;
    folder.dotContext.replicas.push_back("another@install:0000beef");
    folder.dotContext.counters.push_back(3);
    folder.dotContext.sparse = {{1, 5}, {1, 9}};
    folder.entries[1].dots = {{0, 3}, {1, 2}, {1, 9}};

    const std::string text = folderDataToJson(folder).dump();
    EXPECT_NE(text.find("\"Verstärker\""), std::string::npos);
    EXPECT_NE(text.find("[[1,5],[1,9]]"), std::string::npos) << "sparse dots in ascending order";
    EXPECT_NE(text.find(R"("systemName":{"dot":[0,15],"time":"2026-01-01T00:00:00.001Z","value":null})"),
              std::string::npos);
    const FolderData read = readText(text);
    EXPECT_EQ(read, folder);
    EXPECT_EQ(folderDataToJson(read).dump(), text);
}

TEST(FolderDocument, TheReaderRefusesEachBrokenMemberWithItsExactError)
{
    struct Case
    {
        const char* pointer;
        std::optional<json> value; // none: the member is removed
        std::string error;
    };
    const std::string malformedIndex = "Folder document is malformed: a dot names a replica outside \"replicas\"";
    const Case cases[] = {
        // versions
        {"/schemaVersion", json(1), "Folder schema version mismatch: Expected 2, got 1"},
        {"/schemaVersion", json(3), "Folder schema version mismatch: Expected 2, got 3"},
        {"/schemaVersion", json(4294967298u), "Folder schema version mismatch: Expected 2, got 4294967298"},
        // required members
        {"/schemaVersion", std::nullopt, "Missing field: schemaVersion"},
        {"/dotContext", std::nullopt, "Missing field: dotContext"},
        {"/dotContext/dense", std::nullopt, "Missing field: dense"},
        {"/dotContext/sparse", std::nullopt, "Missing field: sparse"},
        {"/dotContext/dense/counters", std::nullopt, "Missing field: counters"},
        {"/dotContext/dense/replicas", std::nullopt, "Missing field: replicas"},
        {"/name", std::nullopt, "Missing field: name"},
        {"/name/dot", std::nullopt, "Missing field: dot"},
        {"/name/time", std::nullopt, "Missing field: time"},
        {"/name/value", std::nullopt, "Missing field: value"},
        {"/description/time", std::nullopt, "Missing field: time"},
        {"/entries", std::nullopt, "Missing field: entries"},
        {"/entryMap/keys", std::nullopt, "Missing field: keys"},
        {"/entryMap/kvMap", std::nullopt, "Missing field: kvMap"},
        {"/entryMap/kvMap/0/1/systemName", std::nullopt, "Missing field: systemName"},
        {"/entryMap/kvMap/0/1/isProtected", std::nullopt, "Missing field: isProtected"},
        // members of the wrong kind
        {"/dotContext/dense/counters/0", json("7"), "[json.exception.type_error.302] type must be number, but is string"},
        {"/entries/0/0/1", json("2"), "[json.exception.type_error.302] type must be number, but is string"},
        {"/dotContext/dense/counters/0", json(true), "[json.exception.type_error.302] type must be number, but is boolean"},
        {"/tags", json(nullptr), "[json.exception.type_error.302] type must be array, but is null"},
        {"/dotContext", json::array(), "[json.exception.type_error.302] type must be object, but is array"},
        {"/name/value", json(7), "[json.exception.type_error.302] type must be string, but is number"},
        {"/entryMap/kvMap/0/1/isProtected/value", json("yes"),
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"/entries/0/1", json::parse("[0,2]"), "[json.exception.type_error.302] type must be array, but is number"},
        {"/entries/1/2", json(nullptr), "[json.exception.type_error.302] type must be string, but is null"},
        // arrays shorter than their form
        {"/name/dot", json::parse("[0]"), "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"/dotContext/sparse", json::parse("[[]]"), "[json.exception.out_of_range.401] array index 0 is out of range"},
        {"/entries/0", json::parse("[[0,2],[[0,2]]]"), "[json.exception.out_of_range.401] array index 2 is out of range"},
        {"/tags/0", json::parse("[[0,9]]"), "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"/entryMap/keys/0", json::parse("[[0,7]]"), "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"/entryMap/kvMap/0", json::parse("[[0,2]]"), "[json.exception.out_of_range.401] array index 1 is out of range"},
        // times
        {"/name/time", json("2026-13-45"), "DateTime parse failed"},
        {"/name/time", json(""), "DateTime parse failed"},
        {"/name/time", json("1969-12-31T23:59:59.999Z"), "DateTime parse failed"},
        // numbers
        {"/dotContext/dense/counters/0", json::parse("18446744073709551616"), "Number out of range"},
        {"/dotContext/dense/counters/0", json(-1), "Number out of range"},
        {"/name/dot/0", json(4294967296u), "Number out of range"},
        {"/name/dot/1", json(-0.5e300), "Number out of range"},
        // malformed: what the merge and the integrity check index by
        {"/dotContext/dense/counters", json::parse("[9,1]"),
         "Folder document is malformed: \"replicas\" and \"counters\" differ in length"},
        {"/dotContext/dense/replicas", json::parse(R"(["r","r"])"), "Folder document is malformed: \"replicas\" and \"counters\" differ in length"},
        {"/dotContext/sparse", json::parse("[[1,10]]"), malformedIndex},
        {"/entries/0/0", json::parse("[1,2]"), malformedIndex},
        {"/entries/0/1", json::parse("[[0,2],[1,1]]"), malformedIndex},
        {"/name/dot", json::parse("[1,1]"), malformedIndex},
        {"/description/dot", json::parse("[1,8]"), malformedIndex},
        {"/tags/0/0", json::parse("[1,9]"), malformedIndex},
        {"/entryMap/keys/0/0", json::parse("[1,7]"), malformedIndex},
        {"/entryMap/keys/0/1", json::parse("[1,2]"), malformedIndex},
        {"/entryMap/kvMap/0/0", json::parse("[1,2]"), malformedIndex},
        {"/entryMap/kvMap/0/1/systemName/dot", json::parse("[4294967295,5]"), malformedIndex},
    };
    for (const auto& c : cases)
    {
        json document = fullDocument();
        const json::json_pointer pointer(c.pointer);
        if (c.value)
            document[pointer] = *c.value;
        else
            document[pointer.parent_pointer()].erase(pointer.back());
        EXPECT_EQ(thrownBy([&] { folderDataFromJson(document); }), c.error)
            << c.pointer << " = " << (c.value ? c.value->dump() : "(removed)");
    }

    json twice = fullDocument();
    twice["dotContext"]["dense"] = json::parse(R"({"counters":[9,1],"replicas":["r","r"]})");
    EXPECT_EQ(thrownBy([&] { folderDataFromJson(twice); }), "Folder document is malformed: a replica name occurs twice");
    EXPECT_EQ(thrownBy([] { folderDataFromJson(json::array()); }),
              "[json.exception.type_error.302] type must be object, but is array");
    EXPECT_NO_THROW(folderDataFromJson(fullDocument()));
}

TEST(FolderDocument, TheReaderKeepsThePartsRuleForWhatTheIntegrityCheckCovers)
{
    // Optional members missing, empty arrays.
    json sparseDocument = json::parse(ampsText);
    for (const char* member : {"description", "tags", "entryMap"})
        sparseDocument.erase(member);
    sparseDocument["entries"] = json::array();
    const FolderData minimal = folderDataFromJson(sparseDocument);
    EXPECT_FALSE(minimal.description);
    EXPECT_TRUE(minimal.tags.empty());
    EXPECT_EQ(minimal.entryMap, EntryMap{});
    EXPECT_TRUE(minimal.entries.empty());
    EXPECT_NO_THROW(minimal.checkIntegrity());

    // A fraction is truncated, a third number of a dot ignored, a malformed
    // revision id is nil, repeated sparse dots collapse, and the first of two
    // tags, keys or kvMap elements under one dot wins.
    json document = fullDocument();
    document["dotContext"]["dense"]["counters"][0] = 9.5;
    document["dotContext"]["sparse"] = json::parse("[[0,12],[0,12]]");
    document["entries"][0][0] = json::parse("[0,2,99]");
    document["entries"][1][2] = "not an identifier";
    document["tags"].push_back(json::parse(R"([[0,9],"second"])"));
    document["entryMap"]["keys"].push_back(json::parse("[[0,7],[0,3]]"));
    document["entryMap"]["kvMap"].push_back(json::parse(R"([[0,2],{"isProtected":null,"systemName":null}])"));
    const FolderData read = folderDataFromJson(document);
    EXPECT_EQ(read.dotContext.counters, std::vector<std::uint64_t>{9});
    EXPECT_EQ(read.dotContext.sparse, (std::set<Dot>{{0, 12}}));
    EXPECT_EQ(read.entries[0].key, (Dot{0, 2}));
    EXPECT_EQ(read.entries[1].revisionId, UUID{});
    EXPECT_EQ(read.tags, (std::map<Dot, std::string>{{{0, 9}, "Röhre"}}));
    EXPECT_EQ(read.entryMap.keys, (std::map<Dot, Dot>{{{0, 7}, {0, 2}}}));
    EXPECT_TRUE(read.isProtected({0, 2}));

    // Repeated entry keys and dots the context lacks are read as they are and
    // refused by the integrity check at the next save.
    json repeated = json::parse(ampsText);
    repeated["entries"][1][0] = json::parse("[0,2]");
    EXPECT_EQ(thrownBy([&] { folderDataFromJson(repeated).checkIntegrity(); }),
              "Folder entries failed integrity check");
    json unseen = json::parse(ampsText);
    unseen["name"]["dot"] = json::parse("[0,70]");
    EXPECT_EQ(thrownBy([&] { folderDataFromJson(unseen).checkIntegrity(); }), "Folder name failed integrity check");
}

} // namespace folderDocumentTest

/*
 * Checks how a folder is written to JSON and read back. A folder built through the change
 * functions has to give one exact text, and that text, with some members added, is the ground for
 * the broken documents: each table case spoils one member and names the error the reader must
 * give. The reader and checkIntegrity share the work, so some bad input is expected to pass the
 * first and be stopped by the second. Random folders and mutations of their documents then reach
 * cases the tables do not list, with the seed printed for a rerun.
 */
#include "services/library/folderDocument.h"

#include "core/json.h"

#include "documentMutations.h"
#include "propertySeeds.h"
#include "support/errorText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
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
    // Dot {0, 2} is the key of the first entry: creation gave the name counter 1 and the entries
    // counters 2 and 3. This change brings the counter to 7, with 4 and 5 on the two registers and
    // 7 on the key element.
    setEntryProperties(folder, generator, {0, 2}, true, "amps", clock);
    // The new dots are counted in the generator's context. Without this step the folder would hold
    // dots 4, 5 and 7 while its own context ended at 3, and the written counter would not be the
    // expected 7.
    folder.dotContext = generator.context;
    return folder;
}

// The members stand in alphabetical order because nlohmann::json sorts object keys, and dump()
// without an indent adds no spaces. An entry is [key, value dots, revision id]; an element of
// "keys" is [own dot, entry key]. Counter 6 appears nowhere although the dense counter 7 covers
// it, so a context may cover dots that no part holds.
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
    document["description"] =
        json::parse(R"({"dot":[0,8],"time":"2026-01-01T00:00:01.000Z","value":"valves"})");
    document["tags"] = json::parse(R"([[[0,9],"Röhre"]])");
    // The added parts use dots 8 and 9, so the counter rises from 7 to 9; left at 7, the context
    // would not cover them. The braces make a JSON array of one number, not a plain number.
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
    setNameAndDescription(folder, generator, "Verstärker", "für \"Röhren\"\n",
                          [] { return DateTime{creationMs}; });
    setTags(folder, generator, {"röhre", "a"});
    // The second entry gets its properties one millisecond later and without a system name. That
    // register is still written, with its own dot and time and the value null, as the search for
    // the 00.001Z text below expects.
    setEntryProperties(folder, generator, {0, 3}, false, std::nullopt,
                       [] { return DateTime{creationMs + 1}; });
    folder.dotContext = generator.context;
    // The changes above are all made under one replica. A second one, at index 1 with counter 3,
    // is put in by hand; replicas and counters are parallel arrays, so both have to grow together.
    folder.dotContext.replicas.push_back("another@install:0000beef");
    folder.dotContext.counters.push_back(3);
    folder.dotContext.sparse = {{1, 5}, {1, 9}};
    // An entry may carry several value dots. Here the dense counter 3 of replica 1 covers {1, 2}
    // and the sparse set covers {1, 9}, so the context knows each of them.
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
        // A JSON pointer into fullDocument(), where numbers are array indices: /entries/0/0/1 is
        // the counter in the first entry's key.
        const char* pointer;
        // Kept apart from JSON null: json(nullptr) puts a null in the member's place, std::nullopt
        // takes the member out.
        std::optional<json> value; // none: the member is removed
        std::string error;
    };
    // Expected wherever a case uses a replica index of 1 or more, since fullDocument() lists a
    // single replica and 0 is the last valid index.
    const std::string malformedIndex =
        "Folder document is malformed: a dot names a replica outside \"replicas\"";
    // Numbers are judged by their full value, before any narrowing: version 4294967298 is 2^32 + 2
    // and would pass as 2 if cut to 32 bits, a replica index of 4294967296 would turn into 0, and
    // a counter of 18446744073709551616 is one more than 64 bits hold. The description may be null
    // as a whole, as in ampsText, but once present it needs its time just as the name does.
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
        {"/dotContext/dense/counters/0", json("7"),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"/entries/0/0/1", json("2"), "[json.exception.type_error.302] type must be number, but is string"},
        {"/dotContext/dense/counters/0", json(true),
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"/tags", json(nullptr), "[json.exception.type_error.302] type must be array, but is null"},
        {"/dotContext", json::array(), "[json.exception.type_error.302] type must be object, but is array"},
        {"/name/value", json(7), "[json.exception.type_error.302] type must be string, but is number"},
        {"/entryMap/kvMap/0/1/isProtected/value", json("yes"),
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"/entries/0/1", json::parse("[0,2]"),
         "[json.exception.type_error.302] type must be array, but is number"},
        {"/entries/1/2", json(nullptr), "[json.exception.type_error.302] type must be string, but is null"},
        // arrays shorter than their form
        {"/name/dot", json::parse("[0]"), "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"/dotContext/sparse", json::parse("[[]]"),
         "[json.exception.out_of_range.401] array index 0 is out of range"},
        {"/entries/0", json::parse("[[0,2],[[0,2]]]"),
         "[json.exception.out_of_range.401] array index 2 is out of range"},
        {"/tags/0", json::parse("[[0,9]]"),
         "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"/entryMap/keys/0", json::parse("[[0,7]]"),
         "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"/entryMap/kvMap/0", json::parse("[[0,2]]"),
         "[json.exception.out_of_range.401] array index 1 is out of range"},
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
        {"/dotContext/dense/replicas", json::parse(R"(["r","r"])"),
         "Folder document is malformed: \"replicas\" and \"counters\" differ in length"},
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
        // A fresh document per case keeps one case's damage out of the next, so the error belongs
        // to the single changed member.
        json document = fullDocument();
        const json::json_pointer pointer(c.pointer);
        // Replacing assigns through the pointer. Removing goes to the parent and erases by key,
        // which works because the removed members all sit in objects; an array element would need
        // an index instead.
        if (c.value)
            document[pointer] = *c.value;
        else
            document[pointer.parent_pointer()].erase(pointer.back());
        EXPECT_EQ(thrownBy([&] { folderDataFromJson(document); }), c.error)
            << c.pointer << " = " << (c.value ? c.value->dump() : "(removed)");
    }

    json twice = fullDocument();
    // Two equal names need two counters as well. With the single counter of the table case above,
    // the length check answers first and the duplicate name is not reached.
    twice["dotContext"]["dense"] = json::parse(R"({"counters":[9,1],"replicas":["r","r"]})");
    EXPECT_EQ(thrownBy([&] { folderDataFromJson(twice); }),
              "Folder document is malformed: a replica name occurs twice");
    EXPECT_EQ(thrownBy([] { folderDataFromJson(json::array()); }),
              "[json.exception.type_error.302] type must be object, but is array");
    EXPECT_NO_THROW(folderDataFromJson(fullDocument()));
}

TEST(FolderDocument, TheReaderKeepsThePartsRuleForWhatTheIntegrityCheckCovers)
{
    // Optional members missing, empty arrays.
    json sparseDocument = json::parse(ampsText);
    // Without these members the reader falls back to no description, no tags and an empty entry
    // map, while the table above shows that the name, the entries and the dot context are
    // required.
    for (const char* member : {"description", "tags", "entryMap"})
        sparseDocument.erase(member);
    // The entries have to go because their dots 2 and 3 would lie beyond the counter of 1 set
    // next.
    sparseDocument["entries"] = json::array();
    // A fraction is truncated: 1 holds the name's dot.
    sparseDocument["dotContext"]["dense"]["counters"][0] = 1.5;
    const FolderData minimal = folderDataFromJson(sparseDocument);
    EXPECT_FALSE(minimal.description);
    EXPECT_TRUE(minimal.tags.empty());
    EXPECT_EQ(minimal.entryMap, EntryMap{});
    EXPECT_TRUE(minimal.entries.empty());
    EXPECT_EQ(minimal.dotContext.counters, std::vector<std::uint64_t>{1});
    EXPECT_NO_THROW(minimal.checkIntegrity());

    // A third number of a dot is ignored, a malformed revision id is nil,
    // repeated sparse dots collapse, and the first of two tags, keys or kvMap
    // elements under one dot wins.
    json document = fullDocument();
    document["dotContext"]["dense"]["counters"][0] = 9.5;
    document["dotContext"]["sparse"] = json::parse("[[0,12],[0,12]]");
    document["entries"][0][0] = json::parse("[0,2,99]");
    document["entries"][1][2] = "not an identifier";
    document["tags"].push_back(json::parse(R"([[0,9],"second"])"));
    document["entryMap"]["keys"].push_back(json::parse("[[0,7],[0,3]]"));
    // This element repeats key [0,2] with null registers. Had it replaced the first one,
    // isProtected({0, 2}) below could not be true.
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
    // Replica 0 has counted to 7, so 70 is a dot the context has not seen. The replica index is
    // valid, which is why the reader lets it through.
    unseen["name"]["dot"] = json::parse("[0,70]");
    EXPECT_EQ(thrownBy([&] { folderDataFromJson(unseen).checkIntegrity(); }),
              "Folder name failed integrity check");
}

namespace
{

// A folder that several replicas changed, with sparse dots from a join: the
// kind of document the backend may hand over.
FolderData randomFolder(std::mt19937_64& rng)
{
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The names share the part before the @ and differ after it. A change may be the first one
    // under its name, so the context grows from one replica to as many as three.
    const std::vector<std::string> names = {replica, "0190a1b2-0000-7000-8000-000000000001@other:00c0ffee",
                                            "0190a1b2-0000-7000-8000-000000000001@third:0000abcd"};
    std::int64_t now = creationMs;
    const RegisterClock clock = [&] { return DateTime{now += 997}; };
    const auto revision = [&] { return pick(2) == 0 ? revX : revY; };

    FolderData folder = newFolderData("Folder " + std::to_string(pick(100)), {revX, revY}, names[0], clock);
    const std::size_t changes = 3 + pick(10);
    for (std::size_t i = 0; i < changes; ++i)
    {
        // One generator serves one change, under a randomly chosen name. Its context goes back to
        // the folder after the switch, so the next change continues the counters.
        DotGenerator generator{folder.dotContext, names[pick(names.size())]};
        const auto someKey = [&] {
            // With no entries left, {0, 1} stands in: creation gave that dot to the name, so it is
            // no entry's key, and the changes below also meet a key that finds nothing.
            return folder.entries.empty() ? Dot{0, 1} : folder.entries[pick(folder.entries.size())].key;
        };
        switch (pick(7))
        {
        case 0:
            // An empty folder has no anchor, so the target is End with no keys. Otherwise pick(4)
            // selects one of the locations 0 to 3. revision() is drawn once, so the one to three
            // new entries all refer to the same revision.
            insertEntries(folder, generator,
                          folder.entries.empty()
                              ? makeInsertTarget({}, LibraryInsertLocation::End)
                              : makeInsertTarget({someKey()}, static_cast<LibraryInsertLocation>(pick(4))),
                          std::vector<UUID>(1 + pick(3), revision()));
            break;
        case 1:
            replaceEntry(folder, generator, someKey(), revY);
            break;
        case 2:
            // The entry and its anchor are drawn separately, so an entry can be moved before
            // itself. In an empty folder a dot is drawn and given to nothing, which leaves a gap
            // that the context still covers.
            if (!folder.entries.empty())
                moveEntry(folder, generator, someKey(),
                          makeInsertTarget({someKey()}, LibraryInsertLocation::Before));
            else
                generator.nextDot();
            break;
        case 3:
            removeEntry(folder, generator, someKey());
            break;
        case 4:
            setNameAndDescription(folder, generator, "Name ä",
                                  pick(2) ? std::optional<std::string>("d") : std::nullopt, clock);
            break;
        case 5:
            setTags(folder, generator, {"t" + std::to_string(pick(4)), "t" + std::to_string(pick(4))});
            break;
        // pick(7) gives 0 to 6, so this is 6. The system name is "presets" or an empty string,
        // which is a present value, unlike std::nullopt.
        default:
            setEntryProperties(folder, generator, someKey(), pick(2) == 0, pick(2) ? "presets" : "", clock);
            break;
        }
        folder.dotContext = generator.context;
    }
    // Dots that a join brought in from elsewhere, above the dense counters.
    for (std::size_t i = 0; i < folder.dotContext.counters.size(); ++i)
        if (pick(2) == 0)
            folder.dotContext.sparse.insert(
                {static_cast<std::uint32_t>(i), folder.dotContext.counters[i] + 1 + pick(4)});
    return folder;
}

} // namespace

TEST(FolderDocument, HostileDocumentsAreRefusedOrReadIntoFoldersTheIntegrityCheckJudges)
{
    constexpr std::size_t mutationsPerSeed = 1000;
    const std::size_t runs = libraryTestSupport::propertyRuns(10'000);
    // A folder the reader lets through may still fail checkIntegrity, but with one of these
    // messages; another text would mean that something else threw.
    const std::set<std::string> integrityMessages = {"Folder dot context failed integrity check",
                                                     "Folder entries failed integrity check",
                                                     "Folder name failed integrity check"};
    std::size_t mutations = 0, accepted = 0, refused = 0;
    for (const std::uint64_t seed : libraryTestSupport::propertySeeds(runs, mutationsPerSeed))
    {
        // Named before it runs, so that a sanitizer's abort still tells the seed.
        std::printf("folder-doc-mutations: seed %#llx\n", static_cast<unsigned long long>(seed));
        std::fflush(stdout);
        std::mt19937_64 rng(seed);
        std::vector<json> valid;
        std::vector<std::vector<json::json_pointer>> pointers;
        for (int i = 0; i < 4; ++i)
        {
            const FolderData folder = randomFolder(rng);
            ASSERT_NO_THROW(folder.checkIntegrity()) << "seed " << seed;
            valid.push_back(folderDataToJson(folder));
            pointers.emplace_back();
            libraryTestSupport::collectPointers(valid.back(), json::json_pointer(), pointers.back());
        }
        // Both bounds are needed: the first moves on to a new seed, the second ends the run inside
        // a seed when the total is not a multiple of 1000.
        for (std::size_t m = 0; m < mutationsPerSeed && mutations < runs; ++m, ++mutations)
        {
            // Takes the four documents in turn, each with the pointers collected from it, since
            // those paths need not exist in another document.
            const std::size_t which = m % valid.size();
            const std::string text = libraryTestSupport::mutateDocument(valid[which], pointers[which], rng);
            std::optional<FolderData> read;
            try
            {
                // The text may be broken as JSON or as a folder; both count as refused as long as
                // the exception derives from std::exception. Another type would not be caught here
                // and would fail the test.
                read = folderDataFromJson(json::parse(text));
            }
            catch (const std::exception&)
            {
                ++refused;
                continue;
            }
            ++accepted;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", mutation " + std::to_string(m) + ": " + text);
            const std::string integrity = thrownBy([&] { read->checkIntegrity(); });
            if (!integrity.empty())
            {
                EXPECT_TRUE(integrityMessages.contains(integrity)) << integrity;
                continue;
            }
            // What was read writes back to a document that reads as the same
            // folder, and a change of it passes the check again (unless a
            // counter is at its limit, where no new dot can be drawn).
            const std::string written = folderDataToJson(*read).dump();
            EXPECT_EQ(folderDataFromJson(json::parse(written)), *read);
            // The insert runs under the first replica's name, which the mutation may have taken
            // out of the context or given a counter at its limit.
            DotGenerator generator{read->dotContext, replica};
            const std::string changed = thrownBy(
                [&] {
                    insertEntries(*read, generator, makeInsertTarget({}, LibraryInsertLocation::Start),
                                  {revX});
                });
            if (changed == "Dot counter exhausted")
                continue;
            EXPECT_EQ(changed, "");
            read->dotContext = generator.context;
            EXPECT_EQ(thrownBy([&] { read->checkIntegrity(); }), "");
        }
    }
    // Without these two the test would also pass if the reader refused everything or accepted
    // everything.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
    std::printf("FIGURE folder-doc-mutations: %zu mutations, %zu accepted, %zu refused\n", mutations,
                accepted, refused);
}

TEST(FolderDocument, ANameNestedAHundredThousandArraysDeepIsRefusedWithAnError)
{
    const std::size_t depth = 100'000;
    std::string text = ampsText;
    const std::string name = R"("name":{"dot":[0,1],"time":"2026-01-01T00:00:00.000Z","value":"Amps"})";
    // If the name were written differently, find() would return npos and replace() would throw;
    // this stops with a clear failure instead.
    ASSERT_NE(text.find(name), std::string::npos);
    text.replace(text.find(name), name.size(),
                 "\"name\":" + std::string(depth, '[') + std::string(depth, ']'));

    EXPECT_EQ(thrownBy([&] { qdx::core::parseDocument(text, "Folder"); }),
              "Folder nested more than 256 levels deep");
    // Parsed without that bound, the reader refuses the value without walking into it.
    EXPECT_EQ(thrownBy([&] { folderDataFromJson(json::parse(text)); }),
              "[json.exception.type_error.302] type must be object, but is array");
}

} // namespace folderDocumentTest

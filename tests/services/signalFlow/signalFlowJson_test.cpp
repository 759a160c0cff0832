/*
 * Checks the JSON form of the signal flow records in both directions. Small builders make ids,
 * block instances, graphs and chains from plain numbers, so expected texts and expected values can
 * be derived from the same number. expectRoundTrip writes a value, compares the text, reads it
 * back and writes again. The failure tests take a table of documents, send each through readRecord
 * to the reader for its record type, and compare the error text while readFailing checks that the
 * target kept its old value. The last test calls the writer directly with values it must refuse.
 */
#include "services/signalFlow/signalFlowJson.h"

#include "services/signalFlow/signalFlowGraph.h"

#include "support/requireTool.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace signalFlowJsonTest
{
using namespace signalFlow;
using nlohmann::json;
using qdx::core::parseUUID;

namespace
{

// Ids in canonical text: the last twelve digits carry n.
std::string idText(unsigned n)
{
    // The text is 36 characters plus the terminator, so 40 bytes are enough. The number is printed
    // in hexadecimal, not decimal: idText(10) ends in "00a" and idText(1001) ends in "3e9". The
    // letter in idText(10) matters to the error cases that need an id with an upper-case spelling.
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return text;
}

// Goes through idText, so the UUID value and the text expected for it in the output cannot drift
// apart.
UUID id(unsigned n)
{
    return parseUUID(idText(n));
}

const std::string validHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"; // SHA-256 of ""

// Takes the instance id and the revision id as separate numbers. Tests keep them in different
// ranges, such as 101 and 1001, so that a mix-up of the two would show in the output.
BlockInstance libraryInstance(unsigned instanceId, unsigned revisionId, dsp::ParamMap params = {})
{
    return BlockInstance{id(instanceId), LibraryBlockInstanceDescriptor{id(revisionId)}, std::move(params)};
}

// There are two parameter maps, and their order matters: ctorParams goes into the descriptor and
// is written under descriptor.value, while params belongs to the instance and is written beside
// the descriptor.
BlockInstance systemInstance(unsigned instanceId, const UUID& type, dsp::ParamMap ctorParams = {},
                             dsp::ParamMap params = {})
{
    return BlockInstance{id(instanceId), SystemBlockInstanceDescriptor{type, std::move(ctorParams)},
                         std::move(params)};
}

// Slots 1..4 are blocks, 10/11 and 20/21 the split and join of two nested
// sections: 1, P{2, Q{3 | 4} | }, with P's lower branch empty.
Graph sampleGraph()
{
    // The parameters are spread so that the sample holds a number, a bool, a string, a value list
    // and an item revision reference. A blob reference is left out on purpose, because the writer
    // refuses it and the sample could not make a round trip.
    const dsp::ParamMap gains{{"gain", 8.0}, {"bypassTails", true}, {"mode", std::string("vintage")}};
    const dsp::ParamMap channels{{"channelList", dsp::ValueList{dsp::makeChannelList({"In 1", "In 2"})}}};
    std::map<UUID, GraphSlot> slots{
        {id(1), GraphSlot{true, libraryInstance(101, 1001, gains)}},
        {id(2), GraphSlot{false, libraryInstance(102, 1002)}},
        {id(3), GraphSlot{true, systemInstance(103, id(5000), channels,
                                               {{"model", dsp::ItemRevisionReference{id(1003), {}}}})}},
        {id(4), GraphSlot{true, libraryInstance(104, 1004)}},
        {id(10), GraphSlot{true, systemInstance(110, splitBlockType())}},
        {id(11), GraphSlot{true, systemInstance(111, joinBlockType())}},
        {id(20), GraphSlot{true, systemInstance(120, splitBlockType())}},
        {id(21), GraphSlot{true, systemInstance(121, joinBlockType())}},
    };
    // The fields are split, upper, lower, join. The inner section is built first because the outer
    // one takes it as an entry of its upper branch, after slot 2.
    const Parallel inner{id(20), Routing{id(3)}, Routing{id(4)}, id(21)};
    const Parallel outer{id(10), Routing{id(2), ParallelBox(inner)}, Routing{}, id(11)};
    return Graph{SlotMap(std::move(slots)), Routing{id(1), ParallelBox(outer)}};
}

// The input and output use slot ids 30 and 31 and instance ids 130 and 131, none of which occur in
// the sample graph. The chain reader rejects an id shared between the graph, the input and the
// output, so a new slot added here needs fresh numbers too.
Chain sampleChain()
{
    return Chain{sampleGraph(), Slot{id(30), systemInstance(130, id(5001))},
                 Slot{id(31), systemInstance(131, id(5002))}};
}

// A routing of `depth` sections, each nested in the upper branch of the one
// before, with distinct ids throughout.
Routing nestedRouting(std::size_t depth)
{
    Routing routing{id(1)};
    // Builds from the inside out, so the last pass makes the outermost section with n = 1. For
    // depth 2, the first pass wraps slot 1 in section 1002/3002 with 2002 in its lower branch, and
    // the second wraps that in 1001/3001 with 2001. Depth 0 gives just slot 1. The three number
    // ranges stay apart as long as the depth is below 1000.
    for (std::size_t level = depth; level > 0; --level)
    {
        const auto n = static_cast<unsigned>(level);
        routing = Routing{ParallelBox(Parallel{id(1000 + n), routing, Routing{id(2000 + n)}, id(3000 + n)})};
    }
    return routing;
}

// Write, compare with the expected text (when given), read back, write again.
template <typename T> void expectRoundTrip(const T& value, const std::string& expectedText = {})
{
    // An empty expectedText means that only the round trip is checked, which suits records too
    // long to spell out.
    const std::string text = json(value).dump();
    if (!expectedText.empty())
    {
        EXPECT_EQ(text, expectedText);
    }
    const T read = json::parse(text).get<T>();
    EXPECT_EQ(read, value);
    // The second write is compared as text because equality of the values alone would not show a
    // change in the bytes, such as a number printed in another form.
    EXPECT_EQ(json(read).dump(), text);
}

// ---- Round trips ------------------------------------------------------------------

TEST(SignalFlowJson, ParamValuesRoundTripWithStableBytes)
{
    // The texts fix the details a stored document depends on: 3.0 keeps its decimal point, 1e300
    // gets a signed exponent, non-ASCII UTF-8 bytes pass through unescaped while quotes and
    // backslashes are escaped, and a default reference is written with the all-zero id instead of
    // being left out. Empty strings and empty lists keep their value key.
    const std::vector<std::pair<ParamValue, std::string>> cases{
        {3.0, R"({"type":"double","value":3.0})"},
        {-0.25, R"({"type":"double","value":-0.25})"},
        {0.1, R"({"type":"double","value":0.1})"},
        {1e300, R"({"type":"double","value":1e+300})"},
        {true, R"({"type":"bool","value":true})"},
        {false, R"({"type":"bool","value":false})"},
        {std::string(), R"({"type":"string","value":""})"},
        {std::string("Gr\xc3\xbcn \"A\\B\""),
         "{\"type\":\"string\",\"value\":\"Gr\xc3\xbcn \\\"A\\\\B\\\"\"}"},
        {dsp::ItemRevisionReference{id(7), {}},
         R"({"type":"ItemRevisionReference","value":{"itemRevisionId":")" + idText(7) + R"("}})"},
        {dsp::ItemRevisionReference{},
         R"({"type":"ItemRevisionReference","value":{"itemRevisionId":"00000000-0000-0000-0000-000000000000"}})"},
        {dsp::ValueList{}, R"({"type":"ValueList","value":{"values":[]}})"},
        {dsp::ValueList{{{"0", "In 1"}, {"1", ""}}},
         R"({"type":"ValueList","value":{"values":[["0","In 1"],["1",""]]}})"},
    };
    // Each value is checked on its own, outside any block instance, so a failure points at the
    // parameter form itself.
    for (const auto& [value, text] : cases)
    {
        SCOPED_TRACE(text);
        expectRoundTrip(value, text);
    }
}

TEST(SignalFlowJson, RecordsRoundTripWithStableBytes)
{
    // Ids are pasted in from idText, while the rest of each record is spelled out. The keys stand
    // in sorted order, not in the order of the struct fields: "descriptor" comes before "id"
    // although the id is the first member.
    const std::string rev = idText(1001);
    const std::string inst = idText(101);
    expectRoundTrip(libraryInstance(101, 1001, {{"gain", 8.0}}),
                    R"({"descriptor":{"type":"libraryBlock","value":{"itemRevisionId":")" + rev +
                        R"("}},"id":")" + inst + R"(","params":{"gain":{"type":"double","value":8.0}}})");
    expectRoundTrip(
        systemInstance(101, id(5000), {{"channelList", dsp::ValueList{{{"0", "L"}}}}}),
        R"({"descriptor":{"type":"systemBlock","value":{"ctorParams":{"channelList":{"type":"ValueList","value":{"values":[["0","L"]]}}},"type":")" +
            idText(5000) + R"("}},"id":")" + inst + R"(","params":{}})");

    // Even an empty graph writes both keys, as the reader treats a missing "routing" or "slots" as
    // an error.
    expectRoundTrip(Graph{}, R"({"routing":[],"slots":{}})");
    expectRoundTrip(SlotOrParallel(id(1)), R"({"type":"slot","value":")" + idText(1) + R"("})");
    // Sorted keys put "join" first and "upper" last, so the text does not follow the signal path.
    // An empty lower branch is written as an empty array.
    expectRoundTrip(Parallel{id(10), Routing{id(2)}, Routing{}, id(11)},
                    R"({"join":")" + idText(11) + R"(","lower":[],"split":")" + idText(10) +
                        R"(","upper":[{"type":"slot","value":")" + idText(2) + R"("}]})");
    // From here on only the round trip is checked; the exact bytes of the parts are covered by the
    // cases above.
    expectRoundTrip(GraphSlot{false, libraryInstance(101, 1001)});
    expectRoundTrip(Slot{id(30), systemInstance(130, id(5001))});
    expectRoundTrip(sampleGraph());
    expectRoundTrip(sampleChain());
    // The deepest nesting that the graph model allows.
    const Routing deepest = nestedRouting(maxParallelDepth);
    // Guards the helper: if nestedRouting built a shallower routing, the round trip below would
    // still pass but no longer test the limit.
    ASSERT_EQ(parallelDepth(deepest), maxParallelDepth);
    // The slot map is empty although the routing names many slots. Both directions accept this, so
    // neither the writer nor the reader demands that a routed id has an entry in the slot map.
    expectRoundTrip(Graph{SlotMap{}, deepest});
}

// An oracle from outside: Python's own compact, key-sorted rendering of our
// output must be our output byte for byte.
TEST(SignalFlowJson, OutputIsCompactWithKeysInByteOrder)
{
    // The comparison needs a real Python interpreter at this path, so its presence is checked
    // before any work is done.
    const char* python = testSupport::debianPython;
    REQUIRE_TOOL(std::filesystem::exists(python), python);

    Chain chain = sampleChain();
    // The keys are chosen to tell byte order from alphabetical order: "Zeta" (0x5A) < "_x" (0x5F)
    // < "a" (0x61) < "zeta" (0x7A) < the accented key (0xC3). Python sorts by code point, which
    // gives the same order as the UTF-8 bytes. The value 1e-7 also makes both sides agree on how
    // an exponent is printed.
    chain.input.instance.params = dsp::ParamMap{{"zeta", 1.0},
                                                {"Zeta", 2.0},
                                                {"_x", 3.0},
                                                {"\xc3\xa9t\xc3\xa9", std::string("\xe2\x82\xac")},
                                                {"a", 1e-7}};
    const std::string text = json(chain).dump();

    const auto path = std::filesystem::path(testing::TempDir()) / "signalFlowJson_oracle.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file. Binary mode keeps the bytes as they are.
    std::ofstream(path, std::ios::binary) << text;
    const std::string command =
        std::string("PYTHONIOENCODING=utf-8 ") + python +
        " -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")),"
        " sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False))' " +
        path.string();
    const auto output = testSupport::runCommand(command);
    ASSERT_TRUE(output.has_value()) << command;
    const std::string& rendered = *output;
    std::filesystem::remove(path);

    // A difference here means that our text was not compact, not sorted, or used another spelling
    // for a number or string than Python does.
    EXPECT_EQ(rendered, text);
}

TEST(SignalFlowJson, ResolvedPayloadsAreNeverWritten)
{
    // Fills in a name, a local path and tags, so that a leak of any of the searched parts would be
    // visible in the text.
    const dsp::ResolvedItemData resolved{"Plexi", LocalDataRef{"/data/blobs/abc"}, {"amp", "british"}};
    const ParamValue reference = dsp::ItemRevisionReference{id(7), resolved};
    const BlockInstance instance = libraryInstance(101, 1001, {{"model", reference}});

    // Written once inside a block instance and once alone, since the reference is reached through
    // the params map in one case and directly in the other. In both, only the revision id may
    // remain.
    const std::string text = json(instance).dump();
    EXPECT_EQ(text.find("Plexi"), std::string::npos);
    EXPECT_EQ(text.find("/data/blobs"), std::string::npos);
    EXPECT_EQ(text.find("resolved"), std::string::npos);
    EXPECT_EQ(json(reference).dump(),
              R"({"type":"ItemRevisionReference","value":{"itemRevisionId":")" + idText(7) + R"("}})");

    // A resolved key in a document is not ours and is ignored.
    const auto read = json::parse(R"({"type":"ItemRevisionReference","value":{"itemRevisionId":")" +
                                  idText(7) + R"(","resolved":{"name":"x","data":"/etc/passwd"}}})")
                          .get<ParamValue>();
    // The id survives and the resolved part is empty, so a document cannot supply a name or a
    // local path of its own.
    EXPECT_EQ(read, ParamValue(dsp::ItemRevisionReference{id(7), std::nullopt}));
}

// ---- Reading details ----------------------------------------------------------------

TEST(SignalFlowJson, AnyNumberReadsAsDouble)
{
    // The parser stores these numbers in different ways: 3 and 18446744073709551615 as unsigned
    // integers, -12 as a signed one and 2.5e-3 as a floating-point number. The reader must accept
    // all of them. The large one is 2^64 - 1, which a double cannot hold exactly, so it rounds to
    // 2^64, as the expected literal does.
    const std::vector<std::pair<std::string, double>> cases{
        {"3", 3.0},
        {"-12", -12.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"2.5e-3", 0.0025},
    };
    for (const auto& [number, expected] : cases)
    {
        SCOPED_TRACE(number);
        const auto value = json::parse(R"({"type":"double","value":)" + number + "}").get<ParamValue>();
        // Stops the test before std::get, which would throw if the value had been read as another
        // alternative.
        ASSERT_EQ(value.index(), dsp::kindNumber);
        EXPECT_EQ(std::get<double>(value), expected);
    }
    // Reading and writing is therefore not byte-preserving for foreign documents: an integer 3
    // comes back as 3.0.
    EXPECT_EQ(json(json::parse(R"({"type":"double","value":3})").get<ParamValue>()).dump(),
              R"({"type":"double","value":3.0})");
}

TEST(SignalFlowJson, UnknownKeysAreIgnoredAndMalformedIdsReadAsNil)
{
    // Extra keys are placed at several levels, from the graph down to a single parameter. The
    // document has only one malformed slot key, one malformed instance id and one malformed
    // routing id. A second of the same sort would also read as the nil id and be rejected as a
    // duplicate.
    const std::string document = R"({
        "future": [1, 2],
        "routing": [{"type": "slot", "value": "not-a-uuid", "note": "x"},
                    {"type": "parallel", "extra": null,
                     "value": {"split": ")" +
                                 idText(10) + R"(", "upper": [], "lower": [], "join": ")" + idText(11) +
                                 R"(", "depth": 9}}],
        "slots": {
            "zz-not-an-id": {"enabled": true, "colour": "red",
                "instance": {"id": "42", "descriptor": {"type": "libraryBlock", "value": {"itemRevisionId": "?", "x": 1}, "y": 2},
                             "params": {"gain": {"type": "double", "value": 3, "unit": "dB"}}, "label": "Drive"}}
        }
    })";
    const Graph graph = json::parse(document).get<Graph>();

    ASSERT_EQ(graph.slots.size(), 1u);
    // The key "zz-not-an-id" was read as the nil id, so the entry is found under a default UUID.
    const GraphSlot& slot = graph.slots.at(UUID{});
    EXPECT_TRUE(slot.enabled);
    EXPECT_EQ(slot.instance,
              (BlockInstance{UUID{}, LibraryBlockInstanceDescriptor{UUID{}}, {{"gain", 3.0}}}));
    ASSERT_EQ(graph.routing.size(), 2u);
    EXPECT_EQ(graph.routing[0], SlotOrParallel(UUID{}));
    // The unknown "extra" and "depth" keys leave no trace; the well-formed split and join ids are
    // kept.
    EXPECT_EQ(std::get<ParallelBox>(graph.routing[1]).get(), (Parallel{id(10), {}, {}, id(11)}));
}

TEST(SignalFlowJson, ContentHashIsValidOnlyAsSixtyFourLowerCaseHexDigits)
{
    // The bad hashes probe one limit at a time: 63 and 65 characters, upper case, and 64
    // characters with a wrong one at the end. "g" comes right after "f" and "/" right before "0"
    // in ASCII, so range checks that are off by one would fail. The embedded zero byte counts
    // towards the length of the std::string, so that case does have 64 characters.
    const std::vector<std::pair<std::string, bool>> cases{
        {validHash, true},
        {std::string(64, '0'), true},
        {std::string(64, 'f'), true},
        {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", false},
        {validHash.substr(0, 63), false},
        {validHash + "0", false},
        {"", false},
        {std::string(62, 'a') + "/x", false},
        {"../../../../etc/passwd", false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + std::string(1, '\0'), false},
        {std::string(63, 'a') + " ", false},
    };
    for (const auto& [hash, valid] : cases)
    {
        SCOPED_TRACE(hash);
        EXPECT_EQ(dsp::isValidContentHash(hash), valid);
    }
}

// A hash that cannot name a blob is kept as it is: the value stays in the
// document and only its resolution fails, instead of the whole document.
TEST(SignalFlowJson, BlobReferencesReadWithAnyHashAndNoPayload)
{
    // The three hashes are one valid and two invalid ones. The reader must return the same text
    // for each, and isValidContentHash must still tell them apart afterwards.
    for (const std::string& hash : {validHash, std::string("../../etc/passwd"), std::string("ABC")})
    {
        SCOPED_TRACE(hash);
        const auto value =
            json::parse(R"({"type":"BlobReference","value":{"contentHash":")" + hash + R"("}})")
                .get<ParamValue>();
        EXPECT_EQ(value, ParamValue(dsp::BlobReference{hash, std::nullopt}));
        EXPECT_EQ(dsp::isValidContentHash(std::get<dsp::BlobReference>(value).contentHash),
                  hash == validHash);
    }
}

// ---- Reading errors -------------------------------------------------------------------

const std::string typeError = "<type error>";

// Names the record type a document is read as. It lets one table hold cases for different C++
// types; readRecord turns it back into a type.
enum class Record
{
    paramValue,
    blockInstance,
    slot,
    parallel,
    graph,
    chain,
};

// One row of the table: the document must fail to read as the given record. For a wrong JSON type,
// expected holds the typeError marker instead of a message, since that wording belongs to the JSON
// library.
struct ErrorCase
{
    const char* name;
    Record record;
    std::string document;
    std::string expected; // the runtime error text, or typeError
};

// Reads into a target that already holds a value; the target must keep it.
template <typename T> void readFailing(const json& document, const T& before)
{
    T target = before;
    try
    {
        // Calls from_json on an existing object because get<T>() returns a new one, which could
        // not show a half-finished read.
        from_json(document, target);
    }
    catch (...)
    {
        EXPECT_EQ(target, before) << "a failed read changed its target";
        // Rethrows the same exception, so the caller can still tell a type error from a runtime
        // error and compare its text.
        throw;
    }
    // Reached only when from_json returned normally, so a document that is accepted by mistake
    // does not pass silently.
    ADD_FAILURE() << "read succeeded";
}

// Picks the reader and the earlier value of the target. The earlier values are not empty, so a
// reader that clears its target before it fails is noticed as well.
void readRecord(Record record, const json& document)
{
    switch (record)
    {
    case Record::paramValue:
        // The type must be given here: without it T would be deduced as std::string and the wrong
        // reader would be called.
        return readFailing<ParamValue>(document, std::string("kept"));
    case Record::blockInstance:
        return readFailing(document, libraryInstance(1, 2, {{"gain", 1.0}}));
    case Record::slot:
        return readFailing(document, Slot{id(30), libraryInstance(1, 2)});
    case Record::parallel:
        return readFailing(document, Parallel{id(10), Routing{id(1)}, Routing{id(2)}, id(11)});
    case Record::graph:
        return readFailing(document, sampleGraph());
    case Record::chain:
        return readFailing(document, sampleChain());
    }
}

// Makes the value of one entry in the "slots" object; the caller supplies the key. The instance id
// is taken as text, not as a number, so that cases can pass upper-case or malformed ids.
std::string slotEntry(const std::string& instanceId)
{
    return R"({"enabled":true,"instance":{"id":")" + instanceId +
           R"(","descriptor":{"type":"libraryBlock","value":{"itemRevisionId":"x"}},"params":{}}})";
}

std::string slotRef(unsigned n)
{
    return R"({"type":"slot","value":")" + idText(n) + R"("})";
}

// Unlike slotEntry, this is a complete slot with its own "slotId" and no "enabled", as the chain
// uses for its input and output.
std::string systemSlot(unsigned slotId, unsigned instanceId)
{
    return R"({"slotId":")" + idText(slotId) + R"(","instance":{"id":")" + idText(instanceId) +
           R"(","descriptor":{"type":"systemBlock","value":{"type":"x","ctorParams":{}}},"params":{}}})";
}

// Pastes finished JSON texts together without checking them, so a case can put a faulty part in
// any of the three places.
std::string chainWith(const std::string& graph, const std::string& input, const std::string& output)
{
    return R"({"graph":)" + graph + R"(,"input":)" + input + R"(,"output":)" + output + "}";
}

// Sections nested `depth` deep in upper branches, every id malformed (nil):
// depth alone must stop the reader.
std::string deepRoutingText(std::size_t depth)
{
    // Each pass opens an array, an entry object and its value object, so each needs "}}]" to
    // close. Depth 0 gives "[]" and depth 1 gives one section with an empty upper branch. Since
    // split and join both read as nil, a duplicate check that ran before the depth check would
    // report another error than the one expected.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += R"([{"type":"parallel","value":{"split":"s","join":"j","lower":[],"upper":)";
    text += "[]";
    for (std::size_t i = 0; i < depth; ++i)
        text += "}}]";
    return text;
}

std::vector<ErrorCase> errorCases()
{
    // A valid descriptor without outer braces, to be pasted into instances whose fault lies
    // elsewhere. Its revision id "x" reads as nil, which is no error.
    const std::string lib = R"("descriptor":{"type":"libraryBlock","value":{"itemRevisionId":"x"}})";
    const std::string slotA = slotEntry(idText(101));
    // The id for 10 is used because its last digit is "a". Upper-casing idText(1) would change
    // nothing, and the two spellings would be the same JSON key.
    const std::string lower = idText(10);
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A valid graph for the chain cases, with slots 1 and 2 holding instances 101 and 102. An
    // input with slot id 2 or an output with instance id 102 therefore collides with the graph.
    const std::string graphAB = R"({"slots":{")" + idText(1) + R"(":)" + slotEntry(idText(101)) + R"(,")" +
                                idText(2) + R"(":)" + slotEntry(idText(102)) + R"(},"routing":[)" +
                                slotRef(1) + "," + slotRef(2) + "]}";

    // The duplicate cases rely on ids being compared after parsing: two spellings of one id are
    // different JSON keys, so the parser keeps both, and the reader has to find the clash and
    // report it in lower case. Slot ids, instance ids and routing ids are checked separately. In
    // the nesting cases, a section read alone counts as one level itself, so maxParallelDepth
    // further levels inside it are already one too many.
    return {
        // An absent required key.
        {"graph without slots", Record::graph, R"({"routing":[]})", "Missing field: slots"},
        {"graph without routing", Record::graph, R"({"slots":{}})", "Missing field: routing"},
        {"slot entry without enabled", Record::graph,
         R"({"routing":[],"slots":{"a":{"instance":{"id":"x",)" + lib + R"(,"params":{}}}}})",
         "Missing field: enabled"},
        {"slot entry without instance", Record::graph, R"({"routing":[],"slots":{"a":{"enabled":true}}})",
         "Missing field: instance"},
        {"instance without id", Record::blockInstance, "{" + lib + R"(,"params":{}})", "Missing field: id"},
        {"instance without descriptor", Record::blockInstance, R"({"id":"x","params":{}})",
         "Missing field: descriptor"},
        {"instance without params", Record::blockInstance, R"({"id":"x",)" + lib + "}",
         "Missing field: params"},
        {"system descriptor without ctorParams", Record::blockInstance,
         R"({"id":"x","params":{},"descriptor":{"type":"systemBlock","value":{"type":"t"}}})",
         "Missing field: ctorParams"},
        {"system descriptor without type", Record::blockInstance,
         R"({"id":"x","params":{},"descriptor":{"type":"systemBlock","value":{"ctorParams":{}}}})",
         "Missing field: type"},
        {"library descriptor without revision", Record::blockInstance,
         R"({"id":"x","params":{},"descriptor":{"type":"libraryBlock","value":{}}})",
         "Missing field: itemRevisionId"},
        {"variant without type", Record::paramValue, R"({"value":1.0})", "Missing field: type"},
        {"variant without value", Record::paramValue, R"({"type":"double"})", "Missing field: value"},
        {"reference without revision", Record::paramValue, R"({"type":"ItemRevisionReference","value":{}})",
         "Missing field: itemRevisionId"},
        {"blob without hash", Record::paramValue, R"({"type":"BlobReference","value":{}})",
         "Missing field: contentHash"},
        {"value list without values", Record::paramValue, R"({"type":"ValueList","value":{}})",
         "Missing field: values"},
        {"parallel without join", Record::parallel, R"({"split":"s","upper":[],"lower":[]})",
         "Missing field: join"},
        {"parallel without lower", Record::parallel, R"({"split":"s","upper":[],"join":"j"})",
         "Missing field: lower"},
        {"slot without slotId", Record::slot, R"({"instance":{"id":"x",)" + lib + R"(,"params":{}}})",
         "Missing field: slotId"},
        {"chain without output", Record::chain,
         R"({"graph":{"slots":{},"routing":[]},"input":)" + systemSlot(30, 130) + "}",
         "Missing field: output"},

        // Variant names are matched exactly: no other spelling, no case folding.
        {"unknown parameter kind", Record::paramValue, R"({"type":"float","value":1.0})",
         "Unknown variant tag: float"},
        {"parameter kind in other case", Record::paramValue, R"({"type":"Double","value":1.0})",
         "Unknown variant tag: Double"},
        {"unknown descriptor kind", Record::blockInstance,
         R"({"id":"x","params":{},"descriptor":{"type":"effectBlock","value":{}}})",
         "Unknown variant tag: effectBlock"},
        {"unknown routing entry kind", Record::graph,
         R"({"slots":{},"routing":[{"type":"serial","value":[]}]})", "Unknown variant tag: serial"},
        {"empty tag", Record::paramValue, R"({"type":"","value":1.0})", "Unknown variant tag: "},

        // Wrong JSON types.
        {"bool from number", Record::paramValue, R"({"type":"bool","value":1})", typeError},
        {"double from bool", Record::paramValue, R"({"type":"double","value":true})", typeError},
        {"double from text", Record::paramValue, R"({"type":"double","value":"3"})", typeError},
        {"double from null", Record::paramValue, R"({"type":"double","value":null})", typeError},
        {"string from number", Record::paramValue, R"({"type":"string","value":5})", typeError},
        {"tag not a string", Record::paramValue, R"({"type":1,"value":1.0})", typeError},
        {"parameter value not an object", Record::paramValue, "[1.0]", typeError},
        {"revision id not a string", Record::paramValue,
         R"({"type":"ItemRevisionReference","value":{"itemRevisionId":7}})", typeError},
        {"content hash not a string", Record::paramValue,
         R"({"type":"BlobReference","value":{"contentHash":["a"]}})", typeError},
        {"values not an array", Record::paramValue, R"({"type":"ValueList","value":{"values":{"0":"a"}}})",
         typeError},
        {"pair entry not a string", Record::paramValue,
         R"({"type":"ValueList","value":{"values":[["0",1]]}})", typeError},
        {"pair not an array", Record::paramValue, R"({"type":"ValueList","value":{"values":["ab"]}})",
         typeError},
        {"slots not an object", Record::graph, R"({"slots":[],"routing":[]})", typeError},
        {"routing not an array", Record::graph, R"({"slots":{},"routing":{}})", typeError},
        {"slot reference not a string", Record::graph,
         R"({"slots":{},"routing":[{"type":"slot","value":{}}]})", typeError},
        {"enabled not a boolean", Record::graph,
         R"({"routing":[],"slots":{"a":{"enabled":"true","instance":{"id":"x",)" + lib +
             R"(,"params":{}}}}})",
         typeError},
        {"params not an object", Record::blockInstance, R"({"id":"x",)" + lib + R"(,"params":[]})",
         typeError},
        {"ctorParams not an object", Record::blockInstance,
         R"({"id":"x","params":{},"descriptor":{"type":"systemBlock","value":{"type":"t","ctorParams":null}}})",
         typeError},
        {"instance id not a string", Record::blockInstance, R"({"id":1,)" + lib + R"(,"params":{}})",
         typeError},
        {"upper not an array", Record::parallel, R"({"split":"s","upper":"a","lower":[],"join":"j"})",
         typeError},
        {"graph not an object", Record::graph, "[]", typeError},
        {"bad parameter deep inside a chain", Record::chain,
         chainWith(
             graphAB, systemSlot(30, 130),
             R"({"slotId":"o","instance":{"id":"i","descriptor":{"type":"libraryBlock","value":{"itemRevisionId":"r"}},"params":{"gain":{"type":"double","value":"loud"}}}})"),
         typeError},

        // Value list pairs.
        {"one-element pair", Record::paramValue,
         R"({"type":"ValueList","value":{"values":[["0","a"],["1"]]}})", "Invalid pair size"},
        {"three-element pair", Record::paramValue,
         R"({"type":"ValueList","value":{"values":[["0","a","b"]]}})", "Invalid pair size"},
        {"empty pair", Record::paramValue, R"({"type":"ValueList","value":{"values":[[]]}})",
         "Invalid pair size"},

        // Identifiers that read as one: a block instance must never end up in two places.
        {"slot id in two cases", Record::graph,
         R"({"routing":[],"slots":{")" + lower + R"(":)" + slotEntry(idText(101)) + R"(,")" + upper +
             R"(":)" + slotEntry(idText(102)) + "}}",
         "Duplicate slot id: " + lower},
        {"two malformed slot ids", Record::graph,
         R"({"routing":[],"slots":{"first":)" + slotEntry(idText(101)) + R"(,"second":)" +
             slotEntry(idText(102)) + "}}",
         "Duplicate slot id: 00000000-0000-0000-0000-000000000000"},
        {"instance id in two slots", Record::graph,
         R"({"routing":[],"slots":{")" + idText(1) + R"(":)" + slotA + R"(,")" + idText(2) + R"(":)" +
             slotEntry(upper) + R"(,")" + idText(3) + R"(":)" + slotEntry(idText(10)) + "}}",
         "Duplicate block instance id: " + idText(10)},
        {"two malformed instance ids", Record::graph,
         R"({"routing":[],"slots":{")" + idText(1) + R"(":)" + slotEntry("bad") + R"(,")" + idText(2) +
             R"(":)" + slotEntry("worse") + "}}",
         "Duplicate block instance id: 00000000-0000-0000-0000-000000000000"},
        {"slot routed twice", Record::graph,
         R"({"slots":{},"routing":[)" + slotRef(1) + "," + slotRef(2) + "," + slotRef(1) + "]}",
         "Duplicate slot id in routing: " + idText(1)},
        {"slot routed twice across branches", Record::graph,
         R"({"slots":{},"routing":[{"type":"parallel","value":{"split":")" + idText(10) + R"(","join":")" +
             idText(11) + R"(","upper":[)" + slotRef(1) + R"(],"lower":[)" + slotRef(1) + "]}}]}",
         "Duplicate slot id in routing: " + idText(1)},
        {"split is also an entry", Record::graph,
         R"({"slots":{},"routing":[)" + slotRef(10) + R"(,{"type":"parallel","value":{"split":")" +
             idText(10) + R"(","join":")" + idText(11) + R"(","upper":[],"lower":[]}}]})",
         "Duplicate slot id in routing: " + idText(10)},
        {"input slot id is a graph slot", Record::chain,
         chainWith(graphAB, systemSlot(2, 130), systemSlot(31, 131)), "Duplicate slot id: " + idText(2)},
        {"input and output share a slot id", Record::chain,
         chainWith(graphAB, systemSlot(30, 130), systemSlot(30, 131)), "Duplicate slot id: " + idText(30)},
        {"output instance is a graph instance", Record::chain,
         chainWith(graphAB, systemSlot(30, 130), systemSlot(31, 102)),
         "Duplicate block instance id: " + idText(102)},
        {"input and output share an instance", Record::chain,
         chainWith(graphAB, systemSlot(30, 130), systemSlot(31, 130)),
         "Duplicate block instance id: " + idText(130)},

        // Nesting.
        {"one section too deep", Record::graph,
         R"({"slots":{},"routing":)" + deepRoutingText(maxParallelDepth + 1) + "}",
         "parallel nesting too deep"},
        {"ten thousand sections", Record::graph, R"({"slots":{},"routing":)" + deepRoutingText(10000) + "}",
         "parallel nesting too deep"},
        {"section read alone, too deep", Record::parallel,
         R"({"split":"s","join":"j","lower":[],"upper":)" + deepRoutingText(maxParallelDepth) + "}",
         "parallel nesting too deep"},
    };
}

TEST(SignalFlowJson, ReadErrorsLeaveTheTargetUntouched)
{
    for (const auto& testCase : errorCases())
    {
        SCOPED_TRACE(testCase.name);
        // Parsed before the try block, so what is tested is the reader and not the parser; the
        // documents are all valid JSON.
        const json document = json::parse(testCase.document);
        try
        {
            readRecord(testCase.record, document);
        }
        catch (const json::type_error& e)
        {
            // json::type_error does not derive from std::runtime_error, so the two handlers do not
            // overlap. If a case expected a message but got a type error, the comparison fails and
            // prints what the library said.
            EXPECT_EQ(testCase.expected, typeError) << e.what();
        }
        catch (const std::runtime_error& e)
        {
            // A case that expects typeError also fails here, because no runtime error has the
            // marker as its text.
            EXPECT_EQ(e.what(), testCase.expected);
        }
    }
}

// ---- Writing errors -------------------------------------------------------------------

struct ThrowingConversion
{
    // Converts to whatever type is asked for, but throws before there is a result. This makes the
    // construction of a variant alternative fail halfway.
    template <typename T> explicit operator T() const { throw std::runtime_error("conversion failed"); }
};

// Brings a variant into the state where it holds no alternative. emplace gives up the old value
// and then fails to build the new one. The standard allows this result but does not promise it for
// every type, so callers assert valueless_by_exception() before they rely on it.
template <typename Variant, typename Alternative> Variant valueless()
{
    Variant v;
    try
    {
        v.template emplace<Alternative>(ThrowingConversion{});
    }
    catch (const std::runtime_error&)
    {
    }
    return v;
}

TEST(SignalFlowJson, WriteErrors)
{
    // Calls to_json directly, so the error must come from the conversion and not from a later
    // dump().
    const auto expectWriteError = [](const auto& value, const std::string& message)
    {
        try
        {
            json j;
            to_json(j, value);
            ADD_FAILURE() << "write succeeded: " << j.dump();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), message);
        }
    };

    // The hash is a valid one, so the refusal is about the kind of value and not its content. Blob
    // references can be read but not written.
    const ParamValue blob = dsp::BlobReference{validHash, std::nullopt};
    expectWriteError(blob, "Cannot serialize DSPBlobReference");
    Graph withBlob = sampleGraph();
    // set returns the changed map, so the result has to be assigned back. Slot 4 keeps its
    // instance id 104 and gains the blob, which shows that the error also comes out of a parameter
    // deep inside a graph.
    withBlob.slots = withBlob.slots.set(id(4), GraphSlot{true, libraryInstance(104, 1004, {{"ir", blob}})});
    expectWriteError(withBlob, "Cannot serialize DSPBlobReference");

    // JSON has no form for these numbers, and the library would write them as null. The reader
    // rejects null for a double, so the document could be saved but not loaded again.
    for (const double number :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()})
        expectWriteError(ParamValue(number), "Cannot serialize non-finite number");

    // A valueless variant matches none of the tags. The three cases cover a parameter, a routing
    // entry and a block descriptor, the last two inside a larger record.
    const auto noParam = valueless<ParamValue, dsp::ItemRevisionReference>();
    ASSERT_TRUE(noParam.valueless_by_exception());
    expectWriteError(noParam, "Unknown variant alternative");
    const auto noEntry = valueless<SlotOrParallel, ParallelBox>();
    ASSERT_TRUE(noEntry.valueless_by_exception());
    expectWriteError(Graph{SlotMap{}, Routing{id(1), noEntry}}, "Unknown variant alternative");
    const auto noDescriptor = valueless<BlockInstanceDescriptor, SystemBlockInstanceDescriptor>();
    ASSERT_TRUE(noDescriptor.valueless_by_exception());
    expectWriteError(BlockInstance{id(1), noDescriptor, {}}, "Unknown variant alternative");

    // A routing no reader would accept back is not written either.
    expectWriteError(Graph{SlotMap{}, nestedRouting(maxParallelDepth + 1)}, "parallel nesting too deep");
}

} // namespace

} // namespace signalFlowJsonTest

/*
 * Checks that signal-flow presets and instance states survive being written to JSON and read back,
 * and that a document which cannot be read or built leaves the running flow as it was. Each test
 * makes its own fixture, which pairs one flow with one preset object, so nothing carries over
 * between tests. The first half covers the preset document, its migration from version 3 and the
 * JSON form of the preset info; the second covers the instance state, which adds Input and Output,
 * capture settings and preset info. Tests that write a graph straight into the flow's state must
 * set the dirty flag and commit before that graph can be heard. The last test runs saving,
 * restoring, audio and reading on three threads at once.
 */
#include "services/signalFlow/preset.h"

#include "core/logging.h"
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowGraph.h"
#include "services/signalFlow/signalFlowJson.h"

#include "support/allocationCounting.h"
#include "support/logLines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace presetTest
{
using namespace signalFlow;
using nlohmann::json;
using qdx::core::parseUUID;

namespace
{

// The same id is spelled out in the JSON text of twoGainsV4 below, so changing it here means
// changing it there too.
const UUID gainType = parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9");

// A library that holds nothing: every library block falls back to a gain block.
class EmptyLibrary final : public ContentLoader
{
public:
    // The future is rejected before it is handed out, so a caller that waits on it gets the error
    // at once instead of blocking.
    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override
    {
        auto [promise, future] = future::detail::makePromise<ItemData>();
        promise.reject(std::make_exception_ptr(
            std::runtime_error("LibraryItemRevision not found: " + revisionId.toString())));
        // A structured binding is not moved implicitly on return, so without std::move this would
        // ask for a copy of the future.
        return std::move(future);
    }
};

struct Fixture
{
    // The flow must be declared before the preset object: members are initialised in declaration
    // order, and the preset object is built from the flow.
    std::shared_ptr<SignalFlow> flow = std::make_shared<SignalFlow>(std::make_shared<EmptyLibrary>(), false);
    PresetLoadSave presets{flow, nullptr};
};

// Builds an enabled slot. The ordinary parameters come first and the constructor parameters
// second, although inside the slot the constructor parameters sit in the descriptor, ahead of the
// others.
GraphSlot gainSlot(const char* instanceId, dsp::ParamMap params = {}, dsp::ParamMap ctorParams = {})
{
    return GraphSlot{true, BlockInstance{parseUUID(instanceId),
                                         SystemBlockInstanceDescriptor{gainType, std::move(ctorParams)},
                                         std::move(params)}};
}

// Builds an enabled slot whose block names a library revision and has no parameter values, so the
// revision id is the one reference it contributes.
GraphSlot librarySlot(const char* instanceId, const char* revisionId)
{
    return GraphSlot{
        true,
        BlockInstance{parseUUID(instanceId), LibraryBlockInstanceDescriptor{parseUUID(revisionId)}, {}}};
}

// Turns a list of id and slot pairs into a plain serial graph. The list order becomes the routing
// order, while the slots go into a map keyed by id. Give each slot id once, because the routing
// gets one entry per pair whatever the map does with a repeated key.
Graph chainOf(std::vector<std::pair<const char*, GraphSlot>> slots)
{
    SlotMap::Storage map;
    std::vector<SlotOrParallel> routing;
    // Binding by reference lets the slots be moved out of the by-value argument instead of being
    // copied.
    for (auto& [slotId, slot] : slots)
    {
        map.emplace(parseUUID(slotId), std::move(slot));
        routing.emplace_back(parseUUID(slotId));
    }
    return Graph{SlotMap(std::move(map)), Routing(std::move(routing))};
}

// A version 4 document of two gain slots, and the same preset as version 3.
const char* twoGainsV4 =
    R"({"schemaVersion":4,"graph":{"slots":{
        "00000000-0000-4000-8000-0000000000b1":{"enabled":true,"instance":{"id":"00000000-0000-4000-8000-0000000000c1",
            "descriptor":{"type":"systemBlock","value":{"type":"9fd079fa-66e8-4203-b903-e5c040deb4d9","ctorParams":{}}},
            "params":{"gain":{"type":"double","value":-6}}}},
        "00000000-0000-4000-8000-0000000000a1":{"enabled":false,"instance":{"id":"00000000-0000-4000-8000-0000000000c2",
            "descriptor":{"type":"systemBlock","value":{"type":"9fd079fa-66e8-4203-b903-e5c040deb4d9","ctorParams":{}}},
            "params":{}}}},
      "routing":[{"type":"slot","value":"00000000-0000-4000-8000-0000000000b1"},
                 {"type":"slot","value":"00000000-0000-4000-8000-0000000000a1"}]}})";

// Derives the old form from the new one, so the two texts cannot drift apart. It copies the value
// of each routing entry into slotOrder, which makes twoGainsV4 come out as the ids ending in b1
// and a1, in that order. It suits plain slot entries, since slotOrder is a flat list with no place
// for a tag or a parallel section.
std::string asVersion3(const std::string& v4)
{
    json document = json::parse(v4);
    json order = json::array();
    for (const auto& entry : document["graph"]["routing"])
        order.push_back(entry["value"]);
    document["graph"].erase("routing");
    document["graph"]["slotOrder"] = order;
    document["schemaVersion"] = 3;
    return document.dump();
}

} // namespace

//==============================================================================
TEST(PresetDocument, EmptyGraphSerializesToTheExactTextWithNoReferences)
{
    // The comparison with exact text works because the JSON library's default object type keeps
    // its keys sorted, so "graph" comes before "schemaVersion" and "routing" before "slots".
    Fixture f;
    const auto result = f.presets.serializePreset().wait();
    EXPECT_EQ(result.data, R"({"graph":{"routing":[],"slots":{}},"schemaVersion":4})");
    EXPECT_EQ(result.dataSchemaVersion, 4);
    EXPECT_TRUE(result.references.empty());
}

// The references must come out sorted and without repeats, whatever order the graph mentions them
// in.
TEST(PresetDocument, ReferencesAreEveryRevisionOnceInByteOrder)
{
    // The first bytes are 0f, 8a and ff. The last two have the top bit set, so a comparison of
    // signed bytes would put them before 0f and the expected order below would fail.
    const char* a = "0f000000-0000-7000-8000-000000000001";
    const char* b = "8a000000-0000-7000-8000-000000000002";
    const char* c = "ff000000-0000-7000-8000-000000000003";
    const dsp::ItemRevisionReference referenceA{parseUUID(a), std::nullopt};
    const dsp::ItemRevisionReference referenceB{parseUUID(b), std::nullopt};

    // B twice as a block and once as a parameter value, A only as a
    // constructor parameter, C as a block; the map order is none of these.
    Fixture f;
    // Slots in key order mention C, B, B and then B and A together, while the expected list is A,
    // B, C. The plain values 3.0 and true sit beside the references to show that they add nothing
    // to the list.
    f.flow->state.graph = chainOf({
        {"10000000-0000-4000-8000-000000000001", librarySlot("20000000-0000-4000-8000-000000000001", c)},
        {"20000000-0000-4000-8000-000000000002", librarySlot("20000000-0000-4000-8000-000000000002", b)},
        {"30000000-0000-4000-8000-000000000003", librarySlot("20000000-0000-4000-8000-000000000003", b)},
        {"40000000-0000-4000-8000-000000000004",
         gainSlot("20000000-0000-4000-8000-000000000004", {{"model", referenceB}, {"gain", 3.0}},
                  {{"impulse", referenceA}, {"flag", true}})},
    });

    const auto result = f.presets.serializePreset().wait();
    EXPECT_EQ(result.references, (std::vector<UUID>{parseUUID(a), parseUUID(b), parseUUID(c)}));

    // The text reads back as the same graph.
    EXPECT_EQ(json::parse(result.data).template get<PresetDocument>().graph, f.flow->state.graph);
}

// A blob may sit in the ordinary parameters or in the constructor parameters, and each place is
// tried on its own. Both writing the preset and collecting its references must refuse it, and each
// has its own message.
TEST(PresetDocument, BlobReferencesCannotBeSaved)
{
    const dsp::BlobReference blob{std::string(64, 'a'), std::nullopt};
    const Graph inParams = chainOf({{"10000000-0000-4000-8000-000000000001",
                                     gainSlot("20000000-0000-4000-8000-000000000001", {{"impulse", blob}})}});
    const Graph inCtorParams =
        chainOf({{"10000000-0000-4000-8000-000000000001",
                  gainSlot("20000000-0000-4000-8000-000000000001", {}, {{"impulse", blob}})}});

    // One graph per pass, each with a new fixture, so the second case does not depend on what the
    // first failure left behind.
    for (const Graph& graph : {inParams, inCtorParams})
    {
        Fixture f;
        f.flow->state.graph = graph;
        try
        {
            // There is no wait() here: the error has to be thrown by the call itself and not be
            // delivered through the returned future.
            f.presets.serializePreset();
            ADD_FAILURE() << "serialised a blob reference";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Cannot serialize DSPBlobReference");
        }
        // A refused save must not have altered the graph it was reading.
        EXPECT_EQ(f.flow->state.graph, graph);

        std::set<UUID> references;
        try
        {
            // Calls the collecting step directly, since its message differs from the one that
            // serializePreset reports for the same graph.
            collectPresetReferences(graph.slots, references);
            ADD_FAILURE() << "collected a blob reference";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Cannot store direct DSPBlobReference in preset");
        }
    }
}

//==============================================================================
TEST(PresetDocument, Version3GraphsMigrateToSlotRoutings)
{
    // Even an empty order leaves slotOrder behind as null rather than removing the key, so code
    // that compares migrated graphs must expect it.
    const json emptyOrder = json::parse(R"({"slots":{},"slotOrder":[]})");
    EXPECT_EQ(migratePresetGraph3To4(emptyOrder),
              json::parse(R"({"slots":{},"slotOrder":null,"routing":[]})"));

    const json threeSlots =
        json::parse(R"({"slots":{"x":1},"slotOrder":["id-1","id-2","id-3"],"routing":"stale","extra":true})");
    // The migration works on raw JSON. It overwrites an existing "routing", keeps unknown keys
    // such as "extra", and looks neither into the slots ("x":1 passes) nor at the form of the ids
    // ("id-1" passes); such checks are left to the later reading.
    EXPECT_EQ(migratePresetGraph3To4(threeSlots),
              json::parse(R"({"slots":{"x":1},"slotOrder":null,"extra":true,
        "routing":[{"type":"slot","value":"id-1"},{"type":"slot","value":"id-2"},{"type":"slot","value":"id-3"}]})"));

    try
    {
        // The JSON library's exceptions do not derive from std::runtime_error, so the handler
        // below accepts the named message and a library error would fail the test.
        migratePresetGraph3To4(json::parse(R"({"slots":{}})"));
        ADD_FAILURE() << "migrated a graph without slotOrder";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Missing field: slotOrder");
    }
    // Here the field is present but is an object, so the library's own type error is expected
    // instead of the missing field message.
    EXPECT_THROW(migratePresetGraph3To4(json::parse(R"({"slotOrder":{}})")), json::type_error);
}

// Loading the old and the new text must give equal graphs, and the migration must announce itself
// with exactly one log line.
TEST(PresetLoadSave, Version3AndVersion4OfOnePresetLoadTheSameGraph)
{
    Fixture v4;
    v4.presets.loadPreset(twoGainsV4);

    Fixture v3;
    std::vector<std::string> lines;
    {
        // The capture covers the version 3 load alone, and its scope ends before the checks, so
        // the count of one line belongs to the migration and nothing else.
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        v3.presets.loadPreset(asVersion3(twoGainsV4));
    }

    EXPECT_EQ(v3.flow->state.graph, v4.flow->state.graph);
    // In the text b1 comes before a1, against the order of the ids. Finding b1 first shows that
    // the order comes from the routing and not from the slot map.
    const Routing& routing = v4.flow->state.graph.routing;
    ASSERT_EQ(routing.size(), 2u);
    EXPECT_EQ(std::get<UUID>(routing[0]), parseUUID("00000000-0000-4000-8000-0000000000b1"));
    EXPECT_EQ(std::get<UUID>(routing[1]), parseUUID("00000000-0000-4000-8000-0000000000a1"));
    // The disabled flag is set on a single slot in the document, so this check notices a reader
    // that falls back to enabled.
    EXPECT_FALSE(v4.flow->state.graph.slots.find(parseUUID("00000000-0000-4000-8000-0000000000a1"))->enabled);

    ASSERT_EQ(lines.size(), 1u);
    // Searching from position 0 and expecting 0 is a test for a prefix; the text after the bracket
    // is left open.
    EXPECT_EQ(lines[0].rfind("INFO: Migrating preset from schema version 3 to 4 (", 0), 0u) << lines[0];
}

// A preset holds just a graph, so Input, capture settings and preset info must come through a load
// unchanged.
TEST(PresetLoadSave, LoadingReplacesOnlyTheGraphAndCommitsIt)
{
    Fixture f;
    // The flag set to true is "modified". Holding it set before the load means that a load which
    // cleared it would show up in the comparison below.
    const PresetInfo info{
        parseUUID("0f000000-0000-7000-8000-000000000001"), std::nullopt, "Clean", std::nullopt, true, false};
    f.presets.setPresetInfo(info);
    // Taken as copies before the load, since the load works on the same state object.
    const Slot input = f.flow->state.inputSlot;
    const CaptureState capture = f.flow->state.capture;

    f.presets.loadPreset(twoGainsV4);

    EXPECT_EQ(f.flow->state.graph.slots.size(), 2u);
    // Same Input block (the commit may complete its parameters).
    EXPECT_EQ(f.flow->state.inputSlot.instance.id, input.instance.id);
    // Capture settings belong to the instance state document and not to the preset, so the load
    // has no reason to touch them.
    EXPECT_EQ(f.flow->state.capture, capture);
    EXPECT_EQ(f.presets.getPresetInfo(), info);
    // The commit took the dirty flag and made descriptors for the new blocks.
    EXPECT_FALSE(f.flow->structureDirty);
    // Descriptors are looked up by block instance id (ending in c1), not by the id of the slot
    // (b1) that holds the block, and an unknown id gives a null pointer.
    EXPECT_NE(f.flow->state.blockDescriptors.find(parseUUID("00000000-0000-4000-8000-0000000000c1")),
              nullptr);
}

// Runs broken documents against a flow with a known graph and expects the right kind of error and
// an unchanged graph for each of them.
TEST(PresetLoadSave, DocumentsThatFailToReadLeaveTheSignalFlowUntouched)
{
    // 200,000 opening brackets and as many closing ones form valid JSON of extreme depth, enough
    // to exhaust the stack of code that recurses once per level.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case
    {
        std::string text;
        std::string message; // empty: one of the JSON library's errors
    };
    // The version is checked before the graph: version 7 without a graph reports the version. The
    // number 4294967300 is 2^32 + 4, so a reader that cut it to 32 bits would see 4 and accept it.
    // A missing schemaVersion ends in a library error here, while a missing graph, routing or
    // slotOrder has a message of its own. The case with an empty slot map reads well but routes to
    // a slot that does not exist.
    const std::vector<Case> cases = {
        {"{\"schemaVersion\":", ""},
        {"[4]", ""},
        {"{}", ""},
        {R"({"schemaVersion":"4","graph":{"slots":{},"routing":[]}})", ""},
        {R"({"schemaVersion":5,"graph":{"slots":{},"routing":[]}})",
         "Preset schema version mismatch: Expected 4, got 5"},
        {R"({"schemaVersion":7})", "Preset schema version mismatch: Expected 4, got 7"},
        {R"({"schemaVersion":4294967300,"graph":{}})",
         "Preset schema version mismatch: Expected 4, got 4294967300"},
        {R"({"schemaVersion":4})", "Missing field: graph"},
        {R"({"schemaVersion":4,"graph":{"slots":{}}})", "Missing field: routing"},
        {R"({"schemaVersion":4,"graph":{"slots":{},"routing":[{"type":"float","value":1}]}})",
         "Unknown variant tag: float"},
        {R"({"schemaVersion":3,"graph":{"slots":{}}})", "Missing field: slotOrder"},
        {R"({"schemaVersion":3})", "Missing field: graph"},
        {R"({"schemaVersion":4,"graph":{"slots":{},"routing":[{"type":"slot","value":"00000000-0000-4000-8000-0000000000b1"}]}})",
         "Entry in routing not found in slot list"},
        // A slot id nested far deeper than any document needs.
        {R"({"schemaVersion":3,"graph":{"slots":{},"slotOrder":[)" + deep + "]}}", ""},
    };

    for (const Case& c : cases)
    {
        // The trace is cut to 120 characters because the nested case is more than 400,000
        // characters long.
        SCOPED_TRACE(c.text.substr(0, 120));
        Fixture f;
        f.flow->resetGraph(true);
        // The copy is taken after the reset, so it holds the graph that the failed load has to
        // leave in place.
        const Graph before = f.flow->state.graph;
        try
        {
            f.presets.loadPreset(c.text);
            ADD_FAILURE() << "loaded";
        }
        catch (const json::exception& e)
        {
            // A library error is right just for the cases listed without a message, so a case that
            // expects its own wording fails here.
            EXPECT_TRUE(c.message.empty()) << e.what();
        }
        catch (const std::runtime_error& e)
        {
            // The reverse also holds: a case listed with an empty message fails if a worded error
            // arrives instead.
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(identical(f.flow->state.graph, before));
        // A flag left set would make the next commit act on an edit that never took effect.
        EXPECT_FALSE(f.flow->structureDirty);
    }
}

// A document that reads but whose graph cannot be scheduled (a Split block in
// a plain slot has four outputs where the chain carries two).
TEST(PresetLoadSave, APresetThatCannotBeBuiltLeavesTheChainAsItWas)
{
    // This text passes every reading check, so the failure can come only when the graph is built,
    // after the new graph has been taken in.
    const std::string splitInASlot =
        R"({"schemaVersion":4,"graph":{"slots":{
            "00000000-0000-4000-8000-0000000000b1":{"enabled":true,"instance":{"id":"00000000-0000-4000-8000-0000000000c1",
                "descriptor":{"type":"systemBlock","value":{"type":"ba35b200-19b6-4e06-b70d-7f63cc78f8c9","ctorParams":{}}},
                "params":{}}}},
          "routing":[{"type":"slot","value":"00000000-0000-4000-8000-0000000000b1"}]}})";
    Fixture f;
    // The flow is prepared with two inputs and two outputs first, so there is a working chain for
    // the failed load to fall back to.
    f.flow->prepare({"In 1", "In 2"}, {"Out 1", "Out 2"}, 48000.0f, 64);
    f.presets.loadPreset(twoGainsV4);
    const Graph before = f.flow->state.graph;

    // The same call both fails and has to put the former graph back; the checks that follow
    // compare against the copy taken just before it.
    EXPECT_THROW(f.presets.loadPreset(splitInASlot), std::runtime_error);
    EXPECT_TRUE(identical(f.flow->state.graph, before));
    EXPECT_FALSE(f.flow->structureDirty);

    // The chain still commits, and what is saved is the chain that runs.
    EXPECT_NO_THROW(f.flow->commitGraphChanges(false));
    // The commit above ran with the flag clear. Setting it by hand makes this one treat the
    // structure as changed, which would fail if any of the split block's graph had stayed behind.
    f.flow->structureDirty = true;
    EXPECT_NO_THROW(f.flow->commitGraphChanges(false));
    // Two slots are those of twoGainsV4; the refused document had one.
    EXPECT_EQ(json::parse(f.presets.serializePreset().wait().data)["graph"]["slots"].size(), 2u);
}

//==============================================================================
TEST(PresetInfo, ModifiedFlagChangesOnlyAHeldPresetInfo)
{
    Fixture f;
    // With no preset info held, the call must do nothing, and in particular must not create an
    // info just to carry the flag.
    f.presets.setModified(true);
    EXPECT_EQ(f.presets.getPresetInfo(), std::nullopt);

    // Sets the revision id alone; a held info need not be complete for the flag to be stored in
    // it.
    PresetInfo info;
    info.revisionId = parseUUID("0f000000-0000-7000-8000-000000000001");
    f.presets.setPresetInfo(info);
    f.presets.setModified(true);
    ASSERT_TRUE(f.presets.getPresetInfo());
    EXPECT_TRUE(f.presets.getPresetInfo()->modified);

    // After clearing, the getter gives an empty optional again, the same result as before an info
    // was set.
    f.presets.clearPresetInfo();
    EXPECT_EQ(f.presets.getPresetInfo(), std::nullopt);
}

// Fixes the exact text of the preset info, which optional parts may be left out, and which error
// each malformed field gives.
TEST(PresetInfo, JsonFormAndItsErrors)
{
    // The path pairs are deliberately not in rising order, [1,5] before [0,7], so a writer or
    // reader that sorted them would be noticed.
    const PresetInfo full{
        parseUUID("0f000000-0000-7000-8000-000000000001"),
        LibraryPath{{1, 5}, {0, 7}},
        "Crunch",
        LibraryItemRevision::Metadata{"warm", std::vector<std::string>{"rock"}, std::nullopt},
        true,
        false};
    // The third part of the metadata is empty and is left out of the text altogether instead of
    // being written as null.
    EXPECT_EQ(json(full).dump(), R"({"metadata":{"description":"warm","tags":["rock"]},"modified":true,)"
                                 R"("name":"Crunch","path":[[1,5],[0,7]],"readOnly":false,)"
                                 R"("revisionId":"0f000000-0000-7000-8000-000000000001"})");
    EXPECT_EQ(json(full).get<PresetInfo>(), full);

    // An info without path and metadata writes neither key, although reading accepts null for
    // both, as the next check shows.
    const PresetInfo bare{
        parseUUID("0f000000-0000-7000-8000-000000000001"), std::nullopt, "Clean", std::nullopt, false, true};
    EXPECT_EQ(json(bare).dump(), R"({"modified":false,"name":"Clean","readOnly":true,)"
                                 R"("revisionId":"0f000000-0000-7000-8000-000000000001"})");
    // Null counts as absent, and an unknown key such as "other" is ignored.
    EXPECT_EQ(json::parse(R"({"revisionId":"0f000000-0000-7000-8000-000000000001","name":"Clean",
                              "path":null,"metadata":null,"modified":false,"readOnly":true,"other":1})")
                  .get<PresetInfo>(),
              bare);

    // Wraps a path in an otherwise readable document. The revision id "x" does not look like a
    // UUID but is read without an error, as the last check of this test shows, so a failure in the
    // cases below comes from the path.
    const auto withPath = [](const std::string& path)
    {
        return json::parse(R"({"revisionId":"x","name":"n","modified":false,"readOnly":false,"path":)" +
                           path + "}");
    };
    // The same wrapper for metadata, which keeps the other fields valid so that the metadata alone
    // decides the result.
    const auto withMetadata = [](const std::string& metadata)
    {
        return json::parse(R"({"revisionId":"x","name":"n","modified":false,"readOnly":false,"metadata":)" +
                           metadata + "}");
    };
    struct Case
    {
        json document;
        std::string message; // empty: the JSON library's type error
    };
    // The first number of a path pair must fit 32 bits, so 4294967296, one more than the largest
    // value, is out of range. The second must fit 64 bits, so 1e30 is too large, the limit being
    // about 1.8e19. A pair needs exactly two numbers, and text such as "1" is not converted.
    // Metadata must be an object: a number, a string and an array all give the library's type
    // error.
    const std::vector<Case> cases = {
        {json::parse(R"({"name":"n","modified":false,"readOnly":false})"), "Missing field: revisionId"},
        {json::parse(R"({"revisionId":"x","name":"n","readOnly":false})"), "Missing field: modified"},
        {json::parse(R"({"revisionId":"x","name":"n","modified":1,"readOnly":false})"), ""},
        {withPath("[[1]]"), "Invalid pair size"},
        {withPath("[[1,2,3]]"), "Invalid pair size"},
        {withPath("[[-1,2]]"), "Number out of range"},
        {withPath("[[4294967296,2]]"), "Number out of range"},
        {withPath("[[1,1e30]]"), "Number out of range"},
        {withPath("[[\"1\",2]]"), ""},
        {withPath("{}"), ""},
        {withMetadata("17"), ""},
        {withMetadata("\"warm\""), ""},
        {withMetadata("[]"), ""},
        {withMetadata(R"({"defaultParams":{"gain":"6"}})"), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.document.dump());
        // The target starts as a complete info, so a reader that filled it field by field would
        // leave visible traces when it failed midway.
        PresetInfo target = full;
        try
        {
            c.document.get_to(target);
            ADD_FAILURE() << "read";
        }
        catch (const json::type_error& e)
        {
            // Only type errors are caught from the library; another kind of library error would
            // escape and fail the test.
            EXPECT_TRUE(c.message.empty()) << e.what();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), c.message);
        }
        // Reading must finish with success before the target is assigned, otherwise a caller would
        // be left with a mix of two infos.
        EXPECT_EQ(target, full);
    }

    // Metadata that has no JSON form is not written.
    PresetInfo unwritable = full;
    // The JSON library would print a NaN as null, which would lose the value silently. The
    // conversion itself has to throw, before there is any text.
    unwritable.metadata->defaultParams = std::map<std::string, double>{{"gain", std::nan("")}};
    EXPECT_THROW(static_cast<void>(json(unwritable)), std::runtime_error);

    // The largest values of both fields survive.
    EXPECT_EQ(withPath("[[4294967295,18446744073709551615]]").get<PresetInfo>().path,
              (LibraryPath{{4294967295u, 18446744073709551615u}}));
}

//==============================================================================
// The instance state document.

namespace
{

// Shared by the instances that are saved and restored below, so that their sample streams can be
// compared one to one.
constexpr float stateRate = 48000.0f;
constexpr std::uint32_t stateBlock = 64;

// Numbers start at 1 and the prefix brings its own space: "Input " with a count of 2 gives "Input
// 1" and "Input 2". A count of 0 gives an empty list.
std::vector<std::string> channelNames(const char* prefix, int count)
{
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

// Gives the flow the same number of inputs and outputs. render() below passes two of each, so a
// flow that goes through it needs two channels here.
void prepareHost(SignalFlow& flow, int channels)
{
    flow.prepare(channelNames("Input ", channels), channelNames("Output ", channels), stateRate, stateBlock);
}

// An instance whose every saved part differs from a new one's: a chain with a
// parallel section and a bypassed slot, Input and Output settings (the output
// sides swapped), capture routing, a partial calibration and a preset info.
struct EditedInstance : Fixture
{
    // The order matters: the host is prepared first, the graph and settings are written next, and
    // one commit then puts them in force. The preset info is set last and needs no commit.
    EditedInstance()
    {
        prepareHost(*flow, 2);
        const auto gain = [](const char* instance, double db) { return gainSlot(instance, {{"gain", db}}); };
        const auto system = [](const char* instance, const UUID& type) {
            return GraphSlot{true,
                             BlockInstance{parseUUID(instance), SystemBlockInstanceDescriptor{type, {}}, {}}};
        };
        const UUID a = parseUUID("a0000000-0000-4000-8000-000000000001");
        const UUID b = parseUUID("a0000000-0000-4000-8000-000000000002");
        const UUID c = parseUUID("a0000000-0000-4000-8000-000000000003");
        const UUID split = parseUUID("a0000000-0000-4000-8000-000000000004");
        const UUID join = parseUUID("a0000000-0000-4000-8000-000000000005");
        // A gain of 20 stands well apart from the -6 and 3 of the other slots, so a restore that
        // lost the bypass would change the sound clearly.
        GraphSlot bypassed = gain("b0000000-0000-4000-8000-000000000003", 20.0);
        bypassed.enabled = false;
        // The routing is slot a, then a parallel box, then the bypassed slot c. The box has slot b
        // in one branch and nothing in the other, which covers the empty branch as well. Split and
        // join need slots of their own in the map, because the box refers to them by id like any
        // other block.
        flow->state.graph =
            Graph{SlotMap{{a, gain("b0000000-0000-4000-8000-000000000001", -6.0)},
                          {b, gain("b0000000-0000-4000-8000-000000000002", 3.0)},
                          {c, bypassed},
                          {split, system("b0000000-0000-4000-8000-000000000004", splitBlockType())},
                          {join, system("b0000000-0000-4000-8000-000000000005", joinBlockType())}},
                  Routing{a, ParallelBox(Parallel{split, Routing{b}, Routing{}, join}), c}};
        // Input and Output are not part of the graph, so their parameters are reached through the
        // instance ids of their own slots.
        flow->setBlockParam(flow->state.inputSlot.instance.id, "gain", 4.0);
        flow->setBlockParam(flow->state.outputSlot.instance.id, "level", -3.0);
        // Channel choices are stored as text and not as numbers. Left takes "1" and right takes
        // "0", which gives the crossed output that the sound test looks for.
        flow->setBlockParam(flow->state.outputSlot.instance.id, "leftChannel", std::string("1"));
        flow->setBlockParam(flow->state.outputSlot.instance.id, "rightChannel", std::string("0"));
        // Five different values, so two fields exchanged while saving or loading cannot go
        // unnoticed.
        flow->state.capture.routing = CaptureRouting{3, 2, 1, 0, 4};
        flow->calibrateCaptureOutput(1.25);
        // The graph was assigned straight into the state, so nothing has marked it as changed; the
        // flag has to be set before the commit.
        flow->structureDirty = true;
        flow->commitGraphChanges(false);
        presets.setPresetInfo(PresetInfo{
            parseUUID("0f000000-0000-7000-8000-000000000001"), LibraryPath{{1, 5}, {0, 7}}, "Crunch",
            LibraryItemRevision::Metadata{"warm", std::vector<std::string>{"rock"}, std::nullopt}, true,
            false});
    }
};

// A quarter of a second of two different tones through the instance, in host blocks.
std::vector<std::vector<float>> render(SignalFlow& flow)
{
    // 188 blocks of 64 samples are 12,032 samples, about 0.25 s at 48,000 Hz. The length is a
    // whole number of blocks, so the loop below never runs past the end.
    constexpr std::size_t frames = 188 * stateBlock;
    std::vector<std::vector<float>> in(2, std::vector<float>(frames));
    std::vector<std::vector<float>> out(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
    {
        // The tone restarts at phase 0 with every call, so two calls feed identical input. At
        // 48,000 Hz a step of 0.05 radians is about 382 Hz, and the 0.011 of the other channel
        // about 84 Hz.
        in[0][i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
        in[1][i] = 0.25f * std::sin(0.011f * static_cast<float>(i));
    }
    for (std::size_t at = 0; at < frames; at += stateBlock)
    {
        // Each channel has its own buffer, and the pointers move on by one block per pass.
        const float* inputs[] = {in[0].data() + at, in[1].data() + at};
        float* outputs[] = {out[0].data() + at, out[1].data() + at};
        flow.process(inputs, outputs, stateBlock);
    }
    return out;
}

// Saving returns a future, and waiting on it here gives the tests the finished document.
json stateOf(Fixture& f)
{
    return f.presets.getState().wait();
}

// A plain instance to restore into: one gain slot, its own preset info.
struct Target : Fixture
{
    // Commits its chain before any test loads into it, so a failed restore has a running chain to
    // keep.
    explicit Target(bool prepared = true)
    {
        if (prepared)
            prepareHost(*flow, 2);
        flow->state.graph = chainOf({{"c0000000-0000-4000-8000-000000000001",
                                      gainSlot("d0000000-0000-4000-8000-000000000001", {{"gain", 1.0}})}});
        flow->structureDirty = true;
        flow->commitGraphChanges(false);
        // The member "held" is declared further down but is already initialised here, since
        // members are set up before the constructor body runs.
        presets.setPresetInfo(held);
    }

    // Its id and name differ from those of EditedInstance, so a test can tell whether an info was
    // kept or replaced.
    const PresetInfo held{
        parseUUID("0f000000-0000-7000-8000-0000000000ff"), std::nullopt, "Held", std::nullopt, false, false};
};

// Turns the outcome of a call into text that can be compared. The library's errors collapse into
// one fixed phrase, so the tests do not depend on its wording.
std::string errorOf(const std::function<void()>& call)
{
    try
    {
        // The library's exceptions derive from std::exception, so their handler has to come first;
        // the general one would otherwise take them and return the library's text.
        call();
    }
    catch (const json::exception&)
    {
        return "(JSON library)";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(no error)";
}

} // namespace

// Pins the document a new instance writes, including how absent parts are spelled.
TEST(InstanceState, ANewInstanceWritesOneChainNullPresetInfoAndNullCalibration)
{
    Fixture f;
    prepareHost(*f.flow, 2);
    const json state = stateOf(f);

    // The instance state counts its versions separately from the preset document, which is at 4.
    EXPECT_EQ(state["schemaVersion"], 3);
    // The info is wrapped in an array, and a null entry says that none is held. An empty array
    // means something else when loaded: keep the present info.
    EXPECT_EQ(state["presetInfo"].dump(), "[null]");
    EXPECT_EQ(state["signalFlow"]["capture"].dump(),
              R"({"calibration":null,"routing":{"captureInputSelect":1,"captureOutputSelect":0,)"
              R"("instrumentInputSelect":0,"monitorLeftOutputSelect":1,"monitorRightOutputSelect":-1}})");
    ASSERT_EQ(state["signalFlow"]["chains"].size(), 1u);
    // Reads the chain back through its own type, so the comparison covers graph, Input and Output
    // as values and not as text.
    const Chain chain = state["signalFlow"]["chains"][0].get<Chain>();
    EXPECT_EQ(chain.graph, f.flow->state.graph);
    EXPECT_EQ(chain.input, f.flow->state.inputSlot);
    EXPECT_EQ(chain.output, f.flow->state.outputSlot);
    // Compact, keys in byte order.
    EXPECT_EQ(state.dump().rfind(R"({"presetInfo":[null],"schemaVersion":3,"signalFlow":{"capture":)", 0),
              0u);

    // Only the calibration values that are present; single-precision ones widened.
    CaptureCalibration calibration;
    calibration.outputReferenceMeasuredRMSVoltage = 1.1;
    calibration.instrumentInputReference_dBu = 0.1f;
    f.flow->state.capture.calibration = calibration;
    // The float nearest to 0.1 becomes 0.10000000149011612 as a double, and the parsed text gives
    // that same double, so exact equality holds. The 1.1 is stored as a double and prints as
    // written.
    EXPECT_EQ(stateOf(f)["signalFlow"]["capture"]["calibration"],
              json::parse(R"({"instrumentInputReference_dBu":0.10000000149011612,)"
                          R"("outputReferenceMeasuredRMSVoltage":1.1})"));
}

// Compares the two instances both as documents and sample by sample.
TEST(InstanceState, RestoredIntoAFreshInstanceItSavesTheSameDocumentAndSoundsTheSame)
{
    EditedInstance original;
    // The state is saved before any audio runs, and the restored instance is rendered straight
    // after loading, so both renderings start from a chain that has not played yet.
    const json saved = stateOf(original);
    const auto heard = render(*original.flow);

    Fixture fresh;
    prepareHost(*fresh.flow, 2);
    fresh.presets.loadState(saved).wait();
    // Comparing the text also covers details that a comparison of graphs might pass over, such as
    // a number written in another form.
    EXPECT_EQ(stateOf(fresh).dump(), saved.dump());
    EXPECT_EQ(fresh.presets.getPresetInfo(), original.presets.getPresetInfo());
    EXPECT_EQ(fresh.flow->state.capture.routing, original.flow->state.capture.routing);
    EXPECT_EQ(fresh.flow->state.capture.calibration, original.flow->state.capture.calibration);

    const auto restored = render(*fresh.flow);
    // The sizes must agree before the loop indexes both results. Inside the loop the first unequal
    // sample ends the test, instead of reporting up to 24,064 failures.
    ASSERT_EQ(restored.size(), heard.size());
    for (std::size_t ch = 0; ch < heard.size(); ++ch)
        for (std::size_t i = 0; i < heard[ch].size(); ++i)
            ASSERT_EQ(restored[ch][i], heard[ch][i]) << "channel " << ch << ", sample " << i;
    // The chain did something: the output sides are swapped and levelled.
    EXPECT_GT(std::abs(heard[0][1000]), 0.0f);
    // The two inputs carry different tones, so equal samples here would suggest that both outputs
    // took the same channel.
    EXPECT_NE(heard[0][1000], heard[1][1000]);
}

// Each case edits a good document, loads it into a plain target and checks one rule about absent,
// null or surplus parts.
TEST(InstanceState, EmptyAndNullEntriesAndOptionalParts)
{
    EditedInstance source;
    const json base = stateOf(source);
    const PresetInfo sourceInfo = *source.presets.getPresetInfo();
    const Graph sourceGraph = source.flow->state.graph;

    // Makes a check from an expected value. The inner lambda captures by copy because it outlives
    // the reference parameter of the outer one; a captured reference would dangle by the time the
    // case runs.
    const auto presetInfoIs = [](const std::optional<PresetInfo>& expected)
    { return [expected](Target& t) { EXPECT_EQ(t.presets.getPresetInfo(), expected); }; };
    const auto pathIs = [](const std::optional<LibraryPath>& expected)
    {
        return [expected](Target& t)
        {
            ASSERT_TRUE(t.presets.getPresetInfo());
            EXPECT_EQ(t.presets.getPresetInfo()->path, expected);
        };
    };
    // Target never changes its capture settings, so kept means still at the defaults. The source
    // document carries 3, 2, 1, 0, 4, which makes an unwanted restore visible.
    const auto captureKept = [](Target& t)
    {
        EXPECT_EQ(t.flow->state.capture.routing, CaptureRouting{});
        EXPECT_EQ(t.flow->state.capture.calibration, CaptureCalibration{});
    };
    const auto calibrationIs = [](CaptureCalibration expected)
    { return [expected](Target& t) { EXPECT_EQ(t.flow->state.capture.calibration, expected); }; };
    // What must remain of the two calibrations below in which the voltages are null or not above
    // 0.
    CaptureCalibration onlyOutputDbu;
    onlyOutputDbu.captureOutputReference_dBu = 7.5f;

    struct Case
    {
        const char* name;
        std::function<void(json&)> edit;
        std::function<void(Target&)> check;
        // True unless a case says otherwise: such cases leave the member out, and the loop then
        // compares the graph with the source's.
        bool graphRestored = true;
    };
    const std::vector<Case> cases = {
        {"presetInfo [] keeps the held info", [](json& d) { d["presetInfo"] = json::array(); },
         [](Target& t) { EXPECT_EQ(t.presets.getPresetInfo(), t.held); }},
        {"presetInfo [null] empties it", [](json& d) { d["presetInfo"] = json::parse("[null]"); },
         presetInfoIs(std::nullopt)},
        {"only the first presetInfo entry counts", [](json& d) { d["presetInfo"].push_back(nullptr); },
         presetInfoIs(sourceInfo)},
        {"no path", [](json& d) { d["presetInfo"][0].erase("path"); }, pathIs(std::nullopt)},
        {"path null", [](json& d) { d["presetInfo"][0]["path"] = nullptr; }, pathIs(std::nullopt)},
        {"path of two dots in order",
         [](json& d) { d["presetInfo"][0]["path"] = json::parse("[[1,5],[0,7]]"); },
         pathIs(LibraryPath{{1, 5}, {0, 7}})},
        {"only the first chain counts",
         [](json& d)
         {
             // The second chain is a copy of the first with an empty graph. The case has no check
             // of its own, because the loop's graph comparison fails if the empty chain is the one
             // used.
             json second = d["signalFlow"]["chains"][0];
             second["graph"] = json::parse(R"({"routing":[],"slots":{}})");
             d["signalFlow"]["chains"].push_back(second);
         },
         [](Target&) {}},
        {"no chains keep the graph and system slots",
         [](json& d) { d["signalFlow"]["chains"] = json::array(); },
         [](Target& t) {
             // The capture settings are restored even when the document brings no chain, so the
             // two parts do not depend on each other.
             EXPECT_EQ(t.flow->state.capture.routing, (CaptureRouting{3, 2, 1, 0, 4}));
         },
         false},
        {"no capture keeps the capture settings", [](json& d) { d["signalFlow"].erase("capture"); },
         captureKept},
        {"capture null keeps them too", [](json& d) { d["signalFlow"]["capture"] = nullptr; }, captureKept},
        {"calibration null is no calibration",
         [](json& d) { d["signalFlow"]["capture"]["calibration"] = nullptr; }, calibrationIs({})},
        {"calibration of another type is no calibration",
         [](json& d) { d["signalFlow"]["capture"]["calibration"] = "calibrated"; }, calibrationIs({})},
        {"a calibration value of null is absent",
         [](json& d)
         {
             d["signalFlow"]["capture"]["calibration"] = json::parse(
                 R"({"captureOutputReference_dBu":7.5,"inputScaleVolts":null,"outputScaleVolts":null})");
         },
         calibrationIs(onlyOutputDbu)},
        {"a voltage not above 0 is absent",
         [](json& d)
         {
             // 0 and -2 are both dropped without an error, while the 7.5 beside them is kept: one
             // unusable value does not discard the rest of the calibration.
             d["signalFlow"]["capture"]["calibration"] = json::parse(
                 R"({"captureOutputReference_dBu":7.5,"outputReferenceMeasuredRMSVoltage":0,"inputScaleVolts":-2})");
         },
         calibrationIs(onlyOutputDbu)},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case edits its own copy, so one edit cannot leak into the next.
        json document = base;
        c.edit(document);
        Target target;
        // Taken before the load, for the case without chains, where the target must keep its graph
        // and its Input.
        const Graph targetGraph = target.flow->state.graph;
        const Slot targetInput = target.flow->state.inputSlot;
        // Starts listening before the load: an absent or unusable entry has to be passed over
        // without an error in the log.
        testSupport::LogLines log;
        target.presets.loadState(document).wait();
        c.check(target);
        if (c.graphRestored)
            EXPECT_EQ(target.flow->state.graph, sourceGraph);
        else
        {
            EXPECT_TRUE(identical(target.flow->state.graph, targetGraph));
            EXPECT_EQ(target.flow->state.inputSlot, targetInput);
        }
        EXPECT_TRUE(log.errors().empty());

        // What was restored is saved again as it now stands: an absent value
        // is not written back.
        const json again = stateOf(target);
        // Compares the saved form with the calibration as it is now, not with the document that
        // was loaded, so a dropped voltage must not reappear.
        EXPECT_EQ(again["signalFlow"]["capture"]["calibration"],
                  json(target.flow->state.capture.calibration));
    }
}

// Loading is all or nothing: whether reading or building fails, the document, the state flags and
// the sound must be the same as before.
TEST(InstanceState, DocumentsThatFailToReadOrBuildLeaveTheInstanceAsItWas)
{
    EditedInstance source;
    const json base = stateOf(source);
    // Copies the good document, applies one edit and returns the result, so each case differs from
    // a loadable document in a single place.
    const auto edited = [&base](const std::function<void(json&)>& edit)
    {
        json document = base;
        edit(document);
        return document;
    };
    // The explicit reference return type is needed: without it the lambda would return a copy and
    // the edits made through it would be lost.
    const auto slotsOf = [](json& d) -> json& { return d["signalFlow"]["chains"][0]["graph"]["slots"]; };
    // The first gain slot of EditedInstance; the edits below reach it by this id, so the two have
    // to stay the same.
    const std::string firstSlot = "a0000000-0000-4000-8000-000000000001";

    struct Case
    {
        const char* name;
        json document;
        std::string message; // "(JSON library)": one of the JSON library's errors
    };
    // The limits differ from the lenient cases above. Leaving out "capture" is allowed, but a
    // capture without a "calibration" key is an error, although null is accepted there. Version 2
    // is refused and not migrated. Later chains and later preset infos have no effect on the
    // result, yet they must still read correctly.
    const std::vector<Case> cases = {
        {"not an object", json::parse("[3]"), "(JSON library)"},
        {"null", json(), "(JSON library)"},
        {"no version", edited([](json& d) { d.erase("schemaVersion"); }), "Missing field: schemaVersion"},
        {"version as text", edited([](json& d) { d["schemaVersion"] = "3"; }), "(JSON library)"},
        {"version 2", edited([](json& d) { d["schemaVersion"] = 2; }),
         "Signal flow state schema version mismatch: Expected 3, got 2"},
        {"no signalFlow", edited([](json& d) { d.erase("signalFlow"); }), "Missing field: signalFlow"},
        {"no chains", edited([](json& d) { d["signalFlow"].erase("chains"); }), "Missing field: chains"},
        {"chains not an array", edited([](json& d) { d["signalFlow"]["chains"] = json::object(); }),
         "(JSON library)"},
        {"no presetInfo", edited([](json& d) { d.erase("presetInfo"); }), "Missing field: presetInfo"},
        {"presetInfo not an array", edited([](json& d) { d["presetInfo"] = nullptr; }), "(JSON library)"},
        {"capture without routing", edited([](json& d) { d["signalFlow"]["capture"].erase("routing"); }),
         "Missing field: routing"},
        {"routing without a select",
         edited([](json& d) { d["signalFlow"]["capture"]["routing"].erase("monitorRightOutputSelect"); }),
         "Missing field: monitorRightOutputSelect"},
        {"capture without calibration",
         edited([](json& d) { d["signalFlow"]["capture"].erase("calibration"); }),
         "Missing field: calibration"},
        {"capture not an object", edited([](json& d) { d["signalFlow"]["capture"] = 1; }), "(JSON library)"},
        {"preset info without a name", edited([](json& d) { d["presetInfo"][0].erase("name"); }),
         "Missing field: name"},
        {"a path entry of one number",
         edited([](json& d) { d["presetInfo"][0]["path"] = json::parse("[[1]]"); }), "Invalid pair size"},
        {"a path that is not an array", edited([](json& d) { d["presetInfo"][0]["path"] = json::object(); }),
         "(JSON library)"},
        {"a chain without output", edited([](json& d) { d["signalFlow"]["chains"][0].erase("output"); }),
         "Missing field: output"},
        {"an unknown tag in the chain",
         edited([&](json& d) { slotsOf(d)[firstSlot]["instance"]["params"]["gain"]["type"] = "float"; }),
         "Unknown variant tag: float"},
        {"a second chain that does not read",
         edited([](json& d) { d["signalFlow"]["chains"].push_back(json::object()); }),
         "Missing field: graph"},
        {"a later preset info that does not read", edited([](json& d) { d["presetInfo"].push_back(7); }),
         "Missing field: revisionId"},
        // These read but cannot be built.
        {"a block type this program does not know",
         edited(
             [&](json& d)
             {
                 // The id is well formed, so reading accepts it and the error comes from building
                 // the chain.
                 slotsOf(d)[firstSlot]["instance"]["descriptor"]["value"]["type"] =
                     "00000000-0000-4000-8000-00000000dead";
             }),
         "Unknown block type: 00000000-0000-4000-8000-00000000dead"},
        {"a split block as the Input",
         edited(
             [](json& d)
             {
                 // No wording is fixed for this case: its empty message means that any error will
                 // do, as long as there is one.
                 d["signalFlow"]["chains"][0]["input"]["instance"]["descriptor"]["value"]["type"] =
                     "ba35b200-19b6-4e06-b70d-7f63cc78f8c9";
             }),
         ""},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Target target;
        // Gives the target a calibration of its own, so a failed load that reset it to the default
        // would change the saved text.
        target.flow->state.capture.calibration.inputScaleVolts = 2.0f;
        const json before = stateOf(target);
        const Graph graphBefore = target.flow->state.graph;
        render(*target.flow); // settles every level
        // This second pass is the reference: the input is the same in each pass, so once the
        // levels have settled a further pass must repeat it exactly.
        const auto heardBefore = render(*target.flow);

        // The returned future is not waited on, so the error has to be thrown by loadState itself.
        const std::string error = errorOf([&] { target.presets.loadState(c.document); });
        if (c.message.empty())
            EXPECT_NE(error, "(no error)");
        else
            EXPECT_EQ(error, c.message);

        // Chain, system slots, capture routing and calibration, preset info.
        EXPECT_EQ(stateOf(target).dump(), before.dump());
        EXPECT_TRUE(identical(target.flow->state.graph, graphBefore));
        EXPECT_FALSE(target.flow->structureDirty);
        // The chain that was running still runs, and further commits work.
        EXPECT_EQ(render(*target.flow), heardBefore);
        // Forces one more structural commit, which would fail if parts of the refused document
        // were still in the state.
        target.flow->structureDirty = true;
        EXPECT_NO_THROW(target.flow->commitGraphChanges(false));
    }
}

// A project moves between hosts with other channels: the restored Input and
// Output offer this host's channels, never those of the host that saved it.
TEST(InstanceState, ARestoredChainTakesTheChannelsOfTheHostItRunsIn)
{
    EditedInstance fourChannels; // then moved to a host of four channels
    Fixture unprepared;          // saved before any host prepared it
    // Preparing a second time, now with four channels, makes this instance's document name
    // channels that a two-channel host does not have.
    fourChannels.flow->prepare(channelNames("Input ", 4), channelNames("Output ", 4), stateRate, stateBlock);
    const json savedPrepared = stateOf(fourChannels);
    const json savedUnprepared = stateOf(unprepared);
    // Without "Input 4" in the saved text, the later checks for its absence would pass for no
    // reason.
    ASSERT_NE(savedPrepared.dump().find("Input 4"), std::string::npos);

    // Collects the labels offered for the left channel. An instance without a descriptor, or
    // without that parameter, gives an empty list, which then fails the comparison with the
    // expected names.
    const auto channelOptions = [](Fixture& f, const BlockInstance& instance)
    {
        std::vector<std::string> labels;
        const dsp::BlockDescriptor* descriptor = f.flow->state.blockDescriptors.find(instance.id);
        if (descriptor == nullptr)
            return labels;
        for (const auto& param : descriptor->params)
            if (param.id == "leftChannel")
                for (const auto& option : std::get<dsp::ListSpec>(param.spec).options)
                    labels.push_back(option.second);
        return labels;
    };

    // Two documents and two orders of restoring and preparing give four combinations. Pointers
    // spare copying the documents and let the trace tell them apart by address.
    for (const json* saved : {&savedPrepared, &savedUnprepared})
    {
        for (const bool preparedFirst : {true, false})
        {
            SCOPED_TRACE(
                std::string(saved == &savedPrepared ? "saved by a 4-channel host" : "saved unprepared") +
                (preparedFirst ? ", restored into a prepared instance" : ", restored, then prepared"));
            Fixture f;
            if (preparedFirst)
                prepareHost(*f.flow, 2);
            f.presets.loadState(*saved).wait();
            if (!preparedFirst)
            {
                // Until a host says which channels it has, the blocks offer none.
                const auto* system =
                    std::get_if<SystemBlockInstanceDescriptor>(&f.flow->state.inputSlot.instance.descriptor);
                // Stops here if the Input is not a system block, since the next line reads through
                // the pointer.
                ASSERT_NE(system, nullptr);
                EXPECT_TRUE(system->ctorParams.empty());
                // Preparing after the restore must fill in the channels just as well as preparing
                // before it.
                prepareHost(*f.flow, 2);
            }

            const std::vector<std::string> inputs{"Input 1", "Input 2"};
            const std::vector<std::string> outputs{"Output 1", "Output 2"};
            EXPECT_EQ(channelOptions(f, f.flow->state.inputSlot.instance), inputs);
            EXPECT_EQ(channelOptions(f, f.flow->state.outputSlot.instance), outputs);
            const auto state = stateOf(f).dump();
            // Searches the whole document, so a stale name is found wherever it sits. "Output 3"
            // is the first name beyond what this host has.
            EXPECT_EQ(state.find("Input 4"), std::string::npos);
            EXPECT_EQ(state.find("Output 3"), std::string::npos);

            const auto heard = render(*f.flow);
            // Both channels are added up so that sound on either side is enough; the check is that
            // the restored chain is not silent.
            EXPECT_GT(std::abs(heard[0][1000]) + std::abs(heard[1][1000]), 0.0f);
        }
    }
}

// A host saves and restores its project on a thread of its own while the audio
// thread plays and the editor reads the preset info: every save holds one of
// the restored chains and one of the restored preset infos (the two are taken
// one after the other, so they may come from different restores), and the
// audio thread stays finite and allocates nothing.
TEST(InstanceStateConcurrency, AHostSavesAndRestoresWhileAudioPlaysAndTheEditorReads)
{
    // A count of 0 says nothing unless the counting is really in place, so this has to be settled
    // first.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    json edited;
    {
        // The block ends the source instance's life before the threads start; only its document is
        // needed from here on.
        EditedInstance source;
        edited = stateOf(source);
    }
    Target target;
    const json plain = stateOf(target);
    // If the two documents agreed in either part, the checks at the end could not tell one restore
    // from the other.
    ASSERT_NE(edited["signalFlow"], plain["signalFlow"]);
    ASSERT_NE(edited["presetInfo"], plain["presetInfo"]);
    const std::optional<PresetInfo> editedInfo = edited["presetInfo"][0].get<PresetInfo>();

    // These atomics are what the threads share for control and results. The host's list of saves
    // is not protected, so it may be read only after the host thread has been joined.
    std::atomic<bool> running{true};
    std::atomic<bool> notFinite{false};
    std::atomic<std::size_t> allocations{0};
    std::atomic<int> blocks{0};
    std::thread audio(
        [&]
        {
            std::vector<float> left(stateBlock), right(stateBlock);
            // Input and output point at the same buffers, so the flow processes in place.
            const float* in[] = {left.data(), right.data()};
            float* out[] = {left.data(), right.data()};
            // Created after the two vectors, so their allocations are not counted, and read on
            // this same thread once the loop has ended.
            testSupport::AllocationCounter counter;
            while (running)
            {
                // The buffers hold the last output at this point, so the tone has to be written
                // again before each block.
                for (std::uint32_t i = 0; i < stateBlock; ++i)
                    left[i] = right[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
                target.flow->process(in, out, stateBlock);
                if (!std::all_of(left.begin(), left.end(), [](float x) { return std::isfinite(x); }) ||
                    !std::all_of(right.begin(), right.end(), [](float x) { return std::isfinite(x); }))
                    notFinite = true;
                ++blocks;
            }
            allocations = counter.count();
        });

    std::vector<json> saves;
    std::atomic<bool> hostDone{false};
    std::thread host(
        [&]
        {
            // Even rounds load the edited document and odd ones the plain one. The last round is
            // 39, which is odd, so the final save must equal the plain document.
            for (int i = 0; i < 40; ++i)
            {
                target.presets.loadState(i % 2 == 0 ? edited : plain).wait();
                saves.push_back(target.presets.getState().wait());
            }
            hostDone = true;
        });

    int unexpectedInfos = 0;
    while (!hostDone)
    {
        const std::optional<PresetInfo> info = target.presets.getPresetInfo();
        // An empty info also counts as unexpected, since an empty optional equals neither value; a
        // reader must never catch the moment between the old info and the new one.
        if (info != editedInfo && info != target.held)
            ++unexpectedInfos;
        target.flow->getMeterAndTunerValues();
        std::this_thread::yield();
    }
    // The host is joined first and audio is stopped after it, so blocks keep running through every
    // restore. Once both are joined, their results can be read without locking.
    host.join();
    running = false;
    audio.join();

    EXPECT_EQ(unexpectedInfos, 0);
    ASSERT_EQ(saves.size(), 40u);
    for (const json& save : saves)
    {
        // Each part must match one of the two documents completely. They are compared apart
        // because a save may pair the chain of one restore with the info of another.
        EXPECT_TRUE(save["signalFlow"] == edited["signalFlow"] || save["signalFlow"] == plain["signalFlow"]);
        EXPECT_TRUE(save["presetInfo"] == edited["presetInfo"] || save["presetInfo"] == plain["presetInfo"]);
    }
    EXPECT_EQ(saves.back(), plain);
    EXPECT_FALSE(notFinite.load());
    EXPECT_EQ(allocations.load(), 0u);
    // Shows that the audio loop ran at all; otherwise the two checks before this one would pass
    // without testing anything.
    EXPECT_GT(blocks.load(), 0);
}

} // namespace presetTest

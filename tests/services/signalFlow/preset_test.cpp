#include "services/signalFlow/preset.h"

#include "core/logging.h"
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace signalFlow;
using nlohmann::json;
using qdx::core::parseUUID;

namespace
{

const UUID gainType = parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9");

// A library that holds nothing: every library block falls back to a gain block.
class EmptyLibrary final : public ContentLoader
{
public:
    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override
    {
        auto [promise, future] = future::detail::makePromise<ItemData>();
        promise.reject(std::make_exception_ptr(
            std::runtime_error("LibraryItemRevision not found: " + revisionId.toString())));
        return std::move(future);
    }
};

struct Fixture
{
    std::shared_ptr<SignalFlow> flow = std::make_shared<SignalFlow>(std::make_shared<EmptyLibrary>(), false);
    PresetLoadSave presets{flow, nullptr};
};

GraphSlot gainSlot(const char* instanceId, dsp::ParamMap params = {}, dsp::ParamMap ctorParams = {})
{
    return GraphSlot{true, BlockInstance{parseUUID(instanceId),
                                         SystemBlockInstanceDescriptor{gainType, std::move(ctorParams)},
                                         std::move(params)}};
}

GraphSlot librarySlot(const char* instanceId, const char* revisionId)
{
    return GraphSlot{
        true,
        BlockInstance{parseUUID(instanceId), LibraryBlockInstanceDescriptor{parseUUID(revisionId)}, {}}};
}

Graph chainOf(std::vector<std::pair<const char*, GraphSlot>> slots)
{
    SlotMap::Storage map;
    std::vector<SlotOrParallel> routing;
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
    Fixture f;
    const auto result = f.presets.serializePreset().wait();
    EXPECT_EQ(result.data, R"({"graph":{"routing":[],"slots":{}},"schemaVersion":4})");
    EXPECT_EQ(result.dataSchemaVersion, 4);
    EXPECT_TRUE(result.references.empty());
}

TEST(PresetDocument, ReferencesAreEveryRevisionOnceInByteOrder)
{
    const char* a = "0f000000-0000-7000-8000-000000000001";
    const char* b = "8a000000-0000-7000-8000-000000000002";
    const char* c = "ff000000-0000-7000-8000-000000000003";
    const dsp::ItemRevisionReference referenceA{parseUUID(a), std::nullopt};
    const dsp::ItemRevisionReference referenceB{parseUUID(b), std::nullopt};

    // B twice as a block and once as a parameter value, A only as a
    // constructor parameter, C as a block; the map order is none of these.
    Fixture f;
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

TEST(PresetDocument, BlobReferencesCannotBeSaved)
{
    const dsp::BlobReference blob{std::string(64, 'a'), std::nullopt};
    const Graph inParams = chainOf({{"10000000-0000-4000-8000-000000000001",
                                     gainSlot("20000000-0000-4000-8000-000000000001", {{"impulse", blob}})}});
    const Graph inCtorParams =
        chainOf({{"10000000-0000-4000-8000-000000000001",
                  gainSlot("20000000-0000-4000-8000-000000000001", {}, {{"impulse", blob}})}});

    for (const Graph& graph : {inParams, inCtorParams})
    {
        Fixture f;
        f.flow->state.graph = graph;
        try
        {
            f.presets.serializePreset();
            ADD_FAILURE() << "serialised a blob reference";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Cannot serialize DSPBlobReference");
        }
        EXPECT_EQ(f.flow->state.graph, graph);

        std::set<UUID> references;
        try
        {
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
    const json emptyOrder = json::parse(R"({"slots":{},"slotOrder":[]})");
    EXPECT_EQ(migratePresetGraph3To4(emptyOrder),
              json::parse(R"({"slots":{},"slotOrder":null,"routing":[]})"));

    const json threeSlots =
        json::parse(R"({"slots":{"x":1},"slotOrder":["id-1","id-2","id-3"],"routing":"stale","extra":true})");
    EXPECT_EQ(migratePresetGraph3To4(threeSlots),
              json::parse(R"({"slots":{"x":1},"slotOrder":null,"extra":true,
        "routing":[{"type":"slot","value":"id-1"},{"type":"slot","value":"id-2"},{"type":"slot","value":"id-3"}]})"));

    try
    {
        migratePresetGraph3To4(json::parse(R"({"slots":{}})"));
        ADD_FAILURE() << "migrated a graph without slotOrder";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Missing field: slotOrder");
    }
    EXPECT_THROW(migratePresetGraph3To4(json::parse(R"({"slotOrder":{}})")), json::type_error);
}

TEST(PresetLoadSave, Version3AndVersion4OfOnePresetLoadTheSameGraph)
{
    Fixture v4;
    v4.presets.loadPreset(twoGainsV4);

    Fixture v3;
    std::vector<std::string> lines;
    {
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        v3.presets.loadPreset(asVersion3(twoGainsV4));
    }

    EXPECT_EQ(v3.flow->state.graph, v4.flow->state.graph);
    const Routing& routing = v4.flow->state.graph.routing;
    ASSERT_EQ(routing.size(), 2u);
    EXPECT_EQ(std::get<UUID>(routing[0]), parseUUID("00000000-0000-4000-8000-0000000000b1"));
    EXPECT_EQ(std::get<UUID>(routing[1]), parseUUID("00000000-0000-4000-8000-0000000000a1"));
    EXPECT_FALSE(v4.flow->state.graph.slots.find(parseUUID("00000000-0000-4000-8000-0000000000a1"))->enabled);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("INFO: Migrating preset from schema version 3 to 4 (", 0), 0u) << lines[0];
}

TEST(PresetLoadSave, LoadingReplacesOnlyTheGraphAndCommitsIt)
{
    Fixture f;
    const PresetInfo info{
        parseUUID("0f000000-0000-7000-8000-000000000001"), std::nullopt, "Clean", std::nullopt, true, false};
    f.presets.setPresetInfo(info);
    const Slot input = f.flow->state.inputSlot;
    const CaptureState capture = f.flow->state.capture;

    f.presets.loadPreset(twoGainsV4);

    EXPECT_EQ(f.flow->state.graph.slots.size(), 2u);
    // Same Input block (the commit may complete its parameters).
    EXPECT_EQ(f.flow->state.inputSlot.instance.id, input.instance.id);
    EXPECT_EQ(f.flow->state.capture, capture);
    EXPECT_EQ(f.presets.getPresetInfo(), info);
    // The commit took the dirty flag and made descriptors for the new blocks.
    EXPECT_FALSE(f.flow->structureDirty);
    EXPECT_NE(f.flow->state.blockDescriptors.find(parseUUID("00000000-0000-4000-8000-0000000000c1")),
              nullptr);
}

TEST(PresetLoadSave, DocumentsThatFailToReadLeaveTheSignalFlowUntouched)
{
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case
    {
        std::string text;
        std::string message; // empty: one of the JSON library's errors
    };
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
        SCOPED_TRACE(c.text.substr(0, 120));
        Fixture f;
        f.flow->resetGraph(true);
        const Graph before = f.flow->state.graph;
        try
        {
            f.presets.loadPreset(c.text);
            ADD_FAILURE() << "loaded";
        }
        catch (const json::exception& e)
        {
            EXPECT_TRUE(c.message.empty()) << e.what();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(identical(f.flow->state.graph, before));
        EXPECT_FALSE(f.flow->structureDirty);
    }
}

// A document that reads but whose graph cannot be scheduled (a Split block in
// a plain slot has four outputs where the chain carries two).
TEST(PresetLoadSave, APresetThatCannotBeBuiltLeavesTheChainAsItWas)
{
    const std::string splitInASlot =
        R"({"schemaVersion":4,"graph":{"slots":{
            "00000000-0000-4000-8000-0000000000b1":{"enabled":true,"instance":{"id":"00000000-0000-4000-8000-0000000000c1",
                "descriptor":{"type":"systemBlock","value":{"type":"ba35b200-19b6-4e06-b70d-7f63cc78f8c9","ctorParams":{}}},
                "params":{}}}},
          "routing":[{"type":"slot","value":"00000000-0000-4000-8000-0000000000b1"}]}})";
    Fixture f;
    f.flow->prepare({"In 1", "In 2"}, {"Out 1", "Out 2"}, 48000.0f, 64);
    f.presets.loadPreset(twoGainsV4);
    const Graph before = f.flow->state.graph;

    EXPECT_THROW(f.presets.loadPreset(splitInASlot), std::runtime_error);
    EXPECT_TRUE(identical(f.flow->state.graph, before));
    EXPECT_FALSE(f.flow->structureDirty);

    // The chain still commits, and what is saved is the chain that runs.
    EXPECT_NO_THROW(f.flow->commitGraphChanges(false));
    f.flow->structureDirty = true;
    EXPECT_NO_THROW(f.flow->commitGraphChanges(false));
    EXPECT_EQ(json::parse(f.presets.serializePreset().wait().data)["graph"]["slots"].size(), 2u);
}

//==============================================================================
TEST(PresetInfo, ModifiedFlagChangesOnlyAHeldPresetInfo)
{
    Fixture f;
    f.presets.setModified(true);
    EXPECT_EQ(f.presets.getPresetInfo(), std::nullopt);

    PresetInfo info;
    info.revisionId = parseUUID("0f000000-0000-7000-8000-000000000001");
    f.presets.setPresetInfo(info);
    f.presets.setModified(true);
    ASSERT_TRUE(f.presets.getPresetInfo());
    EXPECT_TRUE(f.presets.getPresetInfo()->modified);

    f.presets.clearPresetInfo();
    EXPECT_EQ(f.presets.getPresetInfo(), std::nullopt);
}

TEST(PresetInfo, JsonFormAndItsErrors)
{
    const PresetInfo full{
        parseUUID("0f000000-0000-7000-8000-000000000001"),
        LibraryPath{{1, 5}, {0, 7}},
        "Crunch",
        LibraryItemRevision::Metadata{"warm", std::vector<std::string>{"rock"}, std::nullopt},
        true,
        false};
    EXPECT_EQ(json(full).dump(), R"({"metadata":{"description":"warm","tags":["rock"]},"modified":true,)"
                                 R"("name":"Crunch","path":[[1,5],[0,7]],"readOnly":false,)"
                                 R"("revisionId":"0f000000-0000-7000-8000-000000000001"})");
    EXPECT_EQ(json(full).get<PresetInfo>(), full);

    const PresetInfo bare{
        parseUUID("0f000000-0000-7000-8000-000000000001"), std::nullopt, "Clean", std::nullopt, false, true};
    EXPECT_EQ(json(bare).dump(), R"({"modified":false,"name":"Clean","readOnly":true,)"
                                 R"("revisionId":"0f000000-0000-7000-8000-000000000001"})");
    EXPECT_EQ(json::parse(R"({"revisionId":"0f000000-0000-7000-8000-000000000001","name":"Clean",
                              "path":null,"metadata":null,"modified":false,"readOnly":true,"other":1})")
                  .get<PresetInfo>(),
              bare);

    const auto withPath = [](const std::string& path)
    {
        return json::parse(R"({"revisionId":"x","name":"n","modified":false,"readOnly":false,"path":)" +
                           path + "}");
    };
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
        PresetInfo target = full;
        try
        {
            c.document.get_to(target);
            ADD_FAILURE() << "read";
        }
        catch (const json::type_error& e)
        {
            EXPECT_TRUE(c.message.empty()) << e.what();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(target, full);
    }

    // Metadata that has no JSON form is not written.
    PresetInfo unwritable = full;
    unwritable.metadata->defaultParams = std::map<std::string, double>{{"gain", std::nan("")}};
    EXPECT_THROW(static_cast<void>(json(unwritable)), std::runtime_error);

    // The largest values of both fields survive.
    EXPECT_EQ(withPath("[[4294967295,18446744073709551615]]").get<PresetInfo>().path,
              (LibraryPath{{4294967295u, 18446744073709551615u}}));
}

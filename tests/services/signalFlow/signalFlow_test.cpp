/*
 * Checks SignalFlow by driving it directly and reading its public state, with no audio device
 * involved. The tests go from the start state and the system blocks through the default chain,
 * channel selection, graph edits and restoring, up to building and running schedules. Most of them
 * hinge on structureDirty: an edit sets it when the schedule has to be rebuilt, and nothing here
 * clears it again, so a test resets it by hand before the next step it wants to judge. The last
 * test runs a real second thread against the handover of schedules.
 */
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowGraph.h"

#include "dsp/blockTypes.h"
#include "dsp/meterBlock.h"
#include "dsp/routingBlocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace signalFlowTest
{
using namespace signalFlow;
using qdx::core::parseUUID;

namespace
{

UUID id(const char* text)
{
    return parseUUID(text);
}

// Builds the channel names as the state holds them, so names(2) is "Channel 1" and "Channel 2" and
// names(0) is empty. The labels count from 1, while the channel parameters checked below hold
// zero-based indices as text.
qdx::core::PersistentVector<std::string> names(int count)
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i)
        list.push_back("Channel " + std::to_string(i + 1));
    return qdx::core::PersistentVector<std::string>(list);
}

// A parameter as text, or nullopt when the instance does not hold it.
std::optional<std::string> textParam(const BlockInstance& instance, const char* paramId)
{
    // find gives a pointer that is null for a missing key, so an absent parameter can be told from
    // one holding empty text.
    const ParamValue* value = instance.params.find(paramId);
    if (value == nullptr)
        return std::nullopt;
    // Throws std::bad_variant_access if the parameter holds something other than text, which fails
    // the test instead of passing as absent.
    return std::get<std::string>(*value);
}

// A gain block with no constructor parameters and no parameter values. Callers pick the instance
// id, because parameter edits find a block by that id and not by its slot's id.
BlockInstance gainInstance(const UUID& instanceId)
{
    return BlockInstance{
        instanceId, SystemBlockInstanceDescriptor{parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9"), {}}, {}};
}

} // namespace

//==============================================================================
TEST(SignalFlow, StartsWithTheFixedSystemSlotsAndAnEmptyGraph)
{
    SignalFlow flow(nullptr, true);
    const SignalFlowState& state = flow.state;

    // The slot is held by reference into flow.state, so the table compares the live state. The ids
    // are written out as literals rather than taken from fixedIds, so a changed constant shows up
    // here.
    struct Expected
    {
        const char* name;
        const Slot& slot;
        const char* slotId;
        const char* instanceId;
        const char* type;
    };
    const Expected slots[] = {
        {"Input", state.inputSlot, "87669b57-aa93-4cb3-aa45-cd41dc64c85d",
         "43913d36-c8d5-4078-ac72-b13b6e1bda55", "ac99100c-95d3-4fc7-ae87-a4ec94f2db9d"},
        {"Output", state.outputSlot, "49a2663c-09e1-4091-8e61-b63a4f43a028",
         "266b8c24-4ccf-46f7-a30a-4dca871341d1", "36f409e4-b236-4b07-a880-87cbf3e0fe75"},
        {"Tuner", state.tunerSlot, "fb19341c-5485-476b-ae4e-8edc11beb153",
         "1fab168d-0b74-4b26-a48d-6a127e32accc", "9b32132e-5ee7-453c-a442-21eef523526f"},
        {"capture amp", state.capture.ampSlot, "d48cbf4a-1278-428b-99ca-0e69c4003f8c",
         "df135e29-5a95-49db-bf7b-dee6d24b0a06", "2abdf7c4-51b7-420f-beaa-195d74019013"},
        {"capture cab", state.capture.cabSlot, "0694d057-22a2-4476-bc30-a422edb4d0a9",
         "9a4f886a-783a-44e7-ac60-93cf5ded3211", "1b06d2d6-6e35-4a76-8757-ea88dd989f79"},
    };
    for (const auto& e : slots)
    {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.slot.slotId, id(e.slotId));
        EXPECT_EQ(e.slot.instance.id, id(e.instanceId));
        // get_if yields null when the slot holds another kind of descriptor, and the ASSERT below
        // stops the test before the pointer is used.
        const auto* system = std::get_if<SystemBlockInstanceDescriptor>(&e.slot.instance.descriptor);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->type, id(e.type));
        EXPECT_TRUE(system->ctorParams.empty());
    }
    EXPECT_TRUE(state.inputSlot.instance.params.empty());
    EXPECT_TRUE(state.outputSlot.instance.params.empty());
    EXPECT_TRUE(state.tunerSlot.instance.params.empty());
    EXPECT_TRUE(state.capture.cabSlot.instance.params.empty());
    // The capture amplifier is the one fixed slot that starts with parameter values; the four
    // others above start empty.
    EXPECT_EQ(state.capture.ampSlot.instance.params,
              (dsp::ParamMap{{"spkrComp", ParamValue{0.0}}, {"acRipple", ParamValue{0.0}}}));

    EXPECT_TRUE(state.graph.routing.empty());
    EXPECT_TRUE(state.graph.slots.empty());
    EXPECT_FALSE(state.inputMuted || state.tunerEnabled || state.recordingOutput || state.nativeRate);
    EXPECT_TRUE(state.blockDescriptors.empty());
    EXPECT_TRUE(state.inputChannelNames.empty() && state.outputChannelNames.empty());
    EXPECT_EQ(flow.getHostSampleRate(), 0.0f);
    EXPECT_EQ(flow.getInternalSampleRate(), 48000.0f);
    EXPECT_EQ(flow.getInternalBlockSize(), 0u);
    EXPECT_FALSE(flow.structureDirty);
    EXPECT_FALSE(flow.adoptPendingSchedule()) << "no schedule before the first commit";

    const CaptureState& capture = state.capture;
    EXPECT_FALSE(capture.captureMode);
    // BuildsSchedulesWithItsOwnBlocks never sets a routing and relies on this default when it
    // checks which input reaches which output in capture mode.
    EXPECT_EQ(capture.routing, (CaptureRouting{1, 0, 0, 1, -1}));
    EXPECT_EQ(capture.monitorMode, CaptureMode::Monitor::Instrument);
    EXPECT_EQ(capture.captureStatus, CaptureStatus::Idle);
    EXPECT_EQ(capture.failureReason, CaptureCheckFailure::None);
    EXPECT_EQ(capture.progress, 0.0f);
    EXPECT_EQ(capture.levelDb, 0.0f);
    EXPECT_EQ(capture.calibration, CaptureCalibration{});
}

TEST(SignalFlow, CaptureParameters)
{
    SignalFlow flow(nullptr, false);
    const CaptureState& capture = flow.state.capture;

    struct Expected
    {
        const char* id;
        const char* label;
        double min, max, defaultValue;
    };
    const Expected params[] = {
        {"instrumentInGain", "Gain", -24, 24, 0},
        {"monitorOutLevel", "Level", -60, 0, -12},
        {"modelInTrim", "Input", -9, 9, 0},
        {"modelOutTrim", "Output", -9, 9, 0},
    };
    // An ASSERT, because the loop below indexes paramDescriptors up to the size of the expected
    // table.
    ASSERT_EQ(capture.paramDescriptors.size(), std::size(params));
    for (std::size_t i = 0; i < std::size(params); ++i)
    {
        const dsp::ParamDescriptor& d = capture.paramDescriptors[i];
        EXPECT_EQ(d.id, params[i].id);
        EXPECT_EQ(d.label, params[i].label);
        // The expected value is wrapped in the same variant type, so the comparison covers both
        // the kind of spec and its numbers.
        EXPECT_EQ(d.spec, (std::variant<dsp::NumberSpec, dsp::ListSpec, dsp::ToggleSpec>{dsp::NumberSpec{
                              params[i].min, params[i].max, params[i].defaultValue, 2, dsp::unitDb}}));
    }
    // The whole map is compared. Of the four described parameters only monitorOutLevel has a
    // stored value at the start, and cabSelect is stored without having a descriptor in the list.
    EXPECT_EQ(capture.params, (dsp::ParamMap{{"cabSelect", ParamValue{dsp::ItemRevisionReference{}}},
                                             {"monitorOutLevel", ParamValue{-12.0}}}));
}

TEST(SignalFlow, SystemBlocksHaveTheirChannelsAndStartAtUnity)
{
    SignalFlow flow(nullptr, false);
    const SystemBlocks blocks = flow.getSystemBlocks();

    struct Expected
    {
        const char* name;
        BlockInstanceWrapper* block;
        int inputs, outputs;
    };
    const Expected table[] = {
        {"monoRecorder", blocks.monoRecorder, 1, 0},
        {"stereoRecorder", blocks.stereoRecorder, 2, 0},
        {"player", blocks.player, 0, 1},
        {"captureMeter", blocks.captureMeter, 1, 0},
        {"toneGenerator", blocks.toneGenerator, 0, 1},
        {"instrumentGain", blocks.instrumentGain, 1, 1},
        {"modelInGain", blocks.modelInGain, 1, 1},
        {"modelOutGain", blocks.modelOutGain, 1, 1},
        {"monitorGain", blocks.monitorGain, 2, 2},
    };
    // Collects every block pointer, so that two entries sharing one block would collapse and make
    // the final count too small.
    std::set<BlockInstanceWrapper*> distinct;
    for (const auto& e : table)
    {
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.block, nullptr);
        EXPECT_EQ(e.block->numInputChannels, e.inputs);
        EXPECT_EQ(e.block->numOutputChannels, e.outputs);
        distinct.insert(e.block);
    }
    for (BlockInstanceWrapper* meter : blocks.meters)
    {
        ASSERT_NE(meter, nullptr);
        EXPECT_EQ(meter->numInputChannels, 1);
        EXPECT_EQ(meter->numOutputChannels, 0);
        distinct.insert(meter);
    }
    // Nine named blocks plus the meters must all be separate objects.
    EXPECT_EQ(distinct.size(), std::size(table) + numMeters);

    // The gains pass at 0 dB; the tone is a full-scale 440 Hz sine.
    float in[2] = {0.5f, -0.25f};
    // One frame on two channels, so each channel buffer is a single float. The two samples differ
    // in size and sign, which would reveal swapped channels as well as a gain other than 1.
    float out[2] = {};
    const float* inPtrs[2] = {&in[0], &in[1]};
    float* outPtrs[2] = {&out[0], &out[1]};
    blocks.monitorGain->process(inPtrs, outPtrs, dsp::BlockProcessInfo{1, 48000.0f});
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], -0.25f);
    float tone[3] = {};
    float* tonePtr[1] = {tone};
    // The generator has no input channels, so there is no input array to pass.
    blocks.toneGenerator->process(nullptr, tonePtr, dsp::BlockProcessInfo{3, 48000.0f});
    // Phase advance per sample in radians, about 0.0576. The sine starts at phase 0, so sample 1
    // is about 0.05756 and sample 2 about 0.11494. Matching both pins down amplitude and frequency
    // together.
    const double step = 2 * M_PI * 440 / 48000;
    EXPECT_NEAR(tone[1], std::sin(step), 1e-5);
    EXPECT_NEAR(tone[2], std::sin(2 * step), 1e-5);
}

//==============================================================================
TEST(SignalFlow, DefaultChain)
{
    SignalFlow flow(nullptr, false);
    struct Expected
    {
        const char* slotId;
        bool enabled;
        const char* revision;
        dsp::ParamMap params;
    };
    // Listed in routing order, since the loop compares entry i of the routing with row i. The
    // second row is the only one with parameter values of its own; the others expect an empty map.
    const Expected chain[] = {
        {"8c4d5685-9414-489a-9539-4ed9b89f0796", true, "018a6fac-8132-7cc9-bfad-be12c1791dd8", {}},
        {"30754aac-638f-489b-85b5-e3aa3d53bcd8",
         false,
         "018b053a-5e54-7f9d-94e3-d395a0293d0f",
         {{"gain", ParamValue{8.0}}, {"lowCut", ParamValue{200.0}}, {"highCut", ParamValue{7000.0}}}},
        {"f9683f8b-0455-4d36-8bf0-93841afdf84e", true, "018b0529-e3b0-7f7d-90d7-a6b1d6f1d993", {}},
        {"e9c94235-06f0-41b5-9855-89489f4a16b7", true, "018ae100-ac58-7d41-8bec-f387aa8dcc3e", {}},
        {"069d6350-4136-4159-b44f-59299da12554", false, "018ae0ff-5389-7e4b-a67b-a01fae4452e8", {}},
        {"4d80feea-71dc-4b63-9b08-1519e6f119fa", false, "018a6fab-9a88-7d00-8ee2-823d36e04da0", {}},
    };

    // Instance ids from the first reset, kept in chain order so that the second reset can be
    // compared position by position.
    std::vector<UUID> firstInstances;
    // Two resets show which parts are fixed and which are new: slot ids, revisions and parameters
    // repeat, while instance ids must differ each time.
    for (int reset = 0; reset < 2; ++reset)
    {
        flow.resetGraph(true);
        const Graph& graph = flow.state.graph;
        ASSERT_EQ(graph.routing.size(), std::size(chain));
        ASSERT_EQ(graph.slots.size(), std::size(chain));
        for (std::size_t i = 0; i < std::size(chain); ++i)
        {
            SCOPED_TRACE(chain[i].slotId);
            // A routing entry is a variant. std::get throws unless the entry is a plain slot id,
            // so this also checks that the default chain is a simple series.
            EXPECT_EQ(std::get<UUID>(graph.routing[i]), id(chain[i].slotId));
            const GraphSlot& slot = graph.slots.at(id(chain[i].slotId));
            EXPECT_EQ(slot.enabled, chain[i].enabled);
            EXPECT_EQ(std::get<LibraryBlockInstanceDescriptor>(slot.instance.descriptor).itemRevisionId,
                      id(chain[i].revision));
            EXPECT_EQ(slot.instance.params, chain[i].params);
            EXPECT_TRUE(slot.instance.id.isSet());
            if (reset == 0)
                firstInstances.push_back(slot.instance.id);
            else
                EXPECT_NE(slot.instance.id, firstInstances[i]) << "a new preset gets new blocks";
        }
    }
    // The ids must also differ from each other within one reset, which a set shows by keeping its
    // full size.
    EXPECT_EQ(std::set<UUID>(firstInstances.begin(), firstInstances.end()).size(), std::size(chain));
    EXPECT_FALSE(flow.structureDirty) << "resetGraph leaves marking and committing to its caller";

    // With false the graph is emptied, even though the default chain was in place just before.
    flow.resetGraph(false);
    EXPECT_TRUE(flow.state.graph.routing.empty());
    EXPECT_TRUE(flow.state.graph.slots.empty());
}

//==============================================================================
namespace
{
// One run of updateChannelSelection: the channel counts and Input parameters it starts from, the
// id of the parameter reported as changed, and the result. In the four expected channels nullopt
// means that the parameter must be absent, not that it is empty.
struct ChannelCase
{
    const char* name;
    int numInputs, numOutputs;
    dsp::ParamMap inputParams;
    bool monoFromDescriptor; // the live Input block's descriptor says mono
    std::optional<std::string> changed;
    std::optional<std::string> inLeft, inRight, outLeft, outRight;
    bool dirty;
};
ParamValue text(const char* t)
{
    return ParamValue{std::string(t)};
}
} // namespace

TEST(SignalFlow, UpdateChannelSelection)
{
    const auto none = std::nullopt;
    // Without mono, missing channels are filled with "0" and "1" as far as channels exist, so one
    // channel leaves the right parameter absent and none leaves both absent. With mono, both Input
    // sides end up equal: starting from left "0" and right "1", a change to rightChannel gives "1"
    // on both sides, any other change gives "0". The flag is expected only where a parameter is
    // really written, so the consistent pair "1"/"0" stays clean.
    const ChannelCase cases[] = {
        {"two channels each, nothing chosen yet", 2, 2, {}, false, none, "0", "1", "0", "1", true},
        {"one channel each", 1, 1, {}, false, none, "0", none, "0", none, true},
        {"no channels at all", 0, 0, {}, false, none, none, none, none, none, false},
        {"mono follows a changed right channel",
         2,
         2,
         {{"mono", ParamValue{true}}, {"leftChannel", text("0")}, {"rightChannel", text("1")}},
         false,
         "rightChannel",
         "1",
         "1",
         "0",
         "1",
         true},
        {"mono otherwise follows the left channel",
         2,
         0,
         {{"mono", ParamValue{true}}, {"leftChannel", text("0")}, {"rightChannel", text("1")}},
         false,
         "gain",
         "0",
         "0",
         none,
         none,
         true},
        {"mono with nothing changed",
         2,
         0,
         {{"mono", ParamValue{true}}, {"leftChannel", text("1")}, {"rightChannel", text("0")}},
         false,
         none,
         "1",
         "1",
         none,
         none,
         true},
        {"mono from the live block's default", 2, 0, {}, true, none, "0", "0", none, none, true},
        {"an explicit mono off beats the default",
         2,
         0,
         {{"mono", ParamValue{false}}},
         true,
         none,
         "0",
         "1",
         none,
         none,
         true},
        {"already consistent",
         2,
         0,
         {{"leftChannel", text("1")}, {"rightChannel", text("0")}},
         false,
         none,
         "1",
         "0",
         none,
         none,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new flow for each case, so neither parameters nor the dirty flag carry over from the
        // row before.
        SignalFlow flow(nullptr, false);
        flow.state.inputChannelNames = names(c.numInputs);
        flow.state.outputChannelNames = names(c.numOutputs);
        flow.state.inputSlot.instance.params = c.inputParams;
        // Puts a descriptor under the Input's instance id, taken from a block built with
        // defaultMono on. The mono setting can then come from the descriptor while the instance's
        // own parameters stay empty.
        if (c.monoFromDescriptor)
        {
            const auto input = createBlockInstance(SystemBlockInstanceDescriptor{
                blockTypeIds::input, {{"defaultMono", ParamValue{true}}}});
            // The map is persistent: set returns a changed copy, which has to be assigned back to
            // take effect.
            flow.state.blockDescriptors =
                flow.state.blockDescriptors.set(flow.state.inputSlot.instance.id, input->getDescriptor());
        }
        {
            // Tests that call updateChannelSelection directly hold stateLock around it, while
            // edits such as setBlockParam are called without it. The inner scope releases the lock
            // before the results are read.
            std::lock_guard lock(flow.stateLock);
            flow.updateChannelSelection(c.changed);
        }
        EXPECT_EQ(textParam(flow.state.inputSlot.instance, "leftChannel"), c.inLeft);
        EXPECT_EQ(textParam(flow.state.inputSlot.instance, "rightChannel"), c.inRight);
        EXPECT_EQ(textParam(flow.state.outputSlot.instance, "leftChannel"), c.outLeft);
        EXPECT_EQ(textParam(flow.state.outputSlot.instance, "rightChannel"), c.outRight);
        EXPECT_EQ(flow.structureDirty.load(), c.dirty);
    }
}

TEST(SignalFlow, OnlyChannelParametersMakeAParameterEditStructural)
{
    SignalFlow flow(nullptr, false);
    flow.state.inputChannelNames = names(2);
    flow.state.outputChannelNames = names(2);
    const UUID slotId = parseUUID("5e000000-0000-4000-8000-000000000001");
    const UUID instanceId = parseUUID("5e000000-0000-4000-8000-000000000002");
    flow.insertBlock(slotId, gainInstance(instanceId), Cursor{{0}, 0});
    EXPECT_TRUE(flow.structureDirty);

    // Inserting the block marked the structure, so the flag is cleared here; otherwise the check
    // after the parameter edit could not tell who set it.
    flow.structureDirty = false;
    flow.setBlockParam(instanceId, "gain", ParamValue{3.0});
    EXPECT_EQ(flow.state.graph.slots.at(slotId).instance.params.at("gain"), ParamValue{3.0});
    EXPECT_FALSE(flow.structureDirty) << "a graph slot's parameter needs no new schedule";

    // A copy taken before the edit. An id that matches no instance must be ignored without an
    // error and without touching the graph.
    const Graph before = flow.state.graph;
    flow.setBlockParam(slotId, "gain", ParamValue{5.0}); // a slot id, not an instance id
    EXPECT_TRUE(identical(flow.state.graph, before));
    EXPECT_FALSE(flow.structureDirty);

    // "mono" on the Input re-runs the channel selection.
    flow.setBlockParam(fixedIds::inputInstance(), "mono", ParamValue{true});
    EXPECT_TRUE(flow.structureDirty);
    EXPECT_EQ(textParam(flow.state.inputSlot.instance, "leftChannel"), "0");
    EXPECT_EQ(textParam(flow.state.inputSlot.instance, "rightChannel"), "0");
    // The output channels are filled in as well, although only the Input was edited: one selection
    // run covers both ends. Mono applies to the Input alone, so the right output is "1" and not
    // "0".
    EXPECT_EQ(textParam(flow.state.outputSlot.instance, "rightChannel"), "1");

    flow.structureDirty = false;
    flow.setBlockParam(fixedIds::inputInstance(), "rightChannel", text("1"));
    EXPECT_TRUE(flow.structureDirty);
    EXPECT_EQ(textParam(flow.state.inputSlot.instance, "leftChannel"), "1")
        << "mono follows the side changed";

    // The Output behaves in the same way: its level is an ordinary parameter, while its channel
    // choice changes which host channel is written and so needs a new schedule.
    flow.structureDirty = false;
    flow.setBlockParam(fixedIds::outputInstance(), "level", ParamValue{-6.0});
    EXPECT_FALSE(flow.structureDirty);
    flow.setBlockParam(fixedIds::outputInstance(), "leftChannel", text("1"));
    EXPECT_TRUE(flow.structureDirty);
}

TEST(SignalFlow, EditsMarkTheStructureDirtyOnlyWhenTheyChangeIt)
{
    SignalFlow flow(nullptr, false);
    std::vector<UUID> slots;
    for (int i = 0; i < 4; ++i)
    {
        // The index is appended as the last hex digit, giving slot ids ending in 10 to 13 and
        // instance ids ending in 20 to 23. More than ten blocks would make the text too long for a
        // UUID.
        slots.push_back(parseUUID("5e000000-0000-4000-8000-00000000001" + std::to_string(i)));
        // At step i the graph already holds i slots, so a cursor at index i appends, and the
        // routing ends up in the order of the slots vector.
        flow.insertBlock(slots.back(),
                         gainInstance(parseUUID("5e000000-0000-4000-8000-00000000002" + std::to_string(i))),
                         Cursor{{i}, 0});
    }
    const UUID unknown = parseUUID("5e000000-0000-4000-8000-0000000000ff");

    // The edit is stored as a function so that it runs inside the loop, after the flag has been
    // cleared, and not while the table is being built.
    struct EditCase
    {
        const char* name;
        std::function<void()> edit;
        bool dirty;
    };
    // All rows act on the same flow, each on the graph the row before left behind, so their order
    // matters. Each edit that changes something is paired with one that names an unknown slot or
    // leaves everything in place.
    const EditCase cases[] = {
        {"disable an unknown slot", [&] { flow.setBlockEnabled(unknown, false); }, false},
        {"disable a slot", [&] { flow.setBlockEnabled(slots[0], false); }, true},
        {"replace an unknown slot's instance",
         [&] { flow.replaceSlotInstance(unknown, gainInstance(unknown)); }, false},
        {"move a slot onto its own place",
         [&] {
             flow.moveBlockBefore(slots[1], Cursor{{1}, 0});
         },
         false},
        {"move a slot",
         [&] {
             flow.moveBlockBefore(slots[1], Cursor{{3}, 0});
         },
         true},
        {"swap a slot with itself", [&] { flow.swapBlocks(slots[2], slots[2]); }, false},
        {"swap two slots", [&] { flow.swapBlocks(slots[1], slots[2]); }, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        flow.structureDirty = false;
        c.edit();
        EXPECT_EQ(flow.structureDirty.load(), c.dirty);
    }
    // [A, B, C, D]: B moved before D gives [A, C, B, D]; swapping B and C
    // restores the order.
    EXPECT_EQ(flow.state.graph.routing, (Routing{slots[0], slots[1], slots[2], slots[3]}));

    // A failing edit leaves the graph and the flag alone.
    flow.structureDirty = false;
    const Graph before = flow.state.graph;
    // The first insert reuses a slot id that is already in the graph; the second has a new id but
    // a cursor with an empty path, which names no position.
    EXPECT_THROW(flow.insertBlock(slots[0], gainInstance(unknown), Cursor{{0}, 0}), std::runtime_error);
    EXPECT_THROW(flow.insertBlock(unknown, gainInstance(unknown), Cursor{{}, 0}), std::runtime_error);
    EXPECT_TRUE(identical(flow.state.graph, before));
    EXPECT_FALSE(flow.structureDirty);
}

TEST(SignalFlow, RestoreAndCaptureState)
{
    SignalFlow flow(nullptr, false);
    flow.state.inputChannelNames = names(2);
    // The default chain gives the graph some content, so that the check for an untouched graph
    // below means more than two empty graphs being equal.
    flow.resetGraph(true);
    const Graph defaultGraph = flow.state.graph;

    // Without a chain only the capture settings change; the graph stays.
    const CaptureRouting routing{3, 2, 1, 0, 4};
    CaptureCalibration calibration;
    calibration.captureOutputReference_dBu = 7.5f;
    flow.restoreState(PersistedState{{}, PersistedCapture{routing, calibration}});
    EXPECT_TRUE(flow.structureDirty);
    EXPECT_EQ(flow.state.capture.routing, routing);
    EXPECT_EQ(flow.state.capture.calibration, calibration);
    EXPECT_TRUE(identical(flow.state.graph, defaultGraph));
    // Two input channel names are set, so a selection run would have filled in leftChannel. Its
    // absence proves that none took place.
    EXPECT_FALSE(flow.state.inputSlot.instance.params.count("leftChannel"))
        << "no channel selection without a chain";

    // A chain replaces graph, Input and Output, and the channels are completed.
    flow.structureDirty = false;
    const UUID slotId = parseUUID("5e000000-0000-4000-8000-000000000031");
    // The saved Input has an instance id of its own and no parameters. The id shows that the slot
    // was replaced, and the empty parameters show that the channels were completed after the
    // replacement.
    Chain chain{Graph{SlotMap{{slotId, GraphSlot{false, gainInstance(slotId)}}}, Routing{slotId}},
                Slot{fixedIds::inputSlot(),
                     BlockInstance{parseUUID("5e000000-0000-4000-8000-000000000032"),
                                   SystemBlockInstanceDescriptor{blockTypeIds::input, {}},
                                   {}}},
                flow.state.outputSlot};
    flow.restoreState(PersistedState{{chain}, std::nullopt});
    EXPECT_TRUE(flow.structureDirty);
    EXPECT_EQ(flow.state.graph, chain.graph);
    EXPECT_EQ(flow.state.inputSlot.instance.id, chain.input.instance.id);
    EXPECT_EQ(textParam(flow.state.inputSlot.instance, "rightChannel"), "1");
    EXPECT_EQ(flow.state.capture.routing, routing) << "no saved capture part: the settings stay";

    // Compared with the current state and not with the chain restored above, because completing
    // the channels has added parameters to the Input since then.
    const PersistedState saved = flow.captureState();
    ASSERT_EQ(saved.chains.size(), 1u);
    EXPECT_EQ(saved.chains[0].graph, flow.state.graph);
    EXPECT_EQ(saved.chains[0].input, flow.state.inputSlot);
    EXPECT_EQ(saved.chains[0].output, flow.state.outputSlot);
    // The capture part is written even though the last restore had none, and it still carries the
    // settings from the first one.
    ASSERT_TRUE(saved.capture.has_value());
    EXPECT_EQ(saved.capture->routing, routing);
    EXPECT_EQ(saved.capture->calibration, calibration);
}

TEST(SignalFlow, BuildsSchedulesWithItsOwnBlocks)
{
    SignalFlow flow(nullptr, true);
    flow.state.inputChannelNames = names(2);
    flow.state.outputChannelNames = names(2);
    {
        std::lock_guard lock(flow.stateLock);
        // Chooses channels 0 and 1 on both ends before the schedule is built, so that the host
        // buffers below are really connected.
        flow.updateChannelSelection();
    }
    // Maps an instance id to the instance and its live block. The test supplies the blocks for the
    // slots, while the recorders, gains and meters come from the flow itself.
    InstanceTable table;
    for (const Slot* slot : {&flow.state.inputSlot, &flow.state.outputSlot, &flow.state.tunerSlot})
        table[slot->instance.id] = InstanceEntry{
            slot->instance,
            createBlockInstance(std::get<SystemBlockInstanceDescriptor>(slot->instance.descriptor))};
    const SystemBlocks system = flow.getSystemBlocks();
    // The test calls the schedule directly, so it prepares the meters itself, with the same block
    // size and rate that are used for building and running.
    for (BlockInstanceWrapper* meter : system.meters)
        meter->prepare(dsp::BlockProcessInfo{16, 48000.0f});

    Schedule schedule = flow.buildSchedule(flow.state, table, dsp::BlockProcessInfo{16, 48000.0f});
    // Constant signals that differ in size and sign, so each channel can be recognised in the
    // outputs and on the meters.
    std::vector<float> left(16, 0.25f), right(16, -0.5f), outLeft(16), outRight(16);
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {outLeft.data(), outRight.data()};
    schedule(in, out, dsp::BlockProcessInfo{16, 48000.0f});

    // The cast is unchecked and relies on every entry in meters wrapping a MonoMeterBlock. The
    // peak is a magnitude: the right channel at -0.5 reads 0.5.
    const auto peak = [&](std::size_t meter)
    { return static_cast<MonoMeterBlock*>(system.meters[meter]->getBlock())->peak.load(); };
    // The input pair is measured before the Input block changes the level, so these meters show
    // the host samples exactly.
    EXPECT_EQ(peak(inputPairMeters), 0.25f);
    EXPECT_EQ(peak(inputPairMeters + 1), 0.5f);
    EXPECT_GT(peak(outputPairMeters), 0.25f) << "the Input block lifts the level";
    // The inputs have the ratio 0.25 / -0.5 = -0.5. If both sides went through the same gain, the
    // outputs keep that ratio whatever the gain is.
    EXPECT_EQ(outLeft[15], outRight[15] * -0.5f);

    // The capture form with stand-ins for the capture amplifier and cabinet.
    flow.state.capture.captureMode = true;
    // The capture form uses two more slots, so their instances need entries in the table before
    // the next build. The amplifier's place is taken by a mono gain with one input and one output,
    // the cabinet's by the system gain block.
    table[flow.state.capture.ampSlot.instance.id] = InstanceEntry{
        flow.state.capture.ampSlot.instance, std::make_shared<BlockTypeInstanceWrapper<MonoGainBlock>>(1, 1)};
    table[flow.state.capture.cabSlot.instance.id] = InstanceEntry{
        flow.state.capture.cabSlot.instance, createBlockInstance(SystemBlockInstanceDescriptor{
                                                 parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9"), {}})};
    // Built from the same table and the changed state. Only captureMode selects the other form;
    // the buffers and the input signal are reused.
    Schedule capture = flow.buildSchedule(flow.state, table, dsp::BlockProcessInfo{16, 48000.0f});
    capture(in, out, dsp::BlockProcessInfo{16, 48000.0f});
    // Output 0 sends the instrument (input 0), output 1 is the monitor's left: the return (input 1).
    EXPECT_EQ(outLeft[0], 0.25f);
    EXPECT_EQ(outRight[0], -0.5f);
    EXPECT_EQ(peak(hostInputMeters + 1), 0.5f);
}

//==============================================================================
namespace
{
// Counts how often a block is destroyed on the thread it is told to watch.
struct DestructionWitness
{
    const std::atomic<std::thread::id>* watched;
    std::atomic<int>* destroyedThere;

    ~DestructionWitness()
    {
        // Until the watched thread has stored its id, the atomic holds a default id, which equals
        // that of no running thread.
        if (std::this_thread::get_id() == watched->load())
            destroyedThere->fetch_add(1);
    }
    void process(const float* const*, float* const*, const dsp::BlockProcessInfo&) {}
};
} // namespace

TEST(SignalFlowConcurrency, TheAudioThreadAdoptsSchedulesButNeverReleasesBlocks)
{
    SignalFlow flow(nullptr, false);
    std::atomic<std::thread::id> audioThread;
    std::atomic<int> destroyedOnAudioThread{0};
    std::atomic<bool> committing{true};
    std::atomic<int> adopted{0};

    std::thread audio(
        [&]
        {
            audioThread = std::this_thread::get_id();
            // Polls without pausing, so that adoption meets the commits at as many different
            // moments as possible. Not every schedule has to be adopted: a newer one may arrive
            // first.
            while (committing)
                if (flow.adoptPendingSchedule())
                    ++adopted;
        });
    // Waits until the audio thread is running. Otherwise many of the commits could be over before
    // the first attempt to adopt.
    while (audioThread.load() == std::thread::id{})
        std::this_thread::yield();

    for (int commit = 0; commit < 2000; ++commit)
    {
        // One new block per commit with one input and no outputs, so each replaced schedule leaves
        // a block behind that some thread has to release.
        std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks{
            std::make_shared<BlockTypeInstanceWrapper<DestructionWitness>>(
                1, 0, DestructionWitness{&audioThread, &destroyedOnAudioThread})};
        GraphBuilder builder;
        builder.addOutput(builder.addBlock(*blocks[0], builder.addGraphInputs(1)));
        // The builder knows the block by reference. Moving the vector moves only the shared
        // pointers, so the block keeps its address while its ownership passes to the flow together
        // with the schedule.
        flow.handOverSchedule(builder.generateSchedule(dsp::BlockProcessInfo{8, 48000.0f}),
                              std::move(blocks));
    }
    committing = false;
    // Joined before the counters are read, so no adoption can still be running.
    audio.join();

    // Guards against an empty success: with no schedule adopted, the count of 0 below would prove
    // nothing.
    EXPECT_GT(adopted.load(), 0);
    EXPECT_EQ(destroyedOnAudioThread.load(), 0);
}

} // namespace signalFlowTest

/*
 * Checks how a signal flow turns edits of its working state into live blocks and schedules for the
 * audio thread. Tests edit the state, call commitGraphChanges, and then call adoptPendingSchedule
 * in the audio thread's place to see whether a new schedule was waiting. A block creator installed
 * in the flow builds probes in place of the chain's blocks; they report their creation,
 * parameters, preparation and destruction to a shared Lab, which the assertions read. Edits made
 * directly on the state usually set structureDirty by hand, and some leave it out to show that the
 * commit sees the change itself. Further tests cover content loaders that fail or never answer,
 * and commits that race with the audio thread.
 */
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowGraph.h"

#include "common/directoryContentLoader.h"
#include "core/logging.h"
#include "dsp/blockTypes.h"
#include "dsp/routingBlocks.h"
#include "support/logLines.h"
#include "support/testContentLoaders.h"
#include "support/testFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace signalFlowCommitTest
{
namespace
{
using namespace signalFlow;
using nlohmann::json;
using qdx::core::parseUUID;

// A block type of the tests only; the lab's creator makes a probe for it.
const UUID probeType = parseUUID("5e1f0c3a-7d1e-4c55-9a40-2b8f0e6d1c01");
// Known neither to the lab's creator nor to createBlockInstance, so asking for it makes the
// creation throw.
const UUID unknownType = parseUUID("5e1f0c3a-7d1e-4c55-9a40-2b8f0e6d1cff");
// The type a commit falls back to when a library block cannot be had.
const UUID stereoGainType = parseUUID("9fd079fa-66e8-4203-b903-e5c040deb4d9");

struct ParamCall
{
    std::string block; // the probe's "name"
    std::string id;
    ParamValue value;

    // Compares the value along with the names, so a call with the right parameter but an old value
    // does not match.
    friend bool operator==(const ParamCall&, const ParamCall&) = default;
    // Found by GoogleTest through argument-dependent lookup. It prints which alternative the value
    // holds and not the value, so two calls that differ only in value look alike in a failure.
    friend void PrintTo(const ParamCall& call, std::ostream* out)
    {
        *out << call.block << "." << call.id << " (alternative " << call.value.index() << ")";
    }
};

// Watches the blocks a signal flow makes: what it asks for, what each probe
// receives, and on which thread each probe dies.
struct Lab
{
    // Needed because probes can be created, called and destroyed on different threads; the creator
    // and the probes lock it for each record they make.
    std::mutex mutex;
    // Kept in the order of the requests, including those for types that cannot be made, so the
    // last entry shows what a slot finally got.
    std::vector<SystemBlockInstanceDescriptor> requested;
    std::vector<ParamCall> calls;
    std::map<std::string, int> created;
    // Keyed by name: if two probes share a name, the later death replaces the earlier one.
    std::map<std::string, std::thread::id> destroyedOn;
    int prepared = 0;

    std::vector<ParamCall> takeCalls()
    {
        std::lock_guard lock(mutex);
        // Hands out the list and leaves it empty, so a test sees just the calls since it last
        // asked.
        return std::exchange(calls, {});
    }
    int createdCount(const std::string& name)
    {
        std::lock_guard lock(mutex);
        // A name that was never created gets an entry with 0 here, so asking about an unknown
        // probe is no error.
        return created[name];
    }
    std::optional<std::thread::id> diedOn(const std::string& name)
    {
        std::lock_guard lock(mutex);
        const auto found = destroyedOn.find(name);
        // No value means that no probe of this name has died yet, which is how the tests ask
        // whether a block is still held.
        return found == destroyedOn.end() ? std::nullopt : std::optional(found->second);
    }
};

// Two in, two out unless made for the capture amplifier; three parameters, one
// of each kind, with fixed defaults.
class ProbeBlock final : public BlockInstanceWrapper
{
public:
    ProbeBlock(std::shared_ptr<Lab> l, std::string n, std::int32_t inputs, std::int32_t outputs)
        : BlockInstanceWrapper(inputs, outputs), lab(std::move(l)), name(std::move(n))
    {
    }
    // Runs on whichever thread drops the last reference to the probe, which is the very thing the
    // threading tests look at. The probe's own reference keeps the lab alive until this is done.
    ~ProbeBlock() override
    {
        std::lock_guard lock(lab->mutex);
        lab->destroyedOn[name] = std::this_thread::get_id();
    }

    void prepare(const dsp::BlockProcessInfo&) override
    {
        std::lock_guard lock(lab->mutex);
        // One count for all probes together, so tests compare it before and after a step.
        ++lab->prepared;
    }
    void process(const float* const*, float* const* outputs, const dsp::BlockProcessInfo& info) override
    {
        for (std::int32_t c = 0; c < numOutputChannels; ++c)
            std::fill(outputs[c], outputs[c] + info.numSamples, 0.0f);
    }
    void setParam(const std::string& id, const ParamValue* value) override
    {
        std::lock_guard lock(lab->mutex);
        // A null value is recorded as a default-made ParamValue, so the call still shows up in the
        // list.
        lab->calls.push_back({name, id, value != nullptr ? *value : ParamValue{}});
    }
    dsp::BlockDescriptor getDescriptor() override
    {
        dsp::BlockDescriptor d;
        d.name = name;
        d.numInputChannels = numInputChannels;
        d.numOutputChannels = numOutputChannels;
        // The commit completes a block's parameters from this list: a missing "bright" becomes
        // false and a missing "mode" becomes "a", while names not listed here are dropped.
        d.params = {
            {"drive", "Drive", dsp::NumberSpec{0.0, 10.0, 1.0, 2, dsp::unitPlain}},
            {"mode", "Mode", dsp::ListSpec{{{"a", "A"}, {"b", "B"}}, "a"}},
            {"bright", "Bright", dsp::ToggleSpec{false}},
        };
        return d;
    }
    void* getBlock() override { return this; }

private:
    std::shared_ptr<Lab> lab;
    std::string name;
};

std::string nameOf(const SystemBlockInstanceDescriptor& descriptor)
{
    const ParamValue* name = descriptor.ctorParams.find("name");
    // An absent name and one that is not a string both give an empty text instead of an exception.
    return name != nullptr && std::holds_alternative<std::string>(*name) ? std::get<std::string>(*name) : "";
}

SignalFlow::BlockCreator labCreator(const std::shared_ptr<Lab>& lab)
{
    // The returned function holds its own reference to the lab, so the lab lives as long as the
    // flow that was given the creator.
    return [lab](const SystemBlockInstanceDescriptor& d) -> std::shared_ptr<BlockInstanceWrapper>
    {
        {
            // Recorded before the type is looked at, so a request that later throws is still in
            // the list. The lock ends with this scope and is not held while a block is made.
            std::lock_guard lock(lab->mutex);
            lab->requested.push_back(d);
        }
        // The audition amplifier and cabinet are probes too: one channel
        // through the amplifier, two through the cabinet.
        std::string name;
        std::int32_t inputs = 2;
        std::int32_t outputs = 2;
        if (d.type == probeType)
            name = nameOf(d);
        else if (d.type == blockTypeIds::amp)
            name = "captureAmp", inputs = outputs = 1;
        else if (d.type == blockTypeIds::cab)
            name = "captureCab";
        else
            return createBlockInstance(d);
        {
            // Reached for probes only: blocks made by createBlockInstance have returned above and
            // are not counted.
            std::lock_guard lock(lab->mutex);
            ++lab->created[name];
        }
        return std::make_shared<ProbeBlock>(lab, name, inputs, outputs);
    };
}

using testSupport::LogLines;

//==============================================================================
class SignalFlowCommit : public ::testing::Test
{
protected:
    // The creator has to be in place before the first commit, because that is when blocks are
    // made. A test that replaces the flow must install it again.
    explicit SignalFlowCommit(std::shared_ptr<ContentLoader> loader = nullptr)
        : flow(std::make_unique<SignalFlow>(std::move(loader), false))
    {
        flow->setBlockCreator(labCreator(lab));
    }

    BlockInstance probe(const std::string& name, dsp::ParamMap params = {})
    {
        // Each call generates a new instance id, so two probes with the same name are still two
        // different blocks to the flow.
        return BlockInstance{ids.generate(), SystemBlockInstanceDescriptor{probeType, {{"name", name}}},
                             std::move(params)};
    }

    // Appends a slot to the top-level routing; returns the slot id.
    UUID append(BlockInstance instance)
    {
        const UUID slotId = ids.generate();
        // routedCount is the index just past the last routed slot: the first block goes to 0, the
        // next to 1. It has to match the top-level routing, which is why remove counts it down.
        flow->insertBlock(slotId, std::move(instance), Cursor{{static_cast<std::int32_t>(routedCount++)}, 0});
        return slotId;
    }

    void remove(const UUID& slotId)
    {
        // The position is looked up before the routing changes. The edit goes past the flow's own
        // methods, so the flag is set by hand below.
        const CursorPath path = findSlotCursor(flow->state.graph.routing, slotId);
        flow->state.graph.routing = removeAtCursor(flow->state.graph.routing, path);
        flow->state.graph.slots = flow->state.graph.slots.erase(slotId);
        flow->structureDirty = true;
        --routedCount;
    }

    const BlockInstance& instanceIn(const UUID& slotId)
    {
        // Refers into the slot map as it is now. A commit can write completed parameters back, so
        // tests copy the id or ask again afterwards.
        return flow->state.graph.slots.at(slotId).instance;
    }

    bool hasLiveDescriptor(const UUID& instanceId)
    {
        // Takes an instance id and not a slot id: the descriptors belong to the block, and a slot
        // can get another instance.
        return flow->state.blockDescriptors.count(instanceId) == 1;
    }

    std::shared_ptr<Lab> lab = std::make_shared<Lab>();
    qdx::core::UUIDv7Generator ids;
    std::unique_ptr<SignalFlow> flow;
    std::size_t routedCount = 0;
};

std::vector<ParamCall> sorted(std::vector<ParamCall> calls)
{
    // Lets tests compare calls without relying on the order in which a commit hands parameters
    // over. Two calls for the same block and parameter have no fixed order among themselves.
    std::sort(calls.begin(), calls.end(),
              [](const ParamCall& a, const ParamCall& b)
              { return std::tie(a.block, a.id) < std::tie(b.block, b.id); });
    return calls;
}

//==============================================================================
TEST_F(SignalFlowCommit, ParameterEditHandsOnlyTheChangedValuesToTheLiveBlock)
{
    const UUID slotA = append(probe("A", {{"drive", 2.0}}));
    flow->commitGraphChanges(false);
    // Called on the test's own thread here; true means that a schedule was waiting and has now
    // been taken.
    ASSERT_TRUE(flow->adoptPendingSchedule());

    // A new block gets every parameter, the missing ones at their defaults,
    // and the completed set is written back into the working state.
    EXPECT_EQ(sorted(lab->takeCalls()),
              (std::vector<ParamCall>{{"A", "bright", false}, {"A", "drive", 2.0}, {"A", "mode", "a"}}));
    EXPECT_EQ(instanceIn(slotA).params,
              (dsp::ParamMap{{"bright", false}, {"drive", 2.0}, {"mode", std::string("a")}}));
    EXPECT_EQ(lab->prepared, 0) << "no block is prepared before the host rate is known";

    // Parameters are set by the instance's id, so it is copied out before the edits that replace
    // the slot's contents.
    const UUID instanceA = instanceIn(slotA).id;
    flow->setBlockParam(instanceA, "drive", 3.0);
    flow->setBlockParam(instanceA, "mode", std::string("b"));
    flow->commitGraphChanges(false);
    // "bright" is missing from the expected calls because it was not edited; both edits reach the
    // block in one commit.
    EXPECT_EQ(sorted(lab->takeCalls()), (std::vector<ParamCall>{{"A", "drive", 3.0}, {"A", "mode", "b"}}));
    EXPECT_FALSE(flow->adoptPendingSchedule()) << "a parameter edit builds no schedule";

    flow->setBlockParam(instanceA, "drive", 3.0);
    flow->commitGraphChanges(false);
    EXPECT_TRUE(lab->takeCalls().empty()) << "an unchanged value is not handed over again";

    // One creation and no death over three commits: the parameter edits went to the same block
    // throughout.
    EXPECT_EQ(lab->createdCount("A"), 1);
    EXPECT_FALSE(lab->diedOn("A"));
    EXPECT_FALSE(flow->structureDirty);
}

TEST_F(SignalFlowCommit, StructuralEditsLeaveANewScheduleAndDisablingKeepsTheBlock)
{
    const UUID slotA = append(probe("A"));
    const UUID slotB = append(probe("B"));
    flow->commitGraphChanges(false);
    ASSERT_TRUE(flow->adoptPendingSchedule());
    const UUID instanceB = instanceIn(slotB).id;
    // Drops the calls of the first commit, so that an empty list in the loop means that no
    // parameter was handed over again.
    lab->takeCalls();

    struct Step
    {
        const char* name;
        std::function<void()> edit;
    };
    // The steps build on each other: B is disabled, enabled, swapped with A, and finally disabled
    // once more while the tuner is on.
    const Step steps[] = {
        {"disable", [&] { flow->setBlockEnabled(slotB, false); }},
        {"enable", [&] { flow->setBlockEnabled(slotB, true); }},
        {"swap", [&] { flow->swapBlocks(slotA, slotB); }},
        {"tuner on",
         [&]
         {
             flow->state.tunerEnabled = true;
             flow->structureDirty = true;
         }},
        {"disable without the flag",
         [&]
         {
             // Seen through the slot's enabled flag alone.
             const GraphSlot slot = flow->state.graph.slots.at(slotB);
             // Replaces the slot without setting structureDirty, so the commit must compare the
             // enabled flags itself to notice the change.
             flow->state.graph.slots = flow->state.graph.slots.set(slotB, GraphSlot{false, slot.instance});
         }},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.edit();
        flow->commitGraphChanges(false);
        // Each step must yield a schedule of its own, which is taken at once so that the next step
        // starts with none waiting.
        EXPECT_TRUE(flow->adoptPendingSchedule());
        EXPECT_TRUE(hasLiveDescriptor(instanceB));
        EXPECT_TRUE(lab->takeCalls().empty());
    }
    EXPECT_EQ(lab->createdCount("A"), 1);
    EXPECT_EQ(lab->createdCount("B"), 1);
    EXPECT_FALSE(lab->diedOn("B")) << "a disabled slot keeps its block";

    // The control for the loop: without an edit the same commit leaves nothing to adopt.
    flow->commitGraphChanges(false);
    EXPECT_FALSE(flow->adoptPendingSchedule()) << "nothing changed";
}

TEST_F(SignalFlowCommit, ReplacedInstanceGetsANewBlockWithAllItsParameters)
{
    const UUID slot = append(probe("A", {{"drive", 2.0}}));
    flow->commitGraphChanges(false);
    ASSERT_TRUE(flow->adoptPendingSchedule());
    lab->takeCalls();

    // The slot and its place in the routing stay, but the instance has another id, and that is
    // what makes the commit build a new block.
    flow->replaceSlotInstance(slot, probe("A2", {{"drive", 4.0}}));
    flow->commitGraphChanges(false);
    EXPECT_TRUE(flow->adoptPendingSchedule());
    // Even the values equal to those the old block had are handed over, because the new block has
    // received nothing yet.
    EXPECT_EQ(sorted(lab->takeCalls()),
              (std::vector<ParamCall>{{"A2", "bright", false}, {"A2", "drive", 4.0}, {"A2", "mode", "a"}}));
    EXPECT_EQ(lab->createdCount("A2"), 1);

    // A forced commit (prepare's) rebuilds the schedule over the same blocks.
    flow->commitGraphChanges(true);
    EXPECT_TRUE(flow->adoptPendingSchedule());
    EXPECT_EQ(lab->createdCount("A2"), 1);
    EXPECT_TRUE(lab->takeCalls().empty());
    // Still no preparation after three commits, forced or not, since no host rate has been given.
    EXPECT_EQ(lab->prepared, 0);
}

TEST_F(SignalFlowCommit, RestoredStateIsCompletedFromTheBlockDescriptors)
{
    // "retired" is not among the probe's parameters, and "bright" and "mode" are missing, so both
    // directions of the completion are covered.
    const BlockInstance a = probe("A", {{"drive", 2.0}, {"retired", 1.0}});
    const UUID slotA = ids.generate();
    Chain chain;
    chain.graph.slots = SlotMap{{slotA, GraphSlot{true, a}}};
    chain.graph.routing = Routing{SlotOrParallel{slotA}};
    chain.input = flow->state.inputSlot;
    chain.output = flow->state.outputSlot;
    // Brings in the chain as if from a saved document; the parameters are completed by the commit,
    // once the block and its descriptor exist.
    flow->restoreState(PersistedState{{chain}, std::nullopt});
    flow->commitGraphChanges(false);

    // Every descriptor parameter, the missing ones at their defaults; the one
    // the block does not know is dropped.
    EXPECT_EQ(instanceIn(slotA).params,
              (dsp::ParamMap{{"bright", false}, {"drive", 2.0}, {"mode", std::string("a")}}));
    lab->takeCalls();

    // Restoring what is already live changes nothing, down to the storage.
    const SlotMap before = flow->state.graph.slots;
    // Feeds the flow its own state. The copy of the slot map taken before keeps the old parameters
    // alive, so identical storage afterwards cannot be a reused address.
    flow->restoreState(flow->captureState());
    flow->commitGraphChanges(false);
    EXPECT_TRUE(
        flow->state.graph.slots.at(slotA).instance.params.identical(before.at(slotA).instance.params));
    EXPECT_TRUE(lab->takeCalls().empty());
    EXPECT_EQ(lab->createdCount("A"), 1);
}

TEST_F(SignalFlowCommit, ReferenceParametersReachTheBlockResolved)
{
    testSupport::TempFolder folder("gravelume-commit");
    const UUID cabRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791dd8");
    const UUID missingRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791ddf");
    // The content does not matter: the test compares the path, and the probe never opens the file.
    folder.write("cab.wav", "RIFF");
    folder.write("library.json",
                 json{{"revisions",
                       {{cabRevision.toString(),
                         {{"type", "CabIR"}, {"name", "4x12"}, {"tags", {"british"}}, {"file", "cab.wav"}}}}}}
                     .dump());
    // Replaces the fixture's flow, which has no loader, and therefore needs the lab's creator
    // again.
    flow = std::make_unique<SignalFlow>(std::make_shared<DirectoryContentLoader>(folder.path), false);
    flow->setBlockCreator(labCreator(lab));
    LogLines log;

    const ParamValue found = dsp::ItemRevisionReference{cabRevision, std::nullopt};
    const ParamValue missing = dsp::ItemRevisionReference{missingRevision, std::nullopt};
    // One reference that the library has and one that it lacks, in the same block, so that the
    // failure of one can be seen not to hold up the other.
    const UUID slot = append(probe("A", {{"drive", found}, {"mode", missing}}));
    flow->commitGraphChanges(false);

    // The same revision id, now with the name, the local path and the tags from library.json.
    const ParamValue resolved = dsp::ItemRevisionReference{
        cabRevision,
        dsp::ResolvedItemData{"4x12", LocalDataRef{(folder.path / "cab.wav").string()}, {"british"}}};
    EXPECT_EQ(
        sorted(lab->takeCalls()),
        (std::vector<ParamCall>{{"A", "bright", false}, {"A", "drive", resolved}, {"A", "mode", missing}}));
    // The working state keeps the plain references: documents never hold local paths.
    EXPECT_EQ(*instanceIn(slot).params.find("drive"), found);

    const auto errors = log.errors();
    // One error for the missing revision. Its value still reaches the block, as the plain
    // reference it was.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Failed to resolve resource: LibraryItemRevision not found: " +
                             missingRevision.toString()),
              std::string::npos);
}

TEST_F(SignalFlowCommit, RemovedBlockDiesOnTheCommittingThreadNeverOnTheAudioThread)
{
    // Adopts on a separate thread and waits for it, so the thread ids differ while the order of
    // steps stays fixed.
    const auto onAudioThread = [this]
    {
        bool adopted = false;
        std::thread audio([&] { adopted = flow->adoptPendingSchedule(); });
        audio.join();
        return adopted;
    };

    const UUID slotA = append(probe("A"));
    append(probe("B"));
    flow->commitGraphChanges(false);
    ASSERT_TRUE(onAudioThread());

    // A is gone from the state, but the audio thread may still be running it.
    remove(slotA);
    // The commit builds a schedule without A, but the one in use still refers to it, so A must
    // outlive this call.
    flow->commitGraphChanges(false);
    EXPECT_FALSE(lab->diedOn("A"));

    // The audio thread adopts the new schedule and hands the old set back.
    ASSERT_TRUE(onAudioThread());
    EXPECT_FALSE(lab->diedOn("A"));

    // The next structural commit releases it, here.
    append(probe("C"));
    flow->commitGraphChanges(false);
    ASSERT_TRUE(lab->diedOn("A"));
    // This thread made the commit, so the release happened here and not at the handover on the
    // audio thread.
    EXPECT_EQ(*lab->diedOn("A"), std::this_thread::get_id());

    // A set that never ran is released by the commit that replaces it.
    const UUID slotC =
        flow->state.graph.routing.size() == 2 ? std::get<UUID>(flow->state.graph.routing.at(1)) : UUID{};
    // The schedule with C was built but never adopted, so no handover by the audio thread is
    // involved; the removal and a tuner change are committed in a row before C is expected to be
    // gone.
    remove(slotC);
    flow->commitGraphChanges(false);
    flow->state.tunerEnabled = true;
    flow->structureDirty = true;
    flow->commitGraphChanges(false);
    ASSERT_TRUE(lab->diedOn("C"));
    EXPECT_EQ(*lab->diedOn("C"), std::this_thread::get_id());
    // B is part of each set built here and must survive all these replacements.
    EXPECT_FALSE(lab->diedOn("B"));
}

TEST_F(SignalFlowCommit, CaptureModeRunsOnlyTheAuditionBlocks)
{
    const UUID slotA = append(probe("A"));
    flow->commitGraphChanges(false);
    const UUID instanceA = instanceIn(slotA).id;
    const SystemBlocks system = flow->getSystemBlocks();
    // getBlock returns an untyped pointer, so each cast has to name the block's exact type. The
    // references then read the gains inside the live system blocks directly.
    auto& monitor = static_cast<StereoGainBlock*>(system.monitorGain->getBlock())->gain;
    auto& instrument = static_cast<MonoGainBlock*>(system.instrumentGain->getBlock())->gain;
    auto& modelIn = static_cast<MonoGainBlock*>(system.modelInGain->getBlock())->gain;

    flow->state.capture.captureMode = true;
    flow->structureDirty = true;
    flow->commitGraphChanges(false);
    EXPECT_TRUE(flow->adoptPendingSchedule());
    std::set<UUID> live;
    for (const auto& [instanceId, descriptor] : flow->state.blockDescriptors)
        live.insert(instanceId);
    // Compared as a whole set: the two audition blocks are live, and A, though still in the graph,
    // is not.
    EXPECT_EQ(live, (std::set<UUID>{fixedIds::captureAmpInstance(), fixedIds::captureCabInstance()}));
    // Entering capture mode hands the capture parameters to the gain blocks.
    EXPECT_FLOAT_EQ(monitor.load(), -12.0f);
    EXPECT_FLOAT_EQ(instrument.load(), 0.0f);

    // Afterwards only when a capture parameter changed.
    flow->state.capture.params = flow->state.capture.params.set("modelInTrim", 3.0);
    flow->commitGraphChanges(false);
    EXPECT_FLOAT_EQ(modelIn.load(), 3.0f);
    // Planted in the block behind the flow's back. If a commit without a changed capture parameter
    // handed the values over again, it would be overwritten with -12.
    monitor = 5.0f;
    flow->commitGraphChanges(false);
    EXPECT_FLOAT_EQ(monitor.load(), 5.0f);
    // A change to any capture parameter triggers the handover, and this one carries text where a
    // level is expected. The planted 5 gives way to 0.
    flow->state.capture.params = flow->state.capture.params.set("monitorOutLevel", std::string("loud"));
    flow->commitGraphChanges(false);
    EXPECT_FLOAT_EQ(monitor.load(), 0.0f) << "a value that is not a number is 0 dB";

    // Leaving it makes the chain's blocks anew.
    flow->state.capture.captureMode = false;
    flow->structureDirty = true;
    flow->commitGraphChanges(false);
    EXPECT_TRUE(flow->adoptPendingSchedule());
    EXPECT_TRUE(hasLiveDescriptor(instanceA));
    EXPECT_FALSE(hasLiveDescriptor(fixedIds::captureAmpInstance()));
    // A was made once before capture mode and once after it, so capture mode had released it. The
    // same instance id is live again with a new block.
    EXPECT_EQ(lab->createdCount("A"), 2);
    EXPECT_EQ(lab->createdCount("captureAmp"), 1);
}

TEST_F(SignalFlowCommit, FailedCommitKeepsTheStructuralChangePending)
{
    append(probe("A"));
    flow->commitGraphChanges(false);
    ASSERT_TRUE(flow->adoptPendingSchedule());

    // A change that only the flag records (the tuner) and a slot outside the
    // routing whose block cannot be made: the commit fails before anything
    // is replaced.
    const UUID broken = ids.generate();
    flow->state.tunerEnabled = true;
    // Put into the slot map but not into the routing: the commit makes blocks for slots, so the
    // failure comes although the slot is never played.
    flow->state.graph.slots = flow->state.graph.slots.set(
        broken,
        GraphSlot{true, BlockInstance{ids.generate(), SystemBlockInstanceDescriptor{unknownType, {}}, {}}});
    flow->structureDirty = true;
    // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try
            {
                flow->commitGraphChanges(false);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()), "Unknown block type: " + unknownType.toString());
                throw;
            }
        },
        std::runtime_error);
    // The flag must survive the failure, or the tuner change, which nothing else records, would be
    // lost to the next commit.
    EXPECT_TRUE(flow->structureDirty);
    EXPECT_FALSE(flow->adoptPendingSchedule());

    // Removing the broken slot is no structural edit of its own; the
    // retried commit still builds the schedule with the tuner.
    flow->state.graph.slots = flow->state.graph.slots.erase(broken);
    flow->commitGraphChanges(false);
    EXPECT_FALSE(flow->structureDirty);
    EXPECT_TRUE(flow->adoptPendingSchedule());

    // A graph that cannot be built fails after the blocks were made: the
    // flag stays set as well, and no schedule is handed over.
    flow->state.graph.routing = flow->state.graph.routing.push_back(SlotOrParallel{ids.generate()});
    // The routing now names a slot that does not exist. Nobody set the flag for this edit, so
    // finding it set afterwards shows that the commit noticed the change itself.
    EXPECT_THROW(flow->commitGraphChanges(false), std::runtime_error);
    EXPECT_TRUE(flow->structureDirty);
    EXPECT_FALSE(flow->adoptPendingSchedule());
}

TEST_F(SignalFlowCommit, LibraryBlocksComeFromTheLoaderOrFallBackToStereoGain)
{
    testSupport::TempFolder folder("gravelume-commit");
    // Builds a library document around one system block; the schema version is a parameter so that
    // a case can ask for one that is too new.
    const auto fxblock = [](const UUID& type, json ctorParams, int schemaVersion)
    {
        return json{{"schemaVersion", schemaVersion},
                    {"block",
                     {{"type", "systemBlock"},
                      {"value", {{"type", type.toString()}, {"ctorParams", std::move(ctorParams)}}}}}}
            .dump();
    };
    const UUID cabRevision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791dd8");
    const json reference = {{"type", "ItemRevisionReference"},
                            {"value", {{"itemRevisionId", cabRevision.toString()}}}};

    struct Case
    {
        const char* name;
        std::string document; // empty: the revision is not in the library
        SystemBlockInstanceDescriptor expected;
        std::string error; // empty: none expected
    };
    const SystemBlockInstanceDescriptor substitute{stereoGainType, {}};
    // One case that works and four that fail, each at another stage: the version, the parsing, the
    // block's creation and the lookup. For the truncated document only the start of the message is
    // given, as the rest comes from the parser.
    const std::vector<Case> cases = {
        // Constructor parameters of an effect block are used as they stand.
        {"effect block",
         fxblock(probeType, {{"name", {{"type", "string"}, {"value", "fx"}}}, {"drive", reference}}, 2),
         {probeType,
          dsp::ParamMap{{"name", std::string("fx")}, {"drive", dsp::ItemRevisionReference{cabRevision, {}}}}},
         ""},
        {"newer schema", fxblock(probeType, json::object(), 3), substitute,
         "Failed to resolve library block descriptor: Block schema version mismatch: Expected 2, got 3"},
        {"truncated", "{\"schemaVersion\": 2, \"blo", substitute,
         "Failed to resolve library block descriptor: "},
        {"type this program lacks", fxblock(unknownType, json::object(), 2), substitute,
         "Failed to resolve library block descriptor: Unknown block type: " + unknownType.toString()},
        {"not in the library", "", substitute,
         "Failed to resolve library block descriptor: LibraryItemRevision not found: "},
    };

    json revisions = json::object();
    std::vector<UUID> revisionIds;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        // The index is the id's last digit, so this works for up to ten cases; an eleventh would
        // make the text one digit too long.
        revisionIds.push_back(parseUUID("018b0000-0000-7000-8000-00000000000" + std::to_string(i)));
        // The id is kept but gets no entry in the library, which makes this the case of a missing
        // revision.
        if (cases[i].document.empty())
            continue;
        const std::string file = "fx" + std::to_string(i) + ".fxblock";
        folder.write(file, cases[i].document);
        revisions[revisionIds.back().toString()] = {{"type", "FXBlock"}, {"file", file}};
    }
    folder.write("library.json", json{{"revisions", revisions}}.dump());
    flow = std::make_unique<SignalFlow>(std::make_shared<DirectoryContentLoader>(folder.path), false);
    flow->setBlockCreator(labCreator(lab));
    flow->commitGraphChanges(false); // the system blocks first

    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        LogLines log;
        // Forgets the requests of the earlier slots, so that the list holds what this case's
        // commit asks for.
        lab->requested.clear();
        const UUID slot =
            append(BlockInstance{ids.generate(), LibraryBlockInstanceDescriptor{revisionIds[i]}, {}});
        // A library block that fails must not fail the commit, unlike a system block of unknown
        // type set directly in a slot, which throws.
        ASSERT_NO_THROW(flow->commitGraphChanges(false));
        EXPECT_TRUE(flow->adoptPendingSchedule());

        // The last block asked for is the slot's (or its stand-in).
        ASSERT_FALSE(lab->requested.empty());
        // For the unknown type the list holds two requests, the failing one and then the
        // substitute, so the last is the one that counts.
        EXPECT_EQ(lab->requested.back(), c.expected);
        EXPECT_TRUE(hasLiveDescriptor(instanceIn(slot).id));
        const auto errors = log.errors();
        if (c.error.empty())
            EXPECT_TRUE(errors.empty());
        else
        {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind("ERROR: " + c.error, 0), 0u) << errors[0];
        }
    }
}

TEST_F(SignalFlowCommit, SlowLoaderIsAbandonedAndTheCommitCompletes)
{
    using namespace std::chrono;
    const auto loader = std::make_shared<testSupport::SilentContentLoader>();
    flow = std::make_unique<SignalFlow>(loader, false);
    flow->setBlockCreator(labCreator(lab));
    const auto limit = milliseconds(300);
    flow->setContentWaitLimit(limit);
    LogLines log;

    const UUID revision = parseUUID("018a6fac-8132-7cc9-bfad-be12c1791dd8");
    // Two things wait for the silent loader in one commit: this block and, in the next line, a
    // parameter's reference.
    append(BlockInstance{ids.generate(), LibraryBlockInstanceDescriptor{revision}, {}});
    append(probe("A", {{"drive", dsp::ItemRevisionReference{revision, {}}}}));

    // The block and the value share the commit's one limit (a limit each
    // would take twice as long).
    const auto start = steady_clock::now();
    flow->commitGraphChanges(false);
    const auto waited = steady_clock::now() - start;
    // With a limit of 300 ms the wait has to fall between 300 and 600 ms; two limits in a row
    // would reach 600.
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, 2 * limit);
    EXPECT_TRUE(flow->adoptPendingSchedule());
    // Each of the two requests that were given up reports its own error, although they shared the
    // waiting time.
    EXPECT_EQ(log.errors().size(), 2u);

    // The next commit has a limit of its own.
    append(BlockInstance{ids.generate(), LibraryBlockInstanceDescriptor{revision}, {}});
    const auto again = steady_clock::now();
    flow->commitGraphChanges(false);
    EXPECT_GE(steady_clock::now() - again, limit);
    // One more error and not two or three: the first library block and the parameter are not asked
    // for again by this commit.
    EXPECT_EQ(log.errors().size(), 3u);

    // The loader answering at last reaches nothing.
    loader->failAllLate();
    EXPECT_EQ(log.errors().size(), 3u);
}

TEST(SignalFlowDeadline, PrepareWithALoaderThatNeverAnswersReturnsWithinOneLimit)
{
    // The default chain names several library blocks; the host's thread waits
    // for all of them together no longer than the one limit.
    using namespace std::chrono;
    const auto loader = std::make_shared<testSupport::SilentContentLoader>();
    SignalFlow flow(loader, false);
    const auto limit = milliseconds(600);
    flow.setContentWaitLimit(limit);
    // Sets up the default chain before the prepare, so that the library blocks are first asked for
    // on the thread that calls prepare.
    flow.resetGraph(true);
    LogLines log;

    const auto start = steady_clock::now();
    flow.prepare({"In 1", "In 2"}, {"Out 1", "Out 2"}, 48000.0f, 256);
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, limit);
    // A limit per block would take at least two limits; the margin below that
    // absorbs a loaded machine.
    EXPECT_LT(waited, 2 * limit);

    // Every library block asked for and stood in for: the chain still runs.
    const auto errors = log.errors();
    EXPECT_GE(loader->pending(), 2u);
    // One error for each open request: none is dropped silently and none is reported twice.
    EXPECT_EQ(errors.size(), loader->pending());
    for (const auto& line : errors)
        EXPECT_NE(line.find("Timed out waiting for the content loader (600 ms for a commit)"),
                  std::string::npos)
            << line;
    std::vector<float> left(256, 0.5f), right(256, 0.5f);
    const float* in[] = {left.data(), right.data()};
    float* out[] = {left.data(), right.data()};
    flow.process(in, out, 256);
    EXPECT_NE(left.back(), 0.0f);
    loader->failAllLate();
}

//==============================================================================
// The audio thread adopting schedules while commits build and replace them:
// whatever the interleaving, no block is ever destroyed on the audio thread.
TEST(SignalFlowCommitConcurrency, BlocksNeverDieOnTheAudioThread)
{
    auto lab = std::make_shared<Lab>();
    SignalFlow flow(nullptr, false);
    flow.setBlockCreator(labCreator(lab));
    qdx::core::UUIDv7Generator ids;

    std::atomic<bool> running{true};
    // Written by the audio thread without a lock and read only after the join, which orders the
    // two accesses.
    std::thread::id audioThread;
    std::thread audio(
        [&]
        {
            audioThread = std::this_thread::get_id();
            // Adopts without a pause, to meet the commits at as many different moments as
            // possible.
            while (running)
                flow.adoptPendingSchedule();
        });

    std::vector<UUID> slots;
    for (int round = 0; round < 200; ++round)
    {
        const UUID slotId = ids.generate();
        // Inserts at the front of the routing, so the positions of the older slots shift and the
        // removal below has to look its slot up.
        flow.insertBlock(
            slotId,
            BlockInstance{ids.generate(),
                          SystemBlockInstanceDescriptor{probeType, {{"name", std::to_string(round)}}},
                          {}},
            Cursor{{0}, 0});
        slots.push_back(slotId);
        // Keeps three slots: from the fourth round on the oldest is removed, which makes 197
        // removals in 200 rounds.
        if (slots.size() > 3)
        {
            const UUID gone = slots.front();
            slots.erase(slots.begin());
            // The state is edited directly here, so the lock is taken by hand. It ends with this
            // block, before the commit.
            std::lock_guard lock(flow.stateLock);
            flow.state.graph.routing =
                removeAtCursor(flow.state.graph.routing, findSlotCursor(flow.state.graph.routing, gone));
            flow.state.graph.slots = flow.state.graph.slots.erase(gone);
            flow.structureDirty = true;
        }
        flow.commitGraphChanges(false);
    }
    running = false;
    audio.join();

    // Declared after the flow and therefore released before the flow ends, whose last probes take
    // this mutex in their destructors.
    std::lock_guard lock(lab->mutex);
    // 197 blocks were removed, but the last few may still be held by sets that wait for a further
    // commit; the bound leaves room for seven.
    EXPECT_GE(lab->destroyedOn.size(), 190u);
    for (const auto& [name, thread] : lab->destroyedOn)
        EXPECT_NE(thread, audioThread) << name;
}

TEST_F(SignalFlowCommit, NewBlocksArePreparedOnceTheHostRateIsKnown)
{
    append(probe("A", {}));
    flow->commitGraphChanges(false);
    EXPECT_EQ(lab->prepared, 0);
    flow->prepare({"In 1", "In 2"}, {"Out 1", "Out 2"}, 48000.0f, 64);
    // Remembered so that the next check counts only what the second commit adds.
    const int afterPrepare = lab->prepared;
    EXPECT_EQ(afterPrepare, 1) << "prepare prepares the live block";

    append(probe("B", {}));
    // With the rate known, the commit prepares the new block itself; A, already prepared, must not
    // be prepared again, or the count would rise by two.
    flow->commitGraphChanges(false);
    EXPECT_EQ(lab->prepared, afterPrepare + 1)
        << "the new block, and only it, before it reaches the audio thread";
}

} // namespace

} // namespace signalFlowCommitTest

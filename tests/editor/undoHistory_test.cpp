/*
 * Tests undo and redo of signal-chain edits through fixed scenarios, random action sequences and a
 * second thread that captures the state meanwhile. Most tests dispatch actions to a ChainEditRig
 * and compare the chain it then holds with an expected one. In the random tests PropertyRun
 * applies each step both to the rig and to Model, a plain two-stack history. The model must record
 * its current chain before the edit reaches the rig, and takes over the rig's chain only after
 * edits whose result it can't predict. Undo and redo are computed by the model alone, so there the
 * comparison really tests the history.
 */
#include "editor/undoHistory.h"

#include "support/chainEditRig.h"
#include "support/editorHost.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "core/uuid.h"
#include "services/signalFlow/signalFlowGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace undoHistory_test
{
namespace
{
using editorTest::ChainEditRig;
using qdx::core::UUID;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// Names count from 1 while the channel selections count from 0: names("In", 4) gives "In 1" to "In
// 4", chosen as "0" to "3".
std::vector<std::string> names(const char* lead, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(std::string(lead) + " " + std::to_string(i + 1));
    return out;
}

// A missing parameter and one that holds no string both give an empty text, so callers must rule
// that out before reading it as a number.
std::string selection(const signalFlow::Slot& slot, const char* id)
{
    const auto* value = slot.instance.params.find(id);
    return value != nullptr && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : "";
}

// Gives 0 when the slot holds no system block or has no value list, so a comparison with the
// expected count fails instead of the variant access throwing.
std::size_t offeredChannels(const signalFlow::Slot& slot)
{
    const auto* system = std::get_if<signalFlow::SystemBlockInstanceDescriptor>(&slot.instance.descriptor);
    if (system == nullptr)
        return 0;
    const auto* list = system->ctorParams.find("channelList");
    return list != nullptr && std::holds_alternative<dsp::ValueList>(*list)
               ? std::get<dsp::ValueList>(*list).values.size()
               : 0;
}

// The host prepared the instance with four channels each way; the user chose
// the last ones and edited on. The host then prepares again with two: a
// snapshot from before brings back the former selections and channel lists,
// which must be fitted to the two channels the host now has.
TEST(UndoHistory, UndoAfterTheHostPreparedFewerChannelsSelectsChannelsThatExist)
{
    ChainEditRig rig;
    rig.dispatch(appActions::NewPreset{});
    rig.flow().prepare(names("In", 4), names("Out", 4), 48000.0f, 256);
    const UUID inputId = rig.state().inputSlot.instance.id;
    const UUID outputId = rig.state().outputSlot.instance.id;
    // With four channels "3" and "2" are valid; with two, only "0" and "1" are. Each slot thus
    // gets one selection that the later prepare leaves without a channel.
    rig.dispatch(appActions::ChangeSignalFlowBlockParam{inputId, "leftChannel", ParamValue{std::string("3")}});
    rig.dispatch(appActions::ChangeSignalFlowBlockParam{outputId, "rightChannel", ParamValue{std::string("2")}});
    // This edit is the one undone later. Its snapshot is taken after both selections, so a single
    // Undo brings back "3" and "2" together.
    rig.dispatch(appActions::ChangeSignalFlowBlockParam{rig.instanceOf(rig.slotIds()[0]), "gain", ParamValue{1.0}});
    ASSERT_EQ(selection(rig.chain().input, "leftChannel"), "3");

    rig.flow().prepare(names("In", 2), names("Out", 2), 48000.0f, 256);
    rig.dispatch(appActions::Undo{});

    // A copy of the state, which the slot pointers in the loop below point into.
    const auto state = rig.state();
    for (const auto* slot : {&state.inputSlot, &state.outputSlot})
    {
        EXPECT_EQ(offeredChannels(*slot), 2u) << "the host's current channel list";
        for (const char* id : {"leftChannel", "rightChannel"})
        {
            const std::string chosen = selection(*slot, id);
            // Must come before the number check: atol gives 0 for an empty text, which would pass
            // as an existing channel.
            ASSERT_FALSE(chosen.empty()) << id;
            EXPECT_LT(std::atol(chosen.c_str()), 2) << id << " selects a channel the host has";
        }
    }
    EXPECT_EQ(selection(state.inputSlot, "rightChannel"), "1") << "a selection that still exists is kept";
    EXPECT_EQ(selection(state.outputSlot, "leftChannel"), "0");
    EXPECT_FALSE(rig.flow().structureDirty.load()) << "the restore was committed as a structural change";
}

// The main window shows what the history allows, from the render after each
// action.
TEST(UndoHistory, TheRenderedMainWindowShowsWhetherUndoAndRedoArePossible)
{
    editorTest::EditorHost host;
    GravelumePluginEditor& editor = host.open();
    host.services().signalFlow->setContentWaitLimit(std::chrono::milliseconds(20));
    EXPECT_FALSE(host.mainWindow().canUndo);
    EXPECT_FALSE(host.mainWindow().canRedo);

    const auto slots = host.signalFlowState().graph.slots;
    ASSERT_FALSE(slots.empty());
    const UUID block = slots.begin()->second.instance.id;
    // The window's flags are those of its last render, so each action has to be rendered before
    // they are read. A failed ASSERT here leaves only the lambda, not the test.
    const auto dispatchAndRender = [&](const ComparableAny& record)
    {
        editor.dispatchExternalAction(record);
        ASSERT_TRUE(host.pumpUntilRendered());
    };
    dispatchAndRender(ComparableAny(appActions::ChangeSignalFlowBlockParam{block, "gain", ParamValue{2.0}}));
    EXPECT_TRUE(host.mainWindow().canUndo);
    EXPECT_FALSE(host.mainWindow().canRedo);
    dispatchAndRender(ComparableAny(appActions::Undo{}));
    EXPECT_FALSE(host.mainWindow().canUndo);
    EXPECT_TRUE(host.mainWindow().canRedo);
    // Redo is possible at this point, so this shows that a new preset empties the redo side too.
    dispatchAndRender(ComparableAny(appActions::NewPreset{}));
    EXPECT_FALSE(host.mainWindow().canUndo);
    EXPECT_FALSE(host.mainWindow().canRedo);
}

//==============================================================================
// Random sequences against a reference model of the history. The model
// knows what each step does to the stacks, the modified flag and (for
// undo, redo and the steps that change nothing) the chain; the chain an
// edit makes is the signal flow's business and is taken from it.
struct Model
{
    // The newest snapshot is at the back of undo, and the next one to redo is at the front of
    // redo. After edits A to B to C and two undos, undo is empty, current is A and redo holds B,
    // C.
    std::deque<signalFlow::Chain> undo;
    std::deque<signalFlow::Chain> redo;
    signalFlow::Chain current;
    // Undo and redo leave this flag alone: stepping back to the first chain does not clear it.
    bool modified = false;
};

// Tuner has to stay last, since the random test draws from 0 up to and including it. Failure
// traces print the position in this list, so "kind 9" is Undo.
enum class Step
{
    ChangeParam,
    ChangeParamBySlotId, // names no block: changes nothing, still recorded
    Bypass,
    Swap,
    Move,
    MoveMissing, // fails after recording
    DeleteExisting,
    DeleteMissing, // fails after recording
    Gesture,
    Undo,
    Redo,
    NewPreset,
    Tuner,
};

// Step kinds and their arguments come from one seeded generator, so a failing seed can be run
// again with the same draws on the same standard library.
struct PropertyRun
{
    // The rig is shared by the seeds: a new preset empties its history.
    PropertyRun(ChainEditRig& sharedRig, unsigned seed) : random(seed), rig(sharedRig)
    {
        rig.dispatch(appActions::NewPreset{});
        rig.loadSomePreset();
        // Taken after the preset is loaded. The model starts with empty stacks and an unset
        // modified flag, so loading must leave nothing to undo.
        model.current = rig.chain();
    }

    // Two calls may return the same slot, so a swap can name one slot twice; that still counts as
    // a recorded edit. The chain must not be empty: at() would throw.
    UUID anySlot()
    {
        const auto ids = rig.slotIds();
        return ids.at(std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random));
    }
    // Whole numbers, which a double holds exactly, so chains can be compared with ==. A draw may
    // repeat the current gain and is still recorded.
    double anyValue() { return std::uniform_int_distribution<int>(-15, 15)(random); }

    // Records as the history should, before an undoable edit.
    void modelRecord()
    {
        // A new edit drops whatever could be redone. Past maxUndoSteps the oldest snapshot goes,
        // so the newest ones stay reachable.
        model.redo.clear();
        model.undo.push_back(model.current);
        if (model.undo.size() > UndoHistory::maxUndoSteps)
            model.undo.pop_front();
        // An edit marks a modification only while the rig reports a preset; without one the flag
        // becomes false.
        model.modified = rig.presets().getPresetInfo().has_value();
    }

    void run(Step step)
    {
        switch (step)
        {
        case Step::ChangeParam:
            modelRecord();
            rig.dispatch(appActions::ChangeSignalFlowBlockParam{rig.instanceOf(anySlot()), "gain", ParamValue{anyValue()}});
            model.current = rig.chain();
            break;
        case Step::ChangeParamBySlotId:
            modelRecord();
            // The model's chain is not refreshed from the rig here, so the check after the step
            // fails if the slot id changed anything.
            rig.dispatch(appActions::ChangeSignalFlowBlockParam{anySlot(), "gain", ParamValue{anyValue()}});
            break;
        case Step::Bypass:
        {
            modelRecord();
            const UUID slot = anySlot();
            rig.dispatch(appActions::ChangeSignalFlowBlockEnabled{slot, !rig.chain().graph.slots.at(slot).enabled});
            model.current = rig.chain();
            break;
        }
        case Step::Swap:
            modelRecord();
            rig.dispatch(appActions::SwapSignalFlowBlocks{anySlot(), anySlot()});
            model.current = rig.chain();
            break;
        case Step::Move:
        {
            modelRecord();
            // The bound is inclusive: with five slots the target runs from 0 to 5, where 5 is one
            // past the last index.
            const auto to = static_cast<std::int32_t>(std::uniform_int_distribution<std::size_t>(0, rig.slotIds().size())(random));
            rig.dispatch(appActions::MoveSignalFlowBlockBefore{anySlot(), signalFlow::Cursor{{to}, 0}});
            model.current = rig.chain();
            break;
        }
        case Step::MoveMissing:
            // The snapshot stays on the stack although the edit throws, so a later undo uses up
            // one step without changing the chain.
            modelRecord();
            EXPECT_THROW(rig.dispatch(appActions::MoveSignalFlowBlockBefore{qdx::core::UUIDv7Generator().generate(),
                                                                             signalFlow::Cursor{{0}, 0}}),
                         std::runtime_error);
            break;
        case Step::DeleteExisting:
            // Keeps at least two slots in the chain. The fallback comes before modelRecord, so the
            // step still records exactly one entry, which the undo-everything test counts on.
            if (rig.slotIds().size() <= 2)
                return run(Step::ChangeParam);
            modelRecord();
            rig.dispatch(appActions::DeleteSignalFlowBlock{anySlot()});
            model.current = rig.chain();
            break;
        case Step::DeleteMissing:
            modelRecord();
            EXPECT_THROW(rig.dispatch(appActions::DeleteSignalFlowBlock{qdx::core::UUIDv7Generator().generate()}),
                         std::runtime_error);
            break;
        case Step::Gesture:
        {
            // Recorded once for the whole gesture: with k = 3, three gain changes lie between
            // begin and end, and one undo takes back all three.
            modelRecord();
            rig.dispatch(appActions::BeginParamChanges{});
            const UUID slot = anySlot();
            const int k = std::uniform_int_distribution<int>(1, 4)(random);
            for (int i = 0; i < k; ++i)
                rig.dispatch(appActions::ChangeSignalFlowBlockParam{rig.instanceOf(slot), "gain", ParamValue{anyValue()}});
            rig.dispatch(appActions::EndParamChanges{});
            model.current = rig.chain();
            break;
        }
        case Step::Undo:
            if (!model.undo.empty())
            {
                model.redo.push_front(model.current);
                model.current = model.undo.back();
                model.undo.pop_back();
            }
            // Dispatched even when the model has nothing to undo, which checks that the rig then
            // changes nothing.
            rig.dispatch(appActions::Undo{});
            break;
        case Step::Redo:
            if (!model.redo.empty())
            {
                // Needs no trimming to maxUndoSteps: undo and redo only move entries between the
                // stacks, and a recorded edit clears redo, so both together never exceed the
                // limit.
                model.undo.push_back(model.current);
                model.current = model.redo.front();
                model.redo.pop_front();
            }
            rig.dispatch(appActions::Redo{});
            break;
        case Step::NewPreset:
            rig.dispatch(appActions::NewPreset{});
            model = Model{{}, {}, rig.chain(), false};
            break;
        case Step::Tuner:
            // Not recorded in the model, so it must neither add an undo step nor clear the redo
            // side.
            rig.dispatch(appActions::SetTunerEnabled{!rig.state().tunerEnabled});
            break;
        }
    }

    void expectMatchesModel(const std::string& where)
    {
        SCOPED_TRACE(where);
        EXPECT_EQ(rig.chain(), model.current);
        EXPECT_EQ(rig.history().canUndo(), !model.undo.empty());
        EXPECT_EQ(rig.history().canRedo(), !model.redo.empty());
        EXPECT_EQ(rig.history().undoSize(), model.undo.size());
        EXPECT_EQ(rig.history().redoSize(), model.redo.size());
        EXPECT_EQ(rig.modified(), model.modified);
        EXPECT_LE(rig.history().undoSize(), UndoHistory::maxUndoSteps);
    }

    std::mt19937 random;
    ChainEditRig& rig;
    Model model;
};

constexpr unsigned seeds = 200;

TEST(UndoProperties, RandomSequencesMatchTheReferenceModelAfterEveryStep)
{
    ChainEditRig rig;
    for (unsigned seed = 1; seed <= seeds; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PropertyRun run(rig, seed);
        std::uniform_int_distribution<int> pick(0, static_cast<int>(Step::Tuner));
        for (int i = 0; i < 25; ++i)
        {
            // Each of the 13 kinds is equally likely. Three of four new presets become an undo,
            // leaving about 1 in 52 steps as a new preset and 7 in 52 as an undo.
            Step step = static_cast<Step>(pick(run.random));
            // A new preset empties everything: rarer, so that histories grow.
            if (step == Step::NewPreset && run.random() % 4 != 0)
                step = Step::Undo;
            run.run(step);
            run.expectMatchesModel("step " + std::to_string(i) + " kind " + std::to_string(static_cast<int>(step)));
            // Once rig and model differ, later steps would mostly repeat the same failure, so the
            // whole test stops at the first one.
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(UndoProperties, UndoingEverythingGivesTheInitialChainAndRedoingEverythingTheFinal)
{
    ChainEditRig rig;
    // Each of these must add exactly one history entry, even those that fail or change nothing,
    // because the test undoes as many times as it made edits.
    const std::vector<Step> undoable = {Step::ChangeParam, Step::ChangeParamBySlotId, Step::Bypass,
                                        Step::Swap,        Step::Move,                Step::MoveMissing,
                                        Step::DeleteExisting, Step::DeleteMissing, Step::Gesture};
    for (unsigned seed = 1; seed <= seeds; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PropertyRun run(rig, seed);
        const auto initial = run.rig.chain();
        const int edits = std::uniform_int_distribution<int>(1, 10)(run.random);
        for (int i = 0; i < edits; ++i)
        {
            run.run(undoable[run.random() % undoable.size()]);
            if (run.random() % 3 == 0)
                run.run(Step::Tuner); // between the edits, never recorded
        }
        const auto final = run.rig.chain();
        for (int i = 0; i < edits; ++i)
            run.rig.dispatch(appActions::Undo{});
        // From here the rig is driven directly and the model falls behind, so only the saved
        // chains are compared.
        ASSERT_EQ(run.rig.chain(), initial);
        ASSERT_FALSE(run.rig.history().canUndo());
        for (int i = 0; i < edits; ++i)
            run.rig.dispatch(appActions::Redo{});
        ASSERT_EQ(run.rig.chain(), final);
        ASSERT_FALSE(run.rig.history().canRedo());
    }
}

//==============================================================================
// The host's state save reads the model under the state lock on its own
// thread while the message thread steps back and forth: every saved chain is
// one the message thread had, never a mix of two.
TEST(UndoConcurrency, TheHostsStateSaveNeverReadsAHalfRestoredChain)
{
    ChainEditRig rig;
    rig.dispatch(appActions::NewPreset{});
    // Ends up with seven chains: the new preset's and one after each of six edits. They are the
    // only ones a save may contain.
    std::vector<signalFlow::Chain> states{rig.chain()};
    for (std::size_t i = 0; i < 6; ++i)
    {
        const auto ids = rig.slotIds();
        // Swaps the first slot with index 1, 3 and 2 for i = 0, 2 and 4, so the preset needs at
        // least four slots. The ids are read anew each time because a swap changes their order.
        if (i % 2 == 0)
            rig.dispatch(appActions::SwapSignalFlowBlocks{ids[0], ids[1 + i % 3]});
        else
            rig.dispatch(appActions::ChangeSignalFlowBlockParam{rig.instanceOf(ids[i % 3]), "gain", ParamValue{double(i)}});
        states.push_back(rig.chain());
    }

    std::atomic<bool> done{false};
    std::mutex savedMutex;
    std::vector<signalFlow::Chain> saved;
    std::thread host(
        [&]
        {
            while (!done.load())
            {
                const signalFlow::PersistedState state = rig.flow().captureState();
                std::lock_guard lock(savedMutex);
                // Limits the memory used; past the limit the thread goes on capturing and so keeps
                // competing with the undo steps.
                if (saved.size() < 20000)
                    saved.push_back(state.chains.at(0));
            }
        });
    // Each round walks from the last chain back to the first and forward again, 240 steps in all,
    // ending where it began.
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 6; ++i)
            rig.dispatch(appActions::Undo{});
        for (int i = 0; i < 6; ++i)
            rig.dispatch(appActions::Redo{});
    }
    done = true;
    host.join();

    // Without a single saved chain the check below would pass without having tested anything.
    ASSERT_FALSE(saved.empty());
    std::size_t unknown = 0;
    // Mismatches are counted instead of reported one by one, as there may be up to 20000 saved
    // chains.
    for (const auto& chain : saved)
        if (std::find(states.begin(), states.end(), chain) == states.end())
            ++unknown;
    EXPECT_EQ(unknown, 0u) << "of " << saved.size() << " saved chains";
    EXPECT_EQ(rig.chain(), states.back());
}

} // namespace
} // namespace undoHistory_test

/*
 * Drives the chain edit actions through a rig and checks what each leaves in the chain, the undo
 * and redo stacks, the modified flag and the shown errors. The first test walks a table of cases,
 * each on its own rig, so no history leaks from one to the next. The two tests on adding library
 * blocks use the real services and therefore wait for asynchronous work before they look at the
 * chain. The last test calls the function that makes a block from a library item directly, without
 * a rig.
 */
#include "actions/chainEditActions.h"

#include "support/chainEditRig.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "core/uuid.h"
#include "services/library/library.h"
#include "services/signalFlow/signalFlowGraph.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chainEditActions_test
{
namespace
{
using editorTest::ChainEditRig;
using qdx::core::UUID;

// Bound at namespace scope, so the registration happens during static initialisation and no test
// has to ask for it.
const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// An absent slot, an absent parameter and a value that is not a double all give nullopt. An empty
// optional equals no number, so a comparison with an expected value then fails as a normal
// expectation instead of dereferencing null.
std::optional<double> numberParam(const signalFlow::Chain& chain, const UUID& slotId, const std::string& id)
{
    const auto* slot = chain.graph.slots.find(slotId);
    if (slot == nullptr)
        return std::nullopt;
    const auto* value = slot->instance.params.find(id);
    if (value == nullptr || !std::holds_alternative<double>(*value))
        return std::nullopt;
    return std::get<double>(*value);
}

// Turns a position in the chain into the id of the block instance now in that slot, because
// parameter changes are addressed to instances. The lookup is repeated on every call, so it
// follows swaps and new presets; at() throws if the chain has no such position.
appActions::ChangeSignalFlowBlockParam setGain(ChainEditRig& rig, std::size_t slot, double value)
{
    return {rig.instanceOf(rig.slotIds().at(slot)), "gain", ParamValue{value}};
}

// Each case starts from a new preset (the default chain, empty history) with
// a preset loaded and unmodified.
struct EdgeCase
{
    const char* name;
    // An ASSERT that fails in here returns from this function only, so the loop in the test goes
    // on to the next case.
    std::function<void(ChainEditRig&)> run;
};

const std::vector<EdgeCase> edgeCases = {
    {"twelve edits keep the ten newest snapshots, and the two oldest states are out of reach",
     [](ChainEditRig& rig)
     {
         std::vector<signalFlow::Chain> before;
         for (int i = 0; i < 12; ++i)
         {
             // Taken ahead of the edit, so before[i] is the chain with i edits applied.
             before.push_back(rig.chain());
             rig.dispatch(setGain(rig, 0, i));
         }
         EXPECT_EQ(rig.history().undoSize(), 10u);
         // Two undos more than the history holds: the last two meet an empty stack and must
         // neither change the chain nor add to redo.
         for (int i = 0; i < 12; ++i)
             rig.dispatch(appActions::Undo{});
         // Twelve snapshots less the two dropped ones leave before[2] to before[11]. The tenth
         // undo therefore lands on before[2], where the gain is 1 from the second edit.
         EXPECT_EQ(rig.chain(), before[2]) << "the oldest reachable state is the one before the third edit";
         EXPECT_FALSE(rig.history().canUndo());
         EXPECT_EQ(rig.history().redoSize(), 10u);
     }},
    {"undo and redo on empty stacks change nothing, the modified flag included",
     [](ChainEditRig& rig)
     {
         const auto chain = rig.chain();
         rig.dispatch(appActions::Undo{});
         rig.dispatch(appActions::Redo{});
         EXPECT_EQ(rig.chain(), chain);
         // The case starts unmodified, so a set flag could only come from the undo or the redo.
         EXPECT_FALSE(rig.modified());
         EXPECT_FALSE(rig.history().canUndo());
         EXPECT_FALSE(rig.history().canRedo());
     }},
    {"an edit after an undo empties redo",
     [](ChainEditRig& rig)
     {
         rig.dispatch(setGain(rig, 0, 1.0));
         rig.dispatch(setGain(rig, 0, 2.0));
         rig.dispatch(appActions::Undo{});
         ASSERT_TRUE(rig.history().canRedo());
         // The edit goes to another slot than the undone one, which shows that redo is emptied
         // whatever block is edited.
         rig.dispatch(setGain(rig, 1, 3.0));
         EXPECT_FALSE(rig.history().canRedo());
         // Two edits make two snapshots, the undo takes one away and the new edit adds one: 2 - 1
         // + 1 = 2.
         EXPECT_EQ(rig.history().undoSize(), 2u);
     }},
    {"undo twice and redo twice returns the chain and the undo size, and leaves the modified flag",
     [](ChainEditRig& rig)
     {
         for (double v : {1.0, 2.0, 3.0})
             rig.dispatch(setGain(rig, 0, v));
         const auto chain = rig.chain();
         const auto undoSize = rig.history().undoSize();
         // The edits have set the modified flag, and this clears it again. The undos below rely on
         // it leaving both the chain and the history alone.
         rig.loadSomePreset(); // unmodified: stepping back and forth leaves it so
         rig.dispatch(appActions::Undo{});
         rig.dispatch(appActions::Undo{});
         // The gain steps back from 3 to 2 to 1.
         EXPECT_EQ(numberParam(rig.chain(), rig.slotIds()[0], "gain"), 1.0);
         rig.dispatch(appActions::Redo{});
         rig.dispatch(appActions::Redo{});
         EXPECT_EQ(rig.chain(), chain);
         EXPECT_EQ(rig.history().undoSize(), undoSize);
         EXPECT_FALSE(rig.history().canRedo());
         EXPECT_FALSE(rig.modified());
     }},
    {"a gesture of five changes makes one snapshot, and undo returns the value from before it",
     [](ChainEditRig& rig)
     {
         // A known starting value outside the 0 to 4 that the gesture sets, so the final undo
         // cannot be mistaken for a step to a value inside the gesture.
         rig.dispatch(setGain(rig, 0, -3.0));
         // Clears the flag set by the edit above; otherwise the check inside the gesture would
         // pass without the gesture doing anything.
         rig.loadSomePreset();
         const auto sizeBefore = rig.history().undoSize();
         rig.dispatch(appActions::BeginParamChanges{});
         for (int i = 0; i < 5; ++i)
             rig.dispatch(setGain(rig, 0, i));
         EXPECT_TRUE(rig.modified()) << "changes inside a gesture still modify the preset";
         rig.dispatch(appActions::EndParamChanges{});
         EXPECT_FALSE(rig.context.mainWindow().paramGesture);
         EXPECT_EQ(rig.history().undoSize(), sizeBefore + 1);
         EXPECT_EQ(numberParam(rig.chain(), rig.slotIds()[0], "gain"), 4.0);
         // One step goes from 4 straight to -3, because the values 0 to 3 were never kept as
         // states of their own.
         rig.dispatch(appActions::Undo{});
         EXPECT_EQ(numberParam(rig.chain(), rig.slotIds()[0], "gain"), -3.0);
     }},
    {"the tuner flag and the Tuner slot are not restored; the tuner switch is not undoable",
     [](ChainEditRig& rig)
     {
         const auto gainBefore = numberParam(rig.chain(), rig.slotIds()[0], "gain");
         rig.dispatch(setGain(rig, 0, 1.0));
         rig.loadSomePreset();
         const auto sizeBefore = rig.history().undoSize();
         // Comes after the gain edit, so the newest snapshot was taken while the tuner was still
         // in its earlier state. An undo that restored the whole state would show here.
         rig.dispatch(appActions::SetTunerEnabled{true});
         EXPECT_EQ(rig.history().undoSize(), sizeBefore);
         EXPECT_FALSE(rig.modified());
         EXPECT_TRUE(rig.state().tunerEnabled);
         // Read after the switch, so the comparison below is about what the undo does and not
         // about what switching the tuner on does.
         const auto tunerSlot = rig.state().tunerSlot;
         rig.dispatch(appActions::Undo{});
         EXPECT_TRUE(rig.state().tunerEnabled);
         EXPECT_EQ(rig.state().tunerSlot, tunerSlot);
         EXPECT_EQ(numberParam(rig.chain(), rig.slotIds()[0], "gain"), gainBefore) << "the chain is restored";
     }},
    {"a new preset: no preset, the default chain with fresh instance ids, both stacks empty",
     [](ChainEditRig& rig)
     {
         const auto before = rig.chain();
         rig.dispatch(setGain(rig, 0, 1.0));
         rig.dispatch(setGain(rig, 0, 2.0));
         // Leaves one entry on each stack, so that the new preset has something to empty on both
         // sides.
         rig.dispatch(appActions::Undo{});
         rig.dispatch(appActions::NewPreset{});
         const auto after = rig.chain();
         EXPECT_FALSE(rig.presets().getPresetInfo().has_value());
         EXPECT_FALSE(rig.history().canUndo());
         EXPECT_FALSE(rig.history().canRedo());
         EXPECT_EQ(after.graph.routing, before.graph.routing) << "the default chain's slot ids are fixed";
         ASSERT_EQ(after.graph.slots.size(), before.graph.slots.size());
         for (const auto& [slotId, slot] : after.graph.slots)
         {
             // Slots are matched by their fixed ids, while the instance in each must be another
             // one. A change still addressed to an old instance id then finds no block in the new
             // chain.
             EXPECT_NE(slot.instance.id, before.graph.slots.at(slotId).instance.id);
             EXPECT_EQ(slot.instance.params, before.graph.slots.at(slotId).instance.params)
                 << "the default chain's values, not the edits";
         }
     }},
    {"a second new preset in a row: the commit completes the new blocks' parameters",
     [](ChainEditRig& rig)
     {
         // The routing is the same as before (fixed slot ids): only a
         // structural commit hands the new blocks every parameter.
         rig.dispatch(appActions::NewPreset{});
         // One copy of the state serves the whole check, so the slots and the descriptors compared
         // below belong together.
         const auto state = rig.state();
         EXPECT_FALSE(rig.flow().structureDirty.load());
         // Counts the parameters looked at, so that the case cannot pass merely because the
         // descriptors list none.
         std::size_t checked = 0;
         for (const auto& [slotId, slot] : state.graph.slots)
         {
             // Descriptors are keyed by the id of the block instance, not by the slot id.
             const auto* descriptor = state.blockDescriptors.find(slot.instance.id);
             ASSERT_NE(descriptor, nullptr) << "the new block of every slot is live";
             for (const auto& param : descriptor->params)
             {
                 EXPECT_NE(slot.instance.params.find(param.id), nullptr) << param.id;
                 ++checked;
             }
         }
         EXPECT_GT(checked, 0u);
     }},
    {"deleting a missing slot fails with the routing's text and leaves one more snapshot",
     [](ChainEditRig& rig)
     {
         const auto chain = rig.chain();
         try
         {
             // The error comes out of dispatch itself, so a caller has to be ready to catch it.
             rig.dispatch(appActions::DeleteSignalFlowBlock{qdx::core::parseUUID("01900000-0000-7000-8000-0000000000ff")});
             ADD_FAILURE() << "no error";
         }
         catch (const std::exception& e)
         {
             EXPECT_STREQ(e.what(), "slot not found in routing");
         }
         // The snapshot and the modified flag are set before the routing is searched, and the
         // failure takes neither back. An undo after a failed delete therefore uses up a step
         // without a visible change.
         EXPECT_EQ(rig.history().undoSize(), 1u);
         EXPECT_TRUE(rig.modified());
         EXPECT_EQ(rig.chain(), chain);
     }},
    {"deleting a slot removes it from the routing and the slot map, and undo brings it back",
     [](ChainEditRig& rig)
     {
         const auto chain = rig.chain();
         const UUID victim = rig.slotIds()[1];
         rig.dispatch(appActions::DeleteSignalFlowBlock{victim});
         EXPECT_EQ(rig.chain().graph.slots.find(victim), nullptr);
         // The routing and the slot map are separate structures that must agree, so the delete is
         // checked in both.
         EXPECT_FALSE(signalFlow::findCursor(rig.chain().graph.routing, victim).has_value());
         rig.dispatch(appActions::Undo{});
         EXPECT_EQ(rig.chain(), chain);
     }},
    {"a parameter change names the block instance: a slot id changes nothing, the instance id the block",
     [](ChainEditRig& rig)
     {
         const UUID slotId = rig.slotIds()[0];
         const auto chain = rig.chain();
         // A slot id where an instance id belongs matches no block, and the action lets that pass
         // without an error.
         rig.dispatch(appActions::ChangeSignalFlowBlockParam{slotId, "gain", ParamValue{5.0}});
         EXPECT_EQ(rig.chain(), chain);
         EXPECT_EQ(rig.history().undoSize(), 1u) << "the snapshot is still taken";
         rig.dispatch(appActions::ChangeSignalFlowBlockParam{rig.instanceOf(slotId), "gain", ParamValue{5.0}});
         EXPECT_EQ(numberParam(rig.chain(), slotId, "gain"), 5.0);
     }},
    {"bypass, swap and move are undoable edits",
     [](ChainEditRig& rig)
     {
         // Kept from before the edits, since slotIds() follows the routing and its order changes
         // below. With the first three slots as 0, 1, 2, the swap gives 1, 0, 2 and the move to
         // the front gives 2, 1, 0.
         const auto ids = rig.slotIds();
         const auto chain = rig.chain();
         rig.dispatch(appActions::ChangeSignalFlowBlockEnabled{ids[0], false});
         EXPECT_FALSE(rig.chain().graph.slots.at(ids[0]).enabled);
         rig.dispatch(appActions::SwapSignalFlowBlocks{ids[0], ids[1]});
         EXPECT_EQ(rig.slotIds()[0], ids[1]);
         rig.dispatch(appActions::MoveSignalFlowBlockBefore{ids[2], signalFlow::Cursor{{0}, 0}});
         EXPECT_EQ(rig.slotIds()[0], ids[2]);
         EXPECT_EQ(rig.history().undoSize(), 3u);
         // Compares only after the last undo, so a step that was restored wrongly and not made
         // good by an older snapshot shows up here.
         for (int i = 0; i < 3; ++i)
             rig.dispatch(appActions::Undo{});
         EXPECT_EQ(rig.chain(), chain);
     }},
};

TEST(ChainEditActions, EdgeCasesOfTheEditsAndTheirHistory)
{
    for (const auto& c : edgeCases)
    {
        SCOPED_TRACE(c.name);
        ChainEditRig rig;
        // The order matters: a new preset empties the history but leaves no preset loaded, so the
        // preset is loaded second.
        rig.dispatch(appActions::NewPreset{});
        rig.loadSomePreset();
        // The cases index up to the third slot. This ASSERT stands in the test body, so a shorter
        // chain ends the whole test.
        ASSERT_GE(rig.slotIds().size(), 3u);
        c.run(rig);
    }
}

// Builds a revision of the given item whose metadata carries the defaults that a block made from
// it should start with.
LibraryItemRevision revisionOf(const UUID& item, std::map<std::string, double> defaults)
{
    LibraryItemRevision revision;
    revision.id = qdx::core::UUIDv7Generator().generate();
    revision.item = item;
    revision.name = "stored";
    revision.dataHash = std::string(64, 'a');
    // The metadata is optional and has to hold a value before its defaults can be written through
    // the arrow below.
    revision.metadata = LibraryItemRevision::Metadata{};
    revision.metadata->defaultParams = std::move(defaults);
    return revision;
}

// The library's revisions and items come from the real services: the branch
// fetches both on their threads and inserts the block on the message thread.
TEST(ChainEditActions, AddingALibraryBlockInsertsANewSlotAtTheCursorOnlyForBlockItems)
{
    struct Case
    {
        LibraryItem::Type type;
        bool inserted;
    };
    for (const Case c : {Case{LibraryItem::Type::CabIR, true}, Case{LibraryItem::Type::Preset, false},
                         Case{LibraryItem::Type::Folder, false}})
    {
        SCOPED_TRACE(static_cast<int>(c.type));
        ChainEditRig rig;
        rig.dispatch(appActions::NewPreset{});
        LibraryItem item;
        item.id = qdx::core::UUIDv7Generator().generate();
        item.type = c.type;
        const LibraryItemRevision revision = revisionOf(item.id, {{"lowCut", 100.0}, {"gain", -6.0}});
        auto& library = *rig.processor.getInstanceServices()->globalServices->library;
        // Waits for the store to finish, because the branch looks the revision up by its id and
        // would otherwise race with the write.
        ASSERT_NO_THROW(library.storeItemAndRevision(item, revision).wait());

        const auto before = rig.chain();
        // Noted before the branch runs, as the baseline for checking that its chain of futures has
        // let go of the services.
        const long held = rig.servicesHeld();
        // The branch's own future settles once the change is posted (or
        // dropped); the posted work then runs as the editor's runner would.
        ASSERT_NO_THROW(actions::Branch<appActions::AddSignalFlowBlock>::run(
                            rig.context, appActions::AddSignalFlowBlock{revision.id, signalFlow::Cursor{{1}, 0}})
                            .wait());
        // The chain changes only when the posted work runs, so the expectations on it have to come
        // after this call.
        rig.context.runPosted();
        EXPECT_TRUE(rig.servicesReleasedByChains(held));
        // Holds for presets and folders too: a type that makes no block is passed over without an
        // error.
        EXPECT_TRUE(rig.context.shownErrors().empty());
        if (!c.inserted)
        {
            EXPECT_EQ(rig.chain(), before);
            EXPECT_FALSE(rig.history().canUndo());
            continue;
        }
        ASSERT_EQ(rig.chain().graph.slots.size(), before.graph.slots.size() + 1);
        const auto after = rig.chain();
        const auto ids = rig.slotIds();
        // The cursor {{1}, 0} names position 1, so the new slot is expected second and the old
        // second slot moves back by one.
        const UUID added = ids.at(1);
        EXPECT_EQ(before.graph.slots.find(added), nullptr) << "a new slot id";
        const auto& block = after.graph.slots.at(added).instance;
        EXPECT_EQ(block.descriptor,
                  signalFlow::BlockInstanceDescriptor(signalFlow::LibraryBlockInstanceDescriptor{revision.id}));
        // The revision's defaults, not the block type's (6 dB, 20 Hz).
        EXPECT_EQ(numberParam(after, added, "gain"), -6.0);
        EXPECT_EQ(numberParam(after, added, "lowCut"), 100.0);
        EXPECT_EQ(rig.history().undoSize(), 1u);
        rig.dispatch(appActions::Undo{});
        EXPECT_EQ(rig.chain(), before);
    }
}

TEST(ChainEditActions, AddingARevisionThatIsNowhereReportsTheFailure)
{
    ChainEditRig rig;
    rig.dispatch(appActions::NewPreset{});
    const auto before = rig.chain();
    const long held = rig.servicesHeld();
    rig.dispatch(appActions::AddSignalFlowBlock{qdx::core::UUIDv7Generator().generate(), signalFlow::Cursor{{0}, 0}});
    // The lookup fails on another thread after dispatch has returned, so the test pumps until the
    // error is shown or the limit runs out.
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !rig.context.shownErrors().empty(); }, 20000));
    EXPECT_TRUE(rig.servicesReleasedByChains(held));
    // Runs whatever was posted, so that a block inserted by mistake would be in the chain before
    // it is compared.
    rig.context.runPosted();
    EXPECT_EQ(rig.chain(), before);
    EXPECT_FALSE(rig.history().canUndo());
}

TEST(ChainEditActions, ABlockForALibraryItemIsMadeForTheSixBlockTypesOnly)
{
    qdx::core::UUIDv7Generator ids;
    LibraryItem item;
    // Only the id is set. The metadata stays empty, which is the case where no default parameters
    // can be read.
    const LibraryItemRevision plain = [] {
        LibraryItemRevision r;
        r.id = qdx::core::UUIDv7Generator().generate();
        return r;
    }();
    using T = LibraryItem::Type;
    for (T type : {T::Root, T::Folder, T::Preset, T::Capture, T::CabIR, T::ReverbIR, T::AmpModel, T::FXBlock,
                   T::NAMModel})
    {
        item.type = type;
        const auto block = actions::makeBlockForLibraryItem(ids, plain, item);
        // Of the nine types listed, the three named here hold or organise items and give no block;
        // the other six do.
        const bool isBlock = type != T::Root && type != T::Folder && type != T::Preset;
        // Fatal on purpose: the lines below dereference the block, which must not happen when it
        // is empty.
        ASSERT_EQ(block.has_value(), isBlock) << static_cast<int>(type);
        if (isBlock)
        {
            EXPECT_TRUE(block->params.empty()) << "a revision without metadata has no defaults";
            // The same revision and item give a new instance id on each call, so one library item
            // can stand in several slots and each block can still be addressed alone.
            EXPECT_NE(block->id, actions::makeBlockForLibraryItem(ids, plain, item)->id);
        }
    }
}

} // namespace
} // namespace chainEditActions_test

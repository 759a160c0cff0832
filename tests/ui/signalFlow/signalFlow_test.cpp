// The chain view: the cells its description holds for a routing, the cursor
// of every drop target, what each drop dispatches, and what it draws.

#include "signalFlowFixture.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace signalFlowViewTest
{
namespace
{
using namespace signalFlowFixture;

// Turns the cursors into text in the same order, so a failed comparison prints readable paths and
// a wrong order fails as well as a wrong cursor.
std::vector<std::string> texts(const std::vector<Cursor>& cursors)
{
    std::vector<std::string> out;
    for (const Cursor& cursor : cursors)
        out.push_back(text(cursor));
    return out;
}

// The routing row between the input and output blocks.
const decl::HBox& routingRow(const CDesc& tree)
{
    // The row is found by position, as the last child of the root stack. A layer added after it in
    // the view would make these tests look at the wrong child.
    const auto* stack = as<decl::Stack>(tree);
    EXPECT_NE(stack, nullptr);
    const auto* row = as<decl::HBox>(stack->children.back());
    EXPECT_NE(row, nullptr);
    return *row;
}

// In the text form the bracketed path alternates entry index and branch index, and the last number
// is the place: 0 before, 1 above, 2 below. So {[1, 0, 1], 2} is below the second entry of the
// upper branch of entry 1. An end has the index one past the last entry and only place 0. That
// gives 3 for Gate, 1 before the parallel, 7 and 4 for the branches and 1 for the end, 16 in all.
TEST(SignalFlowView, TheExampleChainsDropTargetsCarryTheirCursorsInDrawingOrder)
{
    Renderer renderer;
    const CDesc tree = renderer.render(exampleChain().props);
    // Hand-written: before, above and below Gate; before the parallel entry;
    // each block of the branches with its three; the ends of both branches;
    // the end of the routing.
    const std::vector<std::string> expected = {
        "{[0], 0}",       "{[0], 1}",       "{[0], 2}",       "{[1], 0}",       "{[1, 0, 0], 0}", "{[1, 0, 0], 1}",
        "{[1, 0, 0], 2}", "{[1, 0, 1], 0}", "{[1, 0, 1], 1}", "{[1, 0, 1], 2}", "{[1, 0, 2], 0}", "{[1, 1, 0], 0}",
        "{[1, 1, 0], 1}", "{[1, 1, 0], 2}", "{[1, 1, 1], 0}", "{[2], 0}",
    };
    // The whole list is compared, so an extra or repeated target fails here too.
    EXPECT_EQ(texts(dropCursors(renderer, tree)), expected);
}

TEST(SignalFlowView, EmptyAndOneBlockRoutingsHaveTheirGrowingCells)
{
    Renderer renderer;
    {
        SCOPED_TRACE("empty");
        const CDesc tree = renderer.render(Chain().props);
        const decl::HBox& row = routingRow(tree);
        // ASSERT rather than EXPECT, because the lines below index the children and must not run
        // on a shorter row.
        ASSERT_EQ(row.children.size(), 3u) << "input, one drop cell, output";
        EXPECT_EQ(texts(dropCursors(renderer, row.children[1])), std::vector<std::string>{"{[0], 0}"});
        // With no blocks the one drop cell has to take up the free width between input and output.
        EXPECT_TRUE(allOf<SignalFlowDropTarget>(row.children[1]).front()->layout.growX);
        EXPECT_TRUE(allOf<SignalFlowDropTarget>(row.children[0]).empty());
        EXPECT_TRUE(allOf<SignalFlowDropTarget>(row.children[2]).empty());
    }
    {
        SCOPED_TRACE("one block");
        Chain chain;
        chain.slot(10, "eq").routing({id(10)});
        const CDesc tree = renderer.render(chain.props);
        const decl::HBox& row = routingRow(tree);
        // The cells are input, the growing cell before the block, the block, the growing cell
        // after it, and output.
        ASSERT_EQ(row.children.size(), 5u);
        EXPECT_EQ(texts(dropCursors(renderer, row.children[1])), std::vector<std::string>{"{[0], 0}"});
        // The block's own cell holds only the places above and below. The place before it, {[0],
        // 0}, belongs to the growing cell on its left.
        EXPECT_EQ(texts(dropCursors(renderer, row.children[2])), (std::vector<std::string>{"{[0], 1}", "{[0], 2}"}));
        EXPECT_EQ(allOf<SignalFlowBlock>(row.children[2]).size(), 1u);
        // Index 1 is one past the only entry, which makes this cursor the end of the routing.
        EXPECT_EQ(texts(dropCursors(renderer, row.children[3])), std::vector<std::string>{"{[1], 0}"});
        for (std::size_t cell : {1u, 3u})
            EXPECT_TRUE(allOf<SignalFlowDropTarget>(row.children[cell]).front()->layout.growX);
    }
}

TEST(SignalFlowView, AParallelNestedInAnUpperBranchGivesItsInnerCursors)
{
    // Gate, [upper: Drive, [upper: Amp | lower: Cab] | lower: EQ].
    Chain chain;
    // Ids 10 to 14 are the blocks; 20 and 21 are the split and join of the outer parallel, 22 and
    // 23 those of the inner one.
    chain.slot(10, "gate").slot(11, "drive").slot(12, "amp").slot(13, "cab").slot(14, "eq");
    chain.slot(20, "split").slot(21, "join").slot(22, "split").slot(23, "join");
    chain.routing({id(10), parallel(20, {id(11), parallel(22, {id(12)}, {id(13)}, 23)}, {id(14)}, 21)});
    Renderer renderer;
    const std::vector<std::string> cursors = texts(dropCursors(renderer, renderer.render(chain.props)));
    // Each nesting level adds a branch index and an entry index. {[1, 0, 1, 0, 0], 0} reads as
    // entry 1, upper branch, its entry 1 (the inner parallel), upper branch, entry 0, so it is
    // before Amp. The list also covers below Cab, the end of Amp's branch and the ends of both
    // outer branches. It is a sample: other cursors may be present, and order is not checked here.
    for (const char* inner : {"{[1, 0, 1, 0, 0], 0}", "{[1, 0, 1, 0, 0], 1}", "{[1, 0, 1, 1, 0], 2}",
                              "{[1, 0, 1, 0, 1], 0}", "{[1, 0, 2], 0}", "{[1, 1, 1], 0}"})
        EXPECT_NE(std::find(cursors.begin(), cursors.end(), inner), cursors.end()) << inner;
}

// The records the drop places of the view give for each payload.
TEST(SignalFlowView, EachDropGivesItsRecordOrNothing)
{
    const Chain chain = exampleChain();
    const UUID drive = id(11), dragged = id(12);
    // All three cursors share one path and differ only in the place number, so a view that mixed
    // up before, above and below would fail.
    const Cursor series{{1, 0, 0}, 0}, above{{1, 0, 0}, 1}, below{{1, 0, 0}, 2};
    using appActions::AddSignalFlowBlock, appActions::LoadLibraryItem, appActions::MoveSignalFlowBlockBefore,
        appActions::SwapSignalFlowBlocks;

    // An unscoped enum, so the trace of a failed case can print it as a number: 0 block, 1 row, 2
    // result, 3 file.
    enum Payload
    {
        block,
        row,
        result,
        file
    };
    const auto payload = [](Payload p) {
        switch (p)
        {
        case block: return chainBlock();
        case row: return libraryRow();
        case result: return searchResult();
        case file: return files();
        }
        // None of the four enumerators gets here; it gives the lambda a return value on every
        // path.
        return files();
    };
    // One combination of drop place and payload. An empty record means the drop must dispatch
    // nothing.
    struct Case
    {
        const char* place;
        Payload payload;
        std::optional<ComparableAny> record;
    };
    // Wraps records of different types in one comparable type, so that a single table can hold
    // them all.
    const auto rec = [](auto r) { return std::optional<ComparableAny>(ComparableAny(r)); };
    // Five places times four payloads. At the three cursors a dragged block moves and a library
    // item is added; on a block the same payloads swap and load instead. A search result loads
    // without a path, while a library row brings its own. Files give nothing anywhere.
    const std::vector<Case> cases = {
        {"series", block, rec(MoveSignalFlowBlockBefore{dragged, series})},
        {"series", row, rec(AddSignalFlowBlock{libraryRevision, series})},
        {"series", result, rec(AddSignalFlowBlock{libraryRevision, series})},
        {"series", file, std::nullopt},
        {"above", block, rec(MoveSignalFlowBlockBefore{dragged, above})},
        {"above", row, rec(AddSignalFlowBlock{libraryRevision, above})},
        {"above", result, rec(AddSignalFlowBlock{libraryRevision, above})},
        {"above", file, std::nullopt},
        {"below", block, rec(MoveSignalFlowBlockBefore{dragged, below})},
        {"below", row, rec(AddSignalFlowBlock{libraryRevision, below})},
        {"below", result, rec(AddSignalFlowBlock{libraryRevision, below})},
        {"below", file, std::nullopt},
        {"block", block, rec(SwapSignalFlowBlocks{dragged, drive})},
        {"block", row, rec(LoadLibraryItem{drive, libraryRevision, libraryPath})},
        {"block", result, rec(LoadLibraryItem{drive, libraryRevision, std::nullopt})},
        {"block", file, std::nullopt},
        {"input", block, std::nullopt},
        {"input", row, std::nullopt},
        {"input", result, std::nullopt},
        {"input", file, std::nullopt},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.place << ", payload " << c.payload);
        // The view knows a block of its own is dragged from its state.
        Renderer renderer;
        renderer.state.dragged = c.payload == block ? dragged : UUID();
        const CDesc tree = renderer.render(chain.props);

        std::vector<Action<DragData>> drops;
        // The place is a char pointer, so it is made a string first; comparing the pointers would
        // not compare the text.
        if (std::string(c.place) == "block")
        {
            for (const SignalFlowBlock* b : allOf<SignalFlowBlock>(tree))
                if (b->key == ComponentKey(drive.toString()))
                    drops.push_back(b->onDrop);
        }
        else if (std::string(c.place) == "input")
        {
            // Nothing in the input block's cell takes drops.
            for (const decl::InputArea* area : allOf<decl::InputArea>(routingRow(tree).children.front()))
                drops.push_back(area->onDrop);
            EXPECT_TRUE(allOf<SignalFlowDropTarget>(routingRow(tree).children.front()).empty());
        }
        else
        {
            // A second renderer, with no dragged block in its state, serves only to read cursors.
            // Its targets are paired by index with those of the tree under test, and the action
            // kept is the one from the tree under test. This relies on both trees having the same
            // targets in the same order, whether or not a block is being dragged.
            Renderer probe;
            const Cursor wanted = std::string(c.place) == "series" ? series
                                  : std::string(c.place) == "above" ? above
                                                                    : below;
            const CDesc plain = probe.render(chain.props);
            const auto targets = allOf<SignalFlowDropTarget>(tree);
            const auto plainTargets = allOf<SignalFlowDropTarget>(plain);
            for (std::size_t i = 0; i < targets.size(); ++i)
                if (cursorOf(probe, plainTargets[i]->onDrop) == wanted)
                    drops.push_back(targets[i]->onDrop);
        }
        // Each other place must resolve to exactly one action, or a missing target would pass as a
        // drop that gives nothing. The input cell may have any number of areas, even none.
        if (std::string(c.place) != "input")
        {
            ASSERT_EQ(drops.size(), 1u);
        }
        // Collects over every action found, so for the input cell a record from any one of its
        // areas fails the case.
        std::vector<ComparableAny> sent;
        for (const Action<DragData>& drop : drops)
            for (const ComparableAny& r : renderer.dropping(drop, payload(c.payload)))
                sent.push_back(r);
        if (c.record.has_value())
        {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(sent.front() == *c.record);
        }
        else
            EXPECT_TRUE(sent.empty());
    }
}

TEST(SignalFlowView, AnEntryWhoseSlotIsMissingShowsAsAnUnknownBlockAndIsLoggedOnce)
{
    Chain chain;
    const UUID missing = id(77);
    // Id 77 stands in the routing but has no slot, and it sits between two known blocks to show
    // that both neighbours still render.
    chain.slot(10, "gate").slot(11, "amp").routing({id(10), missing, id(11)});
    // Made before the first render, so that the error logged there is captured.
    testSupport::LogLines log;
    Renderer renderer;
    CDesc tree;
    // The same renderer runs three times, which is what makes the single log line expected below
    // meaningful: logging on every render would give three.
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_THROW(tree = renderer.render(chain.props));

    const auto blocks = allOf<SignalFlowBlock>(tree);
    ASSERT_EQ(blocks.size(), 3u) << "the rest of the chain renders";
    const SignalFlowBlock& unknown = *blocks[1];
    EXPECT_EQ(unknown.key, ComponentKey(missing.toString()));
    EXPECT_EQ(unknown.label.view(), "?");
    EXPECT_EQ(unknown.colour, 0xffffffffu);
    EXPECT_TRUE(unknown.icon.view().empty());
    EXPECT_TRUE(unknown.enabled);
    EXPECT_EQ(blocks[0]->label.view(), "Gate");
    EXPECT_EQ(blocks[2]->label.view(), "Amp");
    // Its usual actions: a double-click bypasses it.
    EXPECT_EQ(renderer.dropping(Action<DragData>::dropArgs<0, 1>(unknown.onDoubleClick), {}).size(), 1u);

    const std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find(missing.toString()), std::string::npos) << errors.front();
}

// Kept outside the test because the select action is built from a plain function, which cannot
// capture a local. The test that uses it clears it first.
std::vector<UUID> selectedSlots;
void noteSelected(const UUID& slot)
{
    selectedSlots.push_back(slot);
}

TEST(SignalFlowView, ABlocksActionsNameItsSlot)
{
    Chain chain;
    // The slot starts disabled, so the double-click below is expected to ask for enabled = true.
    chain.slot(10, "gate", false).routing({id(10)});
    selectedSlots.clear();
    chain.props.selectBlock = Action<UUID>(TypeErasedFunction(&noteSelected));
    Renderer renderer;
    const CDesc tree = renderer.render(chain.props);
    const SignalFlowBlock& gate = *allOf<SignalFlowBlock>(tree).front();
    EXPECT_EQ(gate.colour, 0xff00ffffu);
    EXPECT_FALSE(gate.enabled);

    // Adapts an action without arguments to the drop helper, which passes drag data, and returns
    // the records the action dispatched.
    const auto run = [&](const Action<>& action) {
        return renderer.dropping(Action<DragData>::dropArgs<0, 1>(action), {});
    };
    const auto enable = run(gate.onDoubleClick);
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_TRUE(enable.front() == ComparableAny(appActions::ChangeSignalFlowBlockEnabled{id(10), true}));
    const auto remove = run(gate.onDelete);
    ASSERT_EQ(remove.size(), 1u);
    EXPECT_TRUE(remove.front() == ComparableAny(appActions::DeleteSignalFlowBlock{id(10)}));
    // A press dispatches no record; it calls the selectBlock property with the slot's id, exactly
    // once.
    EXPECT_TRUE(run(gate.onPress).empty());
    EXPECT_EQ(selectedSlots, std::vector<UUID>{id(10)});
}

} // namespace
} // namespace signalFlowViewTest

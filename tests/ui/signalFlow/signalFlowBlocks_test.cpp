// The block square and the routed block, by what they draw and by the
// description they render in each state; the block's drag payload and its
// drag threshold.

#include "ui/signalFlow/signalFlowBlocks.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/treeView.h"
#include "ui/signalFlow/blockTypeInfo.h"

#include "support/pixelChecks.h"
#include "support/screenHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace signalFlowBlocksTest
{
namespace
{
namespace decl = ui::declarative;
using decl::DragData;

// Blocks are tested in two ways. DrawnBlock hosts one at this place in a window and returns its
// pixels, which the tests count by colour in fixed bands; Rendered calls render directly and reads
// the resulting description without a window. The last tests compare drag actions and payloads by
// value. The picture is cropped to this area, so pixel (0, 0) of it is (100, 100) of the window,
// and whatever a block draws outside its square, such as the header at y -25, is left out.
const juce::Rectangle<int> blockArea{100, 100, 50, 50};

// One block, hosted at blockArea and drawn; the picture is of that area.
struct DrawnBlock
{
    // Kept between calls to draw, so a test that draws twice updates the same hosted block from
    // one state to the next.
    testSupport::ScreenHost host;

    juce::Image draw(const SignalFlowBlock& block)
    {
        // The screen refers to the caller's block instead of copying it, so rendering and the
        // snapshot both happen before draw returns, and each call installs a new screen first.
        host.screen = [&]
        {
            decl::Stack place;
            place.layout = LayoutProps::at(blockArea.getX(), blockArea.getY(), 50, 50);
            place.children = {block};
            return CDesc(place);
        };
        host.render();
        return testSupport::snapshotOf(host.window()).getClippedImage(blockArea);
    }
};

// Takes the look from the real table and leaves the state flags at their defaults for the test to
// set. An unknown category gives the fallback row: "?", white and no icon.
SignalFlowBlock blockOf(const char* category)
{
    const BlockTypeInfo info = blockTypeInfo(category);
    SignalFlowBlock block;
    block.label = info.shortName;
    block.colour = info.colour;
    block.icon = info.icon;
    return block;
}

// Compares each channel on its own and ignores alpha. With red 0xffff0000 and a tolerance of 40,
// for example, red must be at least 215 and green and blue at most 40.
bool near(juce::Colour c, juce::uint32 argb, int tolerance = 6)
{
    const juce::Colour e(argb);
    return std::abs(c.getRed() - e.getRed()) <= tolerance && std::abs(c.getGreen() - e.getGreen()) <= tolerance &&
           std::abs(c.getBlue() - e.getBlue()) <= tolerance;
}

int countWhere(const juce::Image& image, juce::Rectangle<int> area, const std::function<bool(juce::Colour)>& test)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += test(image.getPixelAt(x, y)) ? 1 : 0;
    return n;
}

// The icon's part of the block (above the label), and the label's band.
const juce::Rectangle<int> iconBand{8, 6, 34, 26}, labelBand{4, 36, 42, 13};

TEST(SignalFlowBlocks, ASelectedBlockIsFilledWithItsColourAndItsIconIsBlack)
{
    DrawnBlock drawn;
    SignalFlowBlock block = blockOf("amp");
    block.selected = true;
    const juce::Image picture = drawn.draw(block);

    // The icon and the label cover part of the fill, so more than half of the 2500 pixels is
    // enough.
    const int red = countWhere(picture, {0, 0, 50, 50}, [](juce::Colour c) { return near(c, 0xffff0000); });
    EXPECT_GT(red, 50 * 50 / 2) << "the square is filled red";
    const int black = countWhere(picture, iconBand, [](juce::Colour c) { return near(c, 0xff000000, 20); });
    EXPECT_GT(black, 60) << "the icon is drawn black over the fill";

    // Outlined as well: only the selected image shows.
    block.outlined = true;
    // The comparison is exact, with no tolerance: an outline showing through anywhere, even
    // faintly, fails at the first differing pixel.
    const juce::Image both = drawn.draw(block);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x)
            ASSERT_EQ(both.getPixelAt(x, y).getARGB(), picture.getPixelAt(x, y).getARGB()) << x << ", " << y;
}

TEST(SignalFlowBlocks, TheAmpPanelsBlockHasAnOutlineInItsColourAroundTheFrame)
{
    DrawnBlock drawn;
    SignalFlowBlock block = blockOf("amp");
    const juce::Image plain = drawn.draw(block);
    block.outlined = true;
    const juce::Image outlined = drawn.draw(block);

    // The edge band: red when outlined, the frame's grey otherwise.
    const juce::Rectangle<int> leftEdge{1, 15, 2, 20};
    // The band is 2 by 20 pixels, so a count of 40 means every pixel in it is red; a gap in the
    // outline fails.
    EXPECT_EQ(countWhere(outlined, leftEdge, [](juce::Colour c) { return near(c, 0xffff0000, 40); }), 40);
    EXPECT_EQ(countWhere(plain, leftEdge, [](juce::Colour c) { return c.getRed() > 0xc0; }), 0);
    // Inside, the frame's dark fill, with the icon red.
    EXPECT_TRUE(near(outlined.getPixelAt(8, 42), 0xff232327, 12));
    EXPECT_GT(countWhere(outlined, iconBand, [](juce::Colour c) { return near(c, 0xffff0000, 20); }), 60);
}

TEST(SignalFlowBlocks, ABypassedBlocksIconIsGreyWhileItsLabelKeepsItsInk)
{
    DrawnBlock drawn;
    SignalFlowBlock block = blockOf("drive");
    // The label band starts at row 36 and the icon band ends before row 32, so the icon's yellow,
    // whose green channel is 0xff, does not raise this maximum.
    const auto brightestLabelInk = [](const juce::Image& picture)
    {
        int brightest = 0;
        for (int y = labelBand.getY(); y < labelBand.getBottom(); ++y)
            for (int x = labelBand.getX(); x < labelBand.getRight(); ++x)
                brightest = std::max(brightest, int(picture.getPixelAt(x, y).getGreen()));
        return brightest;
    };

    const juce::Image enabled = drawn.draw(block);
    EXPECT_GT(countWhere(enabled, iconBand, [](juce::Colour c) { return near(c, 0xffffff00, 20); }), 25);

    block.enabled = false;
    const juce::Image bypassed = drawn.draw(block);
    // The wide tolerance makes this check stricter, since slightly dimmed yellow would still
    // count. The grey below has a tolerance of only 3, so the frame's dark fill cannot pass for
    // the icon.
    EXPECT_EQ(countWhere(bypassed, iconBand, [](juce::Colour c) { return near(c, 0xffffff00, 60); }), 0);
    EXPECT_GT(countWhere(bypassed, iconBand, [](juce::Colour c) { return near(c, 0xff666666, 3); }), 25);

    // The label's ink: at most 0x88 in the green channel, whose icon is gone,
    // and about as bright in both states.
    for (const juce::Image* picture : {&enabled, &bypassed})
    {
        EXPECT_GE(brightestLabelInk(*picture), 0x80);
        EXPECT_LE(brightestLabelInk(*picture), 0x88 + 2);
    }
}

TEST(SignalFlowBlocks, AnEmptyIconPathDrawsNoIcon)
{
    DrawnBlock drawn;
    // "split" and "utility" are known kinds with an empty icon path; the last key reaches the same
    // state through the fallback row.
    for (const char* category : {"split", "utility", "no such kind"})
    {
        SCOPED_TRACE(category);
        const juce::Image picture = drawn.draw(blockOf(category));
        EXPECT_TRUE(testSupport::inkBounds(picture.getClippedImage(iconBand), juce::Colour(0xff232327), 6).isEmpty());
    }
}

// The block's render in each of its states, read from the description.
struct Rendered
{
    ComponentContext context;

    CDesc render(const SignalFlowBlock& block, const SignalFlowBlock::State& state)
    {
        RenderContext<SignalFlowBlock::State> renderContext{state, context};
        return block.render(renderContext);
    }
};

// The cast is unchecked, so the node must hold a Stack; use as() where the type is in question.
// The reference points into the node, which must outlive it.
const decl::Stack& stackOf(const CDesc& node)
{
    return static_cast<const CDescImpl<decl::Stack>*>(node.get())->getProps();
}

// Gives null for an empty node or another type, so a test can ask whether a part is present. The
// pointer borrows from the node, so the tree must stay alive while it is used.
template <typename T> const T* as(const CDesc& node)
{
    return node.get() != nullptr && node.get()->type() == typeid(T)
               ? &static_cast<const CDescImpl<T>*>(node.get())->getProps()
               : nullptr;
}

TEST(SignalFlowBlocks, TheHeaderIsAbsentWhileTheBlockIsCarriedOrADragIsOverIt)
{
    struct Case
    {
        bool dragging, dragOver, header, highlight, dragArms;
    };
    // The three results follow different rules: the header needs both flags false, the highlight
    // follows dragOver alone, and the drag is armed whenever dragging is false. The row with both
    // flags true shows that they do not cancel each other.
    const Case cases[] = {
        {false, false, true, false, true},
        {true, false, false, false, false},
        {false, true, false, true, true},
        {true, true, false, true, false},
    };
    Rendered rendered;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "dragging " << c.dragging << ", dragOver " << c.dragOver);
        const CDesc tree = rendered.render(blockOf("gate"), {c.dragging, c.dragOver, true});
        const decl::Stack& stack = stackOf(tree);
        // Parts are found by position: the header comes first when present, the highlight is
        // second to last and the input area is last. Without a header another child is first, so
        // the offset of -25 is checked as well as the type. Reordering the block's children means
        // changing these lookups.
        const auto* header = as<decl::Stack>(stack.children.front());
        EXPECT_EQ(header != nullptr && header->layout.y == -25, c.header);
        const auto* highlight = as<decl::Rectangle>(stack.children[stack.children.size() - 2]);
        EXPECT_EQ(highlight != nullptr, c.highlight);
        const auto* input = as<decl::InputArea>(stack.children.back());
        ASSERT_NE(input, nullptr);
        // Once the drag runs, movements no longer fire the trigger.
        EXPECT_EQ((input->onMouseDrag != Action<std::pair<int, int>>()), c.dragArms);
    }
}

TEST(SignalFlowBlocks, ADragStartsOnlyBeyondNinePixelsAlongEitherAxis)
{
    ComponentContext context;
    const Trigger<DragData> trigger = renderContextDetail::makeTrigger<DragData>(context, decl::beginDragSlot);
    // The expected action: the same trigger bound to a default block payload and no files. Actions
    // compare by value, so an equal one built elsewhere matches.
    const Action<> fires = Action<>::bindArgs(trigger.fire, DragData{ComparableAny(SignalFlowBlockDragData{}), {}});
    // Each axis is judged alone, not the distance: (9, 9) is almost 13 pixels away yet does not
    // start a drag, while (10, 0) does. The negative offsets show that direction does not matter.
    const std::pair<std::pair<int, int>, bool> cases[] = {
        {{0, 0}, false}, {{9, 9}, false}, {{-9, 9}, false}, {{10, 0}, true},
        {{0, -10}, true}, {{-10, 9}, true}, {{9, 10}, true},
    };
    for (const auto& [offset, starts] : cases)
    {
        SCOPED_TRACE(testing::Message() << offset.first << ", " << offset.second);
        const Action<> action = dragThresholdAction(trigger.fire, offset);
        // Comparing the actions compares the payloads they carry.
        EXPECT_EQ(action == fires, starts);
        // Below the threshold the result must be the empty action, not merely one that differs
        // from the expected drag.
        EXPECT_EQ(action == Action<>(), !starts);
    }
}

// DragData equality compares payloads; a payload without equality made the
// comparison throw inside a drag callback.
TEST(SignalFlowBlocks, DragDataCarryingABlockComparesWithoutThrowing)
{
    // Two separately built payloads, so their equality has to come from the contents and not from
    // a shared object.
    const DragData a{ComparableAny(SignalFlowBlockDragData{}), {}};
    const DragData b{ComparableAny(SignalFlowBlockDragData{}), {}};
    const DragData files{ComparableAny(nullptr), {"/tmp/a.wav"}};
    // The inner check sits inside the outer one, so a single comparison is tested both for
    // throwing and for its result.
    EXPECT_NO_THROW(EXPECT_TRUE(a == b));
    EXPECT_NO_THROW(EXPECT_FALSE(a == files));
}

} // namespace
} // namespace signalFlowBlocksTest

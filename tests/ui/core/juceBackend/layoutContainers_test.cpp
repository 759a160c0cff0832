/*
 * Renders rows, columns, grids, stacks, spacers and empty placeholders through a test host and
 * checks what they measure and where their children end up. Most tests walk a table of cases:
 * cell() turns size hints into leaf descriptions, a render lays them out, and the result is read
 * back through getIntrinsicSize(), leafCells() or the JUCE bounds. Columns have no tables of their
 * own; they are checked as rows with the axes swapped. The tests about repeated passes first
 * render once and then start an AllocationCounter or a PlacementWatch, so that building the tree
 * does not count.
 */
#include "ui/core/juceBackend/layoutContainers.h"

#include "ui/core/component/layoutArithmetic.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/scrollScaleTransition.h"

#include "support/allocationCounting.h"
#include "support/instrumentedLeaf.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <map>
#include <set>
#include <vector>

// This program counts allocations (a steady layout pass makes none).
GRAVELUME_TEST_COUNTING_OPERATOR_NEW()

namespace layoutContainersTest
{
namespace
{
using testSupport::CountedUI;
using uiTest::LeafNative;
namespace decl = ui::declarative;
using Rect = juce::Rectangle<int>;

// In a row growX makes a spacer take leftover width, and in a column growY does the same for
// height, so callers set the flag of the axis they are testing.
LayoutProps grown(bool x, bool y = false)
{
    LayoutProps layout;
    layout.growX = x;
    layout.growY = y;
    return layout;
}

// A leaf measuring w x h, flexible where asked.
CDesc cell(int w, int h, bool flexX = false, bool flexY = false)
{
    // The second argument is the leaf's value, here the exclusive or of its sizes. It is the same
    // for a cell and its transposed twin: 20 and 5 give 17, and so do 5 and 20. It does not
    // identify a child, since cells of equal size share it.
    return uiTest::leaf({}, w ^ h, {w, h, flexX, flexY});
}

// The container's own rectangle inside the root's area.
LayoutProps area(int w, int h)
{
    return LayoutProps::at(0, 0, w, h);
}

// The rectangle each leaf child of the container at the top was last given.
std::vector<Rect> leafCells(testSupport::UITestHost& host)
{
    std::vector<Rect> cells;
    // The top of the tree must be a container of many children, and its children must all be
    // leaves, because the cast in the loop is unchecked. Rows that hold a Spacer or an Empty are
    // therefore read child by child in the tests below instead of through this helper.
    auto* container = dynamic_cast<ui::juceBackend::ManyContainerBase*>(host.top());
    for (const auto& [key, child] : container->getChildWrappers())
        cells.push_back(static_cast<LeafNative*>(child.native.get())->lastAllotted);
    return cells;
}

// Swaps x with y and width with height, so the row cell (35, 0, 30, 40) becomes the column cell
// (0, 35, 40, 30).
Rect transposed(Rect r)
{
    return {r.getY(), r.getX(), r.getHeight(), r.getWidth()};
}

// One case serves a row and a column: sizes and cells are written for the row and swapped for the
// column. There must be one entry in cells for each child; an unchecked child keeps its place with
// an empty optional.
struct LineCase
{
    const char* name;
    int spacing;
    int extent;                             // along the line
    std::vector<SizeHint> children;         // as measured along a row
    std::vector<std::optional<Rect>> cells; // of a row 40 high; none where not checked
};

// In the first case two spacings take 10 of 100, and the remaining 90 gives three cells of 30 that
// start 35 apart. In the second 10 does not divide by three, and the odd pixel goes to the last
// child: 3, 3 and 4. In the third the 80 that the flexible child measures is ignored, and it gets
// 50 - 20 = 30.
const std::vector<LineCase> lineCases = {
    {"100 wide, spacing 5, three flexible",
     5,
     100,
     {{0, 0, true}, {0, 0, true}, {0, 0, true}},
     {Rect(0, 0, 30, 40), Rect(35, 0, 30, 40), Rect(70, 0, 30, 40)}},
    {"a remainder of 10 among three",
     0,
     10,
     {{0, 0, true}, {0, 0, true}, {0, 0, true}},
     {Rect(0, 0, 3, 40), Rect(3, 0, 3, 40), Rect(6, 0, 4, 40)}},
    {"a flexible child of 80 gets the remainder of 30",
     0,
     50,
     {{20, 5}, {80, 5, true}},
     {Rect(0, 0, 20, 40), Rect(20, 0, 30, 40)}},
    {"fixed children keep their widths and the rest stays empty",
     2,
     100,
     {{20, 5}, {30, 50}},
     {Rect(0, 0, 20, 40), Rect(22, 0, 30, 40)}},
    // Fixed 60 + 10 and two spacings of 5 in 60: the flexible child gets -20
    // and the next child starts at its x, minus 20, plus the spacing.
    {"a negative remainder of -20",
     5,
     60,
     {{60, 5}, {0, 0, true}, {10, 5}},
     {Rect(0, 0, 60, 40), std::nullopt, Rect(50, 0, 10, 40)}},
};

TEST(LayoutContainers, RowsShareTheRemainderFrontToBackAndColumnsAreRowsTransposed)
{
    CountedUI ui;
    for (const auto& c : lineCases)
    {
        SCOPED_TRACE(c.name);
        std::vector<CDesc> rowChildren;
        std::vector<CDesc> columnChildren;
        for (const SizeHint& s : c.children)
        {
            rowChildren.push_back(cell(s.width, s.height, s.flexibleWidth, s.flexibleHeight));
            // Both the sizes and the flexible flags change places, so a child that is flexible
            // along the row is also flexible along the column.
            columnChildren.push_back(cell(s.height, s.width, s.flexibleHeight, s.flexibleWidth));
        }

        ui.host.render(
            decl::HBox{.layout = area(c.extent, 40), .spacing = c.spacing, .children = rowChildren});
        // The cells are copied out before the column is rendered, because that render changes what
        // the host's top container is.
        const auto rowCells = leafCells(ui.host);
        ui.host.render(
            decl::VBox{.layout = area(40, c.extent), .spacing = c.spacing, .children = columnChildren});
        const auto columnCells = leafCells(ui.host);

        // The loop below indexes the rendered cells by the case's cells, so a missing or extra
        // child has to stop the test here.
        ASSERT_EQ(rowCells.size(), c.cells.size());
        for (std::size_t i = 0; i < c.cells.size(); ++i)
        {
            if (!c.cells[i])
                continue;
            EXPECT_EQ(rowCells[i], *c.cells[i]) << "row child " << i;
            EXPECT_EQ(columnCells[i], transposed(*c.cells[i])) << "column child " << i;
        }
    }

    // The flexible child of the negative case covers nothing.
    ui.host.render(decl::HBox{
        .layout = area(60, 40), .spacing = 5, .children = {cell(60, 5), cell(0, 0, true), cell(10, 5)}});
    auto* row = dynamic_cast<ui::juceBackend::HBox*>(ui.host.top());
    // This asks the JUCE component rather than the leaf's recorded allotment: the share is 60 - 60
    // - 10 - 2 * 5 = -20, and what JUCE holds for it must be a width of 0, not a negative one.
    EXPECT_EQ(ui::juceBackend::juceComponentOf(row->getChildWrappers()[1].second.native.get())->getWidth(),
              0);
}

TEST(LayoutContainers, RowsAndColumnsMeasureTheirChildren)
{
    // The expected hint is written for the row; the column must give the same hint with width and
    // height, and their flexible flags, exchanged.
    struct Case
    {
        const char* name;
        int spacing;
        bool fixed;
        std::vector<SizeHint> children;
        SizeHint row;
    };
    // Spacing counts between children only: none for zero or one child, and two for three
    // children, so 10 + 30 + 1 + 2 * 5 = 51. Across the line the largest child decides, here 20.
    // The case of 80 differs from layout, where a flexible child's own width plays no part.
    const std::vector<Case> cases = {
        {"no children", 7, false, {}, {0, 0, false, false}},
        {"one child, no spacing term", 7, false, {{10, 20}}, {10, 20, false, false}},
        {"widths and spacings summed, the tallest height",
         5,
         false,
         {{10, 20}, {30, 5}, {1, 1}},
         {51, 20, false, false}},
        {"flexible where any child is",
         0,
         false,
         {{10, 20, true}, {30, 5, false, true}},
         {40, 20, true, true}},
        {"a flexible child's own width counts here", 0, false, {{80, 1, true}}, {80, 1, true, false}},
        {"fixed: never flexible", 0, true, {{10, 20, true, true}}, {10, 20, false, false}},
    };
    CountedUI ui;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<CDesc> rowChildren;
        std::vector<CDesc> columnChildren;
        for (const SizeHint& s : c.children)
        {
            rowChildren.push_back(cell(s.width, s.height, s.flexibleWidth, s.flexibleHeight));
            columnChildren.push_back(cell(s.height, s.width, s.flexibleHeight, s.flexibleWidth));
        }
        // No layout area is given here, since the test is about the size that comes from the
        // children alone.
        ui.host.render(decl::HBox{.spacing = c.spacing, .fixed = c.fixed, .children = rowChildren});
        EXPECT_EQ(ui.host.top()->getIntrinsicSize(), c.row);
        ui.host.render(decl::VBox{.spacing = c.spacing, .fixed = c.fixed, .children = columnChildren});
        const SizeHint column = ui.host.top()->getIntrinsicSize();
        EXPECT_EQ(column, (SizeHint{c.row.height, c.row.width, c.row.flexibleHeight, c.row.flexibleWidth}));
    }

    // A fixed row still shares its own width among its flexible children.
    ui.host.render(
        decl::HBox{.layout = area(20, 10), .fixed = true, .children = {cell(0, 0, true), cell(0, 0, true)}});
    // Fixed changes what the row reports to its parent, not how it divides its own area: 20 is
    // still split into two cells of 10.
    EXPECT_EQ(leafCells(ui.host), (std::vector<Rect>{{0, 0, 10, 10}, {10, 0, 10, 10}}));
}

TEST(LayoutContainers, GridsMeasureTheirFilledColumnsAndLayOutEveryConfiguredOne)
{
    // The measured size comes from the children and need not match gridArea, which is the room the
    // grid is then given to lay them out in. The cells are listed in the order of the children,
    // row by row.
    struct Case
    {
        const char* name;
        int columns;
        int spacing;
        Rect gridArea;
        std::vector<SizeHint> children;
        SizeHint measured;
        std::vector<Rect> cells;
    };
    // With one column the width is the widest child, 30, and the height is 20 + 2 + 5 = 27, so the
    // second child starts at y 22. With two children in three columns, 100 - 10 - 20 - 2 * 5
    // leaves 60, and the flexible column becomes 20 + 60 = 80 wide. With five children the rows
    // are 10, 12 and 10 high, 42 with spacings; row 1 grows to 50, which puts row 2 at 10 + 5 + 50
    // + 5 = 70.
    const std::vector<Case> cases = {
        {"columns 0 is one column",
         0,
         2,
         {0, 0, 50, 100},
         {{10, 20}, {30, 5}},
         {30, 27, false, false},
         {{0, 0, 30, 20}, {0, 22, 30, 5}}},
        {"columns -3 is one column",
         -3,
         2,
         {0, 0, 50, 100},
         {{10, 20}, {30, 5}},
         {30, 27, false, false},
         {{0, 0, 30, 20}, {0, 22, 30, 5}}},
        // Measure: two columns, one spacing. Layout: three columns (the third
        // 0 wide), two spacings, so the flexible second column gets 100 - 40.
        {"two children in three columns",
         3,
         5,
         {0, 0, 100, 30},
         {{10, 8}, {20, 8, true}},
         {35, 8, true, false},
         {{0, 0, 10, 8}, {15, 0, 80, 8}}},
        // The flexible fourth child makes column 1 and row 1 flexible; the
        // column keeps its measured 15 plus the 70 left over, the row its 12
        // plus 38. The fifth child is in column 0 of row 2.
        {"five children in two columns with a flexible child",
         2,
         5,
         {0, 0, 100, 80},
         {{10, 10}, {10, 10}, {10, 10}, {15, 12, true, true}, {10, 10}},
         {30, 42, true, true},
         {{0, 0, 10, 10}, {15, 0, 85, 10}, {0, 15, 10, 50}, {15, 15, 85, 50}, {0, 70, 10, 10}}},
        {"no children", 2, 5, {0, 0, 10, 10}, {}, {0, 0, false, false}, {}},
    };
    CountedUI ui;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<CDesc> children;
        for (const SizeHint& s : c.children)
            children.push_back(cell(s.width, s.height, s.flexibleWidth, s.flexibleHeight));
        // Only the size of gridArea is passed on. Its corner is at 0, 0 in all the cases, which is
        // where area() puts the container.
        ui.host.render(decl::Grid{.layout = area(c.gridArea.getWidth(), c.gridArea.getHeight()),
                                  .spacing = c.spacing,
                                  .columns = c.columns,
                                  .children = children});
        EXPECT_EQ(ui.host.top()->getIntrinsicSize(), c.measured);
        EXPECT_EQ(leafCells(ui.host), c.cells);
    }

    // One child in two columns measures 1 wide, as the unfilled column adds neither width nor
    // spacing, and fixed clears both flexible flags that the child would pass up.
    ui.host.render(decl::Grid{.fixed = true, .columns = 2, .children = {cell(1, 1, true, true)}});
    EXPECT_EQ(ui.host.top()->getIntrinsicSize(), (SizeHint{1, 1, false, false}));
}

TEST(LayoutContainers, StacksSpacersAndEmptiesFillCoverOrTakeNothing)
{
    CountedUI ui;
    ui.host.render(
        decl::Stack{.layout = area(100, 60), .children = {cell(10, 50, true), cell(40, 5, false, true)}});
    // Each child of a stack is given the whole area, whatever it measures and whether or not it is
    // flexible. The measure takes the largest value of each axis on its own, so 40 comes from the
    // second child and 50 from the first, and a flag is set if either child has it.
    EXPECT_EQ(leafCells(ui.host), (std::vector<Rect>{{0, 0, 100, 60}, {0, 0, 100, 60}}));
    EXPECT_EQ(ui.host.top()->getIntrinsicSize(), (SizeHint{40, 50, true, true}));
    ui.host.render(decl::Stack{.fixed = true, .children = {cell(10, 50, true)}});
    EXPECT_EQ(ui.host.top()->getIntrinsicSize(), (SizeHint{10, 50, false, false}));

    // A spacer with growX takes the remainder of a row and covers nothing.
    ui.host.render(decl::HBox{.layout = area(100, 10),
                              .children = {cell(20, 10), decl::Spacer{grown(true)}, cell(30, 10)}});
    // The fixed children take 20 and 30 of 100, the spacer gets the 50 between them, and the last
    // child therefore starts at 20 + 50 = 70.
    auto* row = dynamic_cast<ui::juceBackend::HBox*>(ui.host.top());
    const auto& children = row->getChildWrappers();
    EXPECT_EQ(static_cast<LeafNative*>(children[2].second.native.get())->lastAllotted, Rect(70, 0, 30, 10));
    EXPECT_EQ(children[1].second.getIntrinsicSize(), (SizeHint{0, 0, true, false}));
    EXPECT_TRUE(ui::juceBackend::juceComponentOf(children[1].second.native.get())->getBounds().isEmpty());

    // An empty placeholder occupies nothing in a row and covers nothing.
    ui.host.render(decl::HBox{.layout = area(100, 10), .children = {decl::Empty{}, cell(30, 10)}});
    // The row is looked up again after the render instead of reusing the earlier pointer, since a
    // render may replace the natives it was taken from.
    row = dynamic_cast<ui::juceBackend::HBox*>(ui.host.top());
    EXPECT_EQ(static_cast<LeafNative*>(row->getChildWrappers()[1].second.native.get())->lastAllotted,
              Rect(0, 0, 30, 10));
    auto* empty = ui::juceBackend::juceComponentOf(row->getChildWrappers()[0].second.native.get());
    EXPECT_TRUE(empty->getBounds().isEmpty());
    // A default hint means a size of 0 by 0 with neither axis flexible, which is why the leaf
    // after the placeholder starts at x 0.
    EXPECT_EQ(row->getChildWrappers()[0].second.getIntrinsicSize(), SizeHint{});
}

TEST(LayoutContainers, AClickOnAnUncoveredPartOfAContainerReachesTheComponentBelow)
{
    CountedUI ui;
    // The row is given 200 by 200 but its one child only 20 by 20, so nearly all of the row's area
    // is left uncovered.
    LayoutProps small = LayoutProps::at(0, 0, 20, 20);
    // The row is in front of the big leaf, but covers only its child.
    ui.host.render(decl::Stack{.children = {decl::HBox{.layout = LayoutProps::at(0, 0, 200, 200),
                                                       .children = {uiTest::leaf({}, 1, {}, small)}},
                                            uiTest::leaf({}, 2)}});
    juce::Component& root = ui.host.rootJuce();
    // The point 10, 10 lies in the small leaf. The point 100, 100 lies in the row's area but
    // outside its child, so the search has to pass through the row and find the leaf stacked
    // behind it.
    juce::Component* inFront = root.getComponentAt(juce::Point<int>(10, 10));
    juce::Component* below = root.getComponentAt(juce::Point<int>(100, 100));
    ASSERT_NE(inFront, nullptr);
    ASSERT_NE(below, nullptr);
    // The casts assume that a leaf was hit, and the values 1 and 2 tell which of the two it was.
    EXPECT_EQ(static_cast<LeafNative*>(inFront)->props.value, 1);
    EXPECT_EQ(static_cast<LeafNative*>(below)->props.value, 2);
}

TEST(LayoutContainers, HostileSizesAndSpacingsSaturateInsteadOfOverflowing)
{
    struct Case
    {
        const char* name;
        int spacing;
        std::vector<SizeHint> children;
        SizeHint rowMeasure;
    };
    // In the first case every sum is beyond an int and stops at INT_MAX. In the second the widths
    // add up to 30 while two spacings of INT_MIN pull the total far below the range, so it stops
    // at INT_MIN: a row's measure may be negative even though a child's may not.
    const std::vector<Case> cases = {
        {"the largest sizes and spacing",
         INT_MAX,
         {{INT_MAX, INT_MAX, true}, {INT_MAX, 1}, {INT_MAX, 1, true}},
         {INT_MAX, INT_MAX, true, false}},
        {"the smallest spacing",
         INT_MIN,
         {{10, 1}, {10, 1}, {10, 1, false, true}},
         {INT_MIN, 1, false, true}},
        // A child never measures below 0 (its wrapper raises it).
        {"the smallest sizes", 0, {{INT_MIN, INT_MIN}, {INT_MIN, 0, true}}, {0, 0, true, false}},
    };
    CountedUI ui;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<CDesc> children;
        for (const SizeHint& s : c.children)
            children.push_back(cell(s.width, s.height, s.flexibleWidth, s.flexibleHeight));

        ui.host.render(decl::HBox{.spacing = c.spacing, .children = children});
        EXPECT_EQ(ui.host.top()->getIntrinsicSize(), c.rowMeasure);
        ui.host.render(decl::VBox{.spacing = c.spacing, .children = children});
        // The result is dropped on purpose: for the column, grid and stack the point is that
        // measuring and laying out such sizes completes. Signed overflow is undefined behaviour,
        // which a sanitizer build would report at this step.
        ui.host.top()->getIntrinsicSize();
        ui.host.render(decl::Grid{.spacing = c.spacing, .columns = 2, .children = children});
        ui.host.top()->getIntrinsicSize();
        ui.host.render(decl::Stack{.children = children});
        ui.host.top()->getIntrinsicSize();

        // What JUCE is given stays where its own sums cannot overflow.
        for (juce::Component* child : ui.host.rootJuce().getChildren()[0]->getChildren())
        {
            // The coordinate is widened before its absolute value is taken, because the absolute
            // value of INT_MIN does not fit in an int.
            EXPECT_LE(std::abs(std::int64_t(child->getX())), layoutArithmetic::juceCoordinateLimit);
            EXPECT_LE(child->getWidth(), layoutArithmetic::juceCoordinateLimit);
        }
    }
}

TEST(LayoutContainers, ASteadyLayoutPassAllocatesNothing)
{
    // Without the counting operators the counter would stay at 0 whatever the layout did, and the
    // test would pass without checking anything.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    CountedUI ui;
    std::vector<CDesc> gridChildren;
    // Seven children in three columns leave the last row partly filled. Child 3 is flexible in
    // width and child 5 in height, so the pass also has to share out leftover space on both axes
    // of the grid.
    for (int i = 0; i < 7; ++i)
        gridChildren.push_back(cell(i, 10 - i, i == 3, i == 5));
    ui.host.render(decl::VBox{
        .spacing = 3,
        .children = {
            decl::HBox{.spacing = 2, .children = {cell(10, 10), cell(5, 5, true), decl::Spacer{grown(true)}}},
            decl::Grid{.spacing = 4, .columns = 3, .children = gridChildren},
            decl::Stack{.children = {cell(10, 10), decl::Empty{}}}}});

    // The counter starts after the first render, so the allocations that build the tree and its
    // first layout are left out and just the two repeated passes are counted.
    testSupport::AllocationCounter counter;
    ui.host.layout();
    ui.host.layout();
    EXPECT_EQ(counter.count(), 0u);
}

// Watches a JUCE tree: every component in it that is moved or resized, and
// the areas (in the top component's coordinates) that JUCE repaints for it on
// screen: its old and its new bounds, each clipped by every parent.
class PlacementWatch : private juce::ComponentListener
{
public:
    // The present bounds of the whole tree are recorded here, so a watch made after a render
    // reports changes from that render's result onward.
    explicit PlacementWatch(juce::Component& watchedTop) : top(watchedTop) { watch(top); }

    // Removes the listener from the components that still exist. Deleted ones have already left
    // the map through componentBeingDeleted, so no dead pointer is used here.
    ~PlacementWatch() override
    {
        for (const auto& [component, bounds] : lastBounds)
            component->removeComponentListener(this);
    }

    // A set, so a component that moves several times in a pass appears once, while repainted gets
    // entries for each move.
    std::set<juce::Component*> moved;
    std::vector<Rect> repainted;

private:
    // Walks the tree once, at construction. Components added to it later are not listened to and
    // do not show up in the results.
    void watch(juce::Component& component)
    {
        component.addComponentListener(this);
        lastBounds[&component] = component.getBounds();
        for (juce::Component* child : component.getChildren())
            watch(*child);
    }

    // Runs after the change, when the component already has its new bounds; the old ones are known
    // only from lastBounds. The top counts as moved but adds no repainted area, because areas are
    // expressed inside it.
    void componentMovedOrResized(juce::Component& component, bool, bool) override
    {
        moved.insert(&component);
        if (&component == &top)
            return;
        Rect& last = lastBounds[&component];
        // Both areas matter: the old one has to be cleared and the new one drawn. One that is
        // clipped away completely is not recorded, since nothing of it shows.
        for (const Rect& area : {last, component.getBounds()})
            if (const Rect shown = onTop(*component.getParentComponent(), area); !shown.isEmpty())
                repainted.push_back(shown);
        // Updated only after the loop has used the old bounds, so that the next move starts from
        // this position.
        last = component.getBounds();
    }

    // Clips the area to the parent, converts it to the grandparent's coordinates and repeats up to
    // the top. For example, an area at x 90, 30 wide, in a parent 100 wide is cut to 10, and if
    // that parent stands at x 40 the result starts at x 130.
    Rect onTop(juce::Component& parent, Rect area) const
    {
        area = area.getIntersection(parent.getLocalBounds());
        if (&parent == &top || parent.getParentComponent() == nullptr)
            return area;
        return onTop(*parent.getParentComponent(), parent.getParentComponent()->getLocalArea(&parent, area));
    }

    // A deleted component must leave the map, or the destructor would call into freed memory.
    void componentBeingDeleted(juce::Component& component) override { lastBounds.erase(&component); }

    juce::Component& top;
    std::map<juce::Component*, Rect> lastBounds;
};

// JUCE repaints a showing component's old and new area whenever it moves or
// is resized, and only then: a pass that moves nothing repaints nothing.
TEST(LayoutContainers, ALayoutPassThatChangesNothingMovesNothing)
{
    // Each tree has containers that cover only part of their area, so their
    // children stand shifted inside them.
    struct Case
    {
        const char* name;
        CDesc tree;
    };
    // Spacers and placeholders cover nothing, so the rectangle a container covers starts at its
    // first visible child instead of its own corner. Children then need an offset inside it, and
    // that offset is what a careless pass would apply in two visible steps.
    const std::vector<Case> cases = {
        {"a row centred in a column inside a stack",
         decl::Stack{.children = {decl::VBox{.children = {decl::Spacer{grown(false, true)},
                                                          decl::HBox{.spacing = 4,
                                                                     .children = {decl::Spacer{grown(true)},
                                                                                  cell(20, 10), cell(30, 12),
                                                                                  decl::Spacer{grown(true)}}},
                                                          decl::Spacer{grown(false, true)}}},
                                  decl::HBox{.layout = LayoutProps::at(500, 600, 300, 100),
                                             .children = {decl::Spacer{grown(true)}, cell(40, 40)}}}}},
        {"a grid whose first cells cover nothing",
         decl::Grid{.layout = LayoutProps::at(30, 40, 200, 200),
                    .spacing = 3,
                    .columns = 2,
                    .children = {decl::Empty{}, decl::Spacer{}, decl::Spacer{}, cell(10, 10), cell(7, 9)}}},
        {"a row shrunk to fit, its leaf away from its corner",
         decl::ScaleToFit{
             .layout = LayoutProps::at(10, 20, 100, 100),
             .child = decl::Stack{.children = {decl::HBox{.spacing = 40,
                                                          .children = {decl::Spacer{}, cell(300, 50)}}}}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testSupport::PlainUI ui;
        ui.host.render(c.tree);
        // The render has already laid the tree out, so the pass below has nothing new to do. A
        // child that is moved away and back again still notifies the watch, so a detour is caught
        // even when the final bounds are equal.
        PlacementWatch watch(ui.host.rootJuce());
        ui.host.layout();
        EXPECT_TRUE(watch.moved.empty()) << watch.moved.size() << " components moved";
    }
}

TEST(LayoutContainers, AChildThatChangesSizeMovesAndRepaintsOnlyItsOwnRow)
{
    testSupport::PlainUI ui;
    // Two right-aligned rows: the first one's leaf 2 widens. The second row
    // is the wider, so the column around them keeps its covered rectangle.
    const auto tree = [](int width)
    {
        // Only leaf 2 depends on the argument. The first row's leaves cover 20 + 30 = 50 and later
        // 20 + 45 = 65, both less than the 100 of the second row, which therefore decides the
        // column's covered width.
        return decl::VBox{
            .spacing = 20,
            .children = {
                decl::HBox{.key = 1,
                           .children = {decl::Spacer{grown(true)}, uiTest::leaf({}, 1, {20, 10}),
                                        uiTest::leaf({}, 2, {width, 10})}},
                decl::HBox{.key = 2,
                           .children = {decl::Spacer{grown(true)}, uiTest::leaf({}, 3, {100, 10})}}}};
    };
    ui.host.render(tree(30));
    juce::Component& root = ui.host.rootJuce();
    juce::Component* row = testSupport::leafShowing(root, 2)->getParentComponent();
    ASSERT_NE(row, nullptr);
    // Positions are compared in the root's coordinates, because bounds relative to a parent can
    // stay the same while the parent itself moves.
    const auto inRoot = [&](const juce::Component& c)
    { return root.getLocalArea(c.getParentComponent(), c.getBounds()); };
    const Rect rowBefore = inRoot(*row);
    const Rect thirdBefore = inRoot(*testSupport::leafShowing(root, 3));

    PlacementWatch watch(root);
    ui.host.render(tree(45));

    EXPECT_EQ(inRoot(*testSupport::leafShowing(root, 2)).getWidth(), 45);
    // The row is right-aligned, so widening leaf 2 by 45 - 30 = 15 moves the left edge by 15 and
    // keeps the right edge; withLeft changes the edge without moving the other one.
    EXPECT_EQ(inRoot(*row), rowBefore.withLeft(rowBefore.getX() - 15));
    // Leaf 1 is the first visible child, 20 wide at the row's old left edge, and it is pushed 15
    // to the left by its wider neighbour.
    EXPECT_EQ(inRoot(*testSupport::leafShowing(root, 1)), rowBefore.withWidth(20).translated(-15, 0));
    EXPECT_EQ(inRoot(*testSupport::leafShowing(root, 3)), thirdBefore);
    EXPECT_EQ(watch.moved.count(row), 1u);
    // Neither the column, the second row nor leaf 3 may appear here, even if it ended where it
    // began.
    for (juce::Component* moved : watch.moved)
        EXPECT_TRUE(moved == row || row->isParentOf(moved)) << moved->getName();
    const Rect rowArea = rowBefore.getUnion(inRoot(*row));
    // With no recorded area the loop below would check nothing, so there must be at least one.
    EXPECT_FALSE(watch.repainted.empty());
    for (const Rect& area : watch.repainted)
        EXPECT_TRUE(rowArea.contains(area)) << area.toString() << " outside " << rowArea.toString();
}

} // namespace

} // namespace layoutContainersTest

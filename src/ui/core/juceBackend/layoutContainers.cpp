/*
 * Turns the children's size hints into one hint for the parent, and an allotted size into a cell
 * for each child. Rows, columns and grids measure their children again for layout and share out
 * what is left among the flexible ones; a stack gives every child the whole area. The rectangles
 * that the children's setBounds returns are joined into the area the container covers. Rows and
 * columns share two helpers that take the axis, while the grid settles columns and rows separately
 * and then combines them.
 */
#include "ui/core/juceBackend/layoutContainers.h"

#include "ui/core/component/layoutArithmetic.h"

#include <algorithm>
#include <cstdint>

namespace la = layoutArithmetic;

namespace ui::juceBackend
{

namespace
{
using Children = ManyContainerBase::Children;

// Rows and columns are one algorithm along one of the two axes.
struct Axis
{
    bool horizontal;

    int along(const SizeHint& s) const { return horizontal ? s.width : s.height; }
    int across(const SizeHint& s) const { return horizontal ? s.height : s.width; }
    bool flexibleAlong(const SizeHint& s) const { return horizontal ? s.flexibleWidth : s.flexibleHeight; }

    // Position and size arrive in 64 bits and are clamped separately, so long running totals do
    // not wrap.
    juce::Rectangle<int> cell(std::int64_t position, std::int64_t size, int width, int height) const
    {
        return horizontal ? juce::Rectangle<int>(la::clampToInt(position), 0, la::clampToInt(size), height)
                          : juce::Rectangle<int>(0, la::clampToInt(position), width, la::clampToInt(size));
    }
};

// Adds sizes and spacings along the axis and takes the largest size across it. Children of 20 x 10
// and 30 x 15 at spacing 5 measure 55 x 15 in a row and 30 x 30 in a column.
SizeHint measureLine(const Children& children, int spacing, bool fixed, Axis axis)
{
    std::int64_t along = 0;
    int across = 0;
    SizeHint result;
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        if (i > 0)
            along += spacing;
        const SizeHint size = children[i].second.getIntrinsicSize();
        along += axis.along(size);
        across = std::max(across, axis.across(size));
        result.flexibleWidth = result.flexibleWidth || size.flexibleWidth;
        result.flexibleHeight = result.flexibleHeight || size.flexibleHeight;
    }
    if (axis.horizontal)
    {
        result.width = la::clampToInt(along);
        result.height = across;
    }
    else
    {
        result.width = across;
        result.height = la::clampToInt(along);
    }
    // Drops only the flags; the measured size stays as it is.
    if (fixed)
        result.flexibleWidth = result.flexibleHeight = false;
    return result;
}

// Works in two passes, because the first flexible child's share depends on every fixed size and
// spacing. In a width of 101 at spacing 10, a fixed child of 20 and two flexible ones leave 101 -
// 40 = 61: the shares are 30 and 31, the cells start at 0, 30 and 70, and the last one ends at
// 101.
juce::Rectangle<int> layOutLine(Children& children, std::vector<SizeHint>& measuredSizes, int spacing,
                                int width, int height, Axis axis)
{
    measuredSizes.clear();
    std::int64_t fixedTotal = 0;
    std::int64_t flexCount = 0;
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        if (i > 0)
            fixedTotal += spacing;
        measuredSizes.push_back(children[i].second.getIntrinsicSize());
        // A flexible child's own size is not counted: it gets only a share.
        if (axis.flexibleAlong(measuredSizes.back()))
            ++flexCount;
        else
            fixedTotal += axis.along(measuredSizes.back());
    }

    // Negative when the fixed sizes and spacings exceed the extent. Without a flexible child, a
    // positive rest stays unused at the end.
    std::int64_t remaining = std::int64_t(axis.horizontal ? width : height) - fixedTotal;
    std::int64_t position = 0;
    juce::Rectangle<int> covered;
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        if (i > 0)
            position += spacing;
        std::int64_t size = axis.along(measuredSizes[i]);
        if (axis.flexibleAlong(measuredSizes[i]))
        {
            // flexCount cannot be 0 here: this pass reads the same stored hints that the first
            // pass counted, and each flexible child takes one off. A remainder of -5 for two
            // children gives -2 and then -3.
            size = remaining / flexCount; // truncates toward zero
            remaining -= size;
            --flexCount;
        }
        // The child may cover less than its cell, so the position below advances by the cell's
        // size and not by the returned rectangle.
        covered =
            unionOfPlaced(covered, children[i].second.setBounds(axis.cell(position, size, width, height)));
        position += size;
    }
    measuredSizes.clear();
    return covered;
}

// Spacing stands only between entries, and the empty case is excluded because size() - 1 would
// wrap around. Sizes 30, 40 and 0 at spacing 5 give 80: an entry of size 0 still counts its
// spacing.
std::int64_t sumWithSpacing(const std::vector<int>& sizes, int spacing)
{
    std::int64_t total = 0;
    for (const int size : sizes)
        total += size;
    if (!sizes.empty())
        total += std::int64_t(spacing) * std::int64_t(sizes.size() - 1);
    return total;
}

// Hands the remainder to the flexible entries front to back, on top of their
// measured sizes, and records where each entry starts.
void distribute(std::vector<int>& sizes, const std::vector<bool>& flexible, std::vector<int>& starts,
                std::int64_t remaining, int spacing)
{
    // One index walks all three vectors, so they must be equally long. With sizes 20 and 30, both
    // flexible, 15 remaining and spacing 5, the shares are 7 and 8: the sizes become 27 and 38,
    // and the starts 0 and 32.
    std::int64_t flexCount = std::count(flexible.begin(), flexible.end(), true);
    std::int64_t position = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i)
    {
        if (flexible[i])
        {
            const std::int64_t share = remaining / flexCount;
            sizes[i] = la::add(sizes[i], share);
            remaining -= share;
            --flexCount;
        }
        starts[i] = la::clampToInt(position);
        position += std::int64_t(sizes[i]) + spacing;
    }
}
} // namespace

HBox::HBox(ComponentContext&& ownContext) : ManyContainerBase(std::move(ownContext)) {}

void HBox::update(const declarative::HBox& props)
{
    // Children first: when one cannot be made, nothing of the new props is taken.
    setChildren(*this, props.children);
    spacing = props.spacing;
    fixed = props.fixed;
}

SizeHint HBox::getIntrinsicSize() const
{
    return measureLine(children, spacing, fixed, Axis{true});
}

juce::Rectangle<int> HBox::getOwnBounds(int width, int height)
{
    return layOutLine(children, measuredSizes, spacing, width, height, Axis{true});
}

VBox::VBox(ComponentContext&& ownContext) : ManyContainerBase(std::move(ownContext)) {}

void VBox::update(const declarative::VBox& props)
{
    // Children first: when one cannot be made, nothing of the new props is taken.
    setChildren(*this, props.children);
    spacing = props.spacing;
    fixed = props.fixed;
}

SizeHint VBox::getIntrinsicSize() const
{
    return measureLine(children, spacing, fixed, Axis{false});
}

juce::Rectangle<int> VBox::getOwnBounds(int width, int height)
{
    return layOutLine(children, measuredSizes, spacing, width, height, Axis{false});
}

Grid::Grid(ComponentContext&& ownContext) : ManyContainerBase(std::move(ownContext)) {}

void Grid::update(const declarative::Grid& props)
{
    setChildren(*this, props.children);
    spacing = props.spacing;
    fixed = props.fixed;
    // At least one column keeps the modulo and division in the measure and the layout defined, and
    // keeps a negative count from becoming a huge unsigned one.
    columns = props.columns < 2 ? 1 : props.columns;
}

// Each column is as wide as its widest child. Widths 10, 20 and 30 in two columns at spacing 5
// give columns of 30 and 20, so a total width of 55.
SizeHint Grid::getIntrinsicSize() const
{
    const auto columnCount = static_cast<std::size_t>(columns);
    columnWidths.clear();
    rowHeights.clear();
    SizeHint result;
    for (std::size_t k = 0; k < children.size(); ++k)
    {
        const std::size_t column = k % columnCount;
        const std::size_t row = k / columnCount;
        // Only columns and rows that hold a child are listed.
        if (column >= columnWidths.size())
            columnWidths.resize(column + 1, 0);
        if (row >= rowHeights.size())
            rowHeights.resize(row + 1, 0);
        const SizeHint size = children[k].second.getIntrinsicSize();
        columnWidths[column] = std::max(columnWidths[column], size.width);
        rowHeights[row] = std::max(rowHeights[row], size.height);
        result.flexibleWidth = result.flexibleWidth || size.flexibleWidth;
        result.flexibleHeight = result.flexibleHeight || size.flexibleHeight;
    }
    result.width = la::clampToInt(sumWithSpacing(columnWidths, spacing));
    result.height = la::clampToInt(sumWithSpacing(rowHeights, spacing));
    if (fixed)
        result.flexibleWidth = result.flexibleHeight = false;
    columnWidths.clear();
    rowHeights.clear();
    return result;
}

// Placing has to wait until all children are measured and the rest is distributed, since a child
// in the last row can still widen the first column. This grid's own getIntrinsicSize() must not
// run in between, as it clears the same width and height vectors.
juce::Rectangle<int> Grid::getOwnBounds(int width, int height)
{
    const auto columnCount = static_cast<std::size_t>(columns);
    const std::size_t count = children.size();
    // Every configured column counts here, even with fewer children.
    const std::size_t ncols = count > 0 ? columnCount : 0;
    // Rounds up: 7 children in 3 columns give (7 + 2) / 3 = 3 rows, and no children give 0.
    const std::size_t nrows = (count + columnCount - 1) / columnCount;
    columnWidths.assign(ncols, 0);
    rowHeights.assign(nrows, 0);
    columnFlexible.assign(ncols, false);
    rowFlexible.assign(nrows, false);
    columnX.assign(ncols, 0);
    rowY.assign(nrows, 0);

    for (std::size_t k = 0; k < count; ++k)
    {
        const std::size_t column = k % columnCount;
        const std::size_t row = k / columnCount;
        const SizeHint size = children[k].second.getIntrinsicSize();
        columnWidths[column] = std::max(columnWidths[column], size.width);
        rowHeights[row] = std::max(rowHeights[row], size.height);
        if (size.flexibleWidth)
            columnFlexible[column] = true;
        if (size.flexibleHeight)
            rowFlexible[row] = true;
    }

    // The rest is computed before distribute() changes the widths. Two children in 4 columns at
    // spacing 10 lose 30 to spacing here, but only 10 in the measure.
    distribute(columnWidths, columnFlexible, columnX,
               std::int64_t(width) - sumWithSpacing(columnWidths, spacing), spacing);
    distribute(rowHeights, rowFlexible, rowY, std::int64_t(height) - sumWithSpacing(rowHeights, spacing),
               spacing);

    juce::Rectangle<int> covered;
    for (std::size_t k = 0; k < count; ++k)
    {
        const std::size_t column = k % columnCount;
        const std::size_t row = k / columnCount;
        covered =
            unionOfPlaced(covered, children[k].second.setBounds(
                                       {columnX[column], rowY[row], columnWidths[column], rowHeights[row]}));
    }

    columnWidths.clear();
    rowHeights.clear();
    columnFlexible.clear();
    rowFlexible.clear();
    columnX.clear();
    rowY.clear();
    return covered;
}

Stack::Stack(ComponentContext&& ownContext) : ManyContainerBase(std::move(ownContext)) {}

void Stack::update(const declarative::Stack& props)
{
    setChildren(*this, props.children);
    fixed = props.fixed;
}

SizeHint Stack::getIntrinsicSize() const
{
    SizeHint result;
    for (const auto& [key, child] : children)
    {
        const SizeHint size = child.getIntrinsicSize();
        result.width = std::max(result.width, size.width);
        result.height = std::max(result.height, size.height);
        result.flexibleWidth = result.flexibleWidth || size.flexibleWidth;
        result.flexibleHeight = result.flexibleHeight || size.flexibleHeight;
    }
    if (fixed)
        result.flexibleWidth = result.flexibleHeight = false;
    return result;
}

// The children overlap completely; which one is in front was settled by setChildren().
juce::Rectangle<int> Stack::getOwnBounds(int width, int height)
{
    juce::Rectangle<int> covered;
    for (auto& [key, child] : children)
        covered = unionOfPlaced(covered, child.setBounds({0, 0, width, height}));
    return covered;
}

Spacer::Spacer(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext)) {}

Empty::Empty(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext)) {}

} // namespace ui::juceBackend

#pragma once

// The natives that arrange the other components: row, column, grid and stack,
// and the two placeholders, spacer and empty. Each keeps the props fields it
// needs; the registry's factory constructs it and runs update with the first
// props, and the props updater runs update with every later props value that
// differs.
//
// Rectangles handed to children are relative to the allotted corner; the
// container then covers only the union of what its children occupy. The
// scratch vectors are members, reused by every measure and layout and left
// empty between calls: layout runs over the whole tree after every render.

#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/juceContainerBase.h"
#include "ui/core/juceBackend/manyContainerBase.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <vector>

namespace ui::juceBackend
{

// Children measured once each; the spare width goes to the flexible ones
// front to back (each the truncated share of what is left, the last the
// remainder), and a flexible child's own width plays no part in it. Every
// child gets the full height. A remainder below zero gives negative widths.
class HBox : public JuceContainerBase, public ManyContainerBase
{
public:
    explicit HBox(ComponentContext&& context);
    void update(const declarative::HBox& props);

    // Widths and spacings summed, the tallest height; flexible where any
    // child is, unless `fixed`.
    SizeHint getIntrinsicSize() const override;
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

private:
    int spacing = 0;
    bool fixed = false;
    std::vector<SizeHint> measuredSizes;
};

// The row with the axes exchanged.
class VBox : public JuceContainerBase, public ManyContainerBase
{
public:
    explicit VBox(ComponentContext&& context);
    void update(const declarative::VBox& props);

    SizeHint getIntrinsicSize() const override;
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

private:
    int spacing = 0;
    bool fixed = false;
    std::vector<SizeHint> measuredSizes;
};

// Children row by row. The measure counts only the columns and rows that hold
// a child; the layout counts every configured column (an empty one is 0 wide
// but its spacing counts). A flexible child makes its whole column and row
// flexible, and a flexible column keeps its measured width plus its share.
class Grid : public JuceContainerBase, public ManyContainerBase
{
public:
    explicit Grid(ComponentContext&& context);
    // `columns` below 2 is stored as 1.
    void update(const declarative::Grid& props);

    SizeHint getIntrinsicSize() const override;
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

private:
    int spacing = 0;
    bool fixed = false;
    int columns = 1;
    // Mutable: the measure, a const operation, reuses them too.
    mutable std::vector<int> columnWidths;
    mutable std::vector<int> rowHeights;
    std::vector<bool> columnFlexible;
    std::vector<bool> rowFlexible;
    std::vector<int> columnX;
    std::vector<int> rowY;
};

// Every child in the whole area; measures as the largest child.
class Stack : public JuceContainerBase, public ManyContainerBase
{
public:
    explicit Stack(ComponentContext&& context);
    void update(const declarative::Stack& props);

    SizeHint getIntrinsicSize() const override;
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

private:
    bool fixed = false;
};

// Takes space only through its layout block; covers nothing.
class Spacer : public JuceContainerBase, public NativeComponentBase
{
public:
    explicit Spacer(ComponentContext&& context);
    void update(const declarative::Spacer&) {}

    SizeHint getIntrinsicSize() const override { return {}; }
    juce::Rectangle<int> getOwnBounds(int, int) override { return {}; }
};

// A placeholder that occupies and covers nothing.
class Empty : public JuceContainerBase, public NativeComponentBase
{
public:
    explicit Empty(ComponentContext&& context);
    void update(const declarative::Empty&) {}

    SizeHint getIntrinsicSize() const override { return {}; }
    juce::Rectangle<int> getOwnBounds(int, int) override { return {}; }
};

} // namespace ui::juceBackend

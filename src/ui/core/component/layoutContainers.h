#pragma once

// Props of the layout natives that arrange the other components. Spare space
// in rows, columns and grids goes to the flexible children front to back, each
// taking the truncated share of what is left, the last one the remainder.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"

#include <cstdint>
#include <vector>

namespace ui::declarative
{

// A row: children left to right with `spacing` pixels between neighbours.
// `fixed` reports the row as not flexible, whatever its children report; it
// still shares its own width among them.
struct HBox
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t spacing = 0;
    bool fixed = false;
    std::vector<CDesc> children;
    friend bool operator==(const HBox&, const HBox&) = default;
};

// A column: the row with the axes exchanged.
struct VBox
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t spacing = 0;
    bool fixed = false;
    std::vector<CDesc> children;
    friend bool operator==(const VBox&, const VBox&) = default;
};

// Children row by row in `columns` columns (values below 2 mean one), with
// `spacing` between columns and between rows.
struct Grid
{
    ComponentKey key;
    LayoutProps layout;
    std::int32_t spacing = 0;
    bool fixed = false;
    std::int32_t columns = 1;
    std::vector<CDesc> children;
    friend bool operator==(const Grid&, const Grid&) = default;
};

// Children on top of each other, each in the whole area; at equal z-order
// the first child is in front.
struct Stack
{
    ComponentKey key;
    LayoutProps layout;
    bool fixed = false;
    std::vector<CDesc> children;
    friend bool operator==(const Stack&, const Stack&) = default;
};

// Space in a row, column or grid, taken only through its layout block (fixed
// sizes, growth, margin). No key.
struct Spacer
{
    LayoutProps layout;
    friend bool operator==(const Spacer&, const Spacer&) = default;
};

// A placeholder that occupies nothing. No key and no layout block; the number
// only takes part in equality.
struct Empty
{
    std::int32_t value = 0;
    friend bool operator==(const Empty&, const Empty&) = default;
};

} // namespace ui::declarative

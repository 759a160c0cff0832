#pragma once

// Props of the layout natives that arrange the other components.

#include "ui/core/component/layoutProps.h"

#include <cstdint>

namespace ui::declarative
{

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

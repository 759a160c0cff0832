#pragma once

// The layout block that nearly every props record carries after its key: how
// big the component wants to be in its cell, where it sits in it, and whether
// it takes a share of spare space.

#include <cstdint>
#include <optional>
#include <variant>

// How one dimension is chosen. The alternative's position is the mode number
// the layout code uses: 0 the whole available extent, 1 the component's own
// intrinsic size, 2 fixed pixels, 3 a fraction of the extent inside the margins.
struct LayoutSize
{
    struct Fill
    {
        friend bool operator==(const Fill&, const Fill&) = default;
    };
    struct Intrinsic
    {
        friend bool operator==(const Intrinsic&, const Intrinsic&) = default;
    };

    LayoutSize() = default;
    LayoutSize(Fill) {}
    LayoutSize(Intrinsic size) : value(size) {}
    LayoutSize(std::int32_t pixels) : value(pixels) {}
    LayoutSize(float fraction) : value(fraction) {}

    // Same alternative and equal value; a NaN fraction equals nothing, itself included.
    friend bool operator==(const LayoutSize&, const LayoutSize&) = default;

    std::variant<Fill, Intrinsic, std::int32_t, float> value;
};

// Where a component sits in its cell when it is smaller than the cell. Label
// justification uses the same nine positions in the same order.
struct Alignment
{
    enum : std::int32_t
    {
        centred = 0,
        centredLeft = 1,
        centredRight = 2,
        centredTop = 3,
        centredBottom = 4,
        topLeft = 5,
        topRight = 6,
        bottomLeft = 7,
        bottomRight = 8,
    };
};

struct LayoutProps
{
    std::int32_t x = 0; // pixels added to the placed position
    std::int32_t y = 0;
    LayoutSize width = LayoutSize::Fill{};
    LayoutSize height = LayoutSize::Fill{};
    // Stacking among the children of a many-child container: higher is in
    // front; absent counts as 0. Changes neither size nor position.
    std::optional<std::int32_t> zOrder;
    bool growX = false; // reports itself as horizontally flexible to its container
    bool growY = false;
    // Pixels kept free on every side of the cell (at most half its smaller
    // side) and added twice to the measured size; negative values enlarge the
    // component beyond its cell.
    std::int32_t margin = 0;
    std::int32_t alignment = Alignment::centred;

    // A component placed absolutely at the rectangle, relative to the cell its
    // container allots it: fixed size, top-left aligned, no margin, no growth.
    static LayoutProps at(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height)
    {
        LayoutProps layout;
        layout.x = x;
        layout.y = y;
        layout.width = width;
        layout.height = height;
        layout.alignment = Alignment::topLeft;
        return layout;
    }

    friend bool operator==(const LayoutProps&, const LayoutProps&) = default;
};

#pragma once

// Props of the drawing primitives: boxes, lines, arcs, the busy spinner,
// icons and bitmaps. None of them takes clicks. Colours are ARGB (alpha in the
// top byte); a fill or outline whose colour has alpha 0 is not drawn.
// Resource names are relative to the resources folder. Bitmaps are drawn at
// twice the interface's pixel density (64 pixels measure 32 at scale 1).
//
// Props come from code and may hold anything: NaN, infinite, negative or huge
// numbers, rectangles outside the bitmap, borders wider than it. Such values
// draw nothing or the shape clamped to something drawable, never undefined
// arithmetic.

#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/uiString.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>

namespace ui::declarative
{

// A filled and outlined box, rounded when `cornerRadius` > 0. The outline is
// centred on a line inset by half its width. Measures 2 x radius square.
struct Rectangle
{
    ComponentKey key;
    LayoutProps layout;
    float cornerRadius = 0.0f;
    std::uint32_t fill = 0;
    std::uint32_t border = 0;
    float borderWidth = 0.0f;
    friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// A line through the middle of the area; measures 2 x thickness square.
struct HorizontalLine
{
    ComponentKey key;
    LayoutProps layout;
    float thickness = 1.0f;
    std::uint32_t colour = 0xff000000;
    friend bool operator==(const HorizontalLine&, const HorizontalLine&) = default;
};

struct VerticalLine
{
    ComponentKey key;
    LayoutProps layout;
    float thickness = 1.0f;
    std::uint32_t colour = 0xff000000;
    friend bool operator==(const VerticalLine&, const VerticalLine&) = default;
};

// A stroked elliptical arc, angles in degrees clockwise from 12 o'clock.
// Radius and centre offsets are fractions of the cell; the component
// overhangs its cell so that the stroke is never clipped.
struct Arc
{
    ComponentKey key;
    LayoutProps layout;
    float startAngle = 0.0f;
    float endAngle = 360.0f;
    float radius = 0.5f;
    float centreX = 0.0f;
    float centreY = 0.0f;
    float thickness = 1.0f; // pixels
    std::uint32_t colour = 0xffffffff;
    friend bool operator==(const Arc&, const Arc&) = default;
};

// The busy indicator: `spokes` spokes around the centre, the brightest one
// (the head) moving one spoke clockwise every `intervalMs`, the ones behind
// it fading toward `tailColour`. Radii and half-width are fractions of half
// the smaller side. Fewer than 2 spokes draw nothing. Measures 32 x 32.
struct Spinner
{
    ComponentKey key;
    LayoutProps layout;
    std::uint32_t tailColour = 0xb2555555;
    std::uint32_t headColour = 0xb2d3d3d3;
    std::int32_t spokes = 12;
    float innerRadius = 0.45f;
    float outerRadius = 0.95f;
    float spokeHalfWidth = 0.1f;
    std::int32_t intervalMs = 100;
    friend bool operator==(const Spinner&, const Spinner&) = default;
};

// An SVG icon (a name ending in ".svg") with its opaque black drawn in
// `colour`, or a bitmap whose alpha channel is filled with `colour`.
struct Icon
{
    ComponentKey key;
    LayoutProps layout;
    UIString resource;
    double scale = 1.0;
    std::uint32_t colour = 0xff000000;
    friend bool operator==(const Icon&, const Icon&) = default;
};

// A bitmap (or the `sourceRect` part of it, in bitmap pixels) fitted into the
// cell, centred and scaled uniformly; with a source rectangle the rest of the
// bitmap overhangs the cell.
struct Image
{
    ComponentKey key;
    LayoutProps layout;
    UIString resource;
    std::optional<juce::Rectangle<int>> sourceRect;
    double scale = 1.0;
    friend bool operator==(const Image&, const Image&) = default;
};

// The Image's placement, with the bitmap's alpha channel filled with `colour`.
struct MaskImage
{
    ComponentKey key;
    LayoutProps layout;
    UIString resource;
    std::optional<juce::Rectangle<int>> sourceRect;
    double scale = 1.0;
    std::uint32_t colour = 0xff000000;
    friend bool operator==(const MaskImage&, const MaskImage&) = default;
};

// A bitmap stretched by nine slices; border widths in bitmap pixels. Usually
// the borders keep half their pixel size and the centre stretches; with
// `fixedCentre` the centre keeps half its size and the borders stretch. With
// `tint` the bitmap is a mask in that colour.
struct NineSliceImage
{
    ComponentKey key;
    LayoutProps layout;
    UIString resource;
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
    bool fixedCentre = false;
    std::optional<std::uint32_t> tint;
    friend bool operator==(const NineSliceImage&, const NineSliceImage&) = default;
};

} // namespace ui::declarative

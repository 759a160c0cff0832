#pragma once

// The natives that draw resources: icons (SVG recoloured, or a bitmap as a
// mask), bitmaps fitted into their cell, masked bitmaps and nine-slice
// bitmaps. Resources are fetched from the context's resource manager in the
// update, never in paint; bitmaps count at twice the interface's density.

#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/nativeComponentBase.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <variant>

namespace ui::juceBackend
{

// The transform that fits `source` into `target`, centred and scaled
// uniformly by the largest factor at which it fits (enlarging too). The
// identity when the source is empty.
juce::AffineTransform fitTransform(juce::Rectangle<float> source, juce::Rectangle<float> target);

// The smallest integer rectangle containing `area`; coordinates beyond the
// int range saturate, and a rectangle with a NaN or infinite edge is empty.
juce::Rectangle<int> containingIntegerRectangle(juce::Rectangle<float> area);

class Icon : public juce::Component, public NativeComponentBase
{
public:
    explicit Icon(ComponentContext&& context);
    void update(const declarative::Icon& props);

    // 1 x 1 without a resource; the SVG's content size or half the bitmap's,
    // times the scale; 0 x 0 when the resource gave nothing.
    SizeHint getIntrinsicSize() const override { return {measured.x, measured.y}; }
    void paint(juce::Graphics& g) override;

private:
    juce::Colour colour;
    double scale = 1.0;
    std::variant<std::monostate, std::unique_ptr<juce::DrawableComposite>, juce::Image> content;
    juce::Point<int> measured{1, 1};
};

// Shared by Image and MaskImage: the bitmap, the part of it fitted into the
// cell, and the bounds that let the rest overhang the cell.
class FittedImageBase : public juce::Component, public NativeComponentBase
{
public:
    explicit FittedImageBase(ComponentContext&& context);

    // Half the source's size times the scale; 0 x 0 without a bitmap.
    SizeHint getIntrinsicSize() const override;
    // The whole bitmap as the fit of the source into the cell places it.
    juce::Rectangle<int> getOwnBounds(int width, int height) override;

protected:
    void setImage(const UIString& resource, const std::optional<juce::Rectangle<int>>& sourceRect,
                  double scale);
    // The fit of the source into the allotted rectangle in this component's
    // coordinates; nothing when there is nothing to draw.
    std::optional<juce::AffineTransform> paintTransform() const;

    juce::Image image;
    std::optional<juce::Rectangle<int>> sourceRect;
    double scale = 1.0;

private:
    // The source rectangle, or nothing when it is empty or misses the bitmap.
    std::optional<juce::Rectangle<int>> source() const;
};

class Image : public FittedImageBase
{
public:
    using FittedImageBase::FittedImageBase;
    void update(const declarative::Image& props);
    void paint(juce::Graphics& g) override;
};

class MaskImage : public FittedImageBase
{
public:
    using FittedImageBase::FittedImageBase;
    void update(const declarative::MaskImage& props);
    void paint(juce::Graphics& g) override;

private:
    juce::Colour colour;
};

// Borders outside 0 to the bitmap's size are taken at the nearest of those.
class NineSliceImage : public juce::Component, public NativeComponentBase
{
public:
    explicit NineSliceImage(ComponentContext&& context);
    void update(const declarative::NineSliceImage& props);

    // Half the bitmap's size; 0 x 0 without a bitmap.
    SizeHint getIntrinsicSize() const override;
    void paint(juce::Graphics& g) override;

private:
    void drawPiece(juce::Graphics& g, juce::Rectangle<float> destination, juce::Rectangle<int> source) const;

    juce::Image image;
    int left = 0, right = 0, top = 0, bottom = 0;
    bool fixedCentre = false;
    std::optional<juce::Colour> tint;
};

} // namespace ui::juceBackend

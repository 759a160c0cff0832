/*
 * Draws bitmap and SVG resources for components that are described by props. An update looks the
 * resource up, stores it with its colours, scale or borders and asks for a repaint; measuring and
 * painting then work from that stored state alone. The fitted images use the same source-to-target
 * fit for the bounds they report and for drawing, so the two agree. The nine-slice image works out
 * its pieces on each paint from the component's current size and hands them to one helper that
 * drops the empty ones. A null image or empty content stands for a missing resource, and paint
 * then draws nothing.
 */
#include "ui/core/juceBackend/imageNatives.h"

#include "ui/core/juceBackend/drawingArithmetic.h"
#include "ui/core/resources/uiResourceManager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ui::juceBackend
{

namespace d = drawing;

namespace
{
// Centred both ways, scaled uniformly to fit, enlarging as well as reducing.
const juce::RectanglePlacement centredFit(juce::RectanglePlacement::xMid | juce::RectanglePlacement::yMid);

juce::Image imageNamed(UIResourceManager* resources, const UIString& name)
{
    // Both cases give a null image, whose width and height are 0, so callers can measure it
    // without a check of their own.
    if (resources == nullptr || name.view().empty())
        return {};
    return resources->getImage(name.toStdString());
}

// A props rectangle as floats, or nothing when it has no area or lies wholly
// outside `bounds`. Edges are taken in 64 bits: x + width of a props
// rectangle may overflow an int.
std::optional<juce::Rectangle<int>> usableSource(juce::Rectangle<int> rect, juce::Rectangle<int> bounds)
{
    if (rect.getWidth() <= 0 || rect.getHeight() <= 0)
        return std::nullopt;
    const std::int64_t right = std::int64_t(rect.getX()) + rect.getWidth();
    const std::int64_t bottom = std::int64_t(rect.getY()) + rect.getHeight();
    // Touching an edge counts as outside: on a bitmap 100 pixels wide a rectangle starting at x =
    // 100 is refused, while one starting at 99 passes.
    if (right <= bounds.getX() || bottom <= bounds.getY() || rect.getX() >= bounds.getRight() ||
        rect.getY() >= bounds.getBottom())
        return std::nullopt;
    // Returned uncut even when it reaches past the bitmap. With x = 80 and width 40 on a 100-pixel
    // bitmap the fit still works with the full 40, so the part that exists keeps its place and
    // scale.
    return rect;
}

// The same rectangle in floats, its size from the 64-bit difference so that
// a rectangle reaching past the int range keeps its real size.
juce::Rectangle<float> toFloat(juce::Rectangle<int> rect)
{
    return {static_cast<float>(rect.getX()), static_cast<float>(rect.getY()),
            static_cast<float>(rect.getWidth()), static_cast<float>(rect.getHeight())};
}
} // namespace

juce::AffineTransform fitTransform(juce::Rectangle<float> source, juce::Rectangle<float> target)
{
    // Written as negated comparisons so that a NaN size is refused along with zero and negative
    // ones; the fit divides by these sizes.
    if (!(source.getWidth() > 0.0f) || !(source.getHeight() > 0.0f))
        return {};
    // A 100 x 50 source in a 200 x 200 target could grow 2 times in width and 4 times in height;
    // the smaller factor wins, giving 200 x 100 placed 50 below the target's top.
    return centredFit.getTransformToFit(source, target);
}

juce::Rectangle<int> containingIntegerRectangle(juce::Rectangle<float> area)
{
    // Low edges round down and high edges round up, so partly covered pixels are included: x = 1.5
    // with width 2.25 ends at 3.75 and becomes 1 to 4. The sums are made in double to keep
    // precision that float would lose at large coordinates.
    const double left = std::floor(double(area.getX())), top = std::floor(double(area.getY()));
    const double right = std::ceil(double(area.getX()) + area.getWidth());
    const double bottom = std::ceil(double(area.getY()) + area.getHeight());
    // This must come before the integer conversion, as NaN and infinity have no integer value. An
    // empty or reversed area leaves here too.
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom) ||
        right <= left || bottom <= top)
        return {};
    const int x = d::truncateToInt(left), y = d::truncateToInt(top);
    // The size is measured from the converted x and y, not from the area's own width, because
    // rounding the origin down moves it away from the far edge.
    return {x, y, d::truncateToSize(right - x), d::truncateToSize(bottom - y)};
}

// ---------------------------------------------------------------- Icon

Icon::Icon(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    // Neither the icon nor any child takes the mouse, so clicks go to whatever lies below.
    setInterceptsMouseClicks(false, false);
}

void Icon::update(const declarative::Icon& props)
{
    // Colour and scale are stored before the branches because the SVG branch recolours with the
    // one, and both resource branches measure with the other.
    colour = juce::Colour(props.colour);
    scale = props.scale;
    const std::string name = props.resource.toStdString();

    if (name.empty())
    {
        content = std::monostate();
        measured = {1, 1};
    }
    else if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".svg") == 0)
    {
        const UIResourceManager::DrawableResource resource = context.resources != nullptr
                                                                 ? context.resources->getDrawable(name)
                                                                 : UIResourceManager::DrawableResource{};
        std::unique_ptr<juce::DrawableComposite> copy;
        if (resource.drawable != nullptr)
        {
            // The cached drawable is shared: recolour a copy of it.
            std::unique_ptr<juce::Drawable> drawable = resource.drawable->createCopy();
            // A drawable that is not a composite stays owned by the local pointer and is deleted
            // at the end of this block. The copy then remains null, and the icon ends up empty
            // with size 0 x 0.
            if (auto* composite = dynamic_cast<juce::DrawableComposite*>(drawable.get()))
            {
                // Ownership moves from the base-class pointer to the composite one. Without the
                // release both pointers would delete the same object.
                drawable.release();
                copy.reset(composite);
                // Only parts drawn in exactly black take the icon's colour; other colours in the
                // SVG stay as they are.
                copy->replaceColour(juce::Colours::black, colour);
            }
        }
        // The size is settled before the copy is moved into the content, since the move leaves the
        // pointer null and this test would then fail.
        if (copy != nullptr)
            measured = {d::truncateToSize(resource.width * scale),
                        d::truncateToSize(resource.height * scale)};
        else
            measured = {0, 0};
        if (copy != nullptr)
            content = std::move(copy);
        else
            content = std::monostate();
    }
    else
    {
        const juce::Image image = imageNamed(context.resources, props.resource);
        // A 64 x 32 bitmap at scale 1.5 measures 48 x 24. A null image has no width or height and
        // so measures 0 x 0.
        measured = {d::truncateToSize(image.getWidth() * scale * 0.5),
                    d::truncateToSize(image.getHeight() * scale * 0.5)};
        content = image;
    }
    repaint();
}

void Icon::paint(juce::Graphics& g)
{
    const juce::Rectangle<float> area = getLocalBounds().toFloat();
    if (const auto* image = std::get_if<juce::Image>(&content))
    {
        // The update stores the image even when the lookup gave none, so holding the image
        // alternative does not yet mean there is something to draw.
        if (image->isNull())
            return;
        // The bitmap's alpha channel filled with the colour: a mask.
        g.setColour(colour);
        g.drawImage(*image, area, centredFit, true);
    }
    else if (const auto* drawable = std::get_if<std::unique_ptr<juce::DrawableComposite>>(&content))
    {
        // Fitted by what it draws, not by its view box: empty margins inside
        // the view box do not shrink the icon.
        if (!(*drawable)->getDrawableBounds().isEmpty())
            (*drawable)->drawWithin(g, area, centredFit, 1.0f);
    }
}

// ---------------------------------------------------------------- Image and MaskImage

FittedImageBase::FittedImageBase(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

// Stores the inputs without repainting; the derived update does that once its own fields are set
// as well.
void FittedImageBase::setImage(const UIString& resource, const std::optional<juce::Rectangle<int>>& rect,
                               double newScale)
{
    image = imageNamed(context.resources, resource);
    sourceRect = rect;
    scale = newScale;
}

std::optional<juce::Rectangle<int>> FittedImageBase::source() const
{
    if (image.isNull())
        return std::nullopt;
    // Without a source rectangle the whole bitmap is fitted, and nothing overhangs the cell apart
    // from rounding.
    if (!sourceRect)
        return image.getBounds();
    return usableSource(*sourceRect, image.getBounds());
}

SizeHint FittedImageBase::getIntrinsicSize() const
{
    const juce::Rectangle<int> measuredSource = sourceRect ? *sourceRect : image.getBounds();
    return {d::truncateToSize(measuredSource.getWidth() * scale * 0.5),
            d::truncateToSize(measuredSource.getHeight() * scale * 0.5)};
}

// Fits the source into the cell, then sends the whole bitmap through the same transform. With a
// 100 x 100 bitmap, a source of 50 x 50 at (25, 25) and a 100 x 100 cell, the factor is 2 and the
// bitmap covers -50 to 150 on both axes, so the result is 200 x 200 at (-50, -50).
juce::Rectangle<int> FittedImageBase::getOwnBounds(int width, int height)
{
    const auto from = source();
    if (!from)
        return {};
    const juce::AffineTransform fit = fitTransform(toFloat(*from), {0.0f, 0.0f, float(width), float(height)});
    return containingIntegerRectangle(image.getBounds().toFloat().transformedBy(fit));
}

std::optional<juce::AffineTransform> FittedImageBase::paintTransform() const
{
    const auto from = source();
    if (!from)
        return std::nullopt;
    // The target is the cell, not the local bounds: getOwnBounds may have asked for a component
    // larger than the cell, and fitting into that would enlarge the picture a second time.
    const juce::Rectangle<float> allotted(float(childOffset.x), float(childOffset.y),
                                          float(allottedSize.width), float(allottedSize.height));
    // An empty cell would give a scale of 0, which is no usable transform for drawing.
    if (allotted.isEmpty())
        return std::nullopt;
    return fitTransform(toFloat(*from), allotted);
}

void Image::update(const declarative::Image& props)
{
    setImage(props.resource, props.sourceRect, props.scale);
    repaint();
}

void Image::paint(juce::Graphics& g)
{
    if (g.getClipBounds().isEmpty())
        return;
    // The whole bitmap is drawn, not just the source rectangle; what surrounds the source lands
    // outside the cell.
    if (const auto transform = paintTransform())
        g.drawImageTransformed(image, *transform);
}

void MaskImage::update(const declarative::MaskImage& props)
{
    setImage(props.resource, props.sourceRect, props.scale);
    colour = juce::Colour(props.colour);
    repaint();
}

void MaskImage::paint(juce::Graphics& g)
{
    if (g.getClipBounds().isEmpty())
        return;
    if (const auto transform = paintTransform())
    {
        g.setColour(colour);
        // Saves the clip so that the reduction below ends with this scope and does not affect
        // later drawing on the same context.
        juce::Graphics::ScopedSaveState state(g);
        // The bitmap's alpha becomes the clip, so the fill shows the mask's shape in one colour
        // and the bitmap's own colours play no part.
        g.reduceClipRegion(image, *transform);
        g.fillAll();
    }
}

// ---------------------------------------------------------------- NineSliceImage

NineSliceImage::NineSliceImage(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void NineSliceImage::update(const declarative::NineSliceImage& props)
{
    image = imageNamed(context.resources, props.resource);
    // Borders beyond the bitmap would make pieces reach outside it.
    const auto border = [this](std::int32_t value, int extent) { return std::clamp<int>(value, 0, extent); };
    // The image has to be replaced before this point because the limits come from the new bitmap.
    // On a bitmap 60 pixels wide a left border of 80 becomes 60 and one of -5 becomes 0; with a
    // null image all four become 0.
    left = border(props.left, image.getWidth());
    right = border(props.right, image.getWidth());
    top = border(props.top, image.getHeight());
    bottom = border(props.bottom, image.getHeight());
    fixedCentre = props.fixedCentre;
    tint = props.tint ? std::optional(juce::Colour(*props.tint)) : std::nullopt;
    repaint();
}

SizeHint NineSliceImage::getIntrinsicSize() const
{
    // Integer division drops the odd pixel: 33 x 20 gives 16 x 10.
    return {image.getWidth() / 2, image.getHeight() / 2};
}

// Stretches one part of the bitmap over one part of the component. Callers may pass pieces with
// zero or negative sizes and rely on them being skipped here.
void NineSliceImage::drawPiece(juce::Graphics& g, juce::Rectangle<float> destination,
                               juce::Rectangle<int> source) const
{
    const float x = destination.getX(), y = destination.getY(), w = destination.getWidth(),
                h = destination.getHeight();
    if (!(w > 0.0f) || !(h > 0.0f) || source.getWidth() < 1 || source.getHeight() < 1)
        return;
    // Pieces outside the clip are skipped before the sub-image is made.
    const juce::Rectangle<int> covered(d::truncateToInt(x), d::truncateToInt(y), d::truncateToInt(w) + 1,
                                       d::truncateToInt(h) + 1);
    if (!g.getClipBounds().intersects(covered))
        return;
    if (tint)
        g.setColour(*tint);
    // Scaling comes first and the move second, so x and y stay in component units. The clipped
    // sub-image starts at its own (0, 0), which is why the source position does not appear here.
    const juce::AffineTransform transform =
        juce::AffineTransform::scale(w / float(source.getWidth()), h / float(source.getHeight()))
            .translated(x, y);
    // With a tint the last argument makes the bitmap's alpha a stencil for the colour set above;
    // without one the bitmap's own colours are drawn.
    g.drawImageTransformed(image.getClippedImage(source), transform, tint.has_value());
}

void NineSliceImage::paint(juce::Graphics& g)
{
    if (image.isNull())
        return;
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    const float W = float(getWidth()), H = float(getHeight());
    const int IW = image.getWidth(), IH = image.getHeight();
    const int L = left, R = right, T = top, B = bottom;
    // The centre's size in bitmap pixels; negative when the borders overlap,
    // and the piece rule then skips it.
    const int cw = IW - R - L, ch = IH - B - T;
    using RectF = juce::Rectangle<float>;
    using RectI = juce::Rectangle<int>;

    if (!fixedCentre)
    {
        // Borders at half their pixel size, the centre stretched.
        const float dL = L / 2.0f, dR = R / 2.0f, dT = T / 2.0f, dB = B / 2.0f;
        // A 60-pixel bitmap with borders of 20 in a component 100 wide gets side columns of 10 and
        // a centre of 80 stretched from 20 pixels. If the component is narrower than both borders
        // together, this is negative and the middle column is skipped while the corners keep their
        // size.
        const float DW = W - dL - dR, DH = H - dT - dB;
        if (T > 0 && L > 0)
            drawPiece(g, RectF(0, 0, dL, dT), RectI(0, 0, L, T));
        if (T > 0)
            drawPiece(g, RectF(dL, 0, DW, dT), RectI(L, 0, cw, T));
        if (T > 0 && R > 0)
            drawPiece(g, RectF(W - dR, 0, dR, dT), RectI(IW - R, 0, R, T));
        if (L > 0)
            drawPiece(g, RectF(0, dT, dL, DH), RectI(0, T, L, ch));
        drawPiece(g, RectF(dL, dT, DW, DH), RectI(L, T, cw, ch));
        if (R > 0)
            drawPiece(g, RectF(W - dR, dT, dR, DH), RectI(IW - R, T, R, ch));
        if (B > 0 && L > 0)
            drawPiece(g, RectF(0, H - dB, dL, dB), RectI(0, IH - B, L, B));
        if (B > 0)
            drawPiece(g, RectF(dL, H - dB, DW, dB), RectI(L, IH - B, cw, B));
        if (B > 0 && R > 0)
            drawPiece(g, RectF(W - dR, H - dB, dR, dB), RectI(IW - R, IH - B, R, B));
        // The two layouts exclude each other; going on would paint the fixed-centre pieces over
        // these.
        return;
    }

    // The centre at half its pixel size, the borders stretched to fill the rest.
    const float u = (W - cw / 2.0f) / 2.0f, v = (H - ch / 2.0f) / 2.0f;
    // For a component 100 wide and a centre of 20 pixels, u is (100 - 10) / 2 = 45, so the columns
    // start at 0, 45 and 55 with widths 45, 10 and 45. When the component is smaller than the
    // halved centre, u turns negative: the side columns are skipped and the centre overhangs
    // equally on both sides.
    const float columnX[3] = {0.0f, u, u + cw / 2.0f};
    const float columnW[3] = {u, cw / 2.0f, W - (u + cw / 2.0f)};
    const float rowY[3] = {0.0f, v, v + ch / 2.0f};
    const float rowH[3] = {v, ch / 2.0f, H - (v + ch / 2.0f)};
    // Source columns and rows in bitmap pixels, in the same order as the destinations above, since
    // the loop pairs them by index.
    const int sourceX[3] = {0, L, IW - R}, sourceW[3] = {L, cw, R};
    const int sourceY[3] = {0, T, IH - B}, sourceH[3] = {T, ch, B};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            drawPiece(g, RectF(columnX[column], rowY[row], columnW[column], rowH[row]),
                      RectI(sourceX[column], sourceY[row], sourceW[column], sourceH[row]));
}

} // namespace ui::juceBackend

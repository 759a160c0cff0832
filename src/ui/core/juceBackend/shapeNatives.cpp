/*
 * Draws a box, two kinds of line, an arc and a busy spinner straight from their props. Each update
 * stores the props and asks for a repaint, and paint works everything out again from them and the
 * component's size. Two shapes keep more than props: the arc needs the cell recorded by its last
 * layout, and the spinner keeps a step that its timer advances.
 */
#include "ui/core/juceBackend/shapeNatives.h"

#include "ui/core/juceBackend/drawingArithmetic.h"

#include <cmath>

namespace ui::juceBackend
{

namespace d = drawing;

namespace
{
bool visible(std::uint32_t argb)
{
    // The top byte of the colour is its alpha, so 0x00ffffff counts as invisible and 0x01000000 as
    // visible.
    return (argb >> 24) != 0;
}
} // namespace

// ---------------------------------------------------------------- Rectangle

Rectangle::Rectangle(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void Rectangle::update(const declarative::Rectangle& next)
{
    props = next;
    repaint();
}

SizeHint Rectangle::getIntrinsicSize() const
{
    // Twice the radius is the least side on which two rounded corners fit: a radius of 6.5 gives
    // 13.
    const int side = d::truncateToSize(2.0 * props.cornerRadius);
    return {side, side};
}

void Rectangle::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const bool fill = visible(props.fill), border = visible(props.border);
    // The outline is centred on a line inset by half its width.
    const float e = border ? d::drawingLength(props.borderWidth) : 0.0f;
    // A box 100 wide with a border of 4 gives a line rectangle from 2 to 98, so the outline covers
    // 0 to 4 and 96 to 100. An invisible border takes no inset, and the fill then reaches the
    // edges.
    const juce::Rectangle<float> r(e / 2, e / 2, w - e, h - e);
    const float radius = d::drawingLength(props.cornerRadius);
    // A border as wide as the box or wider leaves no inner rectangle, and then neither fill nor
    // border is drawn.
    const bool room = w > e && h > e;

    // The fill goes first and reaches the middle of the outline, so no gap can show between them;
    // a translucent border shows the fill under its inner half.
    if (fill && room)
    {
        g.setColour(juce::Colour(props.fill));
        if (radius > 0)
            g.fillRoundedRectangle(r, radius);
        else
            g.fillRect(r);
    }
    if (border && e > 0 && room)
    {
        g.setColour(juce::Colour(props.border));
        if (radius > 0)
            g.drawRoundedRectangle(r, radius, e);
        else
            g.drawRect(r.expanded(e / 2), e); // JUCE draws a plain outline inside its rectangle
    }
}

// ---------------------------------------------------------------- Lines

HorizontalLine::HorizontalLine(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void HorizontalLine::update(const declarative::HorizontalLine& next)
{
    props = next;
    repaint();
}

SizeHint HorizontalLine::getIntrinsicSize() const
{
    const int side = d::truncateToSize(2.0 * props.thickness);
    return {side, side};
}

void HorizontalLine::paint(juce::Graphics& g)
{
    const float thickness = d::drawingLength(props.thickness);
    if (thickness <= 0)
        return;
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    g.setColour(juce::Colour(props.colour));
    // The line runs along the middle, half its thickness to each side: in a height of 20 a
    // thickness of 2 covers y 9 to 11.
    g.drawLine(0, h / 2, w, h / 2, thickness);
}

VerticalLine::VerticalLine(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void VerticalLine::update(const declarative::VerticalLine& next)
{
    props = next;
    repaint();
}

SizeHint VerticalLine::getIntrinsicSize() const
{
    const int side = d::truncateToSize(2.0 * props.thickness);
    return {side, side};
}

void VerticalLine::paint(juce::Graphics& g)
{
    const float thickness = d::drawingLength(props.thickness);
    if (thickness <= 0)
        return;
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    g.setColour(juce::Colour(props.colour));
    // Centred across the width in the same way, over the full height.
    g.drawLine(w / 2, 0, w / 2, h, thickness);
}

// ---------------------------------------------------------------- Arc

Arc::Arc(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void Arc::update(const declarative::Arc& next)
{
    props = next;
    repaint();
}

juce::Rectangle<int> Arc::getOwnBounds(int width, int height)
{
    // A cell of 100 x 50 with thickness 3 gives an overhang of -6 and a size of 112 x 62. The
    // cell's corner then lies at (6, 6) inside the component, and paint has to add it because
    // drawing starts at the component's own corner.
    const double t = d::drawingLength(props.thickness);
    const int overhang = d::truncateToInt(std::floor(-2.0 * t));
    cellOrigin = {-overhang, -overhang};
    cellSize = {width, height};
    return {overhang, overhang, std::max(0, d::ceilToInt(width + 4.0 * t)),
            std::max(0, d::ceilToInt(height + 4.0 * t))};
}

void Arc::paint(juce::Graphics& g)
{
    const float thickness = d::drawingLength(props.thickness);
    if (thickness <= 0 || std::isnan(props.startAngle) || std::isnan(props.endAngle))
        return;

    // JUCE walks an arc in fixed angular steps: a start angle too large for
    // a float step to change it, or a span of many turns, would never end or
    // fill memory. Beyond two turns the ring looks the same.
    double start = props.startAngle;
    // The span is taken from the original angles, before start is reduced, so the reduction cannot
    // change the arc's length.
    double span = static_cast<double>(props.endAngle) - start;
    // Whole turns are dropped: 36090 becomes 90. Infinity is handled apart because fmod would turn
    // it into NaN.
    if (std::abs(start) > 36000.0 || std::isinf(start))
        start = std::isinf(start) ? 0.0 : std::fmod(start, 360.0);
    // Two infinite angles can subtract to NaN, which clamp would let through, so it is replaced by
    // 0 first.
    span = std::clamp(std::isnan(span) ? 0.0 : span, -720.0, 720.0);

    const float cellW = static_cast<float>(cellSize.x), cellH = static_cast<float>(cellSize.y);
    // The centre is a fraction of the cell measured from its middle: 0.25 in a cell 100 wide is
    // 75, plus a cell origin of 6 makes 81.
    const float centreX =
        (d::drawingCoordinate(props.centreX) + 0.5f) * cellW + static_cast<float>(cellOrigin.x);
    const float centreY =
        (d::drawingCoordinate(props.centreY) + 0.5f) * cellH + static_cast<float>(cellOrigin.y);
    const float radius = d::drawingCoordinate(props.radius);
    // The radius is a fraction of each side separately, so a cell that is not square gives an
    // ellipse: 0.5 in 100 x 50 gives radii of 50 and 25.
    const float radiusX = d::drawingLength(radius * cellW), radiusY = d::drawingLength(radius * cellH);

    constexpr float degreesToRadians = 0.017453292f;
    juce::Path arc;
    // JUCE measures these angles clockwise from the top, in radians; the last argument starts a
    // new sub-path.
    arc.addCentredArc(d::drawingCoordinate(centreX), d::drawingCoordinate(centreY), radiusX, radiusY, 0.0f,
                      static_cast<float>(start) * degreesToRadians,
                      static_cast<float>(start + span) * degreesToRadians, true);
    juce::Path stroke;
    // The pixel scale factor lets JUCE flatten the curve finely enough for high-density displays.
    juce::PathStrokeType(thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt)
        .createStrokedPath(stroke, arc, {}, g.getInternalContext().getPhysicalPixelScaleFactor());
    g.setColour(juce::Colour(props.colour));
    g.fillPath(stroke);
}

// ---------------------------------------------------------------- Spinner

Spinner::Spinner(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void Spinner::update(const declarative::Spinner& next)
{
    props = next;
    const int spokes = spokeCount();
    // The step survives an update, so the animation does not start over. It is wrapped to the new
    // count (step 10 with 8 spokes becomes 2), and the test avoids a remainder by zero.
    step = spokes >= 2 ? step % spokes : 0;
    repaint();
}

int Spinner::spokeCount() const
{
    return std::clamp(props.spokes, 0, maxSpokes);
}

void Spinner::paint(juce::Graphics& g)
{
    const int spokes = spokeCount();
    // The colour steps divide by spokes - 1.
    if (spokes >= 2)
    {
        const int w = getWidth(), h = getHeight();
        // From here on the unit is half the shorter side, measured from the centre: in 64 x 40 an
        // outer radius of 1 is 20 pixels long.
        g.setOrigin(w / 2, h / 2);
        g.addTransform(juce::AffineTransform::scale(static_cast<float>(std::min(w, h)) * 0.5f));

        const float halfWidth = d::drawingCoordinate(props.spokeHalfWidth);
        const float outer = d::drawingCoordinate(props.outerRadius);
        const float inner = d::drawingCoordinate(props.innerRadius);
        // One upright spoke above the centre, which the loop turns into each position. It is
        // empty, and nothing is drawn, when the inner radius reaches the outer one or the half
        // width is not positive.
        const juce::Rectangle<float> spoke(-halfWidth, -outer, 2 * halfWidth, outer - inner);
        const juce::Colour tail(props.tailColour), head(props.headColour);
        for (int i = 0; i < spokes && !spoke.isEmpty(); ++i)
        {
            // The spoke where step + i wraps to 0 gets the pure head colour. With 8 spokes and
            // step 0, spoke 0 has t = 1, spoke 1 has 6/7 and spoke 7 has 0. The negative rotation
            // places spokes counter-clockwise, so at step 1 the head is spoke 7 and has moved one
            // place clockwise.
            const float t =
                static_cast<float>(spokes - 1 - ((step + i) % spokes)) / static_cast<float>(spokes - 1);
            g.setColour(tail.interpolatedWith(head, t));
            const juce::AffineTransform rotation = juce::AffineTransform::rotation(
                static_cast<float>(i) * -juce::MathConstants<float>::twoPi / static_cast<float>(spokes));
            // Each rotation is counted from the upright position, so the state is restored after
            // every spoke; otherwise the angles would add up.
            g.saveState();
            g.addTransform(rotation);
            g.fillRoundedRectangle(spoke, halfWidth);
            g.restoreState();
        }
    }
    // The lower limit of 1 covers intervals of zero or less.
    if (isShowing() && !isTimerRunning())
        startTimer(std::max(1, props.intervalMs));
}

void Spinner::timerCallback()
{
    // The step is left as it is, so the spinner goes on from the same spoke when a later paint
    // restarts the timer.
    if (!isShowing())
    {
        stopTimer();
        return;
    }
    const int spokes = spokeCount();
    step = spokes >= 2 ? (step + 1) % spokes : 0;
    repaint();
}

} // namespace ui::juceBackend

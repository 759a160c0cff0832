/*
 * Shows values as film-strip frames, level bars and tuner displays, and turns mouse drags into
 * value changes. Props arrive through update, while live readings arrive through a trigger
 * subscription kept in the binding; its callback stores the reading and requests a repaint, and
 * paint only reads what was stored. An update without a trigger drops both the subscription and
 * the last reading. The knob controller works the other way: it reports through actions and leaves
 * its own value alone, which changes only with the next update. The tuner needle also repaints on
 * a timer, because it moves between readings.
 */
#include "ui/core/juceBackend/knobMeterTuner.h"

#include "ui/core/juceBackend/drawingArithmetic.h"
#include "ui/core/juceBackend/fontResolution.h"
#include "ui/core/juceBackend/imageNatives.h"
#include "ui/core/resources/uiResourceManager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace ui::juceBackend
{

namespace d = drawing;

// ---------------------------------------------------------------- FilmStrip

FilmStrip::FilmStrip(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void FilmStrip::update(const declarative::FilmStrip& props)
{
    image = (context.resources != nullptr && !props.resource.view().empty())
                ? context.resources->getImage(props.resource.toStdString())
                : juce::Image();
    // The frame arithmetic divides by both, as the grid does.
    columns = std::max<std::int32_t>(1, props.columns);
    rows = std::max<std::int32_t>(1, props.rows);
    // A frame past the strip would cut outside the bitmap.
    const std::int64_t available = std::min<std::int64_t>(std::int64_t(columns) * rows, 1 << 30);
    // A negative count means the whole grid. With 4 columns and 8 rows, both -1 and 40 give 32
    // frames. The product is taken in 64 bits and capped, so the result fits an int.
    frames = int(props.frames < 0 ? available : std::min<std::int64_t>(props.frames, available));
    sourceRect = props.sourceRect;
    scale = props.scale;
    tint = props.tint ? std::optional(juce::Colour(*props.tint)) : std::nullopt;
    value = props.value;
    repaint();
}

int FilmStrip::frameIndex() const
{
    // NaN, an infinite value and an empty strip all select the first frame; clamping alone would
    // let NaN through.
    if (!std::isfinite(value) || frames < 1)
        return 0;
    const double v = std::clamp(value, 0.0, 1.0);
    // Adding a half before truncating rounds to the nearest frame. With 5 frames, 0.3 gives 4 *
    // 0.3 + 0.5 = 1.7 and so frame 1, and 1.0 gives 4.5 and so frame 4, the last.
    return d::truncateToInt((frames - 1) * v + 0.5);
}

juce::Rectangle<int> FilmStrip::frameRectangle(int index) const
{
    const int fw = frameWidth(), fh = frameHeight();
    // Frames run along a row before going down to the next: with 4 columns, index 6 is column 2 of
    // row 1.
    return {fw * (index % columns), fh * (index / columns), fw, fh};
}

// The source rectangle is relative to a single frame, not to the strip. The frame's position is
// left out because paint cuts the frame into a sub-image that starts at (0, 0).
juce::Rectangle<float> FilmStrip::source(juce::Rectangle<int> frame) const
{
    if (sourceRect)
        return sourceRect->toFloat();
    return {0.0f, 0.0f, float(frame.getWidth()), float(frame.getHeight())};
}

SizeHint FilmStrip::getIntrinsicSize() const
{
    if (image.isNull())
        return {0, 0};
    // The source rectangle's size replaces the frame's when one is given, so a cropped strip is
    // measured by its crop.
    const double w = sourceRect ? sourceRect->getWidth() : frameWidth();
    const double h = sourceRect ? sourceRect->getHeight() : frameHeight();
    return {d::truncateToSize(w * scale * 0.5), d::truncateToSize(h * scale * 0.5)};
}

juce::Rectangle<int> FilmStrip::getOwnBounds(int width, int height)
{
    // The first frame stands in for the current one. Frames share one size, so the bounds do not
    // change as the value moves.
    const juce::Rectangle<int> first(0, 0, frameWidth(), frameHeight());
    if (image.isNull() || first.isEmpty())
        return {};
    const juce::AffineTransform fit = fitTransform(source(first), {0.0f, 0.0f, float(width), float(height)});
    return containingIntegerRectangle(first.toFloat().transformedBy(fit));
}

void FilmStrip::paint(juce::Graphics& g)
{
    if (image.isNull() || g.getClipBounds().isEmpty())
        return;
    // Only the frame choice depends on the value, so a new value needs a repaint but no new
    // layout.
    const juce::Rectangle<int> rectangle = frameRectangle(frameIndex());
    if (rectangle.isEmpty())
        return;
    const juce::Rectangle<float> allotted(float(childOffset.x), float(childOffset.y), float(allottedSize.width),
                                          float(allottedSize.height));
    if (allotted.isEmpty())
        return;
    // A sub-image shares the strip's pixels: nothing is copied per paint.
    const juce::Image frame = image.getClippedImage(rectangle);
    const juce::AffineTransform transform = fitTransform(source(rectangle), allotted);
    if (tint)
    {
        g.setColour(*tint);
        // Limits the reduced clip to this branch. The frame's alpha then shapes the fill, and its
        // own colours are not used.
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(frame, transform);
        g.fillAll();
    }
    else
    {
        g.drawImageTransformed(frame, transform);
    }
}

// ---------------------------------------------------------------- KnobController

KnobController::KnobController(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    // Takes the mouse itself and keeps it from any children, so that a drag reaches this
    // component.
    setInterceptsMouseClicks(true, false);
}

KnobController::~KnobController()
{
    // A knob can be destroyed in the middle of a drag, when no mouseUp will follow. Sending the
    // end here keeps each started gesture paired with an end; the context and the action still
    // exist while the destructor's body runs.
    if (gestureActive)
    {
        gestureActive = false;
        dispatchAction(context, onDragEnd);
    }
}

void KnobController::update(const declarative::KnobController& props)
{
    // An update during a drag does not disturb it, since mouseDrag counts from dragStartValue and
    // not from this.
    value = props.value;
    // The drag divides by these: 0 (or NaN) would hand NaN to onChange.
    dragSensitivity = std::max(1, d::truncateToInt(props.dragSensitivity));
    fineSensitivity = std::max(1, d::truncateToInt(props.fineSensitivity));
    onDragStart = props.onDragStart;
    onDragEnd = props.onDragEnd;
    onChange = props.onChange;
    onDoubleClick = props.onDoubleClick;
    repaint();
}

void KnobController::mouseDown(const juce::MouseEvent&)
{
    // Fixes the base for the whole drag. Counting from the latest value instead would add the full
    // distance again on each event.
    dragStartValue = value;
    pressed = true;
}

void KnobController::mouseDrag(const juce::MouseEvent& e)
{
    const int pixels = e.mods.isShiftDown() ? fineSensitivity : dragSensitivity;
    const int dy = e.getDistanceFromDragStartY();
    // Moving up gives a negative distance and raises the value. With a sensitivity of 200 pixels
    // for the full range, a start of 0.5 and a drag 50 pixels up, this is 0.5 + 50 / 200 = 0.75.
    double v = dragStartValue - double(dy) / double(pixels);
    // A start value that is not finite has no meaningful drag from it.
    v = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
    // The gesture begins with the first movement and not with the press, so a plain click sends
    // neither start nor end. The start goes out before the first change.
    if (!gestureActive)
    {
        gestureActive = true;
        dispatchAction(context, onDragStart);
    }
    dispatchAction(context, onChange, v);
}

void KnobController::mouseUp(const juce::MouseEvent&)
{
    // Ignores a release that had no press here.
    if (!pressed)
        return;
    pressed = false;
    if (gestureActive)
    {
        // Cleared before the action runs, so if the action leads back here or to the destructor,
        // the end is not sent twice.
        gestureActive = false;
        dispatchAction(context, onDragEnd);
    }
}

void KnobController::mouseDoubleClick(const juce::MouseEvent&)
{
    dispatchAction(context, onDoubleClick);
}

// ---------------------------------------------------------------- Meter

Meter::Meter(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void Meter::update(const declarative::Meter& props)
{
    colour = juce::Colour(props.colour);
    clipColour = juce::Colour(props.clipColour);
    background = juce::Colour(props.background);
    orientation = props.orientation;
    minDb = props.minDb;
    maxDb = props.maxDb;
    if (props.trigger)
    {
        // The callback captures this component, so the subscription must not outlive it; the
        // binding is a member for that reason. The previous reading stays on show until the new
        // trigger delivers one.
        binding = props.trigger->subscribe(
            [this](const signalFlow::MeterState& next)
            {
                reading = next;
                requestRepaint(*this);
            });
    }
    else
    {
        // Without a reading, paint stops after the background, so no stale bar remains.
        reading.reset();
        binding = TriggerBinding();
    }
    repaint();
}

SizeHint Meter::getIntrinsicSize() const
{
    switch (orientation)
    {
    case declarative::MeterOrientation::fromLeft:
    case declarative::MeterOrientation::fromRight:
        return {50, 50};
    case declarative::MeterOrientation::fromBottom:
    case declarative::MeterOrientation::fromTop:
        return {10, 50};
    default:
        return {0, 0};
    }
}

// Maps a level linearly from minDb to maxDb onto the extent. With -60 to 0 and 200 pixels, -15
// gives 0.75 and a bar of 150.
int Meter::barLength(float level, int extent) const
{
    // Silence (minus infinity), NaN and an empty range give no finite
    // proportion: no bar rather than an undefined conversion.
    const float p = (level - minDb) / (maxDb - minDb);
    const float length = float(extent) * p;
    // The second test also catches levels below minDb, whose length is negative.
    if (!std::isfinite(length) || length < 1.0f)
        return 0;
    // Levels above maxDb fill the bar and go no further, which also keeps the conversion below
    // within the int range.
    if (length > float(extent))
        return extent;
    return static_cast<int>(length);
}

void Meter::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    if (!background.isTransparent())
        g.fillAll(background);
    if (!reading)
        return;
    // Clipping recolours the whole bar, not just its end.
    g.setColour(reading->clip ? clipColour : colour);
    switch (orientation)
    {
    case declarative::MeterOrientation::fromLeft:
        g.fillRect(0, 0, barLength(reading->level, w), h);
        break;
    case declarative::MeterOrientation::fromRight:
    {
        const int length = barLength(reading->level, w);
        // Anchored at the right edge: a bar of 150 in a width of 200 starts at 50.
        g.fillRect(w - length, 0, length, h);
        break;
    }
    case declarative::MeterOrientation::fromBottom:
    {
        const int length = barLength(reading->level, h);
        // The y axis points down, so a bar that grows from the bottom starts at the height minus
        // its length.
        g.fillRect(0, h - length, w, length);
        break;
    }
    case declarative::MeterOrientation::fromTop:
        g.fillRect(0, 0, w, barLength(reading->level, h));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- TunerNoteIndicator

TunerNoteIndicator::TunerNoteIndicator(ComponentContext&& ownContext) : NativeComponentBase(std::move(ownContext))
{
    setInterceptsMouseClicks(false, false);
}

void TunerNoteIndicator::update(const declarative::TunerNoteIndicator& props)
{
    colour = juce::Colour(props.colour);
    font = resolveFont(props.font, context.resources);
    if (props.trigger)
    {
        binding = props.trigger->subscribe(
            [this](const signalFlow::TunerValues& values)
            {
                // Losing the signal clears the note, and the indicator goes blank instead of
                // holding the last one.
                note = values.signalPresent ? std::optional<int>(values.noteIndex) : std::nullopt;
                requestRepaint(*this);
            });
    }
    else
    {
        note.reset();
        binding = TriggerBinding();
    }
    repaint();
}

SizeHint TunerNoteIndicator::getIntrinsicSize() const
{
    // Sized from the font alone, so the layout does not shift when the note changes: a height of
    // 20 gives 40 x 20.
    return {d::truncateToSize(2.0 * font.getHeight()), d::truncateToSize(font.getHeight())};
}

void TunerNoteIndicator::paint(juce::Graphics& g)
{
    // The index comes from the trigger's data and is checked here before it is used on the table.
    if (!note || *note < 0 || *note >= int(declarative::tunerNoteNames.size()))
        return;
    const std::string_view name = declarative::tunerNoteNames[std::size_t(*note)];
    g.setColour(colour);
    g.setFont(font);
    // The length is passed along because a string view need not end in a null character. A name
    // too wide for the bounds is shortened with an ellipsis.
    g.drawText(juce::String(name.data(), name.size()), getLocalBounds(), juce::Justification::centred, true);
}

// ---------------------------------------------------------------- TunerOffsetIndicator

TunerOffsetIndicator::TunerOffsetIndicator(ComponentContext&& ownContext)
    : NativeComponentBase(std::move(ownContext)), now([] { return juce::Time::getMillisecondCounterHiRes(); })
{
    setInterceptsMouseClicks(false, false);
    // Runs for the component's whole life, so the needle keeps gliding while no reading arrives.
    startTimer(tickMs);
}

TunerOffsetIndicator::~TunerOffsetIndicator()
{
    stopTimer();
}

// lastReadingMs is a point on this clock, so a source set after a reading has arrived must count
// from the same origin.
void TunerOffsetIndicator::setTimeSource(TimeSource source)
{
    now = std::move(source);
}

void TunerOffsetIndicator::update(const declarative::TunerOffsetIndicator& props)
{
    colour = juce::Colour(props.colour);
    if (props.trigger)
        binding = props.trigger->subscribe([this](const signalFlow::TunerValues& values) { onReading(values); });
    else
    {
        readingPresent = false;
        binding = TriggerBinding();
    }
    repaint();
}

void TunerOffsetIndicator::onReading(const signalFlow::TunerValues& values)
{
    // After a loss of signal the next reading counts as a first one, and the needle appears at its
    // position without gliding from the old one. A reading that is present but not marked as
    // updated leaves the glide as it is.
    if (!values.signalPresent)
        readingPresent = false;
    else if (values.updated)
    {
        const double t = now();
        // The time between the last two readings becomes the length of the next glide: after
        // readings at 0 and 100 ms, the needle travels from 100 to 200 ms. These lines need the
        // old lastReadingMs and targetCents, so both are overwritten only afterwards. A first
        // reading has equal start and target, so its interval of 1 has no visible effect.
        intervalMs = readingPresent ? t - lastReadingMs : 1.0;
        startCents = readingPresent ? targetCents : values.centsOffset;
        targetCents = values.centsOffset;
        lastReadingMs = t;
        readingPresent = true;
    }
    requestRepaint(*this);
}

void TunerOffsetIndicator::timerCallback()
{
    repaint();
}

std::optional<int> TunerOffsetIndicator::needleX(int width) const
{
    if (!readingPresent)
        return std::nullopt;
    // Two estimates at the same instant leave no time to glide: go straight
    // to the target.
    double f = intervalMs > 0.0 ? (now() - lastReadingMs) / intervalMs : 1.0;
    // Holding the fraction at 1 makes the needle wait at the target when the next reading is late,
    // instead of running past it.
    f = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 1.0;
    const double cents = startCents + f * (double(targetCents) - double(startCents));
    if (!std::isfinite(cents))
        return std::nullopt;
    const double a = cents / 50.0;
    const int travel = width - needleWidth;
    // The range of -50 to 50 cents spans the travel, with 0 in the middle. Halfway through a glide
    // from 0 to 20 cents the needle is at 10, so a is 0.2 and x is 0.6 of the travel: 60 for a
    // travel of 100.
    const double x = (a * 0.5 + 0.5) * travel;
    // Also covers offsets below -50 cents and a component no wider than the needle, both of which
    // put it at the left edge.
    if (!(x >= 1.0) || travel < 1)
        return 0;
    return std::min(d::truncateToInt(x), travel);
}

void TunerOffsetIndicator::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.setColour(colour.darker(0.7f));
    g.fillRect(0, h / 2 - trackHeight / 2, w, trackHeight);
    g.setColour(colour);
    g.fillEllipse(float(w / 2 - centreDotDiameter / 2), float(h / 2 - centreDotDiameter / 2),
                  float(centreDotDiameter), float(centreDotDiameter));
    // The needle is drawn last, over the track and the dot, which remain visible without a
    // reading. The test is for presence, so a needle at position 0 is still drawn.
    if (const auto x = needleX(w))
        g.fillRect(*x, 0, needleWidth, h);
}

} // namespace ui::juceBackend

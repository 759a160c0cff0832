/*
 * Checks the film strip, meter, tuner and knob components by what they paint and which callbacks
 * they run. Most tests place a component through PlacedNative, push in new props or fire a reading
 * through a shared trigger, then compare a snapshot's pixels or ink bounds with values worked out
 * by hand. The trigger is created before the component and outlives it, so listener counts can be
 * read after an update or a destroy. The needle runs on a clock the test sets itself. The knob
 * gets synthetic mouse events first, then real pointer drags on a desktop window, with its
 * callbacks recorded in a log.
 */
#include "ui/core/juceBackend/knobMeterTuner.h"

#include "ui/core/component/knobMeterTuner.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/textNatives.h"

#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/testImages.h"
#include "support/uiTestHost.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace knobMeterTunerTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using uiTest::PlacedNative;
using signalFlow::MeterState;
using signalFlow::TunerValues;

// Passed to inkBounds as the colour that counts as nothing drawn.
const juce::Colour clear = juce::Colours::transparentBlack;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct KnobMeterTuner : ::testing::Test
{
    // GoogleTest builds a new fixture object for each TEST_F, so every test gets its own bench.
    uiTest::ResourceBench bench;
};

// ---------------------------------------------------------------------------
// Film strip

// A strip of 4 x 4 frames whose red channel is the frame's index, so a pixel
// of the cell tells which frame shows.
void writeIndexedStrip(uiTest::ResourceBench& bench, const char* name, int columns, int rows)
{
    // Each frame is 4 pixels square, so the image is columns * 4 wide and rows * 4 high.
    testSupport::writeTestPng(bench.folder, name,
                              testSupport::makeTestImage(columns * 4, rows * 4,
                                                         [columns](int x, int y)
                                                         {
                                                             // Integer division turns a pixel into its frame, row
                                                             // by row. With 4 columns, pixel (5, 9) gives (9 / 4)
                                                             // * 4 + 5 / 4 = 2 * 4 + 1 = 9.
                                                             const int index = (y / 4) * columns + x / 4;
                                                             // The index must fit in a byte; the longest strip
                                                             // here ends at 126. The constant blue of 200 tells a
                                                             // drawn frame 0 from a blank pixel, since both have
                                                             // red 0.
                                                             return juce::Colour(std::uint8_t(index), 0, 200);
                                                         }));
}

TEST_F(KnobMeterTuner, AFilmStripShowsTheFrameItsValueRoundsToAndNeverOneOutsideTheStrip)
{
    writeIndexedStrip(bench, "images/vertical.png", 1, 127);
    writeIndexedStrip(bench, "images/grid.png", 4, 3);
    // The expected frame is the value times the last frame's index, kept inside the strip: 0.5
    // over 127 frames gives 0.5 * 126 = 63, and 1.2 stops at 126. With frames at -1 the whole grid
    // counts, so 4 by 3 ends at 11, while 10 frames end at 9.
    struct Case
    {
        const char* resource;
        int columns, rows, frames;
        double value;
        int frame;
    };
    const Case cases[] = {
        {"images/vertical.png", 1, 127, -1, 0.5, 63},
        {"images/vertical.png", 1, 127, -1, 1.2, 126},
        {"images/vertical.png", 1, 127, -1, -1.0, 0},
        {"images/vertical.png", 1, 127, -1, 0.0, 0},
        // The second frame of the third row.
        {"images/grid.png", 4, 3, 10, 1.0, 9},
        {"images/grid.png", 4, 3, -1, 1.0, 11},
        // Frames past the strip are not there to show.
        {"images/grid.png", 4, 3, 500, 1.0, 11},
        {"images/grid.png", 4, 3, 0, 1.0, 0},
        // Columns and rows below 1 count as 1: the whole bitmap is one column.
        {"images/vertical.png", 0, 127, -1, 1.0, 126},
        {"images/vertical.png", -3, 127, -1, 1.0, 126},
        // A value that is not finite shows the first frame.
        {"images/grid.png", 4, 3, -1, double(nan), 0},
        {"images/grid.png", 4, 3, -1, double(inf), 0},
        {"images/grid.png", 4, 3, -1, -double(inf), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.resource) + " value " + std::to_string(c.value) + " columns " +
                     std::to_string(c.columns) + " frames " + std::to_string(c.frames));
        decl::FilmStrip props;
        props.resource = c.resource;
        props.columns = c.columns;
        props.rows = c.rows;
        props.frames = c.frames;
        props.value = c.value;
        // The cell has the size of one frame, so the centre pixel read below carries that frame's
        // own colour.
        PlacedNative<decl::FilmStrip> strip(bench, props, {0, 0, 4, 4});
        const juce::Image shown = testSupport::snapshotOf(strip.parent);
        EXPECT_EQ(shown.getPixelAt(2, 2).getRed(), c.frame);
        EXPECT_EQ(shown.getPixelAt(2, 2).getBlue(), 200);
    }
}

TEST_F(KnobMeterTuner, AFilmStripMeasuresHalfAFrameTimesItsScaleAndTintsItsAlpha)
{
    writeIndexedStrip(bench, "images/vertical.png", 1, 127);
    decl::FilmStrip props;
    props.resource = "images/vertical.png";
    props.rows = 127;
    // Half of a 4 pixel frame is 2, and 2 * 3.0 gives the 6 by 6 expected below.
    props.scale = 3.0;
    // The strip has no green and a strong blue, so a pure green pixel can only come from the tint,
    // with the frame supplying just its alpha.
    props.tint = 0xff00ff00;
    PlacedNative<decl::FilmStrip> strip(bench, props, {0, 0, 8, 8});
    EXPECT_EQ(strip.native().getIntrinsicSize(), (SizeHint{6, 6}));
    const juce::Image shown = testSupport::snapshotOf(strip.parent);
    // The frame enlarged to the cell; its smoothed edge aside, all tint.
    EXPECT_EQ(shown.getPixelAt(2, 2), juce::Colour(0xff00ff00));
    EXPECT_EQ(shown.getPixelAt(5, 5), juce::Colour(0xff00ff00));

    // Changing the resource on a live component must drop the old image as well: neither its size
    // nor its pixels may remain.
    props.resource = "images/missing.png";
    strip.update(props);
    EXPECT_EQ(strip.native().getIntrinsicSize(), (SizeHint{0, 0}));
    EXPECT_TRUE(testSupport::inkBounds(testSupport::snapshotOf(strip.parent), clear).isEmpty());
}

// ---------------------------------------------------------------------------
// Meter

struct MeterCase
{
    // The bar length is expected in pixels along the 100 pixel axis, and 0 means that nothing is
    // drawn. A level of -30 between -60 and 0 is halfway, so 50; a level of 3 is above the range
    // and stops at 100.
    float minDb, maxDb;
    MeterState reading;
    int length;
};

TEST_F(KnobMeterTuner, AMeterBarFollowsTheLevelOnALinearDecibelScale)
{
    // A level of -59.5 covers 0.5 / 60 of 100 pixels, about 0.8, which must leave no ink at all.
    // The empty range is tried at, above and below its single value, because each would otherwise
    // divide by zero in its own way.
    const MeterCase cases[] = {
        {-60.0f, 0.0f, {-30.0f, false}, 50},
        {-60.0f, 0.0f, {-70.0f, false}, 0},
        {-60.0f, 0.0f, {3.0f, false}, 100},
        {-60.0f, 0.0f, {0.0f, false}, 100},
        {-60.0f, 0.0f, {-59.5f, false}, 0}, // below one pixel
        // Silence, NaN and an empty range draw no bar.
        {-60.0f, 0.0f, {-inf, false}, 0},
        {-60.0f, 0.0f, {nan, false}, 0},
        {-10.0f, -10.0f, {-10.0f, false}, 0},
        {-10.0f, -10.0f, {-5.0f, false}, 0},
        {-10.0f, -10.0f, {-20.0f, false}, 0},
    };
    // One trigger serves all the meters in the loops. Each meter is destroyed at the end of its
    // round, before the next one is placed.
    const auto trigger = TriggerState<MeterState>::create();
    for (const int orientation : {0, 1, 2, 3})
        for (const MeterCase& c : cases)
        {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + ", " + std::to_string(c.minDb) + " to " +
                         std::to_string(c.maxDb) + ", level " + std::to_string(c.reading.level));
            decl::Meter props;
            props.colour = 0xff00ff00;
            props.orientation = orientation;
            props.minDb = c.minDb;
            props.maxDb = c.maxDb;
            props.trigger = trigger;
            // Even orientations run along the width and odd ones along the height, so the long
            // side of the cell is 100 in either case.
            const bool horizontal = orientation % 2 == 0;
            PlacedNative<decl::Meter> meter(bench, props, horizontal ? juce::Rectangle<int>{0, 0, 100, 10}
                                                                     : juce::Rectangle<int>{0, 0, 10, 100});
            trigger->fire(c.reading);
            const juce::Rectangle<int> ink = testSupport::inkBounds(testSupport::snapshotOf(meter.parent), clear);
            // Stays at its default of all zeros for a length of 0. Rectangle equality also
            // compares positions, so a zero-length bar placed at the far edge would not match it.
            juce::Rectangle<int> expected;
            if (c.length > 0)
                switch (orientation)
                {
                // The bar grows from the left for 0, the bottom for 1, the right for 2 and the top
                // for 3. At half level, orientation 1 covers y from 50 to 100.
                case 0: expected = {0, 0, c.length, 10}; break;
                case 1: expected = {0, 100 - c.length, 10, c.length}; break;
                case 2: expected = {100 - c.length, 0, c.length, 10}; break;
                default: expected = {0, 0, 10, c.length}; break;
                }
            EXPECT_EQ(ink, expected);
        }
}

TEST_F(KnobMeterTuner, AClipReadingDrawsInTheClipColourAndOnlyThatReading)
{
    const auto trigger = TriggerState<MeterState>::create();
    decl::Meter props;
    props.colour = 0xff00ff00;
    props.clipColour = 0xffff0000;
    props.minDb = -60.0f;
    props.maxDb = 0.0f;
    props.trigger = trigger;
    PlacedNative<decl::Meter> meter(bench, props, {0, 0, 100, 10});
    // Takes a new snapshot on each call, so it sees the latest reading. At -6 in a range of 60 the
    // bar is 90 pixels long, so x = 5 lies well inside it.
    const auto colourAt = [&] { return testSupport::snapshotOf(meter.parent).getPixelAt(5, 5); };

    trigger->fire(MeterState{-6.0f, true});
    EXPECT_EQ(colourAt(), juce::Colour(0xffff0000));
    // The same level without the clip flag must bring the normal colour back at once; clipping is
    // not held over from the reading before.
    trigger->fire(MeterState{-6.0f, false});
    EXPECT_EQ(colourAt(), juce::Colour(0xff00ff00));
}

TEST_F(KnobMeterTuner, AMeterDrawsItsBackgroundOnlyWhenOpaqueAndNoBarBeforeAReading)
{
    const auto trigger = TriggerState<MeterState>::create();
    decl::Meter props;
    props.trigger = trigger;
    props.minDb = -60.0f;
    props.maxDb = 0.0f;
    PlacedNative<decl::Meter> meter(bench, props, {0, 0, 100, 10});
    // No reading has been fired and the background is left at its default, so the meter must paint
    // nothing.
    EXPECT_TRUE(testSupport::inkBounds(testSupport::snapshotOf(meter.parent), clear).isEmpty());

    props.background = 0xff202020;
    meter.update(props);
    const juce::Image shown = testSupport::snapshotOf(meter.parent);
    // Opposite corners are checked to show that the background fills the whole cell.
    EXPECT_EQ(shown.getPixelAt(0, 0), juce::Colour(0xff202020));
    EXPECT_EQ(shown.getPixelAt(99, 9), juce::Colour(0xff202020));
}

TEST_F(KnobMeterTuner, EveryUpdateSubscribesOnceAndAMissingTriggerForgetsTheReading)
{
    const auto trigger = TriggerState<MeterState>::create();
    decl::Meter props;
    props.trigger = trigger;
    PlacedNative<decl::Meter> meter(bench, props, {0, 0, 100, 10});
    auto& native = meter.backend<backend::Meter>();
    trigger->fire(MeterState{0.5f, false});
    ASSERT_TRUE(native.getReading().has_value());

    // The same trigger with other colours: a fresh subscription, the reading kept.
    props.colour = 0xff123456;
    meter.update(props);
    // A count of 1 shows that the update removed the old listener. A next id of 2 shows that it
    // really subscribed again: one id went to the first placement and one to the update.
    EXPECT_EQ(trigger->listenerCount(), 1u);
    EXPECT_EQ(trigger->getNextListenerId(), 2u);
    EXPECT_TRUE(native.getReading().has_value());

    props.trigger = nullptr;
    meter.update(props);
    // Without a trigger the old subscription must go, and so must the reading, or the meter would
    // keep showing a level that nothing updates any more.
    EXPECT_EQ(trigger->listenerCount(), 0u);
    EXPECT_FALSE(native.getReading().has_value());

    // Subscribes once more, so that destroy has a listener to remove and the final count of 0
    // proves something.
    props.trigger = trigger;
    meter.update(props);
    meter.destroy();
    EXPECT_EQ(trigger->listenerCount(), 0u);
}

// ---------------------------------------------------------------------------
// Tuner

TEST_F(KnobMeterTuner, TheNoteDisplayDrawsTheNoteNameWhileThereIsASignal)
{
    const auto trigger = TriggerState<TunerValues>::create();
    decl::TunerNoteIndicator props;
    props.colour = 0xffffffff;
    props.font.size = 20;
    props.trigger = trigger;
    PlacedNative<decl::TunerNoteIndicator> display(bench, props, {0, 0, 80, 40});
    const SizeHint size = display.native().getIntrinsicSize();
    EXPECT_GT(size.height, 0);
    EXPECT_EQ(size.width, 2 * size.height);

    // The oracle: a label with the same font and colour, centred.
    decl::Label label;
    label.text = "Eb";
    label.font = props.font;
    label.colour = props.colour;
    PlacedNative<decl::Label> reference(bench, label, {0, 0, 80, 40});
    const juce::Image expected = testSupport::snapshotOf(reference.parent);

    // Index 6 must read as Eb, the text of the reference label. Equal ink bounds mean the same
    // place and extent, not pixel for pixel equality.
    trigger->fire(TunerValues{true, true, 6, 3.0f});
    const juce::Image shown = testSupport::snapshotOf(display.parent);
    EXPECT_FALSE(testSupport::inkBounds(shown, clear).isEmpty());
    EXPECT_EQ(testSupport::inkBounds(shown, clear, 0), testSupport::inkBounds(expected, clear, 0));

    struct Case
    {
        TunerValues reading;
        bool ink;
    };
    // All readings go to the same display in turn, so the rows that expect ink also show that a
    // name returns after a blank. Valid indices are 0 to 11; 12 and -1 draw nothing. The second
    // row shows that a signal is enough even when the second flag is false.
    const Case cases[] = {
        {{false, true, 6, 3.0f}, false},
        {{true, false, 0, 0.0f}, true},
        {{true, true, 12, 0.0f}, false},
        {{true, true, -1, 0.0f}, false},
        {{true, true, 11, 0.0f}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.reading.noteIndex) + (c.reading.signalPresent ? " signal" : " silent"));
        trigger->fire(c.reading);
        EXPECT_EQ(!testSupport::inkBounds(testSupport::snapshotOf(display.parent), clear).isEmpty(), c.ink);
    }

    props.trigger = nullptr;
    // Fired while the display is still subscribed, so that there is a note for the update below to
    // forget.
    trigger->fire(TunerValues{true, true, 6, 0.0f});
    display.update(props);
    EXPECT_FALSE(display.backend<backend::TunerNoteIndicator>().getNote().has_value());
}

// A needle 4 pixels wide in a component 104 wide travels 0 to 100. The track
// and centre dot lie in the middle rows; the top row shows only the needle.
struct OffsetScene
{
    explicit OffsetScene(uiTest::ResourceBench& bench)
        : indicator(bench, props(), {0, 0, 104, 20})
    {
        // The clock reads nowMs each time it is asked, so a test moves time by assigning to it and
        // never has to wait. The lambda holds this, so the scene must stay where it was built.
        indicator.backend<backend::TunerOffsetIndicator>().setTimeSource([this] { return nowMs; });
    }

    decl::TunerOffsetIndicator props()
    {
        decl::TunerOffsetIndicator p;
        p.colour = 0xffffffff;
        p.trigger = trigger;
        return p;
    }

    // The needle's columns in the top row; empty when it is hidden.
    juce::Rectangle<int> needle()
    {
        const juce::Image shown = testSupport::snapshotOf(indicator.parent);
        return testSupport::inkBounds(shown.getClippedImage({0, 0, 104, 1}), clear);
    }

    // Must be declared before the indicator. Members are initialised in declaration order, and the
    // indicator's initialiser calls props(), which copies this pointer.
    std::shared_ptr<TriggerState<TunerValues>> trigger = TriggerState<TunerValues>::create();
    double nowMs = 1000.0;
    PlacedNative<decl::TunerOffsetIndicator> indicator;
};

TEST_F(KnobMeterTuner, TheNeedleGlidesFromThePreviousEstimateToTheNewOneOverTheTimeBetweenThem)
{
    OffsetScene scene(bench);
    EXPECT_TRUE(scene.indicator.backend<backend::TunerOffsetIndicator>().isTicking());
    EXPECT_TRUE(scene.needle().isEmpty());

    scene.trigger->fire(TunerValues{true, true, 0, -50.0f});
    // A first estimate has nothing to glide from, so the needle stands at its target at once. The
    // range of -50 to 50 cents maps onto 0 to 100, which puts -50 at x = 0.
    EXPECT_EQ(scene.needle(), juce::Rectangle<int>(0, 0, 4, 1));
    scene.nowMs = 1100.0;
    scene.trigger->fire(TunerValues{true, true, 0, 50.0f});

    struct Step
    {
        double at;
        int x;
    };
    // 100 ms between the two estimates: the glide takes 100 ms.
    for (const Step& step : {Step{1100.0, 0}, {1125.0, 25}, {1150.0, 50}, {1200.0, 100}, {1400.0, 100}})
    {
        SCOPED_TRACE(step.at);
        scene.nowMs = step.at;
        EXPECT_EQ(scene.needle(), juce::Rectangle<int>(step.x, 0, 4, 1));
    }

    // A reading without a new estimate moves nothing; a silent one hides the needle.
    scene.trigger->fire(TunerValues{true, false, 0, -50.0f});
    // The fired reading carries -50 cents, which would send the needle towards 0 if they were
    // used.
    EXPECT_EQ(scene.needle().getX(), 100);
    scene.trigger->fire(TunerValues{false, false, 0, 0.0f});
    EXPECT_TRUE(scene.needle().isEmpty());
}

TEST_F(KnobMeterTuner, AtZeroCentsTheNeedleIsCentredAndBadReadingsHideItOrJumpStraightThere)
{
    OffsetScene scene(bench);
    scene.trigger->fire(TunerValues{true, true, 3, 0.0f});
    // Zero cents is the middle of the travel: 104 less the needle's width of 4, halved, is 50.
    EXPECT_EQ(scene.needle().getX(), (104 - 4) / 2);

    // Two estimates at one instant leave no time to glide: the needle is at the target.
    scene.trigger->fire(TunerValues{true, true, 3, 50.0f});
    EXPECT_EQ(scene.needle().getX(), 100);

    // Cents that are not finite hide the needle instead of converting to an int.
    for (const float cents : {nan, inf, -inf})
    {
        SCOPED_TRACE(cents);
        // Time moves on both before and after the reading, so a glide would have a real duration
        // and would be over when the needle is looked for.
        scene.nowMs += 100.0;
        scene.trigger->fire(TunerValues{true, true, 3, cents});
        scene.nowMs += 100.0;
        EXPECT_TRUE(scene.needle().isEmpty());
    }

    // Props without a trigger forget the reading.
    scene.trigger->fire(TunerValues{true, true, 3, 0.0f});
    decl::TunerOffsetIndicator props = scene.props();
    props.trigger = nullptr;
    scene.indicator.update(props);
    EXPECT_TRUE(scene.needle().isEmpty());
    EXPECT_EQ(scene.trigger->listenerCount(), 0u);
}

// ---------------------------------------------------------------------------
// Knob controller: synthetic events for what needs no real pointer

using Calls = std::vector<std::string>;

void note(Calls* log, const char* what)
{
    log->push_back(what);
}

// Adds one entry to each list, so the number of values equals the number of "change" entries in
// the call log.
void noteValue(Calls* log, std::vector<double>* values, const double& value)
{
    log->push_back("change");
    values->push_back(value);
}

struct KnobLog
{
    // The actions made by props() hold the addresses of these two vectors, so the log must not
    // move while a knob can still call them.
    Calls calls;
    std::vector<double> values;

    decl::KnobController props(double value, double sensitivity = 200.0, double fine = 2000.0)
    {
        decl::KnobController p;
        p.layout = LayoutProps::at(0, 0, 100, 400);
        p.value = value;
        p.dragSensitivity = sensitivity;
        p.fineSensitivity = fine;
        p.onDragStart = Action<>(TypeErasedFunction::bind(&note, &calls, "start"));
        p.onDragEnd = Action<>(TypeErasedFunction::bind(&note, &calls, "end"));
        p.onDoubleClick = Action<>(TypeErasedFunction::bind(&note, &calls, "double click"));
        p.onChange = Action<double>(TypeErasedFunction::bind(&noteValue, &calls, &values));
        return p;
    }
};

// Builds an event for a pointer pressed at from and now standing at at, both relative to the
// component. It counts as a single click that has been dragged, which lets a test call the mouse
// handlers directly.
juce::MouseEvent mouseAt(juce::Component& component, juce::Point<float> from, juce::Point<float> at,
                         juce::ModifierKeys mods = {})
{
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, mods, 1.0f, 0.0f, 0.0f, 0.0f,
                            0.0f, &component, &component, juce::Time::getCurrentTime(), from,
                            juce::Time::getCurrentTime(), 1, true);
}

TEST_F(KnobMeterTuner, KnobSensitivitiesBelowOnePixelCountAsOneAndNeverYieldNaN)
{
    // Used unchanged, 0 would divide by zero, -10 would reverse the drag, and NaN or infinity
    // could not become a usable pixel count. Both sensitivities get the same value, so the plain
    // and the Shift drag are both covered.
    for (const double sensitivity : {0.0, 0.5, -10.0, double(nan), double(inf)})
    {
        SCOPED_TRACE(sensitivity);
        KnobLog log;
        PlacedNative<decl::KnobController> knob(bench, log.props(0.5, sensitivity, sensitivity), {0, 0, 100, 400});
        auto& native = knob.backend<backend::KnobController>();
        EXPECT_GE(native.getDragSensitivity(), 1);
        EXPECT_GE(native.getFineSensitivity(), 1);
        native.mouseDown(mouseAt(native, {50, 200}, {50, 200}));
        // One pixel up. At a sensitivity of 1 a single pixel is worth the whole range, so 0.5 + 1
        // has to be held at 1.
        native.mouseDrag(mouseAt(native, {50, 200}, {50, 199}));
        native.mouseDrag(mouseAt(native, {50, 200}, {50, 199}, juce::ModifierKeys::shiftModifier));
        native.mouseUp(mouseAt(native, {50, 200}, {50, 199}));
        // Each drag event reports a change, even the second one, where only the Shift key differs
        // and the pointer has not moved.
        ASSERT_EQ(log.values.size(), 2u);
        for (const double v : log.values)
        {
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 1.0);
        }
    }
}

TEST_F(KnobMeterTuner, AReleaseWithoutAPressAndADoubleClickRunOnlyWhatTheyShould)
{
    KnobLog log;
    PlacedNative<decl::KnobController> knob(bench, log.props(0.5), {0, 0, 100, 400});
    auto& native = knob.backend<backend::KnobController>();
    // With no press before it, a release has no gesture to end, so neither "start" nor "end" may
    // appear.
    native.mouseUp(mouseAt(native, {50, 200}, {50, 200}));
    EXPECT_EQ(log.calls, Calls{});
    native.mouseDoubleClick(mouseAt(native, {50, 200}, {50, 200}));
    EXPECT_EQ(log.calls, Calls{"double click"});
    EXPECT_EQ(knob.native().getIntrinsicSize(), (SizeHint{0, 0}));
}

// ---------------------------------------------------------------------------
// Knob controller with real drags on the test display

struct KnobScene
{
    // The render needs both the host and the log's callbacks, which is why ui and log are declared
    // above rendered.
    explicit KnobScene(double value) : rendered(ui.host.render(log.props(value))) {}

    // Turns a point on the knob into a screen point. The offset of 100 must match the window's
    // position below.
    juce::Point<int> at(int x, int y) const { return {100 + x, 100 + y}; }

    testSupport::CountedUI ui;
    KnobLog log;
    bool rendered; // before the window: a render lays the root out on the logical area
    std::unique_ptr<testSupport::OnDesktop> window =
        std::make_unique<testSupport::OnDesktop>(ui.host.rootJuce(), juce::Rectangle<int>{100, 100, 100, 400});
};

// start, then changes, then end: the number of changes is left open (one per
// drag event), the order and the single start and end are not.
::testing::AssertionResult oneGesture(const Calls& calls)
{
    // The length is tested first, which also keeps front() and back() from being called on an
    // empty vector.
    if (calls.size() < 3 || calls.front() != "start" || calls.back() != "end")
        return ::testing::AssertionFailure() << "not start, changes, end: " << ::testing::PrintToString(calls);
    // Looks only at the entries between the first and the last; with 5 calls those are 1, 2 and 3.
    for (std::size_t i = 1; i + 1 < calls.size(); ++i)
        if (calls[i] != "change")
            return ::testing::AssertionFailure() << ::testing::PrintToString(calls);
    return ::testing::AssertionSuccess();
}

TEST(KnobMeterTunerInput, RealDragsTurnTheKnobByTheirSensitivity)
{
    REQUIRE_REAL_INPUT();
    struct Case
    {
        const char* name;
        int fromY, toY;
        bool shift;
        double expected;
    };
    // The change is the distance over the sensitivity, and up is positive: 50 / 200 adds 0.25,
    // while with Shift 50 / 2000 adds 0.025. Going 200 down takes off a full 1, so 0.5 stops at 0.
    const Case cases[] = {
        {"50 up", 300, 250, false, 0.75},
        {"50 up with Shift", 300, 250, true, 0.525},
        {"200 down", 100, 300, false, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KnobScene scene(0.5);
        if (c.shift)
            testSupport::xdotool("keydown shift");
        // Shift is held around the whole drag and released before the checks, because a failing
        // ASSERT leaves the test at once and would otherwise leave the key pressed.
        testSupport::dragMouse(scene.at(50, c.fromY), scene.at(50, c.toY));
        if (c.shift)
            testSupport::xdotool("keyup shift");
        EXPECT_TRUE(oneGesture(scene.log.calls));
        ASSERT_FALSE(scene.log.values.empty());
        EXPECT_NEAR(scene.log.values.back(), c.expected, 1e-12);
        // The 2 stands for the single start and the single end; every other call must have brought
        // a value.
        EXPECT_EQ(scene.log.values.size() + 2, scene.log.calls.size());
        testSupport::pumpMessages(500); // no double click with the next scene
    }
}

TEST(KnobMeterTunerInput, APlainClickRunsNothingAndADestroyedKnobEndsItsGesture)
{
    REQUIRE_REAL_INPUT();
    {
        KnobScene scene(0.5);
        testSupport::moveMouseTo(scene.at(50, 200));
        testSupport::clickMouse(testSupport::mouseButton::left);
        // A press and release without movement is not a gesture, so not even "start" is logged.
        EXPECT_EQ(scene.log.calls, Calls{});
        testSupport::pumpMessages(500);
    }
    {
        KnobScene scene(0.5);
        // The button stays down after this drag, so the knob is still in the middle of its gesture
        // when it is removed.
        testSupport::dragMouse(scene.at(50, 300), scene.at(50, 280), 4, false);
        ASSERT_FALSE(scene.log.calls.empty());
        EXPECT_EQ(scene.log.calls.front(), "start");
        // Rendering an empty tree destroys the knob. It has to send "end" itself, since the real
        // release will come too late to reach it.
        scene.ui.host.render(decl::Empty{});
        EXPECT_EQ(scene.log.calls.back(), "end");
        // The release now arrives with the knob gone and must not add a second "end".
        testSupport::releaseMouse(testSupport::mouseButton::left);
        EXPECT_EQ(std::count(scene.log.calls.begin(), scene.log.calls.end(), "end"), 1);
    }
}

} // namespace

} // namespace knobMeterTunerTest

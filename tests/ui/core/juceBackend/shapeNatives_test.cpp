/*
 * Draws the shape natives, which are rectangles, lines, arcs and spinners, into images and checks
 * pixels, ink bounds and intrinsic sizes. Each shape is placed in a cell under a parent component,
 * and the parent is what gets captured, so ink outside the shape's cell is seen too. A second
 * fixture puts a spinner in a real window, because its animation starts when it is painted on
 * screen; those tests wait for the first paint and then run the ticks by hand.
 */
#include "ui/core/juceBackend/shapeNatives.h"

#include "ui/core/component/shapeNatives.h"

#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/testImages.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace shapeNativesTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using uiTest::PlacedNative;

// The background that the ink checks compare against; whatever differs from it counts as drawn.
const juce::Colour clear = juce::Colours::transparentBlack;

struct ShapeNatives : ::testing::Test
{
    // Built anew for each test and declared before the natives that are placed with it, so it
    // outlives them.
    uiTest::ResourceBench bench;

    // Places the shape just long enough to capture it. The returned image does not depend on the
    // placed native, which is gone when the call returns.
    template <typename Decl>
    juce::Image drawn(const Decl& props, juce::Rectangle<int> cell, juce::Point<int> parent = {})
    {
        PlacedNative<Decl> placed(bench, props, cell, parent);
        return testSupport::snapshotOf(placed.parent);
    }
};

// A 2 wide stroke is centred on a line inset by 1, so it covers exactly the outer two pixels of
// each side: 0 and 1, 8 and 9 of 10. Nothing is cut off at the edge.
TEST_F(ShapeNatives, ARectangleOutlineIsCentredOnTheLineInsetByHalfItsWidth)
{
    for (const float radius : {0.0f, 3.0f})
    {
        SCOPED_TRACE(radius);
        decl::Rectangle props;
        props.cornerRadius = radius;
        props.border = 0xffff0000;
        props.borderWidth = 2.0f;
        const juce::Image image = drawn(props, {0, 0, 10, 10});
        // The two pixels next to each edge, in the middle of the side.
        for (const auto& [x, y] : {std::pair{0, 5}, {1, 5}, {8, 5}, {9, 5}, {5, 0}, {5, 1}, {5, 9}})
        {
            // Whole pixels of the stroke; a rounded path is smoothed by a step or two.
            EXPECT_EQ(image.getPixelAt(x, y).getRed(), 255) << x << ", " << y;
            EXPECT_GE(image.getPixelAt(x, y).getAlpha(), 0xf0) << x << ", " << y;
        }
        // Points further inside stay empty, since no fill was set.
        for (const auto& [x, y] : {std::pair{3, 5}, {5, 5}, {6, 3}})
            EXPECT_EQ(image.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;

        props.borderWidth = 10.0f; // no room inside
        EXPECT_TRUE(testSupport::inkBounds(drawn(props, {0, 0, 10, 10}), clear).isEmpty());
    }
}

TEST_F(ShapeNatives, ATransparentBorderLeavesTheFillOverTheWholeComponent)
{
    decl::Rectangle props;
    props.fill = 0xff00ff00;
    // The alpha is zero while the red is not, so it is the alpha that has to decide. The fill then
    // reaches the corners and is not inset for a border that cannot be seen.
    props.border = 0x00ff0000;
    props.borderWidth = 4.0f;
    const juce::Image image = drawn(props, {0, 0, 10, 10});
    for (const auto& [x, y] : {std::pair{0, 0}, {9, 9}, {0, 9}, {5, 5}})
        EXPECT_EQ(image.getPixelAt(x, y), juce::Colour(0xff00ff00)) << x << ", " << y;
}

// Rectangles measure twice their radius and lines twice their thickness in both directions: 5
// gives 10, 1 gives 2, and 2.6 gives 5.2, which becomes 5. An arc asks for no room, and a default
// spinner for 32 x 32.
TEST_F(ShapeNatives, ShapesMeasureFromTheirRadiusOrThickness)
{
    decl::Rectangle rectangle;
    rectangle.cornerRadius = 5.0f;
    decl::HorizontalLine horizontal;
    horizontal.thickness = 1.0f;
    decl::VerticalLine vertical;
    vertical.thickness = 2.6f;
    EXPECT_EQ(PlacedNative(bench, rectangle, {0, 0, 50, 50}).native().getIntrinsicSize(), (SizeHint{10, 10}));
    EXPECT_EQ(PlacedNative(bench, horizontal, {0, 0, 50, 50}).native().getIntrinsicSize(), (SizeHint{2, 2}));
    EXPECT_EQ(PlacedNative(bench, vertical, {0, 0, 50, 50}).native().getIntrinsicSize(), (SizeHint{5, 5}));
    EXPECT_EQ(PlacedNative(bench, decl::Arc{}, {0, 0, 50, 50}).native().getIntrinsicSize(), (SizeHint{0, 0}));
    EXPECT_EQ(PlacedNative(bench, decl::Spinner{}, {0, 0, 50, 50}).native().getIntrinsicSize(),
              (SizeHint{32, 32}));
}

TEST_F(ShapeNatives, LinesRunThroughTheMiddleOfTheirArea)
{
    decl::HorizontalLine horizontal;
    horizontal.thickness = 2.0f;
    horizontal.colour = 0xff0000ff;
    EXPECT_EQ(testSupport::inkBounds(drawn(horizontal, {0, 0, 20, 10}), clear),
              juce::Rectangle<int>(0, 4, 20, 2));
    decl::VerticalLine vertical;
    vertical.thickness = 2.0f;
    vertical.colour = 0xff0000ff;
    EXPECT_EQ(testSupport::inkBounds(drawn(vertical, {0, 0, 10, 20}), clear),
              juce::Rectangle<int>(4, 0, 2, 20));
}

TEST_F(ShapeNatives, AnArcOverhangsItsCellSoThatItsStrokeIsWhole)
{
    decl::Arc props;
    props.thickness = 3.0f;
    props.colour = 0xffff0000;
    PlacedNative<decl::Arc> arc(bench, props, {20, 20, 60, 40}, {100, 80});
    // floor(-2 x 3) = -6 on each side; ceil(60 + 12) by ceil(40 + 12).
    EXPECT_EQ(arc.place({20, 20, 60, 40}), juce::Rectangle<int>(14, 14, 72, 52));
    // The centre is (50, 40). Horizontally the ink runs from 50 - 30 - 1.5 = 18.5 to 81.5,
    // vertically from 18.5 to 61.5; the tolerance of 1 allows for rounding and smoothing.
    const juce::Rectangle<int> ink = testSupport::inkBounds(testSupport::snapshotOf(arc.parent), clear);
    // The ellipse of radii 30 and 20 around the cell's centre, stroked 3 wide.
    EXPECT_NEAR(ink.getX(), 18, 1);
    EXPECT_NEAR(ink.getRight(), 82, 1);
    EXPECT_NEAR(ink.getY(), 18, 1);
    EXPECT_NEAR(ink.getBottom(), 62, 1);

    // A quarter from 12 to 3 o'clock: ink only in the top right.
    props.endAngle = 90.0f;
    arc.update(props);
    const juce::Rectangle<int> quarter = testSupport::inkBounds(testSupport::snapshotOf(arc.parent), clear);
    // The quarter starts at the centre line x 50 and ends at y 40. Half the stroke, 1.5, may reach
    // past each, hence 48 and 42.
    EXPECT_GE(quarter.getX(), 48);
    EXPECT_LE(quarter.getBottom(), 42);
}

TEST_F(ShapeNatives, HostilePropsDrawNothingOrAClampedShape)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const juce::Rectangle<int> cell{0, 0, 64, 48};
    // Limits the check to what a layout relies on: whatever the props, a measured size is not
    // negative.
    const auto sane = [](const SizeHint& size) { return size.width >= 0 && size.height >= 0; };

    // Covers values that are not finite, a negative one, one near the top of the float range whose
    // double overflows, and one close to zero. Most drawings here are thrown away: the point is
    // that measuring and painting run to the end.
    for (const float v : {nan, inf, -inf, -5.0f, 3.0e38f, 1.0e-30f})
    {
        SCOPED_TRACE(v);
        decl::Rectangle rectangle;
        rectangle.cornerRadius = v;
        rectangle.fill = 0xff00ff00;
        rectangle.border = 0xffff0000;
        rectangle.borderWidth = v;
        EXPECT_TRUE(sane(PlacedNative(bench, rectangle, cell).native().getIntrinsicSize()));
        drawn(rectangle, cell);

        decl::HorizontalLine horizontal;
        horizontal.thickness = v;
        EXPECT_TRUE(sane(PlacedNative(bench, horizontal, cell).native().getIntrinsicSize()));
        drawn(horizontal, cell);
        decl::VerticalLine vertical;
        vertical.thickness = v;
        drawn(vertical, cell);

        // Pairs each start angle with an equal end, its negation and an ordinary one, so that both
        // empty and extreme sweeps occur.
        for (const float end : {v, -v, 360.0f})
        {
            decl::Arc arc;
            arc.startAngle = v;
            arc.endAngle = end;
            arc.radius = v;
            arc.centreX = v;
            arc.centreY = -v;
            arc.thickness = v;
            PlacedNative<decl::Arc> placed(bench, arc, cell);
            testSupport::snapshotOf(placed.parent);
            // An unusable thickness may keep the arc from being drawn at all, which would hide the
            // other values, so they are tried again with a normal stroke.
            arc.thickness = 2.0f; // the other values with an ordinary stroke
            placed.update(arc);
            placed.place(cell);
            testSupport::snapshotOf(placed.parent);
        }

        decl::Spinner spinner;
        spinner.innerRadius = v;
        spinner.outerRadius = -v;
        spinner.spokeHalfWidth = v;
        drawn(spinner, cell);
    }

    for (const int spokes : {std::numeric_limits<int>::min(), -1, 0, 1})
    {
        SCOPED_TRACE(spokes);
        decl::Spinner spinner;
        spinner.spokes = spokes;
        spinner.intervalMs = std::numeric_limits<int>::min();
        EXPECT_TRUE(testSupport::inkBounds(drawn(spinner, cell), clear).isEmpty())
            << "fewer than two spokes draw nothing";
    }
    // The largest count still has to finish painting and leave ink, so the drawing cannot take as
    // many steps as the description asks for.
    decl::Spinner many;
    many.spokes = std::numeric_limits<int>::max();
    EXPECT_FALSE(testSupport::inkBounds(drawn(many, cell), clear).isEmpty());
}

// A spinner on the test display, so that it shows and animates: a window of
// 64 x 64 at (100, 100). Its own timer is slowed down; ticks are run by hand.
struct ShapeNativesDisplay : ::testing::Test
{
    uiTest::ResourceBench bench;
};

TEST_F(ShapeNativesDisplay, TheSpinnersHeadAdvancesOneSpokeClockwisePerTick)
{
    REQUIRE_TEST_DISPLAY();
    decl::Spinner props;
    props.headColour = 0xffffffff;
    props.tailColour = 0xff000000;
    // About 17 minutes, so the spinner's own timer does not tick during the test and the step
    // counts the manual calls alone.
    props.intervalMs = 1000000;
    PlacedNative<decl::Spinner> spinner(bench, props, {0, 0, 64, 64});
    // Declared after the spinner so that the window is destroyed first, while the component it
    // shows still exists.
    testSupport::OnDesktop window(spinner.parent, {100, 100, 64, 64});
    auto& native = spinner.backend<backend::Spinner>();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return native.isAnimating(); }))
        << "the first paint starts the timer";

    for (int i = 0; i < 3; ++i)
        native.timerCallback();
    EXPECT_EQ(native.getStep(), 3);

    // Spoke i points i x 30 degrees clockwise from the top; with step 3 the
    // head is spoke 9 (3 o'clock), spoke 8 behind it the tail.
    const juce::Image image = testSupport::snapshotOf(spinner.parent);
    // Gives a point 22 from the centre (32, 32), on the spoke at that angle. Angles run clockwise
    // from the top and y grows downwards, so 0 degrees is (32, 10) and 90 degrees is (54, 32).
    const auto spokeMiddle = [](float degrees)
    {
        const float radians = juce::degreesToRadians(degrees);
        return juce::Point<int>(juce::roundToInt(32.0f + 22.0f * std::sin(radians)),
                                juce::roundToInt(32.0f - 22.0f * std::cos(radians)));
    };
    const auto brightness = [&](float degrees)
    {
        const juce::Point<int> p = spokeMiddle(degrees);
        return image.getPixelAt(p.x, p.y).getBrightness();
    };
    // Three ticks of 30 degrees bring the head from the top to 90 degrees. The next position, 120,
    // holds the end of the tail.
    EXPECT_GT(brightness(90.0f), 0.95f) << "the head";
    EXPECT_LT(brightness(120.0f), 0.05f) << "the oldest spoke";
    // The head was at the top three ticks ago, so that spoke has gone three of the eleven steps
    // from white to black: 1 - 3/11 = 8/11, about 0.73.
    EXPECT_NEAR(brightness(0.0f), 8.0f / 11.0f, 0.1f) << "eight steps behind the head's colour";
}

TEST_F(ShapeNativesDisplay, AHiddenSpinnerStopsAtItsNextTickAndRestartsWhenPainted)
{
    REQUIRE_TEST_DISPLAY();
    decl::Spinner props;
    props.intervalMs = 1000000;
    PlacedNative<decl::Spinner> spinner(bench, props, {0, 0, 64, 64});
    testSupport::OnDesktop window(spinner.parent, {100, 100, 64, 64});
    auto& native = spinner.backend<backend::Spinner>();
    ASSERT_TRUE(testSupport::pumpUntil([&] { return native.isAnimating(); }));

    native.setVisible(false);
    // Hiding alone is not expected to stop the timer; the tick notices it, stops the animation and
    // leaves the step as it was.
    native.timerCallback();
    EXPECT_FALSE(native.isAnimating());
    EXPECT_EQ(native.getStep(), 0) << "a hidden spinner does not advance";

    native.setVisible(true);
    // Painting is what restarts the timer, and that happens in the message loop, so the test has
    // to pump messages instead of checking at once.
    EXPECT_TRUE(testSupport::pumpUntil([&] { return native.isAnimating(); }));
}

} // namespace

} // namespace shapeNativesTest

/*
 * Checks how icons, images, mask images and nine-slice images measure and draw themselves. The
 * tests write small pictures into the fixture's resource folder, place a native in a cell, take a
 * snapshot of its parent and look at single pixels or at the bounds of what was drawn. The
 * pictures are flat areas of distinct colours, so a pixel tells which part of the source landed
 * there. Many expected sizes rest on one rule: a bitmap counts at half its pixel size, so 48
 * pixels measure 24.
 */
#include "ui/core/juceBackend/imageNatives.h"

#include "ui/core/component/shapeNatives.h"

#include "support/pixelChecks.h"
#include "support/testImages.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace imageNativesTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using uiTest::PlacedNative;

const juce::Colour clear = juce::Colours::transparentBlack;
const juce::Colour red(0xffff0000), green(0xff00ff00), blue(0xff0000ff);

// Within a few steps per channel: resampling at a distance from any edge
// still rounds.
::testing::AssertionResult near(juce::Colour actual, juce::Colour expected)
{
    // The limit holds for each channel, alpha included: 249 passes for 255, 248 does not.
    const auto close = [](int a, int b) { return std::abs(a - b) <= 6; };
    if (close(actual.getRed(), expected.getRed()) && close(actual.getGreen(), expected.getGreen()) &&
        close(actual.getBlue(), expected.getBlue()) && close(actual.getAlpha(), expected.getAlpha()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual.toDisplayString(true) << " is not " << expected.toDisplayString(true);
}

// A bitmap of columns: x < 50 red, x < 150 green, else blue, 200 x 100.
juce::Image columns()
{
    return testSupport::makeTestImage(200, 100,
                                      [](int x, int) { return x < 50 ? red : (x < 150 ? green : blue); });
}

// 30 x 30, one colour per 10 x 10 slice, row by row.
const juce::Colour sliceColours[9] = {
    juce::Colour(0xffff0000), juce::Colour(0xff00ff00), juce::Colour(0xff0000ff),
    juce::Colour(0xffffff00), juce::Colour(0xffff00ff), juce::Colour(0xff00ffff),
    juce::Colour(0xff800000), juce::Colour(0xff008000), juce::Colour(0xff000080)};

// Integer division finds the slice: the pixel (25, 12) gives (12 / 10) * 3 + 25 / 10 = 3 + 2 = 5.
juce::Image slices()
{
    return testSupport::makeTestImage(30, 30,
                                      [](int x, int y) { return sliceColours[(y / 10) * 3 + x / 10]; });
}

// A black left half and a red right half in a 24 x 24 view box. Black is the part an icon
// recolours; red has to come through unchanged.
const char* const squareSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="0" y="0" width="12" height="24" fill="#000000"/><rect x="12" y="0" width="12" height="24" fill="#ff0000"/></svg>)";

// GoogleTest builds a new fixture object for each test, so every test works on its own bench.
struct ImageNatives : ::testing::Test
{
    uiTest::ResourceBench bench;

    template <typename Decl>
    juce::Image drawn(const Decl& props, juce::Rectangle<int> cell, juce::Point<int> parent = {})
    {
        // The native lives only until this function returns, while the image is handed out. The
        // snapshot is of the parent, so pixels are in the parent's coordinates and drawing beyond
        // the cell is seen too.
        PlacedNative<Decl> placed(bench, props, cell, parent);
        return testSupport::snapshotOf(placed.parent);
    }
};

TEST_F(ImageNatives, AnIconMeasuresItsDrawableOrHalfItsBitmapTimesItsScale)
{
    bench.folder.write("icons/square.svg", squareSvg);
    // Both names get the same content, so it makes no difference if a file system that ignores
    // case treats them as one file.
    bench.folder.write("icons/SQUARE.SVG", squareSvg);
    testSupport::writeTestPng(bench.folder, "images/dot48.png",
                              testSupport::makeTestImage(48, 48, [](int, int) { return red; }));
    struct Case
    {
        const char* resource;
        double scale;
        SizeHint size;
        bool ink;
    };
    // The SVG measures 24 * 0.75 = 18 and the bitmap 48 / 2 * 1.0 = 24. A resource that can't be
    // found measures 0 x 0 whether it would be an SVG or a bitmap.
    const Case cases[] = {
        {"", 1.0, {1, 1}, false},
        {"icons/missing.svg", 1.0, {0, 0}, false},
        {"icons/square.svg", 0.75, {18, 18}, true},
        {"images/dot48.png", 1.0, {24, 24}, true},
        {"images/missing.png", 1.0, {0, 0}, false},
        // Only a lower-case ".svg" is an SVG: this name is looked for as a bitmap.
        {"icons/SQUARE.SVG", 1.0, {0, 0}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.resource);
        decl::Icon props;
        props.resource = c.resource;
        props.scale = c.scale;
        props.colour = 0xff0000ff;
        PlacedNative<decl::Icon> icon(bench, props, {0, 0, 24, 24});
        EXPECT_EQ(icon.native().getIntrinsicSize(), c.size);
        // There is ink when the snapshot holds any area that differs from the transparent
        // background.
        EXPECT_EQ(!testSupport::inkBounds(testSupport::snapshotOf(icon.parent), clear).isEmpty(), c.ink);
    }
}

TEST_F(ImageNatives, AnSvgIconDrawsItsBlackInThePropsColourOnACopyOfTheDrawable)
{
    bench.folder.write("icons/square.svg", squareSvg);
    // Two icons use the same file one after the other. If the first recoloured a shared drawable,
    // no black would be left for the second, and its half would come out blue instead of green.
    for (const juce::Colour colour : {blue, green})
    {
        SCOPED_TRACE(colour.toDisplayString(true));
        decl::Icon props;
        props.resource = "icons/square.svg";
        props.colour = colour.getARGB();
        const juce::Image image = drawn(props, {0, 0, 48, 48});
        // The 48 x 48 cell doubles the view box, so the halves meet at x = 24 and the two points
        // lie in the middle of each.
        EXPECT_TRUE(near(image.getPixelAt(12, 24), colour)) << "the black half";
        EXPECT_TRUE(near(image.getPixelAt(36, 24), red)) << "other colours stay";
    }
}

TEST_F(ImageNatives, ABitmapIconIsAMaskInThePropsColour)
{
    // Opaque on the left and transparent on the right, so the alpha channel alone gives the shape.
    testSupport::writeTestPng(
        bench.folder, "images/half.png",
        testSupport::makeTestImage(48, 48, [](int x, int) { return x < 24 ? red : clear; }));
    decl::Icon props;
    props.resource = "images/half.png";
    props.colour = 0xff0000ff;
    const juce::Image image = drawn(props, {0, 0, 24, 24});
    // The bitmap's red is gone and the props' blue stands in its place. At half size the edge lies
    // at x = 12, so 5 is inside the shape and 18 outside.
    EXPECT_TRUE(near(image.getPixelAt(5, 12), blue));
    EXPECT_EQ(image.getPixelAt(18, 12).getAlpha(), 0);
}

TEST_F(ImageNatives, AnImageIsFittedIntoItsCellAndCoversExactlyWhatItDraws)
{
    testSupport::writeTestPng(bench.folder, "images/columns.png", columns());
    decl::Image props;
    props.resource = "images/columns.png";
    PlacedNative<decl::Image> image(bench, props, {0, 0, 100, 100});
    EXPECT_EQ(image.native().getIntrinsicSize(), (SizeHint{100, 50}));
    // The 200 x 100 bitmap is scaled by 0.5 to the cell's width. Its height becomes 50, and
    // centring leaves (100 - 50) / 2 = 25 above it.
    EXPECT_EQ(image.place({0, 0, 100, 100}), juce::Rectangle<int>(0, 25, 100, 50));

    const juce::Image snapshot = testSupport::snapshotOf(image.parent);
    EXPECT_EQ(testSupport::inkBounds(snapshot, clear), juce::Rectangle<int>(0, 25, 100, 50));
    // The column edges at 50 and 150 land on 25 and 75, so the three points fall in red, green and
    // blue.
    EXPECT_TRUE(near(snapshot.getPixelAt(10, 50), red));
    EXPECT_TRUE(near(snapshot.getPixelAt(50, 50), green));
    EXPECT_TRUE(near(snapshot.getPixelAt(90, 50), blue));
}

TEST_F(ImageNatives, ASourceRectangleFillsTheCellAndTheRestOfTheBitmapOverhangsIt)
{
    testSupport::writeTestPng(bench.folder, "images/columns.png", columns());
    decl::Image props;
    props.resource = "images/columns.png";
    props.sourceRect = juce::Rectangle<int>(50, 0, 100, 100);
    // The parent is given a size of its own, twice as wide as the cell, so that the overhang on
    // both sides is part of the snapshot.
    PlacedNative<decl::Image> image(bench, props, {50, 0, 100, 100}, {200, 100});
    // The size follows the source rectangle, not the bitmap: 100 x 100 at half size is 50 x 50.
    EXPECT_EQ(image.native().getIntrinsicSize(), (SizeHint{50, 50}));
    // The source square fills the cell at a scale of 1, so the bitmap begins 50 pixels left of it,
    // at 50 - 50 = 0, and the component grows to the full 200 x 100.
    EXPECT_EQ(image.place({50, 0, 100, 100}), juce::Rectangle<int>(0, 0, 200, 100));

    const juce::Image snapshot = testSupport::snapshotOf(image.parent);
    EXPECT_TRUE(near(snapshot.getPixelAt(25, 50), red)) << "50 pixels of overhang on the left";
    EXPECT_TRUE(near(snapshot.getPixelAt(100, 50), green)) << "the source square over the cell";
    EXPECT_TRUE(near(snapshot.getPixelAt(175, 50), blue)) << "and on the right";
}

TEST_F(ImageNatives, AMaskImageFillsTheBitmapsShapeWithItsColour)
{
    testSupport::writeTestPng(
        bench.folder, "images/half.png",
        testSupport::makeTestImage(100, 100, [](int x, int) { return x < 50 ? red : clear; }));
    decl::MaskImage props;
    props.resource = "images/half.png";
    props.colour = 0xff00ff00;
    const juce::Image snapshot = drawn(props, {0, 0, 100, 100});
    EXPECT_TRUE(near(snapshot.getPixelAt(20, 50), green));
    EXPECT_EQ(snapshot.getPixelAt(80, 50).getAlpha(), 0);
    // The drawn area ends at x = 50, where the bitmap turns transparent. The bitmap fills the cell
    // at a scale of 1, so both use the same coordinates.
    EXPECT_EQ(testSupport::inkBounds(snapshot, clear), juce::Rectangle<int>(0, 0, 50, 100));
}

TEST_F(ImageNatives, ANineSliceDrawsEachSliceWhereItsModePutsIt)
{
    testSupport::writeTestPng(bench.folder, "images/slices.png", slices());
    struct Case
    {
        const char* what;
        // Used for all four sides and counted in bitmap pixels; on screen a border takes half as
        // many.
        int border;
        bool fixedCentre;
        std::optional<std::uint32_t> tint;
        // A point inside each of the nine pieces of a 100 x 60 component,
        // and the slice colour expected there (index into sliceColours).
        std::vector<std::pair<juce::Point<int>, int>> points;
    };
    // With no borders the centre is the whole bitmap. Stretched over 100 x 60, each slice covers
    // about 33 x 20 pixels. Fixed, the bitmap is 15 x 15 and starts near (42, 22), with slices of
    // 5 pixels, so (45, 25) falls in slice 0 and (55, 35) in slice 8.
    const Case cases[] = {
        // Borders at half their size (5 pixels), the centre stretched.
        {"usual",
         10,
         false,
         std::nullopt,
         {{{2, 2}, 0},
          {{50, 2}, 1},
          {{97, 2}, 2},
          {{2, 30}, 3},
          {{50, 30}, 4},
          {{97, 30}, 5},
          {{2, 57}, 6},
          {{50, 57}, 7},
          {{97, 57}, 8}}},
        // The centre at half its size (5 x 5 around (50, 30)), the borders stretched.
        {"fixed centre",
         10,
         true,
         std::nullopt,
         {{{20, 12}, 0},
          {{50, 12}, 1},
          {{80, 12}, 2},
          {{20, 30}, 3},
          {{50, 30}, 4},
          {{80, 30}, 5},
          {{20, 48}, 6},
          {{50, 48}, 7},
          {{80, 48}, 8}}},
        // No borders: the whole bitmap stretched over the component.
        {"no borders", 0, false, std::nullopt, {{{15, 10}, 0}, {{50, 30}, 4}, {{85, 50}, 8}}},
        // No borders and a fixed centre: the bitmap at half its size in the middle.
        {"no borders, fixed centre", 0, true, std::nullopt, {{{45, 25}, 0}, {{50, 30}, 4}, {{55, 35}, 8}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        decl::NineSliceImage props;
        props.resource = "images/slices.png";
        props.left = props.right = props.top = props.bottom = c.border;
        props.fixedCentre = c.fixedCentre;
        PlacedNative<decl::NineSliceImage> nine(bench, props, {0, 0, 100, 60});
        // The 30 x 30 bitmap at half size, whatever the borders and the mode.
        EXPECT_EQ(nine.native().getIntrinsicSize(), (SizeHint{15, 15}));
        juce::Image snapshot = testSupport::snapshotOf(nine.parent);
        for (const auto& [point, slice] : c.points)
            EXPECT_TRUE(near(snapshot.getPixelAt(point.x, point.y), sliceColours[slice])) << point.toString();

        // Tinted, the bitmap is a mask: every piece in the tint.
        props.tint = 0xff123456;
        // The same native takes the new props, so the tint has to take effect on an update as well
        // as at creation. The snapshot is then taken again, as the old one still shows the
        // untinted picture.
        nine.update(props);
        snapshot = testSupport::snapshotOf(nine.parent);
        for (const auto& [point, slice] : c.points)
            EXPECT_TRUE(near(snapshot.getPixelAt(point.x, point.y), juce::Colour(0xff123456)))
                << point.toString();
    }
}

TEST_F(ImageNatives, AMissingBitmapMeasuresNothingAndDrawsNothing)
{
    decl::Image image;
    image.resource = "images/missing.png";
    PlacedNative<decl::Image> placedImage(bench, image, {0, 0, 50, 50});
    EXPECT_EQ(placedImage.native().getIntrinsicSize(), (SizeHint{0, 0}));
    // The bounds follow what is drawn, so with no bitmap they are empty although the cell is 50 x
    // 50.
    EXPECT_TRUE(placedImage.place({0, 0, 50, 50}).isEmpty());

    decl::MaskImage mask;
    mask.resource = "images/missing.png";
    EXPECT_TRUE(testSupport::inkBounds(drawn(mask, {0, 0, 50, 50}), clear).isEmpty());

    decl::NineSliceImage nine;
    nine.resource = "images/missing.png";
    // Asks for a border with no bitmap to cut it from, and still nothing may be drawn.
    nine.left = 4;
    PlacedNative<decl::NineSliceImage> placedNine(bench, nine, {0, 0, 50, 50});
    EXPECT_EQ(placedNine.native().getIntrinsicSize(), (SizeHint{0, 0}));
    EXPECT_TRUE(testSupport::inkBounds(testSupport::snapshotOf(placedNine.parent), clear).isEmpty());
}

// Feeds extreme rectangles, scales and borders to the natives. Where no exact picture can be
// expected, it asks only that sizes are not negative and that drawing runs to its end.
TEST_F(ImageNatives, HostileSourceRectanglesScalesAndBordersDrawNothingOrAClampedImage)
{
    testSupport::writeTestPng(bench.folder, "images/columns.png", columns());
    testSupport::writeTestPng(bench.folder, "images/slices.png", slices());
    bench.folder.write("icons/square.svg", squareSvg);
    constexpr int maxInt = std::numeric_limits<int>::max(), minInt = std::numeric_limits<int>::min();
    const juce::Rectangle<int> cell{0, 0, 64, 48};
    // A size that overflowed on its way to an int could turn up negative, so that is what is
    // looked for.
    const auto sane = [](const SizeHint& size) { return size.width >= 0 && size.height >= 0; };

    // Rectangles without area or wholly outside the bitmap draw nothing and cover nothing.
    for (const juce::Rectangle<int> source : {juce::Rectangle<int>(0, 0, 0, 0),
                                              {10, 10, -5, 20},
                                              {-10, -10, 5, 5},
                                              {500, 500, 10, 10},
                                              {maxInt - 1, 0, maxInt, maxInt},
                                              {minInt, minInt, 10, 10}})
    {
        // A bitmap of 200 x 100 ends before (500, 500), and the rectangle at -10 with a size of 5
        // stops at -5, before it begins. With x at maxInt - 1 and a width of maxInt, the right
        // edge itself no longer fits into an int.
        SCOPED_TRACE(source.toString());
        decl::MaskImage props;
        props.resource = "images/columns.png";
        props.sourceRect = source;
        props.colour = 0xff00ff00;
        PlacedNative<decl::MaskImage> mask(bench, props, cell);
        EXPECT_TRUE(sane(mask.native().getIntrinsicSize()));
        EXPECT_TRUE(mask.place(cell).isEmpty());
        EXPECT_TRUE(testSupport::inkBounds(testSupport::snapshotOf(mask.parent), clear).isEmpty());
    }
    // Rectangles that reach past the bitmap are fitted as they are.
    for (const juce::Rectangle<int> source : {juce::Rectangle<int>(minInt / 2, minInt / 2, maxInt, maxInt),
                                              {0, 0, maxInt, maxInt},
                                              {199, 99, 1, 1}})
    {
        // The last of these is the bitmap's bottom right pixel. Fitting it into the 64 x 48 cell
        // means a scale of 48, which would make the whole bitmap 9600 x 4800, far larger than the
        // cell.
        SCOPED_TRACE(source.toString());
        decl::Image props;
        props.resource = "images/columns.png";
        props.sourceRect = source;
        PlacedNative<decl::Image> image(bench, props, cell);
        EXPECT_TRUE(sane(image.native().getIntrinsicSize()));
        // The picture is thrown away; the call is there to make the native paint.
        testSupport::snapshotOf(image.parent);
    }

    for (const double scale :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), -2.0, 1.0e300, 0.0})
    {
        // NaN and the infinities have no int value, and 1.0e300 is finite but far beyond the range
        // of int once multiplied by a size.
        SCOPED_TRACE(scale);
        // An icon measures an SVG by its drawable and a bitmap by its pixels, so both ways are
        // tried with each scale.
        for (const char* resource : {"icons/square.svg", "images/columns.png"})
        {
            decl::Icon icon;
            icon.resource = resource;
            icon.scale = scale;
            // The native is a temporary that lives to the end of this statement, long enough to be
            // measured.
            EXPECT_TRUE(sane(PlacedNative(bench, icon, cell).native().getIntrinsicSize()));
        }
        decl::Image image;
        image.resource = "images/columns.png";
        image.scale = scale;
        EXPECT_TRUE(sane(PlacedNative(bench, image, cell).native().getIntrinsicSize()));
    }

    // Against the 30 x 30 bitmap, two borders of 15 leave no centre, two of 29 overlap, and 31 is
    // wider than the bitmap. Two of maxInt can't even be added in an int.
    for (const int border : {minInt, -1, 15, 29, 31, 1000, maxInt})
        for (const bool fixedCentre : {false, true})
        {
            SCOPED_TRACE(::testing::Message() << border << (fixedCentre ? " fixed" : ""));
            decl::NineSliceImage props;
            props.resource = "images/slices.png";
            props.left = border;
            props.right = border;
            // The top keeps an ordinary border, so the vertical pair is uneven while left and
            // right are equal.
            props.top = 10;
            props.bottom = border;
            props.fixedCentre = fixedCentre;
            // The result is not looked at: with such borders the test only requires that creating,
            // placing and painting finish.
            drawn(props, cell);
        }
}

} // namespace

} // namespace imageNativesTest

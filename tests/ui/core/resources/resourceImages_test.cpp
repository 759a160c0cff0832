// The project's own icons and bitmaps as the build assembles them into
// <build>/Resources: the bitmaps drawn by tools/resources/make_images.py, the
// hand-written SVG icons of resources/icons.

#include "ui/core/resources/uiResourceManager.h"

#include "ui/core/component/shapeNatives.h"

#include "support/pixelChecks.h"
#include "support/requireTool.h"
#include "support/testFiles.h"
#include "ui/core/juceBackend/placedNative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace resourceImagesTest
{
namespace
{
namespace decl = ui::declarative;
namespace fs = std::filesystem;

// Root for the fixture's resource manager and for the walk over the SVG icons. Resource names such
// as images/AmpPanel.png are relative to it.
const std::string assembled = std::string(GRAVELUME_BINARY_DIR) + "/Resources";

// The size test and the redraw test both walk this one table, so an image listed here is checked
// for its size and for being redrawn identically.
struct Documented
{
    const char* name;
    // In pixels. A film stacks 127 square frames of 128 downwards, so its height is 127 * 128 =
    // 16256.
    int width, height;
};
// What the script's header promises.
const Documented images[] = {
    {"images/GenericDialFilm.png", 128, 127 * 128},
    {"images/GenericUnipolarCoronaFilm.png", 128, 127 * 128},
    {"images/GenericCoronaBackground.png", 128, 128},
    {"images/BrowserPanel.png", 604, 1590},
    {"images/BrowserPanelExpanded.png", 2732, 1590},
    {"images/RoutingPanel.png", 2122, 522},
    {"images/ExpandedRoutingPanel.png", 2122, 984},
    {"images/AmpPanel.png", 2122, 514},
    {"images/CollapsedAmpPanel.png", 2122, 52},
    {"images/GenericControlPanel.png", 2122, 542},
    {"images/WindowExpandIcon.png", 80, 80},
    {"images/WindowCollapseIcon.png", 80, 80},
    {"images/WindowCloseIcon.png", 80, 80},
    {"images/BlockEmpty.png", 100, 100},
    {"images/BlockSelected.png", 100, 100},
    {"images/BlockOutline.png", 100, 100},
    {"images/SplitDiamond.png", 104, 104},
    {"images/SplitDiamondSelected.png", 104, 104},
    {"images/RoutingCorner1.png", 52, 52},
    {"images/RoutingCorner2.png", 52, 52},
    {"images/RoutingCorner3.png", 52, 52},
    {"images/RoutingCorner4.png", 52, 52},
    {"images/blockIcons/Amp.png", 112, 112},
    {"images/blockIcons/Drive.png", 112, 112},
    {"images/blockIcons/NAM.png", 112, 112},
    {"images/blockIcons/Cab.png", 112, 112},
    {"images/blockIcons/Boost.png", 112, 112},
    {"images/blockIcons/Compressor.png", 112, 112},
    {"images/blockIcons/EQ.png", 112, 112},
    {"images/blockIcons/TimeBased.png", 112, 112},
    {"images/blockIcons/Gate.png", 112, 112},
    {"images/blockIcons/Modulation.png", 112, 112},
    {"images/blockIcons/Input.png", 112, 112},
    {"images/blockIcons/Output.png", 112, 112},
};

// The panel backgrounds' documented fill and edge colours.
struct Panel
{
    const char* name;
    // Compared as whole ARGB values, so the leading ff also demands full opacity at the probed
    // pixels.
    juce::uint32 fill, edge;
};
const Panel panels[] = {
    {"images/BrowserPanel.png", 0xff17171a, 0xff34343c},
    {"images/BrowserPanelExpanded.png", 0xff17171a, 0xff34343c},
    {"images/RoutingPanel.png", 0xff1c1c21, 0xff34343c},
    {"images/ExpandedRoutingPanel.png", 0xff1c1c21, 0xff34343c},
    {"images/AmpPanel.png", 0xff221f1c, 0xff3c3630},
    {"images/CollapsedAmpPanel.png", 0xff221f1c, 0xff3c3630},
    {"images/GenericControlPanel.png", 0xff1a1d21, 0xff34343c},
};

struct ResourceImages : ::testing::Test
{
    // Declared before the manager: members are destroyed in reverse order, so the cached images
    // are gone before JUCE shuts down.
    juce::ScopedJuceInitialiser_GUI gui;
    UIResourceManager_FS resources{assembled};

    // The pixel at `radius` from the centre of a 128 x 128 frame, `degrees`
    // clockwise from 12 o'clock.
    static juce::Colour atAngle(const juce::Image& film, int frame, float degrees, float radius)
    {
        // The angle starts at the top and not on the x axis, which is why x takes the sine and y
        // the cosine. Negative angles lie to the left.
        const float radians = juce::degreesToRadians(degrees);
        // The centre, 64.0, lies between pixels 63 and 64; taking off 0.5 turns a position into a
        // pixel index. Image rows grow downwards, hence the minus before the cosine. At 45 degrees
        // and radius 56 the offset is 39.6 each way, giving pixel (103, 24) in frame 0 and (103,
        // 8088) in frame 63, whose top row is 63 * 128 = 8064.
        return film.getPixelAt(juce::roundToInt(64.0f + radius * std::sin(radians) - 0.5f),
                               frame * 128 + juce::roundToInt(64.0f - radius * std::cos(radians) - 0.5f));
    }
};

TEST_F(ResourceImages, EveryImageLoadsAtItsDocumentedSize)
{
    for (const Documented& image : images)
    {
        SCOPED_TRACE(image.name);
        const juce::Image loaded = resources.getImage(image.name);
        // A missing image ends the whole test here, while a wrong size is reported and the loop
        // goes on to the next image.
        ASSERT_TRUE(loaded.isValid());
        EXPECT_EQ(loaded.getWidth(), image.width);
        EXPECT_EQ(loaded.getHeight(), image.height);
    }
}

TEST_F(ResourceImages, TheFilmsTurnFromMinus135To135DegreesClockwise)
{
    const juce::Image dial = resources.getImage("images/GenericDialFilm.png");
    const juce::Image corona = resources.getImage("images/GenericUnipolarCoronaFilm.png");
    ASSERT_TRUE(dial.isValid() && corona.isValid());

    // The dial's white pointer: at -135 degrees in the first frame, straight
    // up in the middle one, at +135 degrees in the last; dark elsewhere.
    for (const auto& [frame, degrees] : {std::pair{0, -135.0f}, {63, 0.0f}, {126, 135.0f}})
    {
        // The 127 frames make 126 steps over 270 degrees, about 2.14 degrees each, so frame 63
        // stands at -135 + 63 * 270 / 126 = 0.
        SCOPED_TRACE(frame);
        EXPECT_GT(atAngle(dial, frame, degrees, 30.0f).getBrightness(), 0.9f);
        // A quarter turn clockwise from the pointer, at the same radius: -45, 90 and 225 degrees
        // for the three frames. A dial that was bright all over would pass the check above but not
        // this one.
        EXPECT_LT(atAngle(dial, frame, degrees + 90.0f, 30.0f).getBrightness(), 0.4f);
    }

    // The ring: nothing in the first frame; in the middle one from -135 to 0
    // degrees; all 270 degrees in the last. White wherever it is opaque.
    const float ring = 56.0f;
    // Clipped to the first frame, because the frames below it do hold parts of the ring.
    EXPECT_TRUE(
        testSupport::inkBounds(corona.getClippedImage({0, 0, 128, 128}), juce::Colours::transparentBlack)
            .isEmpty());
    // At frame 63 the arc runs from -135 to 0 degrees: -90 lies well inside it and 45 lies past
    // its end. An arc drawn anticlockwise or from the wrong start would fail one of the two.
    EXPECT_EQ(atAngle(corona, 63, -90.0f, ring).getAlpha(), 255);
    EXPECT_EQ(atAngle(corona, 63, 45.0f, ring).getAlpha(), 0);
    // 130 degrees is just short of the arc's end at 135, while 180 is the middle of the gap
    // between 135 and 225.
    EXPECT_EQ(atAngle(corona, 126, 130.0f, ring).getAlpha(), 255);
    EXPECT_EQ(atAngle(corona, 126, 180.0f, ring).getAlpha(), 0) << "the gap at the bottom";
    // Every third row is read, 5419 of 16256. As 128 is not a multiple of 3, the rows sampled
    // shift from one frame to the next.
    for (int y = 0; y < corona.getHeight(); y += 3)
        for (int x = 0; x < corona.getWidth(); ++x)
            if (const juce::Colour c = corona.getPixelAt(x, y); c.getAlpha() >= 128)
            {
                // JUCE stores colours multiplied by their alpha, so faint pixels give back a
                // rounded colour. At alpha 128 a stored 127 comes back as 253, which is why
                // half-transparent pixels are the faintest ones judged and 250 is enough.
                ASSERT_GE(std::min({c.getRed(), c.getGreen(), c.getBlue()}), 250) << x << ", " << y;
            }

    // The track behind the ring is a single frame, so it is probed as frame 0, and must leave the
    // same gap at the bottom as the ring.
    const juce::Image track = resources.getImage("images/GenericCoronaBackground.png");
    EXPECT_EQ(atAngle(track, 0, -130.0f, ring).getAlpha(), 255);
    EXPECT_EQ(atAngle(track, 0, 180.0f, ring).getAlpha(), 0);
}

// The window's tests find each panel by these colours; a panel that drew
// past its rounded corners would show as a square box over the window.
TEST_F(ResourceImages, ThePanelsAreRoundedBoxesOfTheirDocumentedFillInsideTheirEdge)
{
    for (const Panel& panel : panels)
    {
        SCOPED_TRACE(panel.name);
        const juce::Image image = resources.getImage(panel.name);
        ASSERT_TRUE(image.isValid());
        // The probes at 2 and at w - 3 sit on the third pixel in from either side. For a width of
        // 604 the right band is 600 to 603 and the probe 601. The halves keep the probes away from
        // the rounded corners, even in the panel that is only 52 high.
        const int w = image.getWidth(), h = image.getHeight();
        EXPECT_EQ(image.getPixelAt(w / 2, h / 2).getARGB(), panel.fill);
        // The edge band, 4 pixels wide, on all four sides.
        for (const auto& [x, y] : {std::pair{2, h / 2}, {w - 3, h / 2}, {w / 2, 2}, {w / 2, h - 3}})
            EXPECT_EQ(image.getPixelAt(x, y).getARGB(), panel.edge) << x << ", " << y;
        // The top band covers rows 0 to 3, so row 5 must already be fill; a band drawn too thick
        // fails here though it passes the edge probes.
        EXPECT_EQ(image.getPixelAt(w / 2, 5).getARGB(), panel.fill);
        // Outside the corner's curve: transparent.
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
        EXPECT_EQ(image.getPixelAt(w - 1, h - 1).getAlpha(), 0);
    }
}

// The window buttons tint these masks, so only their alpha may carry the
// shape; the probes tell the three apart (a swapped file would show the
// wrong button).
TEST_F(ResourceImages, TheWindowButtonIconsAreWhiteMasksOfTheirShapes)
{
    struct Case
    {
        const char* name;
        // Opaque points need alpha 255 and clear ones alpha 0, exactly, so a probe must keep off
        // the smoothed rim of a shape.
        std::vector<juce::Point<int>> opaque, clear;
    };
    // The centre (40, 40) is opaque in the close icon and clear in the other two. Those differ in
    // their opaque points: four around the centre for expanding, three along row 54 for
    // collapsing.
    const std::vector<Case> cases = {
        {"images/WindowExpandIcon.png", {{18, 40}, {61, 40}, {40, 18}, {40, 61}}, {{40, 40}, {4, 4}}},
        {"images/WindowCollapseIcon.png", {{20, 54}, {40, 54}, {59, 54}}, {{40, 40}, {40, 26}}},
        {"images/WindowCloseIcon.png", {{40, 40}, {25, 25}, {54, 25}}, {{40, 20}, {20, 40}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::Image image = resources.getImage(c.name);
        ASSERT_TRUE(image.isValid());
        for (const auto& p : c.opaque)
            EXPECT_EQ(image.getPixelAt(p.x, p.y).getAlpha(), 255) << p.toString();
        for (const auto& p : c.clear)
            EXPECT_EQ(image.getPixelAt(p.x, p.y).getAlpha(), 0) << p.toString();
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (const juce::Colour colour = image.getPixelAt(x, y); colour.getAlpha() >= 128)
                {
                    // Stops at the first bad pixel, so that a wrongly coloured icon does not
                    // report thousands of them.
                    ASSERT_GE(std::min({colour.getRed(), colour.getGreen(), colour.getBlue()}), 250)
                        << x << ", " << y;
                }
    }
}

TEST_F(ResourceImages, TheScriptDrawsTheSamePixelsEveryTime)
{
    // Asked before the script is started, because drawing needs both modules.
    REQUIRE_TOOL(testSupport::debianPythonImports("numpy, PIL"), "Debian's python3 with numpy and PIL");
    testSupport::TempFolder again;
    // The source folder is a string literal joined to its neighbours at compile time. The single
    // quotes keep a path with spaces in one argument.
    const std::string command = std::string(testSupport::debianPython) +
                                " '" GRAVELUME_SOURCE_DIR "/tools/resources/make_images.py' --output-dir '" +
                                again.path.string() + "'";
    ASSERT_TRUE(testSupport::runCommand(command).has_value()) << command;

    // A second manager, rooted at the fresh output, lets the same relative names reach the new
    // files; the fixture's own would answer from its folder and cache.
    UIResourceManager_FS second{again.path.string()};
    for (const Documented& image : images)
    {
        SCOPED_TRACE(image.name);
        const juce::Image a = resources.getImage(image.name), b = second.getImage(image.name);
        ASSERT_TRUE(a.isValid() && b.isValid());
        // Must hold before the rows are compared, since the loop below takes its width and height
        // from the first image alone.
        ASSERT_EQ(a.getBounds(), b.getBounds());
        const juce::Image::BitmapData pa(a, juce::Image::BitmapData::readOnly),
            pb(b, juce::Image::BitmapData::readOnly);
        // Each comparison adds 0 or 1, so this counts rows and not pixels. Rows are fetched one by
        // one, which leaves any padding between them out of the comparison; four bytes per pixel
        // is the size of JUCE's ARGB format.
        int differing = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            differing +=
                std::memcmp(pa.getLinePointer(y), pb.getLinePointer(y), size_t(a.getWidth()) * 4) != 0;
        EXPECT_EQ(differing, 0) << "rows that differ";
    }
}

TEST_F(ResourceImages, TheSvgIconsAreDrawingsOfTheirViewBoxInOpaqueBlack)
{
    uiTest::ResourceBench bench;
    std::vector<fs::path> icons;
    for (const auto& entry : fs::directory_iterator(assembled + "/icons"))
        if (entry.path().extension() == ".svg")
            icons.push_back(entry.path());
    // Without this an empty icon folder would pass, as the loop below would have nothing to check.
    ASSERT_FALSE(icons.empty());
    // Copying a file does not create its parent folder, so this comes before the loop.
    fs::create_directories(bench.folder.path / "icons");

    for (const fs::path& path : icons)
    {
        const std::string name = "icons/" + path.filename().string();
        SCOPED_TRACE(name);
        const UIResourceManager::DrawableResource drawable = resources.getDrawable(name);
        ASSERT_NE(drawable.drawable, nullptr);
        // The size comes from the drawing itself; an icon drawn on another grid would be scaled
        // differently from its neighbours.
        EXPECT_EQ(drawable.width, 24);
        EXPECT_EQ(drawable.height, 24);

        // Drawn in red by the icon native: every opaque pixel is red, so the
        // file has no colour of its own for the recolouring to miss.
        fs::copy_file(path, bench.folder.path / name);
        // The icon is placed from the bench's own folder, which is why the file was copied there
        // first. A square of 48 gives two pixels to each unit of the 24-unit drawing.
        decl::Icon props;
        props.resource = name;
        props.colour = 0xffff0000;
        uiTest::PlacedNative<decl::Icon> icon(bench, props, {0, 0, 48, 48});
        const juce::Image snapshot = testSupport::snapshotOf(icon.parent);
        // Guards the loop below, which a blank snapshot would pass without checking a pixel.
        EXPECT_FALSE(testSupport::inkBounds(snapshot, juce::Colours::transparentBlack).isEmpty());
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                if (const juce::Colour c = snapshot.getPixelAt(x, y); c.getAlpha() >= 128)
                {
                    // A part that kept its own black would show a red of 0 here. The margins of 15
                    // and 16 leave room for rounding in half-transparent pixels.
                    ASSERT_TRUE(c.getRed() >= 240 && c.getGreen() <= 16 && c.getBlue() <= 16)
                        << x << ", " << y;
                }
    }
}

} // namespace

} // namespace resourceImagesTest

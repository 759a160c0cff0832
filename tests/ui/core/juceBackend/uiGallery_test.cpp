// Every native and composite primitive of the framework on the editor's
// logical area, drawn with the project's own resources: a snapshot kept in
// the build folder for review, colours at chosen points of each drawing,
// ink boxes of each text, and a committed reference image compared outside
// the text. And the meter path: the editor's readings reach their displays
// without any render, reconciliation or allocation.

#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/formComposites.h"
#include "ui/core/component/knobMeterTuner.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/popupDialog.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/core/component/treeView.h"
#include "ui/core/juceBackend/knobMeterTuner.h"
#include "ui/core/juceBackend/pointerInput.h"
#include "ui/core/resources/uiResourceManager.h"

#include "support/allocationCounting.h"
#include "support/pixelChecks.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace uiGalleryTest
{
namespace
{
namespace decl = ui::declarative;
namespace app = ui::appComponents;
namespace backend = ui::juceBackend;
using Rect = juce::Rectangle<int>;

const std::string resourcesFolder = std::string(GRAVELUME_BINARY_DIR) + "/Resources";
// Written into the build folder on each run of the drawing test, whereas the reference below lives
// in the source tree and is replaced only on request.
const std::string snapshotPath = std::string(GRAVELUME_BINARY_DIR) + "/ui-gallery.png";
const std::string referencePath =
    std::string(GRAVELUME_SOURCE_DIR) + "/tests/ui/core/juceBackend/uiGalleryReference.png";

// The colour behind all the elements. The ink checks count what differs from it, so an element
// drawn in this colour would go unnoticed.
constexpr std::uint32_t backdrop = 0xff181818;

// Where each element sits, so that the checks below name the same places.
namespace at
{
const Rect knob{20, 20, 128, 128};
const Rect meter{180, 20, 200, 12};
const Rect clipMeter{400, 20, 12, 100};
const Rect tunerNote{430, 20, 80, 40};
const Rect tunerNeedle{520, 20, 204, 20};
const Rect progress{180, 150, 300, 20};
const Rect buttons[4] = {{20, 200, 140, 32}, {170, 200, 140, 32}, {320, 200, 140, 32}, {470, 200, 140, 32}};
const Rect textButton{620, 200, 120, 32};
const Rect verticalTextButton{760, 190, 120, 60};
const Rect nineSlice{20, 260, 300, 120};
const Rect whiteIcon{340, 260, 24, 24};
const Rect redIcon{370, 260, 24, 24};
const Rect labels[3] = {{420, 260, 200, 20}, {420, 285, 200, 20}, {420, 310, 200, 24}};
const Rect multiLine{640, 260, 200, 60};
const Rect rectangle{20, 400, 100, 60};
const Rect horizontalLine{140, 400, 100, 10};
const Rect verticalLine{260, 400, 10, 60};
const Rect arc{290, 400, 60, 60};
const Rect spinner{370, 400, 40, 40};
const Rect image{430, 400, 64, 64};
const Rect maskImage{510, 400, 64, 64};
const Rect grid{620, 400, 120, 60};
const Rect dragSource{20, 500, 200, 24};
const Rect row{240, 500, 300, 24};
const Rect form{900, 20, 440, 330};
const Rect tree{900, 380, 200, 80};
const Rect scroll{1120, 380, 200, 100};
const Rect scaleToFit{1120, 500, 100, 50};
const Rect transition{1230, 500, 100, 50};
// Inside the form: the fifth and sixth 32-pixel fields below the title bar.
const Rect comboBox{908, 220, 424, 32};
// The panel starts at x 900 and the fields have a margin of 8, which gives x 908 and a width of
// 440 - 16 = 424. Fields are 32 high and 8 apart, so they repeat every 40 pixels: the first starts
// at y 60, the fifth at 60 + 4 * 40 = 220 and the sixth at 260.
const Rect dropDown{908, 260, 424, 32};
} // namespace at

LayoutProps place(const Rect& r)
{
    return LayoutProps::at(r.getX(), r.getY(), r.getWidth(), r.getHeight());
}

decl::Label text(const char* shown, int size, std::uint32_t colour = 0xffffffff,
                 std::int32_t justification = Alignment::centredLeft)
{
    return decl::Label{.text = shown, .font = {UIString(), size, 0}, .justification = justification,
                       .colour = colour};
}

// The first part of each pair is the value an item stands for. The drop-down below selects by that
// value, so ComparableAny(2) means "Crunch".
decl::PopupItems ampItems()
{
    return decl::PopupItems({{ComparableAny(1), "Clean"}, {ComparableAny(2), "Crunch"}, {ComparableAny(3), "Lead"}});
}

// The states that drive the displays. The props share ownership of them, so a test can fire a
// reading after the render and reach the display without new props. One tuner state serves both
// the note and the needle.
struct Feeds
{
    std::shared_ptr<TriggerState<signalFlow::MeterState>> meter = TriggerState<signalFlow::MeterState>::create();
    std::shared_ptr<TriggerState<signalFlow::MeterState>> clip = TriggerState<signalFlow::MeterState>::create();
    std::shared_ptr<TriggerState<signalFlow::TunerValues>> tuner = TriggerState<signalFlow::TunerValues>::create();
};

// Describes the whole scene as one Stack of absolutely placed items. Positions come from the
// namespace above, so moving an element there moves the drawing and its checks together, but the
// committed reference image then no longer matches.
CDesc gallery(const Feeds& feeds)
{
    std::vector<CDesc> items;
    const auto add = [&](auto props, const Rect& r)
    {
        // Replaces whatever layout the props came with, so a margin or size set before the call is
        // lost. Elements that need their own layout are wrapped or appended to the items directly.
        props.layout = place(r);
        items.emplace_back(std::move(props));
    };

    // A knob as the parameter panels compose one.
    decl::Stack knob{.children = {decl::KnobController{.value = 0.5},
                                  decl::FilmStrip{.resource = "images/GenericDialFilm.png", .rows = 127,
                                                  .scale = 0.5, .value = 0.5},
                                  decl::FilmStrip{.resource = "images/GenericUnipolarCoronaFilm.png", .rows = 127,
                                                  .scale = 0.5, .tint = 0xff40c0ff, .value = 0.5},
                                  decl::Image{.resource = "images/GenericCoronaBackground.png", .scale = 0.5}}};
    // The layers share one area, and the dial and its ring take the same value of 0.5 as the
    // controller, so the picture agrees with the state it stands for.
    add(knob, at::knob);
    add(decl::Meter{.colour = 0xff00c000, .clipColour = 0xffff2020, .background = 0xff303030,
                    .orientation = decl::MeterOrientation::fromLeft, .minDb = -60.0f, .maxDb = 0.0f,
                    .trigger = feeds.meter},
        at::meter);
    add(decl::Meter{.colour = 0xff00c000, .clipColour = 0xffff2020, .background = 0xff303030,
                    .orientation = decl::MeterOrientation::fromBottom, .minDb = -60.0f, .maxDb = 0.0f,
                    .trigger = feeds.clip},
        at::clipMeter);
    add(decl::TunerNoteIndicator{.colour = 0xffffffff, .font = {UIString(), 20, 0}, .trigger = feeds.tuner},
        at::tunerNote);
    add(decl::TunerOffsetIndicator{.colour = 0xffff8040, .trigger = feeds.tuner}, at::tunerNeedle);
    add(decl::ProgressBar{.progress = 0.5f}, at::progress);

    add(decl::Button{.text = "Normal"}, at::buttons[0]);
    // The scene looks for this key in the input areas' paths to find the button it has to press,
    // so the two must be changed together.
    add(decl::Button{.key = "pressed", .icon = UIString("icons/chevron-down.svg"), .text = "Pressed"},
        at::buttons[1]);
    add(decl::Button{.text = "Highlighted", .highlighted = true}, at::buttons[2]);
    add(decl::Button{.text = "Disabled", .enabled = false}, at::buttons[3]);
    add(app::TextButton{.text = "Text button", .font = {UIString(), 14, 0}, .colour = 0xffcccccc},
        at::textButton);
    add(app::VerticalTextButton{.icon = UIString("icons/chevron-down.svg"), .text = "Vertical",
                                .font = {UIString(), 14, 0}, .colour = 0xffcccccc},
        at::verticalTextButton);

    add(decl::NineSliceImage{.resource = "images/GenericCoronaBackground.png", .left = 40, .right = 40, .top = 40,
                             .bottom = 40, .tint = 0xffa0a060},
        at::nineSlice);
    add(decl::Icon{.resource = "icons/chevron-down.svg", .colour = 0xffffffff}, at::whiteIcon);
    // The same resource as the white icon, in another colour. The check that no white is left here
    // would catch one icon's colour leaking into the other.
    add(decl::Icon{.resource = "icons/chevron-down.svg", .colour = 0xffff0000}, at::redIcon);
    add(text("Eleven points of text", 11), at::labels[0]);
    add(text("Fourteen points of text", 14), at::labels[1]);
    add(text("Sixteen points of text", 16), at::labels[2]);
    add(decl::MultiLineLabel{.text = "Two lines\nof text", .font = {UIString(), 14, 0},
                             .justification = Alignment::topLeft, .colour = 0xffcccccc},
        at::multiLine);

    add(decl::Rectangle{.cornerRadius = 6.0f, .fill = 0xff2060a0, .border = 0xffffffff, .borderWidth = 2.0f},
        at::rectangle);
    add(decl::HorizontalLine{.thickness = 2.0f, .colour = 0xffe0e020}, at::horizontalLine);
    add(decl::VerticalLine{.thickness = 2.0f, .colour = 0xffe0e020}, at::verticalLine);
    add(decl::Arc{.thickness = 3.0f, .colour = 0xffff8000}, at::arc);
    add(decl::Spinner{}, at::spinner);
    add(decl::Image{.resource = "images/GenericCoronaBackground.png"}, at::image);
    add(decl::MaskImage{.resource = "images/GenericCoronaBackground.png", .colour = 0xff80ff80}, at::maskImage);

    decl::Grid grid{.spacing = 4, .columns = 2};
    // Two columns of 58 with a gap of 4 make 120, and two rows of 28 with the same gap make 60,
    // which fills the grid's area exactly. The cells run row by row: the first colour lands at the
    // top left, the fourth at the bottom right.
    for (const std::uint32_t fill : {0xffc03030u, 0xff30c030u, 0xff3030c0u, 0xffc0c030u})
        grid.children.push_back(decl::Rectangle{.layout = {.width = std::int32_t(58), .height = std::int32_t(28)},
                                                .fill = fill});
    add(grid, at::grid);

    // The invisible ones: a drag source, an input area, a visibility trigger,
    // a window drag handle, a popup and a dialog without content.
    add(decl::DragSource{.child = text("Drag source", 14, 0xffcccccc), .trigger =
                                                                           TriggerState<decl::DragData>::create()},
        at::dragSource);
    decl::HBox rowBox{.spacing = 6, .children = {text("Clickable row", 14, 0xffcccccc), decl::Spacer{},
                                                 decl::Empty{}}};
    // The helper's result serves as the children of a Stack, which gives the row and its input
    // area one shared layout that can be placed.
    add(decl::Stack{.children = decl::hboxWithInputArea(rowBox, decl::InputArea{.tooltip = "row"})}, at::row);
    // These four skip the placing step because they have nothing to show: the drag handle is
    // confined to a single pixel in the corner, and the popup's trigger is never fired.
    items.emplace_back(decl::VisibilityTrigger{});
    items.emplace_back(decl::WindowDragHandle{.layout = LayoutProps::at(0, 0, 1, 1)});
    items.emplace_back(decl::Popup{.items = ampItems(), .trigger = TriggerState<>::create()});
    items.emplace_back(decl::Dialog{.title = "Never shown"});

    decl::VBox fields{.spacing = 8};
    // Each control sits in a Stack of fixed height, so the rows are evenly spaced whatever size
    // the control would ask for. The order of the calls below decides which row a control gets;
    // the checks expect the combo box fifth and the drop-down sixth.
    const auto field = [&](CDesc description)
    {
        fields.children.push_back(decl::Stack{.layout = {.height = std::int32_t(32)}, .children = {description}});
    };
    field(decl::InputField{.text = "Amp name", .editable = true});
    field(decl::InputField{.text = "Read only", .editable = false});
    field(decl::PasswordField{.text = "secret", .editable = false});
    field(decl::PasswordField{.text = "secret", .editable = true});
    field(decl::ComboBox{.justification = Alignment::centredLeft, .text = "Clean", .items = ampItems()});
    field(decl::DropDown{.font = {UIString(), 14, 0}, .selected = ComparableAny(2), .items = ampItems()});
    // Has to be set before the next line, which copies the box into the panel as its content.
    fields.layout.margin = 8;
    add(app::PanelWithHeader{.title = "A form", .content = fields}, at::form);

    decl::TreeView tree;
    for (const char* name : {"Presets", "    Clean", "    Lead"})
    {
        decl::Label rowLabel = text(name, 14, 0xffcccccc);
        // The key is the row's own text, spaces included, so the names in the list must differ
        // from each other.
        rowLabel.key = std::string(name);
        rowLabel.layout.height = std::int32_t(20);
        tree.rows.push_back(rowLabel);
    }
    add(tree, at::tree);

    decl::VBox scrolled;
    // Eight lines of 20 make 160 pixels of content in a view 100 high, so the content really
    // overflows.
    for (int i = 0; i < 8; ++i)
    {
        decl::Label line = text("Scrolled line", 14, 0xffcccccc);
        line.layout.height = std::int32_t(20);
        scrolled.children.push_back(line);
    }
    add(decl::ScrollView{.child = scrolled}, at::scroll);
    // The child is laid out at 200 x 100 and the area is 100 x 50, so it has to be drawn at half
    // size to fit.
    add(decl::ScaleToFit{.child = decl::Rectangle{.layout = LayoutProps::at(0, 0, 200, 100), .fill = 0xff8040c0}},
        at::scaleToFit);
    add(decl::TransitionPanel{.child = decl::Rectangle{.fill = 0xff40c080}}, at::transition);

    // The first child of a Stack is in front, so the backdrop must come last; anywhere earlier it
    // would cover the elements after it.
    items.emplace_back(decl::Rectangle{.fill = backdrop});
    return decl::Stack{.children = std::move(items)};
}

// The areas that hold text: masked in the comparison with the reference,
// where font rendering may differ by more than a step.
std::vector<Rect> textAreas()
{
    // An element with text that is added to the gallery belongs in this list too, or its glyphs
    // take part in the strict pixel comparison.
    std::vector<Rect> areas = {at::tunerNote,  at::textButton, at::verticalTextButton, at::multiLine,
                               at::dragSource, at::row,        at::form,               at::tree,
                               at::scroll};
    for (const Rect& r : at::buttons)
        areas.push_back(r);
    for (const Rect& r : at::labels)
        areas.push_back(r);
    return areas;
}

// Each channel may differ by up to the tolerance, that value included, and alpha is ignored. The
// right and bottom edges of the area are exclusive.
int countNear(const juce::Image& image, const Rect& area, juce::Colour colour, int tolerance = 24)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (std::abs(c.getRed() - colour.getRed()) <= tolerance &&
                std::abs(c.getGreen() - colour.getGreen()) <= tolerance &&
                std::abs(c.getBlue() - colour.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

// The bounding box of the pixels within `tolerance` of `colour` in every
// channel; empty when there are none.
Rect boundsNear(const juce::Image& image, const Rect& area, juce::Colour colour, int tolerance)
{
    Rect found;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (std::abs(c.getRed() - colour.getRed()) <= tolerance &&
                std::abs(c.getGreen() - colour.getGreen()) <= tolerance &&
                std::abs(c.getBlue() - colour.getBlue()) <= tolerance)
                found = found.isEmpty() ? Rect(x, y, 1, 1) : found.getUnion(Rect(x, y, 1, 1));
        }
    // The box is in the coordinates of the whole image, so it can be compared with a field's
    // rectangle without translating it.
    return found;
}

// The ink of the first two bands of rows that hold ink, in absolute
// coordinates: for a stacked icon and caption, the icon's and the caption's.
std::pair<Rect, Rect> twoInkBands(const juce::Image& image, const Rect& area, juce::Colour background)
{
    // Scans downwards and joins neighbouring rows with ink into one band; a row without ink closes
    // the band. An icon with an empty row in its middle would therefore count as two bands.
    std::vector<Rect> bands;
    Rect band;
    for (int y = area.getY(); y < area.getBottom() && bands.size() < 2; ++y)
    {
        // A strip one pixel high is examined on its own, so its box is relative to the strip and
        // has to be moved back by the area's x and the current y.
        const Rect row = testSupport::inkBounds(image.getClippedImage({area.getX(), y, area.getWidth(), 1}),
                                                background, 40);
        if (!row.isEmpty())
        {
            const Rect absolute = row.translated(area.getX(), y);
            band = band.isEmpty() ? absolute : band.getUnion(absolute);
        }
        else if (!band.isEmpty())
        {
            bands.push_back(band);
            band = {};
        }
    }
    // A band that reaches the bottom edge of the area is not followed by an empty row, so it is
    // still open here.
    if (!band.isEmpty() && bands.size() < 2)
        bands.push_back(band);
    // Pads the list with empty rectangles when fewer than two bands were found. The caller can
    // then tell a missing caption by isEmpty, and the two reads below stay in range.
    bands.resize(2);
    return {bands[0], bands[1]};
}

// Renders the gallery, feeds its displays, presses one button and takes the picture, all in the
// constructor. The tests afterwards only read the image, and each test builds a scene of its own.
struct GalleryScene
{
    GalleryScene()
    {
        // Set before the render, because text is measured with the default font while the natives
        // are being built.
        resources.defaultFont = UIResourceManager::DefaultFontSpec{"fonts/SourceSans3-Regular.ttf", 1.4f};
        host.render(gallery(feeds));
        // Fired after the render, when the displays exist. The range is -60 to 0 dB, so -30 fills
        // (-30 + 60) / 60 = 0.5 of the meter.
        feeds.meter->fire({-30.0f, false});
        // Here (-6 + 60) / 60 = 0.9 of the height is filled, and the flag makes the meter use its
        // clip colour.
        feeds.clip->fire({-6.0f, true});
        feeds.tuner->fire({true, true, 6, 0.0f});
        // The pressed button: a press, applied as the editor applies it.
        auto* pressed = testSupport::findNative<backend::InputArea>(
            host.rootJuce(),
            [](backend::InputArea& a)
            {
                const auto& path = a.getContext().path;
                // The path may hold the key as a const char*. Comparing two such pointers compares
                // addresses, which equal literals in different places need not share, so the
                // second test compares the characters.
                return std::find(path.begin(), path.end(), ComponentKey("pressed")) != path.end() ||
                       std::any_of(path.begin(), path.end(), [](const ComponentKey& k)
                                   { return std::holds_alternative<const char*>(k) &&
                                            std::string(std::get<const char*>(k)) == "pressed"; });
            });
        // A fatal assertion returns from its function and cannot be used in a constructor, so the
        // failure is recorded here and the null check below guards the use.
        EXPECT_NE(pressed, nullptr);
        if (pressed != nullptr)
        {
            // A single left press inside the area with no release after it, so the button is still
            // held down when the picture is taken.
            pressed->mouseDown(juce::MouseEvent(
                juce::Desktop::getInstance().getMainMouseSource(), {5.0f, 5.0f},
                juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, pressed, pressed,
                juce::Time::getCurrentTime(), {5.0f, 5.0f}, juce::Time::getCurrentTime(), 1, false));
            // The press only posts its effect. Without running it here, the snapshot would show
            // the button in its normal state.
            EXPECT_TRUE(host.runPosted());
        }
        shown = testSupport::snapshotOf(host.rootJuce());
    }

    // Declared first so that JUCE is running before the other members are built and is shut down
    // after they are gone.
    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    UIResourceManager_FS resources{resourcesFolder};
    // The comma expression fills the registry before the host receives it. The registry and the
    // resources are declared above because the host is built from both.
    testSupport::UITestHost host{(registerNativeComponents(registry), registry), &resources};
    Feeds feeds;
    juce::Image shown;
};

TEST(UIGallery, EveryPrimitiveDrawsWhereAndAsItShould)
{
    // Checked before the scene is built, so that a missing folder is reported by its path and not
    // as a long row of wrong colours.
    ASSERT_TRUE(std::filesystem::is_directory(resourcesFolder)) << resourcesFolder;
    GalleryScene scene;
    const juce::Image& shown = scene.shown;
    ASSERT_EQ(shown.getBounds(), Rect(0, 0, 1372, 852));
    {
        // Saved before any colour is checked, so the picture is there to look at when a check
        // below fails.
        const juce::File file(snapshotPath);
        // A JUCE output stream appends to an existing file, so an old picture has to be removed
        // first.
        file.deleteFile();
        auto stream = file.createOutputStream();
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(shown, *stream));
    }

    const auto pixel = [&](int x, int y) { return shown.getPixelAt(x, y); };
    const auto colour = [](std::uint32_t argb) { return juce::Colour(argb); };

    // Knob: the ring lit from its start to the top at 0.5, dark on the right.
    const Rect knob = at::knob;
    EXPECT_GT(countNear(shown, knob.withWidth(64), colour(0xff40c0ff), 6), 20);
    // This is the lower right corner, x and y 92 to 148. The ring reaches it only at values above
    // the middle, so at 0.5 no pixel there may have the lit colour.
    EXPECT_EQ(countNear(shown, knob.withTrimmedLeft(72).withTrimmedTop(72), colour(0xff40c0ff), 6), 0);
    EXPECT_NE(pixel(knob.getCentreX(), knob.getCentreY()), colour(backdrop)) << "the dial face";

    // Meters: half of 200 pixels at -30 dB; the clip meter red, 90 % high.
    EXPECT_EQ(pixel(at::meter.getX() + 50, at::meter.getCentreY()), colour(0xff00c000));
    EXPECT_EQ(pixel(at::meter.getX() + 150, at::meter.getCentreY()), colour(0xff303030));
    // The lowest 90 of the 100 rows are filled, so a point 45 above the bottom is red, while 5
    // below the top still shows the background.
    EXPECT_EQ(pixel(at::clipMeter.getCentreX(), at::clipMeter.getBottom() - 45), colour(0xffff2020));
    EXPECT_EQ(pixel(at::clipMeter.getCentreX(), at::clipMeter.getY() + 5), colour(0xff303030));

    // Tuner: the needle centred at 0 cents, its top row in the needle's colour.
    EXPECT_EQ(pixel(at::tunerNeedle.getX() + 100, at::tunerNeedle.getY()), colour(0xffff8040));
    // A needle four pixels wide, centred in 204, starts at (204 - 4) / 2 = 100 and ends at column
    // 103. Column 99 must therefore still show the backdrop.
    EXPECT_EQ(pixel(at::tunerNeedle.getX() + 103, at::tunerNeedle.getY()), colour(0xffff8040));
    EXPECT_EQ(pixel(at::tunerNeedle.getX() + 99, at::tunerNeedle.getY()), colour(backdrop));

    // Progress bar at 50 %: 148 of the 296 pixels inside the margin.
    EXPECT_EQ(pixel(at::progress.getX() + 2 + 70, at::progress.getCentreY()), colour(0xff444466));
    // The fill ends at column 148 inside the margin, so column 70 lies in it and column 220 beyond
    // it.
    EXPECT_EQ(pixel(at::progress.getX() + 2 + 220, at::progress.getCentreY()), colour(0xff222222));

    // Buttons: the fill of each state, beside the caption.
    const std::uint32_t fills[4] = {0xff333333, 0xff555555, 0xff777777, 0xff333333};
    // Four pixels from the left edge is past the border and clear of the caption. The order
    // matches the gallery: normal, pressed, highlighted, disabled.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pixel(at::buttons[i].getX() + 4, at::buttons[i].getCentreY()), colour(fills[i])) << i;
    // A disabled button has the same fill as a normal one, so its border is what tells them apart
    // here.
    EXPECT_EQ(pixel(at::buttons[3].getX() + at::buttons[3].getWidth() / 2, at::buttons[3].getY()).getRed(), 0x99)
        << "the disabled border";

    // Resources: the nine-slice tinted, the icon in both colours, the images.
    EXPECT_GT(countNear(shown, at::nineSlice, colour(0xffa0a060), 4), 100);
    EXPECT_GT(countNear(shown, at::whiteIcon, colour(0xffffffff), 4), 10);
    EXPECT_GT(countNear(shown, at::redIcon, colour(0xffff0000), 4), 10);
    EXPECT_EQ(countNear(shown, at::redIcon, colour(0xffffffff), 4), 0);
    EXPECT_GT(countNear(shown, at::maskImage, colour(0xff80ff80), 4), 100);
    EXPECT_FALSE(testSupport::inkBounds(shown.getClippedImage(at::image), colour(backdrop)).isEmpty());

    // Shapes.
    EXPECT_EQ(pixel(at::rectangle.getCentreX(), at::rectangle.getCentreY()), colour(0xff2060a0));
    // One pixel in from the edge lies within the border of width 2, while the centre checked above
    // shows the fill.
    EXPECT_EQ(pixel(at::rectangle.getX() + 1, at::rectangle.getCentreY()), colour(0xffffffff));
    EXPECT_EQ(pixel(at::horizontalLine.getCentreX(), at::horizontalLine.getCentreY()), colour(0xffe0e020));
    EXPECT_EQ(pixel(at::verticalLine.getCentreX(), at::verticalLine.getCentreY()), colour(0xffe0e020));
    EXPECT_GT(countNear(shown, at::arc.expanded(6), colour(0xffff8000), 4), 100);
    // The arc is a stroke and not a filled disc, so its centre stays empty.
    EXPECT_EQ(pixel(at::arc.getCentreX(), at::arc.getCentreY()), colour(backdrop));
    EXPECT_FALSE(testSupport::inkBounds(shown.getClippedImage(at::spinner), colour(backdrop)).isEmpty());
    EXPECT_EQ(pixel(at::grid.getX() + 10, at::grid.getY() + 10), colour(0xffc03030));
    // Together with the first cell's colour this shows that the children fill the grid row by row.
    EXPECT_EQ(pixel(at::grid.getRight() - 10, at::grid.getBottom() - 10), colour(0xffc0c030));
    EXPECT_EQ(pixel(at::scaleToFit.getCentreX(), at::scaleToFit.getCentreY()), colour(0xff8040c0));
    EXPECT_EQ(pixel(at::transition.getCentreX(), at::transition.getCentreY()), colour(0xff40c080));

    // The panel: its title bar and body.
    EXPECT_EQ(pixel(at::form.getX() + 3, at::form.getY() + 5), colour(0xff292929));
    EXPECT_EQ(pixel(at::form.getX() + 3, at::form.getBottom() - 5), colour(0xff222222));

    // The chevrons of the combo box and the drop-down draw inside their
    // field: clear of its border, which keeps its colour all along the
    // straight part of its right side.
    for (const Rect& field : {at::comboBox, at::dropDown})
    {
        SCOPED_TRACE(field.toString());
        // Confirms that the rectangle still sits on a field. If the form's layout moves, the test
        // stops here and not at a puzzling chevron result.
        ASSERT_EQ(pixel(field.getCentreX(), field.getY()), colour(0xffcccccc)) << "the field's top border";
        // Looks in the last 48 columns only, x 1284 to 1332, so that the field's text at the left
        // is not taken for the chevron.
        const Rect chevron =
            boundsNear(shown, field.withTrimmedLeft(field.getWidth() - 48), colour(0xffffffff), 24);
        EXPECT_FALSE(chevron.isEmpty());
        EXPECT_TRUE(field.reduced(3).contains(chevron)) << chevron.toString();
        // Eight rows are left out at each end because the border curves there. For the combo box
        // this covers y 228 to 243.
        for (int y = field.getY() + 8; y < field.getBottom() - 8; ++y)
        {
            const juce::Colour border = pixel(field.getRight() - 1, y);
            // White drawn over the border would differ by 0xff - 0xcc = 51, far beyond the 8
            // allowed for blending.
            EXPECT_LE(std::abs(border.getRed() - 0xcc), 8) << "y " << y;
        }
    }

    // The vertical button: its caption centred under its icon.
    {
        // The icon stands above the caption, so the first band is the icon and the second the
        // caption. A caption drawn into the icon would merge the bands and leave the second one
        // empty.
        const auto [icon, caption] = twoInkBands(shown, at::verticalTextButton, colour(backdrop));
        ASSERT_FALSE(icon.isEmpty());
        ASSERT_FALSE(caption.isEmpty());
        EXPECT_LT(icon.getBottom(), caption.getY());
        EXPECT_NEAR(icon.getCentreX(), caption.getCentreX(), 2)
            << icon.toString() << " " << caption.toString();
    }

    // Every text inks inside its own area.
    struct Text
    {
        const char* what;
        Rect area;
    };
    std::vector<Text> texts = {{"tuner note", at::tunerNote},     {"text button", at::textButton},
                               {"vertical button", at::verticalTextButton},
                               {"multi-line", at::multiLine},     {"drag source", at::dragSource},
                               {"row", at::row},                  {"tree", at::tree},
                               {"scroll view", at::scroll}};
    // Reduced by 6 so that the button's border is not taken for text.
    for (int i = 0; i < 4; ++i)
        texts.push_back({"button", at::buttons[i].reduced(6)});
    for (int i = 0; i < 3; ++i)
        texts.push_back({"label", at::labels[i]});
    for (const Text& t : texts)
    {
        SCOPED_TRACE(t.what);
        const Rect ink = testSupport::inkBounds(shown.getClippedImage(t.area.reduced(1)), colour(backdrop), 40);
        EXPECT_FALSE(ink.isEmpty());
    }
    // Larger text inks taller.
    const auto inkHeight = [&](const Rect& area)
    { return testSupport::inkBounds(shown.getClippedImage(area), colour(backdrop), 40).getHeight(); };
    // Each label has a capital and a "p", so the ink runs from the top of a capital to a descender
    // in all three and the heights compare fairly. The scaled sizes are 15.4, 19.6 and 22.4.
    EXPECT_LT(inkHeight(at::labels[0]), inkHeight(at::labels[1]));
    EXPECT_LT(inkHeight(at::labels[1]), inkHeight(at::labels[2]));
}

TEST(UIGallery, TheSnapshotMatchesTheReferenceOutsideTheText)
{
    GalleryScene scene;
    // With the variable set, whatever its value, the current picture becomes the new reference.
    // The comparison below still runs, now against the file just written.
    if (std::getenv("GRAVELUME_UPDATE_GALLERY_REFERENCE") != nullptr)
    {
        const juce::File file(referencePath);
        file.deleteFile();
        auto stream = file.createOutputStream();
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(scene.shown, *stream));
    }
    // A missing or unreadable file gives an invalid image, which the assertion below reports with
    // its path. The conversion gives the reference an alpha channel, which is compared as well.
    const juce::Image reference =
        juce::ImageFileFormat::loadFrom(juce::File(referencePath)).convertedToFormat(juce::Image::ARGB);
    ASSERT_TRUE(reference.isValid()) << referencePath;
    ASSERT_EQ(reference.getBounds(), scene.shown.getBounds());

    juce::RectangleList<int> masked;
    for (const Rect& r : textAreas())
        masked.add(r);
    long compared = 0, close = 0;
    for (int y = 0; y < reference.getHeight(); ++y)
        for (int x = 0; x < reference.getWidth(); ++x)
        {
            if (masked.containsPoint({x, y}))
                continue;
            const juce::Colour a = reference.getPixelAt(x, y), b = scene.shown.getPixelAt(x, y);
            // The worst channel decides, so a large error in one colour cannot be averaged away by
            // the other three.
            const int worst = std::max({std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                                        std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha())});
            ++compared;
            close += worst <= 2;
        }
    // The image has 1372 * 852 = 1168944 pixels and the masks cover 250160, which leaves 918784.
    // The floor keeps a growing list of masks from hollowing out the comparison.
    ASSERT_GT(compared, 800000);
    // One pixel in a thousand may differ, here up to 918. That leaves room for slightly different
    // edges but not for an element that is missing or has moved.
    EXPECT_GE(double(close) / double(compared), 0.999) << (compared - close) << " pixels differ by more than 2";
}

// ---------------------------------------------------------------------------
// The meter path

int& meterBoardRenders()
{
    static int renders = 0;
    return renders;
}

// The editor's 68 meters and the tuner's two displays, each fed by a state.
struct MeterBoard
{
    ComponentKey key;
    LayoutProps layout;
    std::vector<std::shared_ptr<TriggerState<signalFlow::MeterState>>> meters;
    std::shared_ptr<TriggerState<signalFlow::TunerValues>> tuner;

    CDesc render(RenderContext<void>&) const
    {
        ++meterBoardRenders();
        // 68 meters in 17 columns make four full rows; the two tuner displays follow in a fifth.
        decl::Grid grid{.spacing = 2, .columns = 17};
        for (const auto& state : meters)
            grid.children.push_back(decl::Meter{.colour = 0xff00c000, .background = 0xff303030,
                                                .minDb = -60.0f, .maxDb = 0.0f, .trigger = state});
        grid.children.push_back(decl::TunerNoteIndicator{.trigger = tuner});
        grid.children.push_back(decl::TunerOffsetIndicator{.trigger = tuner});
        return grid;
    }
    // Compares the states by pointer, not by the readings inside them, so a new reading does not
    // make the props differ.
    friend bool operator==(const MeterBoard&, const MeterBoard&) = default;
};

// Mounts the board once and then fires readings into the shared states. The displays must ask for
// a repaint themselves, with the render function, the reconciler and the heap all left alone.
TEST(UIGallery, AMeterTickRendersNothingReconcilesNothingAndAllocatesNothing)
{
    // Without the counting hooks the counter would see no allocations, and the central check below
    // would pass without proving anything.
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    testSupport::CountedUI ui;
    constexpr int meterCount = 68; // the signal flow's meters
    MeterBoard board;
    for (int i = 0; i < meterCount; ++i)
        board.meters.push_back(TriggerState<signalFlow::MeterState>::create());
    board.tuner = TriggerState<signalFlow::TunerValues>::create();
    ui.host.render(board);

    std::vector<backend::CountedRepaints*> listening;
    // The predicate answers false for each native, so the search never stops early and visits the
    // whole tree, gathering the displays on its way.
    testSupport::findNative<NativeComponent>(ui.host.rootJuce(),
                                             [&](NativeComponent& native)
                                             {
                                                 if (auto* counted = dynamic_cast<backend::CountedRepaints*>(&native))
                                                     listening.push_back(counted);
                                                 return false;
                                             });
    // 68 meters and two tuner displays make 70. A display that was not found here would escape the
    // repaint check.
    ASSERT_EQ(listening.size(), std::size_t(meterCount + 2));
    std::vector<std::uint64_t> before;
    for (auto* native : listening)
        before.push_back(native->getRepaintRequests());

    // Prepared ahead of the tick so that filling the vector is not counted. The levels rise from
    // -60 to 7 dB, past the top of the range, and each seventh meter clips.
    std::vector<signalFlow::MeterState> readings(meterCount);
    for (int i = 0; i < meterCount; ++i)
        readings[std::size_t(i)] = {-60.0f + float(i), i % 7 == 0};
    const signalFlow::TunerValues tuning{true, true, 4, -12.5f};
    // One tick fires 69 states: each meter's own and the single tuner state that two displays
    // share.
    const auto tick = [&]
    {
        for (int i = 0; i < meterCount; ++i)
            board.meters[std::size_t(i)]->fire(readings[std::size_t(i)]);
        board.tuner->fire(tuning);
    };

    const int rendersBefore = meterBoardRenders();
    // Drops the events of the first render, so that whatever is found later was caused by the
    // tick.
    ui.counting.clear();
    std::size_t allocations = 0;
    {
        // Nothing but the tick runs between creating the counter and reading it. The expectations
        // stay outside the block because they may allocate memory themselves.
        testSupport::AllocationCounter counter;
        tick();
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(meterBoardRenders(), rendersBefore);
    EXPECT_EQ(ui.counting.events().size(), 0u);
    // Exactly one more request each: none would mean a display missed its reading, two that it did
    // the work twice. Both tuner displays count one from the same fire.
    for (std::size_t i = 0; i < listening.size(); ++i)
        EXPECT_EQ(listening[i]->getRepaintRequests(), before[i] + 1) << i;

    // A measurement only: the time is printed and not checked, so a slow machine cannot fail the
    // test.
    constexpr int ticks = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i)
        tick();
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / ticks;
    // The renders cover the timed ticks as well as the first one, while the allocations are those
    // of the single counted tick.
    std::cout << "FIGURE ui-meter-tick: states=" << meterCount + 1 << " renders=" << meterBoardRenders() - rendersBefore
              << " allocations=" << allocations << " us-per-tick=" << us << std::endl;
}

} // namespace

} // namespace uiGalleryTest

/*
 * Checks buttons, panels and progress bars at three levels. Colour arithmetic is compared with
 * exact ARGB values, render functions are called without a host and compared with trees built by
 * hand, and live components are given mouse events or sampled by pixel. Tree comparison includes
 * the actions, so the expected ones are built from the same state type, path and click counter as
 * the real ones. In the live tests a press changes the picture only after the host has run its
 * posted work, so the order of event, runPosted and check matters.
 */
#include "ui/core/component/buttonsAndPanels.h"

#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/pointerInput.h"

#include "support/pixelChecks.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace buttonsAndPanelsTest
{
namespace
{
namespace decl = ui::declarative;
namespace app = ui::appComponents;
using testSupport::CountingRegistry;

// Colours are compared as text so that a failure prints them in hex. The result takes ten
// characters and a terminator, well within the buffer.
std::string hex(std::uint32_t colour)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", colour);
    return text;
}

TEST(Buttons, ColoursMixInSinglePrecisionAndTruncate)
{
    struct Case
    {
        std::uint32_t from, to;
        float t;
        std::uint32_t expected;
    };
    // White to black by one half gives 127.5 per channel, cut to 127, which is 0x7f. Amounts
    // outside the range extrapolate first and clamp afterwards: 128 towards 255 by 2 is 382, held
    // at 255, towards 0 it is -128, held at 0, and 128 towards 255 by -1 is 1. Alpha is mixed like
    // the other channels.
    const Case cases[] = {
        // Truncation: one step below the exact half.
        {0xffffffff, 0xff000000, 0.5f, 0xff7f7f7f},
        {0x12345678, 0xff000000, 0.0f, 0x12345678},
        {0x12345678, 0x00000000, 0.0f, 0x12345678},
        {0x00000000, 0xffffffff, 1.0f, 0xffffffff},
        // Amounts outside 0..1 clamp each channel.
        {0xff808080, 0xffffffff, 2.0f, 0xffffffff},
        {0xff808080, 0xff000000, 2.0f, 0xff000000},
        {0xff808080, 0xffffffff, -1.0f, 0xff010101},
        // A NaN amount gives 0, never an undefined conversion.
        {0xffffffff, 0xff000000, std::numeric_limits<float>::quiet_NaN(), 0x00000000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(hex(c.from) + " to " + hex(c.to) + " by " + std::to_string(c.t));
        EXPECT_EQ(hex(decl::interpolateColour(c.from, c.to, c.t)), hex(c.expected));
    }
    // White cannot get lighter, and the alpha of 0x80 must survive the mix.
    EXPECT_EQ(hex(decl::lightenColour(0x80ffffff, 0.3f)), hex(0x80ffffff));
    // Each channel goes from 204 towards 255 by 0.3, which is 219.3, cut to 219 or 0xdb.
    EXPECT_EQ(hex(decl::lightenColour(0xffcccccc, 0.3f)), hex(0xffdbdbdb));
}

TEST(Buttons, ATextButtonShadesItsColourByState)
{
    struct Case
    {
        bool enabled, pressed, highlighted;
        std::uint32_t expected;
    };
    // The effects add up to one amount before a single mix. Pressed and highlighted together fit
    // 0.6 towards white, 204 + 51 * 0.6 = 234.6, cut to 0xea, whereas two mixes of 0.3 in a row
    // would end at 0xe5. Disabled halves 204 to 102, or 0x66, and a highlight lifts that to 204 *
    // 0.8 = 163.2, or 0xa3.
    const Case cases[] = {
        {true, false, false, 0xffcccccc}, {true, true, false, 0xffdbdbdb}, {true, false, true, 0xffdbdbdb},
        {true, true, true, 0xffeaeaea},   {false, false, false, 0xff666666}, {false, false, true, 0xffa3a3a3},
        // Disabled draws ignore the press.
        {false, true, false, 0xff666666},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.pressed) + std::to_string(c.highlighted));
        EXPECT_EQ(hex(app::textButtonColour(0xffcccccc, c.enabled, c.pressed, c.highlighted)), hex(c.expected));
    }
}

// ---------------------------------------------------------------------------
// Exact trees, built here from the layout the buttons are documented to have.

const std::vector<ComponentKey> buttonPath{ComponentKey(std::string("button"))};

// Runs a component's render without a host, on a state and context it owns. The real tree and the
// expected input area both get their mutation actions from these same two members, so the path and
// state type inside them match and the trees can be equal.
template <typename State> struct Rendering
{
    explicit Rendering(bool pressed) { state.pressed = pressed; }
    CDesc operator()(const auto& props)
    {
        RenderContext<State> render{state, context};
        return props.render(render);
    }
    decl::InputArea expectedArea(bool enabled, const Action<>& onClick, UIString tooltip = {})
    {
        decl::InputArea area;
        area.tooltip = tooltip;
        // A disabled button keeps its tooltip but has no mouse handlers.
        if (!enabled)
            return area;
        RenderContext<State> render{state, context};
        const Action<bool> setPressed = render.mutation(&State::setPressed);
        area.onMouseDown = Action<>::bindArgs(setPressed, true);
        // The click runs before the pressed flag is cleared. When the button was rendered
        // unpressed, the default action takes the place of onClick, but the sequence itself stays,
        // and the comparison depends on that shape.
        area.onMouseUp =
            Action<>::sequence(state.pressed ? onClick : Action<>(), Action<>::bindArgs(setPressed, false));
        return area;
    }

    State state;
    // Only the path is filled in. The actions in these trees are compared and not run, so no
    // dispatch is needed.
    ComponentContext context = []
    {
        ComponentContext c;
        c.path = buttonPath;
        return c;
    }();
};

void noteClick(int* clicks)
{
    // The counter is bound by address, so two actions made with the same counter are equal and
    // those of different counters are not.
    ++*clicks;
}

TEST(Buttons, AButtonRendersExactlyItsTreeInEveryState)
{
    int clicks = 0;
    const Action<> onClick(TypeErasedFunction::bind(&noteClick, &clicks));
    for (const bool enabled : {true, false})
        for (const bool pressed : {false, true})
            for (const bool highlighted : {false, true})
                for (const bool withIcon : {false, true})
                {
                    SCOPED_TRACE(std::to_string(enabled) + std::to_string(pressed) + std::to_string(highlighted) +
                                 std::to_string(withIcon));
                    decl::Button props;
                    if (withIcon)
                        props.icon = UIString("icons/plus.svg");
                    props.text = "Save";
                    props.tooltip = "Saves it";
                    props.onClick = onClick;
                    props.enabled = enabled;
                    props.highlighted = highlighted;

                    Rendering<decl::Button::State> rendering(pressed);
                    // One colour serves both the caption and the icon, and it depends on enabled
                    // alone.
                    const std::uint32_t content = enabled ? 0xffffffff : 0xff777777;
                    decl::Label label{.text = "Save",
                                      .font = {UIString(), 14, 0},
                                      .justification = Alignment::centred,
                                      .colour = content};
                    CDesc middle;
                    // The margin of 5 goes around the whole content. With an icon it belongs to
                    // the row and the label has none; without one the label carries it.
                    if (withIcon)
                    {
                        decl::Icon icon{.resource = "icons/plus.svg", .scale = 1.0, .colour = content};
                        icon.layout.width = 16;
                        icon.layout.height = 16;
                        decl::HBox row{.spacing = 5, .children = {icon, label}};
                        row.layout.margin = 5;
                        middle = row;
                    }
                    else
                    {
                        label.layout.margin = 5;
                        middle = label;
                    }
                    // Indexed by two flags, false as 0 and true as 1: highlighted and pressed
                    // gives 0xff999999. Enabled has no part in it, so a disabled button with the
                    // pressed flag set keeps the pressed fill and differs only in border and
                    // content.
                    const std::uint32_t fills[2][2] = {{0xff333333, 0xff555555}, {0xff777777, 0xff999999}};
                    const decl::Rectangle box{.cornerRadius = 5.0f,
                                              .fill = fills[highlighted][pressed],
                                              .border = enabled ? 0xffccccccu : 0xff999999u,
                                              .borderWidth = 1.0f};
                    // Children run from front to back: the input area first, then the content, and
                    // the filled box last, because anything listed after it would be covered.
                    const CDesc expected = decl::Stack{
                        .children = {rendering.expectedArea(enabled, onClick, "Saves it"), middle, box}};
                    EXPECT_TRUE(rendering(props) == expected);
                }
}

// One check for both text buttons, which differ in the box that holds their parts and in how the
// label is aligned. The empty text also covers a button with an icon alone and one with nothing in
// its box.
template <typename Props, typename Box> void checkTextButtonTrees(std::int32_t justification)
{
    int clicks = 0;
    const Action<> onClick(TypeErasedFunction::bind(&noteClick, &clicks));
    for (const bool enabled : {true, false})
        for (const bool pressed : {false, true})
            for (const bool highlighted : {false, true})
                for (const bool withIcon : {false, true})
                    for (const char* text : {"Open", ""})
                    {
                        SCOPED_TRACE(std::to_string(enabled) + std::to_string(pressed) +
                                     std::to_string(highlighted) + std::to_string(withIcon) + text);
                        Props props;
                        if (withIcon)
                            props.icon = UIString("icons/folder.svg");
                        props.iconScale = 0.75;
                        props.spacing = 3;
                        props.text = text;
                        props.font = {UIString(), 12, 1};
                        props.colour = 0xffcccccc;
                        props.onClick = onClick;
                        props.enabled = enabled;
                        props.highlighted = highlighted;

                        Rendering<typename Props::State> rendering(pressed);
                        // Taken from the function under test elsewhere, whose values are pinned by
                        // the shading test, so this one checks only that icon and label both
                        // receive it.
                        const std::uint32_t c = app::textButtonColour(0xffcccccc, enabled, pressed, highlighted);
                        Box box{.spacing = 3};
                        if (withIcon)
                        {
                            decl::Icon icon{.resource = "icons/folder.svg", .scale = 0.75, .colour = c};
                            // The size is left to the icon itself, unlike the plain button's fixed
                            // 16 by 16.
                            icon.layout.width = LayoutSize::Intrinsic{};
                            icon.layout.height = LayoutSize::Intrinsic{};
                            box.children.push_back(icon);
                        }
                        // Empty text leaves the label out altogether, not a label with no text,
                        // which would change the number of children.
                        if (text[0] != '\0')
                            box.children.push_back(decl::Label{
                                .text = text, .font = {UIString(), 12, 1}, .justification = justification, .colour = c});
                        // No rectangle and no tooltip here: the state shows only in the colour of
                        // the content.
                        const CDesc expected =
                            decl::Stack{.children = {rendering.expectedArea(enabled, onClick), box}};
                        EXPECT_TRUE(rendering(props) == expected);
                    }
}

TEST(Buttons, TextButtonsRenderExactlyTheirTreesInEveryState)
{
    checkTextButtonTrees<app::TextButton, decl::HBox>(Alignment::centred);
    checkTextButtonTrees<app::VerticalTextButton, decl::VBox>(Alignment::centredTop);
}

TEST(Buttons, PanelsAndProgressBarsRenderExactlyTheirTrees)
{
    ComponentContext context;
    // Panels and progress bars have no state, so an empty placeholder fills the state's position
    // in the context.
    std::monostate none;
    RenderContext<void> render{none, context};

    // Unlike the text buttons, a panel keeps its heading when the title is empty, so the tree has
    // the same shape both times.
    for (const char* title : {"Amp", ""})
    {
        SCOPED_TRACE(title);
        const decl::Rectangle content{.fill = 0xff0000ff};
        const app::PanelWithHeader panel{.title = title, .content = content};
        decl::Label heading{.text = title,
                            .font = {UIString(), 16, 0},
                            .justification = Alignment::centred,
                            .colour = 0xffffffff};
        heading.layout.margin = 5;
        const decl::Stack titleBar{
            .children = {heading, decl::Rectangle{.cornerRadius = 4.0f, .fill = 0xff292929, .borderWidth = 1.0f}}};
        const CDesc expected = decl::Stack{
            .children = {decl::VBox{.spacing = 0, .children = {titleBar, content}},
                         decl::Rectangle{.cornerRadius = 4.0f, .fill = 0xff222222, .borderWidth = 1.0f}}};
        EXPECT_TRUE(panel.render(render) == expected);
    }

    const decl::ProgressBar progress{.progress = 0.25f};
    decl::Rectangle bar{.cornerRadius = 1.0f, .fill = 0xff444466, .borderWidth = 1.0f};
    // A float width is a share of the available width, here the progress value itself, while whole
    // numbers such as the margin of 2 are pixels.
    bar.layout.width = 0.25f;
    bar.layout.margin = 2;
    bar.layout.alignment = Alignment::centredLeft;
    const CDesc expected = decl::Stack{
        .children = {bar, decl::Rectangle{.cornerRadius = 4.0f, .fill = 0xff222222, .border = 0xffcccccc,
                                          .borderWidth = 1.0f}}};
    EXPECT_TRUE(progress.render(render) == expected);

    // Returned as two siblings with the box first, not nested, so the caller can place both among
    // its own children.
    const std::vector<CDesc> row =
        decl::hboxWithInputArea(decl::HBox{.spacing = 4}, decl::InputArea{.tooltip = "row"});
    ASSERT_EQ(row.size(), 2u);
    EXPECT_TRUE(row[0] == CDesc(decl::HBox{.spacing = 4}));
    EXPECT_TRUE(row[1] == CDesc(decl::InputArea{.tooltip = "row"}));
}

// ---------------------------------------------------------------------------
// Live buttons

juce::MouseEvent pressAt(juce::Component& component, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
{
    // Describes a single click without dragging at (10, 10), inside the 120 by 30 button. The same
    // event serves for press and release, since the handler it is passed to decides which it is.
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {10.0f, 10.0f}, mods, 1.0f, 0.0f,
                            0.0f, 0.0f, 0.0f, &component, &component, juce::Time::getCurrentTime(), {10.0f, 10.0f},
                            juce::Time::getCurrentTime(), 1, false);
}

// Holds a rendered button together with its click counter. The action keeps the counter's address,
// so the object has to stay where it was built while the button is in use.
struct LiveButton
{
    explicit LiveButton(bool enabled)
    {
        decl::Button button;
        // Fixed bounds put the sampled pixel (4, 15) at mid height near the left edge, clear of
        // the caption.
        button.layout = LayoutProps::at(0, 0, 120, 30);
        button.text = "Go";
        button.onClick = Action<>(TypeErasedFunction::bind(&noteClick, &clicks));
        button.enabled = enabled;
        ui.host.render(button);
    }

    ui::juceBackend::InputArea& area()
    {
        // Looked up again on each call, so no pointer is kept across a render. The predicate
        // accepts any input area, as the button has just one.
        return *testSupport::findNative<ui::juceBackend::InputArea>(ui.host.rootJuce(), [](auto&) { return true; });
    }
    // Inside the border, left of the caption.
    juce::Colour fill() { return testSupport::snapshotOf(ui.host.rootJuce()).getPixelAt(4, 15); }

    testSupport::CountedUI ui;
    int clicks = 0;
};

TEST(Buttons, APressIsAppliedBeforeTheReleaseRunsOnClickOnce)
{
    LiveButton live(true);
    EXPECT_EQ(live.fill(), juce::Colour(0xff333333));

    live.area().mouseDown(pressAt(live.area()));
    EXPECT_EQ(live.clicks, 0);
    // The result tells whether any work was waiting, so this also proves that the press asked for
    // a change. Until it runs, the button still has the handlers of its unpressed render.
    ASSERT_TRUE(live.ui.host.runPosted());
    EXPECT_EQ(live.fill(), juce::Colour(0xff555555));

    live.area().mouseUp(pressAt(live.area()));
    // The count is already 1 before the posted work runs: onClick is called within the release
    // itself, and only the new picture has to wait.
    EXPECT_EQ(live.clicks, 1);
    ASSERT_TRUE(live.ui.host.runPosted());
    EXPECT_EQ(live.fill(), juce::Colour(0xff333333));

    // A release whose press no render has seen runs no onClick.
    live.area().mouseDown(pressAt(live.area()));
    live.area().mouseUp(pressAt(live.area()));
    // Both events came before a render, so the release used the handler built for the unpressed
    // state, whose first step is the default action. The count stays at 1 from the earlier click.
    live.ui.host.runPosted();
    EXPECT_EQ(live.clicks, 1);
}

TEST(Buttons, ADisabledButtonIgnoresThePointer)
{
    LiveButton live(false);
    live.area().mouseDown(pressAt(live.area()));
    live.area().mouseUp(pressAt(live.area()));
    // Without handlers neither event changes the state, so nothing was posted.
    EXPECT_FALSE(live.ui.host.runPosted());
    EXPECT_EQ(live.clicks, 0);
    EXPECT_EQ(live.fill(), juce::Colour(0xff333333));
}

TEST(Buttons, ReRenderingWithUnchangedPropsAndStateUpdatesNoNative)
{
    LiveButton live(true);
    live.area().mouseDown(pressAt(live.area()));
    // Applies the press before the counts are cleared. Otherwise the pending state change would be
    // counted with the repeated render, which is meant to change nothing.
    live.ui.host.runPosted();
    live.ui.counting.clear();
    live.ui.host.render();
    EXPECT_EQ(live.ui.counting.count(CountingRegistry::Kind::update), 0);
    EXPECT_EQ(live.ui.counting.count(CountingRegistry::Kind::create), 0);
}

TEST(Buttons, AProgressBarFillsItsTrackInsideTheMarginAndAPanelKeepsItsTitleBar)
{
    struct Case
    {
        float progress;
        juce::Rectangle<int> bar;
    };
    // The margin of 2 on each side leaves 196 of the 200 pixels and 16 of the 20 rows, and half of
    // 196 is 98. At zero progress nothing red is drawn, which the empty rectangle stands for.
    for (const Case& c : {Case{0.0f, {}}, Case{1.0f, {2, 2, 196, 16}}, Case{0.5f, {2, 2, 98, 16}}})
    {
        SCOPED_TRACE(c.progress);
        testSupport::PlainUI ui;
        decl::ProgressBar bar{.progress = c.progress, .barColour = 0xffff0000};
        bar.layout = LayoutProps::at(0, 0, 200, 20);
        ui.host.render(bar);
        const juce::Image shown = testSupport::snapshotOf(ui.host.rootJuce());
        // Serves as a mask: starts transparent and gets a white pixel wherever the bar's red
        // shows, so its bounds are those of the bar.
        juce::Image red(juce::Image::ARGB, 200, 20, true);
        // The green limit keeps the light grey border out, since its red is just as high as its
        // green; the dark track fails on red.
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 200; ++x)
                if (shown.getPixelAt(x, y).getRed() > 0x80 && shown.getPixelAt(x, y).getGreen() < 0x80)
                    red.setPixelAt(x, y, juce::Colours::white);
        // The bar's rounded corners are smoothed: compare the middle row and column.
        const juce::Rectangle<int> ink = testSupport::inkBounds(red, juce::Colours::transparentBlack, 0);
        EXPECT_EQ(ink.getX(), c.bar.getX());
        EXPECT_EQ(ink.getWidth(), c.bar.getWidth());
        if (c.progress > 0.0f)
        {
            // Samples sit just inside each end, because getRight is one past the last column. At
            // half progress the bar spans 2 to 99, so the samples are at 3 and 98.
            EXPECT_EQ(shown.getPixelAt(c.bar.getX() + 1, 10), juce::Colour(0xffff0000));
            EXPECT_EQ(shown.getPixelAt(c.bar.getRight() - 2, 10), juce::Colour(0xffff0000));
        }
        if (c.progress < 1.0f)
        {
            // Two columns past the bar the track must show: 102 at half progress. At zero the
            // empty rectangle ends at 0, so column 2 is read, just inside the border. A full bar
            // leaves no track to sample there.
            EXPECT_EQ(shown.getPixelAt(c.bar.getRight() + 2, 10), juce::Colour(0xff222222));
        }
    }

    testSupport::PlainUI ui;
    // The spacer draws nothing, so the panel's own background shows where the content would be.
    app::PanelWithHeader panel{.title = "", .content = decl::Spacer{}};
    panel.layout = LayoutProps::at(0, 0, 300, 200);
    ui.host.render(panel);
    const juce::Image shown = testSupport::snapshotOf(ui.host.rootJuce());
    // The title bar (its height from the empty label's font) above the body.
    EXPECT_EQ(shown.getPixelAt(150, 4), juce::Colour(0xff292929));
    // Far below the title bar, so it reads the body colour; the two different greys prove that the
    // bar did not vanish or fill the panel.
    EXPECT_EQ(shown.getPixelAt(150, 150), juce::Colour(0xff222222));
}

} // namespace

} // namespace buttonsAndPanelsTest

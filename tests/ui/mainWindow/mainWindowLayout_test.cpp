/*
 * Checks where the main window puts its panels and what each state shows, both in the tree of
 * descriptions that a Renderer returns and in the pixels of a DrawnWindow's snapshot. Apart from
 * the test of the amplifier order, the tests start from the fixture's logged-in window and change
 * its properties or its State before they look at the result. An action sent to a drawn window
 * takes effect when the host runs its posted work, so state and props are read after that. The
 * pixel checks share the rectangles and colours declared at the top, given in coordinates of the
 * 1372 by 852 window.
 */
#include "mainWindowFixture.h"

#include "ui/capture/captureWorkflow.h"
#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/library/library.h"
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/overlays.h"
#include "ui/signalFlow/signalFlowPanels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mainWindowLayoutTest
{
namespace
{
using namespace mainWindowFixture;
namespace decl = ui::declarative;
using Rect = juce::Rectangle<int>;

// The areas tile the space below the 54 pixel toolbar with gaps of 3: the library ends at x 305
// and the right column starts at 308. The collapsed strip keeps the bottom edge of the full
// amplifier panel (549 + 26 = 318 + 257 = 575), and the tall routing ends at 546, 3 above the
// strip. The header lies over the top of the routing area, not above it. A change to one rectangle
// usually has to be matched in its neighbours.
const Rect libraryArea{3, 54, 302, 795}, wideLibraryArea{3, 54, 1366, 795}, headerArea{308, 54, 1061, 39},
    routingArea{308, 54, 1061, 261}, tallRoutingArea{308, 54, 1061, 492}, ampArea{308, 318, 1061, 257},
    ampStripArea{308, 549, 1061, 26}, parametersArea{308, 578, 1061, 271};

// Works only for a layout whose width and height both hold a plain std::int32_t: with another
// alternative in the variant, std::get throws std::bad_variant_access and the test fails there.
// The position is relative to the parent, as the layout has it.
Rect placeOf(const LayoutProps& layout)
{
    return {layout.x, layout.y, std::get<std::int32_t>(layout.width.value),
            std::get<std::int32_t>(layout.height.value)};
}

std::vector<std::string> labelTexts(const CDesc& tree)
{
    std::vector<std::string> texts;
    for (const auto* label : allOf<decl::Label>(tree))
        texts.emplace_back(label->text.view());
    return texts;
}

// Compares whole labels, not parts of them: "Clean" is found only if one label holds exactly that
// text, so a name and its edited mark have to be separate labels.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The documented colours of the panel images and of the window.
constexpr juce::uint32 windowBackground = 0xff0b0b0b;
// What the pixel checks need to know of one panel: its key for messages, its place in the window,
// and the two colours to look for. The constants below copy the area rectangles when they are
// initialised, so they have to stay below those in this file.
struct PanelImage
{
    const char* key;
    Rect area;
    juce::uint32 fill, edge;
};
const PanelImage browser{"libraryBG", libraryArea, 0xff17171a, 0xff34343c};
const PanelImage routing{"routingBG", routingArea, 0xff1c1c21, 0xff34343c};
const PanelImage amp{"ampPanelBG", ampArea, 0xff221f1c, 0xff3c3630};
const PanelImage parameters{"parametersBG", parametersArea, 0xff1a1d21, 0xff34343c};

// Compares channel by channel and leaves alpha out. The channels are promoted to int before the
// subtraction, so a difference below zero is handled by std::abs and does not wrap.
bool near(juce::Colour a, juce::uint32 expected, int tolerance = 3)
{
    const juce::Colour b(expected);
    return std::abs(a.getRed() - b.getRed()) <= tolerance &&
           std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// Takes a point in window coordinates and reads the image pixel that covers its centre. For x =
// 10, scale 1 gives 10, scale 0.5 gives 4.75 and so pixel 5, and scale 2 gives 20.5, which rounds
// to one of the two pixels that make up the logical one.
juce::Colour at(const juce::Image& image, float scale, int x, int y)
{
    return image.getPixelAt(juce::roundToInt((static_cast<float>(x) + 0.5f) * scale - 0.5f),
                            juce::roundToInt((static_cast<float>(y) + 0.5f) * scale - 0.5f));
}


// Not blank: the window's own colours cover most of it, and more than one
// of them shows.
void expectDrawnWithTheWindowsColours(const juce::Image& image, const std::vector<PanelImage>& panels)
{
    // Only the colours of the panels are used here, not their areas, so a caller may pass the
    // usual constants even when a panel has moved or shrunk.
    std::vector<juce::uint32> colours = {windowBackground};
    for (const PanelImage& panel : panels)
    {
        colours.push_back(panel.fill);
        colours.push_back(panel.edge);
    }
    std::map<juce::uint32, int> seen;
    int known = 0, total = 0;
    // Every second pixel in each direction is enough for a share of the whole and cuts the work to
    // a quarter; the full-size window still gives 686 * 426 = 292236 samples.
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
        {
            ++total;
            const juce::Colour c = image.getPixelAt(x, y);
            for (juce::uint32 colour : colours)
                if (near(c, colour, 2))
                {
                    ++known;
                    ++seen[colour];
                    // One pixel counts once, for the first colour it matches. Without the break it
                    // could count several times, since three panels have the same edge colour and
                    // some fills are close: the parameters fill 1a1d21 is within 2 of the routing
                    // fill 1c1c21 in each channel and is counted as that one.
                    break;
                }
        }
    // Text, icons and controls may take up to a fifth of the samples. An image without pixels
    // fails as well, because 0 is not greater than 0.
    EXPECT_GT(known, total * 8 / 10) << "pixels in the window's colours";
    // A window painted in its background colour alone would pass the share above, so a second
    // colour has to turn up too.
    EXPECT_GE(seen.size(), 2u);
}

// A probe inside each panel shows its image's fill, one on its left edge the
// edge colour.
void expectPanels(const juce::Image& image, float scale, const std::vector<PanelImage>& panels)
{
    for (const PanelImage& panel : panels)
    {
        SCOPED_TRACE(panel.key);
        const Rect& r = panel.area;
        // The fill is read near the bottom edge at half the width; for the library panel that is
        // the point (154, 841).
        EXPECT_TRUE(near(at(image, scale, r.getCentreX(), r.getBottom() - 8), panel.fill))
            << at(image, scale, r.getCentreX(), r.getBottom() - 8).toDisplayString(true);
        // The edge is allowed a difference of 6, twice the usual. That cannot let a fill pass for
        // an edge, as the two differ by at least 20 in each channel for the panels declared above.
        EXPECT_TRUE(near(at(image, scale, r.getX() + 1, r.getBottom() - 20), panel.edge, 6))
            << at(image, scale, r.getX() + 1, r.getBottom() - 20).toDisplayString(true);
    }
}

// The bounds of the white ink in `area` (the header's and the amplifier
// panel's texts are white, the placeholders' grey).
Rect whiteInk(const juce::Image& image, const Rect& area)
{
    // The box starts inside out, so the first bright pixel sets all four sides. If none is found,
    // right stays at -1 and the result is an empty rectangle, which callers check before they
    // trust its position.
    int left = area.getRight(), top = area.getBottom(), right = -1, bottom = -1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getBrightness() > 0.85f)
            {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
    // The sides are the outermost pixels themselves, hence the + 1: ink in columns 10 to 14 is 5
    // wide.
    return right < 0 ? Rect() : Rect(left, top, right - left + 1, bottom - top + 1);
}
} // namespace

TEST(MainWindowLayout, OnlyALoggedInUserSeesTheContent)
{
    // All four login states are tried because a failed or a running log-in must still show the
    // login panel and none of the content; only LoggedIn swaps the two. The toolbar and the
    // background are expected in each of them.
    for (const auto state : {UserManager::LoginState::LoggedOut, UserManager::LoginState::LoggingIn,
                             UserManager::LoginState::LoginFailed, UserManager::LoginState::LoggedIn})
    {
        SCOPED_TRACE(static_cast<int>(state));
        MainWindow window = loggedInWindow();
        window.userStatus.state = state;
        Renderer renderer;
        const CDesc tree = renderer.render(window);
        const bool loggedIn = state == UserManager::LoginState::LoggedIn;
        EXPECT_EQ(allOf<LoginPanel>(tree).size(), loggedIn ? 0u : 1u);
        EXPECT_EQ(allOf<ui::SignalFlow>(tree).size(), loggedIn ? 1u : 0u);
        EXPECT_EQ(allOf<decl::TransitionPanel>(tree).size(), loggedIn ? 1u : 0u);
        ASSERT_NE(keyed<decl::Stack>(tree, "toolbar"), nullptr);
        EXPECT_EQ(placeOf(keyed<decl::Stack>(tree, "toolbar")->layout), Rect(0, 0, 1372, 54));
        ASSERT_NE(keyed<decl::Rectangle>(tree, "background"), nullptr);
        EXPECT_EQ(keyed<decl::Rectangle>(tree, "background")->fill, windowBackground);
    }

    DrawnWindow drawn;
    MainWindow window = loggedInWindow();
    window.userStatus.state = UserManager::LoginState::LoggedOut;
    drawn.render(window);
    const juce::Image login = drawn.snapshot();
    writeScreen(login, "mainWindow-login");
    // This point lies in the library area and the next one is where the parameters panel's fill is
    // probed elsewhere. Finding the bare background at both shows that neither panel is painted
    // behind the login.
    EXPECT_EQ(at(login, 1.0f, 100, 800).getARGB(), windowBackground);
    EXPECT_EQ(at(login, 1.0f, parametersArea.getCentreX(), parametersArea.getBottom() - 8).getARGB(),
              windowBackground);
    // The login panel's text, centred.
    const Rect ink =
        testSupport::inkBounds(login.getClippedImage({0, 60, 1372, 792}), juce::Colour(windowBackground));
    EXPECT_FALSE(ink.isEmpty());
    // The clip cuts off the toolbar but starts at x 0, so the ink's x is still a window x. The
    // middle of the window is 1372 / 2 = 686.
    EXPECT_NEAR(ink.getCentreX(), 686, 40);
}

// The login panel's completion shows the folder it names and selects the
// Input block, so the parameters panel is not empty after a log-in.
TEST(MainWindowLayout, LoggingInShowsThePathAndSelectsTheInputBlock)
{
    DrawnWindow drawn;
    MainWindow window = loggedInWindow();
    window.userStatus.state = UserManager::LoginState::LoggingIn;
    drawn.render(window);
    const LoginPanel* login = drawn.compositeProps<LoginPanel>();
    ASSERT_NE(login, nullptr);
    std::vector<LibraryPath> shown;
    // The trigger is found by its name in the window's own context, so the test has to use the
    // same name and the same type as the window does in order to listen to the object that the
    // window fires.
    auto& context = drawn.mainWindow().getContext();
    const auto trigger =
        context.getOrCreateNamed<std::shared_ptr<TriggerState<LibraryPath>>>("showLibraryPath");
    ASSERT_NE(trigger, nullptr);
    const TriggerBinding binding =
        trigger->subscribe([&](const LibraryPath& path) { shown.push_back(path); });
    // The action is sent from the login panel's context, as the panel itself would do it. The
    // selection is read only after runPosted, which applies what the action posted.
    dispatchAction(drawn.composite<LoginPanel>()->getContext(), login->onLoggedIn, LibraryPath{Dot{1, 7}});
    drawn.host->runPosted();
    // Comparing the whole list also catches a path that is shown twice.
    EXPECT_EQ(shown, (std::vector<LibraryPath>{LibraryPath{Dot{1, 7}}}));
    EXPECT_EQ(drawn.state().selectedSlotId, inputSlot);
}

TEST(MainWindowLayout, AnEmptyRoutingShowsTheNoAmpTextInTheAmplifierPanel)
{
    DrawnWindow drawn;
    MainWindow window = loggedInWindow();
    window.signalFlowState = signalFlow::SignalFlowState{};
    window.presetInfo.reset();
    drawn.render(window);
    // The amplifier component is gone, but its panel keeps its full area and the routing keeps its
    // normal height: an empty routing is not the same as a collapsed panel.
    EXPECT_EQ(drawn.compositeProps<AmpPanel>(), nullptr);
    EXPECT_EQ(drawn.boundsOf("routingBG"), routingArea);
    EXPECT_EQ(drawn.boundsOf("ampPanel"), ampArea);
    const juce::Image image = drawn.snapshot();
    // Below the header, the only white text is the amplifier panel's.
    const Rect ink = whiteInk(image, {0, 100, 1372, 752});
    EXPECT_FALSE(ink.isEmpty());
    // The search covers all of the window below y 100, so white text in the library or the
    // parameters panel would stretch the rectangle beyond the amplifier area and fail here.
    EXPECT_TRUE(ampArea.contains(ink)) << ink.toString();
}

TEST(MainWindowLayout, TheAmplifierPanelFollowsTheRoutingsAmplifiers)
{
    DrawnWindow drawn;
    MainWindow window = loggedInWindow();
    drawn.render(window);
    // The stored choice and the amplifier shown are two things. The choice stays unset until an
    // amplifier is selected, while the panel and the routing view already use the first amplifier.
    ASSERT_FALSE(drawn.state().selectedAmpSlotId.isSet());
    ASSERT_NE(drawn.compositeProps<AmpPanel>(), nullptr);
    EXPECT_EQ(drawn.compositeProps<AmpPanel>()->slotId, firstAmp)
        << "nothing chosen: the first in routing order";
    EXPECT_EQ(drawn.compositeProps<ui::SignalFlow>()->ampPanelBlockId, firstAmp);

    // Selecting the second amplifier in the routing view.
    const ui::SignalFlow* flow = drawn.compositeProps<ui::SignalFlow>();
    dispatchAction(drawn.composite<ui::SignalFlow>()->getContext(), flow->selectBlock, secondAmp);
    ASSERT_TRUE(drawn.host->runPosted());
    EXPECT_EQ(drawn.state().selectedSlotId, secondAmp);
    EXPECT_EQ(drawn.state().selectedAmpSlotId, secondAmp);
    EXPECT_EQ(drawn.compositeProps<AmpPanel>()->slotId, secondAmp);
    EXPECT_EQ(drawn.compositeProps<Parameters>()->slotId, secondAmp);

    // Selecting the reverb leaves the amplifier panel as it is and makes the
    // amplifier the previous selection.
    flow = drawn.compositeProps<ui::SignalFlow>();
    dispatchAction(drawn.composite<ui::SignalFlow>()->getContext(), flow->selectBlock, reverb);
    ASSERT_TRUE(drawn.host->runPosted());
    EXPECT_EQ(drawn.state().selectedSlotId, reverb);
    EXPECT_EQ(drawn.state().previousSelectedSlotId, secondAmp);
    EXPECT_EQ(drawn.compositeProps<AmpPanel>()->slotId, secondAmp);
    // The props are looked up again once the posted work has run, so that the action comes from
    // the latest render. Going back then swaps the two selections: the amplifier is selected and
    // the reverb becomes the previous one.
    flow = drawn.compositeProps<ui::SignalFlow>();
    dispatchAction(drawn.composite<ui::SignalFlow>()->getContext(), flow->selectPreviousBlock);
    ASSERT_TRUE(drawn.host->runPosted());
    EXPECT_EQ(drawn.state().selectedSlotId, secondAmp);
    EXPECT_EQ(drawn.state().previousSelectedSlotId, reverb);

    // The second amplifier leaves the routing: the first is shown again,
    // the stored choice stays.
    window.signalFlowState.graph.routing = {firstAmp, reverb};
    drawn.render(window);
    EXPECT_EQ(drawn.compositeProps<AmpPanel>()->slotId, firstAmp);
    EXPECT_EQ(drawn.state().selectedAmpSlotId, secondAmp);
}

TEST(MainWindowLayout, AmplifiersAreListedInRoutingOrderThroughParallelBranches)
{
    using signalFlow::Parallel;
    using signalFlow::Routing;
    // Slot id(n) holds instance id(100 + n); categories by slot number.
    const std::map<int, const char*> categories = {
        {1, "amp"},           {2, "reverb"}, {3, "ampCapture"}, {4, "namModel"}, {5, "Amp"},
        {6, "ampCabCapture"}, {7, "split"},  {8, "join"},       {9, "amp"},      {10, "delay"}};
    // set returns a new map and leaves the old one as it was, so each result has to be assigned
    // back.
    signalFlow::SlotMap slots;
    signalFlow::BlockDescriptorMap descriptors;
    for (const auto& [n, category] : categories)
    {
        slots = slots.set(id(n), slotWith(id(100 + n)));
        descriptors = descriptors.set(id(100 + n), describedAs(category));
    }
    // Each branch uses slot 7 as its split and slot 8 as its join, nested ones included. Neither
    // has an amplifier category, so the repeated ids cannot show up in the expected lists.
    const auto branch = [](Routing upper, Routing lower) {
        return signalFlow::SlotOrParallel(signalFlow::ParallelBox(Parallel{id(7), upper, lower, id(8)}));
    };
    struct Case
    {
        const char* name;
        Routing routing;
        std::vector<UUID> amps;
    };
    // In the nested case the walk meets 6, then 9 from the lower inner branch, then the reverb 2,
    // then 1 from the lower outer branch, and last the delay 10. Leaving out what is no amplifier
    // gives 6, 9, 1. Slot 42 is in neither map and is passed over without ending the walk.
    const std::vector<Case> cases = {
        {"an amplifier before a branch, then upper before lower",
         {id(1), branch({id(4)}, {id(3)})},
         {id(1), id(4), id(3)}},
        {"nested branches, depth first",
         {branch({branch({id(6)}, {id(9)}), id(2)}, {id(1)}), id(10)},
         {id(6), id(9), id(1)}},
        {"\"Amp\" is not an amplifier", {id(5), id(2)}, {}},
        {"a slot without instance or descriptor", {id(42), id(4)}, {id(4)}},
        {"an empty routing", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The list is built in two steps: the routing's slots are first mapped to their instances,
        // and the instances then lead to the descriptors that hold the category.
        const SlotInstanceMap instances = memoSlotIdToInstanceIdMap(slots, c.routing);
        EXPECT_EQ(memoOrderedAmpSlotList(c.routing, instances, descriptors).toVector(), c.amps);
    }
    // The category has to match exactly: another case or a trailing space makes it something else,
    // and a cab alone does not count.
    for (const auto& [category, isAmp] : std::vector<std::pair<std::string, bool>>{{"amp", true},
                                                                                   {"ampCapture", true},
                                                                                   {"ampCabCapture", true},
                                                                                   {"namModel", true},
                                                                                   {"Amp", false},
                                                                                   {"amp ", false},
                                                                                   {"NAMModel", false},
                                                                                   {"", false},
                                                                                   {"cab", false}})
        EXPECT_EQ(isAmpBlockType(category), isAmp) << category;
}

TEST(MainWindowLayout, TheParametersPanelShowsTheSelectedSlotSystemSlotsIncluded)
{
    struct Case
    {
        const char* name;
        UUID selected;
        bool shown;
        bool system;
    };
    const std::vector<Case> cases = {
        {"the Output system slot", outputSlot, true, true},
        {"a slot of the routing", reverb, true, false},
        {"nothing selected", UUID(), false, false},
        {"an id that names no slot", id(77), false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Renderer renderer;
        // The selection is put into the state before the first render, so no action is needed and
        // an id that names no slot can be tried as well.
        renderer.state.selectedSlotId = c.selected;
        const CDesc tree = renderer.render(loggedInWindow());
        const auto panels = allOf<Parameters>(tree);
        ASSERT_EQ(panels.size(), c.shown ? 1u : 0u);
        if (c.shown)
        {
            EXPECT_EQ(panels[0]->slotId, c.selected);
            EXPECT_EQ(panels[0]->systemSlot, c.system);
            // The instance shows that the right slot was looked up: in the fixture the Output slot
            // holds instance 112 and the reverb 102.
            EXPECT_EQ(panels[0]->instance.id, c.system ? id(112) : id(102));
            EXPECT_EQ(placeOf(panels[0]->layout), parametersArea);
        }
        // The background image stays in place even when there is nothing to show on it.
        ASSERT_NE(keyed<decl::Image>(tree, "parametersBG"), nullptr);
        EXPECT_EQ(placeOf(keyed<decl::Image>(tree, "parametersBG")->layout), parametersArea);
    }
}

TEST(MainWindowLayout, CollapsingTheAmplifierPanelMakesTheRoutingTall)
{
    DrawnWindow drawn;
    drawn.render(loggedInWindow());
    // setState gets a complete State, so everything except ampExpanded has its default value here,
    // the selection included.
    MainWindow::State collapsed;
    collapsed.ampExpanded = false;
    drawn.setState(collapsed);
    // The routing gains exactly what the amplifier panel gives up: 257 - 26 = 231, and 261 + 231 =
    // 492.
    EXPECT_EQ(drawn.boundsOf("routingBG"), tallRoutingArea);
    EXPECT_EQ(drawn.boundsOf("ampPanelBG"), ampStripArea);
    EXPECT_EQ(drawn.compositeProps<AmpPanel>(), nullptr);
    EXPECT_FALSE(drawn.compositeProps<ui::SignalFlow>()->ampPanelBlockId.isSet());
    const auto* button = drawn.compositeProps<ui::appComponents::TextButton>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(placeOf(button->layout), Rect(1327, 549, 35, 26));
    EXPECT_TRUE(button->icon == UIString("icons/chevron-up.svg"));

    const juce::Image image = drawn.snapshot();
    writeScreen(image, "mainWindow-collapsed");
    expectDrawnWithTheWindowsColours(image, {browser, routing, amp, parameters});
    const PanelImage tallRouting{"routingBG", tallRoutingArea, routing.fill, routing.edge};
    const PanelImage strip{"ampPanelBG", {308, 549, 1061, 26}, amp.fill, amp.edge};
    // The strip is left out because the edge probe is laid out for full panels; its fill is read
    // at half its height instead, 549 + 13 = 562.
    expectPanels(image, 1.0f, {browser, tallRouting, parameters});
    EXPECT_TRUE(near(at(image, 1.0f, 800, 562), strip.fill));
}

TEST(MainWindowLayout, AnExpandedLibraryIsTheOnlyPanel)
{
    Renderer renderer;
    renderer.state.libraryExpanded = true;
    const CDesc tree = renderer.render(loggedInWindow());
    ASSERT_EQ(allOf<ui::Library>(tree).size(), 1u);
    EXPECT_EQ(placeOf(allOf<ui::Library>(tree)[0]->layout), wideLibraryArea);
    EXPECT_TRUE(allOf<ui::Library>(tree)[0]->expanded);
    // Counting every image in the tree, not just looking for the library's, shows that no other
    // panel's background is left behind the wide library.
    EXPECT_EQ(allOf<decl::Image>(tree).size(), 1u);
    EXPECT_EQ(placeOf(keyed<decl::Image>(tree, "libraryBG")->layout), wideLibraryArea);
    EXPECT_TRUE(keyed<decl::Image>(tree, "libraryBG")->resource ==
                UIString("images/BrowserPanelExpanded.png"));
    EXPECT_TRUE(allOf<ui::SignalFlow>(tree).empty());
    EXPECT_TRUE(allOf<AmpPanel>(tree).empty());
    EXPECT_TRUE(allOf<Parameters>(tree).empty());
    EXPECT_TRUE(allOf<ui::appComponents::TextButton>(tree).empty());

    DrawnWindow drawn;
    drawn.render(loggedInWindow());
    drawn.setState(renderer.state);
    const juce::Image image = drawn.snapshot();
    writeScreen(image, "mainWindow-libraryExpanded");
    expectDrawnWithTheWindowsColours(image, {browser});
    expectPanels(image, 1.0f, {{"libraryBG", wideLibraryArea, browser.fill, browser.edge}});
}

TEST(MainWindowLayout, CaptureModeShowsTheCaptureStackInTheTransitionPanel)
{
    MainWindow window = loggedInWindow();
    window.signalFlowState.capture.captureMode = true;
    Renderer renderer;
    const CDesc tree = renderer.render(window);
    const auto panels = allOf<decl::TransitionPanel>(tree);
    ASSERT_EQ(panels.size(), 1u);
    const auto* capture = propsOf<decl::Stack>(panels[0]->child);
    ASSERT_NE(capture, nullptr);
    // The key tells the two contents of the transition panel apart: "capture" here and "normal"
    // below, under the same kind of Stack.
    EXPECT_EQ(keyToString(capture->key), "capture");
    EXPECT_EQ(placeOf(capture->layout), wideLibraryArea);
    EXPECT_TRUE(panels[0]->keepPrevious);
    EXPECT_FLOAT_EQ(panels[0]->offsetY, 50.0f);
    EXPECT_EQ(allOf<CaptureWorkflow>(tree).size(), 1u);
    EXPECT_TRUE(allOf<ui::Library>(tree).empty());
    // The image is a child of the capture stack, which itself sits at (3, 54), so its own place is
    // (0, 0). The snapshot below confirms that it ends up on the wide library area of the window.
    EXPECT_EQ(placeOf(keyed<decl::Image>(tree, "libraryBG")->layout), Rect(0, 0, 1366, 795));

    window.signalFlowState.capture.captureMode = false;
    EXPECT_EQ(keyToString(
                  propsOf<decl::Stack>(allOf<decl::TransitionPanel>(renderer.render(window))[0]->child)->key),
              "normal");

    // A new window whose first render is already in capture mode has no earlier content that the
    // transition panel could keep and show in the snapshot.
    DrawnWindow drawn;
    window.signalFlowState.capture.captureMode = true;
    drawn.render(window);
    const juce::Image image = drawn.snapshot();
    writeScreen(image, "mainWindow-capture");
    expectDrawnWithTheWindowsColours(image, {browser});
    expectPanels(image, 1.0f, {{"libraryBG", wideLibraryArea, browser.fill, browser.edge}});
}

TEST(MainWindowLayout, TheHeaderSaysEditedOnlyForALoadedModifiedPreset)
{
    struct Case
    {
        const char* name;
        std::optional<PresetInfo> preset;
        const char* shownName;
        bool edited;
    };
    const std::vector<Case> cases = {
        {"loaded, unmodified", PresetInfo{.name = "Clean"}, "Clean", false},
        {"loaded, modified", PresetInfo{.name = "Clean", .modified = true}, "Clean", true},
        {"nothing loaded", std::nullopt, "(No preset loaded)", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MainWindow window = loggedInWindow();
        window.presetInfo = c.preset;
        Renderer renderer;
        const std::vector<std::string> texts = labelTexts(renderer.render(window));
        EXPECT_TRUE(contains(texts, "Preset"));
        EXPECT_TRUE(contains(texts, c.shownName));
        // Compared with the expected flag, not just tested for presence, so the mark must also be
        // missing when the preset is unmodified or none is loaded. The trailing space is part of
        // the label's text.
        EXPECT_EQ(contains(texts, "(edited) "), c.edited);
    }
}

TEST(MainWindowLayout, EachMemoComputesAgainOnlyWhenOneOfItsArgumentsChanged)
{
    struct Step
    {
        const char* name;
        std::function<void(MainWindow&)> change;
        // How often each memo is expected to compute during the one render after the change.
        int mapRuns, listRuns;
    };
    // The steps build on each other, since all of them change the same window. Disabling the
    // reverb gives a new slot map, so the instance map is computed again, but its result is equal
    // to the old one and the amplifier list is not. A descriptor is an argument of the list alone,
    // and the routing is an argument of both.
    const std::vector<Step> steps = {
        {"the same snapshot", [](MainWindow&) {}, 0, 0},
        {"the preset info", [](MainWindow& w) { w.presetInfo->modified = true; }, 0, 0},
        {"a slot disabled: the same instances",
         [](MainWindow& w)
         {
             auto slot = *w.signalFlowState.graph.slots.find(reverb);
             slot.enabled = false;
             w.signalFlowState.graph.slots = w.signalFlowState.graph.slots.set(reverb, slot);
         },
         1, 0},
        {"a descriptor",
         [](MainWindow& w) {
             w.signalFlowState.blockDescriptors =
                 w.signalFlowState.blockDescriptors.set(id(102), describedAs("amp"));
         },
         0, 1},
        {"the routing", [](MainWindow& w) { w.signalFlowState.graph.routing = {secondAmp}; }, 1, 1},
    };
    Renderer renderer;
    MainWindow window = loggedInWindow();
    // This render fills the memos; without it the first step would count the initial computation.
    renderer.render(window);
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        step.change(window);
        // The counters run on from earlier renders, so only the difference across one render says
        // anything.
        const MainWindowMemoRuns before = mainWindowMemoRuns();
        renderer.render(window);
        EXPECT_EQ(mainWindowMemoRuns().slotIdToInstanceIdMap - before.slotIdToInstanceIdMap, step.mapRuns);
        EXPECT_EQ(mainWindowMemoRuns().orderedAmpSlotList - before.orderedAmpSlotList, step.listRuns);
    }
}

// The logged-in window as the user sees it, at the logical size, half and
// twice: every panel where it belongs and the header's text inside the header.
TEST(MainWindowLayout, TheWindowIsDrawnWithEveryPanelAtThreeSizes)
{
    DrawnWindow drawn;
    drawn.render(loggedInWindow());
    for (const auto& [scale, name] : {std::pair{1.0f, "mainWindow-1372x852"},
                                      {0.5f, "mainWindow-686x426"},
                                      {2.0f, "mainWindow-2744x1704"}})
    {
        SCOPED_TRACE(name);
        const juce::Image image = drawn.snapshot(scale);
        EXPECT_EQ(image.getWidth(), juce::roundToInt(1372 * scale));
        writeScreen(image, name);
        expectDrawnWithTheWindowsColours(image, {browser, routing, amp, parameters});
        // At half size one image pixel covers two logical columns, for the library's edge probe x
        // 4 and 5, so an edge colour can be mixed with its neighbour. Only the fills are probed
        // there.
        if (scale >= 1.0f)
            expectPanels(image, scale, {browser, routing, amp, parameters});
        else
            for (const PanelImage& panel : {browser, routing, amp, parameters})
                EXPECT_TRUE(
                    near(at(image, scale, panel.area.getCentreX(), panel.area.getBottom() - 8), panel.fill))
                    << panel.key;
        // whiteInk reads image pixels without scaling, so window coordinates fit only at scale 1.
        if (scale == 1.0f)
        {
            // The header's white name: inside the header, right of centre.
            const Rect ink = whiteInk(image, {308, 40, 1061, 60});
            EXPECT_FALSE(ink.isEmpty());
            // The search runs from y 40 to 100 while the header covers 54 to 93, so text that
            // spills over its top or bottom is found and fails here.
            EXPECT_TRUE(headerArea.contains(ink)) << ink.toString();
            EXPECT_GT(ink.getX(), headerArea.getCentreX() - 100);
        }
    }
}

TEST(MainWindowLayout, AnOverlayDimsTheWindowUnderItsPanel)
{
    DrawnWindow drawn;
    MainWindow window = loggedInWindow();
    window.overlay =
        CDesc(ui::NotificationOverlay{.type = ui::NotificationOverlay::Type::Error,
                                      .message = UIString("The library could not be synchronised.")});
    drawn.render(window);
    const juce::Image image = drawn.snapshot();
    writeScreen(image, "mainWindow-overlay");
    // 0xff0b0b0b under 0x88000000.
    const juce::Colour dimmed = at(image, 1.0f, 1, 500);
    // The layer's alpha is 0x88 = 136, which leaves 119 / 255 of what lies below: 11 * 119 / 255
    // is about 5. The probe at x 1 is left of the library panel, so it sees the window background.
    EXPECT_NEAR(dimmed.getRed(), 5, 1);
    EXPECT_NEAR(dimmed.getBlue(), 5, 1);
    // The panel, 0xff222222, in the middle.
    const Rect overlay = drawn.innermostBoundsOf("overlay");
    EXPECT_FALSE(overlay.isEmpty());
    // Being narrower than the window shows that these are the bounds of the panel and not of the
    // layer that covers everything. Its centre is then expected at 1372 / 2 = 686 and 852 / 2 =
    // 426.
    EXPECT_LT(overlay.getWidth(), 1372);
    EXPECT_NEAR(overlay.getCentreX(), 686, 2);
    EXPECT_NEAR(overlay.getCentreY(), 426, 2);
    EXPECT_TRUE(near(at(image, 1.0f, overlay.getX() + 12, overlay.getBottom() - 12), 0xff222222, 2));
    // A panel below shows through, darker.
    const juce::Colour dimParameters =
        at(image, 1.0f, parametersArea.getX() + 20, parametersArea.getBottom() - 8);
    // Only darker is asked for here: the fill's green is 0x1d = 29, and the same dimming brings it
    // to about 14.
    EXPECT_LT(dimParameters.getGreen(), juce::Colour(parameters.fill).getGreen());
}

} // namespace mainWindowLayoutTest

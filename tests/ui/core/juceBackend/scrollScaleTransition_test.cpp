/*
 * Renders declarative scroll views, scale-to-fit boxes and transition panels through a test host
 * and checks the native components that result. A test builds a description with a small helper,
 * renders it, finds the native by its type in the host's tree, then changes it by rendering again
 * or by firing a trigger. Slides are driven by calling the panel's timer callback by hand, so they
 * are counted in ticks rather than in elapsed time. Where creation and deletion matter, the
 * registry's counts are cleared just before the step under test, so that the numbers belong to
 * that step.
 */
#include "ui/core/juceBackend/scrollScaleTransition.h"

#include "ui/core/component/scrollScaleTransition.h"

#include "support/colourSwatch.h"
#include "support/instrumentedLeaf.h"
#include "support/pixelChecks.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace scrollScaleTransitionTest
{
namespace
{
using testSupport::CountedUI;
using uiTest::LeafNative;
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using Kind = testSupport::CountingRegistry::Kind;
using Rect = juce::Rectangle<int>;

// Finds a native by type alone: the predicate accepts any T, so a test that uses this should have
// a single T in its tree or not care which one it gets.
template <typename T> T* first(testSupport::UITestHost& host)
{
    return testSupport::findNative<T>(host.rootJuce(), [](T&) { return true; });
}

// ---------------------------------------------------------------------------
// Scroll view

// A scroll view of 300 x 300 at the top left, around a leaf of the given
// size whose own layout block would make it 50 x 50.
decl::ScrollView scrollView(SizeHint content, int orientation = decl::ScrollOrientation::vertical)
{
    decl::ScrollView view;
    view.layout = LayoutProps::at(0, 0, 300, 300);
    // The leaf asks for 50 x 50 at (7, 7) so that a scroll view which honoured the child's own
    // layout would give visibly different content bounds.
    view.child = uiTest::leaf({}, 1, content, LayoutProps::at(7, 7, 50, 50));
    view.orientation = orientation;
    // Thickness 10 and gap 2 together reserve 12 across the scrolling direction. The expected
    // sizes below depend on both, so changing either one changes 112 and 288 as well.
    view.scrollBarThickness = 10;
    view.scrollBarGap = 2;
    return view;
}

// Has the shape that binding needs: the bound vector pointer comes first, then the two values that
// the scroll action passes. The vector is borrowed and has to be alive whenever the view scrolls.
void recordScroll(std::vector<std::pair<float, float>>* into, const float& position, const float& extent)
{
    into->emplace_back(position, extent);
}

// Checks both sides of the reservation: the view measures 12 more than its content across the
// scrolling direction, and when placed it gives the content 12 less than its own width or height.
TEST(ScrollScaleTransition, AScrollViewReservesTheScrollbarAndIgnoresTheChildsLayoutBlock)
{
    struct Case
    {
        int orientation;
        SizeHint measured;
        Rect content;
    };
    // Vertical: the leaf measures 100 x 500, so the view reports 100 + 10 + 2 = 112 wide, and the
    // content gets 300 - 12 = 288 across while keeping its full length of 500. Horizontal is the
    // same with the axes swapped.
    const Case cases[] = {
        {decl::ScrollOrientation::vertical, {112, 500}, {0, 0, 288, 500}},
        {decl::ScrollOrientation::horizontal, {500, 112}, {0, 0, 500, 288}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.orientation);
        CountedUI ui;
        decl::ScrollView view =
            scrollView(c.orientation == 0 ? SizeHint{100, 500} : SizeHint{500, 100}, c.orientation);
        ui.host.render(view);
        auto* native = first<backend::ScrollView>(ui.host);
        ASSERT_NE(native, nullptr);
        const SizeHint measured = native->getIntrinsicSize();
        EXPECT_EQ(measured.width, c.measured.width);
        EXPECT_EQ(measured.height, c.measured.height);
        EXPECT_EQ(native->getViewedComponent()->getBounds(), c.content);
        EXPECT_EQ(native->getBounds(), Rect(0, 0, 300, 300));
    }
}

// The largest offset is the content's length less the view's 300. Content of 500 allows 200, so
// 150 stands; 400 allows 100, so 150 is pulled back to 100; 200 fits entirely, so the offset
// becomes 0.
TEST(ScrollScaleTransition, AScrollViewKeepsItsOffsetAndClampsItWhenTheContentShrinks)
{
    CountedUI ui;
    decl::ScrollView view = scrollView({100, 500});
    view.scrollTo = TriggerState<float>::create();
    ui.host.render(view);
    auto* native = first<backend::ScrollView>(ui.host);
    view.scrollTo->fire(150.0f);
    EXPECT_EQ(native->getViewPositionY(), 150);

    ui.host.render(view); // equal props
    // Rendering equal props might not lay anything out again, so a layout is forced as well; the
    // offset has to survive both.
    ui.host.layout();
    EXPECT_EQ(native->getViewPositionY(), 150);

    view.child = uiTest::leaf({}, 1, {100, 400});
    ui.host.render(view);
    EXPECT_EQ(native->getViewPositionY(), 100) << "the content's end stays at the view's end";

    view.child = uiTest::leaf({}, 1, {100, 200});
    ui.host.render(view);
    EXPECT_EQ(native->getViewPositionY(), 0) << "content that fits is shown from its start";
}

// The content is 500 long in a view of 300, which makes 200 the furthest offset. The content's
// position is the negated offset, so scrolling to 12.7 truncates to 12 and puts the content at
// -12.
TEST(ScrollScaleTransition, ScrollToTruncatesTowardZeroAndIgnoresValuesThatAreNotFinite)
{
    struct Case
    {
        int orientation;
        float value;
        juce::Point<int> contentTopLeft;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The value 1.0e20 is far beyond the range of an int and still has to land at the end, at 200.
    // The last three rows expect -40, the offset that was set before the value under test was
    // fired.
    const Case cases[] = {
        {decl::ScrollOrientation::vertical, 12.7f, {0, -12}},
        {decl::ScrollOrientation::vertical, -3.9f, {0, 0}}, // clamped by the viewport
        {decl::ScrollOrientation::vertical, 1.0e20f, {0, -200}},
        {decl::ScrollOrientation::horizontal, 12.7f, {-12, 0}},
        {decl::ScrollOrientation::vertical, nan, {0, -40}},
        {decl::ScrollOrientation::vertical, inf, {0, -40}},
        {decl::ScrollOrientation::vertical, -inf, {0, -40}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.orientation << " " << c.value);
        CountedUI ui;
        decl::ScrollView view = scrollView({500, 500}, c.orientation);
        view.scrollTo = TriggerState<float>::create();
        ui.host.render(view);
        auto* native = first<backend::ScrollView>(ui.host);
        // Moves away from the start first. An ignored value then leaves 40 behind, which can be
        // told apart from a value that was wrongly taken as 0.
        view.scrollTo->fire(40.0f);
        view.scrollTo->fire(c.value);
        if (c.orientation == decl::ScrollOrientation::vertical)
            EXPECT_EQ(native->getViewedComponent()->getPosition(), c.contentTopLeft);
        else
            EXPECT_EQ(native->getViewedComponent()->getX(), c.contentTopLeft.x);
    }
}

TEST(ScrollScaleTransition, ANewScrollTriggerReleasesTheOldOne)
{
    CountedUI ui;
    decl::ScrollView view = scrollView({100, 500});
    // Held separately so that the trigger outlives its place in the description and can still be
    // fired after the view has switched to another one.
    const auto old = TriggerState<float>::create();
    view.scrollTo = old;
    ui.host.render(view);
    view.scrollTo = TriggerState<float>::create();
    ui.host.render(view);
    // The count shows that the listener is really gone. The position check after the next fire
    // shows the effect: the old trigger no longer moves the view, while the new one does.
    EXPECT_EQ(old->listenerCount(), 0u);
    old->fire(100.0f);
    EXPECT_EQ(first<backend::ScrollView>(ui.host)->getViewPositionY(), 0);
    view.scrollTo->fire(100.0f);
    EXPECT_EQ(first<backend::ScrollView>(ui.host)->getViewPositionY(), 100);
}

// The extent is the visible length along the scrolling direction, which the scrollbar does not
// shorten: it stays 300 in both orientations, although the content is 500 in both directions and
// the bar takes its room across.
TEST(ScrollScaleTransition, OnScrollGetsThePositionAndExtentAlongTheScrollingDirection)
{
    struct Case
    {
        int orientation;
        std::pair<float, float> expected;
    };
    // The view is 300 x 300; the scrollbar takes 10 across.
    const Case cases[] = {
        {decl::ScrollOrientation::vertical, {60.0f, 300.0f}},
        {decl::ScrollOrientation::horizontal, {60.0f, 300.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.orientation);
        CountedUI ui;
        std::vector<std::pair<float, float>> reports;
        decl::ScrollView view = scrollView({500, 500}, c.orientation);
        view.onScroll = Action<float, float>(TypeErasedFunction::bind(&recordScroll, &reports));
        view.scrollTo = TriggerState<float>::create();
        ui.host.render(view);
        // Drops whatever the first render and layout reported, so that a report found afterwards
        // must come from the fire below.
        reports.clear();
        view.scrollTo->fire(60.0f);
        ASSERT_FALSE(reports.empty());
        // Compares the last report alone, since one scroll may be reported more than once before
        // it settles.
        EXPECT_EQ(reports.back(), c.expected);
    }
}

// With no usable thickness in the description, the expected width is the content's 100, the gap of
// 2, which still counts, and the default thickness.
TEST(ScrollScaleTransition, AThicknessOfZeroOrLessIsTheLookAndFeelsDefault)
{
    for (const int thickness : {0, -4})
    {
        CountedUI ui;
        decl::ScrollView view = scrollView({100, 500});
        view.scrollBarThickness = thickness;
        ui.host.render(view);
        auto* native = first<backend::ScrollView>(ui.host);
        // Read from the look and feel instead of written as a number, so the test holds whichever
        // look and feel is in use.
        const int standard = native->getLookAndFeel().getDefaultScrollbarWidth();
        EXPECT_EQ(native->getScrollBarThickness(), standard);
        EXPECT_EQ(native->getIntrinsicSize().width, 100 + 2 + standard);
    }
}

// ---------------------------------------------------------------------------
// Scale-to-fit

TEST(ScrollScaleTransition, ScaleToFitOnlyEverShrinksItsChild)
{
    // The area laidOutIn is in the child's own coordinates, before scaling: the box's 100 x 100
    // divided by the scale.
    struct Case
    {
        const char* what;
        SizeHint child;
        Rect laidOutIn;
        float scale;
    };
    // The scale is the smallest of 1, 100 / width and 100 / height. For 200 x 100 that is 0.5, and
    // the child is laid out in 100 / 0.5 = 200 each way; for 100 x 400 it is 0.25, giving 400 x
    // 400. A small child stays at 1 and is not enlarged.
    const Case cases[] = {
        {"twice too wide", {200, 100}, {0, 0, 200, 200}, 0.5f},
        {"fits", {50, 40}, {0, 0, 100, 100}, 1.0f},
        {"measures 0 x 0, counted as 1 x 1", {0, 0}, {0, 0, 100, 100}, 1.0f},
        {"four times too tall", {100, 400}, {0, 0, 400, 400}, 0.25f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CountedUI ui;
        ui.host.render(decl::ScaleToFit{.layout = LayoutProps::at(0, 0, 100, 100),
                                        .child = uiTest::leaf({}, 1, c.child)});
        auto* leaf = testSupport::leafShowing(ui.host.rootJuce(), 1);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->lastAllotted, c.laidOutIn);
        EXPECT_FLOAT_EQ(leaf->getTransform().mat00, c.scale);
        EXPECT_FLOAT_EQ(leaf->getTransform().mat11, c.scale);
        // Scaling happens in the child's transform, so the box itself keeps the bounds that its
        // layout gave it.
        EXPECT_EQ(first<backend::ScaleToFit>(ui.host)->getBounds(), Rect(0, 0, 100, 100));
    }
}

TEST(ScrollScaleTransition, ScaleToFitDrawsTheShrunkChildWhereItsLayoutPutsIt)
{
    CountedUI ui(&uiTest::registerSwatch);
    // An intrinsic size stops the swatch from filling the area. It stays 200 x 100 and is centred
    // at y 50 of the 200 x 200 area, which half scale turns into y 25 and a height of 50.
    LayoutProps ownSize;
    ownSize.width = LayoutSize::Intrinsic{};
    ownSize.height = LayoutSize::Intrinsic{};
    // 200 x 100, centred in the 200 x 200 area, drawn at half size.
    ui.host.render(decl::ScaleToFit{.layout = LayoutProps::at(0, 0, 100, 100),
                                    .child = uiTest::swatch({}, 0xff00ff00, {200, 100}, ownSize)});
    // The root covers only what its content covers.
    EXPECT_EQ(ui.host.rootJuce().getBounds(), Rect(0, 25, 100, 50));
    // The image starts at the root's own corner, so the ink begins at (0, 0) even though the root
    // sits at y 25 in its parent.
    const juce::Image image = testSupport::snapshotOf(ui.host.rootJuce());
    EXPECT_EQ(testSupport::inkBounds(image, juce::Colours::transparentBlack), Rect(0, 0, 100, 50));
    // The two opposite corners of the shrunk swatch show that the colour reaches its edges.
    EXPECT_EQ(image.getPixelAt(0, 0), juce::Colour(0xff00ff00));
    EXPECT_EQ(image.getPixelAt(99, 49), juce::Colour(0xff00ff00));
}

TEST(ScrollScaleTransition, ScaleToFitWithoutAUsableAreaShowsNothingUntilOneArrives)
{
    // The width alone is unusable here; the height stays 100. One bad side is enough to leave no
    // area to scale into.
    for (const int size : {0, -5})
    {
        SCOPED_TRACE(size);
        CountedUI ui;
        decl::ScaleToFit props{.layout = LayoutProps::at(0, 0, size, 100),
                               .child = uiTest::leaf({}, 1, {200, 100})};
        ui.host.render(props);
        auto* leaf = testSupport::leafShowing(ui.host.rootJuce(), 1);
        // With no area there is no scale to compute, so the transform has to stay the identity
        // instead of ending up zero or not finite.
        EXPECT_TRUE(leaf->getTransform().isIdentity());
        EXPECT_TRUE(leaf->lastAllotted.isEmpty());
        EXPECT_TRUE(first<backend::ScaleToFit>(ui.host)->getBounds().isEmpty());

        props.layout = LayoutProps::at(0, 0, 100, 100);
        ui.host.render(props);
        // The leaf pointer from before the second render is used again: the child's native exists
        // while there is no area, and the same one is scaled once there is. The factor is 100 /
        // 200 = 0.5.
        EXPECT_FLOAT_EQ(leaf->getTransform().mat00, 0.5f);
        EXPECT_EQ(first<backend::ScaleToFit>(ui.host)->getBounds(), Rect(0, 0, 100, 100));
    }
}

// ---------------------------------------------------------------------------
// Transition panel

decl::TransitionPanel panel(CDesc child, float duration = 0.3f, bool keepPrevious = false)
{
    // Slides are purely vertical, 50 at full offset, which is where the 50 and -50 in the tests
    // come from. With the default duration of 0.3 seconds a slide takes about 18 ticks.
    return decl::TransitionPanel{.layout = LayoutProps::at(0, 0, 200, 200),
                                 .keepPrevious = keepPrevious,
                                 .child = std::move(child),
                                 .duration = duration,
                                 .offsetX = 0.0f,
                                 .offsetY = 50.0f};
}

// A page: a leaf that fills the panel, keyed and showing `value`.
CDesc page(ComponentKey key, int value)
{
    return uiTest::leaf(std::move(key), value);
}

// Returns null when no leaf in the tree shows the value, which the tests use to tell that a page
// has been deleted.
LeafNative* showing(CountedUI& ui, int value)
{
    return testSupport::leafShowing(ui.host.rootJuce(), value);
}

// Runs a slide without waiting for real time to pass. The limit of 1000 ticks keeps a panel that
// never stops its timer from hanging the test.
void tickToTheEnd(backend::TransitionPanel& transition)
{
    for (int i = 0; i < 1000 && transition.isTimerRunning(); ++i)
        transition.timerCallback();
}

// A key that sorts later comes in from +50, one that sorts earlier from -50. Numbers are compared
// as text too: "10" sorts before "9", so going from 9 to 10 slides like a step backwards.
TEST(ScrollScaleTransition, TheDirectionComesFromComparingTheKeysAsText)
{
    struct Case
    {
        const char* what;
        ComponentKey from;
        ComponentKey to;
        int incomingY; // where the new page starts, its rest being 0
    };
    const Case cases[] = {
        {"b to a", std::string("b"), std::string("a"), -50},
        {"a to b", std::string("a"), std::string("b"), 50},
        {"int 9 to int 10: \"10\" sorts first", 9, 10, -50},
        {"normal to capture", "normal", "capture", -50},
        {"capture to normal", "capture", "normal", 50},
        {"a proper prefix sorts first", std::string("ab"), std::string("a"), -50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CountedUI ui;
        ui.host.render(panel(page(c.from, 1)));
        auto* transition = first<backend::TransitionPanel>(ui.host);
        EXPECT_FALSE(transition->isTimerRunning()) << "a first update starts nothing";

        ui.host.render(panel(page(c.to, 2)));
        EXPECT_TRUE(transition->isTimerRunning());
        // Before the first tick the slide is at its very beginning: the incoming page is fully
        // offset and invisible, and the outgoing one is still at rest and opaque.
        EXPECT_EQ(showing(ui, 2)->getPosition(), juce::Point<int>(0, c.incomingY));
        EXPECT_EQ(showing(ui, 2)->getAlpha(), 0.0f);
        EXPECT_EQ(showing(ui, 1)->getPosition(), juce::Point<int>(0, 0));
        EXPECT_EQ(showing(ui, 1)->getAlpha(), 1.0f);
        // The incoming page is in front.
        EXPECT_EQ(transition->getChildComponent(1), showing(ui, 2));

        tickToTheEnd(*transition);
        // Both moved the same way: the outgoing page left by the full offset.
        EXPECT_EQ(showing(ui, 2)->getPosition(), juce::Point<int>(0, 0));
        EXPECT_EQ(showing(ui, 2)->getAlpha(), 1.0f);
        EXPECT_EQ(showing(ui, 1), nullptr) << "deleted at the end";
    }
}

TEST(ScrollScaleTransition, EachTickTakesOneSixtiethOfTheDurationAndALayoutKeepsTheSlide)
{
    CountedUI ui;
    ui.host.render(panel(page("normal", 1)));
    ui.host.render(panel(page("capture", 2)));
    auto* transition = first<backend::TransitionPanel>(ui.host);
    // One tick is 1 / (60 x duration) of the slide: 60 x 0.3 = 18 ticks.
    EXPECT_NEAR(transition->getStep(), 1.0f / 18.0f, 1e-6f);
    EXPECT_EQ(transition->getTimerInterval(), 16);

    for (int i = 0; i < 6; ++i)
        transition->timerCallback();
    // Progress runs down from 1 to 0. Six ticks leave 12/18, and squaring that gives an eased
    // value of about 0.444.
    EXPECT_NEAR(transition->getProgress(), 1.0f - 6.0f / 18.0f, 1e-5f);
    const float eased = transition->getProgress() * transition->getProgress();
    // "capture" sorts before "normal", so the page comes from above: 0.444 x -50 is about -22.2,
    // truncated to -22. The outgoing page is at 0.556 x 50, about 27.8, so 27.
    const juce::Point<int> sliding(0, static_cast<int>(eased * -50.0f));
    EXPECT_EQ(showing(ui, 2)->getPosition(), sliding);

    // A layout puts the pages back at their resting bounds, so the slide's offset has to be
    // applied again afterwards or the pages would jump.
    ui.host.layout();
    EXPECT_EQ(showing(ui, 2)->getPosition(), sliding) << "the layout re-applied the slide";
    EXPECT_EQ(showing(ui, 1)->getPosition(), juce::Point<int>(0, static_cast<int>((1.0f - eased) * 50.0f)));

    int ticks = 6;
    while (transition->isTimerRunning())
    {
        transition->timerCallback();
        ++ticks;
    }
    // Subtracting 1/18 eighteen times in floating point may leave a tiny remainder above zero,
    // which takes one more tick to use up.
    EXPECT_GE(ticks, 18);
    EXPECT_LE(ticks, 19);
}

// Even without keepPrevious the outgoing page is alive until the slide ends, so returning to its
// key can swap the two pages instead of building a new one.
TEST(ScrollScaleTransition, ChangingBackDuringATransitionSwapsWithoutCreatingAndRestarts)
{
    CountedUI ui;
    ui.host.render(panel(page("normal", 1)));
    ui.host.render(panel(page("capture", 2)));
    auto* transition = first<backend::TransitionPanel>(ui.host);
    LeafNative* normal = showing(ui, 1);
    // One tick takes progress below 1, so finding it at 1 after the swap proves a restart.
    transition->timerCallback();
    ui.counting.clear();

    ui.host.render(panel(page("normal", 1)));
    EXPECT_EQ(ui.counting.count(Kind::create), 0);
    EXPECT_EQ(ui.counting.count(Kind::remove), 0);
    EXPECT_EQ(showing(ui, 1), normal);
    EXPECT_EQ(transition->getProgress(), 1.0f);
    EXPECT_EQ(normal->getPosition(), juce::Point<int>(0, 50)) << "now sliding the other way, from below";
    EXPECT_EQ(transition->getChildComponent(1), normal);
}

// In both modes the outgoing page leaves the component tree at the end. With keepPrevious its
// native stays owned by the previous wrapper and is reused when its key returns; without it the
// native is removed and has to be created again.
TEST(ScrollScaleTransition, AKeptPageIsDetachedAndReusedWithItsNative)
{
    for (const bool keep : {false, true})
    {
        SCOPED_TRACE(keep);
        CountedUI ui;
        ui.host.render(panel(page("normal", 1), 0.3f, keep));
        LeafNative* normal = showing(ui, 1);
        ui.host.render(panel(page("capture", 2), 0.3f, keep));
        auto* transition = first<backend::TransitionPanel>(ui.host);
        ui.counting.clear();
        tickToTheEnd(*transition);

        EXPECT_EQ(transition->getNumChildComponents(), 1);
        EXPECT_EQ(ui.counting.count(Kind::remove), keep ? 0 : 1);
        EXPECT_EQ(transition->getPreviousWrapper().native != nullptr, keep);

        ui.counting.clear();
        ui.host.render(panel(page("normal", 1), 0.3f, keep));
        EXPECT_EQ(ui.counting.count(Kind::create), keep ? 0 : 1);
        // Without keeping, the old native has been deleted and its address means nothing any more,
        // so the pointers are compared in the kept case alone.
        if (keep)
        {
            EXPECT_EQ(showing(ui, 1), normal) << "the kept native came back";
        }
        EXPECT_EQ(transition->getNumChildComponents(), 2);
    }
}

// There is room for one previous page. When a third key arrives, the page kept there makes way for
// the page that is now going out.
TEST(ScrollScaleTransition, AThirdKeyDeletesTheKeptPageAndKeepsTheCurrentOneAsOutgoing)
{
    CountedUI ui;
    ui.host.render(panel(page("normal", 1), 0.3f, true));
    ui.host.render(panel(page("capture", 2), 0.3f, true));
    auto* transition = first<backend::TransitionPanel>(ui.host);
    tickToTheEnd(*transition);
    LeafNative* capture = showing(ui, 2);
    ui.counting.clear();

    ui.host.render(panel(page("settings", 3), 0.3f, true));
    EXPECT_EQ(ui.counting.count(Kind::remove), 1) << "the kept normal page";
    EXPECT_EQ(ui.counting.count(Kind::create), 1);
    EXPECT_EQ(transition->getPreviousWrapper().native.get(), capture);
    EXPECT_EQ(transition->getNumChildComponents(), 2);
}

TEST(ScrollScaleTransition, ADurationThatIsNotAPositiveNumberEndsTheTransitionAtOnce)
{
    // Infinity belongs here because a step of 1 / (60 x duration) would be 0, and a slide that
    // makes no progress would never end.
    for (const float duration :
         {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        for (const bool keep : {false, true})
        {
            SCOPED_TRACE(testing::Message() << duration << (keep ? " kept" : ""));
            CountedUI ui;
            ui.host.render(panel(page("a", 1), duration, keep));
            ui.counting.clear();
            ui.host.render(panel(page("b", 2), duration, keep));
            auto* transition = first<backend::TransitionPanel>(ui.host);
            EXPECT_FALSE(transition->isTimerRunning());
            // The end state is reached within the render itself: progress is 0, the new page is at
            // rest and opaque, and the old one is already removed or, if kept, detached.
            EXPECT_EQ(transition->getProgress(), 0.0f);
            EXPECT_EQ(showing(ui, 2)->getPosition(), juce::Point<int>(0, 0));
            EXPECT_EQ(showing(ui, 2)->getAlpha(), 1.0f);
            EXPECT_EQ(transition->getNumChildComponents(), 1);
            EXPECT_EQ(ui.counting.count(Kind::remove), keep ? 0 : 1);
        }
    }
}

TEST(ScrollScaleTransition, AnEmptyChildHasTheEmptyKeyAndNoNative)
{
    CountedUI ui;
    ui.host.render(panel(CDesc()));
    auto* transition = first<backend::TransitionPanel>(ui.host);
    EXPECT_EQ(transition->getChildWrapper().native, nullptr);
    EXPECT_FALSE(transition->isTimerRunning());

    // The first page after an empty child appears in place, although the key did change, because
    // there is no outgoing page.
    ui.host.render(panel(page("a", 1)));
    EXPECT_FALSE(transition->isTimerRunning()) << "nothing to slide away from";

    // Back to nothing: the page slides out and goes.
    ui.host.render(panel(CDesc()));
    EXPECT_TRUE(transition->isTimerRunning());
    EXPECT_EQ(transition->getChildWrapper().native, nullptr);
    tickToTheEnd(*transition);
    EXPECT_EQ(showing(ui, 1), nullptr);
    EXPECT_EQ(transition->getNumChildComponents(), 0);
}

TEST(ScrollScaleTransition, TheSlidingPagesAreDrawnWhereAndAsOpaqueAsTheyStand)
{
    CountedUI ui(&uiTest::registerSwatch);
    // Swatches replace the numbered leaves here because this test looks at drawn pixels and needs
    // solid colours.
    const auto coloured = [](ComponentKey key, std::uint32_t colour)
    { return panel(uiTest::swatch(std::move(key), colour)); };
    ui.host.render(coloured("b", 0xff0000ff));
    ui.host.render(coloured("a", 0xffff0000)); // direction -1: the red page comes from above
    auto* transition = first<backend::TransitionPanel>(ui.host);
    // Nine of the eighteen ticks, which is half of the slide.
    for (int i = 0; i < 9; ++i)
        transition->timerCallback();

    // progress 1/2, eased 1/4: red from y -12 at alpha 3/4, over blue from
    // y 37 at alpha 1/4.
    const juce::Image image = testSupport::snapshotOf(ui.host.rootJuce());
    // Row 20 lies above the blue page's top at 37, and row 195 below the red page's bottom at 200
    // - 12 = 188, so each sample sees a single page. Alpha 3/4 of 255 is about 191, and 1/4 about
    // 64.
    const juce::Colour redOnly = image.getPixelAt(100, 20);
    const juce::Colour blueOnly = image.getPixelAt(100, 195);
    EXPECT_EQ(redOnly.getBlue(), 0);
    EXPECT_NEAR(redOnly.getAlpha(), 191, 3);
    EXPECT_EQ(blueOnly.getRed(), 0);
    EXPECT_NEAR(blueOnly.getAlpha(), 64, 3);
    EXPECT_EQ(testSupport::inkBounds(image, juce::Colours::transparentBlack), Rect(0, 0, 200, 200));
}

} // namespace

} // namespace scrollScaleTransitionTest

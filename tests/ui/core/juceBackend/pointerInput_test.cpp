/*
 * Checks the input area, drag source, visibility trigger and window drag handle, from their
 * descriptions down to the JUCE components. Actions made by noting() and notingDrags() append to
 * lists owned by the test, so the order and number of calls can be compared with what is expected.
 * Tests that need a real pointer begin with REQUIRE_REAL_INPUT and put the root in a desktop
 * window; others call the JUCE callbacks directly or paint snapshots. Effects that arrive through
 * the message loop are checked after pumping messages.
 */
#include "ui/core/juceBackend/pointerInput.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/scrollScaleTransition.h"
#include "ui/core/juceBackend/rootComponent.h"
#include "ui/core/juceBackend/varAnyWrapper.h"

#include "support/instrumentedLeaf.h"
#include "support/logLines.h"
#include "support/pixelChecks.h"
#include "support/realInput.h"
#include "support/testDisplay.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pointerInputTest
{
namespace
{
using testSupport::CountedUI;
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using decl::DragData;
using Calls = std::vector<std::string>;
using Offsets = std::vector<std::pair<int, int>>;

void note(Calls* log, const char* what)
{
    log->push_back(what);
}

// Binds the address of the log and the text pointer, so the call appends to the test's own list.
// The text must outlive the action, which string literals do.
Action<> noting(Calls& log, const char* what)
{
    return Action<>(TypeErasedFunction::bind(&note, &log, what));
}

void noteDrag(std::vector<DragData>* log, const DragData& data)
{
    log->push_back(data);
}

Action<DragData> notingDrags(std::vector<DragData>& log)
{
    return Action<DragData>(TypeErasedFunction::bind(&noteDrag, &log));
}

void noteOffset(Offsets* log, const std::pair<int, int>& offset)
{
    log->push_back(offset);
}

// The predicate accepts any T, so this suits trees where it does not matter which native of that
// type is found.
template <typename T> T* first(testSupport::UITestHost& host)
{
    return testSupport::findNative<T>(host.rootJuce(), [](T&) { return true; });
}

// The list of files stays empty, as for a drag that starts inside the program; the number tells
// payloads apart.
DragData payload(int value)
{
    return DragData{ComparableAny(value), {}};
}

// ---------------------------------------------------------------------------
// Input area

// An input area of 200 x 200 reporting presses, releases and double clicks.
decl::InputArea clickArea(Calls& log)
{
    decl::InputArea area;
    area.layout = LayoutProps::at(0, 0, 200, 200);
    area.onMouseDown = noting(log, "down");
    area.onRightMouseDown = noting(log, "right down");
    area.onMouseUp = noting(log, "up");
    area.onMouseEnter = noting(log, "enter");
    area.onMouseExit = noting(log, "exit");
    area.onDoubleClick = noting(log, "double click");
    return area;
}

TEST(PointerInput, RealClicksRunThePressActionOfTheirButtonThenTheRelease)
{
    REQUIRE_REAL_INPUT();
    CountedUI ui;
    Calls log;
    ui.host.render(clickArea(log));
    testSupport::OnDesktop window(ui.host.rootJuce(), {100, 100, 200, 200});
    // The window covers 100 to 300 on both axes, so this point is its centre, and entering is
    // reported before any button is pressed.
    testSupport::moveMouseTo({200, 200});
    EXPECT_EQ(log, Calls{"enter"});

    struct Case
    {
        int button;
        Calls expected;
    };
    // The right button has a press action of its own. The middle button shares the left one's, and
    // all three share the release action.
    const Case cases[] = {
        {testSupport::mouseButton::left, {"down", "up"}},
        {testSupport::mouseButton::right, {"right down", "up"}},
        {testSupport::mouseButton::middle, {"down", "up"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.button);
        log.clear();
        testSupport::clickMouse(c.button);
        EXPECT_EQ(log, c.expected);
        testSupport::pumpMessages(600); // no double click with the next one
    }

    log.clear();
    // Outside the window, which ends at 300, so the pointer leaves the area.
    testSupport::moveMouseTo({400, 400});
    EXPECT_EQ(log, Calls{"exit"});
}

TEST(PointerInput, ADragOffsetIsRoundedToWholePixels)
{
    CountedUI ui;
    Offsets offsets;
    decl::InputArea area;
    area.onMouseDrag = Action<std::pair<int, int>>(TypeErasedFunction::bind(&noteOffset, &offsets));
    ui.host.render(area);
    auto* native = first<backend::InputArea>(ui.host);

    // The pointer is at 13.6, 7.4 and was pressed at 10, 10, an offset of 3.6, -2.6. Rounding
    // gives 4, -3, where cutting off the fraction would give 3, -2.
    const juce::MouseEvent drag(juce::Desktop::getInstance().getMainMouseSource(), {13.6f, 7.4f}, {}, 1.0f, 0.0f,
                                0.0f, 0.0f, 0.0f, native, native, juce::Time::getCurrentTime(), {10.0f, 10.0f},
                                juce::Time::getCurrentTime(), 1, true);
    native->mouseDrag(drag);
    EXPECT_EQ(offsets, (Offsets{{4, -3}}));
}

// Kept away from the display: on X, JUCE 7.0.5 makes its dragging-hand
// cursor from an embedded GIF whose decoder reads before its buffer, which
// UndefinedBehaviorSanitizer stops at. Without a display (JUCE falls back to
// ":0" when DISPLAY is unset, so it names one that does not exist) the cursor
// is only recorded.
struct WithoutDisplay
{
    WithoutDisplay()
    {
        // The value is copied into a string, since the pointer from getenv may no longer be valid
        // once setenv changes the variable.
        if (const char* display = std::getenv("DISPLAY"))
            saved = display;
        setenv("DISPLAY", ":65000", 1);
    }
    ~WithoutDisplay()
    {
        // An empty copy means that DISPLAY was unset or empty before, and in both cases it ends up
        // unset.
        if (saved.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", saved.c_str(), 1);
    }
    std::string saved;
};

TEST(PointerInput, TheCursorAndTooltipFollowTheProps)
{
    // Declared before the host so that DISPLAY is changed before the host is built and restored
    // after it is destroyed.
    WithoutDisplay noDisplay;
    CountedUI ui;
    struct Case
    {
        int cursor;
        juce::MouseCursor::StandardCursorType shown;
    };
    // The order matters: 0 comes after two special cursors, so it also shows that the normal
    // cursor is restored, and 7 shows that a number without a cursor falls back to the normal one.
    const Case cases[] = {
        {1, juce::MouseCursor::PointingHandCursor},
        {2, juce::MouseCursor::DraggingHandCursor},
        {0, juce::MouseCursor::NormalCursor},
        {7, juce::MouseCursor::NormalCursor},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.cursor);
        decl::InputArea area;
        area.cursor = c.cursor;
        area.tooltip = std::string("Drag me ") + std::to_string(c.cursor);
        ui.host.render(area);
        auto* native = first<backend::InputArea>(ui.host);
        EXPECT_TRUE(native->getMouseCursor() == c.shown);
        EXPECT_EQ(native->getTooltip(), juce::String("Drag me ") + juce::String(c.cursor));
    }
}

decl::InputArea dropArea(Calls& log, std::vector<DragData>& drags)
{
    decl::InputArea area;
    area.layout = LayoutProps::at(0, 0, 200, 200);
    // dropArgs<1> lets an action without arguments stand where one taking DragData is needed. The
    // sequence then writes the name to log and the data to drags, so both lists grow together on
    // each event.
    area.onDragEnter = Action<DragData>::sequence(Action<DragData>::dropArgs<1>(noting(log, "drag enter")),
                                                  notingDrags(drags));
    area.onDragExit = Action<DragData>::sequence(Action<DragData>::dropArgs<1>(noting(log, "drag exit")),
                                                 notingDrags(drags));
    area.onDrop =
        Action<DragData>::sequence(Action<DragData>::dropArgs<1>(noting(log, "drop")), notingDrags(drags));
    return area;
}

// No outside drag source exists on the test display: the file-drop
// callbacks are called as the platform would.
TEST(PointerInput, FilesDraggedInCarryANullPayloadAndTheirPaths)
{
    CountedUI ui;
    Calls log;
    std::vector<DragData> drags;
    ui.host.render(dropArea(log, drags));
    auto* native = first<backend::InputArea>(ui.host);

    juce::StringArray files;
    files.add("/tmp/Clean Amp.nam");
    files.add(juce::String::fromUTF8("/tmp/R\xc3\xa4ume/hall.wav"));
    EXPECT_TRUE(native->isInterestedInFileDrag(files));
    native->fileDragEnter(files, 10, 10);
    // Moves inside the area run no action: the expected log has nothing between the enter and the
    // drop.
    native->fileDragMove(files, 20, 20);
    native->fileDragMove(files, 30, 30);
    // A drop ends the drag by itself, with no exit reported before or after it.
    native->filesDropped(files, 30, 30);
    native->fileDragEnter(files, 10, 10);
    native->fileDragExit(files);

    EXPECT_EQ(log, (Calls{"drag enter", "drop", "drag enter", "drag exit"}));
    // Files have no program payload, so the value is a null pointer and the paths carry the
    // information, with the non-ASCII name kept as UTF-8.
    const DragData expected{ComparableAny(nullptr), {"/tmp/Clean Amp.nam", "/tmp/R\xc3\xa4ume/hall.wav"}};
    ASSERT_EQ(drags.size(), 4u);
    for (const DragData& data : drags)
        EXPECT_TRUE(data == expected);
    EXPECT_FALSE(drags[0] == payload(0)) << "a file drag never equals one from inside the program";
}

TEST(PointerInput, OnlyADescriptionHoldingDragDataRunsTheDragActions)
{
    CountedUI ui;
    Calls log;
    std::vector<DragData> drags;
    ui.host.render(dropArea(log, drags));
    auto* native = first<backend::InputArea>(ui.host);
    // Starts collecting before the callbacks run, so that the check at the end covers all cases: a
    // foreign description is ignored quietly, not logged as an error.
    testSupport::LogLines lines;

    struct Case
    {
        const char* what;
        juce::var description;
        bool runs;
    };
    // The second wrapper case matters because the class is right and only the type inside differs,
    // so checking the class of the object alone would not be enough.
    const Case cases[] = {
        {"text from a plain JUCE component", juce::var("some text"), false},
        {"no description", juce::var(), false},
        {"an object of another class", juce::var(new juce::DynamicObject()), false},
        {"a wrapper holding another type", juce::var(new backend::VarAnyWrapper(std::any(42))), false},
        {"a wrapper holding drag data", juce::var(new backend::VarAnyWrapper(std::any(payload(7)))), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.clear();
        drags.clear();
        const juce::DragAndDropTarget::SourceDetails details(c.description, nullptr, {5, 5});
        // The area accepts every source at this point. Whether the description holds drag data is
        // decided in the callbacks that follow.
        EXPECT_TRUE(native->isInterestedInDragSource(details));
        native->itemDragEnter(details);
        native->itemDragExit(details);
        native->itemDropped(details);
        // Enter, exit and drop are called once each, so a valid description gives three entries
        // and any other gives none.
        EXPECT_EQ(log.size(), c.runs ? 3u : 0u);
        for (const DragData& data : drags)
            EXPECT_TRUE(data == payload(7));
    }
    EXPECT_TRUE(lines.errors().empty());
}

// ---------------------------------------------------------------------------
// Drag source

void fireDrag(std::shared_ptr<TriggerState<DragData>> trigger, DragData data, const std::pair<int, int>&)
{
    // The offset of the pointer is not used. A drag sends many such events and each fires the
    // trigger again, while the tests below expect a single drag start.
    trigger->fire(data);
}

// A row: a drag source (left, 100 x 100) whose content fires its trigger on
// every pointer drag, and a drop target (right, 100 x 100).
struct DragScene
{
    std::shared_ptr<TriggerState<DragData>> trigger = TriggerState<DragData>::create();
    Calls log;
    std::vector<DragData> drops;

    // Builds a fresh description from the current trigger, so a test can replace the trigger and
    // render again to see the source follow it.
    CDesc describe(bool withSource = true)
    {
        decl::InputArea handle;
        // The handle and the source share one trigger: the handle fires it with the payload, and
        // the source, listening to it, starts the drag.
        handle.onMouseDrag = Action<std::pair<int, int>>(TypeErasedFunction::bind(&fireDrag, trigger, payload(3)));
        decl::DragSource source{.layout = LayoutProps::at(0, 0, 100, 100),
                                .child = handle,
                                .trigger = trigger,
                                .onDragStart = noting(log, "drag start"),
                                .onDragEnd = noting(log, "drag end")};
        decl::InputArea target;
        target.layout = LayoutProps::at(100, 0, 100, 100);
        target.onDragEnter = Action<DragData>::dropArgs<1>(noting(log, "target enter"));
        target.onDragExit = Action<DragData>::dropArgs<1>(noting(log, "target exit"));
        // A drop is stored in drops and not named in log, which is why the expected logs below
        // show no entry for it.
        target.onDrop = notingDrags(drops);
        decl::Stack row;
        row.layout = LayoutProps::at(0, 0, 200, 100);
        // A spacer takes the source's place, so the target remains the second child in both
        // descriptions.
        if (withSource)
            row.children.push_back(source);
        else
            row.children.push_back(decl::Spacer{});
        row.children.push_back(target);
        return row;
    }
};

TEST(PointerInput, ARealDragStartsOneDragAndEndsItOnceWhetherDroppedOrNot)
{
    REQUIRE_REAL_INPUT();
    struct Case
    {
        const char* what;
        juce::Point<int> releaseAt; // screen
        Calls expected;
        std::size_t drops;
    };
    // The window is at (100, 100): the source at x 100..199, the target at 200..299.
    const Case cases[] = {
        {"dropped on the target", {250, 150}, {"drag start", "target enter", "drag end"}, 1},
        {"released over nothing", {250, 400}, {"drag start", "target enter", "target exit", "drag end"}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CountedUI ui;
        DragScene scene;
        ui.host.render(scene.describe());
        testSupport::OnDesktop window(ui.host.rootJuce(), {100, 100, 200, 100});
        auto* source = first<backend::DragSource>(ui.host);

        // The last argument keeps the button down, so the drag is still running when the source is
        // asked and the release can happen elsewhere.
        testSupport::dragMouse({150, 150}, {250, 150}, 10, false);
        EXPECT_TRUE(source->isDragging());
        testSupport::moveMouseTo(c.releaseAt);
        testSupport::releaseMouse(testSupport::mouseButton::left);
        // The end of the drag arrives through the message loop, so it is waited for. The further
        // pumping gives a second end the chance to show up in the log.
        EXPECT_TRUE(testSupport::pumpUntil([&] { return !source->isDragging(); }));
        testSupport::pumpMessages(100);
        EXPECT_EQ(scene.log, c.expected);
        // Asserted because the payload check below reads the first drop.
        ASSERT_EQ(scene.drops.size(), c.drops);
        if (c.drops > 0)
        {
            EXPECT_TRUE(scene.drops[0] == payload(3));
        }
    }
}

TEST(PointerInput, ADragSourceDestroyedMidDragEndsItsDragAtOnceAndOnlyOnce)
{
    REQUIRE_REAL_INPUT();
    CountedUI ui;
    DragScene scene;
    ui.host.render(scene.describe());
    testSupport::OnDesktop window(ui.host.rootJuce(), {100, 100, 200, 100});

    // The drag stops at x 180, still over the source, so the target has reported nothing yet.
    testSupport::dragMouse({150, 150}, {180, 150}, 6, false);
    ASSERT_EQ(scene.log, Calls{"drag start"});
    // Drops the source from the tree in the middle of its drag. The end must be in the log as soon
    // as the render returns, before any message is pumped.
    ui.host.render(scene.describe(false));
    EXPECT_EQ(scene.log, (Calls{"drag start", "drag end"}));

    // Moving over the target and releasing must add nothing: the drag is already over, so its end
    // stays the last entry and is there once.
    testSupport::moveMouseTo({250, 150});
    testSupport::releaseMouse(testSupport::mouseButton::left);
    testSupport::pumpMessages(200);
    EXPECT_EQ(scene.log.back(), "drag end");
    EXPECT_EQ(std::count(scene.log.begin(), scene.log.end(), "drag end"), 1);
    // The scene still owns the trigger, so this shows that the destroyed source removed its
    // listener instead of leaving it behind.
    EXPECT_EQ(scene.trigger->listenerCount(), 0u);
}

TEST(PointerInput, ANewTriggerStateReleasesTheOldOneAndAFireWithoutADragStartsNothing)
{
    CountedUI ui;
    DragScene scene;
    ui.host.render(scene.describe());
    // A second owner keeps the old trigger alive after the scene lets go of it, so its listeners
    // can still be counted.
    const auto old = scene.trigger;
    EXPECT_EQ(old->listenerCount(), 1u);
    scene.trigger = TriggerState<DragData>::create();
    ui.host.render(scene.describe());
    EXPECT_EQ(old->listenerCount(), 0u);
    EXPECT_EQ(scene.trigger->listenerCount(), 1u);

    // No pointer is being dragged: the toolkit starts nothing.
    scene.trigger->fire(payload(1));
    EXPECT_FALSE(first<backend::DragSource>(ui.host)->isDragging());
    EXPECT_TRUE(scene.log.empty());

    // The root ignores notifications about drags of other sources.
    juce::Label plain;
    // Called directly with a label that belongs to no drag source, as a plain JUCE drag inside the
    // root would report it.
    ui.host.root().dragOperationStarted({juce::var("text"), &plain, {}});
    ui.host.root().dragOperationEnded({juce::var("text"), &plain, {}});
    EXPECT_TRUE(scene.log.empty());
}

// ---------------------------------------------------------------------------
// Visibility trigger

// A scroll view 300 high showing a leaf 500 high, then a visibility trigger.
decl::ScrollView scrolledList(const std::shared_ptr<TriggerState<float>>& scrollTo, Calls& log)
{
    // The trigger starts at y 500, under the leaf, so it is out of the 300 high view until the
    // list is scrolled.
    decl::VBox list;
    list.children.push_back(uiTest::leaf({}, 1, {200, 500}));
    list.children.push_back(decl::VisibilityTrigger{.layout = LayoutProps::at(0, 0, 200, 32),
                                                    .onVisible = noting(log, "visible"),
                                                    .onRemoved = noting(log, "removed")});
    decl::ScrollView view;
    view.layout = LayoutProps::at(0, 0, 300, 300);
    view.child = list;
    view.scrollTo = scrollTo;
    return view;
}

TEST(PointerInput, AVisibilityTriggerReportsItsFirstPaintOnlyOnceScrolledIntoView)
{
    CountedUI ui;
    Calls log;
    const auto scrollTo = TriggerState<float>::create();
    ui.host.render(scrolledList(scrollTo, log));
    testSupport::snapshotOf(ui.host.rootJuce()); // paints what is in view
    EXPECT_TRUE(log.empty());

    // The list is 500 + 32 = 532 high and the view 300, so an offset of 232 brings the trigger's
    // whole 32 pixels to the bottom of the view.
    scrollTo->fire(232.0f);
    testSupport::snapshotOf(ui.host.rootJuce());
    EXPECT_EQ(log, Calls{"visible"});
    // Painting again and rendering equal props must both leave the log alone: the first paint is
    // reported once, not once per paint.
    testSupport::snapshotOf(ui.host.rootJuce());
    ui.host.render(scrolledList(scrollTo, log)); // equal props
    testSupport::snapshotOf(ui.host.rootJuce());
    EXPECT_EQ(log, Calls{"visible"});

    // Replacing the whole tree destroys the trigger, and since it had been painted, its removal is
    // reported.
    ui.host.render(uiTest::leaf({}, 2));
    EXPECT_EQ(log, (Calls{"visible", "removed"}));
}

TEST(PointerInput, AVisibilityTriggerNeverPaintedRunsNoOnRemoved)
{
    CountedUI ui;
    Calls log;
    ui.host.render(scrolledList(TriggerState<float>::create(), log));
    testSupport::snapshotOf(ui.host.rootJuce());
    // The trigger goes away here without having been in view, so its removal stays silent:
    // onRemoved pairs with an earlier onVisible.
    ui.host.render(uiTest::leaf({}, 2));
    EXPECT_TRUE(log.empty());
}

TEST(PointerInput, OnChangedRunsAtOnceWheneverADifferentActionArrives)
{
    CountedUI ui;
    Calls log;
    const Action<> x = noting(log, "X");
    const Action<> y = noting(log, "Y");
    struct Step
    {
        Action<> onChanged;
        Calls expected;
    };
    // The first step has no action and the log stays empty. X runs when it arrives but not when it
    // comes again, Y runs because it differs from X, and going back to no action runs nothing.
    const Step steps[] = {{Action<>(), {}}, {x, {"X"}}, {x, {"X"}}, {y, {"X", "Y"}}, {Action<>(), {"X", "Y"}}};
    for (const Step& step : steps)
    {
        ui.host.render(decl::VisibilityTrigger{.onChanged = step.onChanged});
        EXPECT_EQ(log, step.expected);
    }
    // One creation for all five steps shows that the calls come from updates of the same native
    // and not from new ones being built.
    EXPECT_EQ(ui.counting.count(testSupport::CountingRegistry::Kind::create), 1);
}

// ---------------------------------------------------------------------------
// Window drag handle

TEST(PointerInput, AWindowDragHandleMovesTheTopLevelWindowWithThePointer)
{
    REQUIRE_REAL_INPUT();
    CountedUI ui;
    ui.host.render(decl::WindowDragHandle{.layout = LayoutProps::at(0, 0, 200, 40)});
    testSupport::OnDesktop window(ui.host.rootJuce(), {300, 300, 200, 40});
    // The pointer goes 30 to the right and 10 up, so the window must follow from 300, 300 to 330,
    // 290.
    testSupport::dragMouse({350, 320}, {380, 310}, 6);
    testSupport::pumpMessages(100);
    EXPECT_EQ(ui.host.rootJuce().getScreenPosition(), juce::Point<int>(330, 290));
}

} // namespace

} // namespace pointerInputTest

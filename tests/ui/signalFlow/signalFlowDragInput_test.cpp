// Blocks of the chain view pressed, double-clicked and dragged with the
// display's real pointer (xdotool), the view hosted as the main window hosts
// it; and a drag source of the test's own that carries the library's
// payloads into it.

#include "signalFlowFixture.h"

#include "ui/core/component/pointerInput.h"
#include "ui/core/component/treeView.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/layoutContainers.h"
#include "ui/core/juceBackend/pointerInput.h"

#include "support/realInput.h"
#include "support/screenHost.h"
#include "support/testDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <set>
#include <vector>

namespace signalFlowDragInputTest
{
namespace
{
using namespace signalFlowFixture;
using CompositeComponent = ui::juceBackend::CompositeComponent;
using Point = juce::Point<int>;

std::vector<UUID> selections;
void noteSelection(const UUID& slot)
{
    selections.push_back(slot);
}

// Where the test's own drag source lies, left of the chain view.
const juce::Rectangle<int> sourceArea{40, 400, 60, 60};

// Input, A (10), B (11), [C (12) | D (13)] between split 20 and join 21, Output.
Chain dragChain()
{
    Chain chain;
    chain.slot(10, "gate").slot(11, "drive").slot(12, "amp").slot(13, "cab").slot(20, "split").slot(21, "join");
    chain.routing({id(10), id(11), parallel(20, {id(12)}, {id(13)}, 21)});
    return chain;
}

struct SignalFlowDragInput : ::testing::Test
{
    std::unique_ptr<testSupport::ScreenHost> host;
    ui::SignalFlow props;
    std::shared_ptr<TriggerState<DragData>> libraryDrag = TriggerState<DragData>::create();
    DragData libraryPayload = libraryRow();
    bool counted = false; // the host counts what each render creates and updates

    void show(const Chain& chain)
    {
        selections.clear();
        props = chain.props;
        props.selectBlock = Action<UUID>(TypeErasedFunction(&noteSelection));
        host = std::make_unique<testSupport::ScreenHost>(counted);
        host->screen = [this]
        {
            namespace decl = ui::declarative;
            // A drag source standing for the library browser's rows.
            decl::InputArea grip;
            grip.onMouseDrag = Action<std::pair<int, int>>::fromFunction(
                &decl::beginDragPastThreshold, Trigger<DragData>::fireActionFor(libraryDrag), libraryPayload.data);
            decl::Rectangle face;
            face.fill = 0xff3060c0;
            decl::Stack content;
            content.children = {std::move(grip), std::move(face)};
            decl::DragSource source;
            source.layout = LayoutProps::at(sourceArea.getX(), sourceArea.getY(), sourceArea.getWidth(),
                                            sourceArea.getHeight());
            source.child = std::move(content);
            source.trigger = libraryDrag;
            decl::Stack window;
            window.children = {testSupport::scaledToFitAt(testSupport::chainViewArea, props), std::move(source)};
            return CDesc(window);
        };
        host->showOnDisplay();
    }

    void TearDown() override { host.reset(); }

    CompositeComponent* view()
    {
        return testSupport::findNative<CompositeComponent>(host->window(), [](CompositeComponent& c) {
            return c.getProps().value.type() == typeid(ui::SignalFlow);
        });
    }
    const ui::SignalFlow::State& viewState()
    {
        return std::any_cast<const ui::SignalFlow::State&>(view()->getCompositeState().value);
    }

    CompositeComponent* block(const UUID& slot)
    {
        return testSupport::findNative<CompositeComponent>(host->window(), [&](CompositeComponent& c) {
            const auto* p = std::any_cast<SignalFlowBlock>(&c.getProps().value);
            return p != nullptr && p->key == ComponentKey(slot.toString());
        });
    }
    SignalFlowBlock::State blockState(const UUID& slot)
    {
        return std::any_cast<const SignalFlowBlock::State&>(block(slot)->getCompositeState().value);
    }
    Point centreOf(const UUID& slot)
    {
        const juce::Rectangle<int> area = host->areaOf(*block(slot));
        return area.getCentre();
    }

    // The drop target standing for `cursor`, found by what a library drop on
    // it adds (asked while no block of the view is dragged).
    Point targetCentre(const Cursor& cursor)
    {
        Renderer probe;
        CompositeComponent* target = testSupport::findNative<CompositeComponent>(
            host->window(), [&](CompositeComponent& c) {
                const auto* p = std::any_cast<SignalFlowDropTarget>(&c.getProps().value);
                return p != nullptr && cursorOf(probe, p->onDrop) == cursor;
            });
        EXPECT_NE(target, nullptr) << text(cursor);
        return target == nullptr ? Point() : host->areaOf(*target).getCentre();
    }

    // The area whose press selects `slot` (a junction's, the input block's).
    Point selectingAreaCentre(const UUID& slot)
    {
        const Action<> selects = Action<>::bindArgs(props.selectBlock, slot);
        auto* area = testSupport::findNative<ui::juceBackend::InputArea>(
            host->window(), [&](ui::juceBackend::InputArea& a) { return a.getProps().onMouseDown == selects; });
        EXPECT_NE(area, nullptr);
        return area == nullptr ? Point() : host->areaOf(*area).getCentre();
    }

    void moveTo(Point to, int settleMilliseconds = 20)
    {
        // A synchronous move to where the pointer already is waits for a
        // motion event that never comes.
        if (juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt() == to)
            testSupport::xdotool("mousemove --sync " + std::to_string(to.x + 1) + " " + std::to_string(to.y + 1), 0);
        testSupport::xdotool("mousemove --sync " + std::to_string(to.x) + " " + std::to_string(to.y), 0);
        host->settle(settleMilliseconds);
    }
    void press()
    {
        testSupport::pressMouse(testSupport::mouseButton::left);
        host->settle();
    }
    // The drag's end reaches the source after the release's own messages:
    // two rounds of the editor's update.
    void release()
    {
        testSupport::releaseMouse(testSupport::mouseButton::left);
        host->settle(60);
        host->settle(20);
    }
    // A drag with the button held from `from` to `to`, in moves of at most
    // `step` px after a first one of 12 px, past the threshold.
    void drag(Point from, Point to, bool releaseAtEnd = true, int step = 40)
    {
        moveTo(from);
        press();
        const Point delta = to - from;
        const int length = std::max(std::abs(delta.x), std::abs(delta.y));
        if (length > 12)
            moveTo(from + delta * 12 / length);
        const int steps = std::max(1, length / step);
        for (int i = 1; i <= steps; ++i)
            moveTo(from + delta * i / steps);
        if (releaseAtEnd)
            release();
    }

    void clearRecords() { host->externalActions().clear(); }
    std::vector<ComparableAny> records() { return host->externalActions(); }

    // No target or block is left lit.
    void expectNoHighlight()
    {
        std::function<void(juce::Component&)> visit = [&](juce::Component& c) {
            if (auto* composite = dynamic_cast<CompositeComponent*>(&c))
            {
                if (const auto* s = std::any_cast<SignalFlowDropTarget::State>(&composite->getCompositeState().value))
                {
                    EXPECT_FALSE(s->dragOver);
                }
                if (const auto* s = std::any_cast<SignalFlowBlock::State>(&composite->getCompositeState().value))
                {
                    EXPECT_FALSE(s->dragOver);
                }
            }
            for (juce::Component* child : c.getChildren())
                visit(*child);
        };
        visit(host->window());
    }
};

TEST_F(SignalFlowDragInput, APressSelectsAndOnlyAMoveBeyondNinePixelsStartsADrag)
{
    REQUIRE_REAL_INPUT();
    show(dragChain());
    const UUID b = id(11);
    struct Case
    {
        Point offset;
        bool drags;
    };
    for (const Case& c : {Case{{9, 9}, false}, Case{{10, 0}, true}, Case{{0, -10}, true}})
    {
        SCOPED_TRACE(c.offset.toString());
        selections.clear();
        const Point start = centreOf(b);
        moveTo(start);
        press();
        EXPECT_EQ(selections, std::vector<UUID>{b}) << "the press selects";
        moveTo(start + c.offset);
        host->settle(30);
        EXPECT_EQ(blockState(b).dragging, c.drags);
        EXPECT_EQ(viewState().dragged, c.drags ? b : UUID());
        // The header is the block's one inner stack; while carried, it is gone.
        ASSERT_EQ(block(b)->getNumChildComponents(), 1);
        const juce::Component& stack = *block(b)->getChildComponent(0);
        const bool header = std::any_of(stack.getChildren().begin(), stack.getChildren().end(), [](juce::Component* child)
                                        { return dynamic_cast<ui::juceBackend::Stack*>(child) != nullptr; });
        EXPECT_EQ(header, !c.drags);
        release();
        EXPECT_FALSE(blockState(b).dragging);
        EXPECT_EQ(viewState().dragged, UUID());
        expectNoHighlight();
    }
}

TEST_F(SignalFlowDragInput, ADoubleClickBypassesOrEnablesTheBlock)
{
    REQUIRE_REAL_INPUT();
    Chain chain = dragChain();
    chain.slot(12, "amp", false);
    show(chain);
    for (const auto& [slot, enabled] : {std::pair{id(11), false}, std::pair{id(12), true}})
    {
        clearRecords();
        moveTo(centreOf(slot));
        testSupport::xdotool("click --repeat 2 --delay 80 1", 0);
        host->settle(120);
        EXPECT_EQ(host->recordsOf<appActions::ChangeSignalFlowBlockEnabled>(),
                  (std::vector<appActions::ChangeSignalFlowBlockEnabled>{{slot, enabled}}));
    }
}

TEST_F(SignalFlowDragInput, ABlockDroppedInTheViewMovesOrSwapsAndOutsideDoesNothing)
{
    REQUIRE_REAL_INPUT();
    show(dragChain());
    const UUID b = id(11), c = id(12);

    // B onto the cell before A.
    clearRecords();
    drag(centreOf(b), targetCentre({{0}, 0}));
    EXPECT_EQ(host->recordsOf<appActions::MoveSignalFlowBlockBefore>(),
              (std::vector<appActions::MoveSignalFlowBlockBefore>{{b, {{0}, 0}}}));
    expectNoHighlight();

    // B onto C, and onto itself.
    for (const UUID& onto : {c, b})
    {
        clearRecords();
        const Point to = onto == b ? centreOf(b) + Point(0, 14) : centreOf(onto);
        drag(centreOf(b), onto == b ? centreOf(b) + Point(30, 0) : to, false);
        if (onto == b)
            moveTo(to);
        release();
        EXPECT_EQ(host->recordsOf<appActions::SwapSignalFlowBlocks>(),
                  (std::vector<appActions::SwapSignalFlowBlocks>{{b, onto}}));
        EXPECT_EQ(records().size(), 1u);
        expectNoHighlight();
    }

    // B released below the view.
    clearRecords();
    drag(centreOf(b), {centreOf(b).x, 600});
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(viewState().dragged, UUID());
}

TEST_F(SignalFlowDragInput, LibraryItemsDroppedAddAboveABlockLoadIntoABlockAndNothingElsewhere)
{
    REQUIRE_REAL_INPUT();
    for (const DragData& payload : {libraryRow(), searchResult()})
    {
        libraryPayload = payload;
        show(dragChain());
        const bool row = std::any_cast<ui::LibraryDragData>(&payload.data.value) != nullptr;
        const Point source = sourceArea.getCentre();

        clearRecords();
        drag(source, targetCentre({{1}, 1}));
        EXPECT_EQ(host->recordsOf<appActions::AddSignalFlowBlock>(),
                  (std::vector<appActions::AddSignalFlowBlock>{{libraryRevision, {{1}, 1}}}));

        clearRecords();
        drag(source, centreOf(id(12)));
        EXPECT_EQ(host->recordsOf<appActions::LoadLibraryItem>(),
                  (std::vector<appActions::LoadLibraryItem>{
                      {id(12), libraryRevision, row ? std::optional<LibraryPath>(libraryPath) : std::nullopt}}));

        // The input block, then the split junction.
        for (const UUID& slot : {inputSlot, id(20)})
        {
            SCOPED_TRACE(slot.toString());
            clearRecords();
            drag(source, selectingAreaCentre(slot));
            EXPECT_TRUE(records().empty());
        }
        expectNoHighlight();
        host.reset();
    }
}


// Paints of the window it covers; draws nothing and takes no input.
class PaintWatch : public juce::Component
{
public:
    PaintWatch()
    {
        setInterceptsMouseClicks(false, false);
        setOpaque(false);
    }
    void paint(juce::Graphics&) override { lastPaint = std::chrono::steady_clock::now(), ++paints; }
    std::chrono::steady_clock::time_point lastPaint;
    int paints = 0;
};

// The composite that rendered a native: its nearest composite ancestor (a
// composite's own props update is its own render).
const juce::Component* renderingComposite(const NativeComponent* native)
{
    const juce::Component* component = ui::juceBackend::juceComponentOf(const_cast<NativeComponent*>(native));
    if (dynamic_cast<const CompositeComponent*>(component) != nullptr)
        return component;
    for (const juce::Component* c = component == nullptr ? nullptr : component->getParentComponent(); c != nullptr;
         c = c->getParentComponent())
        if (dynamic_cast<const CompositeComponent*>(c) != nullptr)
            return c;
    return nullptr;
}

// A drag across a long chain renders only the two components whose
// highlight changes at each step; the whole view renders when the drag
// starts and when it ends.
TEST_F(SignalFlowDragInput, ADragAcrossTwentyBlocksRendersOnlyWhatItsHighlightChanges)
{
    REQUIRE_REAL_INPUT();
    Chain chain;
    signalFlow::Routing routing;
    const char* kinds[] = {"gate", "drive", "amp", "cab", "eq"};
    for (int i = 0; i < 20; ++i)
    {
        chain.slot(10 + i, kinds[i % 5]);
        routing = routing.push_back(id(10 + i));
    }
    chain.routing(routing);
    counted = true;
    show(chain);
    PaintWatch watch;
    host->window().addAndMakeVisible(watch);
    watch.setBounds(host->window().getLocalBounds());
    watch.toFront(false);
    testSupport::CountingRegistry& counting = *host->counting;

    const Point from = centreOf(id(10)), to = targetCentre({{20}, 0});
    moveTo(from);
    press();
    const juce::Component* viewComponent = view();
    std::vector<double> milliseconds;
    int rendersPerStepMax = 0, steps = 0;
    for (int x = from.x + 10; x <= to.x; x += 10, ++steps)
    {
        counting.clear();
        const int paintsBefore = watch.paints;
        const auto start = std::chrono::steady_clock::now();
        testSupport::xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(from.y), 0);
        // What the editor does: the events, then one update that applies the
        // state mutations and renders; then the window paints.
        testSupport::pumpUntil([] { return !juce::dispatchNextMessageOnSystemQueue(true); }, 200);
        host->testHost().runPosted();
        testSupport::pumpUntil([&] { return watch.paints > paintsBefore; }, 60);
        if (watch.paints > paintsBefore)
            milliseconds.push_back(std::chrono::duration<double, std::milli>(watch.lastPaint - start).count());

        std::set<const juce::Component*> rendered;
        for (const auto& event : counting.events())
            if (event.kind == testSupport::CountingRegistry::Kind::update)
                rendered.insert(renderingComposite(event.native));
        if (steps == 0)
        {
            EXPECT_EQ(viewState().dragged, id(10)) << "the first step of 10 px starts the drag";
            continue;
        }
        SCOPED_TRACE(testing::Message() << "x " << x);
        EXPECT_EQ(rendered.count(viewComponent), 0u) << "the view renders only when the drag starts and ends";
        EXPECT_LE(rendered.size(), 2u);
        rendersPerStepMax = std::max(rendersPerStepMax, int(rendered.size()));
    }
    moveTo(to);
    release();
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(host->recordsOf<appActions::MoveSignalFlowBlockBefore>(),
              (std::vector<appActions::MoveSignalFlowBlockBefore>{{id(10), {{20}, 0}}}));
    EXPECT_EQ(viewState().dragged, UUID());
    expectNoHighlight();
    host->window().removeChildComponent(&watch);

    std::sort(milliseconds.begin(), milliseconds.end());
    ASSERT_FALSE(milliseconds.empty());
    const auto at = [&](double q) { return milliseconds[std::size_t(q * double(milliseconds.size() - 1))]; };
    std::printf("FIGURE signalflow-drag: blocks=20 steps=%d renders-per-step-max=%d median-ms=%.1f p95-ms=%.1f "
                "max-ms=%.1f\n",
                steps, rendersPerStepMax, at(0.5), at(0.95), milliseconds.back());
}

} // namespace
} // namespace signalFlowDragInputTest

#include "ui/core/component/treeView.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/juceBackend/pointerInput.h"
#include "ui/core/juceBackend/varAnyWrapper.h"

#include "support/instrumentedLeaf.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace treeViewTest
{
namespace
{
namespace decl = ui::declarative;
namespace backend = ui::juceBackend;
using decl::DragData;
using Kind = testSupport::CountingRegistry::Kind;

// The drag trigger each sample row rendered with, by payload.
std::map<int, std::weak_ptr<TriggerState<DragData>>>& rowTriggers()
{
    static std::map<int, std::weak_ptr<TriggerState<DragData>>> triggers;
    return triggers;
}

void noteDrop(std::vector<DragData>* drops, const DragData& data)
{
    drops->push_back(data);
}

// A row as a tree's user writes one: a drag source around a leaf that shows
// payload + clicks (pressing it adds to clicks, the row's own State), and an
// input area over it that starts the drag and takes drops.
struct SampleRow
{
    ComponentKey key;
    LayoutProps layout;
    int payload = 0;
    Action<DragData> onDrop;

    struct State
    {
        int clicks = 0;
        friend bool operator==(const State&, const State&) = default;
    };
    static State addClicks(const State& state, const int& more) { return {state.clicks + more}; }

    CDesc render(RenderContext<State>& context) const
    {
        const Trigger<DragData> trigger = context.makeTrigger<DragData>(decl::beginDragSlot);
        rowTriggers()[payload] = trigger.state;
        decl::InputArea area;
        area.onMouseDrag = decl::rowDragAction(trigger, ComparableAny(payload));
        area.onDrop = onDrop;
        uiTest::Leaf shown = uiTest::leaf({}, payload * 100 + context.state.clicks);
        shown.size = {120, 20};
        shown.onPress = context.mutation(&addClicks);
        decl::DragSource source;
        source.trigger = trigger.state;
        source.child = shown;
        decl::Stack stack;
        stack.children = {area, source};
        return stack;
    }

    friend bool operator==(const SampleRow&, const SampleRow&) = default;
};

SampleRow row(int payload)
{
    SampleRow r;
    r.key = std::to_string(payload);
    r.payload = payload;
    return r;
}

decl::TreeView treeOf(std::initializer_list<int> payloads)
{
    decl::TreeView tree;
    tree.layout.width = LayoutSize::Intrinsic{};
    tree.layout.height = LayoutSize::Intrinsic{};
    tree.layout.alignment = Alignment::topLeft;
    for (const int payload : payloads)
        tree.rows.push_back(row(payload));
    return tree;
}

TEST(TreeView, ItMeasuresAsAColumnOfItsRowsAndNothingWithoutRows)
{
    testSupport::CountedUI ui;
    ui.host.render(decl::TreeView{});
    EXPECT_EQ(ui.host.top()->getIntrinsicSize(), (SizeHint{0, 0, false, false}));

    decl::TreeView tree;
    uiTest::Leaf narrow = uiTest::leaf({}, 1), wide = uiTest::leaf({}, 2);
    narrow.size = {30, 10};
    wide.size = {50, 20, false, true};
    tree.rows = {narrow, wide};
    ui.host.render(tree);
    EXPECT_EQ(ui.host.top()->getIntrinsicSize(), (SizeHint{50, 30, false, true}));
}

TEST(TreeView, EqualPropsChangeNoNative)
{
    testSupport::CountedUI ui;
    ui.host.render(treeOf({1, 2, 3}));
    ui.counting.clear();
    ui.host.render(treeOf({1, 2, 3}));
    EXPECT_EQ(ui.counting.events().size(), 0u);
}

TEST(TreeView, ExpandingAFolderKeepsTheNativesAndStateOfTheKeyedRowsBelow)
{
    testSupport::CountedUI ui;
    ui.host.render(treeOf({1, 2, 3, 4}));
    // Row 3 gets State of its own: 300 + 5.
    testSupport::leafShowing(ui.host.rootJuce(), 300)->press(5);
    ASSERT_TRUE(ui.host.runPosted());
    uiTest::LeafNative* third = testSupport::leafShowing(ui.host.rootJuce(), 305);
    uiTest::LeafNative* fourth = testSupport::leafShowing(ui.host.rootJuce(), 400);
    ASSERT_NE(third, nullptr);
    ASSERT_NE(fourth, nullptr);

    ui.counting.clear();
    ui.host.render(treeOf({1, 2, 21, 22, 3, 4})); // folder 2 expanded
    EXPECT_EQ(testSupport::leafShowing(ui.host.rootJuce(), 305), third);
    EXPECT_EQ(testSupport::leafShowing(ui.host.rootJuce(), 400), fourth);
    EXPECT_EQ(ui.counting.count(Kind::remove), 0);
    EXPECT_EQ(ui.counting.count(Kind::create, testSupport::CountingRegistry::typeName<uiTest::Leaf>()), 2);
    // In display order, top to bottom.
    EXPECT_LT(testSupport::leafShowing(ui.host.rootJuce(), 2200)->getScreenY(), third->getScreenY());
    EXPECT_GT(testSupport::leafShowing(ui.host.rootJuce(), 2100)->getScreenY(),
              testSupport::leafShowing(ui.host.rootJuce(), 200)->getScreenY());
}

TEST(TreeView, ADragStartsOnlyOnceThePointerIsMoreThanNinePixelsAwayAlongAnAxis)
{
    struct Case
    {
        std::pair<int, int> offset;
        bool starts;
    };
    const Case cases[] = {
        {{9, 0}, false},  {{0, -9}, false}, {{9, 9}, false},  {{7, 7}, false}, {{0, 0}, false},
        {{10, 0}, true},  {{0, -10}, true}, {{-10, 3}, true}, {{std::numeric_limits<int>::min(), 0}, true},
    };
    ComponentContext context;
    const Trigger<DragData> trigger = RenderContext<void>{std::monostate{}, context}.makeTrigger<DragData>(
        decl::beginDragSlot);
    std::vector<DragData> fired;
    const TriggerBinding binding = trigger.state->subscribe([&](const DragData& d) { fired.push_back(d); });
    const Action<std::pair<int, int>> onDrag = decl::rowDragAction(trigger, ComparableAny(std::string("row")));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.offset.first) + ", " + std::to_string(c.offset.second));
        fired.clear();
        dispatchAction(context, onDrag, c.offset);
        ASSERT_EQ(fired.size(), c.starts ? 1u : 0u);
        if (c.starts)
        {
            EXPECT_TRUE(fired[0] == (DragData{ComparableAny(std::string("row")), {}}));
        }
    }
}

juce::MouseEvent dragBy(juce::Component& component, float dx, float dy)
{
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {20.0f + dx, 10.0f + dy},
                            juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &component,
                            &component, juce::Time::getCurrentTime(), {20.0f, 10.0f}, juce::Time::getCurrentTime(),
                            1, true);
}

TEST(TreeView, OnlyTheDraggedRowFiresItsTriggerWithItsPayload)
{
    testSupport::CountedUI ui;
    rowTriggers().clear();
    ui.host.render(treeOf({1, 2}));
    std::map<int, std::vector<DragData>> fired;
    std::vector<TriggerBinding> bindings;
    for (const int payload : {1, 2})
        bindings.push_back(rowTriggers()[payload].lock()->subscribe([&fired, payload](const DragData& d)
                                                                     { fired[payload].push_back(d); }));

    // The second row's input area: the one below the row keyed "2".
    auto* second = testSupport::findNative<backend::InputArea>(
        ui.host.rootJuce(),
        [](backend::InputArea& a)
        {
            const auto& path = a.getContext().path;
            return std::find(path.begin(), path.end(), ComponentKey(std::string("2"))) != path.end();
        });
    ASSERT_NE(second, nullptr);
    second->mouseDrag(dragBy(*second, 5.0f, 0.0f));
    EXPECT_TRUE(fired.empty());
    second->mouseDrag(dragBy(*second, 0.0f, 12.0f));
    ASSERT_EQ(fired[2].size(), 1u);
    EXPECT_TRUE(fired[2][0] == (DragData{ComparableAny(2), {}}));
    EXPECT_TRUE(fired[1].empty());
}

TEST(TreeView, DropsTellFileDragsFromInternalOnesAndIgnoreDragsFromOutsideTheFramework)
{
    const DragData files{ComparableAny(nullptr), {"/tmp/a.nam", "/tmp/b.wav"}};
    EXPECT_TRUE(files == (DragData{ComparableAny(nullptr), {"/tmp/a.nam", "/tmp/b.wav"}}));
    EXPECT_FALSE(files == (DragData{ComparableAny(nullptr), {"/tmp/b.wav", "/tmp/a.nam"}}));
    EXPECT_FALSE(files == (DragData{ComparableAny(std::string("/tmp/a.nam")), {}}));
    EXPECT_FALSE((DragData{ComparableAny(nullptr), {}}) == (DragData{ComparableAny(0), {}}));

    testSupport::CountedUI ui;
    std::vector<DragData> drops;
    decl::TreeView tree = treeOf({});
    SampleRow target = row(1);
    target.onDrop = Action<DragData>(TypeErasedFunction::bind(&noteDrop, &drops));
    tree.rows = {target};
    ui.host.render(tree);
    auto* area = testSupport::findNative<backend::InputArea>(ui.host.rootJuce(), [](auto&) { return true; });
    ASSERT_NE(area, nullptr);

    // A plain JUCE component's drag carries text, not the framework's wrapper.
    area->itemDropped(juce::DragAndDropTarget::SourceDetails(juce::var("from outside"), nullptr, {5, 5}));
    EXPECT_TRUE(drops.empty());
    const DragData internal{ComparableAny(7), {}};
    area->itemDropped(juce::DragAndDropTarget::SourceDetails(
        juce::var(new backend::VarAnyWrapper(std::any(internal))), nullptr, {5, 5}));
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_TRUE(drops[0] == internal);
}

} // namespace

} // namespace treeViewTest

/*
 * Checks how composite state is saved, restored and addressed from the root. getState gathers the
 * tree's states into JSON, setState hands such JSON back down, and the ByPath calls reach one
 * composite through the keys leading to it. The tests render a description, set clicks by path,
 * then compare the JSON or read the clicks back. Paths and JSON differ in depth: a path spends a
 * key on every level, while the JSON has no level for the top child's key. renderCounts is shared,
 * so it is cleared before the step whose renders are counted.
 */
#include "ui/core/juceBackend/rootComponent.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/singleContainerBase.h"
#include "ui/core/juceBackend/varAnyWrapper.h"

#include "support/instrumentedLeaf.h"
#include "support/uiTestHost.h"
#include "testComposites.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace uiTest
{
// A single-child holder as the scroll view or the drag source will be.
struct Wrap
{
    ComponentKey key;
    LayoutProps layout;
    CDesc child;
    friend bool operator==(const Wrap&, const Wrap&) = default;
};

// Attaches the child's component only when reconcileChild returns true; otherwise the component
// hierarchy is left alone.
class WrapNative : public juce::Component, public ui::juceBackend::SingleContainerBase
{
public:
    using SingleContainerBase::SingleContainerBase;
    void update(const Wrap& props)
    {
        if (context.reconcileChild(child, props.child))
            ui::juceBackend::attachAsOnlyChild(*this, child.native.get());
    }
    SizeHint getIntrinsicSize() const override { return child.getIntrinsicSize(); }
};

} // namespace uiTest

namespace rootComponentTest
{
namespace
{
using nlohmann::json;
using testSupport::CountedUI;
using testSupport::leafShowing;
using ui::juceBackend::CompositeComponent;
using uiTest::Counter;
using uiTest::Frame;
using uiTest::Holder;
using uiTest::renderCounts;
namespace decl = ui::declarative;

const char* const keyK = "k";
// The default key stands in a path for an unkeyed top child, and also for the single child of a
// composite. Unkeyed children of a column get an AutoAssignedID instead.
const ComponentKey top{};

void registerWrap(NativeComponentRegistry& registry)
{
    registry.registerNativeComponent<uiTest::Wrap, uiTest::WrapNative>();
}

CDesc counter(ComponentKey key, const std::string& name, int base = 0)
{
    return Counter{.key = std::move(key), .name = name, .base = base};
}

void setClicks(testSupport::UITestHost& host, std::vector<ComponentKey> path, int clicks)
{
    // ASSERT_TRUE leaves just this helper, so a calling test records the failure but carries on.
    ASSERT_TRUE(host.root().setStateByPath({path, 0}, ComparableAny(Counter::State{clicks})));
}

int clicksAt(testSupport::UITestHost& host, std::vector<ComponentKey> path)
{
    const auto state = host.root().getStateByPath({path, 0});
    // Yields -1 if no composite answers to the path, which no click count used here equals. A
    // state of another type makes the any_cast throw.
    return state ? std::any_cast<Counter::State>(state->value).clicks : -1;
}

TEST(RootState, TheRootIsTheRootHandleOfEveryContextBelowIt)
{
    CountedUI ui;
    ui.host.render(decl::VBox{.children = {counter(keyK, "k")}});
    auto* root = &ui.host.root();
    EXPECT_EQ(std::any_cast<ui::juceBackend::RootComponent*>(root->getContext().rootHandle), root);
    EXPECT_TRUE(root->getContext().path.empty());

    const auto* leaf = leafShowing(ui.host.rootJuce(), 0);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(std::any_cast<ui::juceBackend::RootComponent*>(leaf->getContext().rootHandle), root);
    EXPECT_EQ(leaf->getContext().path, (std::vector<ComponentKey>{top, keyK, ComponentKey()}));
}

// Root -> Holder (S) -> column [Counter "k" (L), Counter unkeyed (M), Frame, leaf].
CDesc screen()
{
    // The holder sits at {top} and its column at {top, ComponentKey()}. Ordinals count the unkeyed
    // children alone: counter "m" is the second child but has AutoAssignedID{0}, as "k" takes no
    // number.
    return Holder{.name = "screen",
                  .content =
                      decl::VBox{.children = {counter(keyK, "k"), counter({}, "m"),
                                              Frame{.content = uiTest::leaf({}, 50)}, uiTest::leaf({}, 60)}}};
}

TEST(RootState, TheSavedTreeNamesChildrenByKeyTextAndLeavesOutWhatSavesNothing)
{
    CountedUI ui;
    ui.host.render(screen());
    ASSERT_TRUE(ui.host.root().setStateByPath({{top}, 0}, ComparableAny(Holder::State{7})));
    setClicks(ui.host, {top, ComponentKey(), keyK}, 3);
    setClicks(ui.host, {top, ComponentKey(), AutoAssignedID{0}}, 4);

    // The column adds no level of its own, so its children's members stand directly in "child".
    // The frame and the leaf, ordinals 1 and 2, are absent.
    const json expected = json::parse(R"({"child": {"k": {"state": 3}, "0": {"state": 4}}, "state": 7})");
    const auto saved = ui.host.root().getState();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, expected);

    // A composite without state and without a child tree writes nothing.
    ui.host.render(Frame{.content = decl::VBox{.children = {uiTest::leaf({}, 1)}}});
    EXPECT_FALSE(ui.host.root().getState().has_value());
    ui.host.render(decl::VBox{.children = {Frame{.content = uiTest::leaf({}, 1)}, counter(keyK, "k")}});
    // A counter never clicked still saves its 0, while the frame beside it, which has no state,
    // gets no member.
    EXPECT_EQ(*ui.host.root().getState(), json::parse(R"({"k": {"state": 0}})"));
}

TEST(RootState, AnIntKeyAndAnOrdinalShareTheirKeyTextAndTheLaterChildWins)
{
    CountedUI ui;
    ui.host.render(decl::VBox{.children = {counter(1, "int"), counter({}, "first"), counter({}, "second")}});
    setClicks(ui.host, {top, 1}, 5);
    setClicks(ui.host, {top, AutoAssignedID{0}}, 6);
    setClicks(ui.host, {top, AutoAssignedID{1}}, 8);

    // The int key 1 and the ordinal of "second" both become "1", so the 8 written later replaces
    // the 5.
    EXPECT_EQ(*ui.host.root().getState(), json::parse(R"({"1": {"state": 8}, "0": {"state": 6}})"));

    // Restoring hands the member to every child of that key text.
    ui.host.root().setState(json::parse(R"({"1": {"state": 2}})"));
    EXPECT_EQ(clicksAt(ui.host, {top, 1}), 2);
    EXPECT_EQ(clicksAt(ui.host, {top, AutoAssignedID{1}}), 2);
    EXPECT_EQ(clicksAt(ui.host, {top, AutoAssignedID{0}}), 6);
}

TEST(RootState, RestoringWalksTheSameShapesAndReRenders)
{
    CountedUI ui;
    ui.host.render(screen());
    ASSERT_TRUE(ui.host.root().setStateByPath({{top}, 0}, ComparableAny(Holder::State{7})));
    setClicks(ui.host, {top, ComponentKey(), keyK}, 3);
    setClicks(ui.host, {top, ComponentKey(), AutoAssignedID{0}}, 4);
    const json saved = *ui.host.root().getState();

    testSupport::PlainUI fresh;
    fresh.host.render(screen());
    renderCounts().clear();
    fresh.host.root().setState(saved);
    EXPECT_EQ(*fresh.host.root().getState(), saved);
    EXPECT_EQ(clicksAt(fresh.host, {top, ComponentKey(), keyK}), 3);
    // Each composite with a "state" member rendered once more, with it.
    EXPECT_EQ(renderCounts()["k"], 1);
    EXPECT_EQ(renderCounts()["m"], 1);
    EXPECT_EQ(renderCounts()["screen"], 1);
    EXPECT_NE(leafShowing(fresh.host.rootJuce(), 3), nullptr);

    // What does not fit the shapes is ignored: values that are not objects,
    // unknown members, and "child" for a composite that has none.
    renderCounts().clear();
    const std::vector<json> ignored = {json(5), json::array({1, 2}), json::parse(R"({"other": 1})"),
                                       json::parse(R"({"child": {"zzz": {"state": 1}}})")};
    for (const json& value : ignored)
        fresh.host.root().setState(value);
    EXPECT_EQ(*fresh.host.root().getState(), saved);
    EXPECT_TRUE(renderCounts().empty());

    // The holder now has state but no content, so "state" is taken as 9 while "child" finds
    // nothing to go to.
    fresh.host.render(Holder{.name = "empty"});
    EXPECT_NO_THROW(fresh.host.root().setState(json::parse(R"({"child": {"0": {"state": 1}}, "state": 9})")));
    EXPECT_EQ(*fresh.host.root().getState(), json::parse(R"({"state": 9})"));
}

TEST(RootState, AStateThatDoesNotFitLeavesTheCompositeAsItWas)
{
    CountedUI ui;
    ui.host.render(counter(keyK, "k"));
    setClicks(ui.host, {keyK}, 3);
    renderCounts().clear();

    // A counter's state is saved as a bare number, so the text cannot be converted. The exception
    // leaves setState before the 3 is replaced or a render starts.
    EXPECT_THROW(ui.host.root().setState(json::parse(R"({"state": "three"})")), std::exception);
    EXPECT_EQ(clicksAt(ui.host, {keyK}), 3);
    EXPECT_TRUE(renderCounts().empty());
}

TEST(RootState, ASingleChildHolderPassesStateThroughAndConsumesOneKey)
{
    CountedUI ui(&registerWrap);
    ui.host.render(uiTest::Wrap{.key = keyK, .child = counter({}, "inner")});
    const std::vector<ComponentKey> innerPath{keyK, ComponentKey()};
    setClicks(ui.host, innerPath, 4);

    // The holder adds no level to the JSON, although the path to the same counter needs two keys.
    EXPECT_EQ(*ui.host.root().getState(), json::parse(R"({"state": 4})"));
    ui.host.root().setState(json::parse(R"({"state": 6})"));
    EXPECT_EQ(clicksAt(ui.host, innerPath), 6);
    // The holder's own path names no composite.
    EXPECT_FALSE(ui.host.root().getStateByPath({{keyK}, 0}).has_value());
    EXPECT_FALSE(ui.host.root().setStateByPath({{keyK}, 0}, ComparableAny(Counter::State{1})));

    ui.host.render(uiTest::Wrap{.key = keyK});
    EXPECT_FALSE(ui.host.root().getState().has_value());
    EXPECT_FALSE(ui.host.root().getStateByPath({innerPath, 0}).has_value());
    EXPECT_NO_THROW(ui.host.root().setState(json::parse(R"({"state": 6})")));
}

TEST(RootState, AVarCarriesAnyValueAndDropsItWithItsLastCopy)
{
    struct Tracked
    {
        // Shared so that the weak_ptr outside can tell when the last copy of the value is gone;
        // std::any also requires a copyable type.
        std::shared_ptr<int> alive = std::make_shared<int>(1);
    };
    std::weak_ptr<int> watch;
    {
        juce::var copy;
        {
            Tracked tracked;
            watch = tracked.alive;
            // The var takes a reference-counted hold on the new object, so nothing deletes it by
            // hand. Copying the var shares that object, which therefore outlives original.
            const juce::var original(new ui::juceBackend::VarAnyWrapper(std::any(std::move(tracked))));
            copy = original;
        }
        auto* wrapper = dynamic_cast<ui::juceBackend::VarAnyWrapper*>(copy.getObject());
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(*std::any_cast<Tracked&>(wrapper->value).alive, 1);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

} // namespace

} // namespace rootComponentTest

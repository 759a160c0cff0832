/*
 * Checks the life of composites hosted in JUCE components: when their render function runs, how a
 * queued mutation finds them by path, and when their state and named slots survive. Most tests
 * render a description into a test host, press a leaf to queue a mutation, let the host run the
 * posted update, and then look at leaves, render counts, log lines or the stored state. A press
 * alone changes nothing until runPosted is called. The last two tests create composites directly
 * to provoke exceptions.
 */
#include "ui/core/juceBackend/compositeComponent.h"

#include "ui/core/component/lambdaComponent.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/layoutContainers.h"

#include "support/instrumentedLeaf.h"
#include "support/logLines.h"
#include "support/uiTestHost.h"
#include "testComposites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace compositeComponentTest
{
namespace
{
using testSupport::CountedUI;
using testSupport::leafShowing;
using testSupport::nativeAtPath;
using Kind = testSupport::CountingRegistry::Kind;
using ui::juceBackend::CompositeComponent;
using uiTest::Counter;
using uiTest::Holder;
using uiTest::LeafNative;
using uiTest::renderCounts;
namespace decl = ui::declarative;

const char* const keyA = "a";
const char* const keyB = "b";
// The key of an unkeyed child of the root: the first key of every path below it.
const ComponentKey top{};

// The tests find a counter by the number its leaf shows, which is base while its state is zero.
// The name is the key under which its renders are counted.
CDesc counter(ComponentKey key, const std::string& name, int base = 0)
{
    return Counter{.key = std::move(key), .name = name, .base = base};
}

TEST(CompositeComponent, TheFactoryRendersOnceAtCreationAndAgainOnlyForNewProps)
{
    CountedUI ui;
    // The counts are shared between tests and keyed by name, so they are cleared before names such
    // as "a" are used again.
    renderCounts().clear();

    ui.host.render(counter(keyA, "c"));
    EXPECT_EQ(renderCounts()["c"], 1);
    ASSERT_NE(leafShowing(ui.host.rootJuce(), 0), nullptr);

    // Equal props in a new description: the composite is kept and its render function is not run
    // again.
    ui.host.render(counter(keyA, "c"));
    EXPECT_EQ(renderCounts()["c"], 1);

    ui.host.render(counter(keyA, "c", 5));
    EXPECT_EQ(renderCounts()["c"], 2);
    EXPECT_NE(leafShowing(ui.host.rootJuce(), 5), nullptr);
    // The leaf the composite shows is updated, not replaced.
    EXPECT_EQ(ui.counting.count(Kind::create, testSupport::CountingRegistry::typeName<uiTest::Leaf>()), 1);
}

TEST(CompositeComponent, AStateMutationReRendersOnlyItsComposite)
{
    CountedUI ui;
    renderCounts().clear();
    // The base of 100 tells b's leaf from a's, as both start with a state of zero.
    ui.host.render(decl::VBox{.children = {counter(keyA, "a"), counter(keyB, "b", 100)}});
    ASSERT_EQ(renderCounts()["a"], 1);

    // Two presses before the editor's update runs: one post, both applied in order.
    leafShowing(ui.host.rootJuce(), 0)->press(3);
    // The leaf still shows 0 because the first press is only queued. Applied in order, the two
    // take the state from 0 to 3 and then to 7.
    leafShowing(ui.host.rootJuce(), 0)->press(4);
    EXPECT_EQ(ui.host.posts, 1);
    EXPECT_EQ(renderCounts()["a"], 1) << "nothing runs before the posted update";

    ui.counting.clear();
    EXPECT_TRUE(ui.host.runPosted());
    // One render at creation and one for each applied mutation: 1 + 2 = 3. The two are not merged
    // into one render.
    EXPECT_EQ(renderCounts()["a"], 3);
    EXPECT_EQ(renderCounts()["b"], 1);
    EXPECT_NE(leafShowing(ui.host.rootJuce(), 7), nullptr);
    EXPECT_NE(leafShowing(ui.host.rootJuce(), 100), nullptr);
    // Only a's leaf took new props; the top-level render after the queue found nothing else to do.
    EXPECT_EQ(ui.counting.count(Kind::update), 2);
    EXPECT_EQ(ui.counting.count(Kind::create), 0);
    EXPECT_FALSE(ui.host.runPosted());

    leafShowing(ui.host.rootJuce(), 7)->press(1);
    // The first post has been run, so a new press posts again instead of joining it.
    EXPECT_EQ(ui.host.posts, 2);
}

// A native whose state can be read but not stored.
struct Stubborn
{
    ComponentKey key;
    LayoutProps layout;
    friend bool operator==(const Stubborn&, const Stubborn&) = default;
};

struct StubbornNative : juce::Component, ui::juceBackend::NativeComponentBase
{
    using NativeComponentBase::NativeComponentBase;
    void update(const Stubborn&) {}
    SizeHint getIntrinsicSize() const override { return {}; }
    // Answers for any path with a state of the type the mutation expects. The type check therefore
    // passes, and the failure can only come from the store.
    std::optional<ComparableAny> getStateByPath(StatePathRef) const override
    {
        return ComparableAny(Counter::State{1});
    }
};

// The blocks share one host, so each renders its own tree before it queues anything.
TEST(CompositeComponent, QueuedMutationsReachOnlyACompositeOfTheirStateType)
{
    CountedUI ui([](NativeComponentRegistry& r) { r.registerNativeComponent<Stubborn, StubbornNative>(); });

    {
        SCOPED_TRACE("another state type at the path: a warning, nothing changed");
        ui.host.render(decl::VBox{.children = {counter(keyA, "a"), Holder{.key = keyB}}});
        const std::vector<ComponentKey> counterPath{top, keyA};
        const auto* composite = nativeAtPath<CompositeComponent>(ui.host.rootJuce(), counterPath);
        ASSERT_NE(composite, nullptr);
        // The setter itself fits the counter. Only the declared state type, Holder::State, is
        // wrong, so that alone must stop the mutation.
        const Action<int> wrongType = Action<int>::stateMutation(
            counterPath, typeid(Holder::State),
            TypeErasedFunction::bind(&renderContextDetail::applySetter<Counter::State, int>,
                                     &Counter::addClicks));
        testSupport::LogLines log;
        dispatchAction(composite->getContext(), wrongType, 5);
        ui.host.runPosted();
        ASSERT_EQ(log.all().size(), 1u);
        // With a start position of 0, rfind returns 0 only if the line begins with this text. What
        // follows the bracket is left open.
        EXPECT_EQ(log.all()[0].rfind("WARNING: State type mismatch in dispatchUIStateMutation (", 0), 0u);
        EXPECT_TRUE(composite->getCompositeState() == ComparableAny(Counter::State{0}));
    }
    {
        SCOPED_TRACE("a composite removed before the update: nothing, no log line");
        renderCounts().clear();
        ui.host.render(decl::VBox{.children = {counter(keyA, "a")}});
        leafShowing(ui.host.rootJuce(), 0)->press(2);
        // Takes counter a out of the tree while its mutation still waits in the queue, so the path
        // leads nowhere when the update runs.
        ui.host.render(decl::VBox{.children = {counter(keyB, "b")}});
        testSupport::LogLines log;
        ui.host.runPosted();
        EXPECT_TRUE(log.all().empty());
        EXPECT_NE(leafShowing(ui.host.rootJuce(), 0), nullptr);
        // Only the render at creation: the mutation meant for a did not land on b.
        EXPECT_EQ(renderCounts()["b"], 1);
    }
    {
        SCOPED_TRACE("a store that fails: the error");
        ui.host.render(Stubborn{});
        auto* stubborn = dynamic_cast<StubbornNative*>(ui.host.top());
        const Action<int> mutation = Action<int>::stateMutation(
            {top}, typeid(Counter::State),
            TypeErasedFunction::bind(&renderContextDetail::applySetter<Counter::State, int>,
                                     &Counter::addClicks));
        testSupport::LogLines log;
        dispatchAction(stubborn->getContext(), mutation, 5);
        ui.host.runPosted();
        ASSERT_EQ(log.all().size(), 1u);
        EXPECT_EQ(log.all()[0].rfind("ERROR: Failed to set state after mutation (", 0), 0u);
    }
    {
        SCOPED_TRACE("a mutation that throws is logged and the next still runs");
        ui.host.render(counter(keyA, "a"));
        auto* composite = dynamic_cast<CompositeComponent*>(ui.host.top());
        // The action carries a std::string but the setter takes an int. That goes unnoticed at
        // dispatch and throws when the mutation is applied. The path is just keyA because the
        // counter is the top component here and brings its own key.
        const Action<std::string> badArgument = Action<std::string>::stateMutation(
            {keyA}, typeid(Counter::State),
            TypeErasedFunction::bind(&renderContextDetail::applySetter<Counter::State, int>,
                                     &Counter::addClicks));
        testSupport::LogLines log;
        dispatchAction(composite->getContext(), badArgument, std::string("x"));
        // Queued behind the bad mutation, so a state of 6 proves that the exception did not drop
        // the rest of the queue.
        leafShowing(ui.host.rootJuce(), 0)->press(6);
        ui.host.runPosted();
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("ERROR: Exception while applying UI state mutation: ", 0), 0u);
        EXPECT_TRUE(composite->getCompositeState() == ComparableAny(Counter::State{6}));
    }
}

TEST(CompositeComponent, ByPathOperationsAnswerOnlyForAReachableComposite)
{
    CountedUI ui;
    ui.host.render(decl::VBox{.children = {counter(keyA, "a"), Holder{.key = keyB}}});
    auto& root = ui.host.root();
    struct Case
    {
        const char* name;
        std::vector<ComponentKey> path;
        bool found;
    };
    // A Holder is a composite too, yet the lookup answers no for it because it shows no child. The
    // container at the path of top alone has no state of its own to give.
    const std::vector<Case> cases = {
        {"a path naming no child", {top, std::string("missing")}, false},
        {"a path through a leaf", {top, keyA, ComponentKey(), ComponentKey()}, false},
        {"a composite without a child", {top, keyB}, false},
        {"the root's own path names no composite", {}, false},
        {"a path that ends at a container", {top}, false},
        {"a composite with a child", {top, keyA}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The 0 is the index of the next key to match, so the search starts at the root with the
        // whole path ahead of it.
        EXPECT_EQ(root.getStateByPath({c.path, 0}).has_value(), c.found);
        // The store has to agree with the read. In the one case where both succeed the counter
        // takes the state 4, and its leaf shows it at once, without a posted update.
        EXPECT_EQ(root.setStateByPath({c.path, 0}, ComparableAny(Counter::State{4})), c.found);
    }
    EXPECT_NE(leafShowing(ui.host.rootJuce(), 4), nullptr);
}

TEST(CompositeComponent, ALambdaCompositeIsNeverUpdatedByLaterDescriptions)
{
    CountedUI ui;
    auto showing = [](int offset)
    {
        // The state starts at 5 and the leaf shows state plus offset, so an offset of 100 gives
        // 105.
        return decl::lambdaComponent(5,
                                     [offset](RenderContext<int>& context)
                                     {
                                         uiTest::Leaf shown = uiTest::leaf({}, context.state + offset);
                                         // The plus turns the lambda into a plain function
                                         // pointer. It can capture nothing, so its input is the
                                         // current state and the pressed amount.
                                         shown.onPress = context.mutation(
                                             +[](const int& state, const int& more) { return state + more; });
                                         return CDesc(shown);
                                     });
    };
    ui.host.render(showing(100));
    ASSERT_NE(leafShowing(ui.host.rootJuce(), 105), nullptr) << "the initial state is the lambda's";

    ui.counting.clear();
    // If the new lambda were taken, the leaf would show 5 + 200 = 205; it stays at 105.
    ui.host.render(showing(200));
    EXPECT_EQ(ui.counting.count(Kind::update), 0);
    EXPECT_NE(leafShowing(ui.host.rootJuce(), 105), nullptr);

    // Its own state still re-renders it, with its first render function.
    leafShowing(ui.host.rootJuce(), 105)->press(1);
    ui.host.runPosted();
    // 5 + 1 + 100 = 106. The second lambda would have given 206.
    EXPECT_NE(leafShowing(ui.host.rootJuce(), 106), nullptr);
}

TEST(CompositeComponent, ReplacingACompositeDropsItsStateAndNamedSlots)
{
    CountedUI ui;
    const std::vector<ComponentKey> path{top, keyA};
    // Looks the composite up afresh on every call: the renders between the calls destroy it, and a
    // kept pointer would dangle.
    auto compositeAtA = [&] { return nativeAtPath<CompositeComponent>(ui.host.rootJuce(), path); };

    struct Step
    {
        const char* name;
        // The tree shown between two renders of counter a; it has no counter under keyA.
        CDesc between;
    };
    const std::vector<Step> steps = {
        {"another type under the key", decl::VBox{.children = {Holder{.key = keyA}}}},
        {"the key gone", decl::VBox{.children = {counter(keyB, "b")}}},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        ui.host.render(decl::VBox{.children = {counter(keyA, "a")}});
        // State 3 and slot 9 differ from the initial 0 and 0, so finding zeros afterwards proves
        // that a new composite was made.
        ASSERT_TRUE(ui.host.root().setStateByPath({path, 0}, ComparableAny(Counter::State{3})));
        // getOrCreateNamed returns a reference, so the assignment writes into the slot itself. A
        // slot made anew reads 0.
        compositeAtA()->getContext().getOrCreateNamed<int>("kept") = 9;

        ui.host.render(step.between);
        ui.host.render(decl::VBox{.children = {counter(keyA, "a")}});

        EXPECT_TRUE(compositeAtA()->getCompositeState() == ComparableAny(Counter::State{0}));
        EXPECT_EQ(compositeAtA()->getContext().getOrCreateNamed<int>("kept"), 0);
    }
    // A surviving composite keeps both.
    ASSERT_TRUE(ui.host.root().setStateByPath({path, 0}, ComparableAny(Counter::State{3})));
    compositeAtA()->getContext().getOrCreateNamed<int>("kept") = 9;
    // The spacing and the base both change, so the composite really receives new props and still
    // keeps its state and slot.
    ui.host.render(decl::VBox{.spacing = 4, .children = {counter(keyA, "a", 1)}});
    EXPECT_TRUE(compositeAtA()->getCompositeState() == ComparableAny(Counter::State{3}));
    EXPECT_EQ(compositeAtA()->getContext().getOrCreateNamed<int>("kept"), 9);
}

TEST(CompositeComponent, ACompositeWithoutARegisteredHostFailsClearly)
{
    juce::ScopedJuceInitialiser_GUI gui;
    // Knows the leaf but no host for composites, so creation has to fail at the composite itself.
    NativeComponentRegistry registry;
    uiTest::registerLeaf(registry);
    ComponentContext context;
    context.registry = &registry;
    context.path = {keyA};
    const CDesc description = counter(keyA, "a");

    try
    {
        // std::move is only a cast. The exception comes before anything is moved out, which is why
        // the path still has its one key below.
        description.get()->create(std::move(context));
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No composite factory registered");
    }
    EXPECT_EQ(context.path.size(), 1u) << "the context was not consumed";

    // This context has no registry set at all, and creation throws here too.
    ComponentContext unwired;
    EXPECT_THROW(description.get()->create(std::move(unwired)), std::runtime_error);
}

TEST(CompositeComponent, WrongPropsAndRenderResultsThrowBadAnyCast)
{
    CountedUI ui;
    ComponentContext parent;
    parent.registry = &ui.registry;

    // create returns the native together with an updater, the function that takes the props of
    // later descriptions.
    auto [native, updater] = CDesc(counter(keyA, "a")).get()->create(parent.makeChildContext(keyA));
    ASSERT_NE(native, nullptr);
    const CDesc other = Holder{};
    // The updater belongs to a Counter and is handed a Holder's props; the cast to its own props
    // type throws.
    EXPECT_THROW(updater(other.get()->props()), std::bad_any_cast);

    // A render function whose result holds no description.
    CompositeComponentFunctions functions;
    functions.render = [](ComponentContext&, const ComparableAny&, const ComparableAny&)
    { return std::any(5); };
    // The state hooks are filled in with functions that exist, so the render result is the only
    // thing wrong with this set.
    functions.saveState = &compositeDetail::saveNothing;
    functions.loadState = &compositeDetail::loadNothing;
    EXPECT_THROW(CompositeComponent::create(parent.makeChildContext(keyB), ComparableAny(1), ComparableAny(2),
                                            functions),
                 std::bad_any_cast);
}

} // namespace

} // namespace compositeComponentTest

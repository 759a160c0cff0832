#include "ui/core/component/triggerState.h"

#include "ui/core/component/renderContext.h"

#include "support/allocationCounting.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace triggerStateTest
{
namespace
{
using Calls = std::vector<std::string>;

TEST(Triggers, ListenerIdsGrowByOneAndAreNeverReused)
{
    auto state = TriggerState<int>::create();
    int received = 0;
    state->fire(1); // no listeners: nothing happens

    std::vector<std::uint64_t> ids;
    {
        TriggerBinding a = state->subscribe([&](const int& v) { received += v; });
        TriggerBinding b = state->subscribe([&](const int& v) { received += 10 * v; });
        ids = {a.getListenerId(), b.getListenerId()};
        state->fire(2);
        EXPECT_EQ(received, 22);
    }
    TriggerBinding c = state->subscribe([](const int&) {});
    ids.push_back(c.getListenerId());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(state->listenerCount(), 1u);

    state->unsubscribe(0);  // already gone
    state->unsubscribe(77); // never there
    EXPECT_EQ(state->listenerCount(), 1u);
}

TEST(Triggers, BindingReleaseAndMoveAssignmentFollowTheirRules)
{
    auto state = TriggerState<>::create();
    int fired = 0;
    auto count = [&] { ++fired; };

    struct Case
    {
        const char* what;
        void (*act)(TriggerBinding& a, TriggerBinding& b);
        std::size_t listenersLeft;
        bool aSubscribed;
        bool bSubscribed;
    };
    const std::array cases = {
        Case{"release twice", [](TriggerBinding& a, TriggerBinding&) { a.release(), a.release(); }, 1, false, true},
        Case{"move-assign to itself",
             [](TriggerBinding& a, TriggerBinding&)
             {
                 TriggerBinding& same = a;
                 a = std::move(same);
             },
             2, true, true},
        Case{"move-assign another", [](TriggerBinding& a, TriggerBinding& b) { a = std::move(b); }, 1, true, false},
        Case{"move-assign an empty one",
             [](TriggerBinding& a, TriggerBinding&) { a = TriggerBinding(); }, 1, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TriggerBinding a = state->subscribe(count);
        TriggerBinding b = state->subscribe(count);
        const std::uint64_t bId = b.getListenerId();
        c.act(a, b);
        EXPECT_EQ(state->listenerCount(), c.listenersLeft);
        EXPECT_EQ(a.isSubscribed(), c.aSubscribed);
        EXPECT_EQ(b.isSubscribed(), c.bSubscribed);
        if (c.aSubscribed && !c.bSubscribed)
        {
            EXPECT_EQ(a.getListenerId(), bId) << "the taken subscription";
            EXPECT_EQ(b.getListenerId(), bId) << "the source keeps its id";
        }
        fired = 0;
        state->fire();
        EXPECT_EQ(fired, static_cast<int>(c.listenersLeft));
    }
    EXPECT_EQ(state->listenerCount(), 0u) << "every binding released its listener when it went";
}

// ---------------------------------------------------------------------------
// Listeners that change the list while a fire runs.

TEST(Triggers, AListenerMayUnsubscribeItselfWhileItRuns)
{
    auto state = TriggerState<int>::create();
    TriggerBinding self;
    std::vector<int> seen;
    // The capture is large enough to live on the heap: destroying the
    // callable while it runs would be a use after free.
    std::array<int, 64> payload{};
    payload.fill(7);
    self = state->subscribe(
        [&, payload](const int& v)
        {
            self.release();
            seen.push_back(v + payload[63]);
        });
    state->fire(1);
    state->fire(2);
    EXPECT_EQ(seen, std::vector<int>{8});
    EXPECT_EQ(state->listenerCount(), 0u);
}

TEST(Triggers, ARemovedListenerIsNotCalledLaterInTheSameFire)
{
    auto state = TriggerState<>::create();
    Calls calls;
    TriggerBinding second;
    TriggerBinding first = state->subscribe(
        [&]
        {
            calls.push_back("first");
            second.release();
        });
    second = state->subscribe([&] { calls.push_back("second"); });
    state->fire();
    state->fire();
    EXPECT_EQ(calls, (Calls{"first", "first"}));
}

TEST(Triggers, AListenerAddedDuringAFireIsFirstCalledByTheNextOne)
{
    auto state = TriggerState<>::create();
    Calls calls;
    std::vector<TriggerBinding> added;
    TriggerBinding adder = state->subscribe(
        [&]
        {
            calls.push_back("adder");
            // Enough subscriptions to make the list move its entries.
            for (int i = 0; i < 16; ++i)
                added.push_back(state->subscribe([&] { calls.push_back("added"); }));
            adder.release();
        });
    state->fire();
    EXPECT_EQ(calls, Calls{"adder"});
    calls.clear();
    state->fire();
    EXPECT_EQ(calls, Calls(16, "added"));
}

TEST(Triggers, ANestedFireOfTheSameStateRunsEveryListenerAgain)
{
    auto state = TriggerState<int>::create();
    std::vector<int> seen;
    TriggerBinding a = state->subscribe(
        [&](const int& v)
        {
            seen.push_back(v);
            if (v == 1)
                state->fire(2);
        });
    TriggerBinding removedInside;
    TriggerBinding b = state->subscribe(
        [&](const int& v)
        {
            seen.push_back(10 * v);
            removedInside.release(); // removed by the inner fire, seen by neither
        });
    removedInside = state->subscribe([&](const int& v) { seen.push_back(100 * v); });
    state->fire(1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 20, 10}));
    EXPECT_EQ(state->listenerCount(), 2u);
}

TEST(Triggers, TheLastOwnerLettingGoDuringAFireKeepsTheStateAliveUntilItEnds)
{
    auto state = TriggerState<>::create();
    TriggerState<>* firing = state.get();
    std::weak_ptr<TriggerState<>> watch = state;
    auto binding = std::make_unique<TriggerBinding>();
    int calls = 0;
    *binding = state->subscribe(
        [&]
        {
            ++calls;
            binding.reset();
            state.reset(); // every owner but the fire's own is gone
        });
    TriggerBinding later = state->subscribe([&] { ++calls; });
    later.release();
    firing->fire();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------
// Triggers and bindings made by render contexts.

// Binds the trigger it is given to its action, through its own binding slot.
struct Listening
{
    ComponentKey key;
    LayoutProps layout;
    Trigger<int> trigger;
    Action<int> onFire;
    CDesc render(RenderContext<void>& context) const
    {
        context.bindTriggerToAction("listen", trigger, onFire);
        return uiTest::leaf({}, 0);
    }
    friend bool operator==(const Listening&, const Listening&) = default;
};

void record(std::vector<int>* into, const int& value)
{
    into->push_back(value);
}

TEST(Triggers, RenderingTwiceGivesEqualTriggersOverTheSameState)
{
    ComponentContext context;
    const std::monostate none;
    RenderContext<void> render{none, context};
    const Trigger<int> first = render.makeTrigger<int>("edit");
    const Trigger<int> second = render.makeTrigger<int>("edit");
    EXPECT_EQ(first.state, second.state);
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(first == render.makeTrigger<int>("other"));

    // A name that holds another type fails and keeps what it holds.
    render.bindTriggerToAction("binding", first, Action<int>());
    EXPECT_THROW(render.makeTrigger<int>("binding"), std::bad_any_cast);
    EXPECT_THROW(render.makeTrigger<float>("edit"), std::bad_any_cast);
    EXPECT_EQ(render.makeTrigger<int>("edit").state, first.state);
    EXPECT_EQ(first.state->listenerCount(), 1u);
}

TEST(Triggers, EachRenderReplacesTheBindingAndAFireRunsTheLatestAction)
{
    testSupport::CountedUI ui;
    ComponentContext owner;
    const std::monostate none;
    RenderContext<void> ownerRender{none, owner};
    const Trigger<int> trigger = ownerRender.makeTrigger<int>("edit");

    std::vector<int> a, b, c;
    for (std::vector<int>* into : {&a, &b, &c})
        ui.host.render(Listening{.trigger = trigger, .onFire = Action<int>(TypeErasedFunction::bind(&record, into))});
    EXPECT_EQ(trigger.state->listenerCount(), 1u);
    EXPECT_EQ(trigger.state->getNextListenerId(), 3u) << "one id per render";

    dispatchAction(owner, trigger.fire, 5);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c, std::vector<int>{5});

    // A trigger without state empties the binding and releases the listener.
    ui.host.render(Listening{.trigger = Trigger<int>{}, .onFire = Action<int>(TypeErasedFunction::bind(&record, &a))});
    EXPECT_EQ(trigger.state->listenerCount(), 0u);

    // The component goes; a copy of the fire Action still works and reaches
    // whatever listeners remain.
    ui.host.render(Listening{.trigger = trigger, .onFire = Action<int>(TypeErasedFunction::bind(&record, &a))});
    const Action<int> fire = trigger.fire;
    ui.host.render(uiTest::leaf({}, 1));
    EXPECT_EQ(trigger.state->listenerCount(), 0u);
    dispatchAction(owner, fire, 6);
    EXPECT_TRUE(a.empty());
}

// A listener that renders a tree without the binding component: the
// component, its context and the binding go while the fire runs.
TEST(Triggers, AComponentOwningABindingMayBeDestroyedDuringAFire)
{
    testSupport::CountedUI ui;
    ComponentContext owner;
    const std::monostate none;
    RenderContext<void> ownerRender{none, owner};
    const Trigger<int> trigger = ownerRender.makeTrigger<int>("edit");

    std::vector<int> seen;
    ui.host.render(Listening{.trigger = trigger, .onFire = Action<int>(TypeErasedFunction::bind(&record, &seen))});
    TriggerBinding destroyer = trigger.state->subscribe([&](const int&) { ui.host.render(uiTest::leaf({}, 1)); });
    // The binding component subscribed first and runs first; the destroyer
    // then removes it. The second fire reaches only the destroyer.
    trigger.state->fire(1);
    trigger.state->fire(2);
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(trigger.state->listenerCount(), 1u);
}

TEST(Triggers, ARoundOfSixtyNineFiresWithOneListenerEachAllocatesNothing)
{
    ASSERT_TRUE(testSupport::AllocationCounter::isInstalled());
    // The editor's meters and tuner: 32 + 32 + 2 + 2 + 1 states.
    std::vector<std::shared_ptr<TriggerState<float>>> states;
    std::vector<TriggerBinding> bindings;
    std::vector<float> latest(69, 0.0f);
    for (std::size_t i = 0; i < 69; ++i)
    {
        states.push_back(TriggerState<float>::create());
        bindings.push_back(states.back()->subscribe([&latest, i](const float& v) { latest[i] = v; }));
    }
    for (auto& state : states)
        state->fire(0.0f); // warm

    testSupport::AllocationCounter counter;
    for (int round = 0; round < 30; ++round)
        for (auto& state : states)
            state->fire(static_cast<float>(round));
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(latest[68], 29.0f);
}

} // namespace

} // namespace triggerStateTest

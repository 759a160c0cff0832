/*
 * Tests ComponentContext, which carries a component's path, registry, root handle and dispatch
 * functions together with named slots that are created on first request. Asking again for a slot
 * with the same name and type returns the stored object, and the form that takes a value refreshes
 * a shared holder in place. Child contexts extend the path and inherit the rest but start without
 * slots, whereas a move takes the slots along. A RecordingDispatch collects what is sent through
 * the dispatch functions, so the tests can see that inherited ones still reach it.
 */
#include "ui/core/component/componentContext.h"
#include "ui/core/component/nativeComponentRegistry.h"

#include "ui/core/component/recordingDispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace componentContextTest
{
namespace
{

// Stands in for a trigger state, which is only ever made by its create().
struct MadeByCreate
{
    static inline int created = 0;
    // Only this path raises the counter; a slot made with plain make_shared would leave created at
    // 0 and be noticed.
    static std::shared_ptr<MadeByCreate> create()
    {
        ++created;
        return std::make_shared<MadeByCreate>();
    }
    // A mark the tests set, to recognise the same object when it is fetched again.
    int fired = 0;
};

// Stands in for the capture routing, a value copied as a whole.
struct Routing
{
    // All five entries start at -1, so an entry the test never set is easy to tell from one it
    // did.
    std::array<int, 5> channels{-1, -1, -1, -1, -1};
};

const char* const childKey = "child";

TEST(ComponentContext, ANamedSlotIsCreatedOnceAndThenReturnedUnchanged)
{
    ComponentContext context;
    // The counter is static and outlives each test, so it has to start from 0 here.
    MadeByCreate::created = 0;

    auto& trigger = context.getOrCreateNamed<std::shared_ptr<MadeByCreate>>("showMenu");
    ASSERT_NE(trigger, nullptr);
    trigger->fired = 3;
    EXPECT_EQ(context.getOrCreateNamed<std::shared_ptr<MadeByCreate>>("showMenu").get(), trigger.get());
    EXPECT_EQ(MadeByCreate::created, 1);

    // Shared holders without create() are made with make_shared; plain values by default.
    auto& counter = context.getOrCreateNamed<std::shared_ptr<int>>("counter");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 0);
    // The call returns a reference to the slot itself, so the assignment stores 5 where the next
    // request finds it.
    context.getOrCreateNamed<int>("plain") = 5;
    EXPECT_EQ(context.getOrCreateNamed<int>("plain"), 5);

    // Names compare by their characters, not by the address of the text.
    char sameName[] = "showMenu";
    // This array has another address than the literal used before; finding fired at 3 proves that
    // the same slot was reached.
    EXPECT_EQ(context.getOrCreateNamed<std::shared_ptr<MadeByCreate>>(sameName)->fired, 3);
    EXPECT_EQ(MadeByCreate::created, 1);
}

TEST(ComponentContext, ANameKeepsItsTypeAndAChildDoesNotSeeItsParentsSlots)
{
    ComponentContext parent;
    parent.getOrCreateNamed<int>("value") = 7;

    // Asking for another type under a used name must throw and not replace the slot; the next line
    // confirms that the int is still 7.
    EXPECT_THROW(parent.getOrCreateNamed<std::string>("value"), std::bad_any_cast);
    EXPECT_EQ(parent.getOrCreateNamed<int>("value"), 7);

    ComponentContext child = parent.makeChildContext(childKey);
    EXPECT_TRUE(child.namedSlots.empty());
    // In the child the name is free, so it can hold a string there while the parent keeps its int.
    EXPECT_EQ(child.getOrCreateNamed<std::string>("value"), "");
    EXPECT_EQ(parent.getOrCreateNamed<int>("value"), 7);
}

TEST(ComponentContext, TheRoutingHolderKeepsItsIdentityAndHoldsTheLatestRouting)
{
    ComponentContext context;
    Routing routing;
    routing.channels[0] = 2;
    // Passing a value selects the form that returns a shared holder: the first call creates it
    // from the value, and a later call writes the new value into the same holder.
    std::shared_ptr<Routing> first = context.getOrCreateNamed("routing", routing);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->channels[0], 2);

    routing.channels[0] = 4;
    routing.channels[4] = 1;
    std::shared_ptr<Routing> second = context.getOrCreateNamed("routing", routing);
    EXPECT_EQ(second.get(), first.get());
    // Read through the pointer from the first call, which sees the second routing because both
    // calls share one holder. Entries 0 and 4 changed to 4 and 1, and the rest kept -1.
    EXPECT_EQ(first->channels, (std::array<int, 5>{4, -1, -1, -1, 1}));

    // The holder is a copy: later changes of the caller's value do not reach it.
    routing.channels[1] = 9;
    EXPECT_EQ(first->channels[1], -1);
}

TEST(ComponentContext, AChildContextCopiesEverythingButTheNamedSlotsAndExtendsThePath)
{
    // Declared before the contexts and therefore destroyed after them, so the recorder is there
    // for as long as they are.
    uiTestSupport::RecordingDispatch dispatch;
    NativeComponentRegistry registry;
    ComponentContext root = dispatch.makeContext();
    root.registry = &registry;
    int rootObject = 0;
    root.rootHandle = &rootObject;

    const ComponentContext child = root.makeChildContext(childKey);
    // An empty key still takes a place in the path, so the depth stays right: the paths have 0, 1,
    // 2 and 3 entries from the root down.
    const ComponentContext grandchild = child.makeChildContext(ComponentKey());
    const ComponentContext greatGrandchild = grandchild.makeChildContext(3);

    EXPECT_TRUE(root.path.empty());
    EXPECT_EQ(child.path, std::vector<ComponentKey>{childKey});
    EXPECT_EQ(grandchild.path, (std::vector<ComponentKey>{childKey, ComponentKey()}));
    EXPECT_EQ(greatGrandchild.path, (std::vector<ComponentKey>{childKey, ComponentKey(), 3}));

    EXPECT_EQ(greatGrandchild.registry, &registry);
    EXPECT_EQ(std::any_cast<int*>(greatGrandchild.rootHandle), &rootObject);
    // Sent from three levels below the root, yet it must arrive at the recorder the root was made
    // with.
    greatGrandchild.dispatchExternalAction(ComparableAny(1));
    greatGrandchild.dispatchUIStateMutation(greatGrandchild.path, TypeErasedFunction(), typeid(int), {});
    EXPECT_EQ(dispatch.externalActions.size(), 1u);
    ASSERT_EQ(dispatch.mutations.size(), 1u);
    EXPECT_EQ(dispatch.mutations[0].path.size(), 3u);
}

TEST(ComponentContext, AMovedFromContextIsEmptyAndStillUsable)
{
    uiTestSupport::RecordingDispatch dispatch;
    NativeComponentRegistry registry;
    ComponentContext source = dispatch.makeContext().makeChildContext(childKey);
    source.registry = &registry;
    source.rootHandle = 1;
    source.getOrCreateNamed<int>("kept") = 4;

    // Adds a slot to the context it checks, so it can run only once on each moved-from context; a
    // second call would find namedSlots filled.
    auto expectEmpty = [](ComponentContext& moved)
    {
        EXPECT_FALSE(moved.rootHandle.has_value());
        EXPECT_TRUE(moved.path.empty());
        EXPECT_FALSE(moved.dispatchExternalAction);
        EXPECT_FALSE(moved.dispatchUIStateMutation);
        EXPECT_TRUE(moved.namedSlots.empty());
        moved.getOrCreateNamed<int>("again") = 1; // the map still works
        EXPECT_EQ(moved.namedSlots.size(), 1u);
    };

    ComponentContext target(std::move(source));
    expectEmpty(source);
    EXPECT_EQ(target.path, std::vector<ComponentKey>{childKey});
    EXPECT_EQ(target.registry, &registry);
    EXPECT_TRUE(target.dispatchExternalAction);
    EXPECT_TRUE(target.dispatchUIStateMutation);
    // Unlike makeChildContext, a move carries the named slots over with their values.
    EXPECT_EQ(target.getOrCreateNamed<int>("kept"), 4);

    ComponentContext assigned;
    // Move assignment is separate from move construction and has to empty its source just as
    // thoroughly, so it gets the same checks.
    assigned = std::move(target);
    expectEmpty(target);
    EXPECT_EQ(assigned.path, std::vector<ComponentKey>{childKey});
    EXPECT_EQ(assigned.getOrCreateNamed<int>("kept"), 4);
    EXPECT_EQ(std::any_cast<int>(assigned.rootHandle), 1);
}

} // namespace

} // namespace componentContextTest

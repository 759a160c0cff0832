/*
 * Checks how described children become natives held in wrappers, how a later description is
 * matched with them, and how a wrapper places and measures its native. The reconciliation tests
 * build a list or a slot, apply a second description and compare the surviving natives with the
 * creations, updates and removals recorded. Behind them stands the rule that new natives are made
 * before old ones are deleted, so a failed creation leaves the list as it was. Most layout tests
 * wrap a single leaf, give it a cell or ask for its size, and compare with figures worked out by
 * hand.
 */
#include "ui/core/component/layoutArithmetic.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/nativeComponentWrapper.h"
#include "ui/core/juceBackend/layoutContainers.h"

#include "support/countingRegistry.h"
#include "support/instrumentedLeaf.h"
#include "support/juceTreeDump.h"
#include "support/logLines.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nativeComponentWrapperTest
{
namespace
{
using testSupport::CountedUI;
using Kind = testSupport::CountingRegistry::Kind;
using uiTest::leaf;
using uiTest::LeafNative;
namespace decl = ui::declarative;

using Children = std::vector<std::pair<ComponentKey, NativeComponentWrapper>>;

// Text constants as keys. The table below relies on them being different from a std::string key
// with the same characters.
const char* const keyA = "a";
const char* const keyB = "b";
const char* const keyC = "c";
const char* const keyX = "x";

juce::Component* juceBackendOf(const std::pair<ComponentKey, NativeComponentWrapper>& child)
{
    return ui::juceBackend::juceComponentOf(child.second.native.get());
}

// A parent context whose children are made through the counted registry.
struct ReconcileFixture
{
    // Declared before parent, and in the tests the fixture comes before the children, so the
    // registry and the counters still exist when the natives are deleted.
    CountedUI ui;
    ComponentContext parent;

    ReconcileFixture() { parent.registry = &ui.registry; }

    // Bare addresses in list order, meant for comparing identity. Some of the natives may be gone
    // by the time of the comparison, so these pointers must not be followed.
    static std::vector<const NativeComponent*> nativesOf(const Children& children)
    {
        std::vector<const NativeComponent*> natives;
        for (const auto& [key, wrapper] : children)
            natives.push_back(wrapper.native.get());
        return natives;
    }
};

// Runs a table of before and after lists. Keyed children are matched by key, unkeyed ones by their
// ordinal among the unkeyed, and repeated keys by their rank among the repeats. A matched child
// keeps its native if the type is the same, and is updated if its props differ.
TEST(Reconciliation, ListsKeepUpdateOrReplaceChildrenByKeyAndType)
{
    const std::string leafType = testSupport::CountingRegistry::typeName<uiTest::Leaf>();
    struct Case
    {
        const char* name;
        std::vector<CDesc> before;
        std::vector<CDesc> after;
        // The expected return value: true when natives were added, removed or moved, false when at
        // most their props changed. A keyed swap therefore gives true without an event, and
        // swapped repeats give false with two updates.
        bool changed;
        int creates;
        int updates;
        int deletes;
        // (position before, position after) of natives that are kept.
        std::vector<std::pair<int, int>> kept;
    };
    // In the third case [2, 3] becomes [9, 2, 3]. Ordinal 0 goes from 2 to 9 and ordinal 1 from 3
    // to 2, which makes two updates; ordinal 2 is new, which makes one creation. With keys on the
    // leaves the same change would be a single creation.
    const std::vector<Case> cases = {
        {"an identical list",
         {leaf(keyA, 1), leaf({}, 2)},
         {leaf(keyA, 1), leaf({}, 2)},
         false,
         0,
         0,
         0,
         {{0, 0}, {1, 1}}},
        {"[A(key a), B, C] to [B, C]: the unkeyed keep their ordinals",
         {leaf(keyA, 1), leaf({}, 2), leaf({}, 3)},
         {leaf({}, 2), leaf({}, 3)},
         true,
         0,
         0,
         1,
         {{1, 0}, {2, 1}}},
        {"[B, C] to [X, B, C], unkeyed: the ordinals shift",
         {leaf({}, 2), leaf({}, 3)},
         {leaf({}, 9), leaf({}, 2), leaf({}, 3)},
         true,
         1,
         2,
         0,
         {{0, 0}, {1, 1}}},
        {"a keyed swap",
         {leaf(keyA, 1), leaf(keyB, 2)},
         {leaf(keyB, 2), leaf(keyA, 1)},
         true,
         0,
         0,
         0,
         {{0, 1}, {1, 0}}},
        {"a changed value under its key", {leaf(keyA, 1)}, {leaf(keyA, 5)}, false, 0, 1, 0, {{0, 0}}},
        {"a type change under one key", {leaf(keyA, 1)}, {decl::Stack{keyA}}, true, 1, 0, 1, {}},
        {"int key 0 is not the first unkeyed sibling", {leaf(0, 1)}, {leaf({}, 1)}, true, 1, 0, 1, {}},
        {"a string key is not a text constant of the same text",
         {leaf(keyA, 1)},
         {leaf(std::string("a"), 1)},
         true,
         1,
         0,
         1,
         {}},
        {"an empty entry takes no ordinal",
         {leaf({}, 1), leaf({}, 2)},
         {CDesc(), leaf({}, 1), leaf({}, 2)},
         false,
         0,
         0,
         0,
         {{0, 0}, {1, 1}}},
        {"everything goes", {leaf(keyA, 1), leaf(keyB, 2)}, {}, true, 0, 0, 2, {}},
        // A repeated key: the n-th repeat takes over the n-th old repeat.
        {"an unchanged list with a repeated key",
         {leaf(keyA, 1), leaf(keyA, 2)},
         {leaf(keyA, 1), leaf(keyA, 2)},
         false,
         0,
         0,
         0,
         {{0, 0}, {1, 1}}},
        {"[a, a] to [a]: the first stays",
         {leaf(keyA, 1), leaf(keyA, 2)},
         {leaf(keyA, 1)},
         true,
         0,
         0,
         1,
         {{0, 0}}},
        {"[a, a] to [a, a, a]: one more",
         {leaf(keyA, 1), leaf(keyA, 2)},
         {leaf(keyA, 1), leaf(keyA, 2), leaf(keyA, 3)},
         true,
         1,
         0,
         0,
         {{0, 0}, {1, 1}}},
        {"[a, b, a] to [b, a, a]",
         {leaf(keyA, 1), leaf(keyB, 2), leaf(keyA, 3)},
         {leaf(keyB, 2), leaf(keyA, 1), leaf(keyA, 3)},
         true,
         0,
         0,
         0,
         {{1, 0}, {0, 1}, {2, 2}}},
        {"[a, b, a] to [a, a, b]",
         {leaf(keyA, 1), leaf(keyB, 2), leaf(keyA, 3)},
         {leaf(keyA, 1), leaf(keyA, 3), leaf(keyB, 2)},
         true,
         0,
         0,
         0,
         {{0, 0}, {2, 1}, {1, 2}}},
        {"swapped repeats are told apart only by their order: both update in place",
         {leaf(keyA, 1), leaf(keyA, 2)},
         {leaf(keyA, 2), leaf(keyA, 1)},
         false,
         0,
         2,
         0,
         {{0, 0}, {1, 1}}},
        {"a type change at the second repeat replaces only that one",
         {leaf(keyA, 1), leaf(keyA, 2)},
         {leaf(keyA, 1), decl::Stack{keyA}},
         true,
         1,
         0,
         1,
         {{0, 0}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReconcileFixture f;
        Children children;
        f.parent.reconcileChildren(children, c.before);
        const auto before = ReconcileFixture::nativesOf(children);
        // Drops the creations of the first list, so that the counts below belong to the second.
        f.ui.counting.clear();

        EXPECT_EQ(f.parent.reconcileChildren(children, c.after), c.changed);

        EXPECT_EQ(f.ui.counting.count(Kind::create), c.creates);
        EXPECT_EQ(f.ui.counting.count(Kind::update), c.updates);
        EXPECT_EQ(f.ui.counting.count(Kind::remove), c.deletes);
        const auto after = ReconcileFixture::nativesOf(children);
        // Natives that are not listed as kept are covered by the deletion count and not by
        // address.
        for (const auto& [from, to] : c.kept)
            EXPECT_EQ(after.at(static_cast<std::size_t>(to)), before.at(static_cast<std::size_t>(from)));
        // Every child holds a native of the described type, in description order.
        std::size_t described = 0;
        // Empty descriptions give no child, so they are left out of the expected length.
        for (const auto& d : c.after)
            if (d.get() != nullptr)
                ++described;
        ASSERT_EQ(children.size(), described);
        for (const auto& [key, wrapper] : children)
            EXPECT_NE(wrapper.native, nullptr);
    }
}

// Keyed siblings take no ordinal: with keys at positions 1 and 3, the unkeyed children at 0, 2 and
// 4 are numbered 0, 1 and 2. AutoAssignedID is a type of its own, which keeps ordinal 0 apart from
// an int key 0.
TEST(Reconciliation, UnkeyedChildrenAreKeyedByTheirOrdinalAmongUnkeyedSiblings)
{
    ReconcileFixture f;
    Children children;
    f.parent.reconcileChildren(children, {leaf({}, 0), leaf(keyA, 1), leaf({}, 2), leaf(7, 3), leaf({}, 4)});

    const std::vector<ComponentKey> expected = {AutoAssignedID{0}, keyA, AutoAssignedID{1}, 7,
                                                AutoAssignedID{2}};
    ASSERT_EQ(children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(children[i].first, expected[i]);
        // The child's own context carries the same key at the end of its path.
        EXPECT_EQ(children[i].second.native->getContext().path, std::vector<ComponentKey>{expected[i]});
    }
}

// With this order a creation can fail without loss, since the old native is still in place at that
// moment. It also means that a new native cannot take the address of the one it replaces, so
// comparing addresses tells them apart.
TEST(Reconciliation, ANewNativeIsCreatedBeforeTheOldOneOfItsKeyIsDeleted)
{
    const std::string leafType = testSupport::CountingRegistry::typeName<uiTest::Leaf>();
    const std::string stackType = testSupport::CountingRegistry::typeName<decl::Stack>();

    // In a list, and in a single slot.
    ReconcileFixture f;
    Children children;
    f.parent.reconcileChildren(children, {leaf(keyA, 1), leaf(keyB, 2)});
    const NativeComponent* oldA = children[0].second.native.get();
    const NativeComponent* oldB = children[1].second.native.get();
    f.ui.counting.clear();
    // Puts another type under key a and drops b, so one creation is followed by two removals.
    f.parent.reconcileChildren(children, {decl::Stack{keyA}});

    const auto& list = f.ui.counting.events();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, Kind::create);
    EXPECT_EQ(list[0].type, stackType);
    // Natives left behind go in their old order.
    EXPECT_EQ(list[1].kind, Kind::remove);
    EXPECT_EQ(list[1].native, oldA);
    EXPECT_EQ(list[2].kind, Kind::remove);
    EXPECT_EQ(list[2].native, oldB);

    // A single slot goes through reconcileChild but has to keep the same order. Filling the empty
    // slot counts as a change.
    NativeComponentWrapper slot;
    EXPECT_TRUE(f.parent.reconcileChild(slot, leaf(keyA, 1)));
    const NativeComponent* old = slot.native.get();
    f.ui.counting.clear();
    EXPECT_TRUE(f.parent.reconcileChild(slot, decl::Stack{keyA}));
    const auto& single = f.ui.counting.events();
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[0].kind, Kind::create);
    EXPECT_EQ(single[1].kind, Kind::remove);
    EXPECT_EQ(single[1].native, old);
    EXPECT_EQ(single[1].type, leafType);
}

// reconcileChild returns true when the slot gets another native or loses the one it has, and false
// when the native stays, updated or not. Emptying a slot that is already empty changes nothing and
// gives false.
TEST(Reconciliation, OneChildIsKeptUpdatedReplacedOrEmptied)
{
    ReconcileFixture f;
    NativeComponentWrapper slot;

    EXPECT_TRUE(f.parent.reconcileChild(slot, leaf(keyA, 1)));
    auto* native = slot.native.get();
    ASSERT_NE(native, nullptr);
    // An unkeyed child keeps the empty key; no ordinal is given here.
    NativeComponentWrapper unkeyed;
    f.parent.reconcileChild(unkeyed, leaf({}, 1));
    EXPECT_EQ(unkeyed.native->getContext().path, std::vector<ComponentKey>{ComponentKey()});
    f.ui.counting.clear();

    // An equal description is not passed on to the native, so no update is counted.
    EXPECT_FALSE(f.parent.reconcileChild(slot, leaf(keyA, 1)));
    EXPECT_EQ(f.ui.counting.count(Kind::update), 0);

    EXPECT_FALSE(f.parent.reconcileChild(slot, leaf(keyA, 2)));
    EXPECT_EQ(slot.native.get(), native);
    EXPECT_EQ(f.ui.counting.count(Kind::update), 1);
    EXPECT_EQ(static_cast<LeafNative*>(native)->props.value, 2);

    // The key alone does not decide for a single slot: same type, same native.
    EXPECT_FALSE(f.parent.reconcileChild(slot, leaf(keyB, 2)));
    EXPECT_EQ(slot.native.get(), native);

    EXPECT_TRUE(f.parent.reconcileChild(slot, CDesc()));
    EXPECT_EQ(slot.native, nullptr);
    EXPECT_EQ(f.ui.counting.count(Kind::remove), 1);
    EXPECT_FALSE(f.parent.reconcileChild(slot, CDesc()));
}

// Renders through a real row so that the JUCE tree can be checked along with the wrapper list. The
// exception must leave both as they were. It must also leave the row's old props in place, or the
// next render of the same description would be taken as equal and skipped.
TEST(Reconciliation, AFailedCreationLeavesTheListAsItWasAndTheNextRenderWorks)
{
    CountedUI ui;
    auto row = [](std::vector<CDesc> children)
    { return decl::HBox{.key = keyX, .children = std::move(children)}; };
    const std::vector<CDesc> five = {leaf(keyA, 1), leaf({}, 10), leaf({}, 11), leaf({}, 12), leaf({}, 13)};
    ui.host.render(row({leaf(keyA, 1), leaf(keyB, 2)}));

    auto* hbox = dynamic_cast<ui::juceBackend::HBox*>(ui.host.top());
    ASSERT_NE(hbox, nullptr);
    const auto before = ReconcileFixture::nativesOf(hbox->getChildWrappers());
    const std::string dumpBefore = testSupport::dumpJuceTree(ui.host.rootJuce());
    ui.counting.clear();

    // Of the four new children (a is kept), the third creation fails.
    LeafNative::failCreation(3);
    // Leaf a goes to its old native and costs no creation. Then 10 and 11 are created, 12 throws
    // and 13 is not reached.
    EXPECT_THROW(ui.host.render(row(five)), std::runtime_error);

    EXPECT_EQ(ReconcileFixture::nativesOf(hbox->getChildWrappers()), before);
    EXPECT_EQ(testSupport::dumpJuceTree(ui.host.rootJuce()), dumpBefore);
    // The two made for the call are gone; nothing of the old list is.
    EXPECT_EQ(ui.counting.count(Kind::create), 2);
    EXPECT_EQ(ui.counting.count(Kind::remove), 2);
    for (const auto& e : ui.counting.events())
    {
        if (e.kind == Kind::remove)
        {
            EXPECT_TRUE(std::find(before.begin(), before.end(), e.native) == before.end());
        }
    }
    // No JUCE child is added, removed or moved for a call that fails, so the screen never shows a
    // half-built row.
    EXPECT_EQ(ui.counting.childOperations.total(), 0);

    // The same description again: the row was not taken as updated.
    ui.counting.clear();
    // This time the four unkeyed leaves are created and b is the one native removed. The failure
    // is not armed again in between, so the test also relies on it striking just once.
    ui.host.render(row(five));
    ASSERT_EQ(hbox->getChildWrappers().size(), 5u);
    EXPECT_EQ(hbox->getChildWrappers()[0].second.native.get(), before[0]);
    EXPECT_EQ(ui.counting.count(Kind::create), 4);
    EXPECT_EQ(ui.counting.count(Kind::remove), 1);
    EXPECT_EQ(hbox->getNumChildComponents(), 5);
}

// Repeats are not dropped but get natives of their own. Here the old a takes the first entry and
// goes from 1 to 5, which is the one update; the two repeats are created and b is removed.
TEST(Reconciliation, ARepeatedKeyMakesAChildOfItsOwnAndWarnsOnce)
{
    ReconcileFixture f;
    // The child context puts x on the path, which is where the "/x" in the warning comes from.
    ComponentContext parent = f.parent.makeChildContext(keyX);
    Children children;
    parent.reconcileChildren(children, {leaf(keyA, 1), leaf(keyB, 2)});
    const NativeComponent* firstA = children[0].second.native.get();
    f.ui.counting.clear();

    testSupport::LogLines log;
    EXPECT_TRUE(parent.reconcileChildren(children, {leaf(keyA, 5), leaf(keyA, 6), leaf(keyA, 7)}));

    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].second.native.get(), firstA);
    EXPECT_EQ(static_cast<LeafNative*>(children[1].second.native.get())->props.value, 6);
    EXPECT_EQ(static_cast<LeafNative*>(children[2].second.native.get())->props.value, 7);
    EXPECT_NE(children[1].second.native, children[2].second.native);
    EXPECT_EQ(f.ui.counting.count(Kind::update), 1);
    EXPECT_EQ(f.ui.counting.count(Kind::create), 2);
    EXPECT_EQ(f.ui.counting.count(Kind::remove), 1);

    const auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 tests for a prefix. Three children under "a" count as 2 repeats, since
    // the first occurrence is not one.
    EXPECT_EQ(lines[0].rfind("WARNING: Repeated key \"a\" among the children of /x: 2 repeat(s)", 0), 0u)
        << lines[0];

    // The first occurrence keeps its native from render to render.
    parent.reconcileChildren(children, {leaf(keyA, 5), leaf(keyA, 6), leaf(keyA, 7)});
    EXPECT_EQ(children[0].second.native.get(), firstA);
}

// Each list warns about its repeated keys once, however often it is
// rendered; its repeats keep their natives, and so their state, meanwhile.
TEST(Reconciliation, AListWithARepeatedKeyRendersAgainForFreeAndWarnsOncePerList)
{
    CountedUI ui;
    testSupport::LogLines log;
    // The unkeyed leaf shows the render's number, so every render reaches
    // both rows' children.
    auto rows = [](int repeatValue, int tick)
    {
        // Two rows with different repeated keys, so that one warning per list can be told from one
        // warning overall. The repeat holds repeatValue + 1, so mixing up the two leaves would
        // cause updates and show in their props.
        return decl::VBox{.children = {
                              decl::HBox{.key = keyX,
                                         .children = {leaf(keyA, repeatValue), leaf(keyA, repeatValue + 1),
                                                      leaf({}, tick)}},
                              decl::HBox{.key = keyC,
                                         .children = {leaf(keyB, repeatValue), leaf(keyB, repeatValue + 1),
                                                      leaf({}, tick)}},
                          }};
    };
    ui.host.render(rows(1, 1));
    // Both rows are of the same native type, so the wanted one is picked by the last key of its
    // path.
    auto* x = testSupport::findNative<ui::juceBackend::HBox>(
        ui.host.rootJuce(),
        [](ui::juceBackend::HBox& row) { return row.getContext().path.back() == ComponentKey(keyX); });
    ASSERT_NE(x, nullptr);
    const auto natives = ReconcileFixture::nativesOf(x->getChildWrappers());
    ASSERT_EQ(natives.size(), 3u);
    // Cleared once, so the creation count runs on through the loop and the render after it and has
    // to stay at zero throughout.
    ui.counting.clear();

    for (int render = 2; render <= 4; ++render)
    {
        SCOPED_TRACE(render);
        ui.host.render(rows(1, render));
        EXPECT_EQ(ui.counting.count(Kind::create), 0);
        EXPECT_EQ(ui.counting.count(Kind::remove), 0);
        EXPECT_EQ(ui.counting.childOperations.total(), 0);
        EXPECT_EQ(ReconcileFixture::nativesOf(x->getChildWrappers()), natives);
    }
    // New values reach the repeats in place.
    ui.host.render(rows(5, 5));
    EXPECT_EQ(ui.counting.count(Kind::create), 0);
    EXPECT_EQ(ReconcileFixture::nativesOf(x->getChildWrappers()), natives);
    // The first leaf got 5, so its repeat at index 1 holds 5 + 1 = 6.
    EXPECT_EQ(static_cast<const LeafNative*>(x->getChildWrappers()[1].second.native.get())->props.value, 6);

    // Other log lines are passed over. Five renders of two lists must have left two warnings, the
    // one for row x first.
    std::vector<std::string> warnings;
    for (const auto& line : log.all())
        if (line.rfind("WARNING: Repeated key", 0) == 0)
            warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("\"a\""), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("\"b\""), std::string::npos) << warnings[1];
}

// The two old natives of a go to the first two of the four a entries, and the other two need
// creating. The second creation fails, so one native was made and has to be removed again, while b
// keeps its old place although the new list moves it to the end.
TEST(Reconciliation, AFailedCreationAmongRepeatsLeavesTheListAsItWas)
{
    ReconcileFixture f;
    Children children;
    f.parent.reconcileChildren(children, {leaf(keyA, 1), leaf(keyB, 2), leaf(keyA, 3)});
    const auto before = ReconcileFixture::nativesOf(children);
    f.ui.counting.clear();

    LeafNative::failCreation(2);
    EXPECT_THROW(f.parent.reconcileChildren(
                     children, {leaf(keyA, 1), leaf(keyA, 3), leaf(keyA, 4), leaf(keyA, 5), leaf(keyB, 2)}),
                 std::runtime_error);
    // The setting belongs to the class and would outlast this test, so it is switched off here.
    LeafNative::failCreation(0);

    EXPECT_EQ(ReconcileFixture::nativesOf(children), before);
    EXPECT_EQ(f.ui.counting.count(Kind::create), 1);
    EXPECT_EQ(f.ui.counting.count(Kind::remove), 1);
}

// Ownership passes from source to moved, to assigned and to other, whose reset deletes the native.
// A wrapper that was moved from must answer like an empty one, with a zero size and empty bounds,
// while update throws because its function is gone.
TEST(Reconciliation, AMovedFromWrapperIsEmptyAndTheNativeIsDeletedOnce)
{
    ReconcileFixture f;
    ComponentContext context = f.parent.makeChildContext(keyA);
    NativeComponentWrapper source =
        makeNativeComponentWrapperForDescriptor(std::move(context), leaf(keyA, 1));
    NativeComponent* native = source.native.get();

    NativeComponentWrapper moved(std::move(source));
    EXPECT_EQ(moved.native.get(), native);
    EXPECT_EQ(source.native, nullptr);
    EXPECT_FALSE(source.updater);
    EXPECT_THROW(source.update(leaf(keyA, 2)), std::bad_function_call);
    EXPECT_EQ(source.getIntrinsicSize(), SizeHint{});
    EXPECT_EQ(source.setBounds({0, 0, 10, 10}), juce::Rectangle<int>());

    NativeComponentWrapper assigned;
    assigned = std::move(moved);
    // The updater moves along with the native, so the new owner can still update it.
    assigned.update(leaf(keyA, 3));
    EXPECT_EQ(static_cast<LeafNative*>(native)->props.value, 3);

    // Move-assignment deletes the target's native first.
    NativeComponentWrapper other =
        makeNativeComponentWrapperForDescriptor(f.parent.makeChildContext(keyB), leaf(keyB, 9));
    // Two removals are expected from here on: the first native of other when the assignment takes
    // over, and the moved one on reset.
    f.ui.counting.clear();
    other = std::move(assigned);
    ASSERT_EQ(f.ui.counting.count(Kind::remove), 1);
    EXPECT_NE(f.ui.counting.events()[0].native, native);
    other.reset();
    EXPECT_EQ(f.ui.counting.count(Kind::remove), 2);
}

// ---------------------------------------------------------------------------

struct Placement
{
    const char* name;
    LayoutProps layout;
    // The size the leaf reports for itself, which counts where the layout asks for an intrinsic
    // size.
    SizeHint intrinsic;
    // The cell handed to setBounds, before margin, size, alignment and offsets are applied.
    juce::Rectangle<int> allotted;
    juce::Rectangle<int> expected; // what the native is given
};

// The type of the argument picks the size mode: an int is a fixed number of pixels and a float a
// fraction of the cell. So 1 is one pixel, but 1.0f is the full cell.
LayoutProps sized(LayoutSize width, LayoutSize height, int alignment = Alignment::centred, int margin = 0)
{
    LayoutProps layout;
    layout.width = width;
    layout.height = height;
    layout.alignment = alignment;
    layout.margin = margin;
    return layout;
}

struct WrapperFixture
{
    // Stands first so that JUCE is initialised before the other members are made and shut down
    // after they are gone.
    juce::ScopedJuceInitialiser_GUI gui;
    NativeComponentRegistry registry;
    ComponentContext parent;

    WrapperFixture()
    {
        registerNativeComponents(registry);
        uiTest::registerLeaf(registry);
        parent.registry = &registry;
    }

    // The child context comes from parent, so parent.registry has to be set before the first call,
    // as the constructor does. The wrapper has to be gone before the fixture is.
    NativeComponentWrapper wrap(const CDesc& description)
    {
        return makeNativeComponentWrapperForDescriptor(parent.makeChildContext({}), description);
    }
};

// The margin is taken off the cell first, then the size is chosen and aligned in what remains, and
// the offsets are added last. Margin 30 in 40 x 100 is limited to half the shorter side, 20, in
// both directions: the origin is 7 + 20 and 9 + 20, the size 0 x 60.
TEST(WrapperLayout, PlacementFollowsTheMarginSizeModesAlignmentsAndOffsets)
{
    LayoutProps offset = sized(10, 10, Alignment::topLeft);
    offset.x = 3;
    offset.y = -4;
    LayoutProps margin30;
    margin30.margin = 30;
    LayoutProps negativeMargin;
    negativeMargin.margin = -5;

    // 0.5 of 101 is cut to 50, and the 51 pixels left over put it at 25. A child larger than its
    // cell leaves a negative rest: (100 - 120) / 2 is -10, while (29 - 30) / 2 is 0 and not -1,
    // because integer division truncates.
    const std::vector<Placement> cases = {
        {"margin 30 in 40 x 100 is cut to 20", margin30, {}, {7, 9, 40, 100}, {27, 29, 0, 60}},
        {"a negative margin enlarges", negativeMargin, {}, {0, 0, 40, 100}, {-5, -5, 50, 110}},
        {"0.5 of 101", sized(0.5f, 1.0f), {}, {0, 0, 101, 20}, {25, 0, 50, 20}},
        {"intrinsic in both directions",
         sized(LayoutSize::Intrinsic{}, LayoutSize::Intrinsic{}, Alignment::topLeft),
         {12, 7},
         {0, 0, 100, 50},
         {0, 0, 12, 7}},
        {"fixed larger than the cell, centred", sized(120, 10), {}, {0, 0, 100, 50}, {-10, 20, 120, 10}},
        {"offsets are added after alignment", offset, {}, {100, 100, 50, 50}, {103, 96, 10, 10}},
        {"alignment 0 centred", sized(30, 10, 0), {}, {0, 0, 100, 50}, {35, 20, 30, 10}},
        {"alignment 1 centred left", sized(30, 10, 1), {}, {0, 0, 100, 50}, {0, 20, 30, 10}},
        {"alignment 2 centred right", sized(30, 10, 2), {}, {0, 0, 100, 50}, {70, 20, 30, 10}},
        {"alignment 3 centred top", sized(30, 10, 3), {}, {0, 0, 100, 50}, {35, 0, 30, 10}},
        {"alignment 4 centred bottom", sized(30, 10, 4), {}, {0, 0, 100, 50}, {35, 40, 30, 10}},
        {"alignment 5 top left", sized(30, 10, 5), {}, {0, 0, 100, 50}, {0, 0, 30, 10}},
        {"alignment 6 top right", sized(30, 10, 6), {}, {0, 0, 100, 50}, {70, 0, 30, 10}},
        {"alignment 7 bottom left", sized(30, 10, 7), {}, {0, 0, 100, 50}, {0, 40, 30, 10}},
        {"alignment 8 bottom right", sized(30, 10, 8), {}, {0, 0, 100, 50}, {70, 40, 30, 10}},
        {"alignment 9 sits top left", sized(30, 10, 9), {}, {0, 0, 100, 50}, {0, 0, 30, 10}},
        {"alignment -1 sits top left", sized(30, 10, -1), {}, {0, 0, 100, 50}, {0, 0, 30, 10}},
        {"centring truncates toward zero", sized(30, 10, 0), {}, {0, 0, 29, 9}, {0, 0, 30, 10}},
    };
    WrapperFixture f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        NativeComponentWrapper wrapper = f.wrap(leaf({}, 0, c.intrinsic, c.layout));
        wrapper.setBounds(c.allotted);
        EXPECT_EQ(static_cast<LeafNative*>(wrapper.native.get())->lastAllotted, c.expected);
    }
}

// Measuring applies the layout the other way round: a fixed size replaces the native's, and the
// margin is added on both sides. 20 x 10 with margin 5 gives 30 x 20. A margin of -40 takes away
// 80, which is more than 30 or 70, so both directions are held at 0.
TEST(WrapperLayout, MeasuringCorrectsTheNativesSizeByTheLayoutBlock)
{
    struct Measure
    {
        const char* name;
        LayoutProps layout;
        SizeHint intrinsic;
        SizeHint expected;
    };
    LayoutProps fixedGrowX = sized(20, 10);
    fixedGrowX.margin = 5;
    fixedGrowX.growX = true;
    LayoutProps hugeNegativeMargin;
    hugeNegativeMargin.margin = -40;
    LayoutProps growY;
    growY.growY = true;
    // The fixed width gives up the native's horizontal flexibility, while the intrinsic height
    // keeps the vertical one. growX and growY switch flexibility on even beside a fixed size, as
    // the first case shows.
    LayoutProps fixedClearsFlex = sized(20, LayoutSize::Intrinsic{});

    // The cell is not known while measuring, so a fraction cannot be worked out and the native's
    // own size is reported instead.
    const std::vector<Measure> cases = {
        {"fixed 20 x 10, margin 5, growX", fixedGrowX, {3, 4, false, false}, {30, 20, true, false}},
        {"a negative margin larger than the size measures 0",
         hugeNegativeMargin,
         {30, 70, true, true},
         {0, 0, true, true}},
        {"fill and intrinsic report the native's size",
         sized(LayoutSize::Fill{}, LayoutSize::Intrinsic{}),
         {12, 7, true, false},
         {12, 7, true, false}},
        {"a fraction reports the native's size too",
         sized(0.25f, 0.5f),
         {12, 7, false, true},
         {12, 7, false, true}},
        {"growY adds vertical flexibility", growY, {1, 2, false, false}, {1, 2, false, true}},
        {"fixed pixels clear the native's flexibility",
         fixedClearsFlex,
         {1, 2, true, true},
         {20, 2, false, true}},
    };
    WrapperFixture f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        NativeComponentWrapper wrapper = f.wrap(leaf({}, 0, c.intrinsic, c.layout));
        EXPECT_EQ(wrapper.getIntrinsicSize(), c.expected);
    }

    // Without a layout block the native's own answer stands; an empty slot is zero.
    NativeComponentWrapper empty = f.wrap(decl::Empty{});
    EXPECT_EQ(empty.getIntrinsicSize(), SizeHint{});
    EXPECT_EQ(NativeComponentWrapper().getIntrinsicSize(), SizeHint{});
    EXPECT_EQ(NativeComponentWrapper().setBounds({1, 2, 3, 4}), juce::Rectangle<int>());
}

// A container's JUCE bounds shrink to the area its children cover, while allottedSize keeps the
// size it was given. childOffset makes up for the shift, so the children stay where they would be
// if the container filled its cell.
TEST(WrapperLayout, AContainerCoversOnlyTheUnionOfItsChildren)
{
    CountedUI ui;
    // Positions on screen do not depend on which ancestor covers what.
    auto onScreen = [](const juce::Component& c) { return c.getScreenBounds(); };

    // Children that cover nothing: the row covers {r.x, r.y, 0, 0}.
    ui.host.render(decl::Stack{.children = {decl::HBox{.layout = LayoutProps::at(10, 20, 100, 50),
                                                       .children = {decl::Empty{}, decl::Empty{1}}}}});
    auto* stack = dynamic_cast<ui::juceBackend::Stack*>(ui.host.top());
    ASSERT_NE(stack, nullptr);
    auto* row = dynamic_cast<ui::juceBackend::HBox*>(stack->getChildWrappers()[0].second.native.get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(onScreen(*row), juce::Rectangle<int>(10, 20, 0, 0));

    // Two leaves at the right end of a row: the row covers them only, and
    // its JUCE children keep their place on screen.
    LayoutProps rest;
    // The spacer takes what the two leaves leave over: 300 - 20 - 30 = 250.
    rest.growX = true;
    ui.host.render(
        decl::HBox{.layout = LayoutProps::at(100, 50, 300, 40),
                   .children = {decl::Spacer{rest}, leaf({}, 1, {}, sized(20, 10)), leaf({}, 2, {30, 40})}});
    // A row at the top has replaced the stack, so the stack and row pointers from above must not
    // be used from here on.
    auto* line = dynamic_cast<ui::juceBackend::HBox*>(ui.host.top());
    ASSERT_NE(line, nullptr);
    // The leaves occupy 250 to 300 within a row that starts at x = 100, so the covered area begins
    // at 350 and is 50 wide.
    EXPECT_EQ(onScreen(*line), juce::Rectangle<int>(350, 50, 50, 40));
    EXPECT_EQ(line->childOffset, juce::Point<int>(-250, 0));
    EXPECT_EQ(line->allottedSize.width, 300);
    EXPECT_EQ(line->allottedSize.height, 40);
    const auto& cells = line->getChildWrappers();
    // This leaf is 10 high in a row of 40 and centred, so it sits 15 below the top, at y = 65 on
    // screen. Its x within the row is 250 - 250 = 0.
    EXPECT_EQ(onScreen(*juceBackendOf(cells[1])), juce::Rectangle<int>(350, 65, 20, 10));
    EXPECT_EQ(juceBackendOf(cells[1])->getBounds(), juce::Rectangle<int>(0, 15, 20, 10));
    EXPECT_EQ(onScreen(*juceBackendOf(cells[2])), juce::Rectangle<int>(370, 50, 30, 40));
    // The spacer covers nothing.
    EXPECT_TRUE(juceBackendOf(cells[0])->getBounds().isEmpty());
}

// Sums and conversions that leave the int range must stop at its limits. A native may be handed
// such extreme bounds, but what reaches JUCE is held within juceCoordinateLimit.
TEST(WrapperLayout, HostileValuesSaturateInsteadOfOverflowing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    LayoutProps maxMargin;
    maxMargin.margin = INT_MAX;
    LayoutProps minMargin;
    minMargin.margin = INT_MIN;
    LayoutProps farOffsets = sized(INT_MAX, INT_MAX, Alignment::bottomRight);
    farOffsets.x = INT_MAX;
    farOffsets.y = INT_MIN;

    // The largest margin takes INT_MAX / 2 from both sides and leaves 1, because INT_MAX is odd.
    // With the smallest margin, x is INT_MAX + INT_MIN = -1 and the width stops at INT_MAX. In the
    // last case the size equals the cell, so alignment adds nothing and the offsets give -1 in
    // both directions.
    const std::vector<Placement> cases = {
        {"a NaN fraction gives 0", sized(nan, nan, Alignment::topLeft), {}, {0, 0, 100, 50}, {0, 0, 0, 0}},
        {"an infinite fraction gives the largest int",
         sized(inf, -inf, Alignment::topLeft),
         {},
         {0, 0, 100, 50},
         {0, 0, INT_MAX, INT_MIN}},
        {"a fraction beyond the int range",
         sized(1e30f, 1.0f, Alignment::topLeft),
         {},
         {0, 0, 100, 50},
         {0, 0, INT_MAX, 50}},
        {"the largest margin is cut to half the cell",
         maxMargin,
         {},
         {0, 0, INT_MAX, INT_MAX},
         {INT_MAX / 2, INT_MAX / 2, 1, 1}},
        {"the smallest margin", minMargin, {}, {INT_MAX, 0, 10, 10}, {-1, INT_MIN, INT_MAX, INT_MAX}},
        {"the largest sizes and offsets",
         farOffsets,
         {},
         {INT_MIN, INT_MAX, INT_MAX, INT_MAX},
         {-1, -1, INT_MAX, INT_MAX}},
    };
    WrapperFixture f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        NativeComponentWrapper wrapper = f.wrap(leaf({}, 0, {INT_MAX, INT_MIN}, c.layout));
        wrapper.setBounds(c.allotted);
        // lastAllotted holds what the wrapper handed over, while getX and getWidth show what JUCE
        // was given after limiting. The two can differ widely in these cases.
        auto* native = static_cast<LeafNative*>(wrapper.native.get());
        EXPECT_EQ(native->lastAllotted, c.expected);
        // JUCE gets bounds within which its own sums cannot overflow.
        EXPECT_LE(std::abs(std::int64_t(native->getX())), layoutArithmetic::juceCoordinateLimit);
        EXPECT_LE(native->getWidth(), layoutArithmetic::juceCoordinateLimit);
        EXPECT_GE(native->getWidth(), 0);

        LayoutProps measured = c.layout;
        // Adding two margins of INT_MAX to a size goes far past the int range, and the measured
        // size still must not turn negative.
        measured.margin = INT_MAX;
        NativeComponentWrapper big = f.wrap(leaf({}, 0, {INT_MAX, INT_MAX}, measured));
        const SizeHint size = big.getIntrinsicSize();
        EXPECT_GE(size.width, 0);
        EXPECT_GE(size.height, 0);
    }
}

} // namespace

} // namespace nativeComponentWrapperTest

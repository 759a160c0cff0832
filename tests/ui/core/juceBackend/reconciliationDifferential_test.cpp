// Incremental rendering against rendering from scratch: seeded random trees of
// rows, columns, grids, stacks, spacers, empties, leaves and composites with
// state, keyed and unkeyed, go through seeded random edits. After every edit
// the JUCE tree of the incrementally rendered UI must be the one a fresh
// render of the same description (with the same component state restored)
// gives, and every node whose path kept its type at every level must still be
// the same native.

#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/manyContainerBase.h"

#include "support/instrumentedLeaf.h"
#include "support/juceTreeDump.h"
#include "support/uiTestHost.h"
#include "testComposites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace reconciliationDifferentialTest
{
namespace
{
namespace decl = ui::declarative;
using testSupport::PlainUI;
using uiTest::Counter;
using uiTest::Holder;

// Row, column, grid and stack hold any number of children and a holder exactly one. The others
// have no child nodes, though a counter renders a leaf of its own.
enum class Type
{
    leaf,
    row,
    column,
    grid,
    stack,
    spacer,
    empty,
    counter,
    holder
};

// A plain value tree that the edits change in place and describe() turns into a description. Each
// type reads only some of the fields: columns matters to grids alone, and a stack ignores spacing.
// An edit to an unread field leaves the description equal, which is a valid case too.
struct Node
{
    Type type = Type::leaf;
    std::optional<std::string> key; // unused by spacers and empties, which have none
    int value = 0;
    SizeHint size;
    LayoutProps layout;
    int spacing = 0;
    int columns = 1;
    bool fixed = false;
    std::vector<Node> children; // a holder has exactly one
};

// A holder is left out on purpose: edits add and erase children of containers, and a holder must
// keep its single child or describe() throws at children.at(0).
bool isContainer(Type type)
{
    return type == Type::row || type == Type::column || type == Type::grid || type == Type::stack;
}

std::vector<CDesc> describeAll(const std::vector<Node>& nodes);

CDesc describe(const Node& node)
{
    // Spacers and empties drop this key below, so a key drawn for one of them has no effect;
    // hasKey() mirrors that.
    const ComponentKey key = node.key ? ComponentKey(*node.key) : ComponentKey();
    switch (node.type)
    {
    case Type::leaf:
        return uiTest::Leaf{key, node.layout, node.value, node.size};
    case Type::row:
        return decl::HBox{key, node.layout, node.spacing, node.fixed, describeAll(node.children)};
    case Type::column:
        return decl::VBox{key, node.layout, node.spacing, node.fixed, describeAll(node.children)};
    case Type::grid:
        return decl::Grid{key,        node.layout,  node.spacing,
                          node.fixed, node.columns, describeAll(node.children)};
    case Type::stack:
        return decl::Stack{key, node.layout, node.fixed, describeAll(node.children)};
    case Type::spacer:
        return decl::Spacer{node.layout};
    case Type::empty:
        return decl::Empty{node.value};
    case Type::counter:
        return Counter{key, node.layout, "", node.value};
    case Type::holder:
        return Holder{key, node.layout, "", describe(node.children.at(0))};
    }
    return {};
}

// Keeps the order, so child i of a node is description i; collectNatives() pairs nodes with
// natives by that index.
std::vector<CDesc> describeAll(const std::vector<Node>& nodes)
{
    std::vector<CDesc> descriptions;
    for (const Node& node : nodes)
        descriptions.push_back(describe(node));
    return descriptions;
}

// All choices come from one generator, so in the same build a seed gives the same tree and edits
// again, and a reported seed and edit number can be replayed. An added or removed draw changes
// everything that follows it.
class RandomTrees
{
public:
    explicit RandomTrees(unsigned seed) : rng(seed) {}

    // Gives 0 to count - 1, so count must be at least 1; callers check for empty lists first.
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng); }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    // For example chance(30) is true for the draws 0..29 out of 0..99.
    bool chance(int percent) { return pick(100) < percent; }

    // The type drawn by container() is overwritten, so the root is a column or a stack, while its
    // children and other fields stay as drawn.
    Node root()
    {
        Node node = container(0);
        node.type = chance(50) ? Type::column : Type::stack;
        return node;
    }

    Node node(int depth)
    {
        // From depth 3 on only childless nodes are made, which ends the recursion. The limit holds
        // for one call only: edits insert node(2) anywhere, so a tree can grow deeper over several
        // edits.
        if (depth < 3 && chance(45))
            return chance(15) ? holder(depth) : container(depth);
        Node leafy;
        const int kind = pick(10);
        // Of the ten draws, 0..4 give a leaf, 5 and 6 a counter, 7 and 8 a spacer, and 9 an empty.
        leafy.type = kind < 5 ? Type::leaf : kind < 7 ? Type::counter : kind < 9 ? Type::spacer : Type::empty;
        leafy.value = between(0, 99);
        leafy.size = {between(0, 40), between(0, 30), chance(30), chance(30)};
        leafy.layout = layout();
        leafy.key = freshKeyOrNone();
        return leafy;
    }

    Node container(int depth)
    {
        Node box;
        box.type =
            std::array{Type::row, Type::column, Type::grid, Type::stack}[static_cast<std::size_t>(pick(4))];
        box.key = freshKeyOrNone();
        box.layout = layout();
        box.spacing = between(0, 6);
        // The range takes in zero and a negative number, so grids are also compared with column
        // counts that make no sense as such.
        box.columns = between(-1, 4);
        box.fixed = chance(15);
        // Zero is included, so empty containers occur as well.
        const int count = between(0, 5);
        for (int i = 0; i < count; ++i)
            box.children.push_back(node(depth + 1));
        return box;
    }

    Node holder(int depth)
    {
        Node wrapper;
        wrapper.type = Type::holder;
        wrapper.key = freshKeyOrNone();
        wrapper.layout = layout();
        wrapper.children.push_back(node(depth + 1));
        return wrapper;
    }

    // Half of the layouts keep the defaults, so plain and unusual siblings mix within one
    // container.
    LayoutProps layout()
    {
        LayoutProps l;
        if (chance(50))
            return l;
        // Draws one of four kinds with equal chance. The last two pass an int of 0..60 or a float
        // from 0 to 1 in steps of a hundredth; a draw of 37 gives 0.37.
        auto size = [&]() -> LayoutSize
        {
            switch (pick(4))
            {
            case 0:
                return LayoutSize::Fill{};
            case 1:
                return LayoutSize::Intrinsic{};
            case 2:
                return between(0, 60);
            default:
                return static_cast<float>(between(0, 100)) / 100.0f;
            }
        };
        l.width = size();
        l.height = size();
        l.x = chance(20) ? between(-5, 5) : 0;
        l.y = chance(20) ? between(-5, 5) : 0;
        if (chance(25))
            l.zOrder = between(-2, 2);
        l.growX = chance(25);
        l.growY = chance(25);
        l.margin = chance(25) ? between(-3, 6) : 0;
        l.alignment = between(-1, 9);
        return l;
    }

    // The counter never goes back, so a key is not handed out twice and siblings can't clash, even
    // after nodes were removed or shuffled.
    std::optional<std::string> freshKeyOrNone()
    {
        if (chance(40))
            return std::nullopt;
        return "k" + std::to_string(nextKey++);
    }

    // One edit of the tree; false when the edit is a state change to be made
    // on the live tree instead.
    bool edit(Node& tree)
    {
        // These pointers lead into the children vectors of the tree, and inserting, erasing or
        // replacing makes some of them invalid. So they are collected anew for each edit, and each
        // case makes one change and returns.
        std::vector<Node*> all;
        std::vector<Node*> containers;
        collect(tree, all, containers);
        Node& any = *all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
        Node* box = containers.empty()
                        ? nullptr
                        : containers[static_cast<std::size_t>(pick(static_cast<int>(containers.size())))];
        // Draws 0..7 change the tree and 8 falls to the default, so about one edit in nine becomes
        // a state change. A case that finds nothing to change still returns true; the tree is then
        // rendered and compared unchanged.
        switch (pick(9))
        {
        case 0:
            any.value = between(0, 99);
            any.size = {between(0, 40), between(0, 30), chance(30), chance(30)};
            return true;
        case 1:
            // The position is drawn from size + 1 choices, so the new child can also go at the
            // end.
            if (box != nullptr)
                box->children.insert(box->children.begin() + pick(static_cast<int>(box->children.size()) + 1),
                                     node(2));
            return true;
        case 2:
            if (box != nullptr && !box->children.empty())
                box->children.erase(box->children.begin() + pick(static_cast<int>(box->children.size())));
            return true;
        case 3:
            if (box != nullptr)
                std::shuffle(box->children.begin(), box->children.end(), rng);
            return true;
        case 4:
        {
            // Another node under the same key: a type change, or the same type anew.
            const auto key = any.key;
            any = &any == &tree ? root() : node(2);
            any.key = key;
            return true;
        }
        case 5:
            if (box != nullptr)
            {
                box->spacing = between(0, 6);
                box->columns = between(-1, 4);
                box->fixed = chance(30);
            }
            return true;
        case 6:
            any.layout = layout();
            return true;
        case 7:
            // Below a container a new key means a new path, so the native need not survive. The
            // root and a holder's child have paths without their key, so those must keep their
            // native even then.
            any.key = freshKeyOrNone();
            return true;
        default:
            return false;
        }
    }

    std::mt19937 rng;

private:
    static void collect(Node& node, std::vector<Node*>& all, std::vector<Node*>& containers)
    {
        all.push_back(&node);
        if (isContainer(node.type))
            containers.push_back(&node);
        for (Node& child : node.children)
            collect(child, all, containers);
    }

    int nextKey = 0;
};

// Every native by the path of keys that the descriptions give it (an
// unkeyed child by "#" and its ordinal among unkeyed siblings, the child a
// composite renders by "child"), with the type it shows: the props type of a
// composite host, the native's own type otherwise. The walk follows the
// description tree, so it does not rely on how the reconciler keys children.
struct Identity
{
    // Natives recorded before an edit may be deleted by the render after it, so this pointer is
    // only compared, never followed.
    const NativeComponent* native;
    std::string type;
};

bool hasKey(const Node& node)
{
    return node.key.has_value() && node.type != Type::spacer && node.type != Type::empty;
}

// Returns void because the ASSERT macros require it. A failed one leaves only the current call,
// and the callers go on with the remaining nodes.
void collectNatives(const Node& node, NativeComponent* native, const std::string& path,
                    std::map<std::string, Identity>& out)
{
    ASSERT_NE(native, nullptr) << path;
    const auto* composite = dynamic_cast<ui::juceBackend::CompositeComponent*>(native);
    out[path] = {native, composite != nullptr ? readableTypeName(composite->getProps().value.type())
                                              : readableTypeName(typeid(*native))};
    if (isContainer(node.type))
    {
        // The cast is to a reference, so a native that is no container throws instead of giving
        // null.
        const auto& wrappers = dynamic_cast<ui::juceBackend::ManyContainerBase&>(*native).getChildWrappers();
        ASSERT_EQ(wrappers.size(), node.children.size()) << path;
        int ordinal = 0;
        for (std::size_t i = 0; i < wrappers.size(); ++i)
        {
            const Node& child = node.children[i];
            // Only unkeyed children advance the ordinal: the children k3, leaf, k5, leaf get the
            // steps k3, #0, k5 and #1. Adding or removing a keyed sibling therefore doesn't rename
            // the unkeyed ones.
            const std::string step = hasKey(child) ? *child.key : "#" + std::to_string(ordinal++);
            collectNatives(child, wrappers[i].second.native.get(), path + "/" + step, out);
        }
    }
    else if (node.type == Type::holder)
        collectNatives(node.children.at(0), composite->getChildWrapper().native.get(), path + "/child", out);
    else if (node.type == Type::counter)
        out[path + "/child"] = {composite->getChildWrapper().native.get(), "leaf"};
}

std::map<std::string, Identity> nativesByPath(const Node& tree, testSupport::UITestHost& host)
{
    std::map<std::string, Identity> natives;
    collectNatives(tree, host.top(), "", natives);
    return natives;
}

// Paths whose every prefix kept its type must keep their native.
std::optional<std::string> lostSurvivor(const std::map<std::string, Identity>& before,
                                        const std::map<std::string, Identity>& after)
{
    for (const auto& [path, identity] : after)
    {
        bool survives = true;
        // For "/k1/#0" the prefixes tested are "", "/k1" and the whole path. The last comes from
        // npos, which makes substr take everything; the break below must then end the loop, as
        // npos + 1 wraps to 0 and the search would start over.
        for (std::size_t end = path.find('/');; end = path.find('/', end + 1))
        {
            const std::string prefix = path.substr(0, end);
            const auto old = before.find(prefix);
            const auto now = after.find(prefix);
            if (old == before.end() || now == after.end() || old->second.type != now->second.type)
            {
                survives = false;
                break;
            }
            if (end == std::string::npos)
                break;
        }
        // The lookup can't fail: the last prefix tested was the path itself, and it was found in
        // before.
        if (survives && before.at(path).native != identity.native)
            return path;
    }
    return std::nullopt;
}

// Presses the leaf of a random counter in the live tree; false when there is none.
bool pressACounter(testSupport::UITestHost& host, RandomTrees& random)
{
    std::vector<uiTest::LeafNative*> counterLeaves;
    testSupport::findNative<uiTest::LeafNative>(host.rootJuce(),
                                                [&](uiTest::LeafNative& leaf)
                                                {
                                                    if (leaf.props.onPress.kind() == 3)
                                                        counterLeaves.push_back(&leaf);
                                                    // Returning false keeps the search going through the
                                                    // whole tree; the collected list is the real result,
                                                    // and the returned native is ignored.
                                                    return false;
                                                });
    if (counterLeaves.empty())
        return false;
    counterLeaves[static_cast<std::size_t>(random.pick(static_cast<int>(counterLeaves.size())))]->press(
        random.between(1, 9));
    // Runs the work the press has posted, so the state change is carried out before the caller
    // renders and compares.
    host.runPosted();
    return true;
}

std::string freshDump(const Node& tree, testSupport::UITestHost& incremental)
{
    PlainUI fresh;
    fresh.host.render(describe(tree));
    // Without the copied state, a counter that was pressed in the live tree would show its
    // starting state in the fresh one, and the dumps would differ for no fault of the reconciler.
    if (const auto state = incremental.root().getState())
        fresh.host.root().setState(*state);
    // Laid out after the state is restored, since that can change what the composites render.
    fresh.host.layout();
    return testSupport::dumpJuceTree(fresh.host.rootJuce());
}

TEST(ReconciliationDifferential, IncrementalRendersMatchFreshRendersAndKeepSurvivingNatives)
{
    constexpr unsigned seeds = 500;
    constexpr int editsPerSeed = 8;
    // Held for the whole run: JUCE's message manager is not made again per tree.
    juce::ScopedJuceInitialiser_GUI gui;
    int failedSeeds = 0;
    // Up to 500 seeds with 8 edits each, that is 4000 comparisons at most; the run ends after
    // three failed seeds to keep the output readable.
    for (unsigned seed = 1; seed <= seeds && failedSeeds < 3; ++seed)
    {
        RandomTrees random(seed);
        Node tree = random.root();
        PlainUI ui;
        ui.host.render(describe(tree));

        for (int step = 0; step < editsPerSeed; ++step)
        {
            // Taken before the edit, while the tree still matches what is rendered; afterwards the
            // nodes could no longer be paired with the natives.
            const auto before = nativesByPath(tree, ui.host);
            // A counter is pressed only if edit() asked for a state change. Without any counter
            // nothing has changed and the step is skipped.
            if (!random.edit(tree) && !pressACounter(ui.host, random))
                continue;
            ui.host.render(describe(tree));
            const auto after = nativesByPath(tree, ui.host);

            const auto lost = lostSurvivor(before, after);
            const std::string incremental = testSupport::dumpJuceTree(ui.host.rootJuce());
            const std::string fromScratch = freshDump(tree, ui.host);
            if (lost || incremental != fromScratch)
            {
                ADD_FAILURE() << "seed " << seed << ", edit " << step
                              << (lost ? ", a surviving native was replaced at " + *lost : std::string())
                              << "\nincremental:\n"
                              << incremental << "fresh:\n"
                              << fromScratch;
                ++failedSeeds;
                // The live tree is already wrong, so later edits of this seed would only repeat
                // the failure.
                break;
            }
        }
    }
}

} // namespace

} // namespace reconciliationDifferentialTest

/*
 * Checks how a container with many children keeps its JUCE children in step with the description:
 * in which order it stacks them and when it attaches them again. Leaves carry a number as their
 * value, so backToFront() can read the stacking from the JUCE tree as a list of numbers. The
 * second test drives one host through a series of descriptions and uses the registry's count of
 * child operations to tell a reattachment from a plain update.
 */
#include "ui/core/juceBackend/manyContainerBase.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/layoutContainers.h"

#include "support/instrumentedLeaf.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace manyContainerBaseTest
{
namespace
{
using testSupport::CountedUI;
using Kind = testSupport::CountingRegistry::Kind;
using uiTest::LeafNative;
namespace decl = ui::declarative;

const char* const keyA = "a";
const char* const keyB = "b";
const char* const keyC = "c";

// An empty zOrder leaves the layout without one, which lets the tables tell an absent z-order from
// an explicit 0.
CDesc leafWithZ(ComponentKey key, int value, std::optional<int> zOrder)
{
    uiTest::Leaf leaf = uiTest::leaf(std::move(key), value);
    leaf.layout.zOrder = zOrder;
    return leaf;
}

// The values of the JUCE children of the top container, back to front.
std::vector<int> backToFront(testSupport::UITestHost& host)
{
    // JUCE keeps its children with the backmost first, so the list reads from back to front. The
    // cast requires all children to be leaves.
    std::vector<int> values;
    for (juce::Component* child : ui::juceBackend::juceComponentOf(host.top())->getChildren())
        values.push_back(static_cast<LeafNative*>(child)->props.value);
    return values;
}

TEST(ManyContainer, JuceChildrenAreAttachedFrontToBackByZOrder)
{
    struct Case
    {
        const char* name;
        std::optional<int> a, b, c;
        std::vector<int> backToFront; // 1 = A, 2 = B, 3 = C
    };
    // With -1 on A, the others count as 0 and keep their order, so from the front the stack is B,
    // C, A, which reads 1, 3, 2 from the back.
    const std::vector<Case> cases = {
        {"without z-order the first child is frontmost", {}, {}, {}, {3, 2, 1}},
        {"C with z-order 1 comes to the front", {}, {}, 1, {2, 1, 3}},
        {"A with z-order -1 goes behind", -1, {}, {}, {1, 3, 2}},
        {"z-order 0 is ordered as absent", {}, 0, {}, {3, 2, 1}},
        {"equal z-orders keep the description's order", 2, 2, 2, {3, 2, 1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountedUI ui;
        ui.host.render(decl::Stack{
            .children = {leafWithZ(keyA, 1, c.a), leafWithZ(keyB, 2, c.b), leafWithZ(keyC, 3, c.c)}});
        EXPECT_EQ(backToFront(ui.host), c.backToFront);
    }
}

TEST(ManyContainer, JuceChildrenAreReattachedOnlyWhenTheNativesOrTheirStackingChanged)
{
    CountedUI ui;
    auto row = [](std::vector<CDesc> children)
    { return decl::HBox{.spacing = 1, .children = std::move(children)}; };
    ui.host.render(row({uiTest::leaf(keyA, 1), uiTest::leaf(keyB, 2), uiTest::leaf({}, 3)}));
    auto& ops = ui.counting.childOperations;

    struct Step
    {
        const char* name;
        CDesc description;
        bool reattached;
    };
    // The steps run in order on one host, so each is judged against the one before. Changing A
    // from -3 to -1 leaves it behind the other two, so the stacking is unchanged and nothing may
    // be reattached.
    const std::vector<Step> steps = {
        {"the same children", row({uiTest::leaf(keyA, 1), uiTest::leaf(keyB, 2), uiTest::leaf({}, 3)}),
         false},
        {"new props for the same natives",
         row({uiTest::leaf(keyA, 7), uiTest::leaf(keyB, 8), uiTest::leaf({}, 9)}), false},
        // The same natives, but A goes to the back.
        {"a new z-order alone", row({leafWithZ(keyA, 7, -3), uiTest::leaf(keyB, 8), uiTest::leaf({}, 9)}),
         true},
        {"another z-order that keeps the stacking",
         row({leafWithZ(keyA, 7, -1), uiTest::leaf(keyB, 8), uiTest::leaf({}, 9)}), false},
        {"a keyed swap", row({uiTest::leaf(keyB, 8), leafWithZ(keyA, 7, -1), uiTest::leaf({}, 9)}), true},
        {"one child fewer", row({uiTest::leaf(keyB, 8), uiTest::leaf({}, 9)}), true},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.name);
        // Cleared just before the render, so the total covers this step alone.
        ops.reset();
        ui.host.render(step.description);
        if (step.reattached)
        {
            EXPECT_GT(ops.total(), 0);
        }
        else
        {
            EXPECT_EQ(ops.total(), 0);
        }
        // Whatever happened, the JUCE children are the natives, each once.
        auto* container = dynamic_cast<ui::juceBackend::ManyContainerBase*>(ui.host.top());
        // Equal counts show that reattaching left no old child behind and attached none twice.
        EXPECT_EQ(ui::juceBackend::juceComponentOf(container)->getNumChildComponents(),
                  static_cast<int>(container->getChildWrappers().size()));
        if (std::string(step.name) == "a new z-order alone")
        {
            EXPECT_EQ(backToFront(ui.host), (std::vector<int>{7, 9, 8}));
        }
    }
    // A is gone after the last step; B, first in the description, is in front with 8, and 9 is
    // behind it.
    EXPECT_EQ(backToFront(ui.host), (std::vector<int>{9, 8}));
}

} // namespace

} // namespace manyContainerBaseTest

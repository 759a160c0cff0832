// What a small change costs in a large tree: a keyed tree of about 1000 nodes
// (a column of 10 rows of 10 columns of 9 leaves), one leaf changed.

#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/layoutContainers.h"

#include "support/instrumentedLeaf.h"
#include "support/uiTestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <vector>

namespace reconciliationPerformanceTest
{
namespace
{
namespace decl = ui::declarative;
using testSupport::CountedUI;
using Kind = testSupport::CountingRegistry::Kind;

// Containers that count how often they are measured.
template <typename Backend> struct MeasureCounted : Backend
{
    using Backend::Backend;
    SizeHint getIntrinsicSize() const override
    {
        ++measures;
        return Backend::getIntrinsicSize();
    }
    mutable int measures = 0;
};

void registerMeasureCounted(NativeComponentRegistry& registry)
{
    registry.registerNativeComponent<decl::HBox, MeasureCounted<ui::juceBackend::HBox>>();
    registry.registerNativeComponent<decl::VBox, MeasureCounted<ui::juceBackend::VBox>>();
}

int& measuresOf(NativeComponent* native)
{
    if (auto* row = dynamic_cast<MeasureCounted<ui::juceBackend::HBox>*>(native))
        return row->measures;
    if (auto* column = dynamic_cast<MeasureCounted<ui::juceBackend::VBox>*>(native))
        return column->measures;
    return dynamic_cast<uiTest::LeafNative&>(*native).measures;
}

constexpr int rows = 10;
constexpr int columns = 10;
constexpr int leaves = 9;
constexpr int nodeCount = 1 + rows + rows * columns + rows * columns * leaves;

struct Changed
{
    int row = -1, column = -1, leaf = -1, value = 0;
};

CDesc bigTree(Changed changed = {})
{
    std::vector<CDesc> rowList;
    for (int r = 0; r < rows; ++r)
    {
        std::vector<CDesc> columnList;
        for (int c = 0; c < columns; ++c)
        {
            std::vector<CDesc> leafList;
            for (int l = 0; l < leaves; ++l)
            {
                const bool isChanged = r == changed.row && c == changed.column && l == changed.leaf;
                leafList.push_back(uiTest::leaf(l, isChanged ? changed.value : l, {4, 3, l == 0, false}));
            }
            columnList.push_back(decl::VBox{.key = c, .spacing = 1, .children = std::move(leafList)});
        }
        rowList.push_back(decl::HBox{.key = r, .spacing = 2, .children = std::move(columnList)});
    }
    return decl::VBox{.key = 0, .spacing = 3, .children = std::move(rowList)};
}

// Every native of the tree with its depth (the root's child at 0).
void collect(NativeComponent* native, int depth, std::vector<std::pair<NativeComponent*, int>>& out)
{
    out.emplace_back(native, depth);
    if (auto* container = dynamic_cast<ui::juceBackend::ManyContainerBase*>(native))
        for (const auto& [key, child] : container->getChildWrappers())
            collect(child.native.get(), depth + 1, out);
}

NativeComponent* childAt(NativeComponent* native, int index)
{
    return dynamic_cast<ui::juceBackend::ManyContainerBase&>(*native)
        .getChildWrappers()[static_cast<std::size_t>(index)]
        .second.native.get();
}

// The calling thread's own processor time, so that other processes on a busy
// machine do not count.
template <typename F> double microseconds(F&& run)
{
    const auto now = []
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    const double start = now();
    run();
    return now() - start;
}

TEST(ReconciliationPerformance, OneChangedLeafUpdatesOnlyItsPathAndCostsAFractionOfTheFirstRender)
{
    CountedUI ui(&registerMeasureCounted);
    const CDesc first = bigTree();
    const double fullUs = microseconds([&] { ui.host.render(first); });

    std::vector<std::pair<NativeComponent*, int>> natives;
    collect(ui.host.top(), 0, natives);
    ASSERT_EQ(static_cast<int>(natives.size()), nodeCount);
    NativeComponent* top = ui.host.top();
    const std::vector<const NativeComponent*> path = {top, childAt(top, 3), childAt(childAt(top, 3), 4),
                                                      childAt(childAt(childAt(top, 3), 4), 5)};

    // One leaf changed, several times over: the best of them is the figure.
    ui.counting.clear();
    double oneLeafUs = 1e300;
    std::size_t updates = 0;
    int creates = 0, deletes = 0, childOps = 0;
    for (int value = 100; value < 105; ++value)
    {
        const CDesc changed = bigTree({3, 4, 5, value});
        oneLeafUs = std::min(oneLeafUs, microseconds([&] { ui.host.render(changed); }));
        auto updated = ui.counting.updated();
        std::sort(updated.begin(), updated.end());
        auto expected = path;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(updated, expected) << "exactly the nodes on the path, each once";
        updates = std::max(updates, updated.size());
        creates = std::max(creates, ui.counting.count(Kind::create));
        deletes = std::max(deletes, ui.counting.count(Kind::remove));
        childOps = std::max(childOps, ui.counting.childOperations.total());
        ui.counting.clear();
    }
    EXPECT_EQ(dynamic_cast<uiTest::LeafNative*>(const_cast<NativeComponent*>(path[3]))->props.value, 104);

    // An identical tree changes nothing.
    ui.host.render(bigTree({3, 4, 5, 104}));
    EXPECT_EQ(ui.counting.count(Kind::update), 0);

    // One layout pass measures no node more than its depth + 1 times.
    for (auto& [native, depth] : natives)
        measuresOf(native) = 0;
    const double layoutUs = microseconds([&] { ui.host.layout(); });
    for (auto& [native, depth] : natives)
        EXPECT_LE(measuresOf(native), depth + 1) << "at depth " << depth;

    EXPECT_EQ(creates, 0);
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(childOps, 0);
    const double ratio = oneLeafUs / fullUs;
    std::printf(
        "FIGURE ui-rerender: nodes=%d path=%zu updates=%zu creates=%d deletes=%d child-ops=%d full-us=%.0f "
        "one-leaf-us=%.0f ratio=%.3f layout-us=%.0f\n",
        nodeCount, path.size(), updates, creates, deletes, childOps, fullUs, oneLeafUs, ratio, layoutUs);
    // The node counts above are the exact check. The time is the coarse one: a
    // re-render that rebuilt the tree would cost about as much as the first
    // render; a path update costs about 0.15 of it on a quiet machine, and up
    // to twice that when a loaded machine's memory is contended.
    EXPECT_LT(ratio, 0.5);
}

TEST(ReconciliationPerformance, ReversingAThousandKeyedChildrenKeepsEveryNative)
{
    CountedUI ui;
    auto column = [](bool reversed)
    {
        std::vector<CDesc> children;
        for (int i = 0; i < 1000; ++i)
        {
            const int k = reversed ? 999 - i : i;
            children.push_back(uiTest::leaf(k, k));
        }
        return decl::VBox{.children = std::move(children)};
    };
    ui.host.render(column(false));
    ui.counting.clear();
    ui.host.render(column(true));
    EXPECT_EQ(ui.counting.count(Kind::create), 0);
    EXPECT_EQ(ui.counting.count(Kind::remove), 0);
    EXPECT_EQ(ui.counting.count(Kind::update, testSupport::CountingRegistry::typeName<uiTest::Leaf>()), 0);
    EXPECT_EQ(ui.counting.count(Kind::update), 1) << "the column alone, for its new child order";

    // The front child is now the last of the description.
    auto* container = ui::juceBackend::juceComponentOf(ui.host.top());
    EXPECT_EQ(static_cast<uiTest::LeafNative*>(container->getChildren().getLast())->props.value, 999);
}

} // namespace

} // namespace reconciliationPerformanceTest

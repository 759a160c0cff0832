// Costs of rendering the declarative UI: the first render of a keyed tree of
// 1011 nodes (a column of 10 rows of 10 columns of 9 leaves), a re-render
// with one leaf changed, an identical re-render and one layout pass.

#include "ui/core/component/cDesc.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/juceBackend/nativeComponentBase.h"
#include "ui/core/juceBackend/registerNativeComponents.h"
#include "ui/core/juceBackend/rootComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace uiReconciliationBench
{
namespace
{
namespace decl = ui::declarative;

struct BenchLeaf
{
    ComponentKey key;
    LayoutProps layout;
    int value = 0;
    friend bool operator==(const BenchLeaf&, const BenchLeaf&) = default;
};

struct BenchLeafNative : juce::Component, ui::juceBackend::NativeComponentBase
{
    using NativeComponentBase::NativeComponentBase;
    void update(const BenchLeaf& props) { value = props.value; }
    // The third field is true only for values divisible by 9. Among the ordinary leaf values 0 to
    // 8 that is just the first leaf of each column; 100 and 101 leave remainders 1 and 2, so
    // switching between them leaves the hint unchanged.
    SizeHint getIntrinsicSize() const override { return {4, 3, value % 9 == 0, false}; }
    int value = 0;
};

// Only the leaf at row 3, column 4, position 5 takes changedValue; every other leaf holds its own
// position. Keys are loop indices, so they are unique among siblings but repeat across the tree.
CDesc bigTree(int changedValue)
{
    std::vector<CDesc> rowList;
    for (int r = 0; r < 10; ++r)
    {
        std::vector<CDesc> columnList;
        for (int c = 0; c < 10; ++c)
        {
            std::vector<CDesc> leafList;
            for (int l = 0; l < 9; ++l)
                leafList.push_back(BenchLeaf{l, {}, (r == 3 && c == 4 && l == 5) ? changedValue : l});
            columnList.push_back(
                decl::VBox{.key = c, .layout = {}, .spacing = 1, .children = std::move(leafList)});
        }
        rowList.push_back(
            decl::HBox{.key = r, .layout = {}, .spacing = 2, .children = std::move(columnList)});
    }
    return decl::VBox{.key = 0, .layout = {}, .spacing = 3, .children = std::move(rowList)};
}

struct Tree
{
    // The leaf type is registered before the root is built, and the context keeps a pointer to
    // this object's registry, so a Tree must not be copied or moved to another address.
    Tree()
    {
        registerNativeComponents(registry);
        registry.registerNativeComponent<BenchLeaf, BenchLeafNative>();
        ComponentContext context;
        context.registry = &registry;
        root = std::make_unique<ui::juceBackend::RootComponent>(std::move(context));
    }

    // Setting the child and then the bounds makes a render include the layout at a fixed 1372 x
    // 852. The cast picks the setBounds of the NativeComponent base.
    void render(const CDesc& description)
    {
        root->setChild(description);
        static_cast<NativeComponent&>(*root).setBounds({0, 0, 1372, 852});
    }

    // Declared before root so that it is destroyed after it, since the root's context points here.
    NativeComponentRegistry registry;
    std::unique_ptr<ui::juceBackend::RootComponent> root;
};
} // namespace

static void UIFirstRender(benchmark::State& state)
{
    // Held across the trees: JUCE's message manager is made once.
    juce::ScopedJuceInitialiser_GUI gui;
    const CDesc description = bigTree(0);
    for (auto _ : state)
    {
        // Building and destroying the tree stay outside the timing. Each iteration needs a new
        // tree, because a second render into the same one would be an update.
        state.PauseTiming();
        auto tree = std::make_unique<Tree>();
        state.ResumeTiming();
        tree->render(description);
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(UIFirstRender)->Unit(benchmark::kMicrosecond);

static void UIOneLeafRerender(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Tree tree;
    // Both descriptions are built ahead, so the loop times no tree building. Alternating them
    // makes every iteration a real change: the first goes from 0 to 100, the next to 101, then
    // back to 100.
    const CDesc descriptions[2] = {bigTree(100), bigTree(101)};
    tree.render(bigTree(0));
    int i = 0;
    for (auto _ : state)
        tree.render(descriptions[i++ & 1]);
}
BENCHMARK(UIOneLeafRerender)->Unit(benchmark::kMicrosecond);

static void UIIdenticalRerender(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Tree tree;
    const CDesc description = bigTree(0);
    tree.render(description);
    // Built from scratch, so it equals the rendered description in value without being the same
    // object.
    const CDesc same = bigTree(0);
    for (auto _ : state)
        tree.render(same);
}
BENCHMARK(UIIdenticalRerender)->Unit(benchmark::kMicrosecond);

static void UILayoutPass(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    Tree tree;
    tree.render(bigTree(0));
    for (auto _ : state)
        static_cast<NativeComponent&>(*tree.root).setBounds({0, 0, 1372, 852});
}
BENCHMARK(UILayoutPass)->Unit(benchmark::kMicrosecond);

} // namespace uiReconciliationBench

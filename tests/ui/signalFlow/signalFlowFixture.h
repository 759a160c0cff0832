#pragma once

// Chains for the chain view's tests, its props, and the cells of its
// description read back: every drop target in drawing order with the cursor
// its drop stands for.

#include "ui/signalFlow/libraryDragPayloads.h"
#include "ui/signalFlow/signalFlow.h"
#include "ui/signalFlow/signalFlowBlocks.h"

#include "core/uuid.h"
#include "dsp/params.h"
#include "ui/appActions/appActions.h"
#include "ui/core/component/layoutContainers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace signalFlowFixture
{
namespace decl = ui::declarative;
using decl::DragData;
using qdx::core::UUID;
using signalFlow::Cursor;

inline UUID id(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return qdx::core::parseUUID(text);
}

// Slot id(n) holds instance id(1000 + n).
inline const UUID inputSlot = id(1), outputSlot = id(2), tunerSlot = id(3);

inline signalFlow::SlotOrParallel parallel(int split, signalFlow::Routing upper, signalFlow::Routing lower, int join)
{
    return signalFlow::ParallelBox(signalFlow::Parallel{id(split), std::move(upper), std::move(lower), id(join)});
}

// A chain's props: slots named by number and category; the routing as given.
struct Chain
{
    ui::SignalFlow props;

    Chain()
    {
        props.key = ComponentKey("signalFlow");
        props.inputSlot = {inputSlot, {id(1001), {}, {}}};
        props.outputSlot = {outputSlot, {id(1002), {}, {}}};
        props.tunerSlot = {tunerSlot, {id(1003), {}, {}}};
        describe(1001, "input");
        describe(1002, "output");
        describe(1003, "tuner");
    }

    void describe(int instance, const std::string& category)
    {
        dsp::BlockDescriptor descriptor;
        descriptor.category = category;
        props.blockDescriptors = props.blockDescriptors.set(id(instance), descriptor);
    }

    Chain& slot(int n, const std::string& category, bool enabled = true)
    {
        signalFlow::GraphSlot entry;
        entry.enabled = enabled;
        entry.instance.id = id(1000 + n);
        props.graph.slots = props.graph.slots.set(id(n), entry);
        describe(1000 + n, category);
        return *this;
    }

    Chain& routing(signalFlow::Routing routing)
    {
        props.graph.routing = std::move(routing);
        return *this;
    }
};

// Input, Gate (10), [upper: Drive (11), Amp (12) | lower: Cab (13)] between
// split 20 and join 21, Output.
inline Chain exampleChain()
{
    Chain chain;
    chain.slot(10, "gate").slot(11, "drive").slot(12, "amp").slot(13, "cab").slot(20, "split").slot(21, "join");
    chain.routing({id(10), parallel(20, {id(11), id(12)}, {id(13)}, 21)});
    return chain;
}

template <typename T> const T* as(const CDesc& node)
{
    return node.get() != nullptr && node.get()->type() == typeid(T)
               ? &static_cast<const CDescImpl<T>*>(node.get())->getProps()
               : nullptr;
}

// Every node, depth first in child order, through the containers the view uses.
inline void walk(const CDesc& node, const std::function<void(const CDesc&)>& visit)
{
    if (node.get() == nullptr)
        return;
    visit(node);
    const std::vector<CDesc>* children = nullptr;
    if (const auto* stack = as<decl::Stack>(node))
        children = &stack->children;
    else if (const auto* row = as<decl::HBox>(node))
        children = &row->children;
    else if (const auto* column = as<decl::VBox>(node))
        children = &column->children;
    else if (const auto* grid = as<decl::Grid>(node))
        children = &grid->children;
    if (children != nullptr)
        for (const CDesc& child : *children)
            walk(child, visit);
}

template <typename T> std::vector<const T*> allOf(const CDesc& tree)
{
    std::vector<const T*> found;
    walk(tree, [&](const CDesc& node) {
        if (const T* props = as<T>(node))
            found.push_back(props);
    });
    return found;
}

// Renders the view's description directly, with one context kept across
// renders, recording what its actions dispatch.
struct Renderer
{
    ComponentContext context;
    ui::SignalFlow::State state;
    std::vector<ComparableAny> records;

    Renderer()
    {
        context.dispatchExternalAction = [this](const ComparableAny& record) { records.push_back(record); };
    }

    CDesc render(const ui::SignalFlow& props)
    {
        RenderContext<ui::SignalFlow::State> renderContext{state, context};
        return props.render(renderContext);
    }

    // What running `drop` with `data` dispatches; nothing is one empty record.
    std::vector<ComparableAny> dropping(const Action<DragData>& drop, const DragData& data)
    {
        records.clear();
        dispatchAction(context, drop, data);
        return std::exchange(records, {});
    }
};

inline const UUID libraryRevision = id(500);
inline const LibraryPath libraryPath = {Dot{1, 2}, Dot{1, 7}};

inline DragData libraryRow()
{
    return {ComparableAny(ui::LibraryDragData{libraryPath, libraryRevision, LibraryItem::Type::Preset}), {}};
}
inline DragData searchResult()
{
    return {ComparableAny(ui::SearchResultDragData{libraryRevision, LibraryItem::Type::Preset}), {}};
}
inline DragData chainBlock()
{
    return {ComparableAny(SignalFlowBlockDragData{}), {}};
}
inline DragData files()
{
    return {ComparableAny(nullptr), {"/tmp/impulse.wav"}};
}

// The cursor a drop target stands for: what a library row dropped on it adds.
inline std::optional<Cursor> cursorOf(Renderer& renderer, const Action<DragData>& drop)
{
    const std::vector<ComparableAny> sent = renderer.dropping(drop, libraryRow());
    if (sent.size() != 1)
        return std::nullopt;
    const auto* add = std::any_cast<appActions::AddSignalFlowBlock>(&sent.front().value);
    return add == nullptr ? std::nullopt : std::optional<Cursor>(add->cursor);
}

inline std::vector<Cursor> dropCursors(Renderer& renderer, const CDesc& tree)
{
    std::vector<Cursor> cursors;
    for (const SignalFlowDropTarget* target : allOf<SignalFlowDropTarget>(tree))
    {
        const std::optional<Cursor> cursor = cursorOf(renderer, target->onDrop);
        EXPECT_TRUE(cursor.has_value());
        cursors.push_back(cursor.value_or(Cursor{{-1}, -1}));
    }
    return cursors;
}

inline std::string text(const Cursor& cursor)
{
    std::string out = "{[";
    for (std::size_t i = 0; i < cursor.path.size(); ++i)
        out += (i ? ", " : "") + std::to_string(cursor.path[i]);
    return out + "], " + std::to_string(cursor.placement) + "}";
}

} // namespace signalFlowFixture

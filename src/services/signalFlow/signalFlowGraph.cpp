/*
 * Edits a nested routing and its slot map as values, so a graph edit builds a new graph and leaves
 * the one it was given alone. A cursor path alternates entry index and branch; one recursive walk
 * follows it down, lets a leaf edit change the innermost routing, and rebuilds the enclosing
 * parallels on the way back up. Insert, wrap, replace and remove are such leaf edits, and the
 * block operations combine them with matching changes to the slot map. Nesting depth is checked
 * when an edit places a parallel and when a saved state is restored. The remaining functions write
 * and read block parameters, with descriptors supplying defaults.
 */
#include "services/signalFlow/signalFlowGraph.h"

#include "dsp/blockTypes.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace signalFlow
{

namespace
{

[[noreturn]] void throwInvalidCursor()
{
    throw std::runtime_error("invalid routing cursor");
}

[[noreturn]] void throwTooDeep()
{
    throw std::runtime_error("parallel nesting too deep");
}

std::size_t cappedDepth(const Routing& routing, std::size_t cap);

// Nesting depth of one entry, counted no further than cap + 1 so that the
// recursion stays bounded whatever the routing holds.
std::size_t cappedEntryDepth(const SlotOrParallel& entry, std::size_t cap)
{
    const auto* box = std::get_if<ParallelBox>(&entry);
    if (box == nullptr)
        return 0;
    // With no cap left, one parallel already exceeds it, so its branches are not visited. For
    // three nested parallels and a cap of 1 the result is 1 + 1 = 2, meaning "more than 1".
    if (cap == 0)
        return 1;
    const Parallel& parallel = box->get();
    return 1 + std::max(cappedDepth(parallel.upper, cap - 1), cappedDepth(parallel.lower, cap - 1));
}

std::size_t cappedDepth(const Routing& routing, std::size_t cap)
{
    std::size_t deepest = 0;
    for (const auto& entry : routing)
    {
        // The cap is not lowered here, since entries side by side share a level; only stepping
        // into a parallel uses one up.
        deepest = std::max(deepest, cappedEntryDepth(entry, cap));
        if (deepest > cap)
            break;
    }
    return deepest;
}

// `level` parallels lie above the routing the entry goes into.
void checkDepth(const SlotOrParallel& entry, std::size_t level)
{
    if (!std::holds_alternative<ParallelBox>(entry))
        return;
    // The level test must come first: it keeps the unsigned subtraction from wrapping around. At
    // level 30 the cap is 2, so an entry of depth 2 passes with 32 and one of depth 3 is refused
    // with 33. At level 32 every parallel is refused.
    if (level >= maxParallelDepth ||
        level + cappedEntryDepth(entry, maxParallelDepth - level) > maxParallelDepth)
        throwTooDeep();
}

// For edits that need an existing entry. Insertion and removal do their own test, because they
// accept an index at or past the end.
bool isIndexIn(std::int32_t index, const Routing& routing)
{
    return index >= 0 && static_cast<std::size_t>(index) < routing.size();
}

// The routing with the entry at index replaced by all entries of `entries`.
Routing splice(const Routing& routing, std::size_t index, const Routing& entries)
{
    std::vector<SlotOrParallel> result;
    result.reserve(routing.size() - 1 + entries.size());
    result.insert(result.end(), routing.begin(), routing.begin() + static_cast<std::ptrdiff_t>(index));
    result.insert(result.end(), entries.begin(), entries.end());
    result.insert(result.end(), routing.begin() + static_cast<std::ptrdiff_t>(index) + 1, routing.end());
    return Routing(std::move(result));
}

// The edit applied at the last element of a path: (routing there, index, number of parallels above).
using LeafEdit = std::function<Routing(const Routing&, std::int32_t, std::size_t)>;

// Recursion depth is bounded by the routing's own nesting: each step down
// needs a parallel entry to step into.
Routing walk(const Routing& routing, const CursorPath& path, std::size_t d, std::size_t level, bool collapse,
             const LeafEdit& leaf)
{
    // Catches the empty path and one of even length: {2, 1} names a branch but no entry in it, so
    // the recursion arrives here with d = 2.
    if (d >= path.size())
        throwInvalidCursor();
    if (d + 1 == path.size())
        return leaf(routing, path[d], level);

    const std::int32_t index = path[d];
    if (!isIndexIn(index, routing))
        throwInvalidCursor();
    const auto* box = std::get_if<ParallelBox>(&routing[static_cast<std::size_t>(index)]);
    if (box == nullptr)
        throwInvalidCursor();

    const Parallel& parallel = box->get();
    // Reading d + 1 is in range because the last element was handled above. Zero selects the upper
    // branch and any other value the lower one.
    const bool upper = path[d + 1] == 0;
    const Routing& branch = upper ? parallel.upper : parallel.lower;
    Routing edited = walk(branch, path, d + 2, level + 1, collapse, leaf);

    // Returning the same storage lets the levels above, and finally the caller, see that nothing
    // changed. A parallel that already has an empty branch goes on, so it is collapsed even when
    // the leaf removed nothing.
    if (collapse && edited.identical(branch) && !parallel.upper.empty() && !parallel.lower.empty())
        return routing; // nothing removed, nothing to collapse

    // Starts from a copy so that the other branch and the Split and Join slot ids carry over.
    Parallel rebuilt = parallel;
    (upper ? rebuilt.upper : rebuilt.lower) = std::move(edited);
    if (collapse)
    {
        // If both branches are empty, the lower one spliced in is empty too and the parallel
        // disappears. The level above then receives the shorter routing as its edited branch and
        // may collapse in turn, so one removal can dissolve several nested parallels.
        if (rebuilt.upper.empty())
            return splice(routing, static_cast<std::size_t>(index), rebuilt.lower);
        if (rebuilt.lower.empty())
            return splice(routing, static_cast<std::size_t>(index), rebuilt.upper);
    }
    return routing.set(static_cast<std::size_t>(index), ParallelBox(std::move(rebuilt)));
}

// Searches depth first, in entry order and upper branch before lower, and builds the path from the
// inside out. A slot that is the second entry in the lower branch of entry 2 comes back from the
// recursion as {1} and leaves as {2, 1, 1}, the form that walk reads.
std::optional<CursorPath> findIn(const Routing& routing, const UUID& slotId)
{
    for (std::size_t i = 0; i < routing.size(); ++i)
    {
        const auto& entry = routing[i];
        const auto index = static_cast<std::int32_t>(i);
        if (const auto* id = std::get_if<UUID>(&entry))
        {
            if (*id == slotId)
                return CursorPath{index};
            continue;
        }
        const Parallel& parallel = std::get<ParallelBox>(entry).get();
        for (std::int32_t branch : {0, 1})
        {
            if (auto inner = findIn(branch == 0 ? parallel.upper : parallel.lower, slotId))
            {
                CursorPath path{index, branch};
                path.insert(path.end(), inner->begin(), inner->end());
                return path;
            }
        }
    }
    return std::nullopt;
}

bool isWrapPlacement(std::int32_t placement)
{
    return placement == 1 || placement == 2;
}

GraphSlot systemSlot(const UUID& instanceId, const UUID& blockType)
{
    return GraphSlot{true, BlockInstance{instanceId, SystemBlockInstanceDescriptor{blockType, {}}, {}}};
}

// Looks up by instance id, not by block type. The result points into the descriptor and is not a
// copy, so it must not outlive blockDescriptors.
const dsp::ParamDescriptor* findParamDescriptor(const BlockInstance& instance,
                                                const BlockDescriptorMap& blockDescriptors,
                                                const std::string& paramId)
{
    const dsp::BlockDescriptor* descriptor = blockDescriptors.find(instance.id);
    if (descriptor == nullptr)
        return nullptr;
    for (const auto& param : descriptor->params)
        if (param.id == paramId)
            return &param;
    return nullptr;
}

} // namespace

const UUID& splitBlockType()
{
    return blockTypeIds::split;
}

const UUID& joinBlockType()
{
    return blockTypeIds::join;
}

std::size_t parallelDepth(const Routing& routing)
{
    return cappedDepth(routing, maxParallelDepth);
}

std::optional<CursorPath> findCursor(const Routing& routing, const UUID& slotId)
{
    return findIn(routing, slotId);
}

CursorPath findSlotCursor(const Routing& routing, const UUID& slotId)
{
    auto path = findIn(routing, slotId);
    if (!path)
        throw std::runtime_error("slot not found in routing");
    return std::move(*path);
}

Routing insertAtCursor(const Routing& routing, const CursorPath& path, SlotOrParallel entry)
{
    return walk(routing, path, 0, 0, false,
                [&](const Routing& r, std::int32_t k, std::size_t level)
                {
                    // Tested before the cast: -1 would become a huge unsigned value, be clamped to
                    // the size and silently append.
                    if (k < 0)
                        throwInvalidCursor();
                    checkDepth(entry, level);
                    const auto index = std::min(static_cast<std::size_t>(k), r.size());
                    return r.insert(index, entry);
                });
}

Routing wrapInParallelAtCursor(const Routing& routing, const CursorPath& path,
                               const std::function<Parallel(const SlotOrParallel&)>& makeParallel)
{
    return walk(routing, path, 0, 0, false,
                [&](const Routing& r, std::int32_t k, std::size_t level)
                {
                    if (!isIndexIn(k, r))
                        throwInvalidCursor();
                    // The depth can be checked only once the parallel is built, because the
                    // wrapped entry may hold parallels itself and now sits one level deeper.
                    SlotOrParallel built = ParallelBox(makeParallel(r[static_cast<std::size_t>(k)]));
                    checkDepth(built, level);
                    return r.set(static_cast<std::size_t>(k), std::move(built));
                });
}

Routing replaceAtCursor(const Routing& routing, const CursorPath& path, SlotOrParallel entry)
{
    return walk(routing, path, 0, 0, false,
                [&](const Routing& r, std::int32_t k, std::size_t level)
                {
                    if (!isIndexIn(k, r))
                        throwInvalidCursor();
                    checkDepth(entry, level);
                    return r.set(static_cast<std::size_t>(k), entry);
                });
}

Routing removeAtCursor(const Routing& routing, const CursorPath& path)
{
    // The only edit that walks with collapse on; the others keep parallels as they are, even with
    // an empty branch.
    return walk(routing, path, 0, 0, true,
                [](const Routing& r, std::int32_t k, std::size_t)
                {
                    if (k < 0)
                        throwInvalidCursor();
                    if (static_cast<std::size_t>(k) >= r.size())
                        return r;
                    return r.erase(static_cast<std::size_t>(k));
                });
}

Routing insertIntoRouting(const Routing& routing, const UUID& newSlotId, const Cursor& cursor, SlotMap& slots,
                          qdx::core::UUIDv7Generator& ids)
{
    // Any placement other than 1 or 2 is a plain insertion, which draws no ids and leaves `slots`
    // alone.
    if (!isWrapPlacement(cursor.placement))
        return insertAtCursor(routing, cursor.path, newSlotId);

    // Each id is drawn in a statement of its own because the order matters; as arguments of one
    // call their order of evaluation would be unspecified.
    const UUID splitSlotId = ids.generate();
    const UUID joinSlotId = ids.generate();
    const UUID splitInstanceId = ids.generate();
    SlotMap extended = slots.set(splitSlotId, systemSlot(splitInstanceId, splitBlockType()));
    const UUID joinInstanceId = ids.generate();
    extended = extended.set(joinSlotId, systemSlot(joinInstanceId, joinBlockType()));

    // Placement 1 puts the new slot in the upper branch and the old entry in the lower; placement
    // 2 does the reverse.
    const bool newOnTop = cursor.placement == 1;
    Routing result = wrapInParallelAtCursor(
        routing, cursor.path,
        [&](const SlotOrParallel& old)
        {
            Routing added{SlotOrParallel(newSlotId)};
            Routing kept{old};
            return Parallel{splitSlotId, newOnTop ? added : kept, newOnTop ? kept : added, joinSlotId};
        });
    // Comes after the wrap, which may throw on a bad cursor or too much depth; until then the
    // additions live only in `extended`.
    slots = std::move(extended);
    return result;
}

Graph insertBlock(const Graph& graph, const UUID& slotId, BlockInstance instance, const Cursor& cursor,
                  qdx::core::UUIDv7Generator& ids)
{
    if (cursor.path.empty())
        throw std::runtime_error("Invalid cursor");
    if (findCursor(graph.routing, slotId))
        throw std::runtime_error("slot already exists in routing");
    // A Split or Join slot, or one left over from a collapsed parallel:
    // taking its id would overwrite that slot's block.
    if (graph.slots.count(slotId) != 0)
        throw std::runtime_error("slot already exists in slot list");

    // A working copy that receives Split and Join slots if the cursor wraps. The new block's own
    // slot is added once the routing edit has succeeded.
    SlotMap slots = graph.slots;
    Routing routing = insertIntoRouting(graph.routing, slotId, cursor, slots, ids);
    slots = slots.set(slotId, GraphSlot{true, std::move(instance)});
    return Graph{std::move(slots), std::move(routing)};
}

Graph moveBlockBefore(const Graph& graph, const UUID& slotId, const Cursor& target,
                      qdx::core::UUIDv7Generator& ids)
{
    const CursorPath from = findSlotCursor(graph.routing, slotId);
    // A wrapping placement on the slot's own path is not caught here, because it addresses the
    // placeholder as the entry to wrap.
    if (!isWrapPlacement(target.placement) && target.path == from)
        return graph;

    // A placeholder holds the moved slot's place until the insertion is done,
    // so that the indices of the target path still mean what they meant.
    const UUID placeholder = ids.generate();
    // Moving A to index 2 in [A, B, C] goes through [P, B, C] and [P, B, A, C] to [B, A, C].
    // Taking A out first would leave [B, C], where index 2 means the end, and give [B, C, A].
    const Routing held = replaceAtCursor(graph.routing, from, placeholder);
    SlotMap slots = graph.slots;
    const Routing inserted = insertIntoRouting(held, slotId, target, slots, ids);
    // Searched again because the insertion may have shifted the placeholder or put it inside a new
    // parallel, so `from` need not point to it any more.
    const auto placeholderPath = findCursor(inserted, placeholder);
    if (!placeholderPath)
        throw std::runtime_error("slot not found in routing");
    // Removing the placeholder also collapses the parallel the slot has left, if that emptied a
    // branch.
    return Graph{std::move(slots), removeAtCursor(inserted, *placeholderPath)};
}

Graph swapBlocks(const Graph& graph, const UUID& a, const UUID& b)
{
    if (a == b)
        return graph;
    // Both paths are taken before either edit, so a missing slot throws early. They stay valid
    // because replacing one slot by another keeps the routing's shape. After the first step [A, B]
    // is [B, B], where a new search for b would find the wrong position.
    const CursorPath pathA = findSlotCursor(graph.routing, a);
    const CursorPath pathB = findSlotCursor(graph.routing, b);
    const Routing first = replaceAtCursor(graph.routing, pathA, b);
    return Graph{graph.slots, replaceAtCursor(first, pathB, a)};
}

Graph setBlockEnabled(const Graph& graph, const UUID& slotId, bool enabled)
{
    const GraphSlot* slot = graph.slots.find(slotId);
    if (slot == nullptr)
        return graph;
    return Graph{graph.slots.set(slotId, GraphSlot{enabled, slot->instance}), graph.routing};
}

Graph replaceSlotInstance(const Graph& graph, const UUID& slotId, BlockInstance instance)
{
    if (graph.slots.count(slotId) == 0)
        return graph;
    return Graph{graph.slots.set(slotId, GraphSlot{true, std::move(instance)}), graph.routing};
}

SetParamResult setBlockParam(const SignalFlowState& state, const UUID& instanceId, const std::string& paramId,
                             ParamValue value)
{
    // Moves the value out, so it may run only once per call; each branch below that uses it runs
    // it a single time.
    const auto withParam = [&](const BlockInstance& instance)
    {
        BlockInstance changed = instance;
        changed.params = instance.params.set(paramId, std::move(value));
        return changed;
    };

    SetParamResult result{state, ParamTarget::none};
    // The slot map is keyed by slot id, so finding an instance id takes a scan. The loop reads the
    // map in `state` while the new one goes into `result`, so the assignment does not disturb the
    // iteration.
    for (const auto& [slotId, slot] : state.graph.slots)
    {
        if (slot.instance.id == instanceId)
        {
            result.state.graph.slots =
                state.graph.slots.set(slotId, GraphSlot{slot.enabled, withParam(slot.instance)});
            result.target = ParamTarget::graphSlot;
            return result;
        }
    }
    if (state.inputSlot.instance.id == instanceId)
    {
        result.state.inputSlot.instance = withParam(state.inputSlot.instance);
        result.target = ParamTarget::inputSlot;
    }
    else if (state.outputSlot.instance.id == instanceId)
    {
        result.state.outputSlot.instance = withParam(state.outputSlot.instance);
        result.target = ParamTarget::outputSlot;
    }
    return result;
}

bool changesChannelSelection(ParamTarget target, const std::string& paramId)
{
    const bool channel = paramId == "leftChannel" || paramId == "rightChannel";
    if (target == ParamTarget::inputSlot)
        return channel || paramId == "mono";
    return target == ParamTarget::outputSlot && channel;
}

SignalFlowState restoreState(const SignalFlowState& state, const PersistedState& saved)
{
    SignalFlowState restored = state;
    if (!saved.chains.empty())
    {
        const Chain& chain = saved.chains.front();
        // The depth count stops at one past the limit, which is enough for this comparison. It
        // runs before the graph is taken over, since later edits check only the entry they place
        // and rely on the rest being within the limit.
        if (parallelDepth(chain.graph.routing) > maxParallelDepth)
            throwTooDeep();
        restored.graph = chain.graph;
        restored.inputSlot = chain.input;
        restored.outputSlot = chain.output;
    }
    // Independent of the chain: either part may be absent and then keeps its current value.
    // Capture fields other than these two are kept as well.
    if (saved.capture)
    {
        restored.capture.routing = saved.capture->routing;
        restored.capture.calibration = saved.capture->calibration;
    }
    return restored;
}

PersistedState captureState(const SignalFlowState& state)
{
    return PersistedState{{Chain{state.graph, state.inputSlot, state.outputSlot}},
                          PersistedCapture{state.capture.routing, state.capture.calibration}};
}

std::string getStringParam(const BlockInstance& instance, const BlockDescriptorMap& blockDescriptors,
                           const std::string& paramId)
{
    // A stored value of another type is not converted; it counts as absent and the lookup goes on
    // to the default.
    if (const ParamValue* value = instance.params.find(paramId))
        if (const auto* text = std::get_if<std::string>(value))
            return *text;
    if (const auto* param = findParamDescriptor(instance, blockDescriptors, paramId))
        if (const auto* list = std::get_if<dsp::ListSpec>(&param->spec))
            return list->defaultValue;
    return {};
}

bool getBoolParam(const BlockInstance& instance, const BlockDescriptorMap& blockDescriptors,
                  const std::string& paramId)
{
    if (const ParamValue* value = instance.params.find(paramId))
        if (const auto* flag = std::get_if<bool>(value))
            return *flag;
    if (const auto* param = findParamDescriptor(instance, blockDescriptors, paramId))
        if (const auto* toggle = std::get_if<dsp::ToggleSpec>(&param->spec))
            return toggle->defaultValue;
    return false;
}

long getParamAsInt(const BlockInstance& instance, const BlockDescriptorMap& blockDescriptors,
                   const std::string& paramId)
{
    // A parameter stored as a bool is not read as 0 or 1: it gives the number at the start of the
    // list default, or 0 without one.
    return dsp::parseLeadingInt(getStringParam(instance, blockDescriptors, paramId));
}

} // namespace signalFlow

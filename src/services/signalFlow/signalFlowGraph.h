#pragma once

// Edits of the signal-flow model: cursor functions on routings, the graph
// edits behind the signal flow's edit operations, the saved-state round trip
// and the parameter readers.
//
// Every function takes its model by const reference and returns a new
// version; a failure throws std::runtime_error before anything is returned,
// so the caller's model is never half edited. An edit that changes nothing
// returns its argument (same storage), which lets the caller tell a real
// change from a no-op with identical().

#include "services/signalFlow/signalFlowState.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace signalFlow
{

// Parallel sections nest at most this deep. Edits refuse to go deeper and
// readers of documents should too, so no recursion over a routing can run
// away with the stack.
inline constexpr std::size_t maxParallelDepth = 32;

// Block types of the two ends of a parallel section.
const UUID& splitBlockType(); // ba35b200-19b6-4e06-b70d-7f63cc78f8c9
const UUID& joinBlockType();  // e981155a-fdd1-45a7-90d8-1a6aa6474778

// How deeply parallels nest in a routing (0: none). Counting stops at
// maxParallelDepth + 1, so a deeper routing reports that.
std::size_t parallelDepth(const Routing& routing);

// ---- Cursor functions -------------------------------------------------------
// All walk a path down the nested routing and throw "invalid routing cursor"
// when it runs past a routing, meets a slot where a parallel is needed or has
// a negative index. The ones that place a parallel throw "parallel nesting too
// deep" when it would end up more than maxParallelDepth levels down.

// Path of the first slot entry with that id (split and join ids are not entries).
std::optional<CursorPath> findCursor(const Routing& routing, const UUID& slotId);
// As findCursor; throws "slot not found in routing" when there is none.
CursorPath findSlotCursor(const Routing& routing, const UUID& slotId);

// Inserts before the addressed index; an index at or past the end appends.
Routing insertAtCursor(const Routing& routing, const CursorPath& path, SlotOrParallel entry);
// Replaces the addressed entry by the parallel built from it.
Routing wrapInParallelAtCursor(const Routing& routing, const CursorPath& path,
                               const std::function<Parallel(const SlotOrParallel&)>& makeParallel);
Routing replaceAtCursor(const Routing& routing, const CursorPath& path, SlotOrParallel entry);
// Removes the addressed entry (an index past the end removes nothing). A
// parallel left with an empty branch on the way is replaced, in place, by the
// entries of its other branch.
Routing removeAtCursor(const Routing& routing, const CursorPath& path);

// ---- Graph edits --------------------------------------------------------------

// Places a slot entry for newSlotId at the cursor. Placements 1 and 2 wrap
// the addressed entry in a new parallel section; its Split and Join slots are
// added to `slots`, with ids drawn from `ids` (split slot, join slot, Split
// instance, Join instance). `slots` is written only when the routing edit
// succeeds.
Routing insertIntoRouting(const Routing& routing, const UUID& newSlotId, const Cursor& cursor, SlotMap& slots,
                          qdx::core::UUIDv7Generator& ids);

// Adds a new enabled slot at the cursor. Throws "Invalid cursor" for an empty
// path, "slot already exists in routing" when the id is routed already and
// "slot already exists in slot list" when it names any other slot.
Graph insertBlock(const Graph& graph, const UUID& slotId, BlockInstance instance, const Cursor& cursor,
                  qdx::core::UUIDv7Generator& ids);

// Moves a routed slot to the target cursor, keeping its instance and enabled
// flag. Moving onto its own path with placement 0 changes nothing.
Graph moveBlockBefore(const Graph& graph, const UUID& slotId, const Cursor& target,
                      qdx::core::UUIDv7Generator& ids);

// Exchanges the routing positions of two routed slots.
Graph swapBlocks(const Graph& graph, const UUID& a, const UUID& b);

// Unknown slot ids change nothing.
Graph setBlockEnabled(const Graph& graph, const UUID& slotId, bool enabled);
// Replaces the instance and enables the slot.
Graph replaceSlotInstance(const Graph& graph, const UUID& slotId, BlockInstance instance);

// Where setBlockParam stored the value.
enum class ParamTarget
{
    none,
    graphSlot,
    inputSlot,
    outputSlot,
};

struct SetParamResult
{
    SignalFlowState state;
    ParamTarget target = ParamTarget::none;
};

// Sets one parameter of the block instance with that id: a graph slot's
// instance, else the Input slot's, else the Output slot's; any other id leaves
// the state as it is.
SetParamResult setBlockParam(const SignalFlowState& state, const UUID& instanceId, const std::string& paramId,
                             ParamValue value);

// Whether a parameter write re-runs the channel selection (and so changes the
// structure): "leftChannel", "rightChannel" or "mono" of the Input block,
// "leftChannel" or "rightChannel" of the Output block. Graph slots never do.
bool changesChannelSelection(ParamTarget target, const std::string& paramId);

// Takes the graph, Input and Output slots of the first chain (when there is
// one) and the capture routing and calibration (when present). Throws
// "parallel nesting too deep" for a graph deeper than maxParallelDepth.
SignalFlowState restoreState(const SignalFlowState& state, const PersistedState& saved);
// One chain (graph, Input, Output) and the capture routing and calibration.
PersistedState captureState(const SignalFlowState& state);

// ---- Parameter readers ----------------------------------------------------------
// Defaults come from the live block's descriptor in blockDescriptors; no
// descriptor for the instance or no parameter of that id gives the empty result.

// The instance's text value, else a list parameter's default, else "".
std::string getStringParam(const BlockInstance& instance, const BlockDescriptorMap& blockDescriptors,
                           const std::string& paramId);
// The instance's bool value, else a toggle parameter's default, else false.
bool getBoolParam(const BlockInstance& instance, const BlockDescriptorMap& blockDescriptors,
                  const std::string& paramId);
// getStringParam read as atol reads it: "12ab" is 12, "" and "abc" are 0.
long getParamAsInt(const BlockInstance& instance, const BlockDescriptorMap& blockDescriptors,
                   const std::string& paramId);

} // namespace signalFlow

#pragma once

// How a signal-flow state becomes a processing graph: the translation of a
// routing into nodes (Split, branches, Join, channel conversions) and the two
// whole-graph forms the commit builds, the normal chain and the capture setup.
//
// The blocks come from two places: the live blocks of the slots, found by
// block instance id in the commit's instance table, and the signal flow's own
// system blocks (gains, player, recorders, meters), handed over as pointers.

#include "core/uuid.h"
#include "dsp/block.h"
#include "services/signalFlow/graphBuilder.h"
#include "services/signalFlow/signalFlowState.h"

#include <array>
#include <cstddef>
#include <memory>
#include <unordered_map>

namespace signalFlow
{

// At most this many host input and output channels take part.
inline constexpr std::int32_t maxHostChannels = 32;

// The signal flow's meters, by index: host inputs and host outputs (capture
// mode), then the pair entering the Input block and the pair leaving the
// Output block.
inline constexpr std::size_t numMeters = 68;
inline constexpr std::size_t hostInputMeters = 0;   // 0 ... 31
inline constexpr std::size_t hostOutputMeters = 32; // 32 ... 63
inline constexpr std::size_t inputPairMeters = 64;  // 64 left, 65 right
inline constexpr std::size_t outputPairMeters = 66; // 66 left, 67 right

// A live block as the last commit left it: the instance it was made or last
// updated from, and the block.
struct InstanceEntry
{
    BlockInstance instance;
    std::shared_ptr<BlockInstanceWrapper> block;
};

// Live blocks by block instance id.
using InstanceTable = std::unordered_map<UUID, InstanceEntry>;

// The signal flow's own blocks, outside every slot. The normal form uses
// stereoRecorder and the meters; the capture form all of them.
struct SystemBlocks
{
    BlockInstanceWrapper* monoRecorder = nullptr;   // 1 in, 0 out
    BlockInstanceWrapper* stereoRecorder = nullptr; // 2 in, 0 out
    BlockInstanceWrapper* player = nullptr;         // 0 in, 1 out
    BlockInstanceWrapper* captureMeter = nullptr;   // 1 in, 0 out
    BlockInstanceWrapper* toneGenerator = nullptr;  // 0 in, 1 out
    BlockInstanceWrapper* instrumentGain = nullptr; // 1 in, 1 out
    BlockInstanceWrapper* modelInGain = nullptr;    // 1 in, 1 out
    BlockInstanceWrapper* modelOutGain = nullptr;   // 1 in, 1 out
    BlockInstanceWrapper* monitorGain = nullptr;    // 2 in, 2 out
    std::array<BlockInstanceWrapper*, numMeters> meters{};

    // Every pointer above, meters last.
    std::array<BlockInstanceWrapper*, 9 + numMeters> all() const;
};

// The live block of a block instance id; throws "getBlockPtr: instance not
// found" when the table has none.
BlockInstanceWrapper& getBlockPtr(const InstanceTable& instances, const UUID& instanceId);

// The signal with the wanted number of channels: unchanged when it has them,
// two made one by their mean, one made two by duplication; anything else
// throws "Cannot convert number of inputs/outputs".
GraphBuilder::Signal convertChannels(GraphBuilder& builder, const GraphBuilder::Signal& signal,
                                     std::int32_t wanted);

// Adds the nodes of a routing, fed by `current`, and returns what its last
// entry produces. Disabled slots are passed by. A slot id missing from the
// slot map throws "Entry in routing not found in slot list"; a Split block
// without four outputs "invalid number of inputs to split"; parallels nested
// deeper than maxParallelDepth "parallel nesting too deep"; a block reached
// twice (a slot routed twice, two slots sharing an instance) "block used
// twice in routing".
GraphBuilder::Signal buildGraph(GraphBuilder& builder, const Graph& graph, const InstanceTable& instances,
                                const GraphBuilder::Signal& current);

// The whole graph in normal form: host inputs picked by the Input block's
// channel selection, Input, Tuner (a sink, when enabled), the routing,
// Output, the output recorder and the pair meters, host outputs picked by
// the Output block's channel selection. Host channels come from the state's
// channel name lists (at most maxHostChannels each).
void buildNormalGraph(GraphBuilder& builder, const SignalFlowState& state, const InstanceTable& instances,
                      const SystemBlocks& system);

// The whole graph in capture form: the instrument through the capture
// amplifier, the return of the device under test to the recorder and the
// capture meter, the test signal to the device, and a monitor mix, all routed
// by the state's capture routing, status and monitor mode.
void buildCaptureGraph(GraphBuilder& builder, const SignalFlowState& state, const InstanceTable& instances,
                       const SystemBlocks& system);

// The form the state asks for (capture mode or not), made into a schedule
// for blocks of info.numSamples samples. Throws what the building throws.
Schedule makeSchedule(const SignalFlowState& state, const InstanceTable& instances,
                      const SystemBlocks& system, const dsp::BlockProcessInfo& info);

} // namespace signalFlow

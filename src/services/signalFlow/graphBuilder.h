#pragma once

// Collects one processing graph (block nodes, the channels that connect them,
// the host inputs, and the sinks and host outputs that must be produced) and
// turns it into a Schedule.
//
// A signal is a bundle of channels: a run of entries in the builder's source
// list, each naming a graph input channel or one output channel of a node.
// An entry with channel -1 carries no samples; it only makes the reader depend
// on its node having run (blocks without outputs, dependOn).
//
// generateSchedule orders the nodes depth-first from the outputs, so a node
// runs after everything it reads and nodes that no output needs never run,
// and gives every channel a buffer, handing a buffer on once its last reader
// has run: the sample memory grows with the channels alive at the same time,
// not with the size of the graph. A node's outputs never share a buffer with
// its inputs. Both passes walk the graph with explicit stacks, so a long chain
// cannot exhaust the thread's stack.
//
// A local object of one commit; nothing here is shared between threads.

#include "dsp/block.h"
#include "services/signalFlow/schedule.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class GraphBuilder
{
public:
    // One channel producer.
    struct Source
    {
        std::int32_t node = 0;    // index into the node list; 0 for a graph input
        bool fromNode = false;    // false: a graph input
        std::int32_t channel = 0; // graph input index or the node's output channel; -1: no channel

        friend bool operator==(const Source& a, const Source& b)
        {
            return a.fromNode == b.fromNode && a.channel == b.channel && (!a.fromNode || a.node == b.node);
        }
    };

    struct SourceHash
    {
        std::size_t operator()(const Source& source) const noexcept;
    };

    // A bundle of channels: `length` entries of the source list from `first`;
    // `channels` of them carry a channel (the others are dependencies only).
    struct Signal
    {
        std::int32_t first = 0;
        std::int32_t length = 0;
        std::int32_t channels = 0;
    };

    struct Node
    {
        BlockInstanceWrapper* block = nullptr;
        Signal inputs;
    };

    // ---- Describing the graph ---------------------------------------------------
    // Each operation appends to the source list and returns a new signal; none
    // changes an existing one. Signals belong to the builder that made them:
    // one from elsewhere throws std::logic_error.

    // count host input channels, numbered on from those added before.
    Signal addGraphInputs(std::int32_t count);
    // A node of the block reading the signal, whose channels must match the
    // block's inputs ("invalid number of inputs to block"). The result holds
    // the node's output channels, or for a block without outputs a single
    // dependency entry. The block must outlive the schedule.
    Signal addBlock(BlockInstanceWrapper& block, const Signal& input);
    // The index-th channel ("invalid select range" when there is none).
    Signal select(const Signal& signal, std::int32_t index);
    // The entries of a, then those of b.
    Signal concat(const Signal& a, const Signal& b);
    // One dependency entry per distinct node the signal reads from, in node order.
    Signal dependOn(const Signal& signal);

    // A sink: something that must run though nobody hears it (meters,
    // recorders, dependOn). Only a signal without channels is a sink
    // ("unexpected number of non-empty channels").
    void addOutput(const Signal& sink);
    // The next host output channel: a signal of exactly one channel
    // ("unexpected number of non-empty channels"). Host outputs and sinks share
    // one list; host outputs are numbered in the order they are added.
    void addGraphOutput(const Signal& channel);

    // ---- Making the schedule ------------------------------------------------------
    // Throws "no outputs in graph" when neither a sink nor a host output was
    // added. Buffers hold info.numSamples samples per channel.
    signalFlow::Schedule generateSchedule(const dsp::BlockProcessInfo& info);

private:
    struct PendingStep
    {
        BlockInstanceWrapper* block;
        std::size_t firstInputSlot;
        std::size_t firstOutputSlot;
    };

    void checkSignal(const Signal& signal) const;
    Signal append(const std::vector<Source>& entries);
    const Source& entry(const Signal& signal, std::int32_t i) const
    {
        return sources[static_cast<std::size_t>(signal.first + i)];
    }

    void countUses();
    std::int32_t assign(const Source& requested);
    std::int32_t allocateBuffer();
    void releaseUse(const Source& source, std::int32_t buffer);

    std::vector<bool> visited;                                      // per node, for both passes
    std::unordered_map<Source, std::int32_t, SourceHash> buffers;   // assigned buffers
    std::unordered_map<Source, std::int32_t, SourceHash> useCounts; // reads still to come
    std::vector<Node> nodes;
    std::vector<Source> sources;
    std::vector<Signal> inputSignals;
    std::vector<Signal> outputSignals;
    std::vector<std::int32_t> pointerSlots; // buffer index per slot; -1 for no buffer
    std::vector<PendingStep> steps;
    std::vector<bool> bufferInUse; // its size is the number of buffers
};

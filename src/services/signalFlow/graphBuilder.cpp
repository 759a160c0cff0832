/*
 * Collects nodes and channel sources as plain index ranges, then lays them out as ordered steps
 * over a pool of reusable sample buffers. The describing calls only append, so a node reads
 * nothing but earlier entries and the graph has no cycles. generateSchedule works from the outputs
 * back in two passes: countUses records how many reads each source will get, then assign orders
 * the nodes and hands out buffers, freeing one when its count reaches zero. Slots hold buffer
 * indices until the sample memory exists and only then become pointers.
 */
#include "services/signalFlow/graphBuilder.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace
{

std::uint64_t fnv1a(std::int32_t value)
{
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : bytes)
    {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

[[noreturn]] void fail(const char* message)
{
    throw std::runtime_error(message);
}

} // namespace

// Must agree with Source's operator==, which ignores `node` for graph inputs: {5, false, 3} equals
// {0, false, 3}, so both hash the node as 0. Otherwise a lookup could miss an equal key.
std::size_t GraphBuilder::SourceHash::operator()(const Source& source) const noexcept
{
    std::uint64_t seed = fnv1a(source.fromNode ? source.node : 0);
    seed ^= fnv1a(source.channel) + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
    return static_cast<std::size_t>(seed);
}

//==============================================================================
void GraphBuilder::checkSignal(const Signal& signal) const
{
    if (signal.first < 0 || signal.length < 0 || signal.channels < 0 || signal.channels > signal.length ||
        static_cast<std::size_t>(signal.first) + static_cast<std::size_t>(signal.length) > sources.size())
        throw std::logic_error("signal not from this graph");
}

// Signals are ranges of indices, so earlier ones stay valid when `sources` grows. With 5 sources
// stored, entries with channels 0, 1 and -1 give the signal {5, 3, 2}: three entries, two of them
// with samples.
GraphBuilder::Signal GraphBuilder::append(const std::vector<Source>& entries)
{
    Signal signal{static_cast<std::int32_t>(sources.size()), static_cast<std::int32_t>(entries.size()), 0};
    for (const Source& source : entries)
    {
        sources.push_back(source);
        if (source.channel != -1)
            ++signal.channels;
    }
    return signal;
}

GraphBuilder::Signal GraphBuilder::addGraphInputs(std::int32_t count)
{
    if (count < 0)
        throw std::logic_error("negative number of graph inputs");
    std::int32_t numbered = 0;
    for (const Signal& signal : inputSignals)
        numbered += signal.channels;
    std::vector<Source> entries;
    for (std::int32_t i = 0; i < count; ++i)
        entries.push_back(Source{0, false, numbered + i});
    const Signal signal = append(entries);
    inputSignals.push_back(signal);
    return signal;
}

GraphBuilder::Signal GraphBuilder::addBlock(BlockInstanceWrapper& block, const Signal& input)
{
    checkSignal(input);
    if (block.numInputChannels != input.channels)
        fail("invalid number of inputs to block");
    const auto node = static_cast<std::int32_t>(nodes.size());
    nodes.push_back(Node{&block, input});

    std::vector<Source> outputs;
    for (std::int32_t i = 0; i < block.numOutputChannels; ++i)
        outputs.push_back(Source{node, true, i});
    // With an empty signal nothing could refer to this node, and passes that start from the
    // outputs would not reach it.
    if (outputs.empty())
        outputs.push_back(Source{node, true, -1});
    return append(outputs);
}

GraphBuilder::Signal GraphBuilder::select(const Signal& signal, std::int32_t index)
{
    checkSignal(signal);
    if (index < 0 || index >= signal.channels)
        fail("invalid select range");
    std::int32_t seen = 0;
    for (std::int32_t i = 0; i < signal.length; ++i)
    {
        const Source source = entry(signal, i);
        if (source.channel == -1)
            continue;
        if (seen++ == index)
            return append({source});
    }
    fail("invalid select range"); // unreachable: channels counts the entries with a channel
}

GraphBuilder::Signal GraphBuilder::concat(const Signal& a, const Signal& b)
{
    checkSignal(a);
    checkSignal(b);
    // Gathered in a separate vector because append grows `sources`, which may move the entries
    // being read.
    std::vector<Source> entries;
    for (std::int32_t i = 0; i < a.length; ++i)
        entries.push_back(entry(a, i));
    for (std::int32_t i = 0; i < b.length; ++i)
        entries.push_back(entry(b, i));
    return append(entries);
}

GraphBuilder::Signal GraphBuilder::dependOn(const Signal& signal)
{
    checkSignal(signal);
    // One flag per node removes duplicates and gives ascending order. A signal made only of graph
    // inputs yields an empty signal, which addOutput accepts.
    std::vector<bool> reads(nodes.size(), false);
    for (std::int32_t i = 0; i < signal.length; ++i)
        if (const Source& source = entry(signal, i); source.fromNode)
            reads[static_cast<std::size_t>(source.node)] = true;
    std::vector<Source> entries;
    for (std::size_t node = 0; node < reads.size(); ++node)
        if (reads[node])
            entries.push_back(Source{static_cast<std::int32_t>(node), true, -1});
    return append(entries);
}

void GraphBuilder::addOutput(const Signal& sink)
{
    checkSignal(sink);
    // Sinks and host outputs share one list, and generateSchedule gives each channel in it a host
    // output slot. A sink with a channel would shift the host outputs added after it.
    if (sink.channels != 0)
        fail("unexpected number of non-empty channels");
    outputSignals.push_back(sink);
}

void GraphBuilder::addGraphOutput(const Signal& channel)
{
    checkSignal(channel);
    if (channel.channels != 1)
        fail("unexpected number of non-empty channels");
    outputSignals.push_back(channel);
}

//==============================================================================
signalFlow::Schedule GraphBuilder::generateSchedule(const dsp::BlockProcessInfo& info)
{
    if (outputSignals.empty())
        fail("no outputs in graph");

    std::int32_t numInputs = 0;
    for (const Signal& signal : inputSignals)
        numInputs += signal.channels;
    std::int32_t numOutputs = 0;
    for (const Signal& signal : outputSignals)
        numOutputs += signal.channels;

    // Pass 1: how often each source is read.
    useCounts.clear();
    visited.assign(nodes.size(), false);
    countUses();

    // Pass 2: order and buffers.
    visited.assign(nodes.size(), false);
    buffers.clear();
    bufferInUse.clear();
    pointerSlots.clear();
    steps.clear();

    // A host input that nothing reads gets no buffer: its slot stays empty
    // and the schedule does not copy it.
    for (std::int32_t i = 0; i < numInputs; ++i)
    {
        const Source input{0, false, i};
        // Inputs get their buffers before the first node is placed, so no step can be given one of
        // them until its last reader has run.
        const std::int32_t buffer = useCounts[input] == 0 ? -1 : allocateBuffer();
        pointerSlots.push_back(buffer);
        buffers[input] = buffer;
    }
    const std::size_t outputPos = pointerSlots.size();
    // Reserved now because assign appends each step's slots behind them; the host outputs must
    // stay one unbroken run from outputPos.
    pointerSlots.resize(outputPos + static_cast<std::size_t>(numOutputs), -1);

    std::size_t nextOutput = outputPos;
    // countUses counted the reads made by outputs too, but nothing releases those, so a host
    // output's buffer stays taken to the end. A channel read by one node and one host output
    // starts at 2 and stops at 1. Dependency entries return -1 and use up no slot.
    for (const Signal& signal : outputSignals)
        for (std::int32_t i = 0; i < signal.length; ++i)
            if (const std::int32_t buffer = assign(entry(signal, i)); buffer != -1)
                pointerSlots[nextOutput++] = buffer;

    signalFlow::Schedule schedule;
    schedule.built = true;
    schedule.maxBlockSize = info.numSamples;
    schedule.numBuffers = bufferInUse.size();
    schedule.numGraphInputs = static_cast<std::size_t>(numInputs);
    schedule.numGraphOutputs = static_cast<std::size_t>(numOutputs);
    schedule.graphInputPos = 0;
    schedule.graphOutputPos = outputPos;
    // Buffer b starts at b * numSamples: 3 buffers of 512 samples take 1536 floats, and buffer 2
    // starts at 1024. The pointers below need this memory at its final size.
    schedule.memory.assign(schedule.numBuffers * static_cast<std::size_t>(info.numSamples), 0.0f);
    schedule.pointers.reserve(pointerSlots.size());
    for (const std::int32_t buffer : pointerSlots)
        schedule.pointers.push_back(buffer < 0 ? nullptr
                                               : schedule.memory.data() +
                                                     static_cast<std::size_t>(buffer) *
                                                         static_cast<std::size_t>(info.numSamples));
    // Taken after the last push_back, since steps keep addresses inside this table and growing it
    // could move them.
    float* const* table = schedule.pointers.data();
    schedule.steps.reserve(steps.size());
    for (const PendingStep& step : steps)
        schedule.steps.push_back(signalFlow::Schedule::Step{step.block, table + step.firstInputSlot,
                                                            table + step.firstOutputSlot});
    return schedule;
}

void GraphBuilder::countUses()
{
    std::int32_t numInputs = 0;
    for (const Signal& signal : inputSignals)
        numInputs += signal.channels;

    std::vector<Source> pending;
    for (const Signal& signal : outputSignals)
        for (std::int32_t i = 0; i < signal.length; ++i)
            pending.push_back(entry(signal, i));

    while (!pending.empty())
    {
        const Source source = pending.back();
        pending.pop_back();
        // Counted on each arrival, before the visited check: a channel with two readers must reach
        // 2, though its node's inputs are followed just once. Following them twice would inflate
        // the counts further up and keep buffers from being freed.
        ++useCounts[source];
        if (!source.fromNode)
        {
            if (source.channel < 0 || source.channel >= numInputs)
                fail("invalid graph input index");
            continue;
        }
        const auto node = static_cast<std::size_t>(source.node);
        if (visited[node])
            continue;
        visited[node] = true;
        const Signal& inputs = nodes[node].inputs;
        for (std::int32_t i = 0; i < inputs.length; ++i)
            pending.push_back(entry(inputs, i));
    }
}

// Returns the buffer of a source, first scheduling its node and whatever that still needs; -1 for
// a dependency entry. Graph inputs were entered in `buffers` beforehand, so a miss means a node
// that has not run.
std::int32_t GraphBuilder::assign(const Source& requested)
{
    if (auto found = buffers.find(requested); found != buffers.end())
        return found->second;

    // A node in progress: its inputs are assigned one by one, each producer
    // that has not run yet being finished first (a frame of its own).
    struct Frame
    {
        std::size_t node;
        std::int32_t nextEntry;
        std::size_t firstInputSlot;
        std::size_t nextInputSlot;
    };
    std::vector<Frame> frames;
    const auto open = [&](std::size_t node)
    {
        visited[node] = true;
        const std::size_t first = pointerSlots.size();
        // Input slots are reserved as one run before any producer adds its own, because a step
        // finds its inputs by the first slot alone. addBlock has checked that the channels fill
        // the run exactly.
        pointerSlots.resize(first + static_cast<std::size_t>(nodes[node].block->numInputChannels), -1);
        frames.push_back(Frame{node, 0, first, first});
    };
    open(static_cast<std::size_t>(requested.node));

    while (!frames.empty())
    {
        // Valid only until open adds a frame, which may move the vector; the loop therefore starts
        // over straight after that.
        Frame& frame = frames.back();
        const Node& node = nodes[frame.node];
        if (frame.nextEntry < node.inputs.length)
        {
            const Source source = entry(node.inputs, frame.nextEntry);
            const auto found = buffers.find(source);
            if (found == buffers.end())
            {
                // Nodes only read nodes made before them, so this one has not
                // been started: it cannot be waiting further up the stack.
                open(static_cast<std::size_t>(source.node));
                // nextEntry is unchanged, so the same entry is looked up again once its producer
                // has finished, and is then found.
                continue;
            }
            if (source.channel != -1)
                pointerSlots[frame.nextInputSlot++] = found->second;
            ++frame.nextEntry;
            continue;
        }

        // Every input is there: the node's outputs, then its step, then the
        // inputs it was the last reader of are free again. Outputs first, so
        // the block never writes into a buffer it reads.
        const auto nodeIndex = static_cast<std::int32_t>(frame.node);
        const std::size_t firstOutputSlot = pointerSlots.size();
        const auto numOutputs = node.block->numOutputChannels;
        for (std::int32_t i = 0; i < numOutputs; ++i)
        {
            const std::int32_t buffer = allocateBuffer();
            pointerSlots.push_back(buffer);
            buffers[Source{nodeIndex, true, i}] = buffer;
        }
        // Marks the node as done for readers that only depend on it, even when it has no outputs
        // to record.
        buffers[Source{nodeIndex, true, -1}] = -1;
        steps.push_back(PendingStep{node.block, frame.firstInputSlot, firstOutputSlot});

        // Goes through the inputs in the order their slots were filled. A source listed twice is
        // released twice, matching the two reads countUses recorded.
        std::size_t slot = frame.firstInputSlot;
        for (std::int32_t i = 0; i < node.inputs.length; ++i)
            if (const Source& source = entry(node.inputs, i); source.channel != -1)
                releaseUse(source, pointerSlots[slot++]);
        // An output nobody reads is free as soon as the block has written it.
        for (std::int32_t i = 0; i < numOutputs; ++i)
            if (useCounts[Source{nodeIndex, true, i}] == 0)
                bufferInUse[static_cast<std::size_t>(
                    pointerSlots[firstOutputSlot + static_cast<std::size_t>(i)])] = false;
        frames.pop_back();
    }
    return buffers.at(requested);
}

// Takes the lowest free buffer and grows the pool only if none is free: flags 1, 0, 1 give buffer
// 1, while 1, 1, 1 add buffer 3. The final pool size is thus the most buffers held at one time.
std::int32_t GraphBuilder::allocateBuffer()
{
    for (std::size_t i = 0; i < bufferInUse.size(); ++i)
    {
        if (!bufferInUse[i])
        {
            bufferInUse[i] = true;
            return static_cast<std::int32_t>(i);
        }
    }
    bufferInUse.push_back(true);
    return static_cast<std::int32_t>(bufferInUse.size() - 1);
}

// Called once per channel read of a placed step. Freeing earlier would let a later step overwrite
// samples another reader still needs.
void GraphBuilder::releaseUse(const Source& source, std::int32_t buffer)
{
    if (--useCounts[source] == 0)
        bufferInUse[static_cast<std::size_t>(buffer)] = false;
}

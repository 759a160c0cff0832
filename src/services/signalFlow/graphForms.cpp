/*
 * Translates a SignalFlowState into GraphBuilder calls and returns the resulting Schedule, with
 * makeSchedule picking one of two forms by captureMode. The normal form sends a pair of host
 * inputs through the input block, the routed slots and the output block. The capture form chooses
 * one signal to send out and one to monitor. RoutingTranslator carries the current signal from
 * entry to entry, and convertChannels bridges mono and stereo. Meters, recorders and the tuner
 * hang off the path as sinks, since blocks that no output needs are not scheduled.
 */
#include "services/signalFlow/graphForms.h"

#include "dsp/routingBlocks.h"
#include "services/signalFlow/signalFlowGraph.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace signalFlow
{

std::array<BlockInstanceWrapper*, 9 + numMeters> SystemBlocks::all() const
{
    std::array<BlockInstanceWrapper*, 9 + numMeters> blocks{monoRecorder,   stereoRecorder, player,
                                                            captureMeter,   toneGenerator,  instrumentGain,
                                                            modelInGain,    modelOutGain,   monitorGain};
    // The meters follow the 9 blocks listed above, so this offset and the 9 in the array size must
    // change together with that list.
    std::copy(meters.begin(), meters.end(), blocks.begin() + 9);
    return blocks;
}

using Signal = GraphBuilder::Signal;

namespace
{

[[noreturn]] void fail(const char* message)
{
    throw std::runtime_error(message);
}

BlockInstanceWrapper& need(BlockInstanceWrapper* block)
{
    if (block == nullptr)
        throw std::logic_error("system block missing");
    return *block;
}

class RoutingTranslator
{
public:
    RoutingTranslator(GraphBuilder& b, const Graph& g, const InstanceTable& i)
        : builder(b), graph(g), instances(i)
    {
    }

    // `level` parallels lie above this routing; the recursion goes no deeper
    // than maxParallelDepth, whatever a document put into the routing.
    Signal routing(const Routing& entries, Signal current, std::size_t level)
    {
        // Entries are in series: each result is the next entry's input. An empty routing returns
        // `current` unchanged, so an empty branch is a plain wire.
        for (const SlotOrParallel& entry : entries)
        {
            if (const auto* slotId = std::get_if<UUID>(&entry))
                current = slot(*slotId, current);
            else
                current = parallel(std::get<ParallelBox>(entry).get(), current, level);
        }
        return current;
    }

private:
    const GraphSlot& findSlot(const UUID& slotId) const
    {
        const GraphSlot* slot = graph.slots.find(slotId);
        if (slot == nullptr)
            fail("Entry in routing not found in slot list");
        return *slot;
    }

    // Each block runs once per schedule run: a block that two routing places
    // name would have its state advanced twice per block of samples.
    BlockInstanceWrapper& claim(const GraphSlot& slot)
    {
        // Keyed by the block's address, not the slot id, so two slots that share an instance clash
        // as well.
        BlockInstanceWrapper& block = getBlockPtr(instances, slot.instance.id);
        if (!used.insert(&block).second)
            fail("block used twice in routing");
        return block;
    }

    Signal slot(const UUID& slotId, const Signal& current)
    {
        const GraphSlot& slot = findSlot(slotId);
        // Returns before claim, so a disabled slot needs no instance, may be named repeatedly and
        // leaves the channel count as it was.
        if (!slot.enabled)
            return current;
        BlockInstanceWrapper& block = claim(slot);
        return builder.addBlock(block, convertChannels(builder, current, block.numInputChannels));
    }

    Signal parallel(const Parallel& section, const Signal& current, std::size_t level)
    {
        // The outermost parallel has level 0, so with a limit of 2, levels 0 and 1 pass and a
        // third nested section fails before it recurses.
        if (level >= maxParallelDepth)
            fail("parallel nesting too deep");
        const GraphSlot& splitSlot = findSlot(section.split);
        const GraphSlot& joinSlot = findSlot(section.join);

        BlockInstanceWrapper& split = claim(splitSlot);
        const Signal branches =
            builder.addBlock(split, convertChannels(builder, current, split.numInputChannels));
        if (branches.channels != 4)
            fail("invalid number of inputs to split");

        const Signal upperIn = builder.concat(builder.select(branches, 0), builder.select(branches, 1));
        const Signal lowerIn = builder.concat(builder.select(branches, 2), builder.select(branches, 3));
        // A branch may end in mono or stereo; with each brought to 2, the join gets four channels,
        // upper pair first. A mono branch fills both of its places with the same channel.
        const Signal upper = convertChannels(builder, routing(section.upper, upperIn, level + 1), 2);
        const Signal lower = convertChannels(builder, routing(section.lower, lowerIn, level + 1), 2);

        // Claimed after the branches, so a join block that a branch already used is refused here.
        BlockInstanceWrapper& join = claim(joinSlot);
        return builder.addBlock(join, builder.concat(upper, lower));
    }

    GraphBuilder& builder;
    const Graph& graph;
    const InstanceTable& instances;
    std::unordered_set<const BlockInstanceWrapper*> used;
};

// Host channel counts, limited to the channels that take part.
std::int32_t hostChannels(const qdx::core::PersistentVector<std::string>& names)
{
    return static_cast<std::int32_t>(std::min<std::size_t>(names.size(), maxHostChannels));
}

// Silence, the host inputs and the channel picking shared by both forms.
struct HostInputs
{
    // Members are initialised in the order they are declared, so `count` must stay declared before
    // `inputs`, which is built from it. The inputs are added even while muted, which keeps the
    // schedule's number of graph inputs the same.
    HostInputs(GraphBuilder& b, const SignalFlowState& state)
        : builder(b), silence(b.addBlock(*ZerosBlock::instance(), Signal{})),
          count(hostChannels(state.inputChannelNames)), inputs(b.addGraphInputs(count)),
          muted(state.inputMuted)
    {
    }

    // Silence for a channel that does not exist or while the input is muted.
    Signal pick(long channel) const
    {
        // The range is checked on the long value, so -1 or a channel past the host's count becomes
        // silence before the narrowing cast.
        if (channel < 0 || channel >= count || muted)
            return silence;
        return builder.select(inputs, static_cast<std::int32_t>(channel));
    }

    GraphBuilder& builder;
    Signal silence;
    std::int32_t count;
    Signal inputs;
    bool muted;
};

void addMeter(GraphBuilder& builder, const SystemBlocks& system, std::size_t index, const Signal& channel)
{
    // No other block reads from a meter, so only the sink makes it run. addOutput in turn requires
    // that the meter block has no outputs.
    builder.addOutput(builder.addBlock(need(system.meters[index]), channel));
}

} // namespace

BlockInstanceWrapper& getBlockPtr(const InstanceTable& instances, const UUID& instanceId)
{
    const auto found = instances.find(instanceId);
    if (found == instances.end() || found->second.block == nullptr)
        fail("getBlockPtr: instance not found");
    return *found->second.block;
}

Signal convertChannels(GraphBuilder& builder, const Signal& signal, std::int32_t wanted)
{
    if (signal.channels == wanted)
        return signal;
    if (signal.channels == 2 && wanted == 1)
        return builder.addBlock(*Mean2Block::instance(), signal);
    // Lists the same source twice: no block and no copy, and the shared buffer is freed only after
    // both reads.
    if (signal.channels == 1 && wanted == 2)
        return builder.concat(signal, signal);
    fail("Cannot convert number of inputs/outputs");
}

Signal buildGraph(GraphBuilder& builder, const Graph& graph, const InstanceTable& instances,
                  const Signal& current)
{
    return RoutingTranslator(builder, graph, instances).routing(graph.routing, current, 0);
}

void buildNormalGraph(GraphBuilder& builder, const SignalFlowState& state, const InstanceTable& instances,
                      const SystemBlocks& system)
{
    const HostInputs host(builder, state);
    const BlockInstance& input = state.inputSlot.instance;
    const BlockInstance& output = state.outputSlot.instance;

    const Signal left = host.pick(getParamAsInt(input, state.blockDescriptors, "leftChannel"));
    const Signal right = host.pick(getParamAsInt(input, state.blockDescriptors, "rightChannel"));
    const Signal pair = builder.concat(left, right);
    addMeter(builder, system, inputPairMeters, builder.select(pair, 0));
    addMeter(builder, system, inputPairMeters + 1, builder.select(pair, 1));

    Signal x = builder.addBlock(getBlockPtr(instances, input.id), pair);
    if (state.tunerEnabled)
    {
        BlockInstanceWrapper& tuner = getBlockPtr(instances, state.tunerSlot.instance.id);
        // The tuner listens on a side path: `x` itself goes on unchanged, and folding it to one
        // channel affects the tuner alone.
        builder.addOutput(builder.addBlock(tuner, convertChannels(builder, x, 1)));
    }

    x = convertChannels(builder, buildGraph(builder, state.graph, instances, x), 2);
    const Signal out = builder.addBlock(getBlockPtr(instances, output.id), x);
    // This sink keeps the chain running even when neither selected output channel exists on the
    // host.
    builder.addOutput(builder.addBlock(need(system.stereoRecorder), out));

    const Signal outLeft = builder.select(out, 0);
    const Signal outRight = builder.select(out, 1);
    addMeter(builder, system, outputPairMeters, outLeft);
    addMeter(builder, system, outputPairMeters + 1, outRight);

    const long leftChannel = getParamAsInt(output, state.blockDescriptors, "leftChannel");
    const long rightChannel = getParamAsInt(output, state.blockDescriptors, "rightChannel");
    const std::int32_t numOutputs = hostChannels(state.outputChannelNames);
    // Each host output gets one channel, so outputs keep their host numbers. With leftChannel and
    // rightChannel both 1, output 1 carries the left signal and the right one reaches no output.
    for (std::int32_t i = 0; i < numOutputs; ++i)
        builder.addGraphOutput(i == leftChannel ? outLeft : i == rightChannel ? outRight : host.silence);
}

void buildCaptureGraph(GraphBuilder& builder, const SignalFlowState& state, const InstanceTable& instances,
                       const SystemBlocks& system)
{
    const HostInputs host(builder, state);
    const CaptureState& capture = state.capture;
    const CaptureRouting& routing = capture.routing;

    for (std::int32_t i = 0; i < host.count; ++i)
        addMeter(builder, system, hostInputMeters + static_cast<std::size_t>(i),
                 state.inputMuted ? host.silence : builder.select(host.inputs, i));

    const Signal instrumentIn = host.pick(routing.instrumentInputSelect);
    const Signal captureReturn = host.pick(routing.captureInputSelect);
    const Signal instrument = builder.addBlock(need(system.instrumentGain), instrumentIn);
    builder.addOutput(builder.addBlock(need(system.monoRecorder), captureReturn));
    builder.addOutput(builder.addBlock(need(system.captureMeter), captureReturn));
    // Added in each case but scheduled only if something needed reads it; with the instrument as
    // source this node does not run. The same holds for `instrument` while a capture is running.
    const Signal playerOut = builder.addBlock(need(system.player), Signal{});

    // `source` goes to the capture output and `monitor` to the monitor path. Both branches below
    // must set them, because an empty signal can neither be widened to two channels nor serve as a
    // host output.
    Signal source;
    Signal monitor;
    if (isCaptureRunning(capture.captureStatus))
    {
        // The test signal goes out; the user hears what comes back.
        source = playerOut;
        monitor = captureReturn;
    }
    else
    {
        using Monitor = CaptureMode::Monitor;
        const Monitor mode = capture.monitorMode;
        // The plain and the ThroughCapture mode of a pair share their source and differ only in
        // what `monitor` becomes below.
        if (mode == Monitor::Instrument || mode == Monitor::InstrumentThroughCapture)
            source = instrument;
        else if (mode == Monitor::SampleLoop || mode == Monitor::SampleLoopThroughCapture)
            source = playerOut;
        else if (mode == Monitor::CalibrationTone)
            source = builder.addBlock(need(system.toneGenerator), Signal{});
        else
            source = host.silence;

        // Looked up only in this branch, so a running capture needs no amp instance. The nested
        // calls below read inside out: source, modelInGain, amp, modelOutGain.
        BlockInstanceWrapper& amp = getBlockPtr(instances, capture.ampSlot.instance.id);
        const Signal model =
            builder.addBlock(need(system.modelOutGain),
                             builder.addBlock(amp, builder.addBlock(need(system.modelInGain), source)));

        if (mode == Monitor::InstrumentThroughCapture || mode == Monitor::SampleLoopThroughCapture)
            monitor = model;
        else
        {
            monitor = captureReturn;
            builder.addOutput(builder.dependOn(model)); // the model keeps running, unheard
        }
        // The return and the model side by side, for comparing them.
        builder.addOutput(
            builder.addBlock(need(system.stereoRecorder), builder.concat(captureReturn, model)));
    }

    BlockInstanceWrapper& cab = getBlockPtr(instances, capture.cabSlot.instance.id);
    const Signal monitorMix = builder.addBlock(need(system.monitorGain),
                                               builder.addBlock(cab, convertChannels(builder, monitor, 2)));
    if (monitorMix.channels != 2)
        fail("invalid number of inputs to split");
    const Signal monitorLeft = builder.select(monitorMix, 0);
    const Signal monitorRight = builder.select(monitorMix, 1);

    const std::int32_t numOutputs = hostChannels(state.outputChannelNames);
    for (std::int32_t j = 0; j < numOutputs; ++j)
    {
        // The first match wins: with captureOutputSelect and monitorLeftOutputSelect both 0,
        // output 0 carries the source and the left monitor channel is not heard. A negative select
        // matches no output.
        const Signal& channel = j == routing.captureOutputSelect        ? source
                                : j == routing.monitorLeftOutputSelect  ? monitorLeft
                                : j == routing.monitorRightOutputSelect ? monitorRight
                                                                        : host.silence;
        addMeter(builder, system, hostOutputMeters + static_cast<std::size_t>(j), channel);
        builder.addGraphOutput(channel);
    }
}

Schedule makeSchedule(const SignalFlowState& state, const InstanceTable& instances,
                      const SystemBlocks& system, const dsp::BlockProcessInfo& info)
{
    // The schedule keeps pointers to the blocks but none into the builder, so the builder may end
    // here while the blocks must live on. Both forms add a recorder sink, so a host without output
    // channels still gets a schedule.
    GraphBuilder builder;
    if (state.capture.captureMode)
        buildCaptureGraph(builder, state, instances, system);
    else
        buildNormalGraph(builder, state, instances, system);
    return builder.generateSchedule(info);
}

} // namespace signalFlow

/*
 * Builds schedules from signal chains, runs them on sample data and checks the output, the step
 * list and the buffer use. A chain is a state plus a table of live blocks; makeSchedule or a bare
 * GraphBuilder turns it into a Schedule, which is then called with host channel pointers. Random
 * chains are compared bit for bit with a recursive evaluator that gives each step its own buffers,
 * small hand-made chains with computed numbers. Blocks carry state between calls, so the two sides
 * of a comparison need separate instances, and the blocks must stay alive while a schedule runs.
 */
#include "services/signalFlow/graphBuilder.h"
#include "services/signalFlow/graphForms.h"
#include "services/signalFlow/schedule.h"
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowGraph.h"

#include "core/logging.h"
#include "dsp/blockTypes.h"
#include "dsp/meterBlock.h"
#include "dsp/routingBlocks.h"

#include "support/allocationCounting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

// Every allocation of the services test program goes through here; only
// those of a thread that asked for counting are counted.
GRAVELUME_TEST_COUNTING_OPERATOR_NEW()

namespace graphBuilderTest
{
using namespace signalFlow;
using Signal = GraphBuilder::Signal;

namespace
{

using testSupport::AllocationCounter;

// Writes a running counter into the last four bytes, most significant first: call 1 gives byte 15
// the value 1, call 256 gives byte 14 the value 1 and byte 15 the value 0. The counter is never
// reset, so ids stay distinct across all tests of one program run, until 32 bits overflow. It is
// not synchronised, so call this from one thread.
UUID freshId()
{
    static std::uint32_t next = 0;
    UUID::Bytes bytes{};
    bytes[0] = 0x7e; // apart from generated and fixed ids
    ++next;
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(next >> (8 * i));
    return UUID(bytes);
}

// Parses each text once and then answers from the cache. The returned reference stays valid while
// later ids are added, because a std::map does not move its nodes.
const UUID& typeId(const char* text)
{
    static std::map<std::string, UUID> ids;
    auto [it, added] = ids.try_emplace(text);
    if (added)
        it->second = qdx::core::parseUUID(text);
    return it->second;
}
const UUID& stereoGainType()
{
    return typeId("9fd079fa-66e8-4203-b903-e5c040deb4d9");
}

std::shared_ptr<BlockInstanceWrapper> systemBlock(const UUID& type)
{
    return createBlockInstance(SystemBlockInstanceDescriptor{type, {}});
}

// The block is given a pointer to a local value, so that pointer is good for the duration of
// setParam only.
void setNumber(BlockInstanceWrapper& block, const std::string& id, double value)
{
    const ParamValue v{value};
    block.setParam(id, &v);
}
// Kept apart from setNumber so that ParamValue is built from a bool; passing the flag through the
// other helper would convert it to a double first.
void setToggle(BlockInstanceWrapper& block, const std::string& id, bool value)
{
    const ParamValue v{value};
    block.setParam(id, &v);
}

// ---- Blocks of the random chains ----------------------------------------------
// Each makes a mistake of the schedule visible in its output: channels are
// weighted differently, and the one-sample delay carries state from call to
// call, so a block run twice, out of order or on a clobbered buffer shows.

struct MixBlock // 2 in, 2 out
{
    // The weights form a 2 by 2 matrix, one row per output: a and b make the left output, c and d
    // the right one.
    float a, b, c, d;
    void process(const float* const* in, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
        {
            // Both inputs are read before either output is written. Running with an output on top
            // of its own input would therefore still give the right numbers here, which is why
            // expectNoWrongAliasing compares buffer pointers instead of relying on the sound.
            const float l = in[0][i], r = in[1][i];
            out[0][i] = a * l + b * r;
            out[1][i] = c * l + d * r;
        }
    }
};

struct WidenBlock // 1 in, 2 out
{
    float a, b;
    void process(const float* const* in, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
        {
            const float x = in[0][i];
            out[0][i] = a * x;
            out[1][i] = b * x;
        }
    }
};

struct NarrowBlock // 2 in, 1 out
{
    // The second input is subtracted, so swapping the two channels changes the result except when
    // a equals -b.
    float a, b;
    void process(const float* const* in, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
            out[0][i] = a * in[0][i] - b * in[1][i];
    }
};

struct DelayBlock // 1 in, 1 out: one sample late
{
    // The last input sample, kept between calls. Input 1, 2, 3 gives 0, 1, 2 and leaves 3 for the
    // next call, so a block of 100 samples gives the same output whether it runs whole or in
    // pieces, provided each piece runs exactly once and in order.
    float held = 0.0f;
    void process(const float* const* in, float* const* out, const dsp::BlockProcessInfo& info)
    {
        for (std::uint64_t i = 0; i < info.numSamples; ++i)
        {
            const float x = in[0][i];
            out[0][i] = held;
            held = x;
        }
    }
};

// A sink that keeps everything it receives.
template <int Inputs> struct RecordingSink
{
    // One growing list per input channel. Calls append, so pieces of a block end up joined, and a
    // sink that ran twice or not at all shows as a wrong length. Appending can allocate, which
    // matters to the test that counts allocations.
    std::vector<std::vector<float>> received = std::vector<std::vector<float>>(Inputs);
    void process(const float* const* in, float* const*, const dsp::BlockProcessInfo& info)
    {
        for (int c = 0; c < Inputs; ++c)
            received[static_cast<std::size_t>(c)].insert(received[static_cast<std::size_t>(c)].end(), in[c],
                                                         in[c] + info.numSamples);
    }
};

// A source of one constant.
struct ConstantBlock
{
    float value = 0.0f;
    void process(const float* const*, float* const* out, const dsp::BlockProcessInfo& info)
    {
        std::fill_n(out[0], info.numSamples, value);
    }
};

// The channel counts are stated by the caller and must fit what T reads and writes in process,
// since T itself does not declare them. The remaining arguments are forwarded to the wrapper's
// constructor, usually a ready-made T.
template <typename T, typename... Args>
std::shared_ptr<BlockTypeInstanceWrapper<T>> wrap(std::int32_t in, std::int32_t out, Args&&... args)
{
    return std::make_shared<BlockTypeInstanceWrapper<T>>(in, out, std::forward<Args>(args)...);
}

// How to make one block of a random chain; made twice, once for the schedule
// and once for the reference evaluator, so that stateful blocks evolve apart.
struct BlockSpec
{
    // The order counts: ChainGenerator draws an ordinary block as a random integer from monoGain
    // to delay. Kinds that are placed specially, or that need flags or more than four values, have
    // to come after delay.
    enum Kind
    {
        monoGain,
        stereoGain,
        mix,
        widen,
        narrow,
        delay,
        split,
        join,
        input,
        output,
        tuner,
    } kind;
    // Read by position, with a meaning that depends on kind: for a join, upper level, upper pan,
    // lower level, lower pan and blend. make indexes without a range check, so a spec must hold at
    // least as many values as its kind reads; extra ones are ignored.
    std::vector<float> values;
    std::vector<bool> flags;

    // Creates a new block at each call, with its state at the start. Parameters are set on the
    // block directly from the spec, so the params of the BlockInstance in the signal flow state
    // play no part in how a block sounds in the random chains.
    std::shared_ptr<BlockInstanceWrapper> make() const
    {
        switch (kind)
        {
        case monoGain:
        {
            auto block = wrap<MonoGainBlock>(1, 1);
            setNumber(*block, "gain", values[0]);
            return block;
        }
        case stereoGain:
        {
            auto block = systemBlock(stereoGainType());
            setNumber(*block, "gain", values[0]);
            return block;
        }
        case mix:
            return wrap<MixBlock>(2, 2, MixBlock{values[0], values[1], values[2], values[3]});
        case widen:
            return wrap<WidenBlock>(1, 2, WidenBlock{values[0], values[1]});
        case narrow:
            return wrap<NarrowBlock>(2, 1, NarrowBlock{values[0], values[1]});
        case delay:
            return wrap<DelayBlock>(1, 1);
        case split:
        {
            auto block = systemBlock(splitBlockType());
            setNumber(*block, "blend", values[0]);
            setToggle(*block, "splitStereo", flags[0]);
            setToggle(*block, "lowerInvert", flags[1]);
            return block;
        }
        case join:
        {
            auto block = systemBlock(joinBlockType());
            setNumber(*block, "upperLevel", values[0]);
            setNumber(*block, "upperPan", values[1]);
            setNumber(*block, "lowerLevel", values[2]);
            setNumber(*block, "lowerPan", values[3]);
            setNumber(*block, "blend", values[4]);
            setToggle(*block, "lowerInvert", flags[0]);
            return block;
        }
        case input:
        {
            auto block = systemBlock(blockTypeIds::input);
            setNumber(*block, "interfaceLevel", values[0]);
            setNumber(*block, "gain", values[1]);
            return block;
        }
        case output:
        {
            auto block = systemBlock(blockTypeIds::output);
            setNumber(*block, "level", values[0]);
            setToggle(*block, "limiter", flags[0]);
            return block;
        }
        case tuner:
            return systemBlock(blockTypeIds::tuner);
        }
        // Reached only if kind holds a number that is none of the enumerators.
        return nullptr;
    }
};

using Specs = std::map<UUID, BlockSpec>;

// Keyed by instance id, not slot id. Two calls with the same specs give two tables that share no
// block, which lets the schedule and the reference run side by side without touching each other's
// delay lines.
InstanceTable makeTable(const Specs& specs)
{
    InstanceTable table;
    for (const auto& [id, spec] : specs)
        table[id] = InstanceEntry{BlockInstance{id, SystemBlockInstanceDescriptor{}, {}}, spec.make()};
    return table;
}

// ---- The reference: a plain recursive evaluation of the chain ------------------
using Channel = std::vector<float>;
using Channels = std::vector<Channel>;

// Gives each processing step newly allocated output buffers and follows the routing in order, so
// the faults a buffer-reusing schedule can have do not arise here. It keeps a reference to the
// state, which must outlive it and stay unchanged between runs, but has its own copy of the table.
class ReferenceEvaluator
{
public:
    ReferenceEvaluator(const SignalFlowState& s, InstanceTable t) : state(s), table(std::move(t)) {}

    // Host outputs for one block of host inputs (an empty channel stands for
    // a channel the host does not provide).
    Channels run(const Channels& hostInputs, std::size_t numSamples)
    {
        // Set first, because pick, convert and process all size their channels by it.
        n = numSamples;
        const auto numIn = static_cast<long>(std::min<std::size_t>(state.inputChannelNames.size(), 32));
        // Gives silence for a negative index, an index past the host's channels, a muted input or
        // a channel the host left out. With three inputs, selection 2 reads the last one and
        // selection 5 reads zeros.
        const auto pick = [&](long c) -> Channel
        {
            if (c < 0 || c >= numIn || state.inputMuted || hostInputs[static_cast<std::size_t>(c)].empty())
                return Channel(n, 0.0f);
            return hostInputs[static_cast<std::size_t>(c)];
        };
        const BlockInstance& in = state.inputSlot.instance;
        const BlockInstance& out = state.outputSlot.instance;
        // The "mono" parameter is not consulted here. As random chains sometimes carry it, the
        // comparison also holds the schedule to ignoring it when picking host channels.
        Channels x{pick(getParamAsInt(in, {}, "leftChannel")), pick(getParamAsInt(in, {}, "rightChannel"))};
        x = process(in.id, x);
        // The tuner gets a mono version of the signal after the Input block and its result is
        // dropped; the chain goes on with the unconverted x.
        if (state.tunerEnabled)
            process(state.tunerSlot.instance.id, convert(x, 1));
        x = process(out.id, convert(routing(state.graph.routing, x), 2));
        // Saved before the host channels are chosen, so it holds the full stereo pair even when no
        // host output carries it. The recorder and meter checks compare against this.
        lastOutput = x;

        const long left = getParamAsInt(out, {}, "leftChannel");
        const long right = getParamAsInt(out, {}, "rightChannel");
        Channels host;
        // Left is tested first, so it wins when both selections name the same output. Outputs that
        // neither selection names are silent, and a selection outside the range matches none.
        for (long i = 0; i < static_cast<long>(std::min<std::size_t>(state.outputChannelNames.size(), 32));
             ++i)
            host.push_back(i == left ? x[0] : i == right ? x[1] : Channel(n, 0.0f));
        return host;
    }

    Channels lastOutput; // what left the Output block

private:
    // Returns the signal with whatever channel count the last enabled block left; the caller
    // converts it. An empty routing hands its input back unchanged, which is how an empty branch
    // of a parallel connects Split to Join.
    Channels routing(const Routing& entries, Channels x)
    {
        for (const auto& entry : entries)
        {
            if (const auto* slotId = std::get_if<UUID>(&entry))
            {
                const GraphSlot& slot = state.graph.slots.at(*slotId);
                // A disabled slot leaves x as it is, channel count included, so no conversion
                // happens on its behalf. A stereo signal crossing a disabled mono block stays
                // stereo.
                if (slot.enabled)
                    x = process(slot.instance.id, convert(x, block(slot.instance.id).numInputChannels));
                continue;
            }
            const Parallel& p = std::get<ParallelBox>(entry).get();
            const UUID& splitId = state.graph.slots.at(p.split).instance.id;
            // Split delivers four channels, 0 and 1 for the upper branch and 2 and 3 for the
            // lower. Each branch is brought back to two channels before Join, whose inputs take
            // the upper pair first. Neither Split's nor Join's enabled flag is looked at.
            const Channels s = process(splitId, convert(x, block(splitId).numInputChannels));
            const Channels upper = convert(routing(p.upper, {s[0], s[1]}), 2);
            const Channels lower = convert(routing(p.lower, {s[2], s[3]}), 2);
            x = process(state.graph.slots.at(p.join).instance.id, {upper[0], upper[1], lower[0], lower[1]});
        }
        return x;
    }

    // Covers equal counts, stereo to mono and mono to stereo, and throws for anything else. The
    // pair 1 and 2 becomes 1.5; a mono channel is copied to both sides. The tests compare floats
    // for equality, so the arithmetic must match the schedule's to the last bit: sum first, then
    // halve.
    Channels convert(const Channels& x, std::int32_t wanted) const
    {
        if (static_cast<std::int32_t>(x.size()) == wanted)
            return x;
        if (x.size() == 2 && wanted == 1)
        {
            Channel mean(n);
            for (std::size_t i = 0; i < n; ++i)
                mean[i] = (x[0][i] + x[1][i]) * 0.5f;
            return {mean};
        }
        if (x.size() == 1 && wanted == 2)
            return {x[0], x[0]};
        throw std::logic_error("reference: unexpected conversion");
    }

    BlockInstanceWrapper& block(const UUID& id) { return *table.at(id).block; }

    // The caller must have converted x to the block's input count, since the block reads that many
    // pointers. The pointers stay good because neither x nor y is resized once they are taken.
    Channels process(const UUID& id, const Channels& x)
    {
        BlockInstanceWrapper& b = block(id);
        Channels y(static_cast<std::size_t>(b.numOutputChannels), Channel(n));
        std::vector<const float*> in;
        std::vector<float*> out;
        for (const auto& c : x)
            in.push_back(c.data());
        for (auto& c : y)
            out.push_back(c.data());
        b.process(in.data(), out.data(), dsp::BlockProcessInfo{n, 48000.0f});
        return y;
    }

    const SignalFlowState& state;
    InstanceTable table;
    std::size_t n = 0;
};

// ---- Random chains ----------------------------------------------------------------
class ChainGenerator
{
public:
    // A seed repeats the same chains on one platform. The distributions used here are not
    // specified down to their results by the C++ standard, so another standard library may draw
    // other chains from the same seed.
    explicit ChainGenerator(std::uint32_t seed) : rng(seed) {}

    SignalFlowState state;
    Specs specs;

    // Replaces state and specs completely, so anything that refers to the previous chain, such as
    // a ReferenceEvaluator, must be finished with before the next call.
    void generate()
    {
        state = SignalFlowState{};
        specs.clear();
        state.inputSlot = Slot{freshId(), BlockInstance{freshId(), SystemBlockInstanceDescriptor{}, {}}};
        state.outputSlot = Slot{freshId(), BlockInstance{freshId(), SystemBlockInstanceDescriptor{}, {}}};
        state.tunerSlot = Slot{freshId(), BlockInstance{freshId(), SystemBlockInstanceDescriptor{}, {}}};
        specs[state.inputSlot.instance.id] =
            BlockSpec{BlockSpec::input, {uniform(-12, 24), uniform(-24, 24)}, {}};
        specs[state.outputSlot.instance.id] = BlockSpec{BlockSpec::output, {uniform(-20, 6)}, {coin(0.3)}};
        specs[state.tunerSlot.instance.id] = BlockSpec{BlockSpec::tuner, {}, {}};

        // Between zero and four names, so chains without host inputs or outputs occur too.
        state.inputChannelNames = names(pick(0, 4));
        state.outputChannelNames = names(pick(0, 4));
        state.inputMuted = coin(0.1);
        state.tunerEnabled = coin(0.5);
        state.inputSlot.instance.params = channelParams(true);
        state.outputSlot.instance.params = channelParams(false);

        slots.clear();
        // Must come before the SlotMap is built, because makeRouting fills slots as it goes.
        // Calling it inside the braces of the next line would copy the map while it was still
        // empty.
        const Routing routing = makeRouting(0, 6);
        state.graph = Graph{SlotMap(slots), routing};
    }

    float uniform(double lo, double hi)
    {
        return static_cast<float>(std::uniform_real_distribution<>(lo, hi)(rng));
    }
    // Both ends are included: pick(0, 4) can return 0 and 4.
    int pick(int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); }
    bool coin(double p) { return std::bernoulli_distribution(p)(rng); }

    // One generator serves the chain shapes as well as the block sizes, missing channels and
    // sample values drawn by the test. Adding or removing a draw anywhere changes all that is
    // drawn after it.
    std::mt19937 rng;

private:
    static qdx::core::PersistentVector<std::string> names(int count)
    {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i)
            list.push_back("ch" + std::to_string(i));
        return qdx::core::PersistentVector<std::string>(list);
    }

    // Channel selections as documents hold them: mostly valid indices, some
    // out of range, some text that reads as 0, some absent.
    dsp::ParamMap channelParams(bool withMono)
    {
        dsp::ParamMap params;
        for (const char* id : {"leftChannel", "rightChannel"})
        {
            // Of ten equally likely choices, 0 leaves the parameter out, 1 stores an empty text, 2
            // stores "x" and the other seven store an index from -1 to 5. As there are at most
            // four host channels, -1, 4 and 5 are out of range in any chain.
            const int choice = pick(0, 9);
            if (choice == 0)
                continue;
            const std::string text = choice == 1 ? "" : choice == 2 ? "x" : std::to_string(pick(-1, 5));
            params = params.set(id, ParamValue{text});
        }
        if (withMono && coin(0.5))
            params = params.set("mono", ParamValue{coin(0.5)});
        return params;
    }

    // The slot and the block in it get different ids: specs is keyed by the instance id and slots
    // by the slot id. Looking up one kind of id in the other map therefore finds nothing instead
    // of working by accident.
    UUID addSlot(BlockSpec spec, bool enabled)
    {
        const UUID slotId = freshId();
        const UUID instanceId = freshId();
        specs[instanceId] = std::move(spec);
        slots[slotId] = GraphSlot{enabled, BlockInstance{instanceId, SystemBlockInstanceDescriptor{}, {}}};
        return slotId;
    }

    // Parallels are placed at depths 0, 1 and 2, so they nest at most three deep and the recursion
    // ends. Branches get up to three entries where the outermost routing gets up to six, and any
    // routing may be empty.
    Routing makeRouting(int depth, int maxEntries)
    {
        std::vector<SlotOrParallel> entries;
        const int count = pick(0, maxEntries);
        for (int i = 0; i < count; ++i)
        {
            if (depth < 3 && coin(0.25))
            {
                // The enabled flags of Split and Join are not consulted.
                const UUID split =
                    addSlot(BlockSpec{BlockSpec::split, {uniform(0, 1)}, {coin(0.3), coin(0.3)}}, coin(0.8));
                Routing upper = makeRouting(depth + 1, 3);
                Routing lower = makeRouting(depth + 1, 3);
                const UUID join = addSlot(BlockSpec{BlockSpec::join,
                                                    {uniform(-12, 6), uniform(-1, 1), uniform(-12, 6),
                                                     uniform(-1, 1), uniform(0, 1)},
                                                    {coin(0.3)}},
                                          coin(0.8));
                entries.emplace_back(ParallelBox(Parallel{split, upper, lower, join}));
                continue;
            }
            const auto kind = static_cast<BlockSpec::Kind>(pick(BlockSpec::monoGain, BlockSpec::delay));
            // Four values are drawn whatever the kind, enough for the mix block, which reads the
            // most. For the two gain kinds the first is then replaced by one from a wider range,
            // -12 to 12, suited to a level in decibels.
            std::vector<float> values;
            for (int v = 0; v < 4; ++v)
                values.push_back(uniform(-1.5, 1.5));
            if (kind == BlockSpec::monoGain || kind == BlockSpec::stereoGain)
                values[0] = uniform(-12, 12);
            entries.emplace_back(addSlot(BlockSpec{kind, values, {}}, coin(0.85)));
        }
        return Routing(entries);
    }

    std::map<UUID, GraphSlot> slots;
};

// Test doubles for the signal flow's own blocks.
struct SystemFixture
{
    // Member initialisers run before this body, so the shared pointers are already filled when
    // their raw pointers are copied into system. The fixture is the owner: it has to outlive a
    // schedule made from system.
    SystemFixture()
    {
        for (auto& meter : meterBlocks)
        {
            meter = wrap<MonoMeterBlock>(1, 0);
            meter->prepare(dsp::BlockProcessInfo{128, 48000.0f});
        }
        system.stereoRecorder = stereoRecorder.get();
        system.monoRecorder = monoRecorder.get();
        system.captureMeter = captureMeter.get();
        system.player = player.get();
        system.toneGenerator = toneGenerator.get();
        system.instrumentGain = instrumentGain.get();
        system.modelInGain = modelInGain.get();
        system.modelOutGain = modelOutGain.get();
        system.monitorGain = monitorGain.get();
        for (std::size_t i = 0; i < numMeters; ++i)
            system.meters[i] = meterBlocks[i].get();
    }

    float meterPeak(std::size_t i) const { return meterBlocks[i]->get().peak.load(); }

    std::shared_ptr<BlockTypeInstanceWrapper<RecordingSink<2>>> stereoRecorder = wrap<RecordingSink<2>>(2, 0);
    std::shared_ptr<BlockTypeInstanceWrapper<RecordingSink<1>>> monoRecorder = wrap<RecordingSink<1>>(1, 0);
    std::shared_ptr<BlockTypeInstanceWrapper<RecordingSink<1>>> captureMeter = wrap<RecordingSink<1>>(1, 0);
    // The player gives 13 and the tone generator 11, so the number at a host output tells which
    // source fed it.
    std::shared_ptr<BlockTypeInstanceWrapper<ConstantBlock>> player =
        wrap<ConstantBlock>(0, 1, ConstantBlock{13});
    std::shared_ptr<BlockTypeInstanceWrapper<ConstantBlock>> toneGenerator =
        wrap<ConstantBlock>(0, 1, ConstantBlock{11});
    std::shared_ptr<BlockTypeInstanceWrapper<MonoGainBlock>> instrumentGain = wrap<MonoGainBlock>(1, 1);
    std::shared_ptr<BlockTypeInstanceWrapper<MonoGainBlock>> modelInGain = wrap<MonoGainBlock>(1, 1);
    std::shared_ptr<BlockTypeInstanceWrapper<MonoGainBlock>> modelOutGain = wrap<MonoGainBlock>(1, 1);
    std::shared_ptr<BlockTypeInstanceWrapper<StereoGainBlock>> monitorGain = wrap<StereoGainBlock>(2, 2);
    std::array<std::shared_ptr<BlockTypeInstanceWrapper<MonoMeterBlock>>, numMeters> meterBlocks;
    SystemBlocks system;
};

// The most buffers any order-preserving allocation needs for this schedule:
// the largest number of values alive at one time, read off the steps (a value
// lives from the step that writes it to its last reader; a step's inputs and
// outputs are alive together).
std::size_t maxLiveValues(const Schedule& schedule)
{
    // Time 0 is the arrival of the host inputs, step s runs at time s + 1, and the copy to the
    // host comes last. For one gain block the input lives over times 0 to 1 and the output over 1
    // to 2; both are alive at time 1, so the answer is 2.
    const std::size_t numSteps = schedule.getSteps().size();
    const std::size_t end = numSteps + 1; // time of the copy to the host
    struct Value
    {
        std::size_t start, last;
    };
    std::map<const float*, Value> current;
    std::vector<Value> values;
    // Writing to a buffer ends the value it held before, which is moved to the finished list with
    // its last reader already noted. A value that is never read lives at its writing time only.
    const auto write = [&](const float* buffer, std::size_t time)
    {
        if (auto it = current.find(buffer); it != current.end())
            values.push_back(it->second);
        current[buffer] = Value{time, time};
    };
    // Uses at(), so a step or host output that reads a buffer nothing has written makes the test
    // fail with an exception.
    const auto read = [&](const float* buffer, std::size_t time) { current.at(buffer).last = time; };

    for (std::size_t i = 0; i < schedule.getNumGraphInputs(); ++i)
        if (const float* buffer = schedule.getGraphInputBuffer(i))
            write(buffer, 0);
    for (std::size_t s = 0; s < numSteps; ++s)
    {
        const Schedule::Step& step = schedule.getSteps()[s];
        // Reads are noted before writes. If a step did write a buffer it also reads, the read
        // would still count for the older value.
        for (int c = 0; c < step.block->numInputChannels; ++c)
            read(step.inputs[c], s + 1);
        for (int c = 0; c < step.block->numOutputChannels; ++c)
            write(step.outputs[c], s + 1);
    }
    for (std::size_t i = 0; i < schedule.getNumGraphOutputs(); ++i)
        read(schedule.getGraphOutputBuffer(i), end);
    // Values still held in a buffer at the end were never overwritten, so they have not been moved
    // to the list yet.
    for (const auto& [buffer, value] : current)
        values.push_back(value);

    std::size_t most = 0;
    for (std::size_t t = 0; t <= end; ++t)
    {
        std::size_t alive = 0;
        // Both ends count as alive, which makes the inputs and outputs of one step overlap and so
        // need separate buffers.
        for (const Value& v : values)
            alive += v.start <= t && t <= v.last ? 1 : 0;
        most = std::max(most, alive);
    }
    return most;
}

// Two inputs of a block may share a buffer, as they do when a mono signal feeds a stereo block.
// What is refused is an output that shares with another output or with an input. A failed ASSERT
// leaves this function only; the calling test carries on.
void expectNoWrongAliasing(const Schedule& schedule)
{
    for (const Schedule::Step& step : schedule.getSteps())
    {
        std::set<const float*> written;
        for (int c = 0; c < step.block->numOutputChannels; ++c)
        {
            ASSERT_NE(step.outputs[c], nullptr);
            EXPECT_TRUE(written.insert(step.outputs[c]).second) << "two outputs of one block share a buffer";
        }
        for (int c = 0; c < step.block->numInputChannels; ++c)
        {
            ASSERT_NE(step.inputs[c], nullptr);
            EXPECT_EQ(written.count(step.inputs[c]), 0u) << "a block writes a buffer it reads";
        }
    }
}

} // namespace

//==============================================================================
TEST(GraphBuilder, RandomChainsMatchAReferenceEvaluation)
{
    ChainGenerator generator(20240611);
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        generator.generate();
        const SignalFlowState& state = generator.state;
        // New for each round, so the recorders start empty and the meters have seen nothing from
        // earlier chains.
        SystemFixture fixture;

        // Buffers hold 1 to 48 samples while the blocks below have up to 100. With a capacity of
        // 48, a block of 100 has to run as 48, 48 and 4, and the delay block shows if a piece is
        // lost or repeated.
        const std::uint64_t capacity = static_cast<std::uint64_t>(generator.pick(1, 48));
        const InstanceTable live = makeTable(generator.specs);
        Schedule schedule =
            makeSchedule(state, live, fixture.system, dsp::BlockProcessInfo{capacity, 48000.0f});
        ReferenceEvaluator reference(state, makeTable(generator.specs));

        expectNoWrongAliasing(schedule);
        // More buffers than values alive at one time would mean that a free buffer was passed over
        // when a new one was taken.
        EXPECT_LE(schedule.getNumBuffers(), maxLiveValues(schedule));

        const std::size_t numIn = state.inputChannelNames.size();
        const std::size_t numOut = state.outputChannelNames.size();
        std::vector<float> heardLeft, heardRight;
        for (int block = 0; block < 3; ++block)
        {
            // Longer blocks than the buffers hold run in pieces.
            const auto n = static_cast<std::size_t>(generator.pick(1, 100));
            Channels hostIn(numIn);
            std::vector<const float*> inPtrs(numIn, nullptr);
            for (std::size_t c = 0; c < numIn; ++c)
            {
                // A missing channel is told to each side in its own way: the schedule sees a null
                // pointer and the reference an empty channel. Both must treat it as silence.
                if (generator.coin(0.2))
                    continue; // a channel the host does not provide
                hostIn[c].resize(n);
                for (float& x : hostIn[c])
                    x = generator.uniform(-1, 1);
                inPtrs[c] = hostIn[c].data();
            }
            // Filled with a value the chain is not expected to produce, so that samples left
            // unwritten in a provided channel, or written in a withheld one, stand out.
            Channels hostOut(numOut, Channel(n, 999.0f));
            std::vector<float*> outPtrs(numOut, nullptr);
            std::vector<bool> provided(numOut);
            // The assignment inside the condition is meant: it notes whether the host provides
            // this output and tests it in one go.
            for (std::size_t c = 0; c < numOut; ++c)
                if ((provided[c] = !generator.coin(0.2)))
                    outPtrs[c] = hostOut[c].data();

            schedule(inPtrs.data(), outPtrs.data(), dsp::BlockProcessInfo{n, 48000.0f});
            const Channels expected = reference.run(hostIn, n);
            heardLeft.insert(heardLeft.end(), reference.lastOutput[0].begin(), reference.lastOutput[0].end());
            heardRight.insert(heardRight.end(), reference.lastOutput[1].begin(),
                              reference.lastOutput[1].end());

            for (std::size_t c = 0; c < numOut; ++c)
            {
                // Exact equality, not closeness. Both sides run the same block code on the same
                // floats, so any difference comes from routing, order, conversion or buffer use.
                if (provided[c])
                    ASSERT_EQ(hostOut[c], expected[c]) << "host output " << c << ", block " << block;
                else
                    ASSERT_EQ(hostOut[c], Channel(n, 999.0f)) << "a missing host output was written";
            }
        }
        // The sinks heard the Output block's own output.
        EXPECT_EQ(fixture.stereoRecorder->get().received[0], heardLeft);
        EXPECT_EQ(fixture.stereoRecorder->get().received[1], heardRight);
        // The meter is expected to hold the largest absolute sample over all three blocks,
        // including those that ran in pieces.
        float peakLeft = 0.0f;
        for (float x : heardLeft)
            peakLeft = std::max(peakLeft, std::abs(x));
        EXPECT_EQ(fixture.meterPeak(outputPairMeters), peakLeft);
    }
}

//==============================================================================
namespace
{
// A chain of slots of the given blocks, all enabled, for the smaller tests.
struct SmallChain
{
    SignalFlowState state;
    InstanceTable table;
    SystemFixture fixture;

    // The state and the table must agree: for each of the three fixed slots, the instance id in
    // the state has a live block in the table. Tests that want a lookup to fail erase one of these
    // entries afterwards.
    SmallChain(int numInputs, int numOutputs)
    {
        state.inputSlot = Slot{freshId(), BlockInstance{freshId(), {}, {}}};
        state.outputSlot = Slot{freshId(), BlockInstance{freshId(), {}, {}}};
        state.tunerSlot = Slot{freshId(), BlockInstance{freshId(), {}, {}}};
        add(state.inputSlot.instance.id, systemBlock(blockTypeIds::input));
        add(state.outputSlot.instance.id, systemBlock(blockTypeIds::output));
        add(state.tunerSlot.instance.id, systemBlock(blockTypeIds::tuner));
        std::vector<std::string> in, out;
        for (int i = 0; i < numInputs; ++i)
            in.push_back("in" + std::to_string(i));
        for (int i = 0; i < numOutputs; ++i)
            out.push_back("out" + std::to_string(i));
        state.inputChannelNames = qdx::core::PersistentVector<std::string>(in);
        state.outputChannelNames = qdx::core::PersistentVector<std::string>(out);
    }

    void add(const UUID& instanceId, std::shared_ptr<BlockInstanceWrapper> block)
    {
        table[instanceId] = InstanceEntry{BlockInstance{instanceId, {}, {}}, std::move(block)};
    }

    // Adds a slot to the slot map (not to the routing) and returns its id.
    UUID slot(std::shared_ptr<BlockInstanceWrapper> block, bool enabled = true)
    {
        const UUID slotId = freshId();
        const UUID instanceId = freshId();
        add(instanceId, std::move(block));
        // The slot map is persistent: set returns a new map and leaves the old one alone, so the
        // result has to be assigned back.
        state.graph.slots =
            state.graph.slots.set(slotId, GraphSlot{enabled, BlockInstance{instanceId, {}, {}}});
        return slotId;
    }

    // Puts Split and Join into the slot map with their default parameters. The branches must have
    // been built from slots of this same chain, or their ids will not be found.
    SlotOrParallel parallel(Routing upper, Routing lower)
    {
        return ParallelBox(Parallel{slot(systemBlock(splitBlockType())), std::move(upper), std::move(lower),
                                    slot(systemBlock(joinBlockType()))});
    }

    // Replaces the whole parameter map of the instance, not just the two selections. The indices
    // are texts because that is how the chain stores them.
    void setChannels(BlockInstance& instance, const std::string& left, const std::string& right)
    {
        instance.params =
            dsp::ParamMap{{"leftChannel", ParamValue{left}}, {"rightChannel", ParamValue{right}}};
    }

    // Uses the state as it is at the moment of the call; a later change needs a new schedule.
    // Schedules made from one chain run the same live blocks and so share their state.
    Schedule schedule(std::uint64_t numSamples = 8)
    {
        return makeSchedule(state, table, fixture.system, dsp::BlockProcessInfo{numSamples, 48000.0f});
    }

    // One block of constant host inputs (channel i carries i + 1); returns the
    // first sample of every host output.
    std::vector<float> runConstant(Schedule& s, std::uint64_t n = 8)
    {
        // Needs n of at least 1, since the first sample of each output is read at the end. Outputs
        // start at -99, so one that is never written does not pass for silence.
        Channels in;
        for (std::size_t i = 0; i < state.inputChannelNames.size(); ++i)
            in.emplace_back(n, static_cast<float>(i + 1));
        Channels out(state.outputChannelNames.size(), Channel(n, -99.0f));
        std::vector<const float*> inPtrs;
        std::vector<float*> outPtrs;
        for (auto& c : in)
            inPtrs.push_back(c.data());
        for (auto& c : out)
            outPtrs.push_back(c.data());
        s(inPtrs.data(), outPtrs.data(), dsp::BlockProcessInfo{n, 48000.0f});
        std::vector<float> first;
        for (auto& c : out)
            first.push_back(c[0]);
        return first;
    }

    // Compares addresses, so it finds this very block and not another of the same type.
    bool scheduled(const BlockInstanceWrapper* block, const Schedule& s) const
    {
        return std::any_of(s.getSteps().begin(), s.getSteps().end(),
                           [block](const Schedule::Step& step) { return step.block == block; });
    }
};

// The Input block's gain with its default levels: 12 dBu against its
// reference of 20 log10(3.6495833) dBu.
const float inputGain = std::pow(10.0f, (12.0f - 20.0f * std::log10(3.6495833f)) / 20.0f);
} // namespace

namespace
{
struct HostChannelCase
{
    const char* name;
    int numInputs, numOutputs;
    std::string inLeft, inRight, outLeft, outRight;
    bool muted;
    // Multiplied by inputGain, which is about 1.091: 12 minus 11.245 leaves 0.755 dB. An entry of
    // 2 therefore stands for roughly 2.18 at the host.
    std::vector<float> expected; // first sample of each host output, in units of the Input block's gain
};
} // namespace

TEST(GraphBuilder, HostChannelsArePickedByTheChannelSelections)
{
    // Inputs carry 1, 2, 3 from channel 0 upwards. For "-1" and "abc", the left side is out of
    // range and gives 0, while the text reads as channel 0 and gives 1. With both outputs set to
    // "1", the left side's 1 appears on output 1 and output 0 stays silent.
    const HostChannelCase cases[] = {
        {"straight", 2, 2, "0", "1", "0", "1", false, {1, 2}},
        {"left channel beyond the host's reads silence", 3, 2, "5", "2", "0", "1", false, {0, 3}},
        {"negative and non-numeric selections", 3, 2, "-1", "abc", "0", "1", false, {0, 1}},
        {"muted input", 2, 2, "0", "1", "0", "1", true, {0, 0}},
        {"outputs swapped, a third output silent", 2, 3, "0", "1", "1", "0", false, {2, 1, 0}},
        {"both sides on one output: left wins", 2, 2, "0", "1", "1", "1", false, {0, 1}},
        {"no host outputs", 2, 0, "0", "1", "0", "1", false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmallChain chain(c.numInputs, c.numOutputs);
        chain.setChannels(chain.state.inputSlot.instance, c.inLeft, c.inRight);
        chain.setChannels(chain.state.outputSlot.instance, c.outLeft, c.outRight);
        chain.state.inputMuted = c.muted;
        Schedule s = chain.schedule();
        const std::vector<float> out = chain.runConstant(s);
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i] * inputGain, 1e-3f) << "host output " << i;
    }
}

TEST(GraphBuilder, ChannelCountsAreConvertedBetweenBlocks)
{
    // Stereo into a mono block goes through the mean of the pair; mono into a
    // stereo block feeds both inputs.
    SmallChain chain(2, 2);
    chain.setChannels(chain.state.inputSlot.instance, "0", "1");
    chain.setChannels(chain.state.outputSlot.instance, "0", "1");
    // The pair 1, 2 becomes 1.5 for the mono gain, the widening block turns that into 1.5 and
    // -1.5, and the narrowing block returns 1 * 1.5 - 0 * -1.5 = 1.5. The opposite sign on the
    // second channel would show if the two were mixed up or averaged.
    chain.state.graph.routing = Routing{chain.slot(wrap<MonoGainBlock>(1, 1)),
                                        chain.slot(wrap<WidenBlock>(1, 2, WidenBlock{1.0f, -1.0f})),
                                        chain.slot(wrap<NarrowBlock>(2, 1, NarrowBlock{1.0f, 0.0f}))};
    Schedule s = chain.schedule();
    const std::vector<float> out = chain.runConstant(s);
    EXPECT_NEAR(out[0], 1.5f * inputGain, 1e-4f); // (1 + 2) / 2
    EXPECT_NEAR(out[1], 1.5f * inputGain, 1e-4f); // the mono result duplicated for the Output block
    // The conversion to mono is a step of its own, run by one shared block, so it can be
    // recognised by address.
    EXPECT_TRUE(chain.scheduled(Mean2Block::instance().get(), s));
}

TEST(GraphBuilder, EmptyParallelPassesBothPairsThrough)
{
    SmallChain chain(2, 2);
    chain.setChannels(chain.state.inputSlot.instance, "0", "1");
    chain.setChannels(chain.state.outputSlot.instance, "0", "1");
    chain.state.graph.routing = Routing{chain.parallel({}, {})};
    Schedule s = chain.schedule();

    // Split channels 0, 1 reach Join inputs 0, 1 and channels 2, 3 inputs 2, 3.
    const Schedule::Step* split = nullptr;
    // Split and Join are told apart by their four outputs and four inputs, which no other block of
    // this chain has. The pointers go into the step list of s, which has to stay in place while
    // they are used.
    const Schedule::Step* join = nullptr;
    for (const auto& step : s.getSteps())
    {
        if (step.block->numOutputChannels == 4)
            split = &step;
        if (step.block->numInputChannels == 4)
            join = &step;
    }
    ASSERT_TRUE(split && join);
    // Equal pointers show that an empty branch adds no copying step between the two blocks.
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(join->inputs[c], split->outputs[c]) << "channel " << c;
    // Split and Join at their defaults give the input back.
    const std::vector<float> out = chain.runConstant(s);
    EXPECT_NEAR(out[0], 1.0f * inputGain, 1e-4f);
    EXPECT_NEAR(out[1], 2.0f * inputGain, 1e-4f);
}

TEST(GraphBuilder, OnlyBlocksSomeOutputNeedsAreScheduled)
{
    SmallChain chain(2, 2);
    auto disabledBlock = wrap<MonoGainBlock>(1, 1);
    chain.state.graph.routing = Routing{chain.slot(disabledBlock, false)};
    BlockInstanceWrapper* tuner = chain.table.at(chain.state.tunerSlot.instance.id).block.get();

    Schedule off = chain.schedule();
    EXPECT_FALSE(chain.scheduled(tuner, off)) << "a disabled tuner has no step";
    EXPECT_FALSE(chain.scheduled(disabledBlock.get(), off)) << "a disabled slot has no step";
    // The schedule built above is not affected by this; the change takes effect in the one built
    // on the next line.
    chain.state.tunerEnabled = true;
    EXPECT_TRUE(chain.scheduled(tuner, chain.schedule()));

    // A node that no output reads never runs; one read only by sinks does.
    GraphBuilder builder;
    const Signal in = builder.addGraphInputs(1);
    auto unread = wrap<MonoGainBlock>(1, 1);
    auto feedsSink = wrap<MonoGainBlock>(1, 1);
    auto sink = wrap<RecordingSink<1>>(1, 0);
    builder.addBlock(*unread, in);
    // The sink has no output channels, yet its signal still names a node. Registering that signal
    // with addOutput is what makes the builder keep the sink and whatever feeds it.
    builder.addOutput(builder.addBlock(*sink, builder.addBlock(*feedsSink, in)));
    Schedule sinksOnly = builder.generateSchedule(dsp::BlockProcessInfo{4, 48000.0f});
    ASSERT_EQ(sinksOnly.getSteps().size(), 2u);
    EXPECT_EQ(sinksOnly.getSteps()[0].block, feedsSink.get());
    EXPECT_EQ(sinksOnly.getSteps()[1].block, sink.get());
    // A sink counts as a reason to run but not as a host output, so the schedule can be called for
    // its side effects alone.
    EXPECT_EQ(sinksOnly.getNumGraphOutputs(), 0u);
}

TEST(GraphBuilder, BuffersAreReusedAlongAChain)
{
    // A long chain needs its live channels only: in, out, and nothing else
    // for a mono chain.
    GraphBuilder builder;
    Signal x = builder.addGraphInputs(1);
    // Keeps the blocks alive, as the builder is given plain references.
    std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks;
    for (int i = 0; i < 50; ++i)
    {
        blocks.push_back(wrap<MonoGainBlock>(1, 1));
        x = builder.addBlock(*blocks.back(), x);
    }
    builder.addGraphOutput(x);
    Schedule s = builder.generateSchedule(dsp::BlockProcessInfo{16, 48000.0f});
    // Each step reads one buffer and writes the other, then the roles swap. One buffer would not
    // do, because a block must not write what it reads.
    EXPECT_EQ(s.getNumBuffers(), 2u);
    EXPECT_EQ(s.getSteps().size(), 50u);
}

TEST(GraphBuilder, LongChainsBuildWithoutDeepRecursion)
{
    // 100000 slots in one routing: both passes walk without recursion.
    SmallChain chain(1, 1);
    // Slots are collected in plain containers and converted once at the end, instead of making
    // 100000 successive versions of the persistent map.
    std::map<UUID, GraphSlot> slots;
    std::vector<SlotOrParallel> routing;
    for (int i = 0; i < 100000; ++i)
    {
        const UUID slotId = freshId(), instanceId = freshId();
        chain.add(instanceId, wrap<MonoGainBlock>(1, 1));
        slots[slotId] = GraphSlot{true, BlockInstance{instanceId, {}, {}}};
        routing.emplace_back(slotId);
    }
    chain.state.graph = Graph{SlotMap(slots), Routing(routing)};
    Schedule s = chain.schedule(4);
    // The chain, plus Input, the mean for the first mono slot, Output, the
    // recorder and four meters.
    EXPECT_EQ(s.getSteps().size(), 100000u + 8u);
}

TEST(GraphBuilder, ParallelNestingIsBounded)
{
    // maxParallelDepth parallels nested in each other build; one more fails
    // with an error instead of recursing on.
    for (const std::size_t depth : {maxParallelDepth, maxParallelDepth + 1})
    {
        SmallChain chain(2, 2);
        Routing routing;
        // Built from the inside out: each round wraps the routing so far in the upper branch of a
        // new parallel, so after i rounds there are i levels.
        for (std::size_t i = 0; i < depth; ++i)
            routing = Routing{chain.parallel(routing, Routing{})};
        chain.state.graph.routing = routing;
        if (depth <= maxParallelDepth)
            EXPECT_NO_THROW(chain.schedule());
        else
        {
            try
            {
                chain.schedule();
                ADD_FAILURE() << "no error for " << depth << " nested parallels";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "parallel nesting too deep");
            }
        }
    }
}

//==============================================================================
namespace
{
struct ErrorCase
{
    const char* expected;
    // Must throw a std::runtime_error with the expected text. Cases about the bare builder ignore
    // the chain they are given.
    std::function<void(SmallChain&)> build; // throws
};
} // namespace

TEST(GraphBuilder, ErrorTexts)
{
    const auto stereo = [] { return systemBlock(stereoGainType()); };
    const ErrorCase cases[] = {
        {"invalid number of inputs to block",
         [](SmallChain&)
         {
             // The builder itself does not adapt channel counts; that is done when a chain is
             // turned into a graph. One channel for a two-input block is therefore an error here.
             GraphBuilder b;
             auto block = wrap<MixBlock>(2, 2);
             b.addBlock(*block, b.addGraphInputs(1));
         }},
        {"invalid select range",
         [](SmallChain&)
         {
             // Two channels have the indices 0 and 1, so 2 is the first one out of range.
             GraphBuilder b;
             b.select(b.addGraphInputs(2), 2);
         }},
        {"unexpected number of non-empty channels",
         [](SmallChain&)
         {
             GraphBuilder b;
             b.addOutput(b.addGraphInputs(1)); // a sink with a channel
         }},
        {"unexpected number of non-empty channels",
         [](SmallChain&)
         {
             GraphBuilder b;
             b.addGraphOutput(b.addGraphInputs(2)); // a host output of two channels
         }},
        {"no outputs in graph",
         [](SmallChain&)
         {
             // Host inputs alone give nothing to run: without an output or a sink there is no
             // point from which to collect steps.
             GraphBuilder b;
             b.addGraphInputs(2);
             b.generateSchedule(dsp::BlockProcessInfo{8, 48000.0f});
         }},
        {"Cannot convert number of inputs/outputs",
         [](SmallChain& c)
         {
             // The sink leaves a signal of zero channels, and there is no conversion from zero to
             // the one channel the next block wants.
             c.state.graph.routing =
                 Routing{c.slot(wrap<RecordingSink<1>>(1, 0)), c.slot(wrap<MonoGainBlock>(1, 1))};
             c.schedule();
         }},
        {"invalid number of inputs to split",
         [stereo](SmallChain& c)
         {
             // A stereo gain in the Split slot gives two channels where the two branches need
             // four.
             c.state.graph.routing =
                 Routing{ParallelBox(Parallel{c.slot(stereo()), {}, {}, c.slot(stereo())})};
             c.schedule();
         }},
        {"invalid number of inputs to block",
         [](SmallChain& c)
         {
             // A Join slot holding a block without four inputs.
             c.state.graph.routing = Routing{ParallelBox(Parallel{
                 c.slot(systemBlock(splitBlockType())), {}, {}, c.slot(systemBlock(stereoGainType()))})};
             c.schedule();
         }},
        {"Entry in routing not found in slot list",
         [](SmallChain& c)
         {
             c.state.graph.routing = Routing{freshId()};
             c.schedule();
         }},
        {"Entry in routing not found in slot list",
         [](SmallChain& c)
         {
             c.state.graph.routing =
                 Routing{ParallelBox(Parallel{c.slot(systemBlock(splitBlockType())), {}, {}, freshId()})};
             c.schedule();
         }},
        {"getBlockPtr: instance not found",
         [](SmallChain& c)
         {
             c.table.erase(c.state.inputSlot.instance.id);
             c.schedule();
         }},
        {"getBlockPtr: instance not found",
         [](SmallChain& c)
         {
             c.state.tunerEnabled = true;
             c.table.erase(c.state.tunerSlot.instance.id);
             c.schedule();
         }},
        {"getBlockPtr: instance not found",
         [](SmallChain& c)
         {
             // Here the slot exists and just its block is missing from the table, so the routing
             // lookup succeeds and the error comes from the later search for a live block.
             const UUID slotId = freshId();
             c.state.graph.slots =
                 c.state.graph.slots.set(slotId, GraphSlot{true, BlockInstance{freshId(), {}, {}}});
             c.state.graph.routing = Routing{slotId};
             c.schedule();
         }},
        {"getBlockPtr: instance not found",
         [](SmallChain& c)
         {
             c.state.capture.captureMode = true;
             c.schedule(); // no live capture amplifier or cabinet
         }},
        {"block used twice in routing",
         [](SmallChain& c)
         {
             // Running one block twice within a pass would advance its state twice, so a repeated
             // slot is refused when the schedule is built.
             const UUID slotId = c.slot(wrap<MonoGainBlock>(1, 1));
             c.state.graph.routing = Routing{slotId, slotId};
             c.schedule();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        // New for each case, because the builds erase table entries and alter the state.
        SmallChain chain(2, 2);
        try
        {
            c.build(chain);
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST(GraphBuilder, SignalsFromAnotherBuilderAreRefused)
{
    // Builder b is empty, so nothing in it can match a signal of a. This is a std::logic_error,
    // unlike the errors of the table above, and its handler for std::runtime_error would not catch
    // it.
    GraphBuilder a, b;
    a.addGraphInputs(4);
    const Signal foreign = a.select(a.addGraphInputs(1), 0);
    EXPECT_THROW(b.addGraphOutput(foreign), std::logic_error);
}

//==============================================================================
namespace
{
struct CaptureChain : SmallChain
{
    // Host inputs carry 1, 2, 3; gains mark each path: instrument x2,
    // model in x3, amplifier x5, model out x7, cabinet x1, monitor x0.5.
    CaptureChain() : SmallChain(3, 3)
    {
        state.capture.captureMode = true;
        state.capture.ampSlot = Slot{freshId(), BlockInstance{freshId(), {}, {}}};
        state.capture.cabSlot = Slot{freshId(), BlockInstance{freshId(), {}, {}}};
        auto amp = wrap<MonoGainBlock>(1, 1);
        // Gains are set in decibels: 20 log10(5) is about 13.98 dB and multiplies by 5. The path
        // through the model thus multiplies by 3 * 5 * 7 = 105, and by 52.5 once the monitor gain
        // of one half is added.
        setNumber(*amp, "gain", 20 * std::log10(5.0));
        add(state.capture.ampSlot.instance.id, amp);
        add(state.capture.cabSlot.instance.id, systemBlock(stereoGainType()));
        setNumber(*fixture.instrumentGain, "gain", 20 * std::log10(2.0));
        setNumber(*fixture.modelInGain, "gain", 20 * std::log10(3.0));
        setNumber(*fixture.modelOutGain, "gain", 20 * std::log10(7.0));
        setNumber(*fixture.monitorGain, "gain", 20 * std::log10(0.5));
    }
};

struct CaptureCase
{
    const char* name;
    CaptureMode::Monitor mode;
    CaptureStatus status;
    // Plain sample values here, not multiples of inputGain, since this path applies the instrument
    // gain in place of the Input block.
    std::vector<float> expected; // host outputs 0 (capture send), 1 (monitor left), 2 (nothing)
    float recordedModel;         // what the stereo recorder's model side gets; NaN: not recorded
};
} // namespace

TEST(GraphBuilder, CaptureFormRoutesByMonitorModeAndStatus)
{
    // Routing: instrument in 0, capture return in 1, capture send out 0,
    // monitor left out 1, monitor right nowhere.
    using M = CaptureMode::Monitor;
    using S = CaptureStatus;
    // NaN marks "nothing recorded", which differs from a recorded silence of 0. It never compares
    // equal to anything, itself included, so it has to be tested with isnan.
    const float none = std::nanf("");
    // For the instrument through the capture, input 0 carries 1, the instrument gain makes it 2
    // for the send, the model path makes it 210 for the recorder, and the monitor halves that to
    // 105. Where the return is heard, input 1 carries 2 and the monitor gives 1.
    const CaptureCase cases[] = {
        {"instrument: return heard, model runs unheard", M::Instrument, S::Idle, {2, 1, 0}, 2 * 105.0f},
        {"sample loop", M::SampleLoop, S::Idle, {13, 1, 0}, 13 * 105.0f},
        {"calibration tone", M::CalibrationTone, S::ChecksPassed, {11, 1, 0}, 11 * 105.0f},
        {"instrument through the capture", M::InstrumentThroughCapture, S::Idle, {2, 105, 0}, 2 * 105.0f},
        {"sample loop through the capture",
         M::SampleLoopThroughCapture,
         S::Idle,
         {13, 6.5f * 105, 0},
         13 * 105.0f},
        {"unknown mode sends silence", static_cast<M>(99), S::Idle, {0, 1, 0}, 0.0f},
        {"check running: test signal out, return heard",
         M::InstrumentThroughCapture,
         S::Checking,
         {13, 1, 0},
         none},
        {"acquisition running", M::Instrument, S::Acquiring, {13, 1, 0}, none},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureChain chain;
        // The fields are, in order, return input, instrument input, send output, monitor left and
        // monitor right; -1 means not connected.
        chain.state.capture.routing = CaptureRouting{1, 0, 0, 1, -1};
        chain.state.capture.monitorMode = c.mode;
        chain.state.capture.captureStatus = c.status;
        Schedule s = chain.schedule();
        const std::vector<float> out = chain.runConstant(s);
        ASSERT_EQ(out.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-3f) << "host output " << i;

        // The return reaches the mono recorder and the capture meter; the
        // meters of the host channels see what passes them.
        EXPECT_FLOAT_EQ(chain.fixture.monoRecorder->get().received[0].at(0), 2.0f);
        EXPECT_FLOAT_EQ(chain.fixture.captureMeter->get().received[0].at(0), 2.0f);
        // Input meters are compared as plain channel values, while output meters are checked
        // against absolute values and with a tolerance, because those samples have passed through
        // several gains.
        for (std::size_t i = 0; i < 3; ++i)
        {
            EXPECT_FLOAT_EQ(chain.fixture.meterPeak(hostInputMeters + i), static_cast<float>(i + 1));
            EXPECT_NEAR(chain.fixture.meterPeak(hostOutputMeters + i), std::abs(c.expected[i]), 1e-3f);
        }
        // Channel 0 of the recorder is the capture return and channel 1 the model's output. While
        // checks or acquisition run, the stereo recorder is not fed at all.
        const auto& recorded = chain.fixture.stereoRecorder->get().received;
        if (std::isnan(c.recordedModel))
            EXPECT_TRUE(recorded[0].empty());
        else
        {
            ASSERT_FALSE(recorded[1].empty());
            EXPECT_FLOAT_EQ(recorded[0][0], 2.0f);
            EXPECT_NEAR(recorded[1][0], c.recordedModel, 1e-2f);
        }
    }
}

TEST(GraphBuilder, CaptureFormMutesAndIgnoresChannelsOutOfRange)
{
    CaptureChain chain;
    chain.state.inputMuted = true;
    // With three inputs, return 7 does not exist; the instrument on input 2 exists but is muted.
    // The send goes nowhere, and the monitor pair goes to outputs 0 and 1, so silence is expected
    // on all three.
    chain.state.capture.routing = CaptureRouting{7, 2, -1, 0, 1};
    chain.state.capture.monitorMode = CaptureMode::Monitor::InstrumentThroughCapture;
    Schedule s = chain.schedule();
    const std::vector<float> out = chain.runConstant(s);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    // The host input meters read zero as well, so muting acts ahead of them.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(chain.fixture.meterPeak(hostInputMeters + i), 0.0f);
}

//==============================================================================
TEST(ScheduleAudioThread, RunningAllocatesNothingAndLogsNothing)
{
    ChainGenerator generator(7);
    // Guards against a hollow pass: were the generated chains nearly empty, the total of steps
    // would stay too low and the final check would fail.
    std::size_t checked = 0;
    for (int round = 0; round < 40; ++round)
    {
        generator.generate();
        SystemFixture fixture;
        const InstanceTable live = makeTable(generator.specs);
        Schedule schedule =
            makeSchedule(generator.state, live, fixture.system, dsp::BlockProcessInfo{32, 48000.0f});
        // Blocks of 100 samples against buffers of 32 make the schedule run in four pieces, 32,
        // 32, 32 and 4. Three such blocks append 300 samples to each recorder channel, well within
        // the 1000 reserved below.
        Channels in(generator.state.inputChannelNames.size(), Channel(100, 0.25f));
        Channels out(generator.state.outputChannelNames.size(), Channel(100));
        std::vector<const float*> inPtrs;
        std::vector<float*> outPtrs;
        for (auto& c : in)
            inPtrs.push_back(c.data());
        for (auto& c : out)
            outPtrs.push_back(c.data());
        // The recorder stand-in appends to vectors: reserve so that it does not allocate.
        for (auto& v : fixture.stereoRecorder->get().received)
            v.reserve(1000);

        std::vector<std::string> lines;
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        std::size_t allocations = 0;
        {
            // Counting is confined to this scope and the count is copied out before it ends. The
            // vectors, the log capture and the checks stay outside, as they may allocate
            // themselves.
            AllocationCounter counter;
            for (int block = 0; block < 3; ++block)
                schedule(inPtrs.data(), outPtrs.data(), dsp::BlockProcessInfo{100, 48000.0f});
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0u) << "round " << round;
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(lines.empty()) << lines.front();
        checked += schedule.getSteps().size();
    }
    EXPECT_GT(checked, 200u);
}

TEST(ScheduleAudioThread, AdoptingAScheduleOnlyExchangesPointers)
{
    SignalFlow flow(nullptr, false);
    // Returns the schedule together with the blocks it runs, since somebody has to own them for as
    // long as the schedule is in use. Once the lambda has returned, the returned vector is the
    // sole owner.
    auto makeSet = []
    {
        std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks{wrap<MonoGainBlock>(1, 1)};
        GraphBuilder builder;
        builder.addGraphOutput(builder.addBlock(*blocks[0], builder.addGraphInputs(1)));
        return std::make_pair(builder.generateSchedule(dsp::BlockProcessInfo{64, 48000.0f}), blocks);
    };

    EXPECT_FALSE(flow.adoptPendingSchedule()) << "nothing to adopt before a commit";
    auto [first, firstBlocks] = makeSet();
    // Watches the block without keeping it alive. After the vector is moved into the flow, its
    // expiry tells when the flow lets go of the first set.
    std::weak_ptr<BlockInstanceWrapper> firstBlock = firstBlocks[0];
    flow.handOverSchedule(std::move(first), std::move(firstBlocks));
    {
        AllocationCounter counter;
        EXPECT_TRUE(flow.adoptPendingSchedule());
        // A second call finds nothing new. Without that, the exchange would put the old schedule
        // back into use.
        EXPECT_FALSE(flow.adoptPendingSchedule());
        EXPECT_EQ(counter.count(), 0u);
    }

    // The set the audio thread gave up waits in the pending slot and is
    // released by the commit after next, on the committing thread.
    auto [second, secondBlocks] = makeSet();
    flow.handOverSchedule(std::move(second), std::move(secondBlocks));
    {
        AllocationCounter counter;
        // The exchange leaves the first set in the pending slot instead of destroying it here, so
        // the adopting thread does not have to free memory.
        EXPECT_TRUE(flow.adoptPendingSchedule());
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_FALSE(firstBlock.expired()) << "still held until the next hand-over";
    auto [third, thirdBlocks] = makeSet();
    // Takes the place of the first set in the pending slot, which destroys that set on the thread
    // making this call.
    flow.handOverSchedule(std::move(third), std::move(thirdBlocks));
    EXPECT_TRUE(firstBlock.expired());
}

TEST(Schedule, EdgeCasesOfRunning)
{
    // An empty schedule and one built for 0 samples write nothing.
    float out[4] = {7, 7, 7, 7};
    float* outPtrs[1] = {out};
    const float in[4] = {1, 2, 3, 4};
    const float* inPtrs[1] = {in};
    Schedule empty;
    EXPECT_TRUE(empty.empty());
    empty(inPtrs, outPtrs, dsp::BlockProcessInfo{4, 48000.0f});

    auto gain = wrap<MonoGainBlock>(1, 1);
    GraphBuilder builder;
    builder.addGraphOutput(builder.addBlock(*gain, builder.addGraphInputs(1)));
    // With room for 0 samples no piece could make progress through the block, so the run has to
    // end without touching the output.
    Schedule zeroSized = builder.generateSchedule(dsp::BlockProcessInfo{0, 48000.0f});
    zeroSized(inPtrs, outPtrs, dsp::BlockProcessInfo{4, 48000.0f});
    EXPECT_EQ(out[0], 7.0f);

    // A host input that goes missing reads as silence, not as what the
    // buffer held before.
    GraphBuilder direct;
    direct.addGraphOutput(direct.addBlock(*gain, direct.addGraphInputs(1)));
    Schedule s = direct.generateSchedule(dsp::BlockProcessInfo{4, 48000.0f});
    // Leaves 1, 2, 3, 4 in the schedule's input buffer. The next run, with a null input pointer,
    // would give 4 again at the last sample if that buffer were not cleared.
    s(inPtrs, outPtrs, dsp::BlockProcessInfo{4, 48000.0f});
    EXPECT_EQ(out[3], 4.0f);
    const float* missing[1] = {nullptr};
    s(missing, outPtrs, dsp::BlockProcessInfo{4, 48000.0f});
    EXPECT_EQ(out[3], 0.0f);
}

} // namespace graphBuilderTest

/*
 * Maps block type identifiers to factory functions and creates blocks through them. The constant
 * list is the single source: the first call of blockTypeFactories copies it into a hash map, and
 * createBlockInstance looks up a descriptor's type there and calls the factory it finds. The
 * template chosen in an entry matters: makeBlock ignores the descriptor's construction parameters,
 * while makeBlockWithParams hands them to the block's constructor.
 */
#include "dsp/blockTypes.h"

#include "dsp/amp/ampBlock.h"
#include "dsp/amp/namBlock.h"
#include "dsp/convolution/cabBlock.h"
#include "dsp/convolution/convolutionReverbBlock.h"
#include "dsp/effects/analogDelayBlock.h"
#include "dsp/effects/boostBlock.h"
#include "dsp/effects/chorusBlocks.h"
#include "dsp/effects/delayBlocks.h"
#include "dsp/effects/dynaCompBlock.h"
#include "dsp/effects/noiseGateBlock.h"
#include "dsp/effects/octaveDividerBlock.h"
#include "dsp/effects/phaserBlocks.h"
#include "dsp/effects/threeBandEQBlock.h"
#include "dsp/effects/tremoloBlock.h"
#include "dsp/effects/univibeBlock.h"
#include "dsp/ioBlocks.h"
#include "dsp/routingBlocks.h"
#include "dsp/tunerBlock.h"

#include <stdexcept>

namespace
{
// Pairs an identifier with a plain function pointer, not a std::function, which lets the whole
// list be a compile-time constant.
struct Entry
{
    // Must be unique in the list, though several identifiers may share a factory, as amp and
    // ampAlias do.
    qdx::core::UUID typeId;
    BlockFactory factory;
};

// Each block joins this list when it is built.
constexpr Entry entries[] = {
    {blockTypeIds::stereoGain, dsp::makeBlock<StereoGainBlock>},
    {blockTypeIds::input, dsp::makeBlockWithParams<InputBlock>},
    {blockTypeIds::output, dsp::makeBlockWithParams<OutputBlock>},
    {blockTypeIds::tuner, dsp::makeBlock<TunerBlock>},
    // Amplifiers, cabinet, effects: here, in their insertion order.
    {blockTypeIds::amp, dsp::makeBlockWithParams<AmpBlock>},
    {blockTypeIds::ampAlias, dsp::makeBlockWithParams<AmpBlock>},
    {blockTypeIds::cab, dsp::makeBlockWithParams<CabBlock>},
    {blockTypeIds::nam, dsp::makeBlockWithParams<NAMBlock>},
    {blockTypeIds::convolutionReverb, dsp::makeBlockWithParams<ConvolutionReverbBlock>},
    {blockTypeIds::noiseGate, dsp::makeBlock<NoiseGateBlock>},
    {blockTypeIds::threeBandEQ, dsp::makeBlock<ThreeBandEQBlock>},
    {blockTypeIds::boost, dsp::makeBlock<BoostBlock>},
    {blockTypeIds::stompChorus, dsp::makeBlock<StompChorusBlock>},
    {blockTypeIds::stompPhaser, dsp::makeBlock<StompPhaserBlock>},
    {blockTypeIds::stereoChorus, dsp::makeBlock<StereoChorusBlock>},
    {blockTypeIds::tremolo, dsp::makeBlock<TremoloBlock>},
    {blockTypeIds::univibe, dsp::makeBlock<UnivibeBlock>},
    {blockTypeIds::phase90, dsp::makeBlock<Phase90Block>},
    {blockTypeIds::dynaComp, dsp::makeBlock<DynaCompBlock>},
    {blockTypeIds::analogDelay, dsp::makeBlock<AnalogDelayBlock>},
    {blockTypeIds::modDelay, dsp::makeBlock<ModDelayBlock>},
    {blockTypeIds::pingPongDelay, dsp::makeBlock<PingPongDelayBlock>},
    {blockTypeIds::octaveDivider, dsp::makeBlock<OctaveDividerBlock>},
    {blockTypeIds::split, dsp::makeBlock<SplitBlock>},
    {blockTypeIds::join, dsp::makeBlock<JoinBlock>},
};
} // namespace

// The map is unordered, so iterating over it does not follow the order of the list. The returned
// reference stays valid until static objects are destroyed at exit.
const std::unordered_map<qdx::core::UUID, BlockFactory>& blockTypeFactories()
{
    // Initialisation of a local static is thread-safe: if several threads make the first call
    // together, one builds the map and the others wait.
    static const auto table = [] {
        std::unordered_map<qdx::core::UUID, BlockFactory> map;
        // emplace leaves an existing key alone, so if an identifier were listed twice the first
        // entry would win without any error.
        for (const auto& entry : entries)
            map.emplace(entry.typeId, entry.factory);
        return map;
    }();
    return table;
}

std::shared_ptr<BlockInstanceWrapper> createBlockInstance(const signalFlow::SystemBlockInstanceDescriptor& descriptor)
{
    const auto& table = blockTypeFactories();
    const auto it = table.find(descriptor.type);
    // Checked before the call below, since dereferencing the end iterator is undefined behaviour.
    if (it == table.end())
        throw std::runtime_error("Unknown block type: " + descriptor.type.toString());
    // Each call makes a new instance, so two calls with equal descriptors give two blocks with
    // separate state.
    return it->second(descriptor);
}

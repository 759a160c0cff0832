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
struct Entry
{
    const char* typeId;
    BlockFactory factory;
};

// The type identifiers are part of the stored document format.
// Each block joins this list when it is built.
constexpr Entry entries[] = {
    {"9fd079fa-66e8-4203-b903-e5c040deb4d9", dsp::makeBlock<StereoGainBlock, 2, 2>},
    {"ac99100c-95d3-4fc7-ae87-a4ec94f2db9d", dsp::makeBlockWithParams<InputBlock, 2, 2>},
    {"36f409e4-b236-4b07-a880-87cbf3e0fe75", dsp::makeBlockWithParams<OutputBlock, 2, 2>},
    {"9b32132e-5ee7-453c-a442-21eef523526f", dsp::makeBlock<TunerBlock, 1, 0>},
    // Amplifiers, cabinet, effects: here, in their insertion order.
    {"2abdf7c4-51b7-420f-beaa-195d74019013", dsp::makeBlockWithParams<AmpBlock, 1, 1>},
    {"dbdc5c36-b792-4d15-b9eb-d41cc8a5b06f", dsp::makeBlockWithParams<AmpBlock, 1, 1>},
    {"1b06d2d6-6e35-4a76-8757-ea88dd989f79", dsp::makeBlockWithParams<CabBlock, 2, 2>},
    {"21774ec7-593c-4502-8337-e73441d0ee13", dsp::makeBlockWithParams<NAMBlock, 1, 1>},
    {"d6ca670e-3d6b-466c-8c8c-6bbad16a9740", dsp::makeBlockWithParams<ConvolutionReverbBlock, 2, 2>},
    {"0da2d501-8f32-4f86-8e79-b292b90f315f", dsp::makeBlock<NoiseGateBlock, 1, 1>},
    {"50461e53-45df-4e92-bdda-d9d4563c9e19", dsp::makeBlock<ThreeBandEQBlock, 2, 2>},
    {"ec375005-9ee1-48e7-aade-4621e47d26e4", dsp::makeBlock<BoostBlock, 1, 1>},
    {"263807ed-8d65-4abf-9ab6-96823be87817", dsp::makeBlock<StompChorusBlock, 1, 1>},
    {"d6c691f7-9cc9-49bb-a40f-e9947730c97b", dsp::makeBlock<StompPhaserBlock, 1, 1>},
    {"cc8f9df6-2724-43f8-9bf3-8cb6c2888ee9", dsp::makeBlock<StereoChorusBlock, 2, 2>},
    {"e9d1bc0a-1d53-4b43-9b0b-6e7d81cc7b7c", dsp::makeBlock<TremoloBlock, 1, 1>},
    {"0a4501bf-b755-4c1d-a1bc-0426f6ea5876", dsp::makeBlock<UnivibeBlock, 2, 2>},
    {"1dfaa92f-bd74-4415-89ca-79884ce5249a", dsp::makeBlock<Phase90Block, 2, 2>},
    {"aed57205-9f9e-4728-b1b9-e452e8c460e6", dsp::makeBlock<DynaCompBlock, 1, 1>},
    {"d06793b8-a0f3-4d97-8ecb-b15273d014be", dsp::makeBlock<AnalogDelayBlock, 2, 2>},
    {"ad10bd9c-45cf-456a-851f-c4ff8c280710", dsp::makeBlock<ModDelayBlock, 2, 2>},
    {"f124ac5d-1bc5-4b15-a515-50be3a152f79", dsp::makeBlock<PingPongDelayBlock, 2, 2>},
    {"e63d587f-591a-47f3-bda8-d21eaa6241fa", dsp::makeBlock<OctaveDividerBlock, 1, 1>},
    {"ba35b200-19b6-4e06-b70d-7f63cc78f8c9", dsp::makeBlock<SplitBlock, 2, 4>},
    {"e981155a-fdd1-45a7-90d8-1a6aa6474778", dsp::makeBlock<JoinBlock, 4, 2>},
};
} // namespace

const std::unordered_map<qdx::core::UUID, BlockFactory>& blockTypeFactories()
{
    static const auto table = [] {
        std::unordered_map<qdx::core::UUID, BlockFactory> map;
        for (const auto& entry : entries)
            if (entry.typeId != nullptr)
                map.emplace(qdx::core::parseUUID(entry.typeId), entry.factory);
        return map;
    }();
    return table;
}

std::shared_ptr<BlockInstanceWrapper> createBlockInstance(const signalFlow::SystemBlockInstanceDescriptor& descriptor)
{
    const auto& table = blockTypeFactories();
    const auto it = table.find(descriptor.type);
    if (it == table.end())
        throw std::runtime_error("Unknown block type: " + descriptor.type.toString());
    return it->second(descriptor);
}

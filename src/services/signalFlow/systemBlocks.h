#pragma once

// The blocks a signal flow owns besides those its chain names: the capture
// workflow's recorders, player, test tone, gains and meter, and the level
// meters. They live as long as the signal flow, are prepared with it and are
// wired into a schedule by the graph forms through the pointer view.

#include "dsp/block.h"
#include "dsp/meterBlock.h"
#include "dsp/playerBlock.h"
#include "dsp/recorderBlock.h"
#include "dsp/routingBlocks.h"
#include "services/signalFlow/graphForms.h"

#include <array>

namespace signalFlow
{

struct OwnedSystemBlocks
{
    BlockTypeInstanceWrapper<MonoRecorderBlock> monoRecorder;
    BlockTypeInstanceWrapper<StereoRecorderBlock> stereoRecorder;
    BlockTypeInstanceWrapper<PlayerBlock> player;
    BlockTypeInstanceWrapper<MonoMeterBlock> captureMeter;
    BlockTypeInstanceWrapper<ToneGeneratorBlock> toneGenerator;
    BlockTypeInstanceWrapper<MonoGainBlock> instrumentGain;
    BlockTypeInstanceWrapper<MonoGainBlock> modelInGain;
    BlockTypeInstanceWrapper<MonoGainBlock> modelOutGain;
    BlockTypeInstanceWrapper<StereoGainBlock> monitorGain;
    std::array<BlockTypeInstanceWrapper<MonoMeterBlock>, numMeters> meters;

    // Every one of them; only while no schedule runs.
    void prepare(const dsp::BlockProcessInfo& info);
    // Pointers to each, for the graph forms.
    SystemBlocks view();
};

} // namespace signalFlow

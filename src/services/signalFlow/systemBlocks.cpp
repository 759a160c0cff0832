/*
 * Hands out raw pointers to blocks held by value, and prepares them by walking that same view, so
 * a block that view() leaves out is not prepared either. The pointers hold only while the owning
 * object stays where it is.
 */
#include "services/signalFlow/systemBlocks.h"

namespace signalFlow
{

void OwnedSystemBlocks::prepare(const dsp::BlockProcessInfo& info)
{
    for (BlockInstanceWrapper* block : view().all())
        block->prepare(info);
}

SystemBlocks OwnedSystemBlocks::view()
{
    SystemBlocks blocks;
    blocks.monoRecorder = &monoRecorder;
    blocks.stereoRecorder = &stereoRecorder;
    blocks.player = &player;
    blocks.captureMeter = &captureMeter;
    blocks.toneGenerator = &toneGenerator;
    blocks.instrumentGain = &instrumentGain;
    blocks.modelInGain = &modelInGain;
    blocks.modelOutGain = &modelOutGain;
    blocks.monitorGain = &monitorGain;
    for (std::size_t i = 0; i < numMeters; ++i)
        blocks.meters[i] = &meters[i];
    return blocks;
}

} // namespace signalFlow

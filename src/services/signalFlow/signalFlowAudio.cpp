// The host side of the signal flow: preparation for the host's rate, block
// size and channels, the audio callback around the schedule (with the
// resamplers when the host does not run at 48000 Hz), and the meter and tuner
// readings for the editor.

#include "services/signalFlow/signalFlow.h"

#include "core/logging.h"
#include "dsp/amp/namBlock.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace signalFlow
{

namespace
{

// process runs a longer host block in pieces of at most this many samples, so
// a host that announces a huge block cannot make prepare allocate without bound.
constexpr std::uint32_t largestPreparedHostBlock = 1u << 16;

// Audio failures: none, text being written, waiting to be logged, logged.
enum AudioFailureState : int
{
    noFailure = 0,
    failureWriting = 1,
    failureToLog = 2,
    failureLogged = 3,
};

// A new schedule may fail in its own way: its first failure is reported too.
void rearmFailureReport(std::atomic<int>& failure) noexcept
{
    int logged = failureLogged;
    failure.compare_exchange_strong(logged, noFailure, std::memory_order_acquire);
}

std::vector<std::string> takingPart(const std::vector<std::string>& names)
{
    const auto count = std::min(names.size(), static_cast<std::size_t>(maxHostChannels));
    return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count)};
}

ParamValue channelListParam(const std::vector<std::string>& names)
{
    return ParamValue{dsp::ValueList{dsp::makeChannelList(names)}};
}

void clearChannels(float* const* channels, std::size_t count, std::uint64_t numSamples) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        if (float* channel = channels[i])
            std::fill_n(channel, numSamples, 0.0f);
}

} // namespace

//==============================================================================
void SignalFlow::applyHostChannelLists()
{
    const auto listOf = [](const qdx::core::PersistentVector<std::string>& names)
    { return channelListParam(names.toVector()); };
    dsp::ParamMap inputParams;
    dsp::ParamMap outputParams;
    if (hostChannelsKnown)
    {
        inputParams = dsp::ParamMap{{"channelList", listOf(state.inputChannelNames)},
                                    {"defaultMono", ParamValue{defaultMono}}};
        outputParams = dsp::ParamMap{{"channelList", listOf(state.outputChannelNames)}};
    }
    if (auto* system = std::get_if<SystemBlockInstanceDescriptor>(&state.inputSlot.instance.descriptor))
        system->ctorParams = std::move(inputParams);
    if (auto* system = std::get_if<SystemBlockInstanceDescriptor>(&state.outputSlot.instance.descriptor))
        system->ctorParams = std::move(outputParams);
}

void SignalFlow::prepare(const std::vector<std::string>& inputNames,
                         const std::vector<std::string>& outputNames, float sampleRate,
                         std::uint32_t blockSize)
{
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0f || sampleRate > 10.0e6f)
        throw std::invalid_argument("Invalid host sample rate: " + std::to_string(sampleRate));

    HostConfiguration configuration = buildHostConfiguration(
        takingPart(inputNames), takingPart(outputNames), sampleRate, std::clamp(blockSize, 1u, largestPreparedHostBlock));
    const dsp::BlockProcessInfo info = configuration.blockInfo();
    installHostConfiguration(std::move(configuration));
    commitAndPrepareBlocks(info);
}

SignalFlow::HostConfiguration SignalFlow::buildHostConfiguration(std::vector<std::string> inputs,
                                                                 std::vector<std::string> outputs,
                                                                 float sampleRate, std::uint32_t hostBlock)
{
    // Everything the audio thread will use is built here, off its members, and
    // swapped in by installHostConfiguration in one short step.
    HostConfiguration c;
    c.sampleRate = sampleRate;
    c.hostBlock = hostBlock;
    c.blockInside = hostBlock;
    const auto hostRate = static_cast<std::int32_t>(std::lround(sampleRate));
    constexpr std::int32_t engineRate = 48000;
    c.resampling = hostRate != engineRate;
    if (c.resampling)
    {
        if (c.inputResampler.prepare(hostRate, engineRate, inputs.size(), hostBlock))
        {
            const auto l = c.inputResampler.getOutputFactor();
            const auto m = c.inputResampler.getInputFactor();
            c.blockInside = static_cast<std::uint32_t>((std::uint64_t{hostBlock} * l + m - 1) / m);
            if (!c.outputResampler.prepare(engineRate, hostRate, outputs.size(), c.blockInside))
            {
                LOG_WARNING("Failed to prepare output resampler: no conversion from 48000 Hz to "
                            << hostRate << " Hz; the blocks run at the host's rate");
                c.resampling = false;
            }
        }
        else
        {
            // Blocks told 48000 Hz at another rate would run at the wrong speed
            // (delay times, filter frequencies): they get the real rate instead.
            LOG_WARNING("Failed to prepare input resampler: no conversion from "
                        << hostRate << " Hz to 48000 Hz; the blocks run at the host's rate");
            c.resampling = false;
        }
        if (!c.resampling)
        {
            c.inputResampler = PolyphaseResampler();
            c.outputResampler = PolyphaseResampler();
            c.blockInside = hostBlock;
        }
    }
    c.blockRate = c.resampling || hostRate == engineRate ? 48000.0f : sampleRate;

    if (c.resampling)
    {
        c.inputBuffers.assign(inputs.size(), std::vector<float>(c.blockInside));
        c.outputBuffers.assign(outputs.size(), std::vector<float>(c.blockInside));
        for (std::size_t i = 0; i < inputs.size(); ++i)
            c.inputPointers[i] = c.inputBuffers[i].data();
        for (std::size_t i = 0; i < outputs.size(); ++i)
            c.outputPointers[i] = c.outputBuffers[i].data();
    }
    c.inputs = std::move(inputs);
    c.outputs = std::move(outputs);
    return c;
}

void SignalFlow::installHostConfiguration(HostConfiguration c)
{
    const dsp::BlockProcessInfo info = c.blockInfo();
    {
        // Schedules made for the old configuration may read more channels or
        // samples than the new one provides: they are dropped, and released
        // here on this thread once the locks are free.
        Schedule droppedActive;
        Schedule droppedPending;
        std::vector<std::shared_ptr<BlockInstanceWrapper>> droppedActiveBlocks;
        std::vector<std::shared_ptr<BlockInstanceWrapper>> droppedPendingBlocks;
        std::lock_guard commitGuard(commitLock);
        std::lock_guard processGuard(processLock);
        hostSampleRate = c.sampleRate;
        internalBlockSize = c.blockInside;
        internalSampleRate = c.blockRate;
        resampling = c.resampling;
        std::swap(inputResampler, c.inputResampler);
        std::swap(outputResampler, c.outputResampler);
        std::swap(inputBuffers, c.inputBuffers);
        std::swap(outputBuffers, c.outputBuffers);
        inputPointers = c.inputPointers;
        outputPointers = c.outputPointers;
        hostBlockSize = c.hostBlock;
        numHostInputs = c.inputs.size();
        numHostOutputs = c.outputs.size();
        inputChannelNames = c.inputs;
        outputChannelNames = c.outputs;
        preparing = true;
        {
            std::lock_guard swapGuard(swapLock);
            std::swap(droppedActive, activeSchedule);
            std::swap(droppedActiveBlocks, activeInstances);
            std::swap(droppedPending, pendingSchedule);
            std::swap(droppedPendingBlocks, pendingInstances);
            schedulePending = false;
        }

        // A recording across a device change would hold a gap, or samples at
        // two rates: a running check or acquisition fails, a running output
        // recording ends with what it has (both settled by periodicUpdate).
        if (systemBlocks.monoRecorder.get().recording.exchange(false))
            captureInterrupted = true;
        if (systemBlocks.stereoRecorder.get().recording.exchange(false))
            recordingInterrupted = true;

        // No schedule runs now, so the system blocks can be prepared safely.
        systemBlocks.prepare(info);
    }

    std::lock_guard stateGuard(stateLock);
    state.nativeRate = !c.resampling;
    state.inputChannelNames = qdx::core::PersistentVector<std::string>(c.inputs);
    state.outputChannelNames = qdx::core::PersistentVector<std::string>(c.outputs);
    hostChannelsKnown = true;
    // Fresh ids make the commit build new Input and Output blocks with the
    // new channel lists, even when the names did not change.
    state.inputSlot.instance.id = idGenerator.generate();
    state.outputSlot.instance.id = idGenerator.generate();
    applyHostChannelLists();
    updateChannelSelection();
    stateChanged = true;
}

void SignalFlow::commitAndPrepareBlocks(const dsp::BlockProcessInfo& info)
{
    // The forced commit does not prepare the blocks it creates; the blocks it
    // keeps were prepared for the old size. Until every block that a schedule
    // may name is prepared, nothing runs (preparing stays set).
    const auto finish = [&](bool committed)
    {
        Schedule unusable;
        std::vector<std::shared_ptr<BlockInstanceWrapper>> unusableBlocks;
        std::lock_guard commitGuard(commitLock);
        std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks;
        if (!committed)
        {
            // The commit failed: a later one will reuse these blocks without
            // preparing them, so they are prepared now.
            std::lock_guard stateGuard(stateLock);
            for (const auto& entry : instances)
                blocks.push_back(entry.second.block);
        }
        std::lock_guard processGuard(processLock);
        if (adoptPendingSchedule())
            rearmFailureReport(audioFailure);
        {
            // The audio thread adopts under swapLock alone; with commitLock held
            // nothing new can be pending, but activeInstances is read under it all the same.
            std::lock_guard swapGuard(swapLock);
            blocks.insert(blocks.end(), activeInstances.begin(), activeInstances.end());
        }
        try
        {
            for (const auto& block : blocks)
                block->prepare(info);
        }
        catch (...)
        {
            // Not every block is ready for the new size: run nothing.
            std::lock_guard swapGuard(swapLock);
            std::swap(unusable, activeSchedule);
            std::swap(unusableBlocks, activeInstances);
            preparing = false;
            throw;
        }
        preparing = false;
    };

    try
    {
        commitGraphChanges(true);
    }
    catch (...)
    {
        finish(false);
        throw;
    }
    finish(true);
}

//==============================================================================
void SignalFlow::process(const float* const* inputs, float* const* outputs, std::uint32_t numSamples) noexcept
{
    if (adoptPendingSchedule())
        rearmFailureReport(audioFailure);

    std::lock_guard processGuard(processLock);

    // Only the channels prepare was told about take part; the host's arrays
    // may have no more entries than that.
    std::array<const float*, maxHostChannels> hostIn{};
    std::array<float*, maxHostChannels> hostOut{};
    for (std::size_t i = 0; i < numHostInputs && inputs != nullptr; ++i)
        hostIn[i] = inputs[i];
    for (std::size_t i = 0; i < numHostOutputs && outputs != nullptr; ++i)
        hostOut[i] = outputs[i];

    // Nothing runs before a prepare has succeeded, even when a commit (a
    // state restored before preparing) has already left a schedule.
    if (preparing || activeSchedule.empty() || hostBlockSize == 0)
    {
        clearChannels(hostOut.data(), numHostOutputs, numSamples);
        return;
    }

    // Pieces of at most the prepared host block: the resamplers' histories
    // and the internal buffers hold no more.
    std::array<const float*, maxHostChannels> pieceIn{};
    std::array<float*, maxHostChannels> pieceOut{};
    for (std::uint32_t done = 0; done < numSamples;)
    {
        const std::uint32_t length = std::min(numSamples - done, hostBlockSize);
        for (std::size_t i = 0; i < numHostInputs; ++i)
            pieceIn[i] = hostIn[i] != nullptr ? hostIn[i] + done : nullptr;
        for (std::size_t i = 0; i < numHostOutputs; ++i)
            pieceOut[i] = hostOut[i] != nullptr ? hostOut[i] + done : nullptr;
        processPiece(pieceIn.data(), pieceOut.data(), length);
        done += length;
    }
}

void SignalFlow::processPiece(const float* const* inputs, float* const* outputs,
                              std::uint32_t numSamples) noexcept
{
    // Host outputs that the schedule does not feed are silent.
    const std::size_t fed = std::min(activeSchedule.getNumGraphOutputs(), numHostOutputs);

    if (!resampling)
    {
        if (runActiveSchedule(inputs, outputs, numSamples))
            clearChannels(outputs + fed, numHostOutputs - fed, numSamples);
        else
            clearChannels(outputs, numHostOutputs, numSamples);
        hostOutputGuard.process(outputs, numHostOutputs, numSamples);
        return;
    }

    // The internal sample count follows the exact ratio L / M over any run of
    // blocks; the remainder is carried from block to block.
    const std::uint64_t l = inputResampler.getOutputFactor();
    const std::uint64_t m = inputResampler.getInputFactor();
    const std::uint64_t total = std::uint64_t{numSamples} * l + inputResampler.getCarriedRemainder();
    const std::uint64_t inside = total / m;
    inputResampler.setCarriedRemainder(total % m);

    // A resampler without channels would only drift its window: skip it.
    if (numHostInputs > 0)
    {
        inputResampler.writeInputBuffer(inputs, numSamples);
        inputResampler.process(inputPointers.data(), inside);
    }

    const bool ran = runActiveSchedule(inputPointers.data(), outputPointers.data(), inside);
    clearChannels(outputPointers.data() + (ran ? fed : 0), numHostOutputs - (ran ? fed : 0), inside);

    if (numHostOutputs > 0)
    {
        outputResampler.writeInputBuffer(outputPointers.data(), inside);
        outputResampler.process(outputs, numSamples);
    }
    // The resampler's tail of the last good block is not let through either.
    if (!ran)
        clearChannels(outputs, numHostOutputs, numSamples);
    hostOutputGuard.process(outputs, numHostOutputs, numSamples);
}

bool SignalFlow::runActiveSchedule(const float* const* inputs, float* const* outputs,
                                   std::uint64_t numSamples) noexcept
{
    try
    {
        activeSchedule(inputs, outputs,
                       dsp::BlockProcessInfo{numSamples, internalSampleRate,
                                             offlineRendering.load(std::memory_order_relaxed)});
        return true;
    }
    catch (const std::exception& e)
    {
        noteAudioFailure(e.what());
    }
    catch (...)
    {
        noteAudioFailure("unknown exception");
    }
    return false;
}

void SignalFlow::noteAudioFailure(const char* what) noexcept
{
    // Only the first failure since the last report is kept; the audio thread
    // neither allocates nor logs.
    int expected = noFailure;
    if (!audioFailure.compare_exchange_strong(expected, failureWriting, std::memory_order_acquire))
        return;
    std::size_t n = 0;
    for (; what != nullptr && what[n] != '\0' && n + 1 < audioFailureText.size(); ++n)
        audioFailureText[n] = what[n];
    audioFailureText[n] = '\0';
    audioFailure.store(failureToLog, std::memory_order_release);
}

void SignalFlow::logAudioFailure()
{
    if (audioFailure.load(std::memory_order_acquire) != failureToLog)
        return;
    LOG_ERROR("Audio processing failed, output silenced: " << audioFailureText.data());
    // Logged once: the same schedule failing again stays quiet.
    audioFailure.store(failureLogged, std::memory_order_release);
}

//==============================================================================
void SignalFlow::reportNonFiniteOutput(std::uint32_t episodes)
{
    if (episodes > 0)
        LOG_WARNING("Silenced non-finite output samples: " << episodes
                                                           << (episodes == 1 ? " episode" : " episodes"));
}

MeterAndTunerValues SignalFlow::getMeterAndTunerValues()
{
    logAudioFailure();

    MeterAndTunerValues values;
    for (std::size_t k = 0; k < numMeters; ++k)
    {
        const MonoMeterBlock::Reading reading = systemBlocks.meters[k].get().takeReading();
        values.meters[k] = MeterState{reading.levelDb, reading.clip};
    }

    // The shared reference keeps the tuner alive should a commit replace it
    // while the estimate runs.
    std::shared_ptr<BlockInstanceWrapper> tuner;
    std::shared_ptr<BlockInstanceWrapper> output;
    {
        std::lock_guard stateGuard(stateLock);
        if (state.tunerEnabled)
            if (const auto entry = instances.find(state.tunerSlot.instance.id); entry != instances.end())
                tuner = entry->second.block;
        if (const auto entry = instances.find(state.outputSlot.instance.id); entry != instances.end())
            output = entry->second.block;
        // A NAM model that failed on the audio thread silenced its block; it is logged here.
        for (const auto& [id, entry] : instances)
            if (auto* nam = dynamic_cast<BlockTypeInstanceWrapper<NAMBlock>*>(entry.block.get()))
                nam->get().reportFailure();
    }
    // The Output block silences what the chain produces; the last guard what
    // reaches the host by other ways (the output resampler, the capture form).
    std::uint32_t episodes = hostOutputGuard.takeEpisodes();
    if (auto* wrapper = dynamic_cast<BlockTypeInstanceWrapper<OutputBlock>*>(output.get()))
        episodes += wrapper->get().takeNonFiniteEpisodes();
    reportNonFiniteOutput(episodes);

    if (auto* wrapper = dynamic_cast<BlockTypeInstanceWrapper<TunerBlock>*>(tuner.get()))
    {
        const TunerBlock::PitchReading reading = wrapper->get().estimatePitch();
        values.tuner.signalPresent = reading.signalPresent;
        values.tuner.updated = reading.updated;
        values.tuner.noteIndex = reading.noteIndex;
        values.tuner.centsOffset = reading.centsOffset;
    }
    return values;
}

} // namespace signalFlow

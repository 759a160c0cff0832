// The commit: from the working state to live blocks and, after a structural
// change, a new schedule for the audio thread.
//
// A commit works on a copy of the working state taken at its start, so the
// slow part (creating blocks, waiting for library content) runs without
// stateLock; only its results are written back under the lock. An edit made
// meanwhile (prepare commits on the host's thread) is not overwritten: it
// still differs from what this commit recorded, so the next commit takes it.

#include "services/signalFlow/signalFlow.h"

#include "core/logging.h"
#include "dsp/routingBlocks.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace signalFlow
{

namespace
{

ParamValue defaultValueOf(const dsp::ParamDescriptor& param)
{
    if (const auto* number = std::get_if<dsp::NumberSpec>(&param.spec))
        return number->defaultValue;
    if (const auto* list = std::get_if<dsp::ListSpec>(&param.spec))
        return list->defaultValue;
    return std::get<dsp::ToggleSpec>(param.spec).defaultValue;
}

// The instance with every parameter of the descriptor, missing ones at their
// defaults, or nothing when none was missing. Parameters the descriptor does
// not name are dropped with the completion.
std::optional<BlockInstance> fillDefaultParams(const BlockInstance& instance,
                                               const dsp::BlockDescriptor& descriptor)
{
    dsp::ParamMap::Storage params;
    bool added = false;
    for (const dsp::ParamDescriptor& param : descriptor.params)
    {
        if (const ParamValue* value = instance.params.find(param.id))
            params.insert_or_assign(param.id, *value);
        else
        {
            params.insert_or_assign(param.id, defaultValueOf(param));
            added = true;
        }
    }
    if (!added)
        return std::nullopt;
    BlockInstance completed = instance;
    completed.params = dsp::ParamMap(std::move(params));
    return completed;
}

// A capture parameter as the gain blocks take it: absent or not a number is 0 dB.
ParamValue captureGain(const dsp::ParamMap& params, const char* id)
{
    const ParamValue* value = params.find(id);
    if (value != nullptr && std::holds_alternative<double>(*value))
        return *value;
    return 0.0;
}

} // namespace

//==============================================================================
struct SignalFlow::CommitPass
{
    // Where an instance sits in the state, so that a completed instance can
    // be written back to the same place.
    enum class Place
    {
        input,
        tuner,
        output,
        captureAmp,
        captureCab,
        graph,
    };

    struct Replacement
    {
        Place place;
        UUID slotId; // graph slots only
        BlockInstance original;
        BlockInstance completed;
    };

    SignalFlowState working;  // the copy this commit builds from
    ContentDeadline deadline; // for every request to the content loader
    bool fillDefaults = false;
    bool prepareNewBlocks = false;
    bool structureChanged = false;
    dsp::BlockProcessInfo info;
    InstanceTable table;
    BlockDescriptorMap::Storage descriptors;
    std::vector<Replacement> replacements;

    static BlockInstance* find(SignalFlowState& target, Place place)
    {
        switch (place)
        {
        case Place::input:
            return &target.inputSlot.instance;
        case Place::tuner:
            return &target.tunerSlot.instance;
        case Place::output:
            return &target.outputSlot.instance;
        case Place::captureAmp:
            return &target.capture.ampSlot.instance;
        case Place::captureCab:
            return &target.capture.cabSlot.instance;
        case Place::graph:
            break;
        }
        return nullptr;
    }

    // Writes each completed instance where its original still stands; a
    // place edited since the commit began keeps the edit.
    void writeBack(SignalFlowState& target) const
    {
        for (const Replacement& r : replacements)
        {
            if (r.place != Place::graph)
            {
                BlockInstance* instance = find(target, r.place);
                if (*instance == r.original)
                    *instance = r.completed;
                continue;
            }
            const GraphSlot* slot = target.graph.slots.find(r.slotId);
            if (slot != nullptr && slot->instance == r.original)
                target.graph.slots = target.graph.slots.set(r.slotId, GraphSlot{slot->enabled, r.completed});
        }
    }
};

//==============================================================================
void SignalFlow::setContentWaitLimit(std::chrono::milliseconds limit)
{
    contentWaitLimitMs = limit.count();
}

void SignalFlow::setBlockCreator(BlockCreator creator)
{
    std::lock_guard lock(commitLock);
    blockCreator = std::move(creator);
}

ParamValue SignalFlow::resolveParamValue(const ParamValue& value, const ContentDeadline& deadline) const
{
    return signalFlow::resolveParamValue(contentLoader.get(), value, deadline);
}

ResolvedLibraryBlock
SignalFlow::resolveLibraryBlockDescriptor(const LibraryBlockInstanceDescriptor& descriptor,
                                          const ContentDeadline& deadline) const
{
    return signalFlow::resolveLibraryBlockDescriptor(contentLoader.get(), descriptor, deadline);
}

std::shared_ptr<BlockInstanceWrapper>
SignalFlow::createSystemBlock(const SystemBlockInstanceDescriptor& descriptor,
                              const ContentDeadline& deadline)
{
    dsp::ParamMap::Storage resolved;
    for (const auto& [id, value] : descriptor.ctorParams)
        resolved.emplace(id, resolveParamValue(value, deadline));
    const SystemBlockInstanceDescriptor ready{descriptor.type, dsp::ParamMap(std::move(resolved))};
    auto block = blockCreator ? blockCreator(ready) : createBlockInstance(ready);
    if (block == nullptr)
        throw std::runtime_error("Unknown block type: " + descriptor.type.toString());
    return block;
}

namespace
{
// The Input and Output blocks get their host channel lists, and the Input its
// mono default for this deliverable, from prepare. Before that their
// descriptors' defaults are not final: completing parameters from them would
// store "mono" on for good in a plug-in whose host restores its state before
// preparing. Their completion waits for the commit that prepare makes.
bool awaitsHostChannels(const BlockInstance& instance)
{
    const auto* system = std::get_if<SystemBlockInstanceDescriptor>(&instance.descriptor);
    return system != nullptr &&
           (system->type == blockTypeIds::input || system->type == blockTypeIds::output) &&
           system->ctorParams.find("channelList") == nullptr;
}
} // namespace

std::optional<BlockInstance> SignalFlow::instantiateBlock(CommitPass& pass, const BlockInstance& instance)
{
    const auto applyParam =
        [this, &pass](BlockInstanceWrapper& block, const std::string& id, const ParamValue& value)
    {
        const ParamValue resolved = resolveParamValue(value, pass.deadline);
        block.setParam(id, &resolved);
    };

    const auto live = instances.find(instance.id);
    if (live != instances.end() && live->second.block != nullptr &&
        live->second.instance.descriptor == instance.descriptor)
    {
        const InstanceEntry& entry = live->second;
        const dsp::BlockDescriptor* known = pass.working.blockDescriptors.find(instance.id);
        dsp::BlockDescriptor descriptor = known != nullptr ? *known : entry.block->getDescriptor();

        std::optional<BlockInstance> completed;
        if (!(instance.params == entry.instance.params))
        {
            if (pass.fillDefaults && !awaitsHostChannels(instance))
                completed = fillDefaultParams(instance, descriptor);
            for (const auto& [id, value] : (completed ? completed->params : instance.params))
            {
                const ParamValue* before = entry.instance.params.find(id);
                if (before == nullptr || !(*before == value))
                    applyParam(*entry.block, id, value);
            }
        }
        // Recorded as applied, completion included, so that the defaults
        // just filled in are not handed over again as changes next time.
        pass.table.emplace(instance.id, InstanceEntry{completed ? *completed : instance, entry.block});
        pass.descriptors.insert_or_assign(instance.id, std::move(descriptor));
        return completed;
    }

    // A new block changes the structure; marked first, so that a failure to
    // make it leaves the change pending.
    pass.structureChanged = true;
    std::shared_ptr<BlockInstanceWrapper> block;
    if (const auto* library = std::get_if<LibraryBlockInstanceDescriptor>(&instance.descriptor))
    {
        // The constructor parameters of library content are used as they
        // stand. Content that resolves but cannot be built (a block type this
        // program does not know, parameters its constructor refuses) fails
        // like unresolvable content, not the whole commit.
        const ResolvedLibraryBlock resolved = resolveLibraryBlockDescriptor(*library, pass.deadline);
        const SystemBlockInstanceDescriptor ready{resolved.blockType, resolved.params};
        try
        {
            block = blockCreator ? blockCreator(ready) : createBlockInstance(ready);
            if (block == nullptr)
                throw std::runtime_error("Unknown block type: " + resolved.blockType.toString());
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("Failed to resolve library block descriptor: " << e.what());
            block =
                createSystemBlock(SystemBlockInstanceDescriptor{substituteBlockType(), {}}, pass.deadline);
        }
    }
    else
    {
        block =
            createSystemBlock(std::get<SystemBlockInstanceDescriptor>(instance.descriptor), pass.deadline);
    }

    if (pass.prepareNewBlocks)
        block->prepare(pass.info);
    dsp::BlockDescriptor descriptor = block->getDescriptor();
    std::optional<BlockInstance> completed;
    if (pass.fillDefaults && !awaitsHostChannels(instance))
        completed = fillDefaultParams(instance, descriptor);
    for (const auto& [id, value] : (completed ? completed->params : instance.params))
        applyParam(*block, id, value);

    pass.table.emplace(instance.id, InstanceEntry{completed ? *completed : instance, std::move(block)});
    pass.descriptors.insert_or_assign(instance.id, std::move(descriptor));
    return completed;
}

void SignalFlow::commitGraphChanges(bool force)
{
    std::lock_guard commitGuard(commitLock);

    // The deadline starts after the lock: a commit waiting for another one
    // still gets its whole time for the content loader.
    CommitPass pass;
    pass.deadline = ContentDeadline(std::chrono::milliseconds(contentWaitLimitMs.load()));
    // Cleared before the copy: an edit that lands after this point marks the
    // structure again for the next commit.
    pass.fillDefaults = structureDirty.exchange(false);
    {
        std::lock_guard lock(stateLock);
        pass.working = state;
    }
    SignalFlowState& working = pass.working;
    pass.prepareNewBlocks = hostSampleRate > 0.0f && !force;
    pass.info = dsp::BlockProcessInfo{internalBlockSize, internalSampleRate};
    pass.structureChanged =
        force || pass.fillDefaults || !(working.graph.routing == committedState.graph.routing);

    try
    {
        using Place = CommitPass::Place;
        const auto instantiateAt = [&](Place place, const UUID& slotId, const BlockInstance& instance)
        {
            if (auto completed = instantiateBlock(pass, instance))
                pass.replacements.push_back({place, slotId, instance, std::move(*completed)});
        };

        if (working.capture.captureMode)
        {
            instantiateAt(Place::captureCab, {}, working.capture.cabSlot.instance);
            instantiateAt(Place::captureAmp, {}, working.capture.ampSlot.instance);

            // Entering capture mode hands all four over as well: the gain
            // blocks start at 0 dB while the monitor level starts at -12.
            const dsp::ParamMap& params = working.capture.params;
            if (!committedState.capture.captureMode || !(params == committedState.capture.params))
            {
                const auto setGain = [&params](std::atomic<float>& gain, const char* id)
                {
                    const ParamValue value = captureGain(params, id);
                    applyGainParam(gain, "gain", &value);
                };
                setGain(systemBlocks.instrumentGain.get().gain, "instrumentInGain");
                setGain(systemBlocks.monitorGain.get().gain, "monitorOutLevel");
                setGain(systemBlocks.modelInGain.get().gain, "modelInTrim");
                setGain(systemBlocks.modelOutGain.get().gain, "modelOutTrim");
            }
        }
        else
        {
            instantiateAt(Place::input, {}, working.inputSlot.instance);
            instantiateAt(Place::tuner, {}, working.tunerSlot.instance);
            for (const auto& [slotId, slot] : working.graph.slots)
            {
                const GraphSlot* committed = committedState.graph.slots.find(slotId);
                if (committed != nullptr && committed->enabled != slot.enabled)
                    pass.structureChanged = true;
                instantiateAt(Place::graph, slotId, slot.instance);
            }
            instantiateAt(Place::output, {}, working.outputSlot.instance);
        }
        pass.writeBack(working);

        // The schedule is built before anything is swapped in: a graph that
        // cannot be scheduled leaves the committed state and the live blocks
        // as they were.
        std::optional<Schedule> schedule;
        if (pass.structureChanged)
        {
            working.blockDescriptors = BlockDescriptorMap(std::move(pass.descriptors));
            schedule.emplace(buildSchedule(working, pass.table, pass.info));
        }

        // The old table goes after the lock: blocks that nothing holds any
        // more die here, on the committing thread, without holding up readers.
        InstanceTable previous;
        {
            std::lock_guard lock(stateLock);
            pass.writeBack(state);
            if (pass.structureChanged)
                state.blockDescriptors = working.blockDescriptors;
            committedState = working;
            previous = std::exchange(instances, std::move(pass.table));
        }
        previous.clear();

        if (schedule)
        {
            std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks;
            blocks.reserve(instances.size());
            for (const auto& [instanceId, entry] : instances)
                blocks.push_back(entry.block);
            handOverSchedule(std::move(*schedule), std::move(blocks));
        }
    }
    catch (...)
    {
        // Whatever the failure, the structure this commit was to build is
        // not running: leave it pending so the next commit tries again.
        if (pass.structureChanged)
            structureDirty = true;
        throw;
    }
}

} // namespace signalFlow

/*
 * Keeps the editable state of one signal chain and passes finished schedules from the committing
 * thread to the audio thread. An edit takes stateLock, has a function of the namespace compute a
 * new graph or state from the current one, stores the result and sets structureDirty when the
 * chain has to be rebuilt. A commit then works from that state; its schedule and blocks go through
 * handOverSchedule into the pending members, from where adoptPendingSchedule swaps them in.
 * replaceAndCommit joins replacement and commit and puts the old content back when the commit
 * throws.
 */
#include "services/signalFlow/signalFlow.h"

#include "dsp/blockTypes.h"

#include "services/signalFlow/signalFlowGraph.h"

#include "core/logging.h"

#include <map>
#include <utility>

namespace signalFlow
{

namespace
{

// The four capture parameters: dB numbers.
dsp::ParamDescriptor captureParam(const char* id, const char* label, double min, double max,
                                  double defaultValue)
{
    return dsp::ParamDescriptor{id, label, dsp::NumberSpec{min, max, defaultValue, 2, dsp::unitDb}};
}

// The descriptor starts without constructor parameters; applyHostChannelLists supplies those of
// Input and Output once the host's channels matter.
BlockInstance systemInstance(const UUID& instanceId, const UUID& type, dsp::ParamMap params = {})
{
    return BlockInstance{instanceId, SystemBlockInstanceDescriptor{type, {}}, std::move(params)};
}

struct DefaultParam
{
    const char* id;
    double value;
};

struct DefaultSlot
{
    const char* slotId;
    bool enabled;
    const char* itemRevisionId;
    std::array<DefaultParam, 3> params;
    // How many entries of params count, from the front. The others hold a null id, so resetGraph
    // must stop before them.
    std::size_t numParams;
};

// The chain a new preset starts with, in routing order.
constexpr DefaultSlot defaultChain[] = {
    {"8c4d5685-9414-489a-9539-4ed9b89f0796", true, "018a6fac-8132-7cc9-bfad-be12c1791dd8", {}, 0},
    {"30754aac-638f-489b-85b5-e3aa3d53bcd8",
     false,
     "018b053a-5e54-7f9d-94e3-d395a0293d0f",
     {{{"gain", 8.0}, {"lowCut", 200.0}, {"highCut", 7000.0}}},
     3},
    {"f9683f8b-0455-4d36-8bf0-93841afdf84e", true, "018b0529-e3b0-7f7d-90d7-a6b1d6f1d993", {}, 0},
    {"e9c94235-06f0-41b5-9855-89489f4a16b7", true, "018ae100-ac58-7d41-8bec-f387aa8dcc3e", {}, 0},
    {"069d6350-4136-4159-b44f-59299da12554", false, "018ae0ff-5389-7e4b-a67b-a01fae4452e8", {}, 0},
    {"4d80feea-71dc-4b63-9b08-1519e6f119fa", false, "018a6fab-9a88-7d00-8ee2-823d36e04da0", {}, 0},
};

} // namespace

namespace fixedIds
{
// The text is parsed on the first call and kept in a function-local static, so the id does not
// depend on the initialization order of other globals and the returned reference stays valid.
#define GRAVELUME_FIXED_ID(name, text)                                                                       \
    const UUID& name()                                                                                       \
    {                                                                                                        \
        static const UUID id = qdx::core::parseUUID(text);                                                   \
        return id;                                                                                           \
    }
GRAVELUME_FIXED_ID(inputSlot, "87669b57-aa93-4cb3-aa45-cd41dc64c85d")
GRAVELUME_FIXED_ID(inputInstance, "43913d36-c8d5-4078-ac72-b13b6e1bda55")
GRAVELUME_FIXED_ID(outputSlot, "49a2663c-09e1-4091-8e61-b63a4f43a028")
GRAVELUME_FIXED_ID(outputInstance, "266b8c24-4ccf-46f7-a30a-4dca871341d1")
GRAVELUME_FIXED_ID(tunerSlot, "fb19341c-5485-476b-ae4e-8edc11beb153")
GRAVELUME_FIXED_ID(tunerInstance, "1fab168d-0b74-4b26-a48d-6a127e32accc")
GRAVELUME_FIXED_ID(captureAmpSlot, "d48cbf4a-1278-428b-99ca-0e69c4003f8c")
GRAVELUME_FIXED_ID(captureAmpInstance, "df135e29-5a95-49db-bf7b-dee6d24b0a06")
GRAVELUME_FIXED_ID(captureCabSlot, "0694d057-22a2-4476-bc30-a422edb4d0a9")
GRAVELUME_FIXED_ID(captureCabInstance, "9a4f886a-783a-44e7-ac60-93cf5ded3211")
#undef GRAVELUME_FIXED_ID
} // namespace fixedIds

//==============================================================================
SignalFlow::SignalFlow(std::shared_ptr<ContentLoader> loader, bool mono)
    : contentLoader(std::move(loader)), defaultMono(mono)
{
    SignalFlowState initial;
    initial.inputSlot =
        Slot{fixedIds::inputSlot(), systemInstance(fixedIds::inputInstance(), blockTypeIds::input)};
    initial.outputSlot =
        Slot{fixedIds::outputSlot(), systemInstance(fixedIds::outputInstance(), blockTypeIds::output)};
    initial.tunerSlot =
        Slot{fixedIds::tunerSlot(), systemInstance(fixedIds::tunerInstance(), blockTypeIds::tuner)};

    CaptureState& capture = initial.capture;
    capture.paramDescriptors = qdx::core::PersistentVector<dsp::ParamDescriptor>{
        captureParam("instrumentInGain", "Gain", -24.0, 24.0, 0.0),
        captureParam("monitorOutLevel", "Level", -60.0, 0.0, -12.0),
        captureParam("modelInTrim", "Input", -9.0, 9.0, 0.0),
        captureParam("modelOutTrim", "Output", -9.0, 9.0, 0.0),
    };
    // Two values are stored from the start: a cabinet reference that names nothing yet, and a
    // level equal to its descriptor's default of -12 dB. The other three descriptors have no entry
    // here.
    capture.params = dsp::ParamMap{
        {"cabSelect", ParamValue{dsp::ItemRevisionReference{}}},
        {"monitorOutLevel", ParamValue{-12.0}},
    };
    capture.ampSlot =
        Slot{fixedIds::captureAmpSlot(),
             systemInstance(fixedIds::captureAmpInstance(), blockTypeIds::amp,
                            dsp::ParamMap{{"spkrComp", ParamValue{0.0}}, {"acRipple", ParamValue{0.0}}})};
    capture.cabSlot = Slot{fixedIds::captureCabSlot(),
                           systemInstance(fixedIds::captureCabInstance(), blockTypeIds::cab)};

    state = std::move(initial);
    resetGraph(false);
}

SignalFlow::~SignalFlow()
{
    // Nobody may be left waiting for an operation of a signal flow that is gone.
    try
    {
        // An exception leaving a destructor would end the program, so a failure here is logged
        // instead of passed on.
        endCaptureOperations();
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("Ending capture operations failed: " << e.what());
    }
}

//==============================================================================
void SignalFlow::replaceGraph(Graph graph)
{
    // Edits that change nothing hand back the same storage.
    if (identical(graph, state.graph))
        return;
    // The caller already holds stateLock. Taking it here again would deadlock, as std::mutex is
    // not recursive.
    state.graph = std::move(graph);
    structureDirty = true;
}

void SignalFlow::setBlockParam(const UUID& instanceId, const std::string& paramId, ParamValue value)
{
    std::lock_guard lock(stateLock);
    // The qualifier picks the namespace's function; the bare name would find this member. It
    // returns a complete new state, so when it throws, the assignment below is not reached and the
    // old state stays.
    SetParamResult result = signalFlow::setBlockParam(state, instanceId, paramId, std::move(value));
    state = std::move(result.state);
    // A graph slot's new value reaches its live block at the commit without a
    // new schedule; a channel selection changes the graph itself.
    if (changesChannelSelection(result.target, paramId))
    {
        updateChannelSelection(paramId);
        // Set even if updateChannelSelection had nothing to adjust, because the edited parameter
        // itself already changes what the schedule must contain.
        structureDirty = true;
    }
}

void SignalFlow::setBlockEnabled(const UUID& slotId, bool enabled)
{
    std::lock_guard lock(stateLock);
    // The new graph is computed from the current one, so the lock has to cover both the read and
    // the replacement. The edits below follow the same pattern.
    replaceGraph(signalFlow::setBlockEnabled(state.graph, slotId, enabled));
}

void SignalFlow::insertBlock(const UUID& slotId, BlockInstance instance, const Cursor& cursor)
{
    std::lock_guard lock(stateLock);
    replaceGraph(signalFlow::insertBlock(state.graph, slotId, std::move(instance), cursor, idGenerator));
}

void SignalFlow::replaceSlotInstance(const UUID& slotId, BlockInstance instance)
{
    std::lock_guard lock(stateLock);
    replaceGraph(signalFlow::replaceSlotInstance(state.graph, slotId, std::move(instance)));
}

void SignalFlow::moveBlockBefore(const UUID& slotId, const Cursor& target)
{
    std::lock_guard lock(stateLock);
    replaceGraph(signalFlow::moveBlockBefore(state.graph, slotId, target, idGenerator));
}

void SignalFlow::swapBlocks(const UUID& a, const UUID& b)
{
    std::lock_guard lock(stateLock);
    replaceGraph(signalFlow::swapBlocks(state.graph, a, b));
}

void SignalFlow::restoreState(const PersistedState& saved)
{
    std::lock_guard lock(stateLock);
    // The current state goes in as well, so that parts the saved one lacks keep their present
    // value.
    state = signalFlow::restoreState(state, saved);
    if (!saved.chains.empty())
    {
        // The saved lists name the channels of whatever host saved the state;
        // the blocks must offer the channels this host has.
        applyHostChannelLists();
        // No parameter was just edited, so in mono the right side follows the left: a saved pair
        // "0" and "1" becomes "0" and "0".
        updateChannelSelection();
    }
    structureDirty = true;
}

PersistedState SignalFlow::captureState()
{
    std::lock_guard lock(stateLock);
    return signalFlow::captureState(state);
}

void SignalFlow::replaceAndCommit(std::variant<Graph, PersistedState> replacement)
{
    // Whatever the replacement takes out, of the same kind.
    std::variant<Graph, PersistedState> replaced;
    bool wasDirty = false;
    if (auto* graph = std::get_if<Graph>(&replacement))
    {
        // Ends with this branch. The commit below takes commitLock, which the lock order puts
        // before stateLock, so stateLock must be free by then.
        std::lock_guard lock(stateLock);
        replaced = std::exchange(state.graph, std::move(*graph));
        // This exchange bypasses replaceGraph, so the flag is set by hand; without it the unforced
        // commit would see no structural change. The old value is kept for the rollback.
        wasDirty = structureDirty.exchange(true);
    }
    else
    {
        // State and flag are both read before restoreState, which overwrites the one and sets the
        // other. No lock is held here, since captureState and restoreState each take stateLock
        // themselves.
        replaced = captureState();
        wasDirty = structureDirty.load();
        restoreState(std::get<PersistedState>(replacement));
    }
    try
    {
        commitGraphChanges(false);
    }
    catch (...)
    {
        // The alternative held in replaced tells which kind of replacement has to be undone.
        if (auto* graph = std::get_if<Graph>(&replaced))
        {
            std::lock_guard lock(stateLock);
            state.graph = std::move(*graph);
        }
        else
        {
            restoreState(std::get<PersistedState>(replaced));
        }
        // Must come after the rollback, because restoreState sets the flag again. If it was false
        // before the call, it ends false here, although the replacement and the failed commit left
        // it true.
        structureDirty = wasDirty;
        throw;
    }
}

void SignalFlow::resetGraph(bool withDefaultChain)
{
    Graph graph;
    if (withDefaultChain)
    {
        // The chain is built in local containers without the lock; stateLock is taken just for the
        // final assignment.
        std::map<UUID, GraphSlot> slots;
        std::vector<SlotOrParallel> routing;
        for (const DefaultSlot& entry : defaultChain)
        {
            const UUID slotId = qdx::core::parseUUID(entry.slotId);
            dsp::ParamMap::Storage params;
            // The chain's second entry has numParams 3 and gets gain 8, lowCut 200 and highCut
            // 7000; entries with 0 get an empty map.
            for (std::size_t i = 0; i < entry.numParams; ++i)
                params.emplace(entry.params[i].id, ParamValue{entry.params[i].value});
            // Slot ids are the same in each default chain, but the instance id is generated anew
            // on every reset, so a commit does not take these instances for earlier ones.
            BlockInstance instance{idGenerator.generate(),
                                   LibraryBlockInstanceDescriptor{qdx::core::parseUUID(entry.itemRevisionId)},
                                   dsp::ParamMap(std::move(params))};
            slots.emplace(slotId, GraphSlot{entry.enabled, std::move(instance)});
            // The map sorts its slots by id, so this list alone carries the order of the chain.
            routing.emplace_back(slotId);
        }
        graph = Graph{SlotMap(std::move(slots)), Routing(std::move(routing))};
    }
    std::lock_guard lock(stateLock);
    state.graph = std::move(graph);
}

void SignalFlow::updateChannelSelection(const std::optional<std::string>& changedParamId)
{
    // set returns a changed map rather than editing in place, so its result has to be stored back
    // into the instance.
    const auto setParam = [this](Slot& slot, const char* id, const std::string& value)
    {
        slot.instance.params = slot.instance.params.set(id, ParamValue{value});
        structureDirty = true;
    };

    const BlockInstance& input = state.inputSlot.instance;
    const BlockInstance& output = state.outputSlot.instance;
    const bool mono = getBoolParam(input, state.blockDescriptors, "mono");
    // These are copies that setParam does not touch. They are updated together with the parameter
    // below, so that the mono check compares the values just filled in.
    std::string inLeft = getStringParam(input, state.blockDescriptors, "leftChannel");
    std::string inRight = getStringParam(input, state.blockDescriptors, "rightChannel");
    const std::string outLeft = getStringParam(output, state.blockDescriptors, "leftChannel");
    const std::string outRight = getStringParam(output, state.blockDescriptors, "rightChannel");
    const std::size_t numInputs = state.inputChannelNames.size();
    const std::size_t numOutputs = state.outputChannelNames.size();

    // An empty selection counts as not chosen and gets a default, if the host has that channel:
    // index "0" for left, "1" for right. An existing choice is left alone.
    if (inLeft.empty() && numInputs >= 1)
    {
        inLeft = "0";
        setParam(state.inputSlot, "leftChannel", inLeft);
    }
    if (inRight.empty() && numInputs >= 2)
    {
        inRight = "1";
        setParam(state.inputSlot, "rightChannel", inRight);
    }
    // Mono keeps both sides on one channel, following the side changed last.
    if (mono && inLeft != inRight)
    {
        // An empty changedParamId compares unequal, so the left side wins unless the right one was
        // just edited. Switching to mono with "0" and "1" gives "0" twice; choosing "1" on the
        // right then moves both to "1". With a single host input, an unset right side takes the
        // left's value here.
        if (changedParamId == "rightChannel")
            setParam(state.inputSlot, "leftChannel", inRight);
        else
            setParam(state.inputSlot, "rightChannel", inLeft);
    }

    // The output gets the same defaults but has no mono rule, so its two sides may differ.
    if (outLeft.empty() && numOutputs >= 1)
        setParam(state.outputSlot, "leftChannel", "0");
    if (outRight.empty() && numOutputs >= 2)
        setParam(state.outputSlot, "rightChannel", "1");
}

//==============================================================================
SystemBlocks SignalFlow::getSystemBlocks() const
{
    return systemBlocks.view();
}

Schedule SignalFlow::buildSchedule(const SignalFlowState& from, const InstanceTable& table,
                                   const dsp::BlockProcessInfo& info) const
{
    return makeSchedule(from, table, getSystemBlocks(), info);
}

void SignalFlow::handOverSchedule(Schedule schedule,
                                  std::vector<std::shared_ptr<BlockInstanceWrapper>> blocks)
{
    {
        // The inner scope frees swapLock before the parameters are destroyed, so the audio thread
        // does not wait on it while old blocks are released.
        std::lock_guard lock(swapLock);
        std::swap(pendingSchedule, schedule);
        // Schedule and blocks must change hands under the same lock: the steps hold plain block
        // pointers, and this list is what keeps those blocks alive.
        std::swap(pendingInstances, blocks);
        schedulePending = true;
    }
    // `schedule` and `blocks` now hold the set that was pending before (after
    // an adoption, the one the audio thread gave up); they go here, on the
    // committing thread.
}

bool SignalFlow::adoptPendingSchedule()
{
    std::lock_guard lock(swapLock);
    if (!schedulePending)
        return false;
    // After the swaps the pending members hold the set just given up. With the flag still true,
    // the next call would swap that old set back in.
    schedulePending = false;
    std::swap(activeSchedule, pendingSchedule);
    std::swap(activeInstances, pendingInstances);
    return true;
}

} // namespace signalFlow

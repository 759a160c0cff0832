#include "editor/undoHistory.h"

#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"

#include <charconv>
#include <mutex>
#include <string>
#include <utility>

namespace
{
// A snapshot's Input or Output was taken under the host of that moment: the
// host may have been prepared since with other channels, which gave the
// block fresh lists to offer. The restored block keeps its id and its
// settings but offers the host's current channels, and a selection of a
// channel the host no longer has is emptied so that the signal flow picks
// one that exists.
void fitToHost(signalFlow::Slot& restored, const signalFlow::Slot& current, std::size_t hostChannels)
{
    auto* restoredSystem = std::get_if<signalFlow::SystemBlockInstanceDescriptor>(&restored.instance.descriptor);
    const auto* currentSystem = std::get_if<signalFlow::SystemBlockInstanceDescriptor>(&current.instance.descriptor);
    if (restoredSystem != nullptr && currentSystem != nullptr)
        restoredSystem->ctorParams = currentSystem->ctorParams;

    for (const char* id : {"leftChannel", "rightChannel"})
    {
        const auto* value = restored.instance.params.find(id);
        const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
        if (text == nullptr || text->empty())
            continue;
        std::size_t channel = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), channel);
        if (error != std::errc{} || channel >= hostChannels)
            restored.instance.params = restored.instance.params.set(id, ParamValue{std::string()});
    }
}
} // namespace

UndoHistory::UndoHistory(signalFlow::SignalFlow& signalFlow, PresetLoadSave& presetLoadSave)
    : flow(signalFlow), presets(presetLoadSave)
{
}

signalFlow::Chain UndoHistory::capture() const
{
    std::lock_guard lock(flow.stateLock);
    return {flow.state.graph, flow.state.inputSlot, flow.state.outputSlot};
}

void UndoHistory::restore(const signalFlow::Chain& chain)
{
    {
        // One step under the lock: the host's state save, which reads the
        // model under it on its own thread, sees the chain before or after.
        std::lock_guard lock(flow.stateLock);
        signalFlow::Slot input = chain.input;
        signalFlow::Slot output = chain.output;
        fitToHost(input, flow.state.inputSlot, flow.state.inputChannelNames.size());
        fitToHost(output, flow.state.outputSlot, flow.state.outputChannelNames.size());
        flow.state.graph = chain.graph;
        flow.state.inputSlot = std::move(input);
        flow.state.outputSlot = std::move(output);
        flow.updateChannelSelection();
        flow.structureDirty = true;
    }
    flow.commitGraphChanges(false);
}

void UndoHistory::push(bool insideGesture)
{
    ++generation;
    if (!insideGesture)
    {
        redoStack.clear();
        undoStack.push_back(capture());
        while (undoStack.size() > maxUndoSteps)
            undoStack.pop_front();
    }
    presets.setModified(true);
}

void UndoHistory::undo()
{
    if (undoStack.empty())
        return;
    ++generation;
    redoStack.push_front(capture());
    signalFlow::Chain previous = std::move(undoStack.back());
    undoStack.pop_back();
    restore(previous);
}

void UndoHistory::redo()
{
    if (redoStack.empty())
        return;
    ++generation;
    // No trimming: the entries only move between the stacks.
    undoStack.push_back(capture());
    signalFlow::Chain next = std::move(redoStack.front());
    redoStack.pop_front();
    restore(next);
}

void UndoHistory::clear()
{
    ++generation;
    undoStack.clear();
    redoStack.clear();
}

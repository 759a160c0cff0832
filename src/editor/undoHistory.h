#pragma once

// The undo and redo history of one editor's chain. An entry is the editable
// part of the signal flow (Input, Output, slot map and routing) as it was
// just before an undoable edit; the tuner, the flags, the capture settings
// and the host's channel lists are not part of it and are never brought
// back. The slot map and the routing are persistent, so an entry shares its
// storage with the model and costs little.
//
// The history belongs to the editor: it starts empty with each editor and is
// lost when the editor closes. Message thread only.

#include "services/signalFlow/signalFlowState.h"

#include <cstddef>
#include <cstdint>
#include <deque>

class PresetLoadSave;
namespace signalFlow
{
class SignalFlow;
}

class UndoHistory
{
public:
    // The most snapshots that recording keeps; the oldest go first.
    static constexpr std::size_t maxUndoSteps = 10;

    UndoHistory(signalFlow::SignalFlow& signalFlow, PresetLoadSave& presets);

    // The chain as the model holds it now, copied under the state lock.
    signalFlow::Chain capture() const;
    // Writes the chain back under the state lock, with the Input and Output
    // made to fit the host's current channels, marks the structure changed
    // and commits (which throws what a failing commit throws).
    void restore(const signalFlow::Chain& chain);

    // Before an undoable edit: outside a gesture, records the chain (dropping
    // the oldest beyond maxUndoSteps) and forgets what could be redone. The
    // loaded preset is marked modified in every case, also inside a gesture.
    void push(bool insideGesture);
    // Step back or forth; nothing at all when there is nowhere to go. Neither
    // touches the preset's modified flag.
    void undo();
    void redo();
    // Forgets both directions (a new or loaded preset).
    void clear();

    bool canUndo() const { return !undoStack.empty(); }
    bool canRedo() const { return !redoStack.empty(); }
    std::size_t undoSize() const { return undoStack.size(); }
    std::size_t redoSize() const { return redoStack.size(); }

    // Advanced by every push, undo, redo and clear: a save that read it
    // before serialising the chain can tell, when it ends, whether the chain
    // has changed since (an edit, or another preset loaded or started).
    std::uint64_t editGeneration() const { return generation; }

private:
    signalFlow::SignalFlow& flow;
    PresetLoadSave& presets;
    std::deque<signalFlow::Chain> undoStack; // newest at the back
    std::deque<signalFlow::Chain> redoStack; // newest at the front
    std::uint64_t generation = 0;
};

#pragma once

// The edits of the instance's chain: parameter changes and the knob gestures
// that bracket them, bypass, moving, swapping, deleting and adding blocks,
// the tuner switch, a new empty preset, and stepping back and forth through
// the undo history. Each runs on the message thread and ends with a commit
// that rebuilds what changed. An undoable edit first records the chain in
// the editor's undo history (outside a gesture) and marks the loaded preset
// modified; what an edit throws leaves that snapshot and that flag in place.

#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "services/backend/libraryRecords.h"
#include "services/signalFlow/signalFlowState.h"

#include <optional>
#include <utility>

namespace qdx::core
{
class UUIDv7Generator;
}

namespace actions
{

// The block that plays a library item: a new instance id, the revision as
// its descriptor and the revision's default parameter values. Nothing for
// the items that are not blocks (root, folders, presets). Any thread.
std::optional<signalFlow::BlockInstance> makeBlockForLibraryItem(qdx::core::UUIDv7Generator& identifiers,
                                                                 const LibraryItemRevision& revision,
                                                                 const LibraryItem& item);

// A library revision with its item, read through the library (fetched when
// it is not stored yet) and the local database: what a load needs to know
// what it is loading.
future::detail::Future<std::pair<LibraryItemRevision, LibraryItem>> revisionWithItem(GlobalServices& services,
                                                                                      const qdx::core::UUID& revision);

#define GRAVELUME_CHAIN_EDIT(Kind)                                                                           \
    template <> struct Branch<appActions::Kind>                                                              \
    {                                                                                                        \
        static void run(ActionContext& context, const appActions::Kind& record);                           \
    };
GRAVELUME_CHAIN_EDIT(BeginParamChanges)
GRAVELUME_CHAIN_EDIT(EndParamChanges)
GRAVELUME_CHAIN_EDIT(ChangeSignalFlowBlockParam)
GRAVELUME_CHAIN_EDIT(ChangeSignalFlowBlockEnabled)
GRAVELUME_CHAIN_EDIT(MoveSignalFlowBlockBefore)
GRAVELUME_CHAIN_EDIT(SwapSignalFlowBlocks)
GRAVELUME_CHAIN_EDIT(DeleteSignalFlowBlock)
GRAVELUME_CHAIN_EDIT(SetTunerEnabled)
GRAVELUME_CHAIN_EDIT(NewPreset)
GRAVELUME_CHAIN_EDIT(Undo)
GRAVELUME_CHAIN_EDIT(Redo)
#undef GRAVELUME_CHAIN_EDIT

// Counts the load, fetches the revision (downloading it when it is not
// stored) and its item on the services' threads, and inserts the block at
// the cursor back on the message thread. A revision of an item that is no
// block changes nothing; the chain's failures are the dispatcher's report.
template <> struct Branch<appActions::AddSignalFlowBlock>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::AddSignalFlowBlock& record);
};

} // namespace actions

/*
 * Applies chain edits to the instance's signal flow, and supplies the two lookups that turn a
 * library revision into a block. An undoable edit runs in a fixed order: push the current chain to
 * the undo history, change the flow, then commit. Pushing after the change would record the edited
 * chain instead of the one to return to. Code that writes the flow's state directly holds its lock
 * and raises structureDirty itself. Adding a block is the one asynchronous edit: it looks the item
 * up first and does its push, insertion and commit in a posted task.
 */
#include "actions/chainEditActions.h"

#include "core/uuid.h"
#include "editor/undoHistory.h"
#include "services/account/analytics.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/signalFlow/signalFlowGraph.h"
#include "services/store/localDatabase.h"
#include "ui/mainWindow/mainWindow.h"

#include <mutex>
#include <utility>

namespace actions
{
namespace
{
// Records the chain before an undoable edit (not inside a gesture).
void recordUndo(ActionContext& context)
{
    // The flag is read at the moment of the push. In a knob drag, BeginParamChanges pushes with
    // false and then three value changes push with true, so the drag leaves one undo step.
    context.undoHistory().push(context.mainWindow().paramGesture);
}

} // namespace

future::detail::Future<std::pair<LibraryItemRevision, LibraryItem>> revisionWithItem(GlobalServices& services,
                                                                                      const qdx::core::UUID& revision)
{
    // Held by the continuation, which may run after this call has returned and must not rely on
    // the services reference.
    std::shared_ptr<LocalDatabase> database = services.localDatabase;
    return services.library->getItemRevision(revision).then(
        [database](LibraryItemRevision found)
        {
            // The item's id is known only from the revision, so the two reads cannot run side by
            // side. The revision is copied into the inner closure to outlast this one.
            return database->getLibraryItem(found.item)
                .then([found](LibraryItem item) { return std::make_pair(found, std::move(item)); });
        });
}

std::optional<signalFlow::BlockInstance> makeBlockForLibraryItem(qdx::core::UUIDv7Generator& identifiers,
                                                                 const LibraryItemRevision& revision,
                                                                 const LibraryItem& item)
{
    switch (item.type)
    {
    case LibraryItem::Type::Capture:
    case LibraryItem::Type::CabIR:
    case LibraryItem::Type::ReverbIR:
    case LibraryItem::Type::AmpModel:
    case LibraryItem::Type::FXBlock:
    case LibraryItem::Type::NAMModel:
        break;
    case LibraryItem::Type::Root:
    case LibraryItem::Type::Folder:
    case LibraryItem::Type::Preset:
    // A type not listed above makes no block, so a newly added kind stays unloadable as one until
    // it gets a case.
    default:
        return std::nullopt;
    }
    // Stays empty when the revision has no metadata or no default values; the block is made all
    // the same.
    dsp::ParamMap::Storage params;
    if (revision.metadata.has_value() && revision.metadata->defaultParams.has_value())
        for (const auto& [id, value] : *revision.metadata->defaultParams)
            params.emplace(id, ParamValue{value});
    // The fresh id keeps two blocks of the same revision apart, so a parameter change reaches only
    // the one it names.
    return signalFlow::BlockInstance{identifiers.generate(), signalFlow::LibraryBlockInstanceDescriptor{revision.id},
                                     dsp::ParamMap(std::move(params))};
}

void Branch<appActions::BeginParamChanges>::run(ActionContext& context, const appActions::BeginParamChanges&)
{
    // A gesture that opens inside another records nothing more.
    recordUndo(context);
    // Set after the push: raised earlier, it would suppress the gesture's only snapshot.
    context.mainWindow().paramGesture = true;
}

void Branch<appActions::EndParamChanges>::run(ActionContext& context, const appActions::EndParamChanges&)
{
    // A flag, not a count: after two begins, the first end already closes the gesture.
    context.mainWindow().paramGesture = false;
}

void Branch<appActions::ChangeSignalFlowBlockParam>::run(ActionContext& context,
                                                         const appActions::ChangeSignalFlowBlockParam& record)
{
    recordUndo(context);
    // The record names the block instance, not its slot.
    context.flow().setBlockParam(record.blockId, record.paramId, record.value);
    context.commitFlow();
}

void Branch<appActions::ChangeSignalFlowBlockEnabled>::run(ActionContext& context,
                                                           const appActions::ChangeSignalFlowBlockEnabled& record)
{
    recordUndo(context);
    context.flow().setBlockEnabled(record.blockId, record.enabled);
    context.commitFlow();
}

void Branch<appActions::MoveSignalFlowBlockBefore>::run(ActionContext& context,
                                                        const appActions::MoveSignalFlowBlockBefore& record)
{
    recordUndo(context);
    context.flow().moveBlockBefore(record.blockId, record.cursor);
    context.commitFlow();
}

void Branch<appActions::SwapSignalFlowBlocks>::run(ActionContext& context,
                                                   const appActions::SwapSignalFlowBlocks& record)
{
    recordUndo(context);
    context.flow().swapBlocks(record.blockA, record.blockB);
    context.commitFlow();
}

// Here blockId is a slot's id: it is looked up in the routing and is the key into the slots.
void Branch<appActions::DeleteSignalFlowBlock>::run(ActionContext& context,
                                                    const appActions::DeleteSignalFlowBlock& record)
{
    recordUndo(context);
    signalFlow::SignalFlow& flow = context.flow();
    {
        // The scope ends before commitFlow, so the commit runs without this lock held.
        std::lock_guard lock(flow.stateLock);
        // The cursor is a position in this very routing, so it is found under the same lock that
        // covers the removal.
        const signalFlow::CursorPath cursor = signalFlow::findSlotCursor(flow.state.graph.routing, record.blockId);
        flow.state.graph.routing = signalFlow::removeAtCursor(flow.state.graph.routing, cursor);
        // Routing and slots change together; otherwise a block would remain that no route reaches.
        flow.state.graph.slots = flow.state.graph.slots.erase(record.blockId);
        flow.structureDirty = true;
    }
    context.commitFlow();
}

void Branch<appActions::SetTunerEnabled>::run(ActionContext& context, const appActions::SetTunerEnabled& record)
{
    // Not an edit of the preset: nothing to undo, nothing modified.
    signalFlow::SignalFlow& flow = context.flow();
    {
        std::lock_guard lock(flow.stateLock);
        flow.state.tunerEnabled = record.enabled;
        // Routing and slots stay as they are, yet the flag is raised so that the commit picks up
        // the switch.
        flow.structureDirty = true;
    }
    context.commitFlow();
}

void Branch<appActions::NewPreset>::run(ActionContext& context, const appActions::NewPreset&)
{
    signalFlow::SignalFlow& flow = context.flow();
    flow.resetGraph(true);
    // The default chain has fixed slot ids: after a second new preset the
    // routing is the same, and only a structural commit schedules the new
    // blocks and completes their parameters.
    flow.structureDirty = true;
    context.commitFlow();
    // Reached only once the commit has succeeded; if it throws, the preset info and the history
    // stay.
    context.instance().presetLoadSave->clearPresetInfo();
    // No snapshot was pushed above, and emptying the history means undo cannot bring the previous
    // chain back.
    context.undoHistory().clear();
}

void Branch<appActions::Undo>::run(ActionContext& context, const appActions::Undo&)
{
    context.undoHistory().undo();
}

void Branch<appActions::Redo>::run(ActionContext& context, const appActions::Redo&)
{
    context.undoHistory().redo();
}

future::detail::Future<void> Branch<appActions::AddSignalFlowBlock>::run(ActionContext& context,
                                                                         const appActions::AddSignalFlowBlock& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    // Counted before the lookup, so a load that fails or turns out to be no block counts too.
    services->analytics->recordItemLoad(record.revision);
    // The continuations run on the services' threads and hold no context:
    // only the link, the generator and the services. The context is used
    // again in the posted work, which runs only while the editor is open.
    ActionContext* owner = &context;
    return revisionWithItem(*services, record.revision)
        .then(
            [link = context.link(), identifiers = context.identifiers(), cursor = record.cursor,
             owner](std::pair<LibraryItemRevision, LibraryItem> found)
            {
                // Names the new place in the chain; the block gets a separate instance id of its
                // own.
                const qdx::core::UUID slotId = identifiers->generate();
                std::optional<signalFlow::BlockInstance> block =
                    makeBlockForLibraryItem(*identifiers, found.first, found.second);
                // A plain return completes the future normally, so this case is not reported as a
                // failure.
                if (!block.has_value())
                    return;
                // The returned future waits for the posting, not for the insertion itself.
                link->post(
                    [owner, slotId, block = std::move(*block), cursor]
                    {
                        // Taken now and not when the block was asked for, so edits made during the
                        // download are part of the snapshot.
                        recordUndo(*owner);
                        owner->flow().insertBlock(slotId, block, cursor);
                        owner->commitFlow();
                        owner->requestRender();
                    });
            });
}

} // namespace actions

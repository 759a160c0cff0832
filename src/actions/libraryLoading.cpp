#include "actions/libraryLoading.h"

#include "actions/chainEditActions.h"
#include "core/logging.h"
#include "core/uuid.h"
#include "editor/undoHistory.h"
#include "services/account/analytics.h"
#include "services/account/userManager.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"
#include "services/store/contentLoader.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"
#include "ui/mainWindow/mainWindow.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace actions
{
namespace
{
using Ticket = LatestRequest::Ticket;
using Target = ActionContext::LoadTarget;
const Target thePreset = std::nullopt;

// Everything a preset load has gathered off the message thread.
struct PresetLoad
{
    Ticket ticket = 0;
    LibraryItemRevision revision;
    std::optional<LibraryPath> path; // where the user picked it; none for a search result
    bool readOnly = false;
    std::string text; // the preset document
};

void logSuperseded(const qdx::core::UUID& revision)
{
    LOG_INFO("Dropped the load of revision " << revision.toString() << ": a later load has replaced it");
}

// Message thread, after the preset's graph is in place.
void setLoadedPreset(ActionContext& owner, const PresetLoad& load)
{
    PresetInfo info;
    info.revisionId = load.revision.id;
    info.path = load.path;
    info.name = load.revision.name;
    info.metadata = load.revision.metadata;
    info.modified = false;
    info.readOnly = load.readOnly;
    owner.instance().presetLoadSave->setPresetInfo(std::move(info));
    // The history belonged to the chain that was replaced.
    owner.undoHistory().clear();
    owner.requestRender();
}

// Message thread. A failure to read the document leaves the chain, the
// preset info and the history as they were, and is reported like the
// chain's own failures.
void loadPresetFromRevision(ActionContext& owner, std::shared_ptr<const PresetLoad> load)
{
    if (!owner.libraryLoads().isLatest(load->ticket, thePreset))
    {
        logSuperseded(load->revision.id);
        return;
    }
    std::shared_ptr<EditorLink> link = owner.link();
    ActionContext* editor = &owner; // used only in work posted to the message thread
    std::shared_ptr<PresetLoadSave> presets = owner.instance().presetLoadSave;
    // Started from a settled future so that what loadPreset throws while
    // reading the document fails the chain instead of leaving the closure.
    auto loaded =
        future::detail::makeResolvedFuture()
            .then([presets, load] { return presets->loadPreset(load->text); })
            .then([link, editor, load] { link->post([editor, load] { setLoadedPreset(*editor, *load); }); });
    reportFailures(link, std::move(loaded));
}

// Message thread: the block into the slot, as one undoable edit.
void loadBlockIntoSlot(ActionContext& owner, Ticket ticket, const qdx::core::UUID& slot,
                       const qdx::core::UUID& revision, const signalFlow::BlockInstance& block)
{
    if (!owner.libraryLoads().isLatest(ticket, slot))
    {
        logSuperseded(revision);
        return;
    }
    owner.undoHistory().push(owner.mainWindow().paramGesture);
    owner.flow().replaceSlotInstance(slot, block); // a slot that has gone: nothing changes
    owner.commitFlow();
    owner.requestRender();
}

} // namespace

future::detail::Future<void>
Branch<appActions::LoadLibraryItem>::run(ActionContext& context, const appActions::LoadLibraryItem& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    // Counted before anything else, also when the load then fails.
    services->analytics->recordItemLoad(record.revision);
    // Until its item is read, the load may be a preset as well as a block.
    const Ticket ticket = context.libraryLoads().draw({thePreset, Target(record.slot)});
    // The continuations run on the services' threads and hold no context;
    // the context is used again only in work posted to the message thread.
    ActionContext* owner = &context;
    return revisionWithItem(*services, record.revision)
        .then(
            [services, link = context.link(), identifiers = context.identifiers(), owner, ticket,
             slot = record.slot, path = record.path](std::pair<LibraryItemRevision, LibraryItem> found)
            {
                auto& [revision, item] = found;
                std::optional<signalFlow::BlockInstance> block =
                    makeBlockForLibraryItem(*identifiers, revision, item);
                const bool isPreset = item.type == LibraryItem::Type::Preset;
                std::vector<Target> target;
                if (isPreset)
                    target.push_back(thePreset);
                else if (block.has_value())
                    target.push_back(slot);
                link->post([owner, ticket, target] { owner->libraryLoads().narrow(ticket, target); });

                const bool readOnly = revision.createdBy != services->userManager->getCurrentUserId();
                if (isPreset)
                {
                    const std::string hash = revision.dataHash;
                    return services->contentLoader->loadTextForBlob(hash).then(
                        [link, owner, load = PresetLoad{ticket, std::move(revision), path, readOnly, {}}](
                            std::string text) mutable
                        {
                            load.text = std::move(text);
                            link->post([owner, load = std::make_shared<const PresetLoad>(std::move(load))]
                                       { loadPresetFromRevision(*owner, load); });
                        });
                }
                if (block.has_value()) // none for a folder or the root: nothing to do, nothing to report
                    link->post([owner, ticket, slot, revisionId = revision.id, block = std::move(*block)]
                               { loadBlockIntoSlot(*owner, ticket, slot, revisionId, block); });
                return future::detail::makeResolvedFuture();
            });
}

future::detail::Future<void>
Branch<appActions::FetchLibraryItemChildren>::run(ActionContext& context,
                                                  const appActions::FetchLibraryItemChildren& record)
{
    return context.services()
        ->library->fetchChildren(record.path)
        .then([link = context.link()] { link->requestRender(); });
}

future::detail::Future<void>
Branch<appActions::AddSearchResultToLibrary>::run(ActionContext& context,
                                                  const appActions::AddSearchResultToLibrary& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    services->analytics->recordItemLoad(record.revision);
    return services->library->addSearchResultToLibrary(record.revision)
        .then([link = context.link()](const LibraryPath&) { link->requestRender(); });
}

} // namespace actions

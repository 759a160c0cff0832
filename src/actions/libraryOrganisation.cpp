/*
 * Turns each library action into one chain of futures: a call on the library service, the calls
 * that need its result, and a closing step. Actions that change the library close with a render
 * request, while the two look-ups close by posting their result to the message thread, where the
 * component's own action is dispatched. Because record and context are only references, the
 * continuations capture what they need by value: the shared services, the editor link and copies
 * of the record's fields. A step that fails or throws skips the ones after it, so the order of the
 * steps decides what has already happened when an error is reported.
 */
#include "actions/libraryOrganisation.h"

#include "services/backend/backendAPI.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/store/localDatabase.h"
#include "ui/core/component/action.h"
#include "ui/core/component/componentContext.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace actions
{
namespace
{
// The re-render that closes every chain that succeeded.
auto rerender(ActionContext& context)
{
    // The parameter pack lets this one step follow any future, whether it yields a value or
    // nothing. The link is copied out of the context here, so the returned function does not refer
    // to the context when it runs later.
    return [link = context.link()](auto&&...) { link->requestRender(); };
}

// An unpublished revision gives a future that is already resolved, so the caller's chain goes
// straight on to its render. Both branches have the same type, which lets the caller chain them
// alike.
future::detail::Future<void> uploadIfPublished(const std::shared_ptr<GlobalServices>& services,
                                               const LibraryItemRevision& revision)
{
    if (!revision.published)
        return future::detail::makeResolvedFuture();
    return services->library->ensureDependenciesUploaded({revision.id});
}

// Runs the component's action on the message thread, in the main window's
// context; with no window there is no component to hand it to.
template <typename... Args, typename... Values>
void handOver(ActionContext* owner, const Action<Args...>& action, Values&&... values)
{
    // The window is looked up when the posted work runs, not when the look-up began. Both callers
    // bind their results into the action beforehand and so pass no values.
    if (const ComponentContext* root = owner->rootContext())
        dispatchAction(*root, action, values...);
}
} // namespace

// The connection is tested before the library is touched. The offline branch returns a resolved
// future rather than a failed one, because showError has already told the user and a failure would
// be reported a second time.
future::detail::Future<void> Branch<appActions::PublishLibraryItem>::run(ActionContext& context,
                                                                         const appActions::PublishLibraryItem& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    if (!services->backendAPI->isConnected())
    {
        context.showError("You must be online to publish items");
        return future::detail::makeResolvedFuture();
    }
    // The upload takes its id from the revision that publish yields, so it cannot start before
    // publishing has succeeded.
    return services->library->publish(record.path, record.name, record.metadata)
        .then([services](LibraryItemRevision revision)
              { return services->library->ensureDependenciesUploaded({revision.id}); })
        .then(rerender(context));
}

future::detail::Future<void>
Branch<appActions::UnpublishLibraryItem>::run(ActionContext& context, const appActions::UnpublishLibraryItem& record)
{
    return context.services()->library->unpublish(record.path).then(rerender(context));
}

future::detail::Future<void> Branch<appActions::RemoveLibraryItem>::run(ActionContext& context,
                                                                        const appActions::RemoveLibraryItem& record)
{
    return context.services()->library->remove(record.path).then(rerender(context));
}

// The record names only a path, but whether the change is allowed depends on the revision. The
// chain therefore goes from path to entry to current revision before it changes anything.
future::detail::Future<void> Branch<appActions::EditLibraryItemInfo>::run(ActionContext& context,
                                                                          const appActions::EditLibraryItemInfo& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    return services->library->getEntryForPath(record.path, false)
        .then([services](LibraryEntry entry) { return services->library->getItemRevision(entry.revisionId, true); })
        .then(
            [services, path = record.path, name = record.name, metadata = record.metadata](LibraryItemRevision current)
            {
                // Thrown ahead of changeInfo, so a refusal leaves the item as it was. Offline with
                // published false, the change goes through and uploadIfPublished then has nothing
                // to do.
                if (current.published && !services->backendAPI->isConnected())
                    throw std::runtime_error("You must be online to modify a previously-published item");
                return services->library->changeInfo(path, name, metadata);
            })
        .then([services](LibraryItemRevision revision) { return uploadIfPublished(services, revision); })
        .then(rerender(context));
}

future::detail::Future<void> Branch<appActions::NewLibraryFolder>::run(ActionContext& context,
                                                                       const appActions::NewLibraryFolder& record)
{
    return context.services()
        ->library->newFolder(record.path, record.name, record.location)
        .then(rerender(context));
}

future::detail::Future<void> Branch<appActions::MoveLibraryItem>::run(ActionContext& context,
                                                                      const appActions::MoveLibraryItem& record)
{
    return context.services()
        ->library->move(record.from, record.to, record.location)
        .then(rerender(context));
}

future::detail::Future<void> Branch<appActions::SyncLibrary>::run(ActionContext& context,
                                                                  const appActions::SyncLibrary&)
{
    std::shared_ptr<GlobalServices> services = context.services();
    // The second step returns the future of clearGlobal, so the render is requested only after the
    // flag has been cleared.
    return services->library->triggerSync()
        .then([services] { return services->localDatabase->clearGlobal("unsyncedLibraryChanges"); })
        .then(rerender(context));
}

future::detail::Future<void> Branch<appActions::ResetLibrary>::run(ActionContext& context,
                                                                   const appActions::ResetLibrary&)
{
    return context.services()->library->resetLibrary().then(rerender(context));
}

future::detail::Future<void> Branch<appActions::ForcePushRemote>::run(ActionContext& context,
                                                                      const appActions::ForcePushRemote&)
{
    return context.services()->library->triggerForcePush().then(rerender(context));
}

future::detail::Future<void>
Branch<appActions::SetFolderEntryProperties>::run(ActionContext& context,
                                                  const appActions::SetFolderEntryProperties& record)
{
    return context.services()
        ->library->setFolderEntryProperties(record.path, record.isProtected, record.systemName)
        .then(rerender(context));
}

future::detail::Future<void> Branch<appActions::GetLibraryEntry>::run(ActionContext& context,
                                                                      const appActions::GetLibraryEntry& record)
{
    ActionContext* owner = &context; // used only in work posted to the message thread
    // This chain requests no render itself; the dispatched action decides what happens with the
    // entry.
    return context.services()
        ->library->getEntryForPath(record.path, false)
        .then(
            [link = context.link(), owner, onResult = record.onResult](LibraryEntry entry)
            {
                // The entry moves into the posted work, which owns it until the message thread
                // gets there. Only that work may dereference owner.
                link->post([owner, onResult, entry = std::move(entry)]
                           { handOver(owner, Action<>::bindArgs(onResult, entry)); });
            });
}

future::detail::Future<void> Branch<appActions::GetLibraryItem>::run(ActionContext& context,
                                                                     const appActions::GetLibraryItem& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    ActionContext* owner = &context; // used only in work posted to the message thread
    // The revision comes first because it names the item that the next step reads from the local
    // database.
    return services->library->getItemRevision(record.revision, true)
        .then(
            [services](LibraryItemRevision revision)
            {
                // A future carries one value, so revision and item travel on as a pair. The inner
                // step holds its own copy of the revision, as the outer parameter is gone by the
                // time the item arrives.
                return services->localDatabase->getLibraryItem(revision.item)
                    .then([revision](LibraryItem item) { return std::make_pair(revision, std::move(item)); });
            })
        .then(
            [link = context.link(), owner, onResult = record.onResult](std::pair<LibraryItemRevision, LibraryItem> found)
            {
                link->post([owner, onResult, found = std::move(found)]
                           { handOver(owner, Action<>::bindArgs(onResult, found.first, found.second)); });
            });
}

} // namespace actions

#include "actions/libraryNavigation.h"

#include "core/logging.h"
#include "services/library/library.h"
#include "services/services.h"
#include "ui/mainWindow/mainWindow.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace actions
{
namespace
{
using Ticket = LatestRequest::Ticket;

// Posts the task that opens the folder, unless a later navigation was asked
// for meanwhile. The task runs only while the editor, and with it the
// context, lives.
void postRootPath(EditorLink& link, ActionContext* editor, Ticket ticket, LibraryPath path)
{
    link.post(
        [editor, ticket, path = std::move(path)]
        {
            if (!editor->libraryNavigation().isLatest(ticket))
            {
                LOG_INFO("Dropped the library navigation to " << nlohmann::json(path).dump()
                                                              << ": a later one has replaced it");
                return;
            }
            editor->mainWindow().libraryRootPath = path;
            editor->requestRender();
        });
}

// Loads the folder's children, then opens it: the browser draws it whole.
future::detail::Future<void> openWithChildren(const std::shared_ptr<GlobalServices>& services,
                                              std::shared_ptr<EditorLink> link, ActionContext* editor,
                                              Ticket ticket, const LibraryPath& path)
{
    return services->library->fetchChildren(path).then([link = std::move(link), editor, ticket, path]
                                                       { postRootPath(*link, editor, ticket, path); });
}

} // namespace

void Branch<appActions::ChangeLibraryRootPath>::run(ActionContext& context,
                                                    const appActions::ChangeLibraryRootPath& record)
{
    postRootPath(*context.link(), &context, context.libraryNavigation().draw(), record.path);
}

future::detail::Future<void>
Branch<appActions::ShowLibraryForCategory>::run(ActionContext& context,
                                                const appActions::ShowLibraryForCategory& record)
{
    const Ticket ticket = context.libraryNavigation().draw();
    std::shared_ptr<GlobalServices> services = context.services();
    return services->library->getDefaultPathForCategory(record.category, /*userFolder*/ false)
        .then(
            [services, link = context.link(), editor = &context, ticket](std::optional<LibraryPath> path)
            {
                if (!path.has_value())
                    return future::detail::makeResolvedFuture();
                return openWithChildren(services, link, editor, ticket, *path);
            });
}

future::detail::Future<void>
Branch<appActions::ShowLibraryPresets>::run(ActionContext& context, const appActions::ShowLibraryPresets&)
{
    const Ticket ticket = context.libraryNavigation().draw();
    std::shared_ptr<GlobalServices> services = context.services();
    return services->library->getDefaultPathForPresets(/*userFolder*/ false)
        .then([services, link = context.link(), editor = &context, ticket](LibraryPath path)
              { return openWithChildren(services, link, editor, ticket, path); });
}

future::detail::Future<void>
Branch<appActions::SearchPresetLibrary>::run(ActionContext& context,
                                             const appActions::SearchPresetLibrary& record)
{
    return context.services()
        ->library->search(record.query, record.tags, record.type, record.sortOrder)
        .then([link = context.link()] { link->requestRender(); });
}

future::detail::Future<void>
Branch<appActions::LoadMoreSearchResults>::run(ActionContext& context,
                                               const appActions::LoadMoreSearchResults&)
{
    std::shared_ptr<GlobalServices> services = context.services();
    // Asked for while a page is on its way (the end of the list came into
    // view again), the request would wait behind that page on the library's
    // worker and then fetch the one after it, which nobody scrolled to.
    if (const auto search = services->library->getState().search; search.has_value() && search->loading)
        return future::detail::makeResolvedFuture();
    return services->library->loadMoreSearchResults().then([link = context.link()]
                                                           { link->requestRender(); });
}

void Branch<appActions::ClearSearch>::run(ActionContext& context, const appActions::ClearSearch&)
{
    context.services()->library->clearSearch(); // dropped: the next render shows the change
}

} // namespace actions

/*
 * Turns a finished capture job into a library item. Its chain fetches the job's output, stores an
 * item with its first revision, places that in the default captures folder, approves the job and
 * then has the revision's dependencies uploaded. Each step starts only after the one before has
 * succeeded, and the revision is handed from step to step because the later ones need its
 * identifier.
 */
#include "actions/captureApproval.h"

#include "core/uuid.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/captureManager/captureQueueManager.h"
#include "services/library/library.h"
#include "services/services.h"

#include <chrono>
#include <utility>
#include <vector>

namespace actions
{

future::detail::Future<void> Branch<appActions::ApproveCapture>::run(ActionContext& context,
                                                                     const appActions::ApproveCapture& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    if (!services->backendAPI->isConnected())
    {
        context.showError("You must be online to approve Quillet snapshots");
        // The user has already been told, so the future returned is a resolved one; a failed one
        // would make the dispatcher show a second error.
        auto [promise, ended] = future::detail::makePromise<void>();
        promise.resolve();
        return ended;
    }

    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers = context.identifiers();
    const qdx::core::UUID job = record.job;
    // The name and metadata are copied into the continuation because the record may be gone by the
    // time the output arrives.
    return services->captureQueueManager->fetchOutputData(job)
        .then(
            [services, identifiers, name = record.name, metadata = record.metadata](CaptureOutputData output)
            {
                // One instant for the item and its revision.
                const qdx::core::DateTime now{std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count()};
                const qdx::core::UUID user = services->userManager->getCurrentUserId();
                LibraryItem item;
                item.id = identifiers->generate(); // drawn before the revision's
                item.createdBy = item.updatedBy = user;
                item.createdAt = item.updatedAt = now;
                item.type = LibraryItem::Type::Capture;
                LibraryItemRevision revision;
                revision.id = identifiers->generate();
                revision.createdBy = revision.updatedBy = user;
                revision.createdAt = revision.updatedAt = now;
                revision.item = item.id;
                revision.name = name;
                revision.dataSchemaVersion = 1;
                revision.dataHash = output.outputBlobHash;
                revision.metadata = metadata;
                // The store's own result is dropped and the revision passed on in its place.
                return services->library->storeItemAndRevision(item, revision).then([revision] { return revision; });
            })
        .then(
            [services](LibraryItemRevision revision)
            {
                // The folder is looked up only after the item is stored, and is paired with the
                // revision so that the next step has both.
                return services->library->getDefaultPathForCaptures(true).then(
                    [revision](LibraryPath folder) { return std::make_pair(revision, std::move(folder)); });
            })
        .then(
            [services](std::pair<LibraryItemRevision, LibraryPath> placed)
            {
                // Inserts by the revision's identifier, not the item's.
                return services->library->insert(placed.second, placed.first.id, LibraryInsertLocation::End)
                    .then([revision = placed.first](LibraryPath) { return revision; });
            })
        .then(
            [services, job](LibraryItemRevision revision)
            {
                // The item is in its folder: only now may the job leave the queue.
                services->captureQueueManager->approve(job);
                // A failure here comes after the approval: the item stays in its folder, the job
                // is not put back, and only the error is reported.
                return services->library->ensureDependenciesUploaded({revision.id});
            });
}

} // namespace actions

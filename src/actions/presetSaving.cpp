/*
 * Saves the current chain to the library, over an existing entry or as a new item, and uploads a
 * revision's dependencies on request. Both saves follow the same order: serialise on the message
 * thread, store the text as a blob, store a revision carrying the blob's hash, and only then
 * attach that revision to a library path. An entry is thus not pointed at a revision that failed
 * to be stored. The last step returns to the message thread and marks the loaded preset as saved
 * only if the SaveOrigin taken at the start still matches, because the user can go on editing
 * while the chain runs.
 */
#include "actions/presetSaving.h"

#include "core/logging.h"
#include "core/uuid.h"
#include "editor/undoHistory.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/library/library.h"
#include "services/services.h"
#include "services/signalFlow/preset.h"
#include "services/store/localContentLoader.h"
#include "services/store/localDatabase.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace actions
{
namespace
{
const char* const presetBucket = "library";
const char* const presetContentType = "application/json";

// Whole milliseconds since the system clock's epoch; the cast drops the fraction, so 1234.9 ms
// gives 1234.
qdx::core::DateTime currentTime()
{
    return qdx::core::DateTime{std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()};
}

// Which preset was loaded when a save started, and how far the chain's
// history had gone when it was serialised. Read on the message thread.
struct SaveOrigin
{
    std::optional<qdx::core::UUID> loadedRevision; // none: no preset loaded
    std::uint64_t generation = 0;
};

// An empty result means that no preset is loaded. Two empty results compare equal, so a chain
// without a preset can still be recognised as unchanged after a save. Call it on the message
// thread.
std::optional<qdx::core::UUID> loadedRevision(ActionContext& context)
{
    const auto info = context.instance().presetLoadSave->getPresetInfo();
    if (!info.has_value())
        return std::nullopt;
    return info->revisionId;
}

// Message thread. True when the chain is still the one that was saved:
// the same preset loaded and nothing recorded in the history since.
bool stillTheSavedChain(ActionContext& context, const SaveOrigin& origin, const qdx::core::UUID& saved)
{
    // Both parts are needed: the revision notices that another preset was loaded, the generation
    // notices edits to the same one. If the chain was serialised at generation 7 and an edit
    // during the upload made it 8, the result is false and the edit stays marked as unsaved.
    if (loadedRevision(context) == origin.loadedRevision &&
        context.undoHistory().editGeneration() == origin.generation)
        return true;
    LOG_INFO("Saved revision " << saved.toString()
                               << "; the chain has changed since it was serialised, so the loaded preset "
                                  "stays marked modified");
    return false;
}

struct Serialized
{
    SerializedDataAndReferences document;
    SaveOrigin origin;
};

// The chain serialised on the message thread, together with the history's
// generation at that moment: edits happen there too, so none can fall
// between the two. A closed editor drops the work and the chain with it.
future::detail::Future<Serialized> serializeOnMessageThread(const std::shared_ptr<EditorLink>& link,
                                                            ActionContext* owner,
                                                            std::optional<qdx::core::UUID> startedFrom)
{
    // The future goes back to the caller at once and is settled when the message thread runs the
    // posted work, so the services' thread does not block meanwhile.
    auto [promise, serialized] = future::detail::makePromise<Serialized>();
    link->post(
        [owner, promise = promise, startedFrom]
        {
            try
            {
                Serialized result;
                // The revision is the one the caller read when the save began; only the generation
                // is read here, right beside the serialisation.
                result.origin = {startedFrom, owner->undoHistory().editGeneration()};
                // The continuation writes into a local variable by reference, so it has to run
                // before result is moved into the promise on the next line.
                owner->instance().presetLoadSave->serializePreset().then(
                    [&result](SerializedDataAndReferences document) { result.document = std::move(document); });
                promise.resolve(std::move(result));
            }
            catch (...)
            {
                // Passes the exception to the waiting chain, which reports it as a failed save.
                // Otherwise it would escape into the message loop and leave the promise unsettled.
                promise.reject(std::current_exception());
            }
        });
    return serialized;
}

// Fills in what is new in each saved revision and leaves the item and the published flag as passed
// in. A save over hands in the replaced revision and so inherits both, while a save as new sets
// them itself beforehand.
LibraryItemRevision savedRevision(LibraryItemRevision revision, const qdx::core::UUID& id,
                                  const qdx::core::UUID& user, qdx::core::DateTime time, const std::string& name,
                                  const std::optional<LibraryItemRevision::Metadata>& metadata,
                                  const SerializedDataAndReferences& document, const Blob& blob)
{
    // The result is a record of its own rather than an update of the old one, hence the new id,
    // the counter at 0 and equal creation and update times.
    revision.id = id;
    revision.versionCounter = 0;
    revision.createdBy = revision.updatedBy = user;
    revision.createdAt = revision.updatedAt = time;
    revision.name = name;
    revision.dataSchemaVersion = document.dataSchemaVersion;
    // This hash ties the revision to its stored text, which is why the blob must be created before
    // the revision.
    revision.dataHash = blob.contentHash;
    revision.metadata = metadata;
    revision.references = document.references;
    return revision;
}

// What the checks of a save over found, carried to the steps that write.
struct Permitted
{
    // Serves as the template for the new revision.
    LibraryItemRevision replaced;
    qdx::core::UUID user;
    qdx::core::DateTime time;
};

// Carried through storing, replacing and uploading, so that the last step knows both what was
// saved and which state of the chain it came from.
struct Written
{
    LibraryItemRevision revision;
    SaveOrigin origin;
};
} // namespace

future::detail::Future<void>
Branch<appActions::SavePresetOverExistingLibraryItem>::run(ActionContext& context,
                                                          const appActions::SavePresetOverExistingLibraryItem& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    std::shared_ptr<EditorLink> link = context.link();
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers = context.identifiers();
    ActionContext* owner = &context; // used only in work posted to the message thread
    // Read now because this call is on the message thread, whereas the following steps run on the
    // services' threads.
    const std::optional<qdx::core::UUID> startedFrom = loadedRevision(context);
    // Needed twice, for the look-up here and for the replacement near the end, when the record may
    // no longer exist.
    const LibraryPath path = record.path;

    return services->library->getEntryForPath(path, false)
        .then([services](LibraryEntry entry) { return services->library->getItemRevision(entry.revisionId, true); })
        .then(
            [services](LibraryItemRevision revision)
            {
                // Before the owner's check: a published item cannot be
                // changed offline, whoever made it.
                if (revision.published && !services->backendAPI->isConnected())
                    throw std::runtime_error("You must be online to save over a previously-published preset");
                // Ownership is decided by the item, not by the revision, so the item has to be
                // fetched as well.
                return services->localDatabase->getLibraryItem(revision.item)
                    .then([revision](LibraryItem item) { return std::make_pair(revision, std::move(item)); });
            })
        .then(
            [services, link, owner, startedFrom](std::pair<LibraryItemRevision, LibraryItem> found)
            {
                Permitted permitted{std::move(found.first), services->userManager->getCurrentUserId(),
                                    currentTime()};
                // Both refusals, offline and foreign owner, come before the chain is serialised or
                // anything is written, so a refused save leaves the library unchanged.
                if (found.second.createdBy != permitted.user)
                    throw std::runtime_error("Cannot save over a preset created by a different user");
                return serializeOnMessageThread(link, owner, startedFrom)
                    .then([permitted](Serialized serialized) { return std::make_pair(permitted, serialized); });
            })
        .then(
            [services, identifiers, name = record.name,
             metadata = record.metadata](std::pair<Permitted, Serialized> ready)
            {
                auto& [permitted, serialized] = ready;
                return services->contentLoader
                    ->createTextBlob(presetBucket, presetContentType, serialized.document.data)
                    .then(
                        [services, identifiers, name, metadata, permitted, serialized](Blob blob)
                        {
                            // Starting from the replaced revision keeps its item and its published
                            // flag. A published preset therefore gets a published successor, which
                            // the upload step below picks up.
                            Written written{savedRevision(permitted.replaced, identifiers->generate(),
                                                          permitted.user, permitted.time, name, metadata,
                                                          serialized.document, blob),
                                            serialized.origin};
                            // What storeRevision yields is not needed; the inner step puts written
                            // in its place for the steps that follow.
                            return services->library->storeRevision(written.revision).then([written] {
                                return written;
                            });
                        });
            })
        .then(
            [services, path](Written written)
            {
                // From here on the entry leads to the new revision. If storing failed, this step
                // is not reached and the entry still leads to the old one.
                return services->library->replace(path, written.revision.id).then([written] { return written; });
            })
        .then(
            [services](Written written)
            {
                // An unpublished preset skips the upload, with a resolved future of the same type
                // as the other branch. The upload comes after the local replacement, and a failure
                // here does not undo that replacement; it only skips the update of the loaded
                // preset.
                if (!written.revision.published)
                    return future::detail::makeResolvedFuture(written);
                return services->library->ensureDependenciesUploaded({written.revision.id}).then([written] {
                    return written;
                });
            })
        .then(
            [link, owner](Written written)
            {
                link->post(
                    [owner, written]
                    {
                        PresetLoadSave& presets = *owner->instance().presetLoadSave;
                        auto info = presets.getPresetInfo();
                        // Checking info separately matters: with no preset loaded before or after,
                        // stillTheSavedChain can be true although there is no info to change. The
                        // info is edited and set back, so fields not assigned here, such as the
                        // path, keep their values.
                        if (info.has_value() && stillTheSavedChain(*owner, written.origin, written.revision.id))
                        {
                            // The loaded preset is now the revision just
                            // saved, under the name it was saved with.
                            info->revisionId = written.revision.id;
                            info->name = written.revision.name;
                            info->metadata = written.revision.metadata;
                            info->modified = false;
                            presets.setPresetInfo(std::move(*info));
                        }
                        // Requested even when the chain has changed, because the library entry is
                        // new in either case.
                        owner->requestRender();
                    });
            });
}

future::detail::Future<void>
Branch<appActions::SavePresetAsNewLibraryItem>::run(ActionContext& context,
                                                   const appActions::SavePresetAsNewLibraryItem& record)
{
    std::shared_ptr<GlobalServices> services = context.services();
    std::shared_ptr<EditorLink> link = context.link();
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers = context.identifiers();
    ActionContext* owner = &context; // used only in work posted to the message thread

    // Both throw here, before any chain exists: nothing is written.
    const qdx::core::UUID user = services->userManager->getCurrentUserId();
    // No checks on other threads come first, so origin and serialisation are taken directly, one
    // after the other. Both happen within this call on the message thread, so no edit can fall
    // between them.
    const SaveOrigin origin{loadedRevision(context), context.undoHistory().editGeneration()};
    auto serialized = context.instance().presetLoadSave->serializePreset();

    return serialized
        .then(
            [services, identifiers, user, name = record.name,
             metadata = record.metadata](SerializedDataAndReferences document)
            {
                return services->contentLoader->createTextBlob(presetBucket, presetContentType, document.data)
                    .then(
                        [services, identifiers, user, name, metadata, document](Blob blob)
                        {
                            // One reading for both records, so that the item and its first
                            // revision carry the same time.
                            const qdx::core::DateTime now = currentTime();
                            LibraryItem item;
                            item.id = identifiers->generate(); // drawn before the revision's
                            item.versionCounter = 0;
                            item.createdBy = item.updatedBy = user;
                            item.createdAt = item.updatedAt = now;
                            item.type = LibraryItem::Type::Preset;
                            item.hidden = false;
                            LibraryItemRevision revision;
                            // Links the revision to its item. This and the published flag must be
                            // set before savedRevision, which does not touch them.
                            revision.item = item.id;
                            revision.published = false;
                            revision = savedRevision(std::move(revision), identifiers->generate(), user, now,
                                                     name, metadata, document, blob);
                            // Item and revision are handed over in one call, as each new item here
                            // starts with exactly one revision.
                            return services->library->storeItemAndRevision(item, revision).then([revision] {
                                return revision;
                            });
                        });
            })
        .then(
            [services](LibraryItemRevision revision)
            {
                // The folder is asked for only once the preset is stored, so a failed store places
                // nothing in it.
                return services->library->getDefaultPathForPresets(true).then(
                    [services, revision](LibraryPath folder)
                    {
                        // Inserting yields the path of the new entry, which the loaded preset's
                        // info needs in the last step.
                        return services->library->insert(folder, revision.id, LibraryInsertLocation::End)
                            .then([revision](LibraryPath entry) { return std::make_pair(revision, entry); });
                    });
            })
        .then(
            [link, owner, origin](std::pair<LibraryItemRevision, LibraryPath> placed)
            {
                link->post(
                    [owner, origin, placed]
                    {
                        const auto& [revision, entry] = placed;
                        // Unlike the save over, this needs no existing info: a chain that was
                        // built without a preset gets its first one here, so the record is filled
                        // from scratch.
                        if (stillTheSavedChain(*owner, origin, revision.id))
                        {
                            PresetInfo info;
                            info.revisionId = revision.id;
                            info.path = entry;
                            info.name = revision.name;
                            info.metadata = revision.metadata;
                            info.modified = false;
                            info.readOnly = false;
                            owner->instance().presetLoadSave->setPresetInfo(std::move(info));
                        }
                        // Outside the condition, so the new entry can appear even if the chain was
                        // edited meanwhile.
                        owner->requestRender();
                    });
            });
}

// The record already names the revision, so there is nothing to look up. The render follows only
// an upload that succeeded, and it goes through the captured link because the context may be gone
// by then.
future::detail::Future<void> Branch<appActions::EnsureUploaded>::run(ActionContext& context,
                                                                     const appActions::EnsureUploaded& record)
{
    return context.services()
        ->library->ensureDependenciesUploaded({record.revision})
        .then([link = context.link()] { link->requestRender(); });
}

} // namespace actions

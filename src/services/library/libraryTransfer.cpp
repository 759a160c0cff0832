/*
 * Moves library revisions, their items and their blobs between the local database and the backend.
 * A transfer first gathers what the target side lacks, following references level by level, then
 * sorts it so that dependencies come first, and finally moves it in chunks, blobs before the
 * records that name them. The steps are continuations sharing one heap-allocated state object, and
 * they enter the service through its lifetime guard because it may go away between them. Around
 * this sit the progress counting, the single-revision read that fails promptly on shutdown, and
 * the loading and saving of folder documents.
 */
#include "services/library/libraryTransfer.h"

#include "core/logging.h"
#include "services/backend/backendAPI.h"
#include "services/library/folderDocument.h"
#include "services/store/blobStore.h"
#include "services/store/contentLoader.h"
#include "services/store/localDatabase.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

namespace fd = future::detail;
using qdx::core::UUID;

//==============================================================================
// Futures handed to callers whose work runs off the queue.

struct Library::OutstandingCalls
{
    using Rejecter = std::function<void(std::exception_ptr)>;

    // Returns the token to remove it by; a call made once the service is
    // going is failed at once.
    std::uint64_t add(Rejecter reject)
    {
        {
            // The check of closed and the insertion share one lock, so a call is either in pending
            // when shutDown empties it or sees closed and is rejected here; none slips between the
            // two.
            const std::lock_guard lock(mutex);
            if (!closed)
            {
                pending.emplace(++lastToken, std::move(reject));
                return lastToken;
            }
        }
        reject(std::make_exception_ptr(qdx::core::OwnerGone()));
        // Tokens start at 1, so 0 names no pending call and a later remove(0) erases nothing.
        return 0;
    }

    void remove(std::uint64_t token)
    {
        const std::lock_guard lock(mutex);
        // The token may already be gone because shutDown took the whole map; erasing an absent key
        // does nothing.
        pending.erase(token);
    }

    // Fails every call still under way with "Shutting down", outside the lock.
    void shutDown()
    {
        std::map<std::uint64_t, Rejecter> left;
        {
            const std::lock_guard lock(mutex);
            closed = true;
            // Taking the map out in one swap lets the rejecters run without the mutex. A
            // continuation set off by a rejection may come back to add or remove, which would
            // deadlock on a mutex still held.
            left.swap(pending);
        }
        for (auto& [token, reject] : left)
            reject(std::make_exception_ptr(qdx::core::OwnerGone()));
    }

    std::mutex mutex;
    bool closed = false;
    std::uint64_t lastToken = 0;
    std::map<std::uint64_t, Rejecter> pending;
};

// Gives the caller a second future that settles with the work's result or with the shutdown error,
// whichever comes first. Both paths do an exchange on the shared settled flag, and only the one
// that finds it false touches the promise, so the promise is settled once. The work itself is not
// stopped; a result that arrives late is dropped.
template <typename T> fd::Future<T> Library::settleOnShutdown(fd::Future<T> work)
{
    auto outer = fd::makePromise<T>();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    // The continuation keeps its own reference to the registry, since the work may finish after
    // the service has gone.
    const auto registry = outstanding;
    // Registered before the continuation is attached, because work that is already finished may
    // run the continuation at once, and that needs the token.
    const auto token = registry->add(
        [promise = outer.promise, settled](std::exception_ptr error)
        {
            if (!settled->exchange(true))
                promise.reject(std::move(error));
        });
    fd::attachContinuation(work,
                           [promise = outer.promise, settled, registry, token](fd::Result<T>&& result)
                           {
                               registry->remove(token);
                               if (!settled->exchange(true))
                                   promise.resolve(std::move(result));
                           });
    return outer.future;
}

std::shared_ptr<Library::OutstandingCalls> Library::makeOutstandingCalls()
{
    return std::make_shared<OutstandingCalls>();
}

void Library::shutDownOutstandingCalls()
{
    outstanding->shutDown();
}

//==============================================================================
// The steps, with the service's private members in reach.

struct LibraryTransferSteps
{
    using Guard = qdx::core::LifetimeGuard::Ref;

    //--------------------------------------------------------------------------
    // Gathering. Steps do not nest their futures: the gathering counts the
    // steps under way and completes when the last one does, so a deep chain
    // of references costs no stack on the thread that finishes it.
    struct Gathering
    {
        Gathering(Library& owner, bool upload, Library::Tracker trackerIn, std::vector<UUID> requestedIds)
            : library(&owner), guard(owner.lifetime.ref()), forUpload(upload), tracker(std::move(trackerIn)),
              requested(std::move(requestedIds))
        {
        }

        SyncVisitedSet<UUID> revisionSet;
        Library* library; // the service outlives every step it runs through guard
        Guard guard;
        bool forUpload;
        std::mutex mutex;
        // Holds only revisions the target side lacks. An id that sortDependenciesFirst does not
        // find here needs no transfer.
        std::map<UUID, LibraryItemRevision> revisions; // guarded by mutex
        Library::Tracker tracker;
        SyncVisitedSet<UUID> itemSet;
        std::map<UUID, LibraryItem> items; // guarded by mutex

        std::vector<UUID> requested;
        // Raised when a step starts and lowered when it finishes. With a folder and one child the
        // count goes 1, then 2 as the child's step starts, then 1 and 0 in whichever order the two
        // finish; the step that reaches 0 completes the gathering.
        std::atomic<std::int64_t> stepsUnderWay{0};
        // Set by the first failure, which alone rejects the result; later ones are dropped. Steps
        // already under way still run to their end.
        std::atomic<bool> failed{false};
        fd::Promise<std::vector<Library::MissingEntity>> result; // set before the first step
    };

    static void failGathering(Gathering& gathering, std::exception_ptr error)
    {
        if (!gathering.failed.exchange(true))
            gathering.result.reject(std::move(error));
    }

    static void finishStep(Gathering& gathering)
    {
        // fetch_sub returns the value before the subtraction, so 1 marks the last step. A failed
        // step does not come through here, which keeps the count above zero. After the last step
        // no other one writes the maps, so they are read without the mutex.
        if (gathering.stepsUnderWay.fetch_sub(1, std::memory_order_acq_rel) != 1 || gathering.failed.load())
            return;
        try
        {
            gathering.result.resolve(
                Library::sortDependenciesFirst(gathering.revisions, gathering.items, gathering.requested));
        }
        catch (...)
        {
            failGathering(gathering, std::current_exception());
        }
    }

    // The records of one side that the other did not return, by id.
    template <typename Record>
    static std::vector<Record> missingOf(const std::vector<Record>& from, const std::vector<Record>& against)
    {
        // A set of the ids makes each lookup logarithmic. The result keeps the order of from.
        std::set<UUID> present;
        for (const auto& record : against)
            present.insert(record.id);
        std::vector<Record> missing;
        for (const auto& record : from)
            if (present.count(record.id) == 0)
                missing.push_back(record);
        return missing;
    }

    // Runs on the calling thread or inside a guarded step.
    static void startStep(const std::shared_ptr<Gathering>& gathering, const std::vector<UUID>& ids, int depth)
    {
        // Counted before anything can fail or finish, so the count cannot reach zero while this
        // step is still being set up.
        gathering->stepsUnderWay.fetch_add(1, std::memory_order_acq_rel);
        try
        {
            auto remaining = gathering->revisionSet.filterUnvisited(ids);
            if (remaining.empty())
            {
                finishStep(*gathering);
                return;
            }
            // Checked after the filter, so a deep reference to something already handled is no
            // error. The requested ids are at depth 0 and each level of references adds one; the
            // limit also bounds the number of fetch rounds.
            if (depth >= Library::maxReferenceDepth)
                throw std::runtime_error("Library references nested too deeply: " + remaining.front().toString());
            Library& library = *gathering->library;
            // Both sides are asked for the same ids before either answer is awaited, so a level
            // costs one round of waiting instead of two.
            auto remote = library.fetchRemoteRevisions(remaining);
            auto local = library.fetchLocalRevisions(remaining);
            fd::joinAll(local, remote)
                .then(
                    [gathering, remaining, depth](
                        std::tuple<std::vector<LibraryItemRevision>, std::vector<LibraryItemRevision>>&& found)
                    {
                        gathering->guard(
                            [&]
                            {
                                takeRevisions(gathering, remaining, depth, std::get<0>(found),
                                              std::get<1>(found));
                            });
                    })
                .catchError([gathering](std::exception_ptr error) { failGathering(*gathering, std::move(error)); });
        }
        catch (...)
        {
            // An exception thrown while the step is being set up ends in the gathering's result as
            // well. It does not reach a parent step, which goes on starting its other children.
            failGathering(*gathering, std::current_exception());
        }
    }

    static void takeRevisions(const std::shared_ptr<Gathering>& gathering, const std::vector<UUID>& remaining,
                              int depth, const std::vector<LibraryItemRevision>& local,
                              const std::vector<LibraryItemRevision>& remote)
    {
        std::set<UUID> seen;
        for (const auto& revision : local)
            seen.insert(revision.id);
        for (const auto& revision : remote)
            seen.insert(revision.id);
        // Each id has to exist on at least one side. A gap is reported here, before any blob or
        // record is moved.
        for (const auto& id : remaining)
            if (seen.count(id) == 0)
                throw std::runtime_error("Revision not found in either local or remote: " + id.toString());

        // What counts as missing depends on the direction: local records the backend lacks for an
        // upload, backend records the local database lacks for a download. With A and B local and
        // only B on the backend, an upload takes A, and a download takes nothing.
        const auto missing = gathering->forUpload ? missingOf(local, remote) : missingOf(remote, local);
        // References are followed only from missing revisions. One the target already holds is
        // taken to have its dependencies there too, so the gathering stops at unchanged subtrees
        // instead of walking the whole library.
        if (missing.empty())
        {
            finishStep(*gathering);
            return;
        }
        for (const auto& revision : missing)
        {
            bool added = false;
            {
                const std::lock_guard lock(gathering->mutex);
                added = gathering->revisions.emplace(revision.id, revision).second;
            }
            // emplace reports true for the first arrival only, so the tracker hears of a revision
            // once. The call is made after the mutex is released; it may throw when the service is
            // cancelled, which fails the gathering.
            if (added && gathering->tracker)
                gathering->tracker->onFound(revision.id);
        }
        // The child steps are counted before this step finishes, so the gathering cannot complete
        // between a parent and its children. They run beside the item fetch below.
        for (const auto& revision : missing)
            if (!revision.references.empty())
                startStep(gathering, revision.references, depth + 1);

        // Several revisions may belong to one item, so the item ids are collected in a set first.
        std::set<UUID> itemIds;
        for (const auto& revision : missing)
            itemIds.insert(revision.item);
        // May come out empty. The fetches then answer with empty lists without sending a request,
        // and the step still finishes through the same path.
        const auto wanted = gathering->itemSet.filterUnvisited({itemIds.begin(), itemIds.end()});
        Library& library = *gathering->library;
        auto remoteItems = library.fetchRemoteItems(wanted);
        auto localItems = library.fetchLocalItems(wanted);
        fd::joinAll(localItems, remoteItems)
            .then(
                [gathering](std::tuple<std::vector<LibraryItem>, std::vector<LibraryItem>>&& found)
                {
                    gathering->guard(
                        [&]
                        {
                            const auto& [local, remoteList] = found;
                            const auto missingItems =
                                gathering->forUpload ? missingOf(local, remoteList) : missingOf(remoteList, local);
                            {
                                const std::lock_guard lock(gathering->mutex);
                                for (const auto& item : missingItems)
                                    gathering->items.emplace(item.id, item);
                            }
                            finishStep(*gathering);
                        });
                })
            .catchError([gathering](std::exception_ptr error) { failGathering(*gathering, std::move(error)); });
    }

    //--------------------------------------------------------------------------
    // Transfer: one chunk after another, each settling the loop's promise or
    // starting the next; no chain of futures grows with the chunks.
    struct Transfer
    {
        Library* library;
        Guard guard;
        bool forUpload;
        Library::Tracker tracker;
        std::shared_ptr<Library::MissingEntityChunker> chunker;
        fd::Promise<void> done;
    };

    static void chunkStep(const std::shared_ptr<Transfer>& transfer)
    {
        // One chunk starts only after the blobs and records of the one before are through. As the
        // entities are sorted, a record's dependencies are in the same chunk or already at the
        // target. An empty chunk means the list is used up, also when nothing was missing at all.
        auto chunk = transfer->chunker->nextChunk();
        if (chunk.empty())
        {
            transfer->done.resolve();
            return;
        }
        auto moved = transfer->forUpload ? uploadChunk(transfer, std::move(chunk))
                                         : downloadChunk(transfer, std::move(chunk));
        fd::attachContinuation(moved,
                               [transfer](fd::Result<void>&& result)
                               {
                                   // Index 1 of a Result holds the exception. The loop stops at
                                   // the first failed chunk; the chunks before it stay stored, and
                                   // a later gathering no longer finds them missing.
                                   if (result.index() == 1)
                                   {
                                       transfer->done.reject(std::get<1>(std::move(result)));
                                       return;
                                   }
                                   // The guard or the start of the next chunk may throw. Passed on
                                   // to done, the error reaches whoever waits; otherwise that
                                   // future would never settle.
                                   try
                                   {
                                       transfer->guard([&] { chunkStep(transfer); });
                                   }
                                   catch (...)
                                   {
                                       transfer->done.reject(std::current_exception());
                                   }
                               });
    }

    // What a blob's arrival (or departure) tells the tracker.
    static auto completedNotice(const std::shared_ptr<Transfer>& transfer, UUID id)
    {
        // Captures copies, so the notice does not depend on the Transfer object. A throw from
        // onCompleted, as on cancellation, fails this blob's future and with it the chunk, before
        // its records are written. Without a tracker it does nothing.
        return [guard = transfer->guard, tracker = transfer->tracker, id]
        {
            if (tracker)
                guard([&] { tracker->onCompleted(id); });
        };
    }

    // The version counters came from the other side's records. The target is expected to hold none
    // of these, so they go in with 0, as a new revision does; a record stored there meanwhile then
    // shows as a conflict.
    template <typename Record> static void asInsertions(std::vector<Record>& records)
    {
        for (auto& record : records)
            record.versionCounter = 0;
    }

    static fd::Future<void> downloadChunk(const std::shared_ptr<Transfer>& transfer,
                                          Library::MissingEntityChunker::Chunk chunk)
    {
        std::vector<std::string> hashes;
        std::vector<UUID> ids;
        for (const auto& revision : chunk.revisions)
        {
            // hashes and ids grow together, because the blob futures are matched to revisions by
            // position below. Both are copied out before the chunk is moved into the continuation.
            hashes.push_back(revision.dataHash);
            ids.push_back(revision.id);
            if (transfer->tracker)
                transfer->tracker->onStarted(revision.id);
        }
        return transfer->library->blobStore->fetchMultipleAsync(std::move(hashes))
            .then(
                [transfer, ids, chunk = std::move(chunk)](std::vector<fd::Future<LocalDataRef>>&& blobs) mutable
                {
                    return transfer->guard(
                        [&]
                        {
                            std::vector<fd::Future<void>> arrived;
                            for (std::size_t i = 0; i < blobs.size(); ++i)
                                arrived.push_back(
                                    blobs[i].then([notice = completedNotice(transfer, ids.at(i))](LocalDataRef&&)
                                                  { notice(); }));
                            // The records are written only when all blobs of the chunk have
                            // arrived, so the database does not name content that failed to
                            // download. A chunk of items alone has no blobs and goes straight on.
                            return fd::joinAll(std::move(arrived))
                                .then(
                                    [transfer, chunk = std::move(chunk)]() mutable
                                    {
                                        // Guarded again, since this continuation runs later than
                                        // the one around it and the service may have gone in
                                        // between.
                                        return transfer->guard(
                                            [&]
                                            {
                                                LocalDatabase::BulkUpdate update;
                                                update.items = std::move(chunk.items);
                                                update.revisions = std::move(chunk.revisions);
                                                asInsertions(update.items);
                                                asInsertions(update.revisions);
                                                return transfer->library->database->bulkUpdate(std::move(update));
                                            });
                                    });
                        });
                });
    }

    static fd::Future<void> uploadChunk(const std::shared_ptr<Transfer>& transfer,
                                        Library::MissingEntityChunker::Chunk chunk)
    {
        std::vector<fd::Future<void>> sent;
        for (const auto& revision : chunk.revisions)
        {
            if (transfer->tracker)
                transfer->tracker->onStarted(revision.id);
            sent.push_back(transfer->library->blobStore->queueUpload(revision.dataHash)
                               .then(completedNotice(transfer, revision.id)));
        }
        // As for downloads, the blobs go first: the backend gets a record only after the content
        // it names has been sent.
        return fd::joinAll(std::move(sent))
            .then(
                [transfer, chunk = std::move(chunk)]() mutable
                {
                    return transfer->guard(
                        [&]
                        {
                            backendAPI::UpdateRequest request;
                            request.libraryItem = std::move(chunk.items);
                            request.libraryItemRevision = std::move(chunk.revisions);
                            asInsertions(request.libraryItem);
                            asInsertions(request.libraryItemRevision);
                            // Uses the plain bulk update, not bulkUpdateRemote. A 409 for these
                            // records says nothing about a root's version counter, so it is not
                            // turned into the exception that reruns a synchronisation.
                            return transfer->library->api->bulkUpdate(std::move(request));
                        });
                });
    }

    static fd::Future<void> transfer(Library& library, const std::vector<UUID>& revisionIds, bool forUpload,
                                     Library::Tracker tracker)
    {
        auto done = fd::makePromise<void>();
        // The chunker stays null until the gathering has delivered its sorted list; chunkStep must
        // not run before that.
        auto state = std::make_shared<Transfer>(
            Transfer{&library, library.lifetime.ref(), forUpload, tracker, nullptr, done.promise});
        auto gathered = library.gatherAndSortMissing(revisionIds, forUpload, std::move(tracker));
        fd::attachContinuation(gathered,
                               [state](fd::Result<std::vector<Library::MissingEntity>>&& result)
                               {
                                   if (result.index() == 1)
                                   {
                                       state->done.reject(std::get<1>(std::move(result)));
                                       return;
                                   }
                                   try
                                   {
                                       state->guard(
                                           [&]
                                           {
                                               state->chunker = std::make_shared<Library::MissingEntityChunker>(
                                                   std::move(std::get<0>(result).value));
                                               chunkStep(state);
                                           });
                                   }
                                   catch (...)
                                   {
                                       state->done.reject(std::current_exception());
                                   }
                               });
        return done.future;
    }

    static bool isConflict(const std::exception_ptr& error)
    {
        try
        {
            std::rethrow_exception(error);
        }
        catch (const OCCRetryTransactionException&)
        {
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    // A download whose write met records stored meanwhile by another writer
    // (another process, or a read beside a sync) gathers again from the same
    // ids and moves only what is still missing.
    static fd::Future<void> download(Library& library, std::vector<UUID> revisionIds, Library::Tracker tracker,
                                     int rerun)
    {
        auto done = fd::makePromise<void>();
        auto attempt = transfer(library, revisionIds, false, tracker);
        fd::attachContinuation(
            attempt,
            [library = &library, guard = library.lifetime.ref(), revisionIds = std::move(revisionIds), tracker,
             rerun, promise = done.promise](fd::Result<void>&& result) mutable
            {
                // Success is tested first, so std::get<1> is reached only when there is an
                // exception to look at. rerun starts at 0, so a limit of 2 would allow three
                // attempts in all. After the last one the conflict goes to the caller like any
                // other error.
                if (result.index() == 0 || rerun >= Library::maxDownloadReruns ||
                    !isConflict(std::get<1>(result)))
                {
                    promise.resolve(std::move(result));
                    return;
                }
                LOG_INFO("Library: records of a download were stored meanwhile by another writer; gathering again");
                try
                {
                    // The rerun's outcome is fed into the promise of this call, so the first
                    // caller sees one future however many attempts were needed.
                    guard([&] { download(*library, std::move(revisionIds), tracker, rerun + 1).then(promise); });
                }
                catch (...)
                {
                    promise.reject(std::current_exception());
                }
            });
        return done.future;
    }
};

//==============================================================================
Library::MissingEntityChunker::Chunk Library::MissingEntityChunker::nextChunk()
{
    Chunk chunk;
    // The lock covers the shared cursor, which only moves forward. With a chunk size of 2, five
    // entities come out as 2, 2 and 1, and every further call returns an empty chunk. Within a
    // chunk items and revisions go into separate lists, each in sorted order.
    const std::lock_guard lock(mutex);
    std::size_t taken = 0;
    while (next < entities.size() && taken < chunkSize)
    {
        const auto& entity = entities[static_cast<std::size_t>(next)];
        if (const auto* revision = std::get_if<LibraryItemRevision>(&entity))
            chunk.revisions.push_back(*revision);
        else
            chunk.items.push_back(std::get<LibraryItem>(entity));
        ++next;
        ++taken;
    }
    return chunk;
}

//==============================================================================
fd::Future<std::vector<LibraryItemRevision>> Library::fetchLocalRevisions(const std::vector<UUID>& ids)
{
    // No ids means no request, and fetchesSent stays as it is. The other fetch methods below do
    // the same.
    if (ids.empty())
        return fd::makeResolvedFuture(std::vector<LibraryItemRevision>{});
    ++fetchesSent.localRequests;
    return database->bulkFetch({.revisionIds = ids})
        .then([](LocalDatabase::BulkFetchResult&& found) { return std::move(found.revisions); });
}

fd::Future<std::vector<LibraryItem>> Library::fetchLocalItems(const std::vector<UUID>& ids)
{
    if (ids.empty())
        return fd::makeResolvedFuture(std::vector<LibraryItem>{});
    ++fetchesSent.localRequests;
    return database->bulkFetch({.itemIds = ids})
        .then([](LocalDatabase::BulkFetchResult&& found) { return std::move(found.items); });
}

fd::Future<std::vector<LibraryItemRevision>> Library::fetchRemoteRevisions(const std::vector<UUID>& ids)
{
    if (ids.empty())
        return fd::makeResolvedFuture(std::vector<LibraryItemRevision>{});
    ++fetchesSent.remoteRequests;
    // A revision request raises both counters, so remoteRequests is the total and this one a part
    // of it.
    ++fetchesSent.remoteRevisionRequests;
    backendAPI::FetchRequest request;
    request.libraryItemRevision = ids;
    // The ids are copied into the continuation to filter the reply, so a record nobody asked for
    // cannot enter the gathering.
    return api->bulkFetch(std::move(request))
        .then([ids](backendAPI::FetchResponse&& reply)
              { return keepRequestedRecords(std::move(reply.libraryItemRevision), ids, "revision"); });
}

fd::Future<std::vector<LibraryItem>> Library::fetchRemoteItems(const std::vector<UUID>& ids)
{
    if (ids.empty())
        return fd::makeResolvedFuture(std::vector<LibraryItem>{});
    ++fetchesSent.remoteRequests;
    backendAPI::FetchRequest request;
    request.libraryItem = ids;
    return api->bulkFetch(std::move(request))
        .then([ids](backendAPI::FetchResponse&& reply)
              { return keepRequestedRecords(std::move(reply.libraryItem), ids, "item"); });
}

fd::Future<std::vector<Library::MissingEntity>>
Library::gatherAndSortMissing(const std::vector<UUID>& revisionIds, bool forUpload, Tracker tracker)
{
    auto gathering =
        std::make_shared<LibraryTransferSteps::Gathering>(*this, forUpload, std::move(tracker), revisionIds);
    auto promise = fd::makePromise<std::vector<MissingEntity>>();
    // Has to be set before the first step: with an empty id list that step can finish inside the
    // call below and resolve the promise with an empty list.
    gathering->result = promise.promise;
    LibraryTransferSteps::startStep(gathering, revisionIds, 0);
    return promise.future;
}

// A depth-first walk with its own stack, so long reference chains do not use up the call stack. An
// item is put out when its revision is entered, a revision only after its references. If A refers
// to B and C, and B to C, the order is the items of A, B and C, then the revisions C, B, A; the
// second way to C finds it done.
std::vector<Library::MissingEntity>
Library::sortDependenciesFirst(const std::map<UUID, LibraryItemRevision>& revisions,
                               const std::map<UUID, LibraryItem>& items, const std::vector<UUID>& requested)
{
    enum class VisitState
    {
        InProgress = 0,
        Done = 1
    };
    std::vector<MissingEntity> sorted;
    sorted.reserve(revisions.size() + items.size());
    std::map<UUID, VisitState> revisionStates;
    std::set<UUID> itemsDone;

    // Enters a revision: its item goes out first; nullptr when there is
    // nothing to descend into.
    const auto enter = [&](const UUID& id) -> const LibraryItemRevision*
    {
        const auto found = revisions.find(id);
        if (found == revisions.end())
            return nullptr;
        // A revision still in progress is on the stack above, so meeting it again, or a revision
        // naming itself, is a cycle with no valid order. One already done was reached by another
        // path or requested twice and is skipped.
        const auto [state, fresh] = revisionStates.try_emplace(id, VisitState::InProgress);
        if (!fresh)
        {
            if (state->second == VisitState::InProgress)
                throw std::runtime_error("Cycle detected at " + id.toString());
            return nullptr;
        }
        // The item may be absent because the target already holds it. itemsDone keeps an item
        // shared by several revisions from being put out twice.
        const auto item = items.find(found->second.item);
        if (item != items.end() && itemsDone.insert(item->first).second)
            sorted.emplace_back(std::in_place_index<1>, item->second);
        return &found->second;
    };

    struct Frame
    {
        // Points into the revisions map, which does not change during the walk.
        const LibraryItemRevision* revision;
        std::size_t nextReference;
    };
    std::vector<Frame> stack;
    for (const auto& id : requested)
    {
        if (const auto* first = enter(id))
            stack.push_back({first, 0});
        while (!stack.empty())
        {
            // This reference is invalid once push_back grows the stack, so the index is advanced
            // and the id copied before the push, and the loop then starts over.
            Frame& top = stack.back();
            if (top.nextReference < top.revision->references.size())
            {
                const UUID reference = top.revision->references[top.nextReference++];
                if (const auto* below = enter(reference))
                    stack.push_back({below, 0});
                continue;
            }
            sorted.emplace_back(std::in_place_index<0>, *top.revision);
            revisionStates[top.revision->id] = VisitState::Done;
            stack.pop_back();
        }
    }
    return sorted;
}

fd::Future<void> Library::downloadAllDependencies(const std::vector<UUID>& revisionIds, Tracker tracker)
{
    return LibraryTransferSteps::download(*this, revisionIds, std::move(tracker), 0);
}

fd::Future<void> Library::uploadAllDependencies(const std::vector<UUID>& revisionIds, Tracker tracker)
{
    // Goes to the transfer directly, without the rerun a download has; a conflict comes out as an
    // error.
    return LibraryTransferSteps::transfer(*this, revisionIds, true, std::move(tracker));
}

Library::Tracker Library::makeCountingTracker(bool switchToDownloading)
{
    const auto count = [this, switchToDownloading](bool found)
    {
        // total rises when a revision is found and completed when its blob is through, so five
        // found and two moved reads 2 of 5. Without a syncProgress nothing is counted, but the
        // cancellation test still runs. The callbacks use this directly, so they have to be called
        // while the service is held: onFound runs in a guarded step, onCompleted through
        // completedNotice.
        const std::lock_guard lock(mutex);
        if (state.syncProgress)
        {
            if (found && switchToDownloading)
                state.syncProgress->phase = 1;
            ++(found ? state.syncProgress->total : state.syncProgress->completed);
        }
        // Never cleared: once the service is going, every transfer stops.
        if (cancelled)
            throw std::runtime_error("Sync cancelled");
    };
    auto tracker = std::make_shared<SyncTracker<UUID>>();
    tracker->onFound = [count](const UUID&) { count(true); };
    tracker->onStarted = [](const UUID&) {};
    tracker->onCompleted = [count](const UUID&) { count(false); };
    return tracker;
}


fd::Future<void> Library::ensureDependenciesDownloaded(const std::vector<UUID>& revisionIds)
{
    return enqueueOperation(
        [this, revisionIds]
        {
            // One update: a copy never sees the progress without its phase.
            updateState([](ServiceState& s) { s.syncProgress = SyncProgress{1, 0, 0}; });
            // The progress is cleared on both ways out, and the exception is thrown on so that the
            // caller's future fails.
            try
            {
                downloadAllDependencies(revisionIds, makeCountingTracker()).wait();
            }
            catch (...)
            {
                updateState([](ServiceState& s) { s.syncProgress.reset(); });
                throw;
            }
            updateState([](ServiceState& s) { s.syncProgress.reset(); });
        });
}

fd::Future<void> Library::ensureDependenciesUploaded(const std::vector<UUID>& revisionIds)
{
    return enqueueOperation(
        [this, revisionIds]
        {
            // One update: a copy never sees the progress without its phase.
            updateState([](ServiceState& s) { s.syncProgress = SyncProgress{2, 0, 0}; });
            // The same pattern as in ensureDependenciesDownloaded, with the progress starting in
            // phase 2.
            try
            {
                uploadAllDependencies(revisionIds, makeCountingTracker()).wait();
            }
            catch (...)
            {
                updateState([](ServiceState& s) { s.syncProgress.reset(); });
                throw;
            }
            updateState([](ServiceState& s) { s.syncProgress.reset(); });
        });
}

//==============================================================================
fd::Future<LibraryItemRevision> Library::getItemRevision(const UUID& revisionId, bool fetchIfMissing)
{
    // Looks in the local database first and downloads only when allowed to, with everything the
    // revision refers to. Each continuation takes a guard before using the service, because this
    // does not run as a queued operation.
    auto work = database->tryGetLibraryItemRevision(revisionId)
                    .then(
                        [this, guard = lifetime.ref(), revisionId,
                         fetchIfMissing](std::optional<LibraryItemRevision>&& stored) -> fd::Future<LibraryItemRevision>
                        {
                            if (stored)
                                return fd::makeResolvedFuture(std::move(*stored));
                            if (!fetchIfMissing)
                                throw std::runtime_error("Library item revision not found");
                            return guard(
                                [&]
                                {
                                    // No tracker is passed, so a single read leaves syncProgress
                                    // alone even while a synchronisation is counting. The revision
                                    // is then read back from the database, as the download itself
                                    // returns no records.
                                    return downloadAllDependencies({revisionId}, nullptr)
                                        .then([this, guard, revisionId]
                                              { return guard([&] { return database->getLibraryItemRevision(revisionId); }); });
                                });
                        });
    // The database or the network may answer late or not at all during shutdown; the wrapper lets
    // the caller's wait end anyway.
    return settleOnShutdown(std::move(work));
}

fd::Future<void> Library::storeItemAndRevision(const LibraryItem& item, const LibraryItemRevision& revision)
{
    // The revision names the item, so both are handed over in one update.
    return database->bulkUpdate({.items = {item}, .revisions = {revision}});
}

fd::Future<void> Library::storeRevision(const LibraryItemRevision& revision)
{
    return database->bulkUpdate({.revisions = {revision}});
}

//==============================================================================
fd::Future<Library::FolderData> loadFolderDataForBlob(const std::shared_ptr<ContentLoader>& contentLoader,
                                                      const std::string& contentHash)
{
    // Text that is not valid JSON makes parse throw inside the continuation, so the caller sees a
    // failed future.
    return contentLoader->loadTextForBlob(contentHash)
        .then([](std::string&& text) { return folderDataFromJson(nlohmann::json::parse(text)); });
}

fd::Future<Library::FolderData> loadFolderData(const std::shared_ptr<ContentLoader>& contentLoader,
                                               const LibraryItemRevision& revision)
{
    return loadFolderDataForBlob(contentLoader, revision.dataHash);
}

fd::Future<LibraryItemRevision> saveFolderData(const std::shared_ptr<ContentLoader>& contentLoader,
                                               const std::shared_ptr<LocalDatabase>& database,
                                               const Library::FolderData& folder,
                                               qdx::core::UUIDv7Generator& idGenerator, const UUID& userId,
                                               const LibraryItem& item)
{
    // Both checks come before anything is stored, and they throw straight to the caller instead of
    // failing the returned future.
    folder.checkIntegrity();
    if (userId != item.createdBy)
        throw std::runtime_error("Item/revision owner mismatch");

    // A damaged entry reads as the nil id; listing it would make every later
    // upload of the folder fail on a revision nobody holds.
    std::set<UUID> references;
    for (const auto& entry : folder.entries)
        if (entry.revisionId.isSet())
            references.insert(entry.revisionId);
    // Different dots may carry the same tag. The set leaves one of each in sorted order: bass,
    // lead and bass again become bass, lead.
    std::set<std::string> tags;
    for (const auto& [dot, tag] : folder.tags)
        tags.insert(tag);

    LibraryItemRevision revision;
    revision.versionCounter = 0;
    revision.createdBy = userId;
    revision.updatedBy = userId;
    revision.item = item.id;
    revision.name = folder.name ? folder.name->value : std::string();
    revision.dataSchemaVersion = folderSchemaVersion;
    revision.published = false;
    revision.metadata = LibraryItemRevision::Metadata{};
    // The folder may have no description, or one whose value is unset; in both cases the metadata
    // keeps none.
    if (folder.description && folder.description->value)
        revision.metadata->description = *folder.description->value;
    revision.metadata->tags = std::vector<std::string>(tags.begin(), tags.end());
    revision.references.assign(references.begin(), references.end());

    const std::string text = folderDataToJson(folder).dump();
    revision.createdAt = qdx::core::currentDateTime();
    revision.updatedAt = revision.createdAt;
    revision.id = idGenerator.generate();

    // Declared outside the try block so that only an exception from starting the blob is turned
    // into a failed future here; one that comes later arrives through blob itself.
    fd::Future<Blob> blob;
    try
    {
        blob = contentLoader->createTextBlob("library", "application/json", text);
    }
    catch (...)
    {
        auto failed = fd::makePromise<LibraryItemRevision>();
        failed.promise.reject(std::current_exception());
        return failed.future;
    }
    return blob.then(
        [database = database.get(), revision = std::move(revision)](Blob&& stored) mutable
        {
            // The content hash is known only once the blob is stored. Filling it in here also
            // keeps the order: content first, then the revision that names it.
            revision.dataHash = stored.contentHash;
            return database->createOrUpdateLibraryItemRevision(revision);
        });
}

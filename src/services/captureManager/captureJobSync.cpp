/*
 * Brings the two job lists into agreement in one blocking pass. syncOnce fetches both lists, drops
 * the refused jobs, has partitionCaptureJobs sort the rest into four groups and works through the
 * groups in turn. The local-only and remote-only loops may still add to the differing group when a
 * lookup by id finds the other side after all, so the merge loop has to run after both. Nothing is
 * remembered between passes: work left half done shows up again in the next pass's fresh lists.
 */
#include "services/captureManager/captureJobSync.h"

#include "core/future.h"
#include "core/logging.h"
#include "services/account/userManager.h"
#include "services/backend/backendAPI.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

using backendAPI::RemoteCaptureJob;
using backendAPI::RemoteCaptureJobIn;
using backendAPI::RemoteCaptureJobState;

namespace
{

// Times are compared as unsigned numbers, so a time before 1970 counts as
// later than every other.
bool isLater(qdx::core::DateTime a, qdx::core::DateTime b)
{
    return static_cast<std::uint64_t>(a.milliseconds) > static_cast<std::uint64_t>(b.milliseconds);
}

// An absent progress equals only another absent one, so a job at 0 still differs from a job
// without any progress.
bool sameProgress(const std::optional<float>& a, const std::optional<float>& b)
{
    if (!a || !b)
        return !a && !b;
    return *a == *b; // false for NaN
}

RemoteCaptureJobIn toRemote(const CaptureJob& job)
{
    // Filled by position, so the order must follow the members of RemoteCaptureJobIn; hidden and
    // cancelled could be swapped without a compile error. The 0 is the version counter of a job
    // the backend does not have yet; the local row's counter is not sent.
    return {job.id,         0,
            job.createdBy,  job.updatedBy,
            job.createdAt,  job.updatedAt,
            job.parameters, job.inputBlobHash,
            job.state,      job.hidden,
            job.cancelled};
}

CaptureJob fromRemote(const RemoteCaptureJob& remote)
{
    CaptureJob job;
    job.id = remote.id;
    // The backend's counter is not carried over, because the two sides count their versions
    // separately.
    job.versionCounter = 0;
    job.createdBy = remote.createdBy;
    job.updatedBy = remote.updatedBy;
    job.createdAt = remote.createdAt;
    job.updatedAt = remote.updatedAt;
    job.parameters = remote.parameters;
    job.inputBlobHash = remote.inputBlobHash;
    job.state = remote.state;
    job.cancelled = remote.cancelled;
    job.progress = remote.progress;
    job.hidden = remote.hidden;
    job.estimatedStartSeconds = remote.estimatedStartSeconds;
    job.estimatedCompletionSeconds = remote.estimatedCompletionSeconds;
    // Left for the next synchronisation: the pair then differs, and the merge
    // takes the hash and queues its download.
    job.outputBlobHash.reset();
    return job;
}

// Why the program refuses a job as the backend sent it, or nothing. Its
// hashes become file names and request paths here, so only plain ones pass;
// the hash itself is not quoted (it may be anything).
std::optional<const char*> refusalOf(const RemoteCaptureJob& remote)
{
    if (!isValidContentHash(remote.inputBlobHash))
        return "its input hash is not a content hash";
    // A job without an output hash passes, since there is no name or path to build from it yet.
    if (remote.outputBlobHash && !isValidContentHash(*remote.outputBlobHash))
        return "its output hash is not a content hash";
    return std::nullopt;
}

// True, with one WARNING naming the job, for a job the program refuses: it is
// left out of this synchronisation, and the others still merge.
bool refuse(const RemoteCaptureJob& remote)
{
    const auto why = refusalOf(remote);
    if (why)
        LOG_WARNING("CaptureJobSync: skipped the backend's job " << remote.id.toString() << ": " << *why);
    return why.has_value();
}

// Does nothing for a job without an output hash. Otherwise it waits for the store's answer, but
// not for the download it queues.
void queueDownloadUnlessPresent(BlobStore& store, const RemoteCaptureJob& remote)
{
    if (remote.outputBlobHash && !store.isBlobDownloaded(*remote.outputBlobHash).wait())
        store.queueDownload(*remote.outputBlobHash);
}

// The upload is queued but not waited for: the job stays local-only until a
// later synchronisation finds the package on the backend.
void queueUploadUnlessListed(BlobStore& store, const std::string& contentHash)
{
    // refusalOf sees only the backend's records; this hash comes from the local row and is checked
    // here before it enters the upload list.
    checkContentHash(contentHash);
    // Held over both the lookup and the insertion, so that another thread using this mutex cannot
    // list the same hash in between.
    std::unique_lock lock(store.mutex());
    if (BlobStore::findTransfer(store.uploadEntries(), contentHash) != nullptr)
        return;
    store.findOrAddUpload(contentHash);
    store.wakeList().notifyAll(lock);
}

bool syncOnce(LocalDatabase& database, backendAPI::BackendAPI& backend, BlobStore& store, UserManager& users)
{
    const std::optional<qdx::core::UUID> user = users.tryGetCurrentUserId();
    if (!user)
        return false;
    if (!backend.isConnected())
        return false;

    auto [remoteList, localJobs] =
        future::detail::joinAll(backend.getCaptureJobList(), database.getCaptureJobs(*user)).wait();
    // A refused job's local row is left as it is, and out of the local list
    // too: it would otherwise count as local-only and be fetched again.
    std::unordered_set<qdx::core::UUID> refusedIds;
    // The predicate runs once per job, so each refused job is logged once while its id is
    // collected for the local list below.
    std::erase_if(remoteList.jobs,
                  [&](const RemoteCaptureJob& remote)
                  {
                      if (!refuse(remote))
                          return false;
                      refusedIds.insert(remote.id);
                      return true;
                  });
    std::erase_if(localJobs, [&](const CaptureJob& job) { return refusedIds.contains(job.id); });
    PartitionedCaptureJobs parts = partitionCaptureJobs(localJobs, remoteList.jobs);
    // Set by writes to the database or to the backend's jobs. Queued uploads and downloads do not
    // count.
    bool changed = false;

    for (const CaptureJob& job : parts.localOnly)
    {
        // Missing from the list is not taken as proof that the backend lacks the job. It is asked
        // for by id, and a hit is merged instead of being created a second time.
        std::optional<RemoteCaptureJob> remote = backend.getCaptureJob(job.id).wait();
        const std::optional<Blob> blob = database.tryGetBlob(job.inputBlobHash).wait();
        if (!blob)
        {
            LOG_ERROR("CaptureQueueManager: local item not in remote, _AND_ input blob was not found: "
                      << job.inputBlobHash);
            // Only this job is passed over; the loop goes on with the others.
            continue;
        }
        if (remote)
        {
            // A job fetched by id has not been through the filter above, so it is tested here. If
            // refused, it is neither merged nor created.
            if (!refuse(*remote))
                parts.differing.emplace_back(job, std::move(*remote));
            continue;
        }
        if (backend.checkBlobHasBeenUploaded(*blob).wait())
        {
            backend.createCaptureJob(toRemote(job)).wait();
            changed = true;
        }
        else
        {
            queueUploadUnlessListed(store, job.inputBlobHash);
        }
    }

    for (const RemoteCaptureJob& remote : parts.remoteOnly)
    {
        // Hidden rows and rows of another user are not in the local list.
        if (std::optional<CaptureJob> local = database.getCaptureJob(remote.id).wait())
        {
            // Merging keeps the user's flags: a job hidden here but visible on the backend ends up
            // hidden on both sides, whereas storing fromRemote's row would take the backend's
            // value.
            parts.differing.emplace_back(std::move(*local), remote);
            continue;
        }
        database.createOrUpdateCaptureJob(fromRemote(remote)).wait();
        changed = true;
    }

    for (const auto& [local, remote] : parts.differing)
    {
        queueDownloadUnlessPresent(store, remote);
        const auto [merged, update] = mergeCaptureJob(local, remote);
        // The local write comes first because it can fail on a version conflict; the backend has
        // then not yet been sent this pair's update, and the repeated pass merges it afresh.
        database.createOrUpdateCaptureJob(merged).wait();
        backend.updateCaptureJob(update).wait();
        changed = true;
    }

    // These pairs need no write, but a model whose file is not here yet is still asked for again.
    for (const auto& pair : parts.equal)
        queueDownloadUnlessPresent(store, pair.second);

    return changed;
}

} // namespace

PartitionedCaptureJobs partitionCaptureJobs(const std::vector<CaptureJob>& local,
                                            const std::vector<RemoteCaptureJob>& remote)
{
    // Points into `remote`, which must stay unchanged while the map is in use; the groups receive
    // copies.
    std::unordered_map<qdx::core::UUID, const RemoteCaptureJob*> remoteById;
    for (const RemoteCaptureJob& job : remote)
        remoteById[job.id] = &job;

    PartitionedCaptureJobs parts;
    std::unordered_set<qdx::core::UUID> localIds;
    for (const CaptureJob& job : local)
    {
        localIds.insert(job.id);
        const auto found = remoteById.find(job.id);
        if (found == remoteById.end())
            parts.localOnly.push_back(job);
        else if (captureJobMatchesRemote(job, *found->second))
            parts.equal.emplace_back(job, *found->second);
        else
            parts.differing.emplace_back(job, *found->second);
    }
    // Picks up what the local loop did not meet. With local jobs A and B and backend jobs B and C,
    // A is local-only, B is equal or differing, and C is remote-only.
    for (const auto& [id, job] : remoteById)
        if (!localIds.contains(id))
            parts.remoteOnly.push_back(*job);
    return parts;
}

bool captureJobMatchesRemote(const CaptureJob& local, const RemoteCaptureJob& remote)
{
    // A field that mergeCaptureJob starts to carry over has to be compared here as well, or a pair
    // differing only in that field counts as equal and is not merged.
    return local.id == remote.id && local.parameters == remote.parameters &&
           local.inputBlobHash == remote.inputBlobHash && local.state == remote.state &&
           local.updatedAt == remote.updatedAt && local.cancelled == remote.cancelled &&
           sameProgress(local.progress, remote.progress) && local.outputBlobHash == remote.outputBlobHash &&
           local.hidden == remote.hidden && local.estimatedStartSeconds == remote.estimatedStartSeconds &&
           local.estimatedCompletionSeconds == remote.estimatedCompletionSeconds;
}

std::pair<CaptureJob, RemoteCaptureJobIn> mergeCaptureJob(const CaptureJob& local,
                                                          const RemoteCaptureJob& remote)
{
    RemoteCaptureJobState state = remote.state;
    // With the local job QUEUED at 2000 and the backend's ERROR at 1000, the job stays QUEUED.
    // With both at 1000 the ERROR wins, since the local time must be strictly later.
    if (remote.state == RemoteCaptureJobState::ERROR && local.state == RemoteCaptureJobState::QUEUED &&
        isLater(local.updatedAt, remote.updatedAt))
        state = RemoteCaptureJobState::QUEUED;
    // The same time goes into the stored job and the update, so that the pair can compare as equal
    // in a later pass.
    const qdx::core::DateTime updatedAt =
        isLater(local.updatedAt, remote.updatedAt) ? local.updatedAt : remote.updatedAt;
    const bool cancelled = local.cancelled || remote.cancelled;
    const bool hidden = local.hidden || remote.hidden;

    // Starting from the local job keeps its versionCounter, updatedBy, parameters and
    // inputBlobHash; only the fields assigned below change.
    CaptureJob merged = local;
    merged.createdBy = remote.createdBy;
    merged.createdAt = remote.createdAt;
    merged.updatedAt = updatedAt;
    merged.state = state;
    merged.cancelled = cancelled;
    merged.hidden = hidden;
    // Assigned even when empty: a progress, output hash or estimate that the backend no longer
    // reports is cleared here too.
    merged.progress = remote.progress;
    merged.outputBlobHash = remote.outputBlobHash;
    merged.estimatedStartSeconds = remote.estimatedStartSeconds;
    merged.estimatedCompletionSeconds = remote.estimatedCompletionSeconds;

    // Also filled by position, with hidden before cancelled. The processing results are not sent
    // back, as they are the backend's own.
    const RemoteCaptureJobIn update{
        remote.id, remote.versionCounter, remote.createdBy,    local.updatedBy, remote.createdAt,
        updatedAt, local.parameters,      local.inputBlobHash, state,           hidden,
        cancelled};
    return {std::move(merged), update};
}

bool syncRemoteWithLocal(LocalDatabase& database, backendAPI::BackendAPI& backend, BlobStore& store,
                         UserManager& users, const RetryPacing& pacing)
{
    // The whole of syncOnce is repeated, login and connection checks included, so a logout between
    // two attempts ends in false instead of another merge.
    return withOCCRetry([&] { return syncOnce(database, backend, store, users); }, pacing);
}

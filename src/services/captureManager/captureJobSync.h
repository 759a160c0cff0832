#pragma once

// Capture job synchronisation: brings the logged-in user's local capture jobs
// and the backend's into agreement. Local jobs go to the backend once their
// package is uploaded (the upload is asked for when it is not), the backend's
// jobs come into the local database, jobs that differ are merged and written
// both ways, and every trained model the backend reports is queued for
// download.
//
// The backend owns processing results (state, progress, output, estimates)
// and creation facts; the local side owns what the user made (parameters,
// package, last editor); the user's two flags, hidden and cancelled, stay set
// once either side set them.

#include "services/backend/captureJobRecords.h"
#include "services/store/captureJob.h"
#include "services/store/sqlite.h"

#include <utility>
#include <vector>

class LocalDatabase;
class BlobStore;
class UserManager;
namespace backendAPI
{
class BackendAPI;
}

struct PartitionedCaptureJobs
{
    using Pair = std::pair<CaptureJob, backendAPI::RemoteCaptureJob>;

    std::vector<CaptureJob> localOnly;                    // in local order
    std::vector<backendAPI::RemoteCaptureJob> remoteOnly; // in no defined order
    std::vector<Pair> differing;                          // in local order
    std::vector<Pair> equal;                              // in local order
};

// Pairs jobs by id. When the backend lists an id twice, its later entry wins.
PartitionedCaptureJobs partitionCaptureJobs(const std::vector<CaptureJob>& local,
                                            const std::vector<backendAPI::RemoteCaptureJob>& remote);

// Whether a sync has nothing to write for the pair: every field that either
// side changes is equal. versionCounter, createdBy, updatedBy, createdAt and
// the backend's errorMessage are not compared; a NaN progress never matches.
bool captureJobMatchesRemote(const CaptureJob& local, const backendAPI::RemoteCaptureJob& remote);

// The merged job to store locally (guarded by the local versionCounter) and
// the update to send (carrying the backend's versionCounter). The state is
// the backend's, except that a job the user restarted here (QUEUED, updated
// strictly later than the backend's ERROR, times compared unsigned) stays
// QUEUED until the backend has seen the restart.
std::pair<CaptureJob, backendAPI::RemoteCaptureJobIn>
mergeCaptureJob(const CaptureJob& local, const backendAPI::RemoteCaptureJob& remote);

// One synchronisation, on the calling thread, waiting for every operation it
// starts; true when it wrote anything locally or remotely. Returns false at
// once, doing nothing, when nobody is logged in or the backend is not
// connected. A backend job whose input or output hash is not a plain content
// hash is skipped with one WARNING naming it (its local row, if any, is left
// alone); the other jobs still merge. A local version conflict runs the whole synchronisation again
// with fresh lists (withOCCRetry, paced by `pacing`); any other failure, a
// backend's refusal (a 409 included) among them, is thrown, and what was
// written before stays written.
bool syncRemoteWithLocal(LocalDatabase& database, backendAPI::BackendAPI& backend, BlobStore& store,
                         UserManager& users, const RetryPacing& pacing = {});

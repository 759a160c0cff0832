#pragma once

// Revision reconciliation and the synchronisation of the user's library with
// the backend (the Library members are declared in library.h).
//
// The user's root revision id is stored twice: in the local user root record
// and in the backend's. A synchronisation reads both, merges them into one
// root revision (downloading what the remote one needs first), uploads what
// that revision needs, then points the backend's root at it and only then the
// local one. Each side's root therefore only ever names a revision whose
// whole closure is on that side, and an attempt that fails half way leaves
// records nothing reachable names, never a root that names something absent.
// Either root write is guarded by its record's version counter: a conflict
// (another process on the same database, another installation on the
// backend) reruns the whole attempt from a fresh reading of both roots.
//
// Reconciliation picks, for one node of the tree, the local or the remote
// revision, or stores a merge of two concurrent folder states and picks that;
// the folder merge asks it again for every entry changed on both sides, so a
// tree is reconciled from the top down as far as the two sides differ.

#include "core/future.h"
#include "services/backend/syncRecords.h"

#include <memory>

namespace backendAPI
{
class BackendAPI;
}

// The backend's bulk update, with a 409 answer turned into
// OCCRetryTransactionException: only for the write of a user root, whose
// version counter is what a 409 there is about. Every other failure passes
// unchanged.
future::detail::Future<void> bulkUpdateRemote(const std::shared_ptr<backendAPI::BackendAPI>& api,
                                              const backendAPI::UpdateRequest& request);

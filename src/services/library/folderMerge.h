#pragma once

// Comparing and joining two states of one folder: the local one and the
// backend's (remote) one. Both are pure functions of the two values (and of
// the reconciler that the merge consults); neither changes its inputs.
//
// Dot replica indices mean something only inside one state, so everything
// here decides by replica names: exchanging local and remote changes only the
// order of the merged replica list and, for entries changed on both sides,
// what the reconciler is asked; which changes survive and the order of the
// entries stay the same.
//
// Both sides must be states as the folder reader accepts them: every dot names
// a replica of its own state and each state has one counter per replica. A
// dot that names no replica throws std::runtime_error rather than read past
// the replica list.
//
// What the join keeps, and what the sync relies on:
//  - Concurrent insertions at one place are ordered pairwise, the smaller key
//    first; this is not a sequence type that gives one order under any order
//    of delivery.
//  - An entry changed on both sides carries the union of its value dots, so
//    an entry removed on a third installation can come back in some merge
//    orders: nothing is lost, but an entry may reappear. For the same reason
//    an entry that both sides hold and neither changed, with value dots that
//    differ, keeps the local side's value: the two orders of a merge can
//    differ there.
//  - Registers join associatively while a write never carries an earlier
//    time than a write it has seen, which the folder changes ensure for
//    registers they overwrite. Properties written anew for an entry whose
//    earlier properties were removed here (the entry having come back through
//    a concurrent change) take the clock as it is, and with a clock behind
//    the removed write the order of merges can decide between them.
//  Changing any of these would change merge results for documents that other
//  installations already hold. Convergence rests on the backend acting as the
//  hub: each merge is written to both sides, and a side that dominates is
//  taken as it is.

#include "services/library/folderData.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The translation between the replica indices of two dot contexts and those
// of their join. Names match by exact bytes; the first match in list order
// counts. The merged replicas are the local names in local order, then the
// remote names the local side lacks, in remote order.
struct ReplicaMapping
{
    std::vector<std::optional<std::uint32_t>> localToRemote;
    std::vector<std::optional<std::uint32_t>> remoteToLocal;
    std::vector<std::uint32_t> localToMerged;
    std::vector<std::uint32_t> remoteToMerged;
    std::vector<std::string> mergedReplicas;
};

ReplicaMapping makeReplicaMapping(const DotContext& local, const DotContext& remote);

// The operations declared on the folder types (folderData.h), defined here:
//  - DotContext::compare: dense counters are compared per replica name (a name
//    one side lacks counts as counter 0 there); then a sparse dot the other
//    side does not contain puts its own side ahead.
//    FolderData::compareCausality does the same for two states' contexts.
//  - DotContext::join: exactly the dots of both contexts, under the merged
//    replicas, with every run of sparse dots that continues a dense counter
//    folded into it.
//  - FolderData::merge: the registers (name, description and both entry
//    properties) by last writer, with a write that saw the other winning over
//    time; tags and the properties' keys as add-wins sets; entries surviving
//    when present on both sides or changed on the side that holds them, in an
//    order decided pairwise from both lists; the context join. The reconciler
//    is asked synchronously, once for each entry changed on both sides and for
//    no other; whatever it throws leaves the merge as it is.

// The parts of the join, for callers that need one of them alone. Each reads
// both input contexts (never the joined one) to tell what a side has seen.
class FolderJoin
{
public:
    // The contexts must outlive the join.
    FolderJoin(const DotContext& local, const DotContext& remote);

    const ReplicaMapping& mapping() const { return replicaMapping; }

    // The local dot's replica is known remotely and the remote context holds it.
    bool seenByRemote(const Dot& localDot) const;
    bool seenByLocal(const Dot& remoteDot) const;

    Dot fromLocal(const Dot& localDot) const;
    Dot fromRemote(const Dot& remoteDot) const;

    // Both absent: absent; one present: that one. Otherwise a write that has
    // seen the other's wins; failing that, the later time (as unsigned 64-bit
    // milliseconds), then the byte-greater replica name, then the local one.
    // The winner keeps its time and value; its dot is translated.
    template <typename T>
    std::optional<LWWRegister<T>> joinRegister(const std::optional<LWWRegister<T>>& local,
                                               const std::optional<LWWRegister<T>>& remote) const;

    std::map<Dot, std::string> joinTags(const std::map<Dot, std::string>& local,
                                        const std::map<Dot, std::string>& remote) const;
    std::map<Dot, Dot> joinKeys(const std::map<Dot, Dot>& local, const std::map<Dot, Dot>& remote) const;
    EntryMap joinEntryMap(const EntryMap& local, const EntryMap& remote) const;
    std::vector<FolderEntry> joinEntries(const std::vector<FolderEntry>& local, const std::vector<FolderEntry>& remote,
                                         const RevisionReconciler& reconciler) const;

private:
    enum class Winner
    {
        Local,
        Remote
    };
    Winner registerWinner(const Dot& localDot, qdx::core::DateTime localTime, const Dot& remoteDot,
                          qdx::core::DateTime remoteTime) const;
    EntryProperties propertiesFromLocal(const EntryProperties& properties) const;
    EntryProperties propertiesFromRemote(const EntryProperties& properties) const;

    const DotContext& localContext;
    const DotContext& remoteContext;
    ReplicaMapping replicaMapping;
};

template <typename T>
std::optional<LWWRegister<T>> FolderJoin::joinRegister(const std::optional<LWWRegister<T>>& local,
                                                       const std::optional<LWWRegister<T>>& remote) const
{
    if (!local && !remote)
        return std::nullopt;
    if (local && (!remote || registerWinner(local->dot, local->time, remote->dot, remote->time) == Winner::Local))
        return LWWRegister<T>{fromLocal(local->dot), local->time, local->value};
    return LWWRegister<T>{fromRemote(remote->dot), remote->time, remote->value};
}

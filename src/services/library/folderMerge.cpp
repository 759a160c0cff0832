/*
 * Compares and merges two folder states that were changed independently. Each side numbers
 * replicas by its own list, so makeReplicaMapping first relates both numberings to one merged
 * list, and FolderJoin keeps that mapping for all the joins of one merge. The rule shared by tags,
 * keys and entries is that an item held by one side only is new if the other side's context has
 * not seen its dots, and was removed there if it has. Questions about what a side has seen use
 * that side's own numbering; results carry merged numbers. FolderData::merge runs the joins and
 * finishes with the context, through the same mapping.
 */
#include "services/library/folderMerge.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace
{

const char* const unknownReplicaMessage = "Folder state names an unknown replica";

// A replica the context does not list counts as 0, meaning that nothing of it has been seen.
std::uint64_t denseCounterOf(const DotContext& context, std::optional<std::uint32_t> index)
{
    return index ? context.counters.at(*index) : 0;
}

// Whether a dot of one side is in the other side's context, through the
// translation of its replica index.
bool seenAcross(const Dot& dot, const std::vector<std::optional<std::uint32_t>>& toOther, const DotContext& other)
{
    // The bounds check must precede the lookup, which does not check. If replica index 2 here is
    // index 0 there, dot {2, 5} is asked for as {0, 5}; a replica without a counterpart makes the
    // dot unseen.
    if (dot.replicaIndex >= toOther.size())
        throw std::runtime_error(unknownReplicaMessage);
    const auto otherIndex = toOther[dot.replicaIndex];
    return otherIndex && other.contains(Dot{*otherIndex, dot.counter});
}

Dot translateMergeDot(const Dot& dot, const std::vector<std::uint32_t>& toMerged)
{
    if (dot.replicaIndex >= toMerged.size())
        throw std::runtime_error(unknownReplicaMessage);
    return Dot{toMerged[dot.replicaIndex], dot.counter};
}

Causality causalityOf(bool localAhead, bool remoteAhead)
{
    if (localAhead && remoteAhead)
        return Causality::Concurrent;
    if (localAhead)
        return Causality::LocalDominates;
    return remoteAhead ? Causality::RemoteDominates : Causality::Equal;
}

} // namespace

// Local replicas keep their positions and names known only to the remote side are appended. Local
// [A, B] and remote [B, C] give merged [A, B, C], localToRemote [none, 0], localToMerged [0, 1],
// remoteToLocal [1, none] and remoteToMerged [1, 2].
ReplicaMapping makeReplicaMapping(const DotContext& local, const DotContext& remote)
{
    ReplicaMapping mapping;
    std::unordered_map<std::string_view, std::uint32_t> localIndex;
    std::unordered_map<std::string_view, std::uint32_t> remoteIndex;
    localIndex.reserve(local.replicas.size());
    remoteIndex.reserve(remote.replicas.size());
    for (std::uint32_t i = 0; i < local.replicas.size(); ++i)
        localIndex.emplace(local.replicas[i], i); // emplace keeps the first of a repeated name
    for (std::uint32_t j = 0; j < remote.replicas.size(); ++j)
        remoteIndex.emplace(remote.replicas[j], j);

    mapping.mergedReplicas = local.replicas;
    mapping.localToRemote.reserve(local.replicas.size());
    mapping.localToMerged.reserve(local.replicas.size());
    for (std::uint32_t i = 0; i < local.replicas.size(); ++i)
    {
        const auto found = remoteIndex.find(local.replicas[i]);
        mapping.localToRemote.push_back(found == remoteIndex.end() ? std::nullopt
                                                                   : std::optional<std::uint32_t>(found->second));
        mapping.localToMerged.push_back(i);
    }

    // A name new to the merged list gets one index, however often the remote
    // list repeats it.
    std::unordered_map<std::string_view, std::uint32_t> addedIndex;
    mapping.remoteToLocal.reserve(remote.replicas.size());
    mapping.remoteToMerged.reserve(remote.replicas.size());
    for (std::uint32_t j = 0; j < remote.replicas.size(); ++j)
    {
        const std::string& name = remote.replicas[j];
        const auto found = localIndex.find(name);
        if (found != localIndex.end())
        {
            mapping.remoteToLocal.push_back(found->second);
            mapping.remoteToMerged.push_back(found->second);
            continue;
        }
        mapping.remoteToLocal.push_back(std::nullopt);
        // The proposed index is the list's size before the push, and emplace ignores it for a name
        // already added. The map's views refer to the remote strings, not to mergedReplicas, whose
        // strings may move as it grows.
        const auto [added, isNew] =
            addedIndex.emplace(name, static_cast<std::uint32_t>(mapping.mergedReplicas.size()));
        if (isNew)
            mapping.mergedReplicas.push_back(name);
        mapping.remoteToMerged.push_back(added->second);
    }
    return mapping;
}

// Finds out whether each side has seen something the other has not. Both dense passes are needed,
// because a replica known only to the remote side turns up only in the second: local A:3 against
// remote A:3, B:1 is equal in the first pass, then 0 < 1 puts the remote ahead.
Causality DotContext::compare(const DotContext& remote, const ReplicaMapping& mapping) const
{
    const DotContext& local = *this;
    bool localAhead = false;
    bool remoteAhead = false;
    for (std::size_t i = 0; i < local.counters.size() && i < mapping.localToRemote.size(); ++i)
    {
        const std::uint64_t theirs = denseCounterOf(remote, mapping.localToRemote[i]);
        localAhead = localAhead || local.counters[i] > theirs;
        remoteAhead = remoteAhead || local.counters[i] < theirs;
    }
    for (std::size_t j = 0; j < remote.counters.size() && j < mapping.remoteToLocal.size(); ++j)
    {
        const std::uint64_t ours = denseCounterOf(local, mapping.remoteToLocal[j]);
        localAhead = localAhead || ours > remote.counters[j];
        remoteAhead = remoteAhead || ours < remote.counters[j];
    }
    // Two dense counters pointing opposite ways already settle the answer, so the sparse dots need
    // not be walked.
    if (localAhead && remoteAhead)
        return Causality::Concurrent;

    for (const Dot& dot : local.sparse)
        localAhead = localAhead || !seenAcross(dot, mapping.localToRemote, remote);
    for (const Dot& dot : remote.sparse)
        remoteAhead = remoteAhead || !seenAcross(dot, mapping.remoteToLocal, local);
    return causalityOf(localAhead, remoteAhead);
}

// Looks at the contexts alone. Names, tags and entries are not compared, so two folders with equal
// contexts count as Equal whatever they hold.
Causality FolderData::compareCausality(const FolderData& local, const FolderData& remote)
{
    return local.dotContext.compare(remote.dotContext, makeReplicaMapping(local.dotContext, remote.dotContext));
}

// Takes the higher dense counter for each merged replica, then the union of the sparse dots,
// folding those that continue a dense run. The mapping must be the one that renumbered the
// folder's contents, or the context would describe other replicas than the dots do.
DotContext DotContext::join(const DotContext& remote, const ReplicaMapping& mapping) const
{
    const DotContext& local = *this;
    DotContext joined;
    joined.replicas = mapping.mergedReplicas;
    joined.counters.assign(joined.replicas.size(), 0);
    const auto raise = [&](std::uint32_t merged, std::uint64_t counter)
    { joined.counters[merged] = std::max(joined.counters[merged], counter); };
    // The dot with counter 0 is there for the bounds check in translateMergeDot: a counter beyond
    // the replica list throws instead of indexing past the table.
    for (std::size_t i = 0; i < local.counters.size(); ++i)
        raise(translateMergeDot(Dot{static_cast<std::uint32_t>(i), 0}, mapping.localToMerged).replicaIndex,
              local.counters[i]);
    for (std::size_t j = 0; j < remote.counters.size(); ++j)
        raise(translateMergeDot(Dot{static_cast<std::uint32_t>(j), 0}, mapping.remoteToMerged).replicaIndex,
              remote.counters[j]);

    std::vector<Dot> sparse;
    sparse.reserve(local.sparse.size() + remote.sparse.size());
    for (const Dot& dot : local.sparse)
        sparse.push_back(translateMergeDot(dot, mapping.localToMerged));
    for (const Dot& dot : remote.sparse)
        sparse.push_back(translateMergeDot(dot, mapping.remoteToMerged));
    // Ascending counters, so that a run continuing a dense counter folds in
    // one pass; a dot left out of the run lies above everything folded later.
    std::sort(sparse.begin(), sparse.end(),
              [](const Dot& a, const Dot& b)
              { return a.counter != b.counter ? a.counter < b.counter : a.replicaIndex < b.replicaIndex; });
    for (const Dot& dot : sparse)
    {
        // With a dense counter of 4 and sparse 5, 5, 6, 8, the first 5 raises it to 5, the second
        // is skipped as covered, 6 raises it to 6, and 8 stays sparse because 7 is not there. The
        // covered test comes first, which also keeps dense + 1 from wrapping at the largest
        // counter.
        std::uint64_t& dense = joined.counters[dot.replicaIndex];
        if (dot.counter <= dense)
            continue;
        if (dot.counter == dense + 1)
            dense = dot.counter;
        else
            joined.sparse.insert(dot);
    }
    return joined;
}

FolderJoin::FolderJoin(const DotContext& local, const DotContext& remote)
    : localContext(local), remoteContext(remote), replicaMapping(makeReplicaMapping(local, remote))
{
}

// Expects a dot in the local numbering; one already passed through fromLocal must not come here,
// since its index belongs to the merged list.
bool FolderJoin::seenByRemote(const Dot& localDot) const
{
    return seenAcross(localDot, replicaMapping.localToRemote, remoteContext);
}

bool FolderJoin::seenByLocal(const Dot& remoteDot) const
{
    return seenAcross(remoteDot, replicaMapping.remoteToLocal, localContext);
}

Dot FolderJoin::fromLocal(const Dot& localDot) const
{
    return translateMergeDot(localDot, replicaMapping.localToMerged);
}

Dot FolderJoin::fromRemote(const Dot& remoteDot) const
{
    return translateMergeDot(remoteDot, replicaMapping.remoteToMerged);
}

// Causality decides first: if the remote side has seen the local write but not the other way
// round, the remote value was written with knowledge of the local one and wins, and the mirrored
// case gives Local. Only when both or neither have been seen do time and then replica name decide,
// so a later clock cannot beat a write that knowingly replaced it.
FolderJoin::Winner FolderJoin::registerWinner(const Dot& localDot, qdx::core::DateTime localTime,
                                              const Dot& remoteDot, qdx::core::DateTime remoteTime) const
{
    const bool localSeen = seenByRemote(localDot);
    const bool remoteSeen = seenByLocal(remoteDot);
    if (!remoteSeen && localSeen)
        return Winner::Remote;
    if (!localSeen && remoteSeen)
        return Winner::Local;
    // The comparison is unsigned, so a negative time would rank above any non-negative one.
    // Documents cannot bring one in, as readFolderTime refuses it.
    const auto localMs = static_cast<std::uint64_t>(localTime.milliseconds);
    const auto remoteMs = static_cast<std::uint64_t>(remoteTime.milliseconds);
    if (localMs != remoteMs)
        return localMs > remoteMs ? Winner::Local : Winner::Remote;
    // At equal times the name greater in byte order wins. Names are compared and not indices,
    // because a replica's index depends on which side is local. For times both 1000 and replicas
    // "a" and "b", the write from "b" wins on either side; equal names leave Local.
    const std::string& localName = replicaMapping.mergedReplicas[fromLocal(localDot).replicaIndex];
    const std::string& remoteName = replicaMapping.mergedReplicas[fromRemote(remoteDot).replicaIndex];
    return remoteName > localName ? Winner::Remote : Winner::Local;
}

// A local tag stays if the remote side still holds it or has never seen it. A remote tag is added
// only if its dot is unseen locally: a seen one was either carried over by the first loop or
// removed here, and adding it would bring a deleted tag back.
std::map<Dot, std::string> FolderJoin::joinTags(const std::map<Dot, std::string>& local,
                                                const std::map<Dot, std::string>& remote) const
{
    std::map<Dot, std::string> joined;
    for (const auto& [dot, text] : local)
    {
        // Seen remotely but gone there: removed on the remote side.
        if (seenByRemote(dot) &&
            !remote.contains(Dot{*replicaMapping.localToRemote[dot.replicaIndex], dot.counter}))
            continue;
        joined.emplace(fromLocal(dot), text);
    }
    for (const auto& [dot, text] : remote)
        if (!seenByLocal(dot))
            joined.emplace(fromRemote(dot), text);
    return joined;
}

std::map<Dot, Dot> FolderJoin::joinKeys(const std::map<Dot, Dot>& local, const std::map<Dot, Dot>& remote) const
{
    std::map<Dot, Dot> joined;
    for (const auto& [dot, key] : local)
    {
        // The order of the two conditions matters: seenByRemote returning true proves that the
        // index is in range and has a remote counterpart, without which the dereference would be
        // invalid.
        if (seenByRemote(dot) &&
            !remote.contains(Dot{*replicaMapping.localToRemote[dot.replicaIndex], dot.counter}))
            continue;
        // Unlike a tag's text, the mapped value is itself a dot, so it needs renumbering too.
        joined.emplace(fromLocal(dot), fromLocal(key));
    }
    for (const auto& [dot, key] : remote)
        if (!seenByLocal(dot))
            joined.emplace(fromRemote(dot), fromRemote(key));
    return joined;
}

// Used for a key whose properties only this side holds. Just the dots are renumbered; times and
// values stay, and absent registers remain absent.
EntryProperties FolderJoin::propertiesFromLocal(const EntryProperties& properties) const
{
    EntryProperties translated = properties;
    if (translated.isProtected)
        translated.isProtected->dot = fromLocal(translated.isProtected->dot);
    if (translated.systemName)
        translated.systemName->dot = fromLocal(translated.systemName->dot);
    return translated;
}

EntryProperties FolderJoin::propertiesFromRemote(const EntryProperties& properties) const
{
    EntryProperties translated = properties;
    if (translated.isProtected)
        translated.isProtected->dot = fromRemote(translated.isProtected->dot);
    if (translated.systemName)
        translated.systemName->dot = fromRemote(translated.systemName->dot);
    return translated;
}

// The joined keys decide which properties remain: the kvMap is rebuilt from them, so properties
// that no surviving key leads to are dropped.
EntryMap FolderJoin::joinEntryMap(const EntryMap& local, const EntryMap& remote) const
{
    EntryMap joined;
    joined.keys = joinKeys(local.keys, remote.keys);

    // Indexed by merged keys, so that a key held by both sides meets itself although the sides
    // number it differently. The pointers refer into the two arguments and avoid copying the
    // properties.
    std::map<Dot, const EntryProperties*> localProperties;
    std::map<Dot, const EntryProperties*> remoteProperties;
    for (const auto& [key, properties] : local.kvMap)
        localProperties.emplace(fromLocal(key), &properties);
    for (const auto& [key, properties] : remote.kvMap)
        remoteProperties.emplace(fromRemote(key), &properties);

    for (const auto& [dot, key] : joined.keys)
    {
        // Several dots may lead to one key; the first of them creates its properties. A key with
        // properties on neither side stays in keys but gets no kvMap element.
        if (joined.kvMap.contains(key))
            continue;
        const auto ours = localProperties.find(key);
        const auto theirs = remoteProperties.find(key);
        const bool hasOurs = ours != localProperties.end();
        const bool hasTheirs = theirs != remoteProperties.end();
        if (hasOurs && hasTheirs)
            joined.kvMap.emplace(key, EntryProperties{joinRegister(ours->second->isProtected, theirs->second->isProtected),
                                                      joinRegister(ours->second->systemName,
                                                                   theirs->second->systemName)});
        else if (hasOurs)
            joined.kvMap.emplace(key, propertiesFromLocal(*ours->second));
        else if (hasTheirs)
            joined.kvMap.emplace(key, propertiesFromRemote(*theirs->second));
    }
    return joined;
}

namespace
{

constexpr std::uint32_t noEntry = std::numeric_limits<std::uint32_t>::max();

// The merged keys of both entry lists, by open addressing: no allocation per
// key, so the join's cost grows with the folder and not with the allocator.
class MergeKeyIndex
{
public:
    // Picks the smallest power of two that is at least 16 and at least twice the number of keys:
    // 20 keys give 64 slots. The table does not grow, so the caller must pass an upper bound on
    // the distinct keys; at most half the slots then fill, and a probe is sure to meet a free one.
    explicit MergeKeyIndex(std::size_t keys)
    {
        while ((std::size_t{1} << bits) < 2 * keys)
            ++bits;
        slots.resize(std::size_t{1} << bits);
    }

    // The number kept for the key, or, for a key not seen before, next.
    std::uint32_t findOrAdd(const Dot& key, std::uint32_t next)
    {
        const std::size_t mask = slots.size() - 1;
        // The multiplication carries differences in the low bits up to the top bits, from which
        // the starting slot is taken; the shifted replica index keeps equal counters of different
        // replicas apart.
        const std::uint64_t mixed = (key.counter ^ (std::uint64_t{key.replicaIndex} << 40)) * 0x9e3779b97f4a7c15ULL;
        for (std::size_t at = static_cast<std::size_t>(mixed >> (64 - bits)) & mask;; at = (at + 1) & mask)
        {
            Slot& slot = slots[at];
            // A record of noEntry marks a free slot, so noEntry must not be stored as a number.
            // Nothing is erased from the table, so a free slot proves that the key is new.
            if (slot.record == noEntry)
            {
                slot = Slot{key, next};
                return next;
            }
            if (slot.key == key)
                return slot.record;
        }
    }

private:
    struct Slot
    {
        Dot key;
        std::uint32_t record = noEntry;
    };
    // Starting at 4 also keeps the shift by 64 - bits below 64, as a shift by the full width is
    // undefined.
    unsigned bits = 4;
    std::vector<Slot> slots;
};

// One key of either entry list, with what the join decides for it.
struct MergedEntryRecord
{
    Dot key; // merged
    std::uint32_t local = noEntry; // position in its list
    std::uint32_t remote = noEntry;
    std::uint32_t reconciled = noEntry; // the reconciler's answer, for an entry changed on both sides
    bool changedLocally = false;
    bool changedRemotely = false;
    bool taken = false;

    // An entry held by both sides stays. One held by a single side stays only if it has a dot the
    // other has not seen, because it is new or was edited while the other side removed it. With
    // the single dot {A, 3} and a remote context that has seen it, a local-only entry goes; a
    // further unseen dot {A, 9} keeps it.
    bool survives() const
    {
        return (local != noEntry && remote != noEntry) || (local != noEntry && changedLocally) ||
               (remote != noEntry && changedRemotely);
    }
};

} // namespace

std::vector<FolderEntry> FolderJoin::joinEntries(const std::vector<FolderEntry>& local,
                                                 const std::vector<FolderEntry>& remote,
                                                 const RevisionReconciler& reconciler) const
{
    // Every key once, whichever side holds it; the order lists below hold
    // record numbers, and a taken flag stands for removing a key from the
    // other list wherever it is, which keeps the join linear in the size of
    // the folder. A key that one list repeats (a state the integrity check
    // refuses) counts by its first occurrence and is appended at most once.
    std::vector<MergedEntryRecord> records;
    records.reserve(local.size() + remote.size());
    MergeKeyIndex recordOf(local.size() + remote.size());
    std::vector<std::uint32_t> localOrder;
    std::vector<std::uint32_t> remoteOrder;
    localOrder.reserve(local.size());
    remoteOrder.reserve(remote.size());

    for (std::uint32_t i = 0; i < local.size(); ++i)
    {
        const FolderEntry& entry = local[i];
        const Dot key = fromLocal(entry.key);
        // Offering records.size() as the next number makes the answer tell new from known: an
        // equal number means a new key, whose record must be appended at once, and a smaller one
        // means a repeat.
        const std::uint32_t number = recordOf.findOrAdd(key, static_cast<std::uint32_t>(records.size()));
        localOrder.push_back(number);
        if (number < records.size())
            continue;
        MergedEntryRecord& record = records.emplace_back();
        record.key = key;
        record.local = i;
        // An entry without dots counts as unchanged, so it stays only if both sides hold it.
        record.changedLocally =
            std::any_of(entry.dots.begin(), entry.dots.end(), [this](const Dot& dot) { return !seenByRemote(dot); });
    }
    for (std::uint32_t j = 0; j < remote.size(); ++j)
    {
        const FolderEntry& entry = remote[j];
        const Dot key = fromRemote(entry.key);
        const std::uint32_t number = recordOf.findOrAdd(key, static_cast<std::uint32_t>(records.size()));
        remoteOrder.push_back(number);
        MergedEntryRecord& record = number < records.size() ? records[number] : records.emplace_back();
        if (record.remote != noEntry)
            continue;
        record.key = key;
        record.remote = j;
        record.changedRemotely =
            std::any_of(entry.dots.begin(), entry.dots.end(), [this](const Dot& dot) { return !seenByLocal(dot); });
    }

    // The reconciler first, once per entry changed on both sides, in the
    // order of the records: whatever it throws leaves nothing half done.
    std::vector<qdx::core::UUID> reconciled;
    for (MergedEntryRecord& record : records)
        if (record.local != noEntry && record.remote != noEntry && record.changedLocally && record.changedRemotely)
        {
            // The reconciler is asked even when both revision ids are equal; what matters is that
            // each side has changes the other has not seen.
            record.reconciled = static_cast<std::uint32_t>(reconciled.size());
            reconciled.push_back(reconciler(local[record.local].revisionId, remote[record.remote].revisionId));
        }

    const auto mergedValue = [&](const MergedEntryRecord& record)
    {
        // The remote value is used when only the remote side holds the entry or only it changed
        // the entry. If neither side changed it, the local value stands.
        const bool fromRemoteSide =
            record.remote != noEntry && (record.local == noEntry || (record.changedRemotely && !record.changedLocally));
        const FolderEntry& source = fromRemoteSide ? remote[record.remote] : local[record.local];
        FolderEntry value{record.key, {}, source.revisionId};
        value.dots.reserve(source.dots.size());
        for (const Dot& dot : source.dots)
            value.dots.push_back(fromRemoteSide ? fromRemote(dot) : fromLocal(dot));
        if (record.reconciled != noEntry)
        {
            // A reconciled entry carries the dots of both sides, so that it descends from both
            // edits. Sorting must come before unique, which removes only neighbouring repeats.
            for (const Dot& dot : remote[record.remote].dots)
                value.dots.push_back(fromRemote(dot));
            std::sort(value.dots.begin(), value.dots.end());
            value.dots.erase(std::unique(value.dots.begin(), value.dots.end()), value.dots.end());
            value.revisionId = reconciled[record.reconciled];
        }
        return value;
    };

    // Of two keys the smaller is the one whose replica name comes first in
    // byte order, then the smaller counter: rank the merged names once.
    const auto& names = replicaMapping.mergedReplicas;
    std::vector<std::uint32_t> byName(names.size());
    for (std::uint32_t i = 0; i < byName.size(); ++i)
        byName[i] = i;
    std::sort(byName.begin(), byName.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
    std::vector<std::uint32_t> nameRank(names.size(), 0);
    // The first name keeps rank 0 and equal names share a rank, which leaves the decision to the
    // counter. Names [b, a, c] sort as indices [1, 0, 2] and give the ranks [1, 0, 2].
    for (std::size_t r = 1; r < byName.size(); ++r)
        nameRank[byName[r]] = names[byName[r]] == names[byName[r - 1]] ? nameRank[byName[r - 1]]
                                                                       : static_cast<std::uint32_t>(r);
    const auto smaller = [&](std::uint32_t a, std::uint32_t b)
    {
        const Dot& x = records[a].key;
        const Dot& y = records[b].key;
        const auto rx = nameRank[x.replicaIndex];
        const auto ry = nameRank[y.replicaIndex];
        return rx != ry ? (rx < ry ? a : b) : (x.counter <= y.counter ? a : b);
    };

    std::vector<FolderEntry> joined;
    joined.reserve(records.size());
    const auto take = [&](std::uint32_t number)
    {
        records[number].taken = true;
        joined.push_back(mergedValue(records[number]));
    };
    // Fronts of the order lists, past keys that are dropped or already taken.
    std::size_t l = 0;
    std::size_t r = 0;
    const auto settle = [&](const std::vector<std::uint32_t>& order, std::size_t& at)
    {
        while (at < order.size() && (records[order[at]].taken || !records[order[at]].survives()))
            ++at;
    };
    // Merges the two orders. Each round takes an entry or moves a front forward, so the loop ends.
    // Stepping past a key without taking it does not lose it: the local front passes only keys
    // changed remotely and not locally, the remote front only keys changed locally and not
    // remotely, so the key is still to come in the other list.
    for (;;)
    {
        settle(localOrder, l);
        settle(remoteOrder, r);
        if (l == localOrder.size() || r == remoteOrder.size())
            break;
        const std::uint32_t left = localOrder[l];
        const std::uint32_t right = remoteOrder[r];
        // Both lists agree on the next key. One take is enough, since the flag lets settle move
        // both fronts past it.
        if (left == right)
        {
            take(left);
            continue;
        }
        const MergedEntryRecord& lr = records[left];
        const MergedEntryRecord& rr = records[right];
        // If local is [N, P] and remote is [P], with N new locally, N is placed before P. With no
        // changes at all, local [P, Q] against remote [Q, P] falls to the smaller key, so both
        // sides reach the same order.
        if (lr.changedLocally || rr.changedRemotely)
        {
            // One side's change places its key; both do: the smaller first.
            const std::uint32_t first = !rr.changedRemotely ? left : !lr.changedLocally ? right : smaller(left, right);
            take(first);
        }
        else if (!lr.changedRemotely && rr.changedLocally)
            ++r; // R's place comes from the local list
        else if (!lr.changedRemotely && !rr.changedLocally)
            take(smaller(left, right));
        else if (!rr.changedLocally)
            ++l; // L's place comes from the remote list
        else if (smaller(left, right) == left)
            ++l;
        else
            ++r;
    }
    // One of the two lists is used up by now, so only one of these loops has anything to add. The
    // flags are tested again for each key, because settle looked no further than the front.
    for (std::size_t at = l; at < localOrder.size(); ++at)
        if (!records[localOrder[at]].taken && records[localOrder[at]].survives())
            take(localOrder[at]);
    for (std::size_t at = r; at < remoteOrder.size(); ++at)
        if (!records[remoteOrder[at]].taken && records[remoteOrder[at]].survives())
            take(remoteOrder[at]);
    return joined;
}

// One FolderJoin serves all parts, so their dots share a single numbering, and what was seen is
// judged against the two input contexts, not the joined one. The inputs are left unchanged, and an
// exception from the reconciler or from an unknown replica index passes to the caller without a
// result.
FolderData FolderData::merge(const FolderData& local, const FolderData& remote, const RevisionReconciler& reconciler)
{
    const FolderJoin join(local.dotContext, remote.dotContext);
    FolderData merged;
    merged.name = join.joinRegister(local.name, remote.name);
    merged.description = join.joinRegister(local.description, remote.description);
    merged.tags = join.joinTags(local.tags, remote.tags);
    merged.entries = join.joinEntries(local.entries, remote.entries, reconciler);
    merged.entryMap = join.joinEntryMap(local.entryMap, remote.entryMap);
    merged.dotContext = local.dotContext.join(remote.dotContext, join.mapping());
    return merged;
}

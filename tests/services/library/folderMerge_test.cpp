/*
 * Checks how two replicas' copies of a folder are compared and merged: the joined dot context, the
 * name, tags, entry order, replaced revisions and entry properties. Scenarios start from a common
 * folder, let each side make its own edits through edit(), then merge, mostly in both argument
 * orders, because both installations must reach the same result. A dot is a replica index with a
 * counter, and the index has meaning only within one folder's replica list, so dots from different
 * folders are compared by replica name. The later tests cover joins of bare contexts, when the
 * reconciler is called, what happens if it throws, and the refusal of dots that point outside the
 * replica list.
 */
#include "services/library/folderMerge.h"

#include "support/errorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace folderMergeTest
{
using qdx::core::DateTime;
using qdx::core::UUID;
using qdx::core::uuidLiteral;

namespace
{
// revA to revE fill the base folders, while revX, revY, revLocal and revRemote are brought in by
// edits. revReconciled is only ever the reconciler's answer, so finding it in a merged folder
// proves that the reconciler was used.
constexpr UUID revA = uuidLiteral("0190a1b2-0000-7000-8000-0000000000a0");
constexpr UUID revB = uuidLiteral("0190a1b2-0000-7000-8000-0000000000b0");
constexpr UUID revC = uuidLiteral("0190a1b2-0000-7000-8000-0000000000c0");
constexpr UUID revD = uuidLiteral("0190a1b2-0000-7000-8000-0000000000d0");
constexpr UUID revE = uuidLiteral("0190a1b2-0000-7000-8000-0000000000e0");
constexpr UUID revX = uuidLiteral("0190a1b2-0000-7000-8000-0000000000f1");
constexpr UUID revY = uuidLiteral("0190a1b2-0000-7000-8000-0000000000f2");
constexpr UUID revLocal = uuidLiteral("0190a1b2-0000-7000-8000-00000000011a");
constexpr UUID revRemote = uuidLiteral("0190a1b2-0000-7000-8000-00000000022b");
constexpr UUID revReconciled = uuidLiteral("0190a1b2-0000-7000-8000-00000000033c");

// The three names differ only after "install:", where 00000001 < 0000000a < 0000000b in byte
// order. The expected entry orders depend on the local replica sorting before the remote one, so
// new values must keep that order.
const std::string creator = "0190a1b2-0000-7000-8000-000000000001@install:00000001";
const std::string localReplica = "0190a1b2-0000-7000-8000-000000000001@install:0000000a";
const std::string remoteReplica = "0190a1b2-0000-7000-8000-000000000001@install:0000000b";

// Later writes use this time plus a positive offset, so they are never earlier than the base
// folder's own name.
constexpr std::int64_t baseMs = 1'767'225'600'000; // 2026-01-01T00:00:00Z

// The clock gives the same time on every call, so a case can set exact ties and gaps between
// writes.
RegisterClock clockAt(std::int64_t ms)
{
    return [ms] { return DateTime{ms}; };
}

// The default for merges that need no reconciliation: a call to it fails the running test, but it
// still returns a nil UUID so that the merge can finish and the other checks can report.
const RevisionReconciler refuseToReconcile = [](const UUID&, const UUID&) -> UUID
{
    ADD_FAILURE() << "the reconciler was asked about an entry not changed on both sides";
    return UUID{};
};

// Answers with the same revision whatever it is asked; the lambda holds its own copy of the
// answer, so it can outlive this call.
const RevisionReconciler reconcileTo(UUID answer)
{
    return [answer](const UUID&, const UUID&) { return answer; };
}

// One edit of a folder by one replica: a generator over the folder's context,
// whose grown context the folder takes at the end.
void edit(FolderData& folder, const std::string& replica, const std::function<void(FolderData&, DotGenerator&)>& change)
{
    DotGenerator generator{folder.dotContext, replica};
    change(folder, generator);
    // Without this step the folder would hold new dots that its context does not cover, and a
    // comparison would not see that this side had moved ahead.
    folder.dotContext = std::move(generator.context);
}

// A folder holding the revisions in order, made by the creator replica.
FolderData baseFolder(const std::vector<UUID>& revisions)
{
    return newFolderData("Base", revisions, creator, clockAt(baseMs));
}

// Finds an entry's key by the revision it shows now, so look it up before replacing that revision.
// With duplicates the first entry in list order is taken. A missing revision fails the test but
// gives an empty dot instead of reading through the end iterator.
Dot keyOf(const FolderData& folder, const UUID& revision)
{
    const auto found = std::find_if(folder.entries.begin(), folder.entries.end(),
                                    [&](const FolderEntry& e) { return e.revisionId == revision; });
    EXPECT_NE(found, folder.entries.end());
    return found == folder.entries.end() ? Dot{} : found->key;
}

std::vector<UUID> revisionsOf(const FolderData& folder)
{
    std::vector<UUID> revisions;
    for (const auto& entry : folder.entries)
        revisions.push_back(entry.revisionId);
    return revisions;
}

std::set<std::string> tagTextsOf(const FolderData& folder)
{
    // Using a set drops repeats: two dots that both carry "rock" count as one text, which is how a
    // tag held twice is meant to be seen.
    std::set<std::string> texts;
    for (const auto& [dot, text] : folder.tags)
        texts.insert(text);
    return texts;
}

// (replica name, counter): a dot as both sides mean it.
std::pair<std::string, std::uint64_t> named(const FolderData& folder, const Dot& dot)
{
    // Needed because a merge renumbers replicas: one listed at index 0 in the remote folder can be
    // at index 2 in the merged one. at() throws if the index is outside the list.
    return {folder.dotContext.replicas.at(dot.replicaIndex), dot.counter};
}

// The anchor must be a key from the folder being edited, which is why the cases call keyOf on that
// same folder inside the edit.
InsertTarget before(const Dot& anchor)
{
    return InsertTarget{{}, anchor, LibraryInsertLocation::Before};
}

// The start and end of the list need no anchor, so that field stays empty.
const InsertTarget atEnd{{}, std::nullopt, LibraryInsertLocation::End};
const InsertTarget atStart{{}, std::nullopt, LibraryInsertLocation::Start};

// One row of the table: build receives two equal folders and makes them diverge, then check merges
// or compares the results. The behaviour text is the trace shown when a row fails.
struct MergeCase
{
    const char* behaviour;
    std::function<void(FolderData& local, FolderData& remote)> build;
    std::function<void(const FolderData& local, const FolderData& remote)> check;
};

void expectMergedName(const FolderData& local, const FolderData& remote, const std::string& value)
{
    // The winner must not depend on which side is passed as local. The ASSERT below leaves only
    // this helper, and it must come first because the value is read through the optional.
    for (const auto& merged : {FolderData::merge(local, remote, refuseToReconcile),
                               FolderData::merge(remote, local, refuseToReconcile)})
    {
        ASSERT_TRUE(merged.name.has_value());
        EXPECT_EQ(merged.name->value, value);
    }
}

// Both orders of the merge give these revisions in this order.
void expectMergedRevisions(const FolderData& local, const FolderData& remote, const std::vector<UUID>& revisions,
                           const RevisionReconciler& reconciler = refuseToReconcile)
{
    // The two orders are checked separately with their own messages, so a merge that is right in
    // one direction only shows which direction is wrong.
    EXPECT_EQ(revisionsOf(FolderData::merge(local, remote, reconciler)), revisions) << "local into remote";
    EXPECT_EQ(revisionsOf(FolderData::merge(remote, local, reconciler)), revisions) << "remote into local";
}

// A folder that holds nothing but that dot context, of the creator replica.
FolderData contextOnly(std::uint64_t counter, std::set<Dot> sparse)
{
    FolderData folder;
    // The counters run parallel to the replicas: a counter of 3 covers dots 1 to 3 of that
    // replica, and sparse holds dots seen beyond a gap, such as 5 when 4 is missing.
    folder.dotContext = DotContext{{creator}, {counter}, std::move(sparse)};
    return folder;
}

void expectMergedContext(const FolderData& local, const FolderData& remote, const DotContext& joined)
{
    EXPECT_EQ(FolderData::merge(local, remote, refuseToReconcile).dotContext, joined);
    EXPECT_EQ(FolderData::merge(remote, local, refuseToReconcile).dotContext, joined);
}

// The lambdas capture nothing, so rows share no state and can be reordered or added to freely.
// Each starts from the folder with revisions A, B, C, unless its build replaces that.
std::vector<MergeCase> mergeCases()
{
    return {
        {"equal states compare as 0", [](FolderData&, FolderData&) {},
         [](const FolderData& l, const FolderData& r) { EXPECT_EQ(FolderData::compareCausality(l, r), Causality::Equal); }},
        {"a change on the local side only gives 2, on the remote side only 1",
         [](FolderData& l, FolderData&) { edit(l, localReplica, [](auto& f, auto& g) { removeAllTags(f, g); }); },
         [](const FolderData& l, const FolderData& r)
         {
             // The same pair is compared from both ends: swapping the arguments must turn
             // LocalDominates into RemoteDominates. The base folder has no tags, so this holds
             // only if removing all tags uses up a dot even when there is nothing to remove.
             EXPECT_EQ(FolderData::compareCausality(l, r), Causality::LocalDominates);
             EXPECT_EQ(FolderData::compareCausality(r, l), Causality::RemoteDominates);
         }},
        {"changes on both sides give 3",
         [](FolderData& l, FolderData& r)
         {
             edit(l, localReplica, [](auto& f, auto& g) { removeAllTags(f, g); });
             edit(r, remoteReplica, [](auto& f, auto& g) { removeAllTags(f, g); });
         },
         [](const FolderData& l, const FolderData& r) { EXPECT_EQ(FolderData::compareCausality(l, r), Causality::Concurrent); }},
        {"a replica only the remote side knows, with counter 0, does not make the remote side dominate",
         [](FolderData&, FolderData& r)
         {
             // Both lists must grow together, since a counter belongs to the replica at the same
             // index. Counter 0 means no dot has been seen, so knowing the name alone adds nothing
             // to the causal history.
             r.dotContext.replicas.push_back(remoteReplica);
             r.dotContext.counters.push_back(0);
         },
         [](const FolderData& l, const FolderData& r)
         {
             EXPECT_EQ(FolderData::compareCausality(l, r), Causality::Equal);
             EXPECT_EQ(FolderData::compareCausality(r, l), Causality::Equal);
         }},
        {"a sparse dot the other side lacks puts its side ahead",
         [](FolderData& l, FolderData&) { l.dotContext.sparse.insert(Dot{0, 9}); },
         [](const FolderData& l, const FolderData& r)
         { EXPECT_EQ(FolderData::compareCausality(l, r), Causality::LocalDominates); }},
        {"the same name write on both sides joins to that write",
         [](FolderData&, FolderData& r)
         { edit(r, remoteReplica, [](auto& f, auto& g) { setTags(f, g, {"rock"}); }); },
         [](const FolderData& l, const FolderData& r)
         {
             // Only the tags differ here, so the merge does real work while both sides hold the
             // very same name write; dot, time and value must all come through as they were.
             const FolderData merged = FolderData::merge(l, r, refuseToReconcile);
             ASSERT_TRUE(merged.name.has_value());
             EXPECT_EQ(named(merged, merged.name->dot), named(l, l.name->dot));
             EXPECT_EQ(merged.name->time, l.name->time);
             EXPECT_EQ(merged.name->value, "Base");
         }},
        {"concurrent names: the later time wins",
         [](FolderData& l, FolderData& r)
         {
             // Neither side has seen the other's write, so time decides: baseMs + 2000 beats
             // baseMs + 1000, whichever folder is passed as local.
             edit(l, localReplica, [](auto& f, auto& g) { setNameAndDescription(f, g, "late", {}, clockAt(baseMs + 2000)); });
             edit(r, remoteReplica, [](auto& f, auto& g) { setNameAndDescription(f, g, "early", {}, clockAt(baseMs + 1000)); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedName(l, r, "late"); }},
        {"concurrent names at equal times: the replica name greater in byte order wins",
         [](FolderData& l, FolderData& r)
         {
             // 'b' sorts after 'B': letter case is part of the name.
             edit(l, creator + "b", [](auto& f, auto& g) { setNameAndDescription(f, g, "lower", {}, clockAt(baseMs + 1000)); });
             // Both writes carry the same time, so the replica names decide: 'b' is 0x62 and 'B'
             // is 0x42, and "lower" wins. A comparison that ignored case would find no difference
             // here.
             edit(r, creator + "B", [](auto& f, auto& g) { setNameAndDescription(f, g, "upper", {}, clockAt(baseMs + 1000)); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedName(l, r, "lower"); }},
        {"a name written remotely after seeing the local write wins even with an earlier time",
         [](FolderData& l, FolderData& r)
         {
             // The local write is dated a full minute after the base, so that time alone would
             // pick it over the remote write that follows.
             edit(l, localReplica, [](auto& f, auto& g) { setNameAndDescription(f, g, "seen", {}, clockAt(baseMs + 60'000)); });
             // The copy is what makes the remote side have seen the local write. Without it the
             // two names would be concurrent, and the later time, baseMs + 60000, would win.
             r = l;
             // It has to stay alive through the next edit, so that the remote write really gets
             // the earlier time baseMs + 1000; the assertion after the edit confirms this.
             const ScopedPlainRegisterTimesForTesting clockAsItIs;
             edit(r, remoteReplica, [](auto& f, auto& g) { setNameAndDescription(f, g, "after", {}, clockAt(baseMs + 1000)); });
             ASSERT_LT(r.name->time, l.name->time);
         },
         [](const FolderData& l, const FolderData& r) { expectMergedName(l, r, "after"); }},
        {"counters [3] and sparse {(0, 5)} with counters [4] join to [5] and no sparse dots",
         [](FolderData& l, FolderData& r)
         {
             // The larger counter is 4, and sparse dot 5 follows it directly, so the counter moves
             // on to 5 and the dot leaves the sparse set.
             l = contextOnly(3, {{0, 5}});
             r = contextOnly(4, {});
         },
         [](const FolderData& l, const FolderData& r) { expectMergedContext(l, r, DotContext{{creator}, {5}, {}}); }},
        {"counters [3] with counters [1] and sparse {(0, 3)} join to [3]",
         [](FolderData& l, FolderData& r)
         {
             // The larger counter, 3, already covers dot 3, so the sparse dot must be dropped and
             // not kept beside the counter.
             l = contextOnly(3, {});
             r = contextOnly(1, {{0, 3}});
         },
         [](const FolderData& l, const FolderData& r) { expectMergedContext(l, r, DotContext{{creator}, {3}, {}}); }},
        {"a tag held twice is one tag",
         [](FolderData& l, FolderData& r)
         {
             edit(l, localReplica, [](auto& f, auto& g) { setTags(f, g, {"rock"}); });
             edit(r, remoteReplica, [](auto& f, auto& g) { setTags(f, g, {"rock"}); });
         },
         [](const FolderData& l, const FolderData& r)
         {
             const FolderData merged = FolderData::merge(l, r, refuseToReconcile);
             // Each side's write made its own dot, so the merge keeps both records; only the text
             // is the same. Keeping both means a later removal covers exactly the dots it has
             // seen.
             EXPECT_EQ(merged.tags.size(), 2u);
             EXPECT_EQ(tagTextsOf(merged), std::set<std::string>{"rock"});
         }},
        {"a tag removed on one side and added again on the other is present",
         [](FolderData& l, FolderData& r)
         {
             // Both tags are written before the copy, so each side has seen their dots. Dropping
             // "clean" locally would not be expected if the edit below gave it a new dot: it
             // disappears only because setTags keeps the dot of a tag already present.
             edit(l, creator, [](auto& f, auto& g) { setTags(f, g, {"rock", "clean"}); });
             r = l;
             edit(l, localReplica, [](auto& f, auto& g) { setTags(f, g, {"clean"}); });
             edit(r, remoteReplica,
                  [](auto& f, auto& g)
                  {
                      // Removing everything first gives "rock" a new dot, which the local side has
                      // not seen and so cannot have removed. Calling setTags alone would leave the
                      // old dot in place, and the local removal would win.
                      removeAllTags(f, g);
                      setTags(f, g, {"rock"});
                  });
         },
         [](const FolderData& l, const FolderData& r)
         {
             // clean: kept locally, removed remotely after it was seen; rock: the reverse.
             for (const auto& merged : {FolderData::merge(l, r, refuseToReconcile), FolderData::merge(r, l, refuseToReconcile)})
                 EXPECT_EQ(tagTextsOf(merged), std::set<std::string>{"rock"});
         }},
        {"entries inserted at one place on both sides go by key order, the same on both installations",
         [](FolderData& l, FolderData& r)
         {
             // Both new entries aim at the gap between A and B, so their position does not tell
             // them apart and the key does: X from install 0000000a comes before Y from 0000000b.
             edit(l, localReplica, [](auto& f, auto& g) { insertEntries(f, g, before(keyOf(f, revB)), {revX}); });
             edit(r, remoteReplica, [](auto& f, auto& g) { insertEntries(f, g, before(keyOf(f, revB)), {revY}); });
         },
         [](const FolderData& l, const FolderData& r)
         {
             // The expected order X, Y rests on this comparison of replica names, so it is checked
             // before the result.
             ASSERT_LT(localReplica, remoteReplica);
             expectMergedRevisions(l, r, {revA, revX, revY, revB, revC});
         }},
        {"entries inserted at one place: the other key order",
         [](FolderData& l, FolderData& r)
         {
             // The sides swap replica names, so Y now has the smaller key and comes first.
             // Together with the case before, this shows that the key decides and not the side.
             edit(l, remoteReplica, [](auto& f, auto& g) { insertEntries(f, g, before(keyOf(f, revB)), {revX}); });
             edit(r, localReplica, [](auto& f, auto& g) { insertEntries(f, g, before(keyOf(f, revB)), {revY}); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revA, revY, revX, revB, revC}); }},
        {"A, B, C with A moved to the end locally and C to the front remotely gives C, B, A",
         [](FolderData& l, FolderData& r)
         {
             // Each entry is moved on one side only, so both moves stand: A goes last, C goes
             // first, and B stays between them.
             edit(l, localReplica, [](auto& f, auto& g) { moveEntry(f, g, keyOf(f, revA), atEnd); });
             edit(r, remoteReplica, [](auto& f, auto& g) { moveEntry(f, g, keyOf(f, revC), atStart); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revC, revB, revA}); }},
        {"different entries moved to the front on each side: the smaller key first, by counter for one replica",
         [](FolderData& l, FolderData& r)
         {
             // The creator made both entries, B before C, so B's key has the smaller counter. It
             // leads even though C was moved by the replica whose name sorts first: the entry's
             // own key breaks the tie, not the mover's.
             edit(l, localReplica, [](auto& f, auto& g) { moveEntry(f, g, keyOf(f, revC), atStart); });
             edit(r, remoteReplica, [](auto& f, auto& g) { moveEntry(f, g, keyOf(f, revB), atStart); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revB, revC, revA}); }},
        {"an entry replaced on both sides carries both value dots and the reconciler's revision",
         [](FolderData& l, FolderData& r)
         {
             edit(l, localReplica, [](auto& f, auto& g) { replaceEntry(f, g, keyOf(f, revB), revLocal); });
             edit(r, remoteReplica, [](auto& f, auto& g) { replaceEntry(f, g, keyOf(f, revB), revRemote); });
         },
         [](const FolderData& l, const FolderData& r)
         {
             // Both sides replaced the same entry without seeing each other, so neither revision
             // can simply win and the reconciler supplies the value.
             const FolderData merged = FolderData::merge(l, r, reconcileTo(revReconciled));
             EXPECT_EQ(revisionsOf(merged), (std::vector<UUID>{revA, revReconciled, revC}));
             const FolderEntry& entry = merged.entries[1];
             std::set<std::pair<std::string, std::uint64_t>> dots;
             for (const Dot& dot : entry.dots)
                 dots.insert(named(merged, dot));
             // Keeping both dots records that the merged value has seen both replacements. They
             // are compared by replica name because the indices belong to three different folders.
             EXPECT_EQ(dots, (std::set<std::pair<std::string, std::uint64_t>>{
                                 named(l, l.entries[1].dots[0]), named(r, r.entries[1].dots[0])}));
             // The dots of an entry are kept in ascending order.
             EXPECT_TRUE(std::is_sorted(entry.dots.begin(), entry.dots.end()));
             EXPECT_NO_THROW(merged.checkIntegrity());
         }},
        {"merging a state with itself returns an equal state",
         [](FolderData& l, FolderData& r)
         {
             // The edits touch tags, name, properties, position and revision in turn, so the merge
             // has something of each kind to preserve. As both sides hold identical dots, the
             // reconciler must not be called.
             edit(l, localReplica,
                  [](auto& f, auto& g)
                  {
                      setTags(f, g, {"rock", "clean"});
                      setNameAndDescription(f, g, "Amps", "mine", clockAt(baseMs + 5));
                      setEntryProperties(f, g, keyOf(f, revA), true, "amps", clockAt(baseMs + 6));
                      moveEntry(f, g, keyOf(f, revA), atEnd);
                      replaceEntry(f, g, keyOf(f, revC), revX);
                  });
             r = l;
         },
         [](const FolderData& l, const FolderData&) { EXPECT_EQ(FolderData::merge(l, l, refuseToReconcile), l); }},

        // What follows from the rules.
        {"removed on one side and unchanged on the other: gone",
         [](FolderData& l, FolderData&) { edit(l, localReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revB)); }); },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revA, revC}); }},
        {"removed on one side and replaced on the other: survives with the replacement",
         [](FolderData& l, FolderData& r)
         {
             // The removal covers only the dots the local side had seen. The remote replacement
             // has a newer dot, so the entry survives, and without reconciliation because only one
             // side still offers a value.
             edit(l, localReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revB)); });
             edit(r, remoteReplica, [](auto& f, auto& g) { replaceEntry(f, g, keyOf(f, revB), revRemote); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revA, revRemote, revC}); }},
        {"removed on one side and moved on the other: survives at the mover's place",
         [](FolderData& l, FolderData& r)
         {
             // The move is a write the removal has not seen, so A stays in the list, at the end
             // where the mover put it.
             edit(l, localReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revA)); });
             edit(r, remoteReplica, [](auto& f, auto& g) { moveEntry(f, g, keyOf(f, revA), atEnd); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revB, revC, revA}); }},
        {"removed on both sides: gone",
         [](FolderData& l, FolderData& r)
         {
             edit(l, localReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revB)); });
             edit(r, remoteReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revB)); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revA, revC}); }},
        {"the same revision inserted on both sides is listed twice",
         [](FolderData& l, FolderData& r)
         {
             // Entries are identified by key, not by revision. Each insertion makes its own key,
             // so the two X entries stay separate.
             edit(l, localReplica, [](auto& f, auto& g) { insertEntries(f, g, atEnd, {revX}); });
             edit(r, remoteReplica, [](auto& f, auto& g) { insertEntries(f, g, atEnd, {revX}); });
         },
         [](const FolderData& l, const FolderData& r) { expectMergedRevisions(l, r, {revA, revB, revC, revX, revX}); }},
        {"properties set on one side for an entry removed on the other stay in the entry map",
         [](FolderData& l, FolderData& r)
         {
             edit(l, localReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revB)); });
             edit(r, remoteReplica, [](auto& f, auto& g) { setEntryProperties(f, g, keyOf(f, revB), true, "amps", clockAt(baseMs + 9)); });
         },
         [](const FolderData& l, const FolderData& r)
         {
             expectMergedRevisions(l, r, {revA, revC});
             // This key is used on both merged folders without mapping its index. That works
             // because the creator's replica comes first in both folders' lists and so keeps its
             // index in either merge order.
             const Dot removedKey = keyOf(r, revB);
             for (const auto& merged : {FolderData::merge(l, r, refuseToReconcile), FolderData::merge(r, l, refuseToReconcile)})
             {
                 // The entry itself is no longer listed, yet its properties can still be read by
                 // key, because the remote write was not seen by the removal.
                 EXPECT_TRUE(merged.isProtected(removedKey));
                 EXPECT_TRUE(merged.hasSystemName(removedKey));
                 EXPECT_EQ(merged.entryMap.keys.size(), 1u);
             }
         }},
        {"properties removed on one side with their entry and untouched on the other: gone",
         [](FolderData& l, FolderData& r)
         {
             // The properties are written before the copy, so both sides know them. The local
             // removal then covers them along with the entry, and the untouched remote copy cannot
             // bring them back.
             edit(l, creator, [](auto& f, auto& g) { setEntryProperties(f, g, keyOf(f, revB), true, {}, clockAt(baseMs + 9)); });
             r = l;
             edit(l, localReplica, [](auto& f, auto& g) { removeEntry(f, g, keyOf(f, revB)); });
         },
         [](const FolderData& l, const FolderData& r)
         {
             for (const auto& merged : {FolderData::merge(l, r, refuseToReconcile), FolderData::merge(r, l, refuseToReconcile)})
             {
                 EXPECT_TRUE(merged.entryMap.keys.empty());
                 EXPECT_TRUE(merged.entryMap.kvMap.empty());
             }
         }},
    };
}

} // namespace

// Runs each row on two equal copies of a fresh folder. The snapshots are taken after build and
// before check, because build is meant to change the folders while merging and comparing must
// leave them as they are.
TEST(FolderMerge, EdgeCasesOfTheJoinAndTheComparison)
{
    for (const MergeCase& c : mergeCases())
    {
        SCOPED_TRACE(c.behaviour);
        FolderData local = baseFolder({revA, revB, revC});
        FolderData remote = local;
        c.build(local, remote);
        const FolderData localBefore = local;
        const FolderData remoteBefore = remote;
        c.check(local, remote);
        EXPECT_EQ(local, localBefore) << "the merge changed its local input";
        EXPECT_EQ(remote, remoteBefore) << "the merge changed its remote input";
    }
}

TEST(FolderMerge, ContextJoinFoldsEveryRunOfSparseDotsAndMatchesReplicasByName)
{
    const auto context = [](std::uint64_t counter, std::set<Dot> sparse)
    { return DotContext{{creator}, {counter}, std::move(sparse)}; };
    struct Row
    {
        DotContext local;
        DotContext remote;
        DotContext joined;
    };
    // In the first row the larger counter is 3; dots 4 and 5 close the gap and raise it to 5,
    // while 7 stays sparse because 6 is missing. In the second row dot 2 stays sparse because dot
    // 1 has not been seen.
    const Row rows[] = {
        {context(2, {{0, 5}, {0, 7}}), context(3, {{0, 4}}), context(5, {{0, 7}})},
        {context(0, {}), context(0, {{0, 2}}), context(0, {{0, 2}})},
    };
    for (const Row& row : rows)
    {
        for (const auto& [a, b] : {std::pair{&row.local, &row.remote}, std::pair{&row.remote, &row.local}})
        {
            // The mapping must be built from the same two contexts in the same order as the join,
            // since it numbers the local replicas first.
            const DotContext joined = a->join(*b, makeReplicaMapping(*a, *b));
            EXPECT_EQ(joined, row.joined) << "counters " << a->counters[0] << " with " << b->counters[0];
        }
    }

    // Replicas by name: the remote's second replica is the local's first.
    const DotContext local{{"p", "q"}, {2, 1}, {}};
    // Remote index 0 is "r" and index 1 is "p", so its sparse dots mean r:6 and p:9. Joining by
    // index instead of by name would credit them to p and q.
    const DotContext remote{{"r", "p"}, {4, 5}, {{0, 6}, {1, 9}}};
    const ReplicaMapping mapping = makeReplicaMapping(local, remote);
    EXPECT_EQ(mapping.mergedReplicas, (std::vector<std::string>{"p", "q", "r"}));
    EXPECT_EQ(mapping.remoteToMerged, (std::vector<std::uint32_t>{2, 0}));
    // Local "p" is found at remote index 1; the remote does not know "q", which an empty optional
    // marks.
    EXPECT_EQ(mapping.localToRemote, (std::vector<std::optional<std::uint32_t>>{1, std::nullopt}));
    // For p the larger of 2 and 5 is 5; q keeps 1 and r brings 4. Dots p:9 and r:6 become (0, 9)
    // and (2, 6) and stay sparse, since p:6 and r:5 are missing.
    EXPECT_EQ(local.join(remote, mapping), (DotContext{{"p", "q", "r"}, {5, 1, 4}, {{0, 9}, {2, 6}}}));
    // The local side alone has q:1, and the remote side alone has p:3 to p:5 and all of r's dots,
    // so neither contains the other.
    EXPECT_EQ(local.compare(remote, mapping), Causality::Concurrent);
}

TEST(FolderMerge, TheReconcilerIsAskedOnceForEachEntryChangedOnBothSidesAndNoOther)
{
    FolderData local = baseFolder({revA, revB, revC, revD, revE});
    FolderData remote = local;
    // A: both; B: both; C: local only; D: remote only; E: removed locally, replaced remotely.
    edit(local, localReplica,
         [](auto& f, auto& g)
         {
             replaceEntry(f, g, keyOf(f, revA), revX);
             moveEntry(f, g, keyOf(f, revB), atStart);
             replaceEntry(f, g, keyOf(f, revC), revX);
             removeEntry(f, g, keyOf(f, revE));
         });
    edit(remote, remoteReplica,
         [](auto& f, auto& g)
         {
             replaceEntry(f, g, keyOf(f, revA), revY);
             replaceEntry(f, g, keyOf(f, revB), revY);
             replaceEntry(f, g, keyOf(f, revD), revY);
             replaceEntry(f, g, keyOf(f, revE), revY);
         });

    // Records each pair of arguments in call order, so extra, missing or swapped calls all show
    // up.
    std::vector<std::pair<UUID, UUID>> asked;
    const FolderData merged = FolderData::merge(local, remote,
                                              [&](const UUID& ours, const UUID& theirs)
                                              {
                                                  asked.emplace_back(ours, theirs);
                                                  return revReconciled;
                                              });
    // B comes before A because the local move put it at the front. B's local revision is still
    // revB: a move alone counts as a change, so B is reconciled too. C, D and E lead to no call.
    EXPECT_EQ(asked, (std::vector<std::pair<UUID, UUID>>{{revB, revY}, {revX, revY}}));
    // The list reads B, A, C, D, E: two reconciled revisions, the local change to C, the remote
    // change to D, and E kept alive by its remote replacement despite the local removal.
    EXPECT_EQ(revisionsOf(merged), (std::vector<UUID>{revReconciled, revReconciled, revX, revY, revY}));
}

TEST(FolderMerge, WhatTheReconcilerThrowsLeavesTheMergeUnchanged)
{
    // A type of its own, so the catch below matches only what the reconciler threw; if the merge
    // wrapped it in something else, the test would fail.
    struct Refusal : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };
    FolderData local = baseFolder({revA, revB});
    FolderData remote = local;
    edit(local, localReplica, [](auto& f, auto& g) { replaceEntry(f, g, keyOf(f, revB), revLocal); });
    edit(remote, remoteReplica, [](auto& f, auto& g) { replaceEntry(f, g, keyOf(f, revB), revRemote); });
    const FolderData localBefore = local;
    const FolderData remoteBefore = remote;

    try
    {
        FolderData::merge(local, remote, [](const UUID&, const UUID&) -> UUID { throw Refusal("Revision is gone"); });
        ADD_FAILURE() << "the merge returned although the reconciler threw";
    }
    catch (const Refusal& e)
    {
        EXPECT_STREQ(e.what(), "Revision is gone");
    }
    EXPECT_EQ(local, localBefore);
    EXPECT_EQ(remote, remoteBefore);
}

// Takes a valid folder, gives one dot at a time an index its replica list does not have, and
// expects the same error whichever side holds the damaged folder.
TEST(FolderMerge, AStateWhoseDotsNameNoReplicaIsRefusedRatherThanReadPastTheList)
{
    FolderData sound = baseFolder({revA});
    struct Row
    {
        const char* what;
        std::function<void(FolderData&)> damage;
    };
    // Index 7 lies beyond the single replica of the base folder. Each row damages a different
    // place that stores a dot, so a check left out of the merge for one of them makes its own row
    // fail.
    const Row rows[] = {
        {"entry key", [](FolderData& f) { f.entries[0].key = Dot{7, 1}; }},
        {"value dot", [](FolderData& f) { f.entries[0].dots.push_back(Dot{7, 1}); }},
        {"name dot", [](FolderData& f) { f.name->dot = Dot{7, 1}; }},
        {"tag dot", [](FolderData& f) { f.tags.emplace(Dot{7, 1}, "rock"); }},
        {"sparse dot", [](FolderData& f) { f.dotContext.sparse.insert(Dot{7, 9}); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // A fresh copy for each row, so that no damage carries over to the next.
        FolderData damaged = sound;
        row.damage(damaged);
        // Uses a reconciler that answers, because a damaged value may look like a change on both
        // sides, and refuseToReconcile would then add failures that have nothing to do with the
        // error expected here.
        EXPECT_EQ(thrownBy([&] { FolderData::merge(damaged, sound, reconcileTo(revA)); }),
                  "Folder state names an unknown replica");
        EXPECT_EQ(thrownBy([&] { FolderData::merge(sound, damaged, reconcileTo(revA)); }),
                  "Folder state names an unknown replica");
    }
}

} // namespace folderMergeTest

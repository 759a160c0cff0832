#include "libraryRig.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace dependencyGatherTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::LibraryFixture;
using Type = LibraryItem::Type;

// Scattered ids named by text, so the order of ids is not the order of names.
UUID named(const std::string& name)
{
    // Two suffixes give two hashes per name, enough bits to fill a whole id. std::hash repeats its
    // value within one run but may differ between standard libraries, so an id made here must not
    // be written down as a constant.
    const auto a = std::hash<std::string>{}(name + "#a") * 0x9e3779b97f4a7c15ull;
    const auto b = std::hash<std::string>{}(name + "#b") * 0xc2b2ae3d27d4eb4full;
    // The id prints as 36 characters, 32 digits and four hyphens, so 40 leaves room for the
    // closing zero.
    char text[40];
    // The masks hold each field to its width, since a printf width is a minimum and not a limit.
    // The fixed 4 and 8 stand where a UUID carries its version and variant.
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-8%03llx-%012llx", (unsigned long long)(a >> 32),
                  (unsigned long long)(a >> 16 & 0xffff), (unsigned long long)(a & 0xfff),
                  (unsigned long long)(b >> 48 & 0xfff), (unsigned long long)(b & 0xffffffffffffull));
    return qdx::core::parseUUID(text);
}

// Where a record is held: locally, on the backend, or both.
enum Where
{
    // The values are bits, tested with &: Both is 1 | 2, so it passes the test for either side,
    // and 0 passes neither.
    Local = 1,
    Remote = 2,
    Both = 3,
    Nowhere = 0
};

// A revision with its item and references given by name. A name needs no record behind it: "gone"
// and "Z" in the cases below are referenced but never placed.
struct RevisionAt
{
    std::string name;
    std::string item;
    std::vector<std::string> references;
    Where where;
};

struct ItemAt
{
    std::string name;
    Where where;
};

// An item that a revision names but that is left out of items is held nowhere, which the case "an
// item nobody holds" relies on.
struct Graph
{
    std::vector<RevisionAt> revisions;
    std::vector<ItemAt> items;
};

LibraryItem itemRecord(const std::string& name, UUID owner)
{
    LibraryItem item;
    item.id = named(name);
    item.versionCounter = 1;
    item.createdBy = item.updatedBy = owner;
    item.type = Type::Preset;
    return item;
}

LibraryItemRevision revisionRecord(const RevisionAt& at, UUID owner)
{
    LibraryItemRevision revision;
    revision.id = named(at.name);
    revision.versionCounter = 1;
    revision.createdBy = revision.updatedBy = owner;
    revision.item = named(at.item);
    revision.name = at.name;
    revision.dataSchemaVersion = 1;
    // All revisions of a graph share this hash of 64 characters, so nothing here may tell them
    // apart by their content.
    revision.dataHash = std::string(64, 'a');
    for (const auto& reference : at.references)
        revision.references.push_back(named(reference));
    return revision;
}

// Writes the graph's records where they are held: one local bulk update and
// one seed request (the gathering reads records only, so no blobs).
void place(TransferRig& rig, const Graph& graph)
{
    LocalDatabase::BulkUpdate local;
    // Started as arrays so that a graph without records is sent as [] and not as null.
    nlohmann::json remoteItems = nlohmann::json::array(), remoteRevisions = nlohmann::json::array();
    for (const auto& item : graph.items)
    {
        auto record = itemRecord(item.name, rig.ann());
        if (item.where & Remote)
            remoteItems.push_back(record);
        // The remote array already holds its own JSON copy with counter 1. Only the record for the
        // local write is set back to 0, so this line has to stay between the two.
        record.versionCounter = 0;
        if (item.where & Local)
            local.items.push_back(record);
    }
    for (const auto& revision : graph.revisions)
    {
        auto record = revisionRecord(revision, rig.ann());
        if (revision.where & Remote)
            remoteRevisions.push_back(record);
        record.versionCounter = 0;
        if (revision.where & Local)
            local.revisions.push_back(record);
    }
    // Waited for, so that the local records are there before a gathering starts to read them.
    rig.account.database->bulkUpdate(std::move(local)).wait();
    rig.account.standin.control("POST", "seed", {{"libraryItem", remoteItems}, {"libraryItemRevision", remoteRevisions}});
}

// The gathered list as names: an item as "i<name>" is named by its own text.
std::string describe(const std::vector<Library::MissingEntity>& list, const Graph& graph)
{
    std::map<UUID, std::string> names;
    // Built from the graph, because an id is a hash and cannot be turned back into its name.
    for (const auto& revision : graph.revisions)
        names[named(revision.name)] = revision.name;
    for (const auto& item : graph.items)
        names[named(item.name)] = item.name;
    std::string text;
    for (const auto& entity : list)
    {
        // An entity is either an item or a revision; both have an id, so one generic lambda serves
        // for the two.
        const UUID id = std::visit([](const auto& record) { return record.id; }, entity);
        // Asking count first keeps names[id] from inserting an empty name for an unknown id. Such
        // an id shows up as its own text, which makes an unexpected entity visible in a failed
        // comparison.
        text += (text.empty() ? "" : " ") + (names.count(id) ? names[id] : id.toString());
    }
    return text;
}

// The ids a logged bulk fetch asked for, of one kind.
std::vector<std::string> askedFor(const nlohmann::json& entry, const std::string& kind)
{
    // at throws if the body lacks the kind, so a changed request format fails the test and does
    // not pass for an empty list.
    return entry.at("body").at(kind).get<std::vector<std::string>>();
}

//==============================================================================
TEST(DependencyGather, GatheringFindsWhatTheReceivingSideLacksInDependencyOrder)
{
    struct Case
    {
        const char* what;
        bool upload;
        Graph graph;
        std::vector<std::string> requested;
        std::string expected; // the list by name, or the error with names in place of ids
        // Counts only requests that ask for revisions; requests for items are left out.
        int remoteRevisionRequests;
    };
    // An item comes before its revision's references, and these before the revision itself. In the
    // folder case R brings iR, then F brings iF, then P comes without iP, which is held here, and
    // then F and R follow: "iR iF P F R". Each level of references costs one request, so R, F and
    // P make three. A and B are asked for together and share C, which makes two. A revision that
    // nobody holds is an error, while a missing item is merely left out of the list.
    const Case cases[] = {
        {"nothing asked", false, {}, {}, "", 0},
        {"held here: its references are never read", false,
         {{{"R", "iR", {"gone"}, Both}}, {{"iR", Both}}}, {"R"}, "", 1},
        {"one id twice", false, {{{"P", "iP", {}, Remote}}, {{"iP", Remote}}}, {"P", "P"}, "iP P", 1},
        {"root, folder, preset whose item is held", false,
         {{{"R", "iR", {"F"}, Remote}, {"F", "iF", {"P"}, Remote}, {"P", "iP", {}, Remote}},
          {{"iR", Remote}, {"iF", Remote}, {"iP", Both}}},
         {"R"}, "iR iF P F R", 3},
        {"two revisions of one item", false,
         {{{"A", "iX", {}, Remote}, {"B", "iX", {}, Remote}}, {{"iX", Remote}}}, {"A", "B"}, "iX A B", 1},
        {"two revisions sharing a third", false,
         {{{"A", "iA", {"C"}, Remote}, {"B", "iB", {"C"}, Remote}, {"C", "iC", {}, Remote}},
          {{"iA", Remote}, {"iB", Remote}, {"iC", Remote}}},
         {"A", "B"}, "iA iC C A iB B", 2},
        {"a reference nobody holds", false, {{{"R", "iR", {"Z"}, Remote}}, {{"iR", Remote}}}, {"R"},
         "Revision not found in either local or remote: Z", 2},
        {"an item nobody holds", false, {{{"P", "iP", {}, Remote}}, {}}, {"P"}, "P", 1},
        {"a cycle", false,
         {{{"A", "iA", {"B"}, Remote}, {"B", "iB", {"A"}, Remote}}, {{"iA", Remote}, {"iB", Remote}}}, {"A"},
         "Cycle detected at A", 2},
        {"upload: what the backend holds stops the walk", true,
         {{{"U", "iU", {"H"}, Local}, {"H", "iH", {"gone"}, Both}}, {{"iU", Local}, {"iH", Both}}}, {"U"},
         "iU U", 2},
    };
    // Each case gets a rig of its own, so records and logged requests of one case cannot reach the
    // next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TransferRig rig;
        place(rig, c.graph);
        // Drops what the setup logged, so that the counts below cover the gathering alone.
        rig.clearRequests();

        std::mutex mutex;
        std::vector<UUID> found;
        auto tracker = std::make_shared<Library::SyncTracker<UUID>>();
        tracker->onFound = [&](const UUID& id)
        {
            // The lock lets the callback come from another thread than the one running the test.
            const std::lock_guard lock(mutex);
            found.push_back(id);
        };
        tracker->onStarted = tracker->onCompleted = [](const UUID&) { ADD_FAILURE() << "a gathering moves nothing"; };

        std::vector<UUID> requested;
        for (const auto& name : c.requested)
            requested.push_back(named(name));
        auto gathered = rig.library->gatherAndSortMissing(requested, c.upload, tracker);
        std::string outcome;
        std::vector<Library::MissingEntity> list;
        try
        {
            // Nothing asked: resolved at once.
            list = requested.empty() ? gathered.waitFor(0ms) : gathered.wait();
            outcome = describe(list, c.graph);
        }
        catch (const std::exception& e)
        {
            // An error text carries ids, which are replaced by names so that it can be compared
            // with the readable text of the case. The 36 is the length of an id as text.
            outcome = e.what();
            for (const auto& revision : c.graph.revisions)
                if (const auto at = outcome.find(named(revision.name).toString()); at != std::string::npos)
                    outcome.replace(at, 36, revision.name);
            // Z has no record in any graph, so the loop above cannot find its name.
            if (const auto at = outcome.find(named("Z").toString()); at != std::string::npos)
                outcome.replace(at, 36, "Z");
        }
        EXPECT_EQ(outcome, c.expected);

        // Each missing revision told once, no item ever.
        std::vector<UUID> revisionsListed;
        for (const auto& entity : list)
            if (const auto* revision = std::get_if<LibraryItemRevision>(&entity))
                revisionsListed.push_back(revision->id);
        // A gathering that threw also leaves the list empty, although revisions may have been
        // reported before the error. The comparison is therefore made only when there is a list.
        if (!list.empty())
        {
            // Sorted because the order of reports is not part of the check. Duplicates are kept:
            // for the case that asks for P twice, a second report of P would make the two lists
            // differ.
            std::sort(found.begin(), found.end());
            std::sort(revisionsListed.begin(), revisionsListed.end());
            EXPECT_EQ(found, revisionsListed);
        }

        // One remote revision request per step, each id asked for once.
        // (The stand-in logs a request once its reply is out: give the last a moment.)
        const auto revisionRequestsLogged = [&]
        {
            // Requests for items go to the same path, so only entries with at least one revision
            // id are counted.
            int count = 0;
            for (const auto& entry : rig.requests("sync/bulk_fetch"))
                count += askedFor(entry, "libraryItemRevision").empty() ? 0 : 1;
            return count;
        };
        // Waits at most 500 times 10 ms, five seconds. It ends early once enough requests are
        // logged, and too few are then caught by the count below.
        for (int i = 0; i < 500 && revisionRequestsLogged() < c.remoteRevisionRequests; ++i)
            std::this_thread::sleep_for(10ms);
        const auto fetches = rig.requests("sync/bulk_fetch");
        int revisionRequests = 0;
        // A multiset, so that an id asked for in two requests, or twice in one, is still seen as
        // two.
        std::multiset<std::string> revisionIdsAsked;
        for (const auto& entry : fetches)
        {
            const auto ids = askedFor(entry, "libraryItemRevision");
            revisionRequests += ids.empty() ? 0 : 1;
            revisionIdsAsked.insert(ids.begin(), ids.end());
            EXPECT_TRUE(ids.empty() || askedFor(entry, "libraryItem").empty()) << "one kind per request";
        }
        EXPECT_EQ(revisionRequests, c.remoteRevisionRequests);
        for (const auto& id : revisionIdsAsked)
            EXPECT_EQ(revisionIdsAsked.count(id), 1u) << id;
        // With nothing asked there must be no request of either kind, which the revision count
        // alone would not show.
        if (requested.empty())
        {
            EXPECT_TRUE(fetches.empty());
        }
    }
}

//==============================================================================
// A backend that answers with records it was not asked for plants nothing.
TEST(DependencyGather, ARevisionTheBackendWasNotAskedForIsDroppedWithOneWarning)
{
    // The fixture puts two presets under its root, but only one of them is requested below; the
    // other serves as the record that nobody asked for.
    TransferRig rig;
    LibraryFixture tree(rig.ann());
    const auto wanted = tree.addItem(tree.root(), Type::Preset, "Wanted");
    const auto planted = tree.addItem(tree.root(), Type::Preset, "Planted");
    const auto built = tree.build();
    // Only the wanted node is seeded, so the other can reach the library through the prepared
    // reply alone.
    rig.seedRemote(built, std::vector<std::size_t>{wanted});
    // Holds the requested revision beside the other one, so the test shows that the good record is
    // kept while its neighbour is dropped, and not that the whole reply is refused.
    nlohmann::json reply = {{"blob", nlohmann::json::array()},
                            {"libraryItem", nlohmann::json::array()},
                            {"libraryItemRevision", {built[wanted].revision, built[planted].revision}},
                            {"userLibraryRoot", nlohmann::json::array()},
                            {"userPublicInfo", nlohmann::json::array()}};
    rig.account.fault({{"method", "*"}, {"path", "/api/v1/sync/bulk_fetch"}, {"status", 200}, {"body", reply}});

    // Created before the download, so that the warning is logged while the lines are being
    // collected.
    testSupport::LogLines log;
    rig.library->downloadAllDependencies({built[wanted].revision.id}, nullptr).wait();
    EXPECT_EQ(rig.storedRevisions({built[wanted].revision.id, built[planted].revision.id}),
              std::set<UUID>{built[wanted].revision.id});
    const auto lines = log.all();
    // rfind with position 0 matches only at the start of the line, so the text must be a warning
    // and not just mention one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line)
                            { return line.rfind("WARNING: ", 0) == 0 && line.find("not asked for") != std::string::npos; }),
              1);
}

// A chain of presets, each referencing the next; the first is returned.
std::size_t chainOf(LibraryFixture& tree, int length)
{
    // Built from the far end, because a node can only reference one that has already been added.
    // For length 3, "Level 2" comes first without references, then "Level 1" referencing it, then
    // "Level 0", whose index is returned.
    std::size_t below = 0;
    for (int level = length - 1; level >= 0; --level)
    {
        const auto node = tree.addItem(tree.root(), Type::Preset, "Level " + std::to_string(level),
                                       {.references = level == length - 1 ? std::vector<std::size_t>{}
                                                                          : std::vector<std::size_t>{below}});
        below = node;
    }
    return below;
}

// Runs one length on each side of the limit: a chain of maxReferenceDepth revisions must pass, and
// one revision more must be refused. The refusal has to come from the gathering, since nothing may
// be stored by then.
TEST(DependencyGather, AChainDeeperThanTheLimitIsRefusedBeforeAnythingMoves)
{
    for (const int length : {Library::maxReferenceDepth + 1, Library::maxReferenceDepth})
    {
        SCOPED_TRACE(length);
        TransferRig rig;
        LibraryFixture tree(rig.ann());
        const auto head = chainOf(tree, length);
        const auto built = tree.build();
        // Starts at 1 to leave out node 0, the fixture's root, which no chain member references.
        std::vector<std::size_t> chain;
        for (std::size_t node = 1; node < built.nodes.size(); ++node)
            chain.push_back(node);
        rig.seedRemote(built, chain);
        std::vector<UUID> ids;
        for (const auto node : chain)
            ids.push_back(built[node].revision.id);

        auto download = rig.library->downloadAllDependencies({built[head].revision.id}, nullptr);
        if (length > Library::maxReferenceDepth)
        {
            // The deepest level is the last node added... the first one built: the end of the chain.
            EXPECT_EQ(thrownBy([&] { download.wait(); }),
                      "Library references nested too deeply: " + built[1].revision.id.toString());
            // Checks the whole chain, since the shallower levels were within the limit and could
            // have been stored if records moved during the walk.
            EXPECT_TRUE(rig.storedRevisions(ids).empty());
        }
        else
        {
            download.wait();
            EXPECT_EQ(rig.storedRevisions(ids).size(), ids.size());
        }
    }
}

// Calls the sorting step directly, with no rig or backend, so the depth limit of a download does
// not come into play. One call per level would need 100000 nested stack frames, which is what this
// test rules out.
TEST(DependencyGather, OrderingAHundredThousandLevelChainNeedsNoDeepStack)
{
    constexpr std::size_t length = 100000;
    std::map<UUID, LibraryItemRevision> revisions;
    std::map<UUID, LibraryItem> items;
    std::vector<UUID> chain;
    for (std::size_t level = 0; level < length; ++level)
        chain.push_back(named("level " + std::to_string(level)));
    for (std::size_t level = 0; level < length; ++level)
    {
        LibraryItemRevision revision;
        revision.id = chain[level];
        revision.item = named("item " + std::to_string(level));
        if (level + 1 < length)
            revision.references = {chain[level + 1]};
        revisions[revision.id] = revision;
        items[revision.item].id = revision.item;
    }
    const auto sorted = TestLibrary::sortDependenciesFirst(revisions, items, {chain.front()});
    // Each level adds one item and one revision. Checked with ASSERT, because the lookups below
    // need every entity to be present.
    ASSERT_EQ(sorted.size(), 2u * length);
    std::map<UUID, std::size_t> at;
    // Turns the list into positions, so that each order check is a lookup and not a search through
    // 200000 entries.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        at[std::visit([](const auto& record) { return record.id; }, sorted[i])] = i;
    for (const auto& [id, revision] : revisions)
    {
        // The map is walked in id order, which is unrelated to the chain, so each revision is
        // checked on its own against its item and its reference.
        EXPECT_LT(at.at(revision.item), at.at(id));
        for (const auto& reference : revision.references)
            ASSERT_LT(at.at(reference), at.at(id));
    }

    // Closing the chain into a ring is found as a cycle, still without recursion.
    revisions[chain.back()].references = {chain.front()};
    // The walk starts at the front and comes back to it from the last level, so the front is the
    // id named in the error.
    EXPECT_EQ(thrownBy([&] { TestLibrary::sortDependenciesFirst(revisions, items, {chain.front()}); }),
              "Cycle detected at " + chain.front().toString());
}

} // namespace dependencyGatherTest

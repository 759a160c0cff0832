/*
 * Tests how a library folder changes its entries, name, description, tags and entry properties,
 * and how it accounts for changes with dots, pairs of a replica index and a counter. A DotContext
 * holds the dots already used. A DotGenerator advances its own copy of such a context, and the
 * edit functions draw dots from it while they change the FolderData. The caller then copies
 * generator.context back into the folder, because the integrity check accepts only entry and name
 * dots which the folder's context contains. Tests that compare register times pass in their own
 * clocks, so the expected times are exact.
 */
#include "services/library/folderData.h"

#include "support/errorText.h"
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace folderDataTest
{
using qdx::core::DateTime;
using qdx::core::UUID;
using qdx::core::uuidLiteral;

namespace
{
// Values stored in the entries. Some tests put the same one into a folder twice on purpose,
// because an entry is identified by its key and not by this value.
constexpr UUID revX = uuidLiteral("0190a1b2-0000-7000-8000-00000000000a");
constexpr UUID revY = uuidLiteral("0190a1b2-0000-7000-8000-00000000000b");
constexpr UUID revZ = uuidLiteral("0190a1b2-0000-7000-8000-00000000000c");
constexpr UUID revW = uuidLiteral("0190a1b2-0000-7000-8000-00000000000d");
// Folders and the generators that later edit them must use this same name. A generator with
// another name would add a second replica to the context, and its dots would start at (1, 1)
// instead of continuing the counter of replica 0.
const std::string replica = "0190a1b2-0000-7000-8000-000000000001@install:0badf00d";

constexpr std::int64_t creationMs = 1'767'225'600'000; // 2026-01-01T00:00:00Z

// Captures the time by value, so the returned clock stays usable after this call and gives the
// same time however often it is read.
RegisterClock fixedClock(std::int64_t ms)
{
    return [ms] { return DateTime{ms}; };
}

// Builds a context directly, without checking it, so that tests can also make invalid ones. The
// replicas are named "replica 0", "replica 1" and so on: the names are distinct, and a test can
// pass one to nextDot to draw for a known index.
DotContext context(std::vector<std::uint64_t> counters, std::set<Dot> sparse = {})
{
    DotContext made;
    // Must run before counters is moved from below, since its size gives the number of replica
    // names to make.
    for (std::size_t i = 0; i < counters.size(); ++i)
        made.replicas.push_back("replica " + std::to_string(i));
    made.counters = std::move(counters);
    made.sparse = std::move(sparse);
    return made;
}

// Keeps the order of the entries vector and does not sort, so comparing the result checks the
// position of an entry as well as its presence.
std::vector<Dot> keysOf(const FolderData& folder)
{
    std::vector<Dot> keys;
    for (const auto& entry : folder.entries)
        keys.push_back(entry.key);
    return keys;
}

const FolderEntry& entryAt(const FolderData& folder, const Dot& key)
{
    const auto found = std::find_if(folder.entries.begin(), folder.entries.end(),
                                    [&](const FolderEntry& e) { return e.key == key; });
    EXPECT_NE(found, folder.entries.end());
    return *found;
}

// The texts come out in the order of their dots, because tags is a map keyed by dot. A tag added
// later by the same replica therefore stands after the older ones, whatever its text.
std::vector<std::string> tagTexts(const FolderData& folder)
{
    std::vector<std::string> texts;
    for (const auto& [dot, text] : folder.tags)
        texts.push_back(text);
    return texts;
}

} // namespace

TEST(FolderData, NextDotCountsFromOneAndAddsEachNewReplicaNameByItsExactBytes)
{
    const DotContext empty;
    const auto [first, afterFirst] = empty.nextDot("X");
    EXPECT_EQ(first, (Dot{0, 1}));
    EXPECT_EQ(afterFirst.replicas, std::vector<std::string>{"X"});
    EXPECT_EQ(afterFirst.counters, std::vector<std::uint64_t>{1});
    EXPECT_EQ(empty, DotContext{}) << "the context nextDot is called on stays as it was";

    // Drawing again for a known name reuses its index and raises only its counter. Each call works
    // on the context returned by the one before; calling nextDot on the first context again would
    // give (0, 1) a second time.
    const auto [second, afterSecond] = afterFirst.nextDot("X");
    EXPECT_EQ(second, (Dot{0, 2}));

    const auto [other, afterOther] = afterSecond.nextDot("x");
    EXPECT_EQ(other, (Dot{1, 1})) << "a name differing only in letter case is another replica";
    EXPECT_EQ(afterOther.replicas, (std::vector<std::string>{"X", "x"}));
    EXPECT_EQ(afterOther.counters, (std::vector<std::uint64_t>{2, 1}));

    // The generator keeps the advanced context itself, so repeated calls go on from 2 to 3 and 4
    // without the caller passing a context along. The counter of the other replica stays at 1.
    DotGenerator generator{afterOther, "X"};
    EXPECT_EQ(generator.nextDot(), (Dot{0, 3}));
    EXPECT_EQ(generator.nextDot(), (Dot{0, 4}));
    EXPECT_EQ(generator.context.counters, (std::vector<std::uint64_t>{4, 1}));
}

// The dense counter says that counters from 1 up to it are used, and sparse holds used dots beyond
// it. The new dot takes the lowest free counter above the dense one. With dense 5 and sparse 6 and
// 8, 6 is taken, so 7 is drawn; 6, 7 and 8 then form an unbroken run, the dense counter becomes 8
// and sparse ends up empty. With sparse 6, 7 and 10, 8 is drawn and 10 stays sparse, because 9 is
// still missing.
TEST(FolderData, NextDotNeverHandsOutADotTheContextHoldsAndFoldsTheSparseRunIntoTheDenseCounter)
{
    struct Case
    {
        const char* what;
        DotContext before;
        Dot expected;
        std::vector<std::uint64_t> countersAfter;
        std::set<Dot> sparseAfter;
    };
    // In the last row, the dot (1, 2) lies directly above the dense counter 1 of replica 1 and
    // could be folded in. It stays sparse because a draw folds only the dots of the replica it
    // draws for.
    const Case cases[] = {
        {"own sparse dots on both sides of the gap", context({5}, {{0, 6}, {0, 8}}), {0, 7}, {8}, {}},
        {"a run of sparse dots right above the dense counter",
         context({5}, {{0, 6}, {0, 7}, {0, 10}}),
         {0, 8},
         {8},
         {{0, 10}}},
        {"a sparse dot above the new one, with a gap", context({5}, {{0, 9}}), {0, 6}, {6}, {{0, 9}}},
        {"another replica's sparse dots are left alone",
         context({5, 1}, {{1, 2}, {1, 4}}),
         {0, 6},
         {6, 1},
         {{1, 2}, {1, 4}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto [dot, after] = c.before.nextDot("replica 0");
        EXPECT_EQ(dot, c.expected);
        EXPECT_FALSE(c.before.contains(dot));
        EXPECT_EQ(after.counters, c.countersAfter);
        EXPECT_EQ(after.sparse, c.sparseAfter);
        // Folding has to remove the absorbed dots from sparse as well as raise the counter. A
        // sparse dot left at or below the dense counter would make the context invalid.
        EXPECT_TRUE(after.isValid());
    }

    // The folder of the first case: entries under every dot it holds, plus the new one.
    FolderData folder;
    folder.dotContext = context({5}, {{0, 6}, {0, 8}});
    for (const Dot key : {Dot{0, 5}, Dot{0, 6}, Dot{0, 8}})
        folder.entries.push_back({key, {key}, revX});
    DotGenerator generator{folder.dotContext, "replica 0"};
    insertEntries(folder, generator, makeInsertTarget({}, LibraryInsertLocation::End), {revY});
    // The new entry has the key (0, 7), which the folder's old context does not contain. Without
    // this copy the integrity check below would reject the entries.
    folder.dotContext = generator.context;
    // The new entry stands last although its counter is lower than that of (0, 8): the position
    // follows the insert target and not the size of the key.
    EXPECT_EQ(keysOf(folder), (std::vector<Dot>{{0, 5}, {0, 6}, {0, 8}, {0, 7}}));
    EXPECT_EQ(folder.dotContext.counters, std::vector<std::uint64_t>{8});
    EXPECT_TRUE(folder.dotContext.sparse.empty());
    EXPECT_NO_THROW(folder.checkIntegrity());
}

TEST(FolderData, ContainmentAndValidityFollowTheDenseCountersAndTheSparseDots)
{
    struct Contains
    {
        DotContext context;
        Dot dot;
        bool contained;
    };
    // A dot is contained if its counter lies between 1 and the dense counter of its replica, or if
    // it is listed in sparse. An unknown replica index must give false and not read past the
    // counters.
    const Contains containment[] = {
        {context({5}), {0, 5}, true},           {context({5}), {0, 6}, false},
        {context({5}, {{0, 7}}), {0, 7}, true}, {context({5}, {{0, 7}}), {0, 6}, false},
        {context({5}), {1, 1}, false}, // no such replica
        {context({5}), {0, 0}, false}, // counters count from 1
        {context({5, 2}), {1, 2}, true},
    };
    for (const auto& c : containment)
        EXPECT_EQ(c.context.contains(c.dot), c.contained)
            << "dot (" << c.dot.replicaIndex << ", " << c.dot.counter << ")";

    // These three are changed by hand because context() makes distinct names and one name for each
    // counter, so it cannot produce these states.
    DotContext twice = context({1, 1});
    twice.replicas = {"same", "same"};
    DotContext cased = context({1, 1});
    cased.replicas = {"Same", "same"};
    DotContext shortCounters = context({1, 1});
    shortCounters.counters.pop_back();
    struct Valid
    {
        const char* what;
        DotContext context;
        bool valid;
    };
    const Valid validity[] = {
        {"sparse at or below the dense counter", context({5}, {{0, 3}}), false},
        {"sparse just at the dense counter", context({5}, {{0, 5}}), false},
        {"sparse above the dense counter", context({5}, {{0, 9}}), true},
        {"sparse of a replica that is not there", context({5}, {{1, 9}}), false},
        {"a replica name twice", twice, false},
        {"names differing in letter case", cased, true},
        {"fewer counters than replicas", shortCounters, false},
        {"empty", DotContext{}, true},
    };
    for (const auto& c : validity)
        EXPECT_EQ(c.context.isValid(), c.valid) << c.what;
}

// The check looks at the context first, then the entries, then the name, and throws for the first
// part that fails. The context has to come first because the other two parts are judged by which
// dots it contains.
TEST(FolderData, TheIntegrityCheckNamesTheFirstFailingPartInItsOrder)
{
    const std::string contextFails = "Folder dot context failed integrity check";
    const std::string entriesFail = "Folder entries failed integrity check";
    const std::string nameFails = "Folder name failed integrity check";

    // The name takes dot 1 and the two entries take 2 and 3, so the dense counter is 3. That is
    // why the sparse dot (0, 1) below breaks the context, and why (0, 9) and (0, 4) count as not
    // contained.
    const auto base = [] { return newFolderData("Amps", {revX, revY}, replica, fixedClock(creationMs)); };
    const auto withBadContext = [](FolderData f)
    {
        f.dotContext.sparse.insert({0, 1});
        return f;
    };
    const auto withBadEntry = [](FolderData f)
    {
        f.entries.push_back({{0, 9}, {{0, 9}}, revZ});
        return f;
    };
    const auto withBadName = [](FolderData f)
    {
        f.name->dot = {0, 9};
        return f;
    };
    // Edits a fresh folder for each row, so the damage done in one row cannot reach another.
    const auto edited = [&](std::function<void(FolderData&)> edit)
    {
        FolderData f = base();
        edit(f);
        return f;
    };

    struct Case
    {
        const char* what;
        FolderData folder;
        std::string error;
    };
    const Case cases[] = {
        {"a folder as made", base(), ""},
        {"all three broken: the context is named", withBadName(withBadEntry(withBadContext(base()))),
         contextFails},
        {"entries and name broken: the entries are named", withBadName(withBadEntry(base())), entriesFail},
        {"only the name broken", withBadName(base()), nameFails},
        {"a repeated key, both contained",
         edited([](FolderData& f) { f.entries.push_back(f.entries.front()); }), entriesFail},
        {"a value dot not contained",
         edited(
             [](FolderData& f) {
                 f.entries[1].dots.push_back({0, 4});
             }),
         entriesFail},
        {"a value dot of a replica that is not there",
         edited(
             [](FolderData& f) {
                 f.entries[1].dots.push_back({7, 1});
             }),
         entriesFail},
        {"a key of counter 0",
         edited(
             [](FolderData& f) {
                 // Only the key is damaged here; the dots of the entry stay contained. The row
                 // shows that keys are checked as well as value dots.
                 f.entries[0].key = {0, 0};
             }),
         entriesFail},
        {"no name register", edited([](FolderData& f) { f.name.reset(); }), ""},
        {"description, tags and entry map are not examined",
         edited(
             [](FolderData& f)
             {
                 // Replica index 5 does not exist in this folder, so these dots would fail if the
                 // check looked at them. That it passes means a clean result says nothing about
                 // the description, the tags or the entry map.
                 f.description = LWWRegister<std::optional<std::string>>{Dot{5, 5}, DateTime{}, "x"};
                 f.tags[{5, 5}] = "t";
                 f.entryMap.keys[{5, 5}] = {6, 6};
             }),
         ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownBy([&] { c.folder.checkIntegrity(); }), c.error) << c.what;
}

// For Before and After, the last dot of the path becomes the anchor entry and the rest remains as
// the path of the folder: (0, 1), (0, 4) turns into the path (0, 1) with the anchor (0, 4). First
// and Last keep the whole path, have no anchor and become Start and End. An empty path has no last
// dot to use as an anchor, so Before and After throw for it.
TEST(FolderData, InsertTargetsAndAnchorsPlaceNewEntriesAsTheLocationSays)
{
    EXPECT_EQ(makeInsertTarget({{0, 1}, {0, 4}}, LibraryInsertLocation::Before),
              (InsertTarget{{{0, 1}}, Dot{0, 4}, LibraryInsertLocation::Before}));
    EXPECT_EQ(makeInsertTarget({{0, 1}, {0, 4}}, LibraryInsertLocation::Last),
              (InsertTarget{{{0, 1}, {0, 4}}, std::nullopt, LibraryInsertLocation::End}));
    EXPECT_EQ(makeInsertTarget({}, LibraryInsertLocation::First),
              (InsertTarget{{}, std::nullopt, LibraryInsertLocation::Start}));
    for (const auto location : {LibraryInsertLocation::Before, LibraryInsertLocation::After})
        EXPECT_EQ(thrownBy([&] { makeInsertTarget({}, location); }), "Invalid library path");

    const FolderData three = newFolderData("f", {revX, revY, revZ}, replica); // keys (0,2) (0,3) (0,4)
    const FolderData empty = newFolderData("f", {}, replica);
    struct Case
    {
        const char* what;
        // Holds a reference, so the folders used in the table must outlive it. The loop copies the
        // folder before inserting, which leaves the shared one unchanged for later rows.
        const FolderData& folder;
        LibraryPath path;
        LibraryInsertLocation location;
        std::vector<Dot> keysAfter; // after inserting one entry, which gets key (0, 5), or (0, 2) when empty
        bool warns;
    };
    using L = LibraryInsertLocation;
    const Case cases[] = {
        {"before the middle entry", three, {{0, 3}}, L::Before, {{0, 2}, {0, 5}, {0, 3}, {0, 4}}, false},
        {"after the first entry", three, {{0, 2}}, L::After, {{0, 2}, {0, 5}, {0, 3}, {0, 4}}, false},
        {"after the last entry appends", three, {{0, 4}}, L::After, {{0, 2}, {0, 3}, {0, 4}, {0, 5}}, false},
        {"start", three, {}, L::Start, {{0, 5}, {0, 2}, {0, 3}, {0, 4}}, false},
        {"end", three, {}, L::End, {{0, 2}, {0, 3}, {0, 4}, {0, 5}}, false},
        {"start on an empty folder", empty, {}, L::Start, {{0, 2}}, false},
        {"an anchor no longer there appends",
         three,
         {{0, 9}},
         L::Before,
         {{0, 2}, {0, 3}, {0, 4}, {0, 5}},
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        testSupport::LogLines log;
        FolderData folder = c.folder;
        DotGenerator generator{folder.dotContext, replica};
        insertEntries(folder, generator, makeInsertTarget(c.path, c.location), {revW});
        EXPECT_EQ(keysOf(folder), c.keysAfter);
        const auto lines = log.all();
        // An anchor that is missing does not make the insert fail: the entry goes to the end and a
        // warning is logged. The test compares only the start of the line, so whatever follows it
        // may differ.
        const bool warned =
            std::any_of(lines.begin(), lines.end(),
                        [](const std::string& line)
                        { return line.rfind("WARNING: Relative entry not found in folder", 0) == 0; });
        EXPECT_EQ(warned, c.warns);
    }

    // A location outside the four names nothing to insert before.
    EXPECT_EQ(three.insertAnchor({{}, Dot{0, 2}, static_cast<LibraryInsertLocation>(7)}), std::nullopt);
}

TEST(FolderData, EachChangeDrawsItsDotsInOrderAndLeavesAFolderThatPassesItsCheck)
{
    // A folder with three entries, properties for its middle entry and the tags b and c.
    FolderData base = newFolderData("Amps", {revX, revY, revZ}, replica, fixedClock(creationMs));
    {
        DotGenerator generator{base.dotContext, replica};
        setEntryProperties(base, generator, {0, 3}, true, "amps", fixedClock(creationMs));
        setTags(base, generator, {"b", "c"});
        base.dotContext = generator.context;
    }
    // Making the folder draws 4 dots, the entry properties 4 more, and the two new tags 2 each, so
    // n is 12 and d(1) is (0, 13). Taking n from the context keeps the rows correct if the setup
    // changes.
    const std::uint64_t n = base.dotContext.counters[0];
    const auto d = [n](std::uint64_t i) { return Dot{0, n + i}; };
    const Dot k1{0, 2}, k2{0, 3}, k3{0, 4};
    // One second after the base folder's name was written. This is more than the 1 ms step that a
    // register adds to its previous time, so the rows below expect the clock's own time.
    const auto clock = fixedClock(creationMs + 1000);

    // A row gives the change to make, the number of dots it must draw and the checks on the
    // result. The number is part of the contract even when a change has no visible effect:
    // replacing a key that is gone leaves the entries alone but still uses one dot.
    struct Case
    {
        const char* what;
        std::function<void(FolderData&, DotGenerator&)> change;
        std::uint64_t dotsDrawn;
        std::function<void(const FolderData&)> check;
    };
    const Case cases[] = {
        {"insert of three before the middle entry",
         [&](FolderData& f, DotGenerator& g)
         {
             EXPECT_EQ(insertEntries(f, g, makeInsertTarget({k2}, LibraryInsertLocation::Before),
                                     {revW, revX, revW}),
                       (std::vector<Dot>{d(1), d(2), d(3)}));
         },
         3,
         [&](const FolderData& f)
         {
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k1, d(1), d(2), d(3), k2, k3}));
             EXPECT_EQ(entryAt(f, d(2)), (FolderEntry{d(2), {d(2)}, revX}));
             EXPECT_EQ(f.entryMap, base.entryMap) << "new entries have no properties";
         }},
        {"replace", [&](FolderData& f, DotGenerator& g) { replaceEntry(f, g, k2, revW); }, 1,
         [&](const FolderData& f)
         {
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k1, k2, k3}));
             // The entry keeps its key, and only its value dot and its value are new. Properties
             // are stored under the key, so they stay attached to the entry after a replace or a
             // move.
             EXPECT_EQ(entryAt(f, k2), (FolderEntry{k2, {d(1)}, revW}));
         }},
        {"replace of a key that is gone",
         [&](FolderData& f, DotGenerator& g) {
             replaceEntry(f, g, {0, 99}, revW);
         },
         1, [&](const FolderData& f) { EXPECT_EQ(f.entries, base.entries); }},
        {"move of the last entry before the first",
         [&](FolderData& f, DotGenerator& g)
         { moveEntry(f, g, k3, makeInsertTarget({k1}, LibraryInsertLocation::Before)); },
         1,
         [&](const FolderData& f)
         {
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k3, k1, k2}));
             EXPECT_EQ(entryAt(f, k3), (FolderEntry{k3, {d(1)}, revZ}));
         }},
        {"move to the end keeps the properties",
         [&](FolderData& f, DotGenerator& g)
         { moveEntry(f, g, k2, makeInsertTarget({}, LibraryInsertLocation::End)); },
         1,
         [&](const FolderData& f)
         {
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k1, k3, k2}));
             EXPECT_TRUE(f.isProtected(k2));
         }},
        {"move before itself stays in place",
         [&](FolderData& f, DotGenerator& g)
         { moveEntry(f, g, k2, makeInsertTarget({k2}, LibraryInsertLocation::Before)); },
         1,
         [&](const FolderData& f)
         {
             // Here the anchor is the entry being moved. If it were simply taken out first, the
             // anchor would no longer be found and the entry would land at the end, giving k1, k3,
             // k2.
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k1, k2, k3}));
             EXPECT_EQ(entryAt(f, k2).dots, std::vector<Dot>{d(1)});
         }},
        {"move after the entry before it stays in place",
         [&](FolderData& f, DotGenerator& g)
         { moveEntry(f, g, k2, makeInsertTarget({k1}, LibraryInsertLocation::After)); },
         1,
         [&](const FolderData& f) {
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k1, k2, k3}));
         }},
        {"remove of an entry with properties", [&](FolderData& f, DotGenerator& g) { removeEntry(f, g, k2); },
         2,
         [&](const FolderData& f)
         {
             EXPECT_EQ(keysOf(f), (std::vector<Dot>{k1, k3}));
             // Properties are held in two places: kvMap has the values by entry key, and keys maps
             // the dot of an element to that key. Removing an entry has to clear both.
             EXPECT_FALSE(f.entryMap.kvMap.contains(k2));
             for (const auto& [dot, key] : f.entryMap.keys)
                 EXPECT_NE(key, k2);
         }},
        {"set name and description",
         [&](FolderData& f, DotGenerator& g) { setNameAndDescription(f, g, "Cabs", "closed back", clock); },
         2,
         [&](const FolderData& f)
         {
             EXPECT_EQ(f.name, (LWWRegister<std::string>{d(1), DateTime{creationMs + 1000}, "Cabs"}));
             EXPECT_EQ(f.description, (LWWRegister<std::optional<std::string>>{
                                          d(2), DateTime{creationMs + 1000}, "closed back"}));
         }},
        {"set tags a, b on a folder tagged b, c",
         [&](FolderData& f, DotGenerator& g) {
             // A tag that is new to the folder costs two dots, one for removing earlier additions
             // of the same text and one for adding it. A tag that is dropped costs one, and a tag
             // that stays costs none. Here a takes two, c takes one and b takes none, which makes
             // 3.
             setTags(f, g, {"a", "b"});
         },
         3,
         [&](const FolderData& f)
         {
             std::map<Dot, std::string> expected;
             for (const auto& [dot, text] : base.tags)
                 if (text == "b")
                     expected[dot] = "b"; // b keeps its element
             expected[d(2)] = "a";        // d(1) removed earlier additions of a; d(3) removed c
             EXPECT_EQ(f.tags, expected);
         }},
        {"set tags to the same text twice",
         [&](FolderData& f, DotGenerator& g) {
             // The repeated x is not filtered out beforehand. Both times it goes through removal
             // and addition, which uses d(1) to d(4); the second removal drops the element d(2),
             // so a single x remains at d(4).
             setTags(f, g, {"x", "x", "b", "c"});
         },
         4,
         [&](const FolderData& f)
         {
             EXPECT_EQ(tagTexts(f), (std::vector<std::string>{"b", "c", "x"}));
             EXPECT_EQ(f.tags.at(d(4)), "x") << "the dot of the second addition";
         }},
        {"remove all tags", [&](FolderData& f, DotGenerator& g) { removeAllTags(f, g); }, 1,
         [&](const FolderData& f) { EXPECT_TRUE(f.tags.empty()); }},
        {"set entry properties with an empty system name",
         [&](FolderData& f, DotGenerator& g) { setEntryProperties(f, g, k2, false, "", clock); }, 4,
         [&](const FolderData& f)
         {
             const EntryProperties& p = f.entryMap.kvMap.at(k2);
             EXPECT_EQ(p.isProtected->dot, d(1));
             EXPECT_FALSE(p.isProtected->value);
             EXPECT_EQ(p.systemName->dot, d(2));
             EXPECT_EQ(p.systemName->value, std::nullopt) << "an empty name is stored as none";
             EXPECT_FALSE(f.hasSystemName(k2));
             // The element that the setup created for this key must be gone. If it stayed, keys
             // would hold two dots for the same entry.
             EXPECT_EQ(f.entryMap.keys, (std::map<Dot, Dot>{{d(4), k2}})) << "one element, the new dot's";
         }},
        {"set properties of a key no entry has",
         [&](FolderData& f, DotGenerator& g) {
             setEntryProperties(f, g, {0, 77}, true, "presets", clock);
         },
         4,
         [&](const FolderData& f)
         {
             // Properties may be set for a key without an entry. The folder still passes its
             // check, since the entry map is not examined, and the second element in keys is the
             // one from the setup for k2.
             EXPECT_TRUE(f.hasSystemName({0, 77}));
             EXPECT_TRUE(f.isProtected({0, 77}));
             EXPECT_EQ(f.entryMap.keys.size(), 2u);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FolderData folder = base;
        DotGenerator generator{folder.dotContext, replica};
        c.change(folder, generator);
        // Has to come before the integrity check, because the changed entries and name carry dots
        // that only the generator's context contains so far.
        folder.dotContext = generator.context;
        EXPECT_EQ(folder.dotContext.counters, std::vector<std::uint64_t>{n + c.dotsDrawn});
        // The base folder must not have changed, since every row starts from a copy of it and
        // counts its dots from n.
        EXPECT_FALSE(base.dotContext.contains(d(1)));
        EXPECT_TRUE(folder.dotContext.contains(d(1)));
        EXPECT_NO_THROW(folder.checkIntegrity());
        c.check(folder);
    }
}

TEST(FolderData, ANewFolderHasItsNameAtTheFirstDotAndItsEntriesInOrder)
{
    // revX is given twice and yields two entries with keys of their own, (0, 2) and (0, 4). The
    // counter ends at 4: one dot for the name and three for the entries.
    const FolderData folder = newFolderData("Amps", {revX, revY, revX}, replica, fixedClock(creationMs));
    EXPECT_EQ(folder.dotContext, (DotContext{{replica}, {4}, {}}));
    EXPECT_EQ(folder.name, (LWWRegister<std::string>{{0, 1}, DateTime{creationMs}, "Amps"}));
    EXPECT_EQ(folder.entries,
              (std::vector<FolderEntry>{
                  {{0, 2}, {{0, 2}}, revX}, {{0, 3}, {{0, 3}}, revY}, {{0, 4}, {{0, 4}}, revX}}));
    EXPECT_FALSE(folder.description);
    EXPECT_TRUE(folder.tags.empty());
    EXPECT_EQ(folder.entryMap, EntryMap{});
    EXPECT_NO_THROW(folder.checkIntegrity());
}

// A write takes the clock's time if that is later than the time already in the register, and
// otherwise the old time plus 1 ms. A later write therefore gets a later time even when the clock
// has gone back. A register written for the first time has nothing to compare with and takes the
// clock as it is.
TEST(FolderData, ARegisterWriteNeverTakesATimeBeforeTheWriteItReplaces)
{
    const std::int64_t fiveMinutes = 5 * 60 * 1000;
    const auto behind = fixedClock(creationMs - fiveMinutes);
    const auto ahead = fixedClock(creationMs + fiveMinutes);

    FolderData folder = newFolderData("Amps", {revX}, replica, fixedClock(creationMs));
    // One generator serves all the calls in this test, so the dots keep advancing. Its context is
    // not copied back into the folder, as only register times are checked here.
    DotGenerator generator{folder.dotContext, replica};
    setNameAndDescription(folder, generator, "Cabs", "first", behind);
    EXPECT_EQ(folder.name->time, DateTime{creationMs + 1}) << "the previous time + 1 ms";
    EXPECT_EQ(folder.description->time, DateTime{creationMs - fiveMinutes})
        << "a first write takes the clock's time";

    setNameAndDescription(folder, generator, "Combos", "second", ahead);
    EXPECT_EQ(folder.name->time, DateTime{creationMs + fiveMinutes}) << "a clock ahead is taken as it is";

    setEntryProperties(folder, generator, {0, 2}, true, "amps", ahead);
    // Clearing the system name is a write like any other, so the register gets a new time although
    // it now holds no value.
    setEntryProperties(folder, generator, {0, 2}, false, std::nullopt, behind);
    const EntryProperties& properties = folder.entryMap.kvMap.at({0, 2});
    EXPECT_EQ(properties.isProtected->time, DateTime{creationMs + fiveMinutes + 1});
    EXPECT_EQ(properties.systemName->time, DateTime{creationMs + fiveMinutes + 1});

    {
        // The switch that lets tests rebuild what skewed clocks did without the rule.
        ScopedPlainRegisterTimesForTesting plain;
        setNameAndDescription(folder, generator, "Amps", std::nullopt, behind);
        EXPECT_EQ(folder.name->time, DateTime{creationMs - fiveMinutes});
    }
    setNameAndDescription(folder, generator, "Amps", std::nullopt, behind);
    // The rule applies again. The clock now gives exactly the time already stored, which is not
    // later, so the write still moves on by 1 ms.
    EXPECT_EQ(folder.name->time, DateTime{creationMs - fiveMinutes + 1});
}

TEST(FolderData, EachRegisterReadsTheClockOnItsOwn)
{
    std::int64_t now = creationMs;
    // Returns the current value and then advances it, so every read gives a time of its own and
    // the times show the order of the reads. The clock refers to now, which must stay alive as
    // long as the clock is used.
    const RegisterClock ticking = [&now] { return DateTime{now++}; };
    FolderData folder = newFolderData("Amps", {revX}, replica, ticking);
    DotGenerator generator{folder.dotContext, replica};
    setEntryProperties(folder, generator, {0, 2}, true, "amps", ticking);
    const EntryProperties& properties = folder.entryMap.kvMap.at({0, 2});
    // The times run from +0 to +2 without a gap: making the folder reads the clock once, for the
    // name, and setting the properties reads it twice, for the protection first and then for the
    // system name.
    EXPECT_EQ(folder.name->time, DateTime{creationMs});
    EXPECT_EQ(properties.isProtected->time, DateTime{creationMs + 1});
    EXPECT_EQ(properties.systemName->time, DateTime{creationMs + 2});
}

} // namespace folderDataTest

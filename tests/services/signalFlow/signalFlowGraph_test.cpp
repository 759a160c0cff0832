/*
 * Tests the routing, graph-edit, saved-state and parameter-reading functions of signalFlow. Short
 * texts describe routings: parse and graphOf turn a text into a Routing or a Graph, the function
 * under test returns a new value, and print turns a routing back into text for comparison. Since
 * edits return new values, many tests also check that the input is unchanged and that untouched
 * parts share storage. The last test sends random edits through both the graph code and RefModel,
 * a plain model edited in place, and compares results, error texts and identifiers drawn.
 */
#include "services/signalFlow/signalFlowGraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace signalFlowGraphTest
{
using namespace signalFlow;
using qdx::core::UUIDv7Generator;

namespace
{

// ---- A small notation for routings: "A B P{C Q{D|E}|F} G" -------------------
// A name is a slot entry; "P{upper|lower}" is a parallel whose split and join
// slots are named "P.s" and "P.j".

UUID idOf(const std::string& name)
{
    // The table lives for the whole run, so a name gives the same id in every test, helper and
    // expected value.
    static std::map<std::string, UUID> ids;
    if (auto it = ids.find(name); it != ids.end())
        return it->second;
    UUID::Bytes bytes{};
    bytes[0] = 0x5e; // keeps test ids apart from generated ones
    // Counted before the new entry goes in, so the first name gets 1. The count is stored high
    // byte first: name 1 ends in 00 01 and name 256 in 01 00. Ids stay distinct up to 65535 names.
    const auto n = ids.size() + 1;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return ids.emplace(name, UUID(bytes)).first->second;
}

// Tries only one-letter capital names, plain or with ".s" or ".j". Each try goes through idOf,
// which registers names not seen before; that is harmless, since a newly registered name gets an
// id of its own.
std::string nameOf(const UUID& id)
{
    // Reverse lookup over the names handed out so far.
    for (const char* suffix : {"", ".s", ".j"})
        for (char c = 'A'; c <= 'Z'; ++c)
            if (idOf(std::string(1, c) + suffix) == id)
                return std::string(1, c) + suffix;
    // Reached for generated ids and for longer names such as "n0" or "In", so a Split or Join
    // created by an edit prints as "?".
    return "?";
}

// Recursive descent over the notation, with pos as the one read position shared by all nested
// calls. Malformed text throws std::logic_error, which the handlers for std::runtime_error in
// these tests do not catch, so a typo in a table cannot pass as an expected refusal.
class Parser
{
public:
    explicit Parser(std::string t) : text(std::move(t)) {}

    // Reads entries up to the end of the text, a '|' or a '}', and leaves that character unread
    // for the caller to check. In "P{C|}" the inner call for the lower branch stops at once and
    // returns an empty routing.
    Routing routing()
    {
        std::vector<SlotOrParallel> entries;
        for (skipBlanks(); pos < text.size() && text[pos] != '|' && text[pos] != '}'; skipBlanks())
        {
            std::string name;
            while (pos < text.size() && std::isalnum(static_cast<unsigned char>(text[pos])))
                name += text[pos++];
            // A character such as '{' or ',' where a name should start gives an empty name.
            // Without this throw pos would stay put and the loop would never end.
            if (name.empty())
                throw std::logic_error("bad routing text: " + text);
            if (pos < text.size() && text[pos] == '{')
            {
                // Steps over '{', then the two nested calls and the two expect calls must run in
                // text order, because each one moves pos for the next.
                ++pos;
                Routing upper = routing();
                expect('|');
                Routing lower = routing();
                expect('}');
                entries.emplace_back(
                    ParallelBox(Parallel{idOf(name + ".s"), upper, lower, idOf(name + ".j")}));
            }
            else
                entries.emplace_back(idOf(name));
        }
        return Routing(std::move(entries));
    }

private:
    void skipBlanks()
    {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
    }
    void expect(char c)
    {
        if (pos >= text.size() || text[pos] != c)
            throw std::logic_error("bad routing text: " + text);
        ++pos;
    }

    std::string text;
    std::size_t pos = 0;
};

Routing parse(const std::string& text)
{
    return Parser(text).routing();
}

// The reverse of parse for one-letter names: parsing "A P{B|C}" and printing it gives the same
// text. An empty branch prints as nothing between its marks.
std::string print(const Routing& routing)
{
    std::string out;
    for (const auto& entry : routing)
    {
        if (!out.empty())
            out += ' ';
        if (const auto* id = std::get_if<UUID>(&entry))
        {
            out += nameOf(*id);
            continue;
        }
        const Parallel& p = *std::get<ParallelBox>(entry);
        // The letter is shown only if split and join belong together: "P.s" with "P.j" prints as
        // P, while a mismatched or generated pair prints as "?". A wrong join therefore shows up
        // in text comparisons too.
        std::string split = nameOf(p.split);
        std::string name =
            split.size() == 3 && nameOf(p.join) == split.substr(0, 1) + ".j" ? split.substr(0, 1) : "?";
        out += name + "{" + print(p.upper) + "|" + print(p.lower) + "}";
    }
    return out;
}

// Derives the instance id and the library reference from the name, with suffixes that keep both
// apart from the slot id. Parameters start empty.
BlockInstance instanceOf(const std::string& name)
{
    return BlockInstance{idOf(name + ".i"), LibraryBlockInstanceDescriptor{idOf(name + ".r")}, {}};
}

// A graph whose slot map holds every slot the routing names, Split and Join
// slots included.
Graph graphOf(const std::string& text)
{
    // The routing comes from the parser, but the slots come from a second scan over the same text.
    // That scan takes each letter or digit as a whole name, so only one-letter names work here.
    Graph graph{{}, parse(text)};
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (!std::isalnum(static_cast<unsigned char>(text[i])))
            continue;
        const std::string name(1, text[i]);
        // A following '{' marks a parallel, which needs two slots instead of one. "A P{B|C}" thus
        // gives five slots: A, P.s, P.j, B and C.
        if (i + 1 < text.size() && text[i + 1] == '{')
        {
            // The set call returns a new map and leaves the old one alone, so its result has to be
            // assigned back.
            graph.slots = graph.slots.set(
                idOf(name + ".s"),
                GraphSlot{true, BlockInstance{idOf(name + ".si"),
                                              SystemBlockInstanceDescriptor{splitBlockType(), {}},
                                              {}}});
            graph.slots = graph.slots.set(
                idOf(name + ".j"),
                GraphSlot{true, BlockInstance{idOf(name + ".ji"),
                                              SystemBlockInstanceDescriptor{joinBlockType(), {}},
                                              {}}});
        }
        else
            graph.slots = graph.slots.set(idOf(name), GraphSlot{true, instanceOf(name)});
    }
    return graph;
}

// Returns a reference into the routing, which must outlive it. If the entry is a slot, std::get
// throws std::bad_variant_access, which errorOf does not catch.
const ParallelBox& boxAt(const Routing& routing, std::size_t index)
{
    return std::get<ParallelBox>(routing[index]);
}

// Turns a refusal into its message so that it can be compared as text; an empty string means that
// nothing was thrown. Other exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& fn)
{
    try
    {
        fn();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "";
}

// With time held constant, two generators built with the same second argument yield the same ids
// in the same order. The tests that predict ids with a twin generator depend on this.
UUIDv7Generator::Clock fixedClock()
{
    return [] { return std::uint64_t{1700000000000}; };
}

// ---- Cursor functions ---------------------------------------------------------

TEST(SignalFlowCursor, FindCursorTable)
{
    const Routing routing = parse("A B P{C Q{D|E}|F} G");
    struct Case
    {
        const char* slot;
        std::optional<CursorPath> expected;
    };
    // A path alternates entry index and branch, and ends with an index, so its length is odd. For
    // E, {2, 0, 1, 1, 0} reads: entry 2 is P, branch 0 is upper, entry 1 there is Q, branch 1 is
    // lower, entry 0 is E.
    const Case cases[] = {
        {"A", CursorPath{0}},
        {"G", CursorPath{3}},
        {"C", CursorPath{2, 0, 0}},
        {"D", CursorPath{2, 0, 1, 0, 0}},
        {"E", CursorPath{2, 0, 1, 1, 0}},
        {"F", CursorPath{2, 1, 0}},
        {"P.s", std::nullopt}, // split and join slots are not routing entries
        {"Q.j", std::nullopt},
        {"Z", std::nullopt},
    };
    for (const auto& c : cases)
    {
        // findCursor reports a missing slot as an empty optional, while findSlotCursor throws;
        // each row checks both.
        EXPECT_EQ(findCursor(routing, idOf(c.slot)), c.expected) << c.slot;
        if (c.expected)
            EXPECT_EQ(findSlotCursor(routing, idOf(c.slot)), *c.expected) << c.slot;
        else
            EXPECT_EQ(errorOf([&] { (void)findSlotCursor(routing, idOf(c.slot)); }),
                      "slot not found in routing")
                << c.slot;
    }
}

TEST(SignalFlowCursor, FindCursorTakesFirstHitUpperBeforeLower)
{
    // Documents may repeat a slot; the first hit in routing order wins, upper before lower.
    const Routing routing = parse("P{B|A} A");
    // The search goes into entry 0 completely before it looks at entry 1, so the A nested in P
    // wins over the A at the top level.
    EXPECT_EQ(findCursor(routing, idOf("A")), (CursorPath{0, 1, 0}));
    EXPECT_EQ(findCursor(parse("P{A|A}"), idOf("A")), (CursorPath{0, 0, 0}));
}

TEST(SignalFlowCursor, EditTable)
{
    const Routing base = parse("A B P{C Q{D|E}|F} G");
    const std::string unchanged = print(base);
    const std::string invalid = "!invalid routing cursor";
    struct Case
    {
        const char* op;
        CursorPath path;
        std::string expected; // routing text, or "!" and the error
    };
    // The operations treat the last index differently. Insert accepts indices past the end and
    // appends, so 4 and 7 give the same result; replace and wrap need an existing entry; remove
    // ignores an index past the end. A negative index is refused by all four.
    const Case cases[] = {
        {"insert", {0}, "X A B P{C Q{D|E}|F} G"},
        {"insert", {4}, "A B P{C Q{D|E}|F} G X"},
        {"insert", {7}, "A B P{C Q{D|E}|F} G X"},
        {"insert", {2, 0, 0}, "A B P{X C Q{D|E}|F} G"},
        {"insert", {2, 1, 1}, "A B P{C Q{D|E}|F X} G"},
        {"insert", {2, 5, 0}, "A B P{C Q{D|E}|X F} G"}, // any branch other than 0 is lower
        {"insert", {2, 0, 1, 0, 0}, "A B P{C Q{X D|E}|F} G"},
        {"insert", {2, 0, 1, 1, 9}, "A B P{C Q{D|E X}|F} G"},
        {"insert", {}, invalid},
        {"insert", {-1}, invalid},
        {"insert", {2}, "A B X P{C Q{D|E}|F} G"},
        {"insert", {2, 0}, invalid},          // branch without an index
        {"insert", {0, 0, 0}, invalid},       // a slot where a parallel is needed
        {"insert", {4, 0, 0}, invalid},       // past the routing
        {"insert", {2, 0, 0, 0, 0}, invalid}, // C is a slot
        {"replace", {1}, "A X P{C Q{D|E}|F} G"},
        {"replace", {2}, "A B X G"},
        {"replace", {2, 0, 1, 1, 0}, "A B P{C Q{D|X}|F} G"},
        {"replace", {4}, invalid},
        {"replace", {2, 1, 1}, invalid},
        {"replace", {-1}, invalid},
        {"wrap", {0}, "W{X|A} B P{C Q{D|E}|F} G"},
        {"wrap", {2, 0, 1}, "A B P{C W{X|Q{D|E}}|F} G"},
        {"wrap", {4}, invalid},
        {"wrap", {}, invalid},
        {"remove", {0}, "B P{C Q{D|E}|F} G"},
        {"remove", {2}, "A B G"},
        {"remove", {2, 0, 0}, "A B P{Q{D|E}|F} G"},
        {"remove", {2, 1, 0}, "A B C Q{D|E} G"},       // lower emptied: upper entries take its place
        {"remove", {2, 0, 1, 0, 0}, "A B P{C E|F} G"}, // inner collapse only
        {"remove", {2, 0, 1, 1, 0}, "A B P{C D|F} G"},
        {"remove", {9}, unchanged},
        {"remove", {2, 0, 7}, unchanged},
        {"remove", {-1}, invalid},
        {"remove", {1, 0, 0}, invalid},
        {"remove", {2, 0}, invalid},
    };
    for (const auto& c : cases)
    {
        std::string result;
        try
        {
            // Copied into a std::string so that the comparisons below look at the characters and
            // not at pointers.
            const std::string op = c.op;
            Routing edited;
            if (op == "insert")
                edited = insertAtCursor(base, c.path, idOf("X"));
            else if (op == "replace")
                edited = replaceAtCursor(base, c.path, idOf("X"));
            else if (op == "wrap")
                edited = wrapInParallelAtCursor(
                    base, c.path,
                    [](const SlotOrParallel& old) {
                        // Receives the entry found at the cursor, which may itself be a parallel,
                        // as in the row that wraps Q. It goes into the lower branch and X into the
                        // upper one.
                        return Parallel{idOf("W.s"), Routing{idOf("X")}, Routing{old}, idOf("W.j")};
                    });
            else
                edited = removeAtCursor(base, c.path);
            // Success and refusal both end up as one text, the latter marked with "!", so one
            // comparison serves every row.
            result = print(edited);
        }
        catch (const std::runtime_error& e)
        {
            result = std::string("!") + e.what();
        }
        std::string where = c.op;
        for (auto i : c.path)
            where += " " + std::to_string(i);
        EXPECT_EQ(result, c.expected) << where;
        // Checked after each row because all rows share base: an edit that wrote through to its
        // input would spoil the rows that follow.
        EXPECT_EQ(print(base), unchanged) << where;
    }
}

TEST(SignalFlowCursor, RemovalCollapsesThroughEveryLevel)
{
    // Documents may hold a parallel with an empty branch; removing the last
    // entry of the other branch makes the whole section disappear, and the
    // parallel holding it collapses in turn.
    struct Case
    {
        const char* routing;
        CursorPath path;
        const char* expected;
    };
    // In the second row, removing D leaves both branches of Q empty, so Q goes without a
    // replacement. That empties the upper branch of P, whose lower entry F then takes its place,
    // giving "F G".
    const Case cases[] = {
        {"A P{C|}", {1, 0, 0}, "A"},
        {"P{Q{D|}|F} G", {0, 0, 0, 0, 0}, "F G"},
        {"P{C|D E}", {0, 0, 0}, "D E"},
        {"A P{C|}", {1, 0, 5}, "A C"}, // nothing removed, but the empty branch still collapses
    };
    for (const auto& c : cases)
        EXPECT_EQ(print(removeAtCursor(parse(c.routing), c.path)), c.expected) << c.routing;
}

// A removal that finds nothing has to hand back the same storage, not an equal copy. Index 3 is
// past the end of P's lower branch, and since neither branch of P is empty there is nothing to
// collapse either.
TEST(SignalFlowCursor, NoOpRemovalKeepsStorage)
{
    const Routing base = parse("A P{C|D}");
    EXPECT_TRUE(removeAtCursor(base, {5}).identical(base));
    EXPECT_TRUE(removeAtCursor(base, {1, 1, 3}).identical(base));
}

// ---- Nesting limit ----------------------------------------------------------------

Routing nested(std::size_t depth)
{
    // Builds from the inside out, with A innermost in the upper branches and B in each lower one:
    // nested(2) is "P{P{A|B}|B}". All levels reuse the ids P.s and P.j, which suits tests that
    // look only at the routing.
    Routing routing = parse("A");
    for (std::size_t i = 0; i < depth; ++i)
        routing = Routing{ParallelBox(Parallel{idOf("P.s"), routing, parse("B"), idOf("P.j")})};
    return routing;
}

TEST(SignalFlowNesting, WrappingStopsAtTheLimit)
{
    UUIDv7Generator ids(fixedClock(), 7);
    Graph graph = graphOf("A");
    // Placement 2 wraps A with the new block in the lower branch, so A sinks one level in each
    // round and the depth equals the number of rounds.
    for (std::size_t i = 0; i < maxParallelDepth; ++i)
    {
        const std::string name = "n" + std::to_string(i);
        graph = insertBlock(graph, idOf(name), instanceOf(name),
                            Cursor{findSlotCursor(graph.routing, idOf("A")), 2}, ids);
    }
    ASSERT_EQ(parallelDepth(graph.routing), maxParallelDepth);

    // Kept to show after both refusals that the graph still uses the very same storage.
    const Graph before = graph;
    const Cursor deepest{findSlotCursor(graph.routing, idOf("A")), 1};
    EXPECT_EQ(errorOf([&] { (void)insertBlock(graph, idOf("X"), instanceOf("X"), deepest, ids); }),
              "parallel nesting too deep");
    // n0 sits in the outermost parallel, which would collapse once n0 has left. The move is
    // refused all the same, because the depth is checked before that collapse makes room.
    EXPECT_EQ(errorOf([&] { (void)moveBlockBefore(graph, idOf("n0"), deepest, ids); }),
              "parallel nesting too deep");
    EXPECT_TRUE(identical(graph, before));

    // Inserting in series at the deepest level is still fine.
    EXPECT_NO_THROW((void)insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{deepest.path, 0}, ids));
}

// The limit applies to the levels above the cursor plus the depth of the entry placed there: 30 +
// 2 = 32 is accepted and 30 + 3 = 33 refused. These numbers hold only for a maxParallelDepth of
// 32, so they must change with it.
TEST(SignalFlowNesting, PlacingADeepEntryCountsItsOwnDepth)
{
    const Routing outer = nested(30);
    const CursorPath atA = findSlotCursor(outer, idOf("A")); // 30 levels down
    EXPECT_NO_THROW((void)insertAtCursor(outer, atA, nested(2)[0]));
    EXPECT_EQ(errorOf([&] { (void)insertAtCursor(outer, atA, nested(3)[0]); }), "parallel nesting too deep");
    // Replacing A puts the new entry at the same level as inserting beside it, so the same sum
    // applies.
    EXPECT_EQ(errorOf([&] { (void)replaceAtCursor(outer, atA, nested(3)[0]); }), "parallel nesting too deep");
}

TEST(SignalFlowNesting, DepthIsCountedWithoutRunningAway)
{
    EXPECT_EQ(parallelDepth(parse("A B")), 0u);
    // Parallels side by side do not add up; only the deepest chain counts. P holding Q gives 2,
    // and R beside them gives 1, so the result is 2.
    EXPECT_EQ(parallelDepth(parse("A P{B Q{C|D}|E} R{F|G}")), 2u);
    EXPECT_EQ(parallelDepth(nested(maxParallelDepth)), maxParallelDepth);
    // Counting stops one past the limit, which is enough to tell that a routing is too deep, so
    // 1000 levels report as maxParallelDepth + 1.
    EXPECT_EQ(parallelDepth(nested(1000)), maxParallelDepth + 1);
}

TEST(SignalFlowNesting, RestoreRefusesTooDeepGraph)
{
    SignalFlowState state;
    state.graph = graphOf("A");
    PersistedState saved;
    saved.chains.push_back(Chain{Graph{{}, nested(maxParallelDepth + 1)}, {}, {}});
    // A capture section is present as well, so that the comparison with before would also notice
    // capture settings taken over from a refused document.
    saved.capture = PersistedCapture{CaptureRouting{5, 5, 5, 5, 5}, {}};
    const SignalFlowState before = state;
    EXPECT_EQ(errorOf([&] { (void)restoreState(state, saved); }), "parallel nesting too deep");
    EXPECT_EQ(state, before);

    // The same document with a routing exactly at the limit is accepted, which shows that depth
    // alone caused the refusal.
    saved.chains[0].graph.routing = nested(maxParallelDepth);
    EXPECT_EQ(parallelDepth(restoreState(state, saved).graph.routing), maxParallelDepth);
}

// ---- Graph edits ------------------------------------------------------------------

TEST(SignalFlowGraphEdit, InsertWithParallelPlacementAddsSplitAndJoin)
{
    for (std::int32_t placement : {1, 2})
    {
        UUIDv7Generator ids(fixedClock(), 11);
        // Has the same clock and seed as ids, so it foretells the identifiers that insertBlock
        // draws.
        UUIDv7Generator twin(fixedClock(), 11);
        const Graph graph = graphOf("A B C");
        const Graph edited = insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{2}, placement}, ids);

        // The order of these draws is part of what is tested: split slot, join slot, split
        // instance, join instance. Swapping any two makes the comparisons below fail.
        const UUID split = twin.generate(), join = twin.generate();
        const UUID splitInstance = twin.generate(), joinInstance = twin.generate();
        // Still three entries, because the parallel takes the place of C, which moves into one of
        // its branches.
        ASSERT_EQ(edited.routing.size(), 3u);
        const Parallel& p = *boxAt(edited.routing, 2);
        EXPECT_EQ(p.split, split);
        EXPECT_EQ(p.join, join);
        // Placement 1 puts the new block in the upper branch and placement 2 in the lower one; the
        // old entry takes the other.
        EXPECT_EQ(print(p.upper), placement == 1 ? "X" : "C");
        EXPECT_EQ(print(p.lower), placement == 1 ? "C" : "X");
        EXPECT_EQ(ids.generate(), twin.generate()) << "exactly four identifiers drawn";

        // The three extra slots are X itself and the Split and Join of the new parallel.
        EXPECT_EQ(edited.slots.size(), graph.slots.size() + 3);
        EXPECT_EQ(edited.slots.at(idOf("X")), (GraphSlot{true, instanceOf("X")}));
        const GraphSlot expectSplit{true,
                                    {splitInstance, SystemBlockInstanceDescriptor{splitBlockType(), {}}, {}}};
        const GraphSlot expectJoin{true,
                                   {joinInstance, SystemBlockInstanceDescriptor{joinBlockType(), {}}, {}}};
        EXPECT_EQ(edited.slots.at(split), expectSplit);
        EXPECT_EQ(edited.slots.at(join), expectJoin);
    }
}

TEST(SignalFlowGraphEdit, InsertInSeries)
{
    UUIDv7Generator ids(fixedClock(), 1);
    const Graph graph = graphOf("A B C");
    EXPECT_EQ(print(insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{7}, 0}, ids).routing), "A B C X");
    // Placement 9 is neither 1 nor 2 and therefore counts as a series insert, just like 0.
    EXPECT_EQ(print(insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{1}, 9}, ids).routing), "A X B C");
}

TEST(SignalFlowGraphEdit, RefusedEditsChangeNothing)
{
    UUIDv7Generator ids(fixedClock(), 3);
    const Graph graph = graphOf("A P{B|C} D");
    const Graph before = graph;
    struct Case
    {
        const char* what;
        std::function<void()> edit;
        const char* error;
    };
    // The order of the checks shows in the messages. B is found in the routing, while P.s is not a
    // routing entry and is only caught by the slot map. An empty path has a message of its own,
    // apart from the one for a path that leads nowhere.
    const Case cases[] = {
        {"empty cursor",
         [&] {
             (void)insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{}, 0}, ids);
         },
         "Invalid cursor"},
        {"routed id",
         [&] {
             (void)insertBlock(graph, idOf("B"), instanceOf("X"), Cursor{{0}, 0}, ids);
         },
         "slot already exists in routing"},
        {"split id",
         [&] {
             (void)insertBlock(graph, idOf("P.s"), instanceOf("X"), Cursor{{0}, 0}, ids);
         },
         "slot already exists in slot list"},
        {"bad insert path",
         [&] {
             (void)insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{0, 0, 0}, 0}, ids);
         },
         "invalid routing cursor"},
        {"wrap past end",
         [&] {
             (void)insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{3}, 1}, ids);
         },
         "invalid routing cursor"},
        {"move unknown",
         [&] {
             (void)moveBlockBefore(graph, idOf("Z"), Cursor{{0}, 0}, ids);
         },
         "slot not found in routing"},
        {"move bad target",
         [&] {
             (void)moveBlockBefore(graph, idOf("A"), Cursor{{1, 0, 0, 0, 0}, 0}, ids);
         },
         "invalid routing cursor"},
        {"swap unknown", [&] { (void)swapBlocks(graph, idOf("A"), idOf("Z")); }, "slot not found in routing"},
        {"swap split", [&] { (void)swapBlocks(graph, idOf("P.s"), idOf("A")); }, "slot not found in routing"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(errorOf(c.edit), c.error) << c.what;
        EXPECT_TRUE(identical(graph, before)) << c.what;
        // Since before shares storage with graph, a write into that storage would change both
        // alike. Comparing with a freshly built graph catches this.
        EXPECT_EQ(graph, graphOf("A P{B|C} D")) << c.what;
    }
}

// The slot map is passed in and updated in place, so a failed call must leave it untouched. Cursor
// {4} with placement 1 fails because there is no entry 4 to wrap.
TEST(SignalFlowGraphEdit, InsertIntoRoutingWritesSlotsOnlyOnSuccess)
{
    UUIDv7Generator ids(fixedClock(), 5);
    const Graph graph = graphOf("A B");
    SlotMap slots = graph.slots;
    EXPECT_THROW((void)insertIntoRouting(graph.routing, idOf("X"), Cursor{{4}, 1}, slots, ids),
                 std::runtime_error);
    EXPECT_TRUE(slots.identical(graph.slots));

    const Routing routing = insertIntoRouting(graph.routing, idOf("X"), Cursor{{1}, 1}, slots, ids);
    EXPECT_EQ(slots.size(), graph.slots.size() + 2); // Split and Join; the new slot is the caller's
    EXPECT_EQ(slots.count(idOf("X")), 0u);
    // B is replaced by a parallel holding X and B, so the top level keeps its two entries.
    EXPECT_EQ(routing.size(), 2u);
}

TEST(SignalFlowGraphEdit, MoveBlockBefore)
{
    UUIDv7Generator ids(fixedClock(), 9);
    const Graph graph = graphOf("A B C D");
    struct Case
    {
        const char* slot;
        Cursor target;
        const char* expected;
    };
    // The target is given in positions from before the move. B with target {3} goes before D,
    // which was entry 3, and the result is "A C B D" although B ends at index 2. Index 9 means the
    // end.
    const Case cases[] = {
        {"B", {{3}, 0}, "A C B D"},
        {"B", {{0}, 0}, "B A C D"},
        {"A", {{9}, 0}, "B C D A"},
        {"C", {{2}, 0}, "A B C D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print(moveBlockBefore(graph, idOf(c.slot), c.target, ids).routing), c.expected) << c.slot;

    // Onto its own place: the very same graph comes back.
    EXPECT_TRUE(identical(moveBlockBefore(graph, idOf("B"), Cursor{{1}, 0}, ids), graph));

    // Into a new parallel: the moved slot keeps its instance and enabled flag.
    const Graph disabled = setBlockEnabled(graph, idOf("B"), false);
    const Graph moved = moveBlockBefore(disabled, idOf("B"), Cursor{{3}, 2}, ids);
    EXPECT_EQ(moved.routing.size(), 3u);
    // The target was index 3, but the parallel is found at index 2, since B has left its old place
    // in front of it.
    const Parallel& p = *boxAt(moved.routing, 2);
    EXPECT_EQ(print(p.upper), "D");
    EXPECT_EQ(print(p.lower), "B");
    EXPECT_EQ(moved.slots.at(idOf("B")), (GraphSlot{false, instanceOf("B")}));
    // The two extra slots are Split and Join; the moved slot was already counted.
    EXPECT_EQ(moved.slots.size(), graph.slots.size() + 2);
}

TEST(SignalFlowGraphEdit, MoveOutOfAParallelCollapsesIt)
{
    UUIDv7Generator ids(fixedClock(), 9);
    const Graph graph = graphOf("A P{B|C} D");
    // Taking B away empties the upper branch of P, so C moves up into the place of P.
    const Graph moved = moveBlockBefore(graph, idOf("B"), Cursor{{0}, 0}, ids);
    EXPECT_EQ(print(moved.routing), "B A C D");
    EXPECT_EQ(moved.slots.count(idOf("P.s")), 1u); // left over, never scheduled
}

// A swap exchanges two slot ids in the routing, at whatever depth they sit. The slot map is keyed
// by id and needs no change, hence the check for identical slot storage.
TEST(SignalFlowGraphEdit, SwapBlocks)
{
    const Graph graph = graphOf("A P{B Q{C|D}|E} F");
    EXPECT_EQ(print(swapBlocks(graph, idOf("A"), idOf("D")).routing), "D P{B Q{C|A}|E} F");
    EXPECT_EQ(print(swapBlocks(graph, idOf("B"), idOf("E")).routing), "A P{E Q{C|D}|B} F");
    EXPECT_TRUE(swapBlocks(graph, idOf("A"), idOf("D")).slots.identical(graph.slots));
    // Swapping a slot with itself returns the same graph, with no parts rebuilt.
    EXPECT_TRUE(identical(swapBlocks(graph, idOf("C"), idOf("C")), graph));
}

TEST(SignalFlowGraphEdit, EnableAndReplaceInstance)
{
    const Graph graph = graphOf("A B");
    const Graph off = setBlockEnabled(graph, idOf("A"), false);
    EXPECT_FALSE(off.slots.at(idOf("A")).enabled);
    EXPECT_EQ(off.slots.at(idOf("A")).instance, instanceOf("A"));
    EXPECT_TRUE(off.routing.identical(graph.routing));
    // An unknown id is not an error here, unlike in move and swap; the same graph comes back.
    EXPECT_TRUE(identical(setBlockEnabled(graph, idOf("Z"), false), graph));

    const Graph replaced = replaceSlotInstance(off, idOf("A"), instanceOf("X"));
    // A was disabled in off, so this shows that replacing an instance also enables the slot again.
    EXPECT_EQ(replaced.slots.at(idOf("A")), (GraphSlot{true, instanceOf("X")}));
    EXPECT_TRUE(identical(replaceSlotInstance(off, idOf("Z"), instanceOf("X")), off));
}

// Slot ids (In, Out) and instance ids (I.i, O.i) come from different names, so a lookup that
// confused the two would be noticed.
SignalFlowState stateWithSystemSlots()
{
    SignalFlowState state;
    state.graph = graphOf("A B");
    state.inputSlot = Slot{idOf("In"), instanceOf("I")};
    state.outputSlot = Slot{idOf("Out"), instanceOf("O")};
    return state;
}

TEST(SignalFlowGraphEdit, SetBlockParamFindsTheInstance)
{
    const SignalFlowState state = stateWithSystemSlots();
    struct Case
    {
        UUID id;
        const char* param;
        ParamTarget target;
        bool channelSelection;
    };
    // The slot matters as well as the parameter name: "mono" changes the channel selection on the
    // input slot, but not on the output slot or on a graph slot.
    const Case cases[] = {
        {idOf("B.i"), "gain", ParamTarget::graphSlot, false},
        {idOf("B.i"), "mono", ParamTarget::graphSlot, false},
        {idOf("I.i"), "mono", ParamTarget::inputSlot, true},
        {idOf("I.i"), "leftChannel", ParamTarget::inputSlot, true},
        {idOf("I.i"), "gain", ParamTarget::inputSlot, false},
        {idOf("O.i"), "rightChannel", ParamTarget::outputSlot, true},
        {idOf("O.i"), "mono", ParamTarget::outputSlot, false},
        {idOf("B"), "gain", ParamTarget::none, false}, // a slot id is not an instance id
        {idOf("Z"), "gain", ParamTarget::none, false},
    };
    for (const auto& c : cases)
    {
        const auto result = setBlockParam(state, c.id, c.param, 0.5);
        EXPECT_EQ(result.target, c.target) << c.param;
        EXPECT_EQ(changesChannelSelection(result.target, c.param), c.channelSelection) << c.param;

        // The expected state starts as a copy and receives one parameter in one place. Comparing
        // whole states thus also proves that nothing else changed, and for ParamTarget::none that
        // the state is as before.
        SignalFlowState expected = state;
        if (c.target == ParamTarget::graphSlot)
        {
            BlockInstance b = instanceOf("B");
            b.params = b.params.set(c.param, 0.5);
            expected.graph.slots = expected.graph.slots.set(idOf("B"), GraphSlot{true, b});
        }
        else if (c.target == ParamTarget::inputSlot)
            expected.inputSlot.instance.params = expected.inputSlot.instance.params.set(c.param, 0.5);
        else if (c.target == ParamTarget::outputSlot)
            expected.outputSlot.instance.params = expected.outputSlot.instance.params.set(c.param, 0.5);
        EXPECT_EQ(result.state, expected) << c.param;
    }
}

// ---- Saved state ------------------------------------------------------------------

TEST(SignalFlowSavedState, CaptureAndRestore)
{
    SignalFlowState state = stateWithSystemSlots();
    state.tunerSlot = Slot{idOf("T"), instanceOf("T")};
    state.capture.routing = CaptureRouting{2, 3, 4, 5, 6};
    state.capture.calibration.inputScaleVolts = 1.5f;
    state.capture.captureMode = true;

    const PersistedState saved = captureState(state);
    ASSERT_EQ(saved.chains.size(), 1u);
    // The graph and both system slots are saved together as a single chain.
    EXPECT_EQ(saved.chains[0], (Chain{state.graph, state.inputSlot, state.outputSlot}));
    ASSERT_TRUE(saved.capture.has_value());
    EXPECT_EQ(saved.capture->routing, state.capture.routing);
    EXPECT_EQ(saved.capture->calibration, state.capture.calibration);

    // Restoring into a fresh state brings back chain and capture settings; the
    // Tuner slot and the capture working values are not saved.
    SignalFlowState fresh;
    // Uses a slot id different from the saved state's, so that a Tuner slot wrongly carried over
    // would be seen.
    fresh.tunerSlot = Slot{idOf("T2"), instanceOf("T")};
    const SignalFlowState restored = restoreState(fresh, saved);
    EXPECT_EQ(restored.graph, state.graph);
    EXPECT_EQ(restored.inputSlot, state.inputSlot);
    EXPECT_EQ(restored.outputSlot, state.outputSlot);
    EXPECT_EQ(restored.tunerSlot, fresh.tunerSlot);
    EXPECT_EQ(restored.capture.routing, state.capture.routing);
    EXPECT_EQ(restored.capture.calibration, state.capture.calibration);
    // The saved state had capture mode on, so the value here must come from the fresh state.
    EXPECT_FALSE(restored.capture.captureMode);
}

TEST(SignalFlowSavedState, RestoreWithoutChainsTakesOnlyCapture)
{
    const SignalFlowState state = stateWithSystemSlots();
    PersistedState saved;
    // With neither chains nor capture present, restoring changes nothing.
    EXPECT_EQ(restoreState(state, saved), state);

    saved.capture = PersistedCapture{CaptureRouting{0, 1, 2, 3, 4}, {}};
    saved.capture->calibration.outputReferenceMeasuredRMSVoltage = 0.775;
    const SignalFlowState restored = restoreState(state, saved);
    // Without a chain the current graph is kept as it is, sharing its storage, and is not replaced
    // by an empty one.
    EXPECT_TRUE(identical(restored.graph, state.graph));
    EXPECT_EQ(restored.inputSlot, state.inputSlot);
    EXPECT_EQ(restored.capture.routing, saved.capture->routing);
    EXPECT_EQ(restored.capture.calibration, saved.capture->calibration);
}

// ---- Parameter readers --------------------------------------------------------------

TEST(SignalFlowParams, ReadersFallBackToDescriptorDefaults)
{
    dsp::BlockDescriptor descriptor;
    descriptor.params = {
        {"left", "Left", dsp::ListSpec{{{"0", "In 1"}, {"4", "In 5"}}, "4"}},
        {"mono", "Mono", dsp::ToggleSpec{true}},
        {"gain", "Gain", dsp::NumberSpec{0, 10, 7, 2, dsp::unitPlain}},
    };
    const UUID known = idOf("K.i");
    // Keyed by instance id, not by slot or block type. K.i has a descriptor and U.i has none, so
    // U.i cannot fall back on defaults.
    const BlockDescriptorMap descriptors{{known, descriptor}};

    struct Case
    {
        const char* what;
        UUID instanceId;
        std::optional<ParamValue> value; // stored under the parameter id read
        const char* param;
        std::string text;
        long number;
        bool flag;
    };
    // A stored value counts only if its type suits the reader: the number 2.0 under "left" yields
    // the list default "4", and the text "true" under "mono" yields the toggle default. A stored
    // empty text does count and hides the default. Integers are read from the start of the text,
    // so "12ab" gives 12, "  -7" gives -7 and "abc" gives 0.
    const Case cases[] = {
        {"digits", known, std::string("3"), "left", "3", 3, false},
        {"empty", known, std::string(""), "left", "", 0, false},
        {"letters", known, std::string("abc"), "left", "abc", 0, false},
        {"leading digits", known, std::string("12ab"), "left", "12ab", 12, false},
        {"blanks and sign", known, std::string("  -7"), "left", "  -7", -7, false},
        {"list default", known, std::nullopt, "left", "4", 4, false},
        {"non-text value takes default", known, 2.0, "left", "4", 4, false},
        {"stored bool", known, false, "mono", "", 0, false},
        {"toggle default", known, std::nullopt, "mono", "", 0, true},
        {"text is not a bool", known, std::string("true"), "mono", "true", 0, true},
        {"number default is neither", known, std::nullopt, "gain", "", 0, false},
        {"unknown parameter", known, std::nullopt, "right", "", 0, false},
        {"no descriptor", idOf("U.i"), std::nullopt, "left", "", 0, false},
        {"no descriptor, own value", idOf("U.i"), std::string("5"), "left", "5", 5, false},
    };
    for (const auto& c : cases)
    {
        BlockInstance instance{c.instanceId, SystemBlockInstanceDescriptor{}, {}};
        if (c.value)
            instance.params = instance.params.set(c.param, *c.value);
        // All three readers run on every row, so a row also shows what the readers of other types
        // make of the same value.
        EXPECT_EQ(getStringParam(instance, descriptors, c.param), c.text) << c.what;
        EXPECT_EQ(getParamAsInt(instance, descriptors, c.param), c.number) << c.what;
        EXPECT_EQ(getBoolParam(instance, descriptors, c.param), c.flag) << c.what;
    }
}

// ---- Structure sharing ---------------------------------------------------------------

TEST(SignalFlowSnapshot, EditsShareUntouchedParts)
{
    UUIDv7Generator ids(fixedClock(), 2);
    const Graph graph = graphOf("A P{B Q{C|D}|E} F");
    const ParallelBox& p = boxAt(graph.routing, 1);
    const ParallelBox& q = boxAt(p->upper, 1);

    // Inside P's lower branch: P's upper branch (and Q in it) stay shared.
    const Graph inLower = insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{1, 1, 0}, 0}, ids);
    const ParallelBox& p2 = boxAt(inLower.routing, 1);
    // P itself has to be a new box, because one of its branches changed. Only the entries along
    // the cursor path are rebuilt.
    EXPECT_FALSE(p2.identical(p));
    EXPECT_TRUE(p2->upper.identical(p->upper));
    EXPECT_TRUE(boxAt(p2->upper, 1).identical(q));
    EXPECT_EQ(print(p2->lower), "X E");

    // At the top level: the whole parallel entry is shared.
    const Graph atTop = insertBlock(graph, idOf("X"), instanceOf("X"), Cursor{{3}, 0}, ids);
    // Index 3 is the end of the top level, so the edit adds an entry there and has no reason to
    // enter P.
    EXPECT_TRUE(boxAt(atTop.routing, 1).identical(p));

    // A parameter edit leaves the routing and every other slot's parameters shared.
    SignalFlowState state;
    state.graph = graph;
    // The capture parameters and the descriptor map are filled so that the identity checks below
    // compare containers with real content.
    state.capture.params = dsp::ParamMap{{"cabSelect", std::string("1")}};
    state.blockDescriptors = BlockDescriptorMap{{idOf("A.i"), dsp::BlockDescriptor{}}};
    const auto edited = setBlockParam(state, idOf("A.i"), "gain", 1.0).state;
    EXPECT_TRUE(edited.graph.routing.identical(graph.routing));
    EXPECT_TRUE(edited.graph.slots.at(idOf("B")).instance.params.identical(
        graph.slots.at(idOf("B")).instance.params));
    EXPECT_TRUE(edited.capture.params.identical(state.capture.params));
    EXPECT_TRUE(edited.blockDescriptors.identical(state.blockDescriptors));

    // The old version is as it was.
    EXPECT_EQ(print(graph.routing), "A P{B Q{C|D}|E} F");
    // The edit stored "gain" on A in the new state only, so A in the old graph still has no
    // parameters.
    EXPECT_TRUE(graph.slots.at(idOf("A")).instance.params.empty());
}

TEST(SignalFlowSnapshot, EqualityLooksAtIdentityFirst)
{
    // Equal content built twice compares equal; the same storage compares equal.
    EXPECT_EQ(parse("A P{B|C}"), parse("A P{B|C}"));
    // The order of the branches counts: the same slots with upper and lower exchanged are a
    // different routing.
    EXPECT_NE(parse("A P{B|C}"), parse("A P{C|B}"));
    const Routing routing = parse("A P{B|C}");
    const Routing copy = routing;
    EXPECT_TRUE(copy.identical(routing));
    EXPECT_TRUE(boxAt(copy, 1).identical(boxAt(routing, 1)));
    // A default-made box compares equal to one that holds a default Parallel.
    EXPECT_EQ(ParallelBox(), ParallelBox(Parallel{}));
}

// ---- Property test against a plain model -------------------------------------------

// The same routing as plain nested vectors, edited in place.
struct RefEntry
{
    // Has meaning only while parallel is false; the fields below parallel have meaning only while
    // it is true.
    UUID slot;
    bool parallel = false;
    UUID split, join;
    std::vector<RefEntry> upper, lower;

    // Compares every field, including those an entry does not use. These must keep their default
    // values, which is why entries are made through slotEntry and parallelEntry.
    friend bool operator==(const RefEntry&, const RefEntry&) = default;
};
using RefRouting = std::vector<RefEntry>;

RefEntry slotEntry(const UUID& id)
{
    RefEntry e;
    e.slot = id;
    return e;
}

RefEntry parallelEntry(const UUID& split, const UUID& join, RefRouting upper, RefRouting lower)
{
    RefEntry e;
    e.parallel = true;
    e.split = split;
    e.join = join;
    e.upper = std::move(upper);
    e.lower = std::move(lower);
    return e;
}

// Index of a path element known to be non-negative.
std::size_t at(std::int32_t k)
{
    return static_cast<std::size_t>(k);
}

// An index equal to the size gives end(), which insert accepts and erase does not, so callers
// check before erasing.
RefRouting::iterator iteratorAt(RefRouting& list, std::size_t k)
{
    return list.begin() + static_cast<std::ptrdiff_t>(k);
}

// Holds what the model needs of a slot. Parameters are left out, so comparing model and graph says
// nothing about them.
struct RefSlot
{
    bool enabled = true;
    UUID instanceId;
    UUID blockType; // nil for library blocks

    friend bool operator==(const RefSlot&, const RefSlot&) = default;
};

// Copies a routing into nested vectors, branch by branch, so the result shares nothing with the
// graph and can be edited freely.
RefRouting toRef(const Routing& routing)
{
    RefRouting out;
    for (const auto& entry : routing)
    {
        if (const auto* id = std::get_if<UUID>(&entry))
        {
            out.push_back(slotEntry(*id));
            continue;
        }
        const Parallel& p = *std::get<ParallelBox>(entry);
        out.push_back(parallelEntry(p.split, p.join, toRef(p.upper), toRef(p.lower)));
    }
    return out;
}

std::map<UUID, RefSlot> toRef(const SlotMap& slots)
{
    std::map<UUID, RefSlot> out;
    for (const auto& [id, slot] : slots)
    {
        // Null for a library block, whose blockType then becomes the nil id.
        const auto* system = std::get_if<SystemBlockInstanceDescriptor>(&slot.instance.descriptor);
        out[id] = RefSlot{slot.enabled, slot.instance.id, system ? system->type : UUID{}};
    }
    return out;
}

// A slot adds nothing; a parallel counts one plus the deeper of its branches. Unlike parallelDepth
// this does not stop at the limit, but the two agree for any routing within it.
std::size_t refDepth(const RefRouting& routing)
{
    std::size_t depth = 0;
    for (const auto& e : routing)
        if (e.parallel)
            depth = std::max(depth, 1 + std::max(refDepth(e.upper), refDepth(e.lower)));
    return depth;
}

std::size_t refDepth(const RefEntry& e)
{
    return e.parallel ? 1 + std::max(refDepth(e.upper), refDepth(e.lower)) : 0;
}

// Throws the type that the graph code throws. The random test compares messages as text, so the
// wording used in the model must match the graph code exactly.
[[noreturn]] void refFail(const char* message)
{
    throw std::runtime_error(message);
}

// Edits happen in place, and a refused edit may stop halfway: move, for instance, has already put
// in its placeholder when the insert fails. The caller must therefore work on a copy and drop it
// after an exception.
struct RefModel
{
    RefRouting routing;
    std::map<UUID, RefSlot> slots;

    friend bool operator==(const RefModel&, const RefModel&) = default;

    // The list the last path element indexes into, and how many parallels lie above it.
    RefRouting& listAt(const CursorPath& path, std::size_t& level)
    {
        RefRouting* list = &routing;
        level = 0;
        std::size_t d = 0;
        // Takes two path elements per level, index and branch, until one element is left. For {2,
        // 0, 1} it enters the upper branch of entry 2, with level 1, and leaves the 1 to the
        // caller, who checks it because insert and wrap allow different ranges.
        for (; d + 1 < path.size(); d += 2, ++level)
        {
            const auto i = path[d];
            if (i < 0 || at(i) >= list->size() || !(*list)[at(i)].parallel)
                refFail("invalid routing cursor");
            list = path[d + 1] == 0 ? &(*list)[at(i)].upper : &(*list)[at(i)].lower;
        }
        // True for an empty path and for one of even length, which ends with a branch and no
        // index. Writing d + 1 in the loop condition keeps the empty path from wrapping around
        // below zero.
        if (d >= path.size())
            refFail("invalid routing cursor");
        return *list;
    }

    // Uses path as a stack. On a hit it returns without popping, so the full path stays behind; on
    // a miss each push is undone. The caller starts with an empty path.
    static bool find(const RefRouting& list, const UUID& id, CursorPath& path)
    {
        for (std::size_t i = 0; i < list.size(); ++i)
        {
            path.push_back(static_cast<std::int32_t>(i));
            if (!list[i].parallel && list[i].slot == id)
                return true;
            if (list[i].parallel)
            {
                for (std::int32_t b : {0, 1})
                {
                    path.push_back(b);
                    if (find(b == 0 ? list[i].upper : list[i].lower, id, path))
                        return true;
                    path.pop_back();
                }
            }
            path.pop_back();
        }
        return false;
    }

    CursorPath findOrFail(const UUID& id) const
    {
        CursorPath path;
        if (!find(routing, id, path))
            refFail("slot not found in routing");
        return path;
    }

    static void remove(RefRouting& list, const CursorPath& path, std::size_t d)
    {
        const auto k = path[d];
        if (d + 1 == path.size())
        {
            // A negative index is an error, while one past the end is simply ignored.
            if (k < 0)
                refFail("invalid routing cursor");
            if (at(k) < list.size())
                list.erase(iteratorAt(list, at(k)));
            return;
        }
        // The last test refuses a path that stops after a branch; without it the recursive call
        // would read past the end of path.
        if (k < 0 || at(k) >= list.size() || !list[at(k)].parallel || d + 2 >= path.size())
            refFail("invalid routing cursor");
        RefEntry& p = list[at(k)];
        remove(path[d + 1] == 0 ? p.upper : p.lower, path, d + 2);
        // Runs on the way back from the recursion, so a collapse further in can empty this branch
        // and make this level collapse too. It also runs when nothing was removed, so a parallel
        // that already had an empty branch still collapses.
        if (p.upper.empty() || p.lower.empty())
        {
            // Has to be a copy: p refers into list, and the erase below destroys that entry. If
            // both branches are empty, rest is empty too and the parallel vanishes.
            RefRouting rest = p.upper.empty() ? p.lower : p.upper;
            list.erase(iteratorAt(list, at(k)));
            list.insert(iteratorAt(list, at(k)), rest.begin(), rest.end());
        }
    }

    void insertIntoRouting(const UUID& id, const Cursor& cursor, UUIDv7Generator& ids)
    {
        if (cursor.placement == 1 || cursor.placement == 2)
        {
            // Drawn before the path is checked, so a refused wrap uses up four identifiers as
            // well. The graph code must draw just as many, or the two generators fall out of step.
            const UUID split = ids.generate(), join = ids.generate();
            const UUID splitInstance = ids.generate(), joinInstance = ids.generate();
            std::size_t level = 0;
            RefRouting& list = listAt(cursor.path, level);
            const auto k = cursor.path.back();
            if (k < 0 || at(k) >= list.size())
                refFail("invalid routing cursor");
            // Adds the parallels above the entry, the new one and those inside the wrapped entry.
            // Wrapping "P{C|D}" at the top level gives 0 + 1 + 1 = 2.
            if (level + 1 + refDepth(list[at(k)]) > maxParallelDepth)
                refFail("parallel nesting too deep");
            // The old entry is copied out first, because the assignment below overwrites its
            // place.
            const RefEntry added = slotEntry(id), old = list[at(k)];
            list[at(k)] = cursor.placement == 1 ? parallelEntry(split, join, {added}, {old})
                                                : parallelEntry(split, join, {old}, {added});
            slots[split] = RefSlot{true, splitInstance, splitBlockType()};
            slots[join] = RefSlot{true, joinInstance, joinBlockType()};
            return;
        }
        std::size_t level = 0;
        RefRouting& list = listAt(cursor.path, level);
        const auto k = cursor.path.back();
        if (k < 0)
            refFail("invalid routing cursor");
        // An index past the end is cut back to the end. A plain slot placed in series adds no
        // level, so no depth check is needed.
        list.insert(iteratorAt(list, std::min(at(k), list.size())), slotEntry(id));
    }

    // Each edit returns whether it changed anything.
    bool insertBlock(const UUID& id, const UUID& instanceId, const Cursor& cursor, UUIDv7Generator& ids)
    {
        CursorPath ignored;
        if (cursor.path.empty())
            refFail("Invalid cursor");
        if (find(routing, id, ignored))
            refFail("slot already exists in routing");
        // Catches ids that are in the slot map but not routed, such as the Split and Join of a
        // parallel, even after that parallel has collapsed.
        if (slots.count(id))
            refFail("slot already exists in slot list");
        insertIntoRouting(id, cursor, ids);
        slots[id] = RefSlot{true, instanceId, {}};
        return true;
    }

    bool move(const UUID& id, const Cursor& target, UUIDv7Generator& ids)
    {
        const CursorPath from = findOrFail(id);
        // Decided before the placeholder id is drawn, so a move onto its own place draws none.
        // With placement 1 or 2 the same path is a real edit.
        if (target.placement != 1 && target.placement != 2 && target.path == from)
            return false;
        // The placeholder holds the old position so that the target path keeps its meaning during
        // the insert. Moving B to {3} in "A B C D" goes through "A ? C D" and "A ? C B D" to "A C
        // B D".
        const UUID placeholder = ids.generate();
        std::size_t level = 0;
        listAt(from, level)[at(from.back())] = slotEntry(placeholder);
        insertIntoRouting(id, target, ids);
        // Searched for afresh, since the insert may have shifted the placeholder or wrapped it in
        // a parallel. Removing it last also collapses the parallel the block came from.
        remove(routing, findOrFail(placeholder), 0);
        return true;
    }

    bool swap(const UUID& a, const UUID& b)
    {
        // Comes before any lookup, so even an unknown id swapped with itself is no error.
        if (a == b)
            return false;
        // Both paths are found before either id is written. Otherwise the routing would hold the
        // same id twice during the second search, which could stop at the wrong one.
        const CursorPath pa = findOrFail(a), pb = findOrFail(b);
        std::size_t level = 0;
        listAt(pa, level)[at(pa.back())].slot = b;
        listAt(pb, level)[at(pb.back())].slot = a;
        return true;
    }

    bool remove(const UUID& id)
    {
        remove(routing, findOrFail(id), 0);
        // Only the deleted slot is dropped; if its parallel collapsed, the Split and Join slots
        // stay in the map.
        slots.erase(id);
        return true;
    }

    bool setEnabled(const UUID& id, bool enabled)
    {
        auto it = slots.find(id);
        if (it == slots.end())
            return false;
        it->second.enabled = enabled;
        // Also true when the flag already had this value; the random test then just skips its
        // identity check.
        return true;
    }
};

RefModel refOf(const Graph& graph)
{
    return RefModel{toRef(graph.routing), toRef(graph.slots)};
}

void collectRouted(const RefRouting& list, std::vector<UUID>& out)
{
    for (const auto& e : list)
    {
        if (!e.parallel)
            out.push_back(e.slot);
        else
        {
            collectRouted(e.upper, out);
            collectRouted(e.lower, out);
        }
    }
}

// Gathers split and join ids, which collectRouted leaves out because they are not routing entries.
void collectEnds(const RefRouting& list, std::vector<UUID>& out)
{
    for (const auto& e : list)
        if (e.parallel)
        {
            out.push_back(e.split);
            out.push_back(e.join);
            collectEnds(e.upper, out);
            collectEnds(e.lower, out);
        }
}

// Makes the random choices for one seed. The standard fixes the output of std::mt19937 but not
// that of the distributions, so a failing seed repeats with the same standard library but may take
// another course with a different one.
class RandomEdits
{
public:
    explicit RandomEdits(std::uint32_t seed) : rng(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    // Mostly well-formed paths that descend into parallels, with indices
    // reaching one past either end, and now and then a broken one.
    CursorPath path(const RefRouting& routing)
    {
        CursorPath path;
        const RefRouting* list = &routing;
        for (;;)
        {
            std::vector<std::size_t> parallels;
            for (std::size_t i = 0; i < list->size(); ++i)
                if ((*list)[i].parallel)
                    parallels.push_back(i);
            if (!parallels.empty() && chance(0.6))
            {
                const std::size_t i = parallels[at(uniform(0, static_cast<int>(parallels.size()) - 1))];
                // Branch 2 is drawn as well, to cover the rule that anything other than 0 means
                // lower.
                const int branch = uniform(0, 2);
                path.push_back(static_cast<std::int32_t>(i));
                path.push_back(branch);
                list = branch == 0 ? &(*list)[i].upper : &(*list)[i].lower;
                continue;
            }
            const int size = static_cast<int>(list->size());
            // Most of the time an index from 0 to size, where size itself is good for an insert
            // but not for a wrap. The rest is -1 or size + 1.
            path.push_back(chance(0.85) ? uniform(0, size) : (chance(0.5) ? -1 : size + 1));
            break;
        }
        // Four of the 25 outcomes damage the path: emptied, cut by one element, given a branch
        // without an index, or led one step further into an entry that may be a slot.
        switch (uniform(0, 24))
        {
        case 0:
            path.clear();
            break;
        case 1:
            path.pop_back();
            break;
        case 2:
            path.push_back(0);
            break;
        case 3:
            path.insert(path.end(), {0, 0});
            break;
        default:
            break;
        }
        return path;
    }

    // The list must not be empty, or the upper bound of the draw would fall below the lower one.
    UUID pick(const std::vector<UUID>& ids)
    {
        return ids[static_cast<std::size_t>(uniform(0, int(ids.size()) - 1))];
    }

    std::mt19937 rng;
};

TEST(SignalFlowGraphProperty, RandomEditsMatchPlainModel)
{
    std::size_t succeeded = 0, refused = 0;
    for (std::uint32_t seed = 1; seed <= 25; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomEdits random(seed);
        UUIDv7Generator ids(fixedClock(), seed);
        // Serves the model while ids serves the graph. With equal seeds both sides can compare
        // generated ids directly, as long as they draw in the same order.
        UUIDv7Generator twin(fixedClock(), seed);

        Graph graph = graphOf("A B C");
        RefModel ref = refOf(graph);
        int fresh = 0;
        // Gives ids that no other source here hands out: the first byte differs from that of idOf,
        // and the counter rises with every call whatever the kind.
        auto freshId = [&](const char* kind)
        {
            UUID::Bytes b{};
            b[0] = 0xf0;
            b[1] = static_cast<std::uint8_t>(seed);
            b[2] = static_cast<std::uint8_t>(kind[0]);
            // The counter is raised here, for the high byte, and only read in the next line for
            // the low one, so these two lines must keep their order.
            b[14] = static_cast<std::uint8_t>(++fresh >> 8);
            b[15] = static_cast<std::uint8_t>(fresh);
            return UUID(b);
        };

        for (int step = 0; step < 300; ++step)
        {
            std::vector<UUID> routed, ends;
            collectRouted(ref.routing, routed);
            collectEnds(ref.routing, ends);
            std::vector<UUID> candidates = routed;
            // Also keeps the list from being empty. Until an insert takes Z, choosing it produces
            // the refusals for unknown slots.
            candidates.push_back(idOf("Z")); // not a slot until an insert takes it
            // A split or join id now and then: swap, move and delete must refuse it, while
            // enabling works on it because it is in the slot map.
            if (!ends.empty() && random.chance(0.2))
                candidates.push_back(random.pick(ends));
            const UUID someSlot = random.pick(candidates);
            // Three draws in five pick a placement from 0 to 2, the others take 7, which counts as
            // series. Wraps thus come up about two times in five.
            const Cursor cursor{random.path(ref.routing),
                                random.uniform(0, 4) < 3 ? random.uniform(0, 2) : 7};

            // The model edits this copy. It replaces ref only after success, so a half-done
            // refused edit leaves no trace.
            RefModel expected = ref;
            std::string expectedError;
            bool changes = false;
            Graph result;
            std::string actualError;
            const Graph before = graph;
            std::string what;
            // Deleting a slot with an empty routing would leave nothing to edit.
            const int roll = random.uniform(0, 19);
            // With fewer than two routed slots the step is always an insert. Otherwise, out of 20
            // rolls, 7 insert, 5 move, 2 swap, 3 delete and 3 switch a slot on or off.
            const int op = routed.size() < 2 ? 0
                           : roll < 7        ? 0
                           : roll < 12       ? 1
                           : roll < 14       ? 2
                           : roll < 17       ? 3
                                             : 5;
            try
            {
                switch (op)
                {
                case 0:
                {
                    const UUID id = random.chance(0.9) ? freshId("s") : someSlot;
                    const UUID instance = freshId("i");
                    what = "insert";
                    // The model has its own handler, so that its refusal is recorded and the graph
                    // code still runs. An exception from the graph code goes to the outer handler,
                    // and the two messages are compared afterwards.
                    try
                    {
                        changes = expected.insertBlock(id, instance, cursor, twin);
                    }
                    catch (const std::runtime_error& e)
                    {
                        expectedError = e.what();
                    }
                    // The empty descriptor reads back as a nil block type, which is what the model
                    // stores for an inserted slot.
                    result = insertBlock(graph, id, BlockInstance{instance, {}, {}}, cursor, ids);
                    break;
                }
                case 1:
                    what = "move";
                    try
                    {
                        changes = expected.move(someSlot, cursor, twin);
                    }
                    catch (const std::runtime_error& e)
                    {
                        expectedError = e.what();
                    }
                    result = moveBlockBefore(graph, someSlot, cursor, ids);
                    break;
                case 2:
                {
                    what = "swap";
                    const UUID other = random.pick(candidates);
                    try
                    {
                        changes = expected.swap(someSlot, other);
                    }
                    catch (const std::runtime_error& e)
                    {
                        expectedError = e.what();
                    }
                    result = swapBlocks(graph, someSlot, other);
                    break;
                }
                case 3:
                    what = "delete";
                    try
                    {
                        changes = expected.remove(someSlot);
                    }
                    catch (const std::runtime_error& e)
                    {
                        expectedError = e.what();
                    }
                    // Deleting is put together from the routing functions. The erase returns a new
                    // map, so graph stays whole when findSlotCursor throws for an id that is not
                    // routed.
                    result = Graph{graph.slots.erase(someSlot),
                                   removeAtCursor(graph.routing, findSlotCursor(graph.routing, someSlot))};
                    break;
                default:
                {
                    what = "enable";
                    const bool enabled = random.chance(0.5);
                    changes = expected.setEnabled(someSlot, enabled);
                    result = setBlockEnabled(graph, someSlot, enabled);
                    break;
                }
                }
            }
            catch (const std::runtime_error& e)
            {
                actualError = e.what();
            }
            SCOPED_TRACE("step " + std::to_string(step) + " " + what);

            // Covers both outcomes: two empty texts mean that both sides accepted the edit, and a
            // refusal must carry the same message on both.
            ASSERT_EQ(actualError, expectedError);
            if (!actualError.empty())
            {
                ++refused;
                ASSERT_TRUE(identical(graph, before));
                ASSERT_EQ(graph, before);
                // The model holds no storage in common with the graph, so this notices a change
                // that before would share.
                ASSERT_EQ(refOf(graph), ref);
                continue;
            }
            ++succeeded;
            ASSERT_EQ(toRef(result.routing), expected.routing);
            ASSERT_EQ(toRef(result.slots), expected.slots);
            // An edit that changed nothing must return the same storage. Nothing is asked of the
            // opposite case.
            if (!changes)
            {
                ASSERT_TRUE(identical(result, graph));
            }
            // Graph and model move on together, so every step starts from states already shown to
            // be equal.
            graph = result;
            ref = expected;

            // Invariants: routed ids unique and all in the slot map, nesting in bounds.
            std::vector<UUID> nowRouted, nowEnds;
            collectRouted(ref.routing, nowRouted);
            collectEnds(ref.routing, nowEnds);
            // Sorting brings equal ids next to each other, which adjacent_find needs in order to
            // see duplicates.
            std::sort(nowRouted.begin(), nowRouted.end());
            ASSERT_EQ(std::adjacent_find(nowRouted.begin(), nowRouted.end()), nowRouted.end());
            // Split and join ids join the list only after the duplicate check; they are tested for
            // presence in the slot map alone.
            nowRouted.insert(nowRouted.end(), nowEnds.begin(), nowEnds.end());
            for (const auto& id : nowRouted)
                ASSERT_EQ(graph.slots.count(id), 1u);
            ASSERT_LE(parallelDepth(graph.routing), maxParallelDepth);
            ASSERT_EQ(parallelDepth(graph.routing), refDepth(ref.routing));
        }
        // Both generators drew the same number of identifiers.
        EXPECT_EQ(ids.generate(), twin.generate());
    }
    // The walk exercises both outcomes in quantity.
    EXPECT_GT(succeeded, 3000u);
    // There are 25 * 300 = 7500 steps in all. The two lower bounds guard against a change to the
    // random choices that would leave the walk with nearly all edits accepted or nearly all
    // refused.
    EXPECT_GT(refused, 1000u);
}

} // namespace

} // namespace signalFlowGraphTest

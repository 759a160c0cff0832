/*
 * Tests the merge of folder states by replaying random histories. History edits several replicas
 * through the folder's change functions and writes each edit down in Model, which works from the
 * rules without calling the merge. Each replica's Knowledge records which operations its state has
 * taken in, so the two have to move together. Canonical turns a state into text with replica names
 * in place of indices, since two equal states may number their replicas differently. The tests
 * merge in pairs, with plain register times, through a hub, and with mutated documents.
 */
#include "services/library/folderDocument.h"
#include "services/library/folderMerge.h"

#include "documentMutations.h"
#include "propertySeeds.h"
#include "support/errorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Random edit histories of one folder on a few installations, merged pairwise
// in random order or through a hub, checked after every merge against the
// laws of the join and against a model written from the rules alone:
// observed-remove sets of writes for tags, property keys and entries, and the
// greatest (time, replica name) write for the name and the description.

namespace folderMergePropertiesTest
{
using qdx::core::DateTime;
using qdx::core::UUID;
using qdx::core::uuidLiteral;
using nlohmann::json;

namespace
{

// The ids differ in their last two digits, which are the part that Canonical::entries() prints.
// With six ids to draw from, several entries often refer to the same revision.
constexpr UUID revisionPool[] = {
    uuidLiteral("0190a1b2-0000-7000-8000-000000000a01"), uuidLiteral("0190a1b2-0000-7000-8000-000000000a02"),
    uuidLiteral("0190a1b2-0000-7000-8000-000000000a03"), uuidLiteral("0190a1b2-0000-7000-8000-000000000a04"),
    uuidLiteral("0190a1b2-0000-7000-8000-000000000a05"), uuidLiteral("0190a1b2-0000-7000-8000-000000000a06"),
};

// Names that share their prefix and differ in letter case or one letter.
const std::string replicaNamePool[] = {
    "0190a1b2-0000-7000-8000-000000000001@inst:0badf00d",
    "0190a1b2-0000-7000-8000-000000000001@inst:0BADF00D",
    "0190a1b2-0000-7000-8000-000000000001@inst:0badf00e",
    "0190a1b2-0000-7000-8000-000000000001@Inst:0badf00d",
    "0190a1b2-0000-7000-8000-000000000001@inst:0badf00",
};

// Two texts differ in letter case alone and one lies outside ASCII. The first three also serve as
// system names in History::edit.
const std::string tagPool[] = {"rock", "Rock", "clean", "lead", "ä"};

constexpr std::int64_t startMs = 1'767'225'600'000; // 2026-01-01T00:00:00Z
constexpr std::int64_t minuteMs = 60'000;

// Both sides agree on any reconciliation: the greater revision id.
const RevisionReconciler keepGreater = [](const UUID& a, const UUID& b) { return std::max(a, b); };

using NamedDot = std::pair<std::string, std::uint64_t>;

std::string text(const NamedDot& dot)
{
    // Drops what stands before the @, which is the same in the whole name pool: counter 7 of
    // "...0001@inst:0badf00d" becomes "(inst:0badf00d,7)". The model uses this text as the
    // identity of an entry, so the part after the @ has to differ between the pool's names.
    return "(" + dot.first.substr(dot.first.find('@') + 1) + "," + std::to_string(dot.second) + ")";
}

// The parts of a state in a form that does not depend on replica indices.
struct Canonical
{
    // A reference, so the folder has to outlive this view.
    const FolderData& folder;

    NamedDot named(const Dot& dot) const { return {folder.dotContext.replicas.at(dot.replicaIndex), dot.counter}; }

    template <typename T> std::string reg(const std::optional<LWWRegister<T>>& r) const
    {
        if (!r)
            return "absent";
        std::ostringstream out;
        out << text(named(r->dot)) << "@" << r->time.milliseconds << "=";
        if constexpr (std::is_same_v<T, bool>)
            out << r->value;
        else if constexpr (std::is_same_v<T, std::string>)
            out << r->value;
        else
            out << (r->value ? *r->value : "<none>");
        return out.str();
    }

    std::string context() const
    {
        // Sorting by name removes the order in which the context lists its replicas. A replica
        // listed with counter 0 has no dense dots and is left out, which makes it equal to one not
        // listed at all.
        std::map<std::string, std::uint64_t> counters;
        for (std::size_t i = 0; i < folder.dotContext.replicas.size(); ++i)
            if (folder.dotContext.counters.at(i) > 0)
                counters[folder.dotContext.replicas[i]] = folder.dotContext.counters[i];
        std::set<NamedDot> sparse;
        for (const Dot& dot : folder.dotContext.sparse)
            sparse.insert(named(dot));
        std::string out;
        for (const auto& [name, counter] : counters)
            out += text({name, counter}) + " ";
        for (const auto& dot : sparse)
            out += "+" + text(dot);
        return out;
    }

    std::string registers() const { return "name " + reg(folder.name) + " description " + reg(folder.description); }

    std::string tags() const
    {
        // The keys of folder.tags hold replica indices, whose order can differ between two sides;
        // sorting by name removes that difference.
        std::set<std::pair<NamedDot, std::string>> elements;
        for (const auto& [dot, tag] : folder.tags)
            elements.emplace(named(dot), tag);
        std::string out;
        for (const auto& [dot, tag] : elements)
            out += text(dot) + tag + " ";
        return out;
    }

    std::string keys() const
    {
        std::set<std::pair<NamedDot, NamedDot>> elements;
        for (const auto& [dot, key] : folder.entryMap.keys)
            elements.emplace(named(dot), named(key));
        std::string out;
        for (const auto& [dot, key] : elements)
            out += text(dot) + "->" + text(key) + " ";
        return out;
    }

    std::string properties() const
    {
        std::map<NamedDot, std::string> byKey;
        for (const auto& [key, p] : folder.entryMap.kvMap)
            byKey[named(key)] = reg(p.isProtected) + "/" + reg(p.systemName);
        std::string out;
        for (const auto& [key, p] : byKey)
            out += text(key) + ":" + p + " ";
        return out;
    }

    std::string entries() const
    {
        // Entries stay in folder order, which is part of the state, while the dots within one
        // entry are sorted by name. The revision is cut to the last two of its 36 characters,
        // enough to tell the pool's ids apart.
        std::string out;
        for (const FolderEntry& entry : folder.entries)
        {
            std::set<NamedDot> dots;
            for (const Dot& dot : entry.dots)
                dots.insert(named(dot));
            out += text(named(entry.key)) + "{";
            for (const auto& dot : dots)
                out += text(dot);
            out += "}" + entry.revisionId.toString().substr(34) + " ";
        }
        return out;
    }

    std::string entryOrder() const
    {
        std::string out;
        for (const FolderEntry& entry : folder.entries)
            out += text(named(entry.key)) + " ";
        return out;
    }

    // Each entry's value dots (as a set) and revision, by key.
    std::map<NamedDot, std::string> entryValues() const
    {
        std::map<NamedDot, std::string> values;
        for (const FolderEntry& entry : folder.entries)
        {
            std::set<NamedDot> dots;
            for (const Dot& dot : entry.dots)
                dots.insert(named(dot));
            std::string value;
            for (const auto& dot : dots)
                value += text(dot);
            values[named(entry.key)] = value + " " + entry.revisionId.toString();
        }
        return values;
    }

    // Every entry's dots are in the other state's context.
    bool seenBy(const std::set<NamedDot>& otherDots, const NamedDot& key) const
    {
        // The entry counts as seen when the other side's context holds all its value dots, so this
        // side has no write to it that the other lacks. A key without an entry gives false.
        for (const FolderEntry& entry : folder.entries)
            if (named(entry.key) == key)
                return std::all_of(entry.dots.begin(), entry.dots.end(),
                                   [&](const Dot& dot) { return otherDots.contains(named(dot)); });
        return false;
    }

    std::string all() const
    {
        return context() + "\n" + registers() + "\n" + tags() + "\n" + keys() + "\n" + properties() + "\n" +
               entries();
    }
};

std::set<NamedDot> dotsOf(const DotContext& context)
{
    // Writes the dense counters out as single dots: counter 3 with sparse dot 4 gives the same
    // four dots as counter 4. Contexts can thus be compared by what they cover. The work grows
    // with the counters, which stay small in these short histories.
    std::set<NamedDot> dots;
    for (std::size_t i = 0; i < context.replicas.size(); ++i)
        for (std::uint64_t c = 1; c <= context.counters.at(i); ++c)
            dots.emplace(context.replicas[i], c);
    for (const Dot& dot : context.sparse)
        dots.emplace(context.replicas.at(dot.replicaIndex), dot.counter);
    return dots;
}

std::string documentText(const FolderData& folder)
{
    // Unlike Canonical, this text contains replica indices, so equal texts need the same replica
    // numbering too.
    return folderDataToJson(folder).dump();
}

// What every installation has seen, and the writes and removals of the
// folder's parts, as the rules describe them.
class Model
{
public:
    using Knowledge = std::vector<char>; // by operation number

    // A write of an observed-remove element (an entry, a tag text, the
    // properties of an entry key): known to the writer from now on.
    void write(Knowledge& writer, std::map<std::string, std::vector<std::size_t>>& writes, const std::string& element)
    {
        // Replacing or moving an entry is recorded as a write of the same element, so an element
        // can collect several operation numbers.
        writes[element].push_back(record(writer));
    }

    // A removal covers every write of the element that the remover has seen.
    void remove(Knowledge& remover, std::map<std::string, std::vector<std::size_t>>& removals, const std::string& element)
    {
        // The snapshot comes first: it is what the remover knew without the removal itself, and
        // operations is at this point the number that record() is about to hand out. After
        // record() it would be stored under the wrong number and present() would not find it.
        // Removing an element that has no writes has no effect, as present() walks the writes.
        snapshots.emplace(operations, remover);
        removals[element].push_back(record(remover));
    }

    void registerWrite(Knowledge& writer, std::vector<std::tuple<std::size_t, std::int64_t, std::string, std::string>>& reg,
                       std::int64_t time, const std::string& replica, const std::string& value)
    {
        const std::size_t op = record(writer);
        reg.emplace_back(op, time, replica, value);
    }

    // Elements one of whose writes, known here, no removal known here has seen.
    std::set<std::string> present(const Knowledge& k, const std::map<std::string, std::vector<std::size_t>>& writes,
                                  const std::map<std::string, std::vector<std::size_t>>& removals) const
    {
        // Example: operation 5 adds a tag, and a replica that has not seen 5 removes the same text
        // as operation 6. A state that knows both keeps the tag, as the snapshot of 6 lacks 5. Had
        // the remover known 5, the write would be covered. A state that has not learned of 6 keeps
        // the tag in either case. One uncovered write is enough.
        std::set<std::string> kept;
        for (const auto& [element, ops] : writes)
        {
            const auto removed = removals.find(element);
            for (const std::size_t w : ops)
            {
                if (!knows(k, w))
                    continue;
                bool covered = false;
                if (removed != removals.end())
                    for (const std::size_t r : removed->second)
                        covered = covered || (knows(k, r) && knows(snapshots.at(r), w));
                if (!covered)
                {
                    kept.insert(element);
                    break;
                }
            }
        }
        return kept;
    }

    // The value of the greatest known write by (time, replica name).
    std::optional<std::string>
    registerValue(const Knowledge& k, const std::vector<std::tuple<std::size_t, std::int64_t, std::string, std::string>>& reg) const
    {
        // Compares the time first and the full replica name second; the value takes no part. At
        // equal times "...0badf00e" beats "...0badf00d", and the capitals of "0BADF00D" sort
        // before small letters. On a full tie the write recorded first stays, because the test is
        // a strict greater-than. The result is empty when no write is known, as for a replica that
        // has not met the folder yet.
        std::optional<std::tuple<std::uint64_t, std::string, std::string>> best;
        for (const auto& [op, time, replica, value] : reg)
            if (knows(k, op))
            {
                const auto candidate = std::make_tuple(static_cast<std::uint64_t>(time), replica, value);
                if (!best || std::tie(std::get<0>(candidate), std::get<1>(candidate)) >
                                 std::tie(std::get<0>(*best), std::get<1>(*best)))
                    best = candidate;
            }
        return best ? std::optional<std::string>(std::get<2>(*best)) : std::nullopt;
    }

    static void learn(Knowledge& into, const Knowledge& from)
    {
        // Each vector reaches just to the last operation its replica recorded or learned of, so
        // from may be the longer one. Without the resize the loop would write past the end.
        into.resize(std::max(into.size(), from.size()), 0);
        for (std::size_t i = 0; i < from.size(); ++i)
            into[i] = into[i] || from[i];
    }

    // Entries and their properties go by the same ids but need separate maps: setting properties
    // removes and rewrites them in the model without touching the entry.
    std::map<std::string, std::vector<std::size_t>> entryWrites, entryRemovals;
    std::map<std::string, std::vector<std::size_t>> tagWrites, tagRemovals;
    std::map<std::string, std::vector<std::size_t>> propertyWrites, propertyRemovals;
    // Each tuple holds the operation number, time, replica name and value.
    std::vector<std::tuple<std::size_t, std::int64_t, std::string, std::string>> names, descriptions;

private:
    static bool knows(const Knowledge& k, std::size_t op) { return op < k.size() && k[op] != 0; }
    std::size_t record(Knowledge& author)
    {
        // Numbers run across all replicas, so one number means the same operation in each
        // Knowledge vector. The author's vector is stretched to the new number, with the
        // operations in between left unknown.
        const std::size_t op = operations++;
        author.resize(operations, 0);
        author[op] = 1;
        return op;
    }

    std::size_t operations = 0;
    // By the removal's number: what the remover knew just before it.
    std::map<std::size_t, Knowledge> snapshots;
};

// state and knows have to describe the same operations. What the state takes in by an edit or a
// merge, knows has to learn too, or the model would judge the state by the wrong history.
struct Replica
{
    std::string name;
    std::int64_t skewMs = 0;
    FolderData state;
    Model::Knowledge knows;
};

// One random history: the replicas, their clocks and the model of what they did.
class History
{
public:
    History(std::uint64_t seed, std::size_t replicaCount) : rng(seed)
    {
        std::vector<std::string> names(std::begin(replicaNamePool), std::end(replicaNamePool));
        std::shuffle(names.begin(), names.end(), rng);
        // Two clocks can disagree by up to five minutes: a replica at -3 that has just taken in a
        // write from one at +2 reads a time well before that write. This is the situation the
        // register time rule has to handle. replicaCount must stay within the five names of the
        // pool; the callers use two to four.
        const std::int64_t skews[] = {-3 * minuteMs, -minuteMs, 0, 0, 2 * minuteMs};
        for (std::size_t i = 0; i < replicaCount; ++i)
            replicas.push_back(Replica{names[i], skews[pick(std::size(skews))], {}, {}});

        // The first installation makes the folder; the others start from it
        // or, now and then, know nothing of it yet.
        Replica& creator = replicas[0];
        // Read once, so that the folder's name and the model's record of it carry the same time.
        const std::int64_t created = clockOf(creator)().milliseconds;
        creator.state = newFolderData("Folder", {revisionPool[0], revisionPool[1], revisionPool[2]}, creator.name,
                                      [created] { return DateTime{created}; });
        model.registerWrite(creator.knows, model.names, created, creator.name, "Folder");
        // Creation counts as one write per entry, besides the write of the name.
        for (const FolderEntry& entry : creator.state.entries)
            model.write(creator.knows, model.entryWrites, entryId(creator.state, entry.key));
        // About one replica in four does not copy the creator and keeps an empty folder with empty
        // knowledge. Its first edits then run on a folder without name or entries, and its first
        // merge joins two unrelated contexts.
        for (std::size_t i = 1; i < replicas.size(); ++i)
            if (pick(4) != 0)
            {
                replicas[i].state = creator.state;
                replicas[i].knows = creator.knows;
            }
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

    // Most steps move the shared clock on; some leave it, for equal times.
    void tick() { nowMs += static_cast<std::int64_t>(pick(3)) * 1000; }

    RegisterClock clockOf(const Replica& r) const
    {
        // The time is fixed when the clock is made, so each call during one edit gives the same
        // reading.
        const std::int64_t t = nowMs + r.skewMs;
        return [t] { return DateTime{t}; };
    }

    static std::string entryId(const FolderData& folder, const Dot& key)
    {
        // The folder has to be one whose context lists the key's replica, since at() throws
        // otherwise.
        return text({folder.dotContext.replicas.at(key.replicaIndex), key.counter});
    }

    // One edit, by one of the change functions, recorded in the model.
    void edit(Replica& r)
    {
        tick();
        FolderData& f = r.state;
        // Dots are drawn in the generator's context, which goes back to the folder at the end of
        // the function. Until then f.dotContext may lack this replica's name, if this is its first
        // edit.
        DotGenerator g{f.dotContext, r.name};
        const auto someKey = [&]() -> std::optional<Dot>
        {
            if (f.entries.empty())
                return std::nullopt;
            return f.entries[pick(f.entries.size())].key;
        };
        const auto someTarget = [&]
        {
            // The anchor can be the very entry that is being moved. Without entries the target is
            // End with no keys.
            const auto anchor = someKey();
            const auto location = static_cast<LibraryInsertLocation>(pick(4));
            return anchor ? makeInsertTarget({*anchor}, location) : makeInsertTarget({}, LibraryInsertLocation::End);
        };
        const auto someRevision = [&] { return revisionPool[pick(std::size(revisionPool))]; };
        const RegisterClock clock = clockOf(r);

        switch (pick(8))
        {
        case 0:
        {
            std::vector<UUID> revisions(1 + pick(2));
            for (auto& revision : revisions)
                revision = someRevision();
            const InsertTarget target = someTarget();
            // The name comes from g.context, because a replica on its first edit is not yet listed
            // in f.dotContext and the lookup there would throw. Each inserted entry becomes a
            // write of its own, so a later removal can cover one and leave the others.
            for (const Dot& key : insertEntries(f, g, target, revisions))
                model.write(r.knows, model.entryWrites, text({g.context.replicas.at(key.replicaIndex), key.counter}));
            break;
        }
        case 1:
            if (const auto key = someKey())
            {
                const std::string id = entryId(f, *key);
                // A replacement is a further write of the entry. If another replica removes the
                // entry without having seen this write, the model keeps the entry after a merge. A
                // move is modelled the same way.
                replaceEntry(f, g, *key, someRevision());
                model.write(r.knows, model.entryWrites, id);
            }
            break;
        case 2:
            if (const auto key = someKey())
            {
                const std::string id = entryId(f, *key);
                moveEntry(f, g, *key, someTarget());
                model.write(r.knows, model.entryWrites, id);
            }
            break;
        case 3:
            if (const auto key = someKey())
            {
                const std::string id = entryId(f, *key);
                removeEntry(f, g, *key);
                // Removing an entry also ends its properties, which the model keeps as a separate
                // element, hence the two removals.
                model.remove(r.knows, model.entryRemovals, id);
                model.remove(r.knows, model.propertyRemovals, id);
            }
            break;
        case 4:
        {
            const std::string name = "Folder " + std::to_string(pick(5));
            const std::optional<std::string> description =
                pick(3) == 0 ? std::nullopt : std::optional<std::string>("about " + std::to_string(pick(5)));
            setNameAndDescription(f, g, name, description, clock);
            // The times are taken from the registers after the change and not from clock, because
            // the change may store another time than the clock shows when the clock is behind a
            // write already seen.
            model.registerWrite(r.knows, model.names, f.name->time.milliseconds, r.name, name);
            model.registerWrite(r.knows, model.descriptions, f.description->time.milliseconds, r.name,
                                description.value_or("<none>"));
            break;
        }
        case 5:
        {
            std::vector<std::string> tags;
            for (std::size_t n = pick(3); n > 0; --n)
                tags.push_back(tagPool[pick(std::size(tagPool))]);
            // The change's own rule: each listed text not present is removed
            // and added; then each present text not listed is removed.
            std::set<std::string> presentTexts;
            // Has to be gathered before setTags changes f.tags, since the rule goes by what was
            // present at the start.
            for (const auto& [dot, tag] : f.tags)
                presentTexts.insert(tag);
            setTags(f, g, tags);
            for (const auto& tag : tags)
                if (!presentTexts.contains(tag))
                {
                    // The removal comes before the write. In the other order its snapshot would
                    // hold the new write and the model would drop the tag. If the list names
                    // "rock" twice, this runs twice, as presentTexts stays as it was; the second
                    // removal covers the first write and the second write remains.
                    model.remove(r.knows, model.tagRemovals, tag);
                    model.write(r.knows, model.tagWrites, tag);
                }
            const std::set<std::string> wanted(tags.begin(), tags.end());
            for (const auto& tag : presentTexts)
                if (!wanted.contains(tag))
                    model.remove(r.knows, model.tagRemovals, tag);
            break;
        }
        case 6:
            removeAllTags(f, g);
            // The tags set in these histories come from the pool, so walking it covers whatever is
            // present. Removing a text that is not present changes nothing in the model.
            for (const auto& tag : tagPool)
                model.remove(r.knows, model.tagRemovals, tag);
            break;
        default:
            if (const auto key = someKey())
            {
                const std::string id = entryId(f, *key);
                setEntryProperties(f, g, *key, pick(2) == 0,
                                   pick(2) == 0 ? std::nullopt : std::optional<std::string>(tagPool[pick(3)]), clock);
                // New properties replace the earlier ones: the removal covers the writes seen so
                // far, and the write after it keeps the key alive.
                model.remove(r.knows, model.propertyRemovals, id);
                model.write(r.knows, model.propertyWrites, id);
            }
            break;
        }
        f.dotContext = std::move(g.context);
    }

    std::mt19937_64 rng;
    std::int64_t nowMs = startMs;
    std::vector<Replica> replicas;
    Model model;
};

std::set<std::string> tagTextsOf(const FolderData& folder)
{
    // Two replicas that add the same text independently leave two dots with one text. The model
    // counts texts, so they fall together here.
    std::set<std::string> texts;
    for (const auto& [dot, tag] : folder.tags)
        texts.insert(tag);
    return texts;
}

std::set<std::string> propertyKeysOf(const FolderData& folder)
{
    // Reads the keys set and not kvMap; expectAsModelled checks that both name the same entries.
    std::set<std::string> keys;
    for (const auto& [dot, key] : folder.entryMap.keys)
        keys.insert(History::entryId(folder, key));
    return keys;
}

std::set<std::string> entryIdsOf(const FolderData& folder)
{
    std::set<std::string> ids;
    for (const FolderEntry& entry : folder.entries)
        ids.insert(History::entryId(folder, entry.key));
    return ids;
}

struct Survivors
{
    std::size_t lost = 0;  // kept by the model, missing from the state
    std::size_t extra = 0; // held by the state, dropped by the model: the union rule
};

// The model's view against a state that has seen exactly what k has seen.
Survivors expectAsModelled(const Model& model, const Model::Knowledge& k, const FolderData& folder)
{
    // Tags, property keys and registers have to match the model exactly. Entries are counted and
    // returned instead, because under the union rule a state may hold an entry that the model
    // drops, and the caller decides what to accept.
    EXPECT_EQ(tagTextsOf(folder), model.present(k, model.tagWrites, model.tagRemovals)) << "tags";
    EXPECT_EQ(propertyKeysOf(folder), model.present(k, model.propertyWrites, model.propertyRemovals))
        << "property keys";
    std::set<std::string> codeKvKeys;
    for (const auto& [key, properties] : folder.entryMap.kvMap)
        codeKvKeys.insert(History::entryId(folder, key));
    EXPECT_EQ(codeKvKeys, propertyKeysOf(folder)) << "properties without a key naming them, or the reverse";

    const auto name = model.registerValue(k, model.names);
    EXPECT_EQ(folder.name ? std::optional<std::string>(folder.name->value) : std::nullopt, name) << "name";
    const auto description = model.registerValue(k, model.descriptions);
    EXPECT_EQ(folder.description ? std::optional<std::string>(folder.description->value.value_or("<none>"))
                                 : std::nullopt,
              description)
        << "description";

    const std::set<std::string> kept = model.present(k, model.entryWrites, model.entryRemovals);
    const std::set<std::string> held = entryIdsOf(folder);
    Survivors survivors;
    // Example: if the model keeps entries 1, 2 and 3 and the state holds 2, 3 and 4, lost is 1 and
    // extra is 1.
    for (const auto& id : kept)
        survivors.lost += held.contains(id) ? 0u : 1u;
    for (const auto& id : held)
        survivors.extra += kept.contains(id) ? 0u : 1u;
    return survivors;
}

// Adds up, over all merges checked, the entries whose value depends on which side merges. The
// pairwise test prints the total.
std::size_t unionRuleAsymmetries = 0;

// The laws of one merge of a and b, and its agreement with c for associativity.
void expectMergeLaws(const FolderData& a, const FolderData& b, const FolderData& c, const FolderData& merged)
{
    // merged has to be merge(a, b) made with keepGreater, since it stands for a + b in the
    // comparisons below.
    EXPECT_EQ(thrownBy([&] { merged.checkIntegrity(); }), "");

    const std::string written = documentText(merged);
    const FolderData read = folderDataFromJson(json::parse(written));
    EXPECT_EQ(documentText(read), written) << "the merged document does not read back to the same text";

    // Plain equality is used here, so the replica numbering must also stay as it was.
    EXPECT_EQ(FolderData::merge(merged, merged, keepGreater), merged) << "merge(x, x) differs from x";

    const std::set<NamedDot> aDots = dotsOf(a.dotContext);
    const std::set<NamedDot> bDots = dotsOf(b.dotContext);
    const FolderData swapped = FolderData::merge(b, a, keepGreater);
    // With the sides swapped the replicas may be numbered in another order, so the two results are
    // compared by name.
    const Canonical ab{merged}, ba{swapped};
    EXPECT_EQ(ab.context(), ba.context()) << "merge(a, b) and merge(b, a) differ";
    EXPECT_EQ(ab.registers(), ba.registers()) << "merge(a, b) and merge(b, a) differ";
    EXPECT_EQ(ab.tags(), ba.tags()) << "merge(a, b) and merge(b, a) differ";
    EXPECT_EQ(ab.keys(), ba.keys()) << "merge(a, b) and merge(b, a) differ";
    EXPECT_EQ(ab.properties(), ba.properties()) << "merge(a, b) and merge(b, a) differ";
    EXPECT_EQ(ab.entryOrder(), ba.entryOrder()) << "merge(a, b) and merge(b, a) order the entries differently";
    // An entry both sides hold and neither changed keeps the merging side's
    // value. The sides can still differ there: one of them carries, by the
    // union rule, a write that a removal elsewhere covered. Only that differs.
    const auto abValues = ab.entryValues();
    const auto baValues = ba.entryValues();
    const auto aValues = Canonical{a}.entryValues();
    const auto bValues = Canonical{b}.entryValues();
    for (const auto& [key, value] : abValues)
    {
        // A key missing from the other result is passed over, since the order comparison above has
        // already reported it.
        const auto other = baValues.find(key);
        if (other == baValues.end() || other->second == value)
            continue;
        // Example: a holds value P and b holds Q for one key, and each context covers the other's
        // dots. Neither side looks newer, so merge(a, b) gives P and merge(b, a) gives Q. The at()
        // calls below are reached only when both sides hold the entry, because seenBy() is false
        // for a missing one and && stops there.
        const bool unchangedOnBoth = Canonical{a}.seenBy(bDots, key) && Canonical{b}.seenBy(aDots, key);
        EXPECT_TRUE(unchangedOnBoth && aValues.at(key) == value && bValues.at(key) == other->second)
            << "merge(a, b) and merge(b, a) give entry " << text(key) << " the values " << value << " and "
            << other->second;
        ++unionRuleAsymmetries;
    }

    std::set<NamedDot> both = aDots;
    both.insert(bDots.begin(), bDots.end());
    EXPECT_TRUE(dotsOf(merged.dotContext) == both) << "the merged context is not the union of the inputs'";

    // Compares (a + b) + c with a + (b + c). The order and values of the entries are not part of
    // this comparison.
    const FolderData left = FolderData::merge(merged, c, keepGreater);
    const FolderData right = FolderData::merge(a, FolderData::merge(b, c, keepGreater), keepGreater);
    const Canonical l{left}, r{right};
    EXPECT_EQ(l.context(), r.context()) << "context join not associative";
    EXPECT_EQ(l.tags(), r.tags()) << "tag join not associative";
    EXPECT_EQ(l.keys(), r.keys()) << "keys join not associative";
    EXPECT_EQ(l.properties(), r.properties()) << "properties join not associative";
    EXPECT_EQ(l.registers(), r.registers()) << "register join not associative";
}

// Named before the seed runs, so that a sanitizer's abort still tells which.
void announceSeed(const char* what, std::uint64_t seed)
{
    std::printf("%s: seed %#llx\n", what, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
}

// Drives a history: edits, and pairwise merges in random order, each with a
// third state for associativity. onMerge sees both inputs (by role), the
// third state and the result, before the merging replica takes it; it
// returns false to end the history.
template <typename OnMerge> void runHistory(History& h, OnMerge&& onMerge)
{
    const std::size_t steps = 30 + h.pick(30);
    for (std::size_t step = 0; step < steps; ++step)
    {
        Replica& r = h.replicas[h.pick(h.replicas.size())];
        if (h.pick(10) < 6)
        {
            h.edit(r);
            continue;
        }
        // other and third may be r itself or each other, so merges of a state with itself occur as
        // well.
        const Replica& other = h.replicas[h.pick(h.replicas.size())];
        const Replica& third = h.replicas[h.pick(h.replicas.size())];
        const bool otherIsLocal = h.pick(2) == 0;
        // The merging replica is the first argument in about half the merges and the second in the
        // rest, while the result goes to r either way.
        const FolderData& a = otherIsLocal ? other.state : r.state;
        const FolderData& b = otherIsLocal ? r.state : other.state;
        // a or b refers to r.state, so the result is held apart until onMerge has seen both
        // inputs.
        FolderData merged = FolderData::merge(a, b, keepGreater);
        // Comes before onMerge, which judges the merged state by the knowledge of both sides. If
        // onMerge ends the history, r.knows is ahead of r.state, so the history must not be
        // continued after that.
        Model::learn(r.knows, other.knows);
        if (!onMerge(a, b, third.state, merged, r.knows))
            return;
        r.state = std::move(merged);
    }
}

// Runs per seed table: each a full history of 2 to 4 replicas.
constexpr std::size_t historyRuns = 40;

} // namespace

TEST(FolderMergeProperties, PairwiseMergesOfRandomHistoriesKeepTheLawsOfTheJoinAndTheModel)
{
    std::size_t runs = 0, merges = 0, extra = 0;
    for (const std::uint64_t seed :
         libraryTestSupport::propertySeeds(libraryTestSupport::propertyRuns(historyRuns), 1))
    {
        announceSeed("merge-histories", seed);
        History h(seed, 2 + static_cast<std::size_t>(seed % 3));
        runHistory(h,
                   [&](const FolderData& a, const FolderData& b, const FolderData& c, const FolderData& merged,
                       const Model::Knowledge& knows)
                   {
                       SCOPED_TRACE("seed " + std::to_string(seed) + ", merge " + std::to_string(merges) +
                                    "\nlocal\n" + Canonical{a}.all() + "\nremote\n" + Canonical{b}.all() +
                                    "\nmerged\n" + Canonical{merged}.all());
                       expectMergeLaws(a, b, c, merged);
                       const Survivors survivors = expectAsModelled(h.model, knows, merged);
                       EXPECT_EQ(survivors.lost, 0u) << "entries the model keeps are missing";
                       // The union rule may keep more than the model does, so extra entries are
                       // counted and do not fail the test.
                       extra += survivors.extra;
                       ++merges;
                       // The first failure ends the history, as later merges would build on the
                       // wrong state and repeat the error.
                       return !::testing::Test::HasFailure();
                   });
        if (::testing::Test::HasFailure())
            return;
        ++runs;
    }
    std::printf("FIGURE merge-histories: %zu runs, %zu merges, %zu extra survivors, %zu entries valued by the "
                "merging side\n",
                runs, merges, extra, unionRuleAsymmetries);
}

TEST(FolderMergeProperties, WithPlainRegisterTimesAClockBehindMakesTheRegisterJoinDependOnMergeOrder)
{
    // The same histories with register writes taking the clock as it is: a
    // write that saw an earlier one can carry an earlier time, and then
    // (a + b) + c and a + (b + c) pick different names. The register rule of
    // the folder data exists to rule this out; the test above shows it does.
    const ScopedPlainRegisterTimesForTesting clockAsItIs;
    // This test passes by finding a history that breaks the law: the search stops at the first one
    // whose registers depend on the merge order, and a seed table without one fails it.
    std::optional<std::string> counterExample;
    for (const std::uint64_t seed : libraryTestSupport::propertySeeds(libraryTestSupport::propertyRuns(historyRuns), 1))
    {
        announceSeed("merge-plain-register-times", seed);
        // At least three replicas, so that a, b and c can be three different states.
        History h(seed, 3 + static_cast<std::size_t>(seed % 2));
        runHistory(h,
                   [&](const FolderData& a, const FolderData& b, const FolderData& c, const FolderData& merged,
                       const Model::Knowledge&)
                   {
                       const FolderData left = FolderData::merge(merged, c, keepGreater);
                       const FolderData right = FolderData::merge(a, FolderData::merge(b, c, keepGreater), keepGreater);
                       if (Canonical{left}.registers() == Canonical{right}.registers())
                           return true;
                       counterExample = "seed " + std::to_string(seed) + "\na: " + Canonical{a}.registers() +
                                        "\nb: " + Canonical{b}.registers() + "\nc: " + Canonical{c}.registers() +
                                        "\n(a + b) + c: " + Canonical{left}.registers() +
                                        "\na + (b + c): " + Canonical{right}.registers();
                       return false;
                   });
        if (counterExample)
            break;
    }
    ASSERT_TRUE(counterExample.has_value()) << "no history of the seed table reorders a register";
    std::printf("Counter-example without the register time rule:\n%s\n", counterExample->c_str());
}

TEST(FolderMergeProperties, ReplicasSyncingThroughAHubConvergeAndLoseNothingTheModelKeeps)
{
    constexpr std::size_t hubRuns = 40;
    std::size_t runs = 0, diverged = 0, lost = 0, extra = 0;
    for (const std::uint64_t seed : libraryTestSupport::propertySeeds(libraryTestSupport::propertyRuns(hubRuns), 1))
    {
        announceSeed("merge-hub", seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The constant gives other histories than the pairwise test makes from the same seed,
        // while the replica count still follows the plain seed.
        History h(seed ^ 0x4855'4200'0000ULL, 2 + static_cast<std::size_t>(seed % 3));
        // Starts empty and with no knowledge, like a replica that has not met the folder.
        FolderData hub;
        Model::Knowledge hubKnows;
        // The hub's step of the sync: a side that dominates is taken as it
        // is, concurrent sides are merged and the document written to both.
        const auto sync = [&](Replica& r)
        {
            switch (FolderData::compareCausality(r.state, hub))
            {
            case Causality::Equal:
                // Nothing is copied here, which relies on equal causality meaning equal documents.
                // The text comparison at the end would show a difference.
                break;
            case Causality::RemoteDominates:
                r.state = hub;
                break;
            case Causality::LocalDominates:
                hub = r.state;
                break;
            case Causality::Concurrent:
            {
                const FolderData merged = FolderData::merge(r.state, hub, keepGreater);
                EXPECT_EQ(thrownBy([&] { merged.checkIntegrity(); }), "");
                // The hub keeps the document as read back from its text, and the replica takes
                // that same copy, so both continue with the same replica numbering.
                hub = folderDataFromJson(json::parse(documentText(merged)));
                r.state = hub;
                break;
            }
            }
            // Whichever branch ran, both sides now stand for the union of what they knew. The hub
            // has to learn from r before r.knows is overwritten, or the model would forget the
            // replica's own edits.
            Model::learn(hubKnows, r.knows);
            r.knows = hubKnows;
        };

        const std::size_t steps = 30 + h.pick(30);
        for (std::size_t step = 0; step < steps; ++step)
        {
            Replica& r = h.replicas[h.pick(h.replicas.size())];
            if (h.pick(10) < 7)
                h.edit(r);
            else
                sync(r);
        }
        // One round is not enough: the replica that syncs first misses what the later ones bring
        // to the hub. After the first round the hub has everything, and the second hands it to
        // all.
        for (int quietRound = 0; quietRound < 2; ++quietRound)
            for (Replica& r : h.replicas)
                sync(r);

        const std::string hubText = documentText(hub);
        // Compares document texts, so the replica numbering has to agree and not just the content.
        bool same = true;
        for (const Replica& r : h.replicas)
            same = same && documentText(r.state) == hubText;
        diverged += same ? 0u : 1u;
        EXPECT_TRUE(same) << "after two quiet rounds a replica's document differs from the hub's";
        const Survivors survivors = expectAsModelled(h.model, hubKnows, hub);
        lost += survivors.lost;
        extra += survivors.extra;
        ++runs;
    }
    std::printf("FIGURE merge-hub: %zu runs, %zu diverged, %zu lost, %zu extra survivors\n", runs, diverged, lost,
                extra);
    EXPECT_EQ(diverged, 0u);
    EXPECT_EQ(lost, 0u);
}

TEST(FolderMergeProperties, MutatedDocumentsTheReaderAcceptsMergeWithTheirOriginInBothOrders)
{
    // Origins are merged states of random histories, so the mutations land
    // on states with several replicas, joined value dots and sparse-free
    // contexts that the join indexes by name.
    constexpr std::size_t mutationsPerSeed = 250;
    const std::size_t runs = libraryTestSupport::propertyRuns(2'000);
    std::size_t mutations = 0, accepted = 0;
    for (const std::uint64_t seed : libraryTestSupport::propertySeeds(runs, mutationsPerSeed))
    {
        announceSeed("merge-hostile", seed);
        History h(seed ^ 0x4d55'5400'0000ULL, 3);
        // Nothing is checked on the way; the history is needed for the states it leaves.
        runHistory(h, [](auto&&...) { return true; });
        for (std::size_t i = 1; i < h.replicas.size(); ++i)
            h.replicas[0].state = FolderData::merge(h.replicas[0].state, h.replicas[i].state, keepGreater);
        // Refers into h, so the states in h must stay unchanged from here on. The loop below uses
        // h for its random numbers alone.
        const FolderData& origin = h.replicas[0].state;
        const json valid = folderDataToJson(origin);
        std::vector<json::json_pointer> pointers;
        libraryTestSupport::collectPointers(valid, json::json_pointer(), pointers);

        for (std::size_t m = 0; m < mutationsPerSeed && mutations < runs; ++m, ++mutations)
        {
            const std::string text = libraryTestSupport::mutateDocument(valid, pointers, h.rng);
            std::optional<FolderData> read;
            try
            {
                read = folderDataFromJson(json::parse(text));
            }
            catch (const std::exception&)
            {
                continue;
            }
            // checkIntegrity is not called on what was read, so the merge may also meet folders
            // that would fail it and still has to finish without an exception.
            ++accepted;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", mutation " + std::to_string(m) + ": " + text);
            // An empty text means that nothing was thrown. The merged values are not judged here.
            EXPECT_EQ(thrownBy([&] { FolderData::merge(*read, origin, keepGreater); }), "");
            EXPECT_EQ(thrownBy([&] { FolderData::merge(origin, *read, keepGreater); }), "");
            EXPECT_EQ(thrownBy([&] { FolderData::compareCausality(*read, origin); }), "");
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // Guards against a run in which the reader refused each mutation and nothing was merged.
    EXPECT_GT(accepted, 0u);
    std::printf("FIGURE merge-hostile: %zu mutations, %zu accepted and merged\n", mutations, accepted);
}

} // namespace folderMergePropertiesTest

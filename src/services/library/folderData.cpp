/*
 * Changes folder documents in memory, stamping every change with a dot drawn from a DotGenerator.
 * All dots come from advanceDotContext, which only grows a context, so the dots of replaced or
 * removed elements remain recorded as seen. Change functions touch the entries, tags, registers
 * and property map directly but leave folder.dotContext alone, except newFolderData, which
 * installs the finished context itself. The number and order of dots drawn is part of each
 * function's behaviour, so some are drawn even where nothing changes. Register writes go through
 * one helper that keeps their times rising.
 */
#include "services/library/folderData.h"

#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace
{

// A count and not a flag, so that nested or overlapping scopes work: the plain times end when the
// last scope is destroyed.
std::atomic<int> plainRegisterTimeScopes{0};

// Grows the context by a new dot of the named replica; see DotContext::nextDot.
Dot advanceDotContext(DotContext& context, const std::string& replicaName)
{
    const auto found = std::find(context.replicas.begin(), context.replicas.end(), replicaName);
    const auto index = static_cast<std::size_t>(found - context.replicas.begin());
    if (found == context.replicas.end())
    {
        context.replicas.push_back(replicaName);
        // A new replica starts at counter 0, so its first dot has counter 1. Resizing to the
        // number of names keeps one counter per replica, as isValid demands.
        context.counters.resize(context.replicas.size(), 0);
    }
    const auto replicaIndex = static_cast<std::uint32_t>(index);
    // Taken after the resize above, which may move the counters and would leave an earlier
    // reference dangling.
    std::uint64_t& dense = context.counters[index];
    // A sparse dot that continues the dense run is seen already: fold it in
    // before and after taking the new counter, so that neither the new dot
    // nor the dense counter passes over a dot the context holds.
    const auto foldRun = [&]
    {
        // The limit is tested first because dense + 1 would wrap to 0 at the maximum.
        while (dense < std::numeric_limits<std::uint64_t>::max())
        {
            const auto next = context.sparse.find(Dot{replicaIndex, dense + 1});
            if (next == context.sparse.end())
                break;
            context.sparse.erase(next);
            ++dense;
        }
    };
    // With dense 3 and sparse 4 and 5, this run lifts dense to 5 and the new dot gets 6. With
    // dense 3 and only 5 sparse, it does nothing, the new dot gets 4, and the second run then
    // folds in 5.
    foldRun();
    if (dense == std::numeric_limits<std::uint64_t>::max())
        throw std::runtime_error("Dot counter exhausted");
    ++dense;
    const Dot dot{replicaIndex, dense};
    foldRun();
    return dot;
}

// The time to stamp on a register write. With a previous time of 1000 ms and a clock at 900, the
// result is 1001; with a clock at 2000 it is 2000. A null previous means a first write, which
// takes the clock as it is.
qdx::core::DateTime folderRegisterTime(const qdx::core::DateTime* previous, const RegisterClock& clock)
{
    const qdx::core::DateTime now = clock();
    if (previous == nullptr || plainRegisterTimeScopes.load(std::memory_order_relaxed) > 0)
        return now;
    // At the largest value, adding 1 ms would overflow, so the time stays equal to the previous
    // one.
    if (previous->milliseconds == std::numeric_limits<std::int64_t>::max())
        return *previous;
    return std::max(now, qdx::core::DateTime{previous->milliseconds + 1});
}

// The dot first, then the clock: each register reads the clock on its own.
template <typename T>
void writeFolderRegister(std::optional<LWWRegister<T>>& reg, DotGenerator& generator,
                         const RegisterClock& clock, T value)
{
    const Dot dot = generator.nextDot();
    const qdx::core::DateTime time = folderRegisterTime(reg ? &reg->time : nullptr, clock);
    // Replaces the register only after its old time has been used, as the pointer passed above
    // points into it.
    reg = LWWRegister<T>{dot, time, std::move(value)};
}

std::vector<FolderEntry>::iterator findFolderEntry(std::vector<FolderEntry>& entries, const Dot& key)
{
    return std::find_if(entries.begin(), entries.end(), [&](const FolderEntry& e) { return e.key == key; });
}

void dropFolderTagText(std::map<Dot, std::string>& tags, const std::string& text)
{
    std::erase_if(tags, [&](const auto& element) { return element.second == text; });
}

} // namespace

std::pair<Dot, DotContext> DotContext::nextDot(const std::string& replicaName) const
{
    // Works on a copy, which costs a copy of the whole context per dot; DotGenerator::nextDot
    // grows its context in place instead.
    DotContext grown = *this;
    const Dot dot = advanceDotContext(grown, replicaName);
    return {dot, std::move(grown)};
}

bool DotContext::contains(const Dot& dot) const
{
    if (dot.counter == 0)
        return false;
    // The index is checked first, so a dot naming an unknown replica falls through to the sparse
    // lookup instead of reading past the counters.
    if (dot.replicaIndex < counters.size() && dot.counter <= counters[dot.replicaIndex])
        return true;
    return sparse.contains(dot);
}

bool DotContext::isValid() const
{
    // Checked first, because the remaining tests use a replica index for both lists.
    if (counters.size() != replicas.size())
        return false;
    // The second condition also rejects a sparse dot with counter 0, as no dense counter is below
    // 0.
    for (const Dot& dot : sparse)
        if (dot.replicaIndex >= counters.size() || dot.counter <= counters[dot.replicaIndex])
            return false;
    std::unordered_set<std::string_view> names;
    names.reserve(replicas.size());
    for (const auto& name : replicas)
        if (!names.insert(name).second)
            return false;
    return true;
}

Dot DotGenerator::nextDot()
{
    return advanceDotContext(context, replicaName);
}

InsertTarget makeInsertTarget(const LibraryPath& path, LibraryInsertLocation location)
{
    // Start and End, and so First and Last, take the whole path as the folder, and an empty path
    // is accepted for them.
    if (location != LibraryInsertLocation::Before && location != LibraryInsertLocation::After)
        return InsertTarget{path, std::nullopt, location};
    if (path.empty())
        throw std::runtime_error("Invalid library path");
    // For path {a, b} the folder is {a} and the anchor b.
    return InsertTarget{LibraryPath(path.begin(), path.end() - 1), path.back(), location};
}

// The context is checked first, since the later checks trust its answers about which dots it
// contains.
void FolderData::checkIntegrity() const
{
    if (!dotContext.isValid())
        throw std::runtime_error("Folder dot context failed integrity check");

    std::set<Dot> seenKeys;
    for (const FolderEntry& entry : entries)
    {
        // The insert fails for a key seen earlier in the list, which is how duplicates are caught.
        // An entry's key must be in the context even when none of its value dots equals it, as
        // after replaceEntry.
        const bool fine = seenKeys.insert(entry.key).second && dotContext.contains(entry.key) &&
                          std::all_of(entry.dots.begin(), entry.dots.end(),
                                      [this](const Dot& dot) { return dotContext.contains(dot); });
        if (!fine)
            throw std::runtime_error("Folder entries failed integrity check");
    }

    if (name && !dotContext.contains(name->dot))
        throw std::runtime_error("Folder name failed integrity check");
}

// Reduces each location to "before this key" or "at the end", so that insertEntries and moveEntry
// need just one way of placing. In a folder A, B, C, After B gives C, and After C gives none,
// meaning the end.
std::optional<Dot> FolderData::insertAnchor(const InsertTarget& target) const
{
    switch (target.location)
    {
    case LibraryInsertLocation::End:
        return std::nullopt;
    case LibraryInsertLocation::Start:
        return entries.empty() ? std::nullopt : std::optional<Dot>(entries.front().key);
    case LibraryInsertLocation::Before:
    case LibraryInsertLocation::After:
    {
        if (!target.anchor)
            return std::nullopt;
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const FolderEntry& e) { return e.key == *target.anchor; });
        if (found == entries.end())
        {
            LOG_WARNING("Relative entry not found in folder");
            return std::nullopt;
        }
        if (target.location == LibraryInsertLocation::Before)
            return found->key;
        const auto after = std::next(found);
        return after == entries.end() ? std::nullopt : std::optional<Dot>(after->key);
    }
    }
    return std::nullopt;
}

bool FolderData::hasSystemName(const Dot& key) const
{
    // Three things can be missing: the properties, the register, or the text inside a register
    // that was written to clear the name.
    const auto found = entryMap.kvMap.find(key);
    return found != entryMap.kvMap.end() && found->second.systemName &&
           found->second.systemName->value.has_value();
}

bool FolderData::isProtected(const Dot& key) const
{
    const auto found = entryMap.kvMap.find(key);
    return found != entryMap.kvMap.end() && found->second.isProtected && found->second.isProtected->value;
}

std::vector<Dot> insertEntries(FolderData& folder, DotGenerator& generator, const InsertTarget& target,
                               const std::vector<qdx::core::UUID>& revisionIds)
{
    // Resolved once for the whole batch, so the new entries stay together and in the order given.
    // An empty list draws no dots and changes nothing.
    const std::optional<Dot> anchor = folder.insertAnchor(target);
    std::vector<Dot> keys;
    std::vector<FolderEntry> added;
    keys.reserve(revisionIds.size());
    added.reserve(revisionIds.size());
    for (const auto& revisionId : revisionIds)
    {
        const Dot key = generator.nextDot();
        keys.push_back(key);
        added.push_back(FolderEntry{key, {key}, revisionId});
    }
    // Looked up just before the insert; with entries A, B, anchor B and new X, Y the result is A,
    // X, Y, B.
    const auto place = anchor ? findFolderEntry(folder.entries, *anchor) : folder.entries.end();
    folder.entries.insert(place, std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
    return keys;
}

FolderData newFolderData(const std::string& name, const std::vector<qdx::core::UUID>& revisionIds,
                         const std::string& replicaName, const RegisterClock& clock)
{
    FolderData folder;
    DotGenerator generator{DotContext{}, replicaName};
    writeFolderRegister(folder.name, generator, clock, name);
    insertEntries(folder, generator, InsertTarget{{}, std::nullopt, LibraryInsertLocation::End}, revisionIds);
    // Last, after every dot has been drawn; taken earlier, the context would lack the entries'
    // dots and checkIntegrity would fail.
    folder.dotContext = std::move(generator.context);
    return folder;
}

void replaceEntry(FolderData& folder, DotGenerator& generator, const Dot& key,
                  const qdx::core::UUID& revisionId)
{
    const Dot dot = generator.nextDot();
    const auto entry = findFolderEntry(folder.entries, key);
    if (entry == folder.entries.end())
        return;
    entry->revisionId = revisionId;
    // Drops the dots of the write being replaced from the entry. They are still in the generator's
    // context, which therefore counts them as seen.
    entry->dots = {dot};
}

void moveEntry(FolderData& folder, DotGenerator& generator, const Dot& key, const InsertTarget& target)
{
    // Found while the moving entry is still in the list. In A, B, C, moving A to After B gives
    // anchor C and the order B, A, C.
    const std::optional<Dot> anchor = folder.insertAnchor(target);
    const Dot dot = generator.nextDot();
    const auto moving = findFolderEntry(folder.entries, key);
    if (moving == folder.entries.end())
        return;
    FolderEntry moved{key, {dot}, moving->revisionId};

    std::vector<FolderEntry> rebuilt;
    rebuilt.reserve(folder.entries.size());
    bool placed = false;
    for (FolderEntry& entry : folder.entries)
    {
        // Tested before the old copy is skipped, because the anchor can be the moving entry
        // itself: moving C to After B in A, B, C gives anchor C, and C is put back in the same
        // place.
        if (anchor && entry.key == *anchor && !placed)
        {
            rebuilt.push_back(moved);
            placed = true;
        }
        if (entry.key != key)
            rebuilt.push_back(std::move(entry));
    }
    // Reached when there is no anchor, so the entry goes to the end.
    if (!placed)
        rebuilt.push_back(std::move(moved));
    folder.entries = std::move(rebuilt);
}

// Entry and properties are separate removals, each with its own dot. Without the second one, the
// properties would outlive the entry, since the map is keyed independently of the entry list.
void removeEntry(FolderData& folder, DotGenerator& generator, const Dot& key)
{
    generator.nextDot();
    std::erase_if(folder.entries, [&](const FolderEntry& e) { return e.key == key; });
    folder.entryMap.kvMap.erase(key);
    generator.nextDot();
    std::erase_if(folder.entryMap.keys, [&](const auto& element) { return element.second == key; });
}

void setNameAndDescription(FolderData& folder, DotGenerator& generator, const std::string& name,
                           const std::optional<std::string>& description, const RegisterClock& clock)
{
    writeFolderRegister(folder.name, generator, clock, name);
    writeFolderRegister(folder.description, generator, clock, description);
}

void setTags(FolderData& folder, DotGenerator& generator, const std::vector<std::string>& tags)
{
    // A snapshot from before any change, which the additions below do not update. Suppose the
    // folder has a and b and the list is b, c, c: b is skipped, each c draws two dots, the second
    // replacing the first's element, and a is removed with a fifth dot.
    std::set<std::string> present;
    for (const auto& [dot, text] : folder.tags)
        present.insert(text);

    for (const auto& text : tags)
    {
        if (present.contains(text))
            continue;
        // Removing the earlier additions (a text listed twice) is a change of
        // its own and takes a dot, even when there was nothing to remove.
        generator.nextDot();
        dropFolderTagText(folder.tags, text);
        folder.tags.emplace(generator.nextDot(), text);
    }

    // A set, so the removals test membership without regard to the list's order or repeats.
    const std::set<std::string> wanted(tags.begin(), tags.end());
    for (const auto& text : present) // std::set: byte order
    {
        if (wanted.contains(text))
            continue;
        generator.nextDot();
        dropFolderTagText(folder.tags, text);
    }
}

void removeAllTags(FolderData& folder, DotGenerator& generator)
{
    // Drawn even when the folder has no tags, so the dots used do not depend on its contents.
    generator.nextDot();
    folder.tags.clear();
}

void setEntryProperties(FolderData& folder, DotGenerator& generator, const Dot& key, bool isProtected,
                        const std::optional<std::string>& systemName, const RegisterClock& clock)
{
    // Creates empty properties when the key has none. The reference remains valid through the
    // writes below because a std::map does not move its elements.
    EntryProperties& properties = folder.entryMap.kvMap[key];
    writeFolderRegister(properties.isProtected, generator, clock, isProtected);
    // hasSystemName asks whether the register holds a text, so an empty one kept as it is would
    // count as a system name.
    std::optional<std::string> normalised = systemName && systemName->empty() ? std::nullopt : systemName;
    writeFolderRegister(properties.systemName, generator, clock, std::move(normalised));

    generator.nextDot();
    std::erase_if(folder.entryMap.keys, [&](const auto& element) { return element.second == key; });
    // Leaves exactly one element naming the key. If the generator's last counter was 6, protection
    // is written at 7, the system name at 8, the old elements go with 9, and the new element is
    // added under 10.
    folder.entryMap.keys.emplace(generator.nextDot(), key);
}

ScopedPlainRegisterTimesForTesting::ScopedPlainRegisterTimesForTesting()
{
    plainRegisterTimeScopes.fetch_add(1, std::memory_order_relaxed);
}

ScopedPlainRegisterTimesForTesting::~ScopedPlainRegisterTimesForTesting()
{
    // Undoes exactly the constructor's increment; the class cannot be copied, so the two stay
    // paired.
    plainRegisterTimeScopes.fetch_sub(1, std::memory_order_relaxed);
}

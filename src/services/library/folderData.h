#pragma once

// The contents of a folder revision as a conflict-free replicated value: every
// change is stamped with a fresh dot from the folder's own dot context, so two
// states of one folder changed on different installations join without
// conflicts. Plain values and pure functions: no service, no I/O but the one
// warning of insertAnchor. The Library class names these types through member
// aliases.
//
// A change runs against a DotGenerator that holds a working copy of the
// folder's context; every change function below takes its dots from it, and
// when the edit is complete the caller makes the generator's context the
// folder's dotContext. Until then the folder's own context lacks the new dots.

#include "core/dateTime.h"
#include "core/uuid.h"
#include "services/library/libraryPath.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ReplicaMapping; // folderMerge.h

// Which of two states of one folder has seen more (folderMerge.h compares).
enum class Causality : int
{
    Equal = 0,           // the same dots
    RemoteDominates = 1, // the remote state has seen all the local one has, and more
    LocalDominates = 2,
    Concurrent = 3, // each has seen something the other has not
};

// Given the local and the remote revision id of an entry changed on both
// sides of a merge, the revision id the merged entry keeps.
using RevisionReconciler =
    std::function<qdx::core::UUID(const qdx::core::UUID& localRevision, const qdx::core::UUID& remoteRevision)>;

// Where new entries go, relative to an anchor entry or to the whole folder.
// First and Last are other names for Start and End.
enum class LibraryInsertLocation : std::int32_t
{
    Before = 0,
    After = 1,
    Start = 2,
    End = 3,
    First = Start,
    Last = End,
};

// Every change a folder state has seen: for replica i every counter from 1 up
// to counters[i], and the dots of sparse, which lie above their replica's dense
// counter. Replica names are compared byte for byte (letter case counts).
struct DotContext
{
    std::vector<std::string> replicas;
    std::vector<std::uint64_t> counters; // one per replica
    std::set<Dot> sparse;

    // A dot this context does not contain, for the replica of that name (added
    // when new), and the context grown by it; *this is left as it is. The dot
    // is the first counter above the dense one that is not already sparse, and
    // the sparse dots that continue the dense run are folded into it, so a
    // context joined with sparse dots never hands out a dot it has seen.
    // Throws std::runtime_error "Dot counter exhausted" at the 64-bit limit.
    std::pair<Dot, DotContext> nextDot(const std::string& replicaName) const;

    // Counter 0 is in no context: counters count from 1.
    bool contains(const Dot& dot) const;

    // Replica names unique, one counter per replica, and every sparse dot
    // names a replica and lies above its dense counter.
    bool isValid() const;

    // This (local) context against a remote one, and their join; defined with
    // the merge (folderMerge.h).
    Causality compare(const DotContext& remote, const ReplicaMapping& mapping) const;
    DotContext join(const DotContext& remote, const ReplicaMapping& mapping) const;

    friend bool operator==(const DotContext&, const DotContext&) = default;
};

// The working state while one folder is changed.
struct DotGenerator
{
    DotContext context;
    std::string replicaName;

    // The next dot under replicaName; the context keeps it.
    Dot nextDot();
};

// Last writer wins: time is the writer's wall clock in milliseconds.
template <typename T> struct LWWRegister
{
    Dot dot;
    qdx::core::DateTime time;
    T value{};

    friend bool operator==(const LWWRegister&, const LWWRegister&) = default;
};

// One child of a folder. The key is the dot of the insertion that made the
// entry and never changes; dots are the writes behind the current revision
// and place (several after a join of concurrent writes).
struct FolderEntry
{
    Dot key;
    std::vector<Dot> dots;
    qdx::core::UUID revisionId;

    friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// An absent register was never written.
struct EntryProperties
{
    std::optional<LWWRegister<bool>> isProtected;
    std::optional<LWWRegister<std::optional<std::string>>> systemName;

    friend bool operator==(const EntryProperties&, const EntryProperties&) = default;
};

// Observed-remove map of entry properties: a key has properties while some
// element of keys (adding dot -> entry key) names it.
struct EntryMap
{
    std::map<Dot, Dot> keys;
    std::map<Dot, EntryProperties> kvMap;

    friend bool operator==(const EntryMap&, const EntryMap&) = default;
};

struct InsertTarget
{
    LibraryPath folderPath;
    std::optional<Dot> anchor;
    LibraryInsertLocation location = LibraryInsertLocation::End;

    friend bool operator==(const InsertTarget&, const InsertTarget&) = default;
};

// Start and End: the whole path is the folder. Before and After: the path
// names the anchor entry, its folder being all but the last key; an empty
// path then throws std::runtime_error "Invalid library path".
InsertTarget makeInsertTarget(const LibraryPath& path, LibraryInsertLocation location);

struct FolderData
{
    DotContext dotContext;
    std::optional<LWWRegister<std::string>> name;
    std::optional<LWWRegister<std::optional<std::string>>> description;
    std::map<Dot, std::string> tags;  // add-wins set: one element per addition of a text
    std::vector<FolderEntry> entries; // display order, unique keys
    EntryMap entryMap;

    // Throws std::runtime_error, checking in this order:
    //  "Folder dot context failed integrity check" (DotContext::isValid),
    //  "Folder entries failed integrity check" (a repeated key, or a key or
    //   value dot the context does not contain),
    //  "Folder name failed integrity check" (name dot not contained).
    // Description, tags and entry map are not examined.
    void checkIntegrity() const;

    // The key of the entry that new entries go before, or none for the end.
    // An anchor missing from the folder logs the WARNING "Relative entry not
    // found in folder" and gives none.
    std::optional<Dot> insertAnchor(const InsertTarget& target) const;

    // The entry's properties hold a system name (a present register with a text).
    bool hasSystemName(const Dot& key) const;

    // The entry's protection register is present and true.
    bool isProtected(const Dot& key) const;

    // The comparison and the join of a local and a remote state of one
    // folder; defined with the merge (folderMerge.h).
    static Causality compareCausality(const FolderData& local, const FolderData& remote);
    static FolderData merge(const FolderData& local, const FolderData& remote, const RevisionReconciler& reconciler);

    friend bool operator==(const FolderData&, const FolderData&) = default;
};

// The wall clock register writes read, once per register.
using RegisterClock = std::function<qdx::core::DateTime()>;
inline const RegisterClock systemRegisterClock = [] { return qdx::core::currentDateTime(); };

// The changes of a folder. Each takes its dots from the generator in the order
// given and leaves folder.dotContext to the caller (see the top of this file).
// None checks protection: the edits that refuse protected entries do that
// first. A register that is present is written with the time max(clock,
// previous time + 1 ms), so that a write never sorts before the write it
// replaced when this installation's clock is behind the last writer's; a first
// write takes the clock's time.

// New entries for the revisions, in order, before the target's anchor entry
// (FolderData::insertAnchor) or at the end. One dot per revision, which is the
// new entry's key and only value dot. Returns the new keys.
std::vector<Dot> insertEntries(FolderData& folder, DotGenerator& generator, const InsertTarget& target,
                               const std::vector<qdx::core::UUID>& revisionIds);

// The first state of a new folder: a name at (0, 1) under replicaName, then
// one entry per revision at (0, 2), (0, 3) ...; no description, tags or
// properties. Its context holds every dot drawn.
FolderData newFolderData(const std::string& name, const std::vector<qdx::core::UUID>& revisionIds,
                         const std::string& replicaName, const RegisterClock& clock = systemRegisterClock);

// The entry with that key refers to the revision and its dots become [d]; its
// key and place stay. One dot, drawn even when no entry has the key.
void replaceEntry(FolderData& folder, DotGenerator& generator, const Dot& key,
                  const qdx::core::UUID& revisionId);

// Within the folder: the entry goes before the target's anchor entry (after
// its removal from its old place) or to the end, with dots [d]; key, revision
// and properties stay. One dot; the entries stay as they are when no entry
// has the key.
void moveEntry(FolderData& folder, DotGenerator& generator, const Dot& key, const InsertTarget& target);

// Drops the entry (first dot) and its properties: the kvMap element and every
// keys element naming it (second dot). Two dots even when nothing is there.
void removeEntry(FolderData& folder, DotGenerator& generator, const Dot& key);

// Name register, then description register (which may hold no text): one dot
// and one clock reading each.
void setNameAndDescription(FolderData& folder, DotGenerator& generator, const std::string& name,
                           const std::optional<std::string>& description,
                           const RegisterClock& clock = systemRegisterClock);

// The folder's tags become the distinct texts of the list. Each listed text
// that was not present loses any elements (one dot) and is added under the
// next dot; then each present text that is not listed, in byte order, loses
// its elements (one dot). A text present and listed keeps its elements.
void setTags(FolderData& folder, DotGenerator& generator, const std::vector<std::string>& tags);

// Every tag element goes; one dot.
void removeAllTags(FolderData& folder, DotGenerator& generator);

// Both registers of the entry's properties are written (protection, then the
// system name, an empty text being stored as no text); every keys element
// naming the entry is dropped (third dot) and (fourth dot, key) added. The
// entry need not be in the folder.
void setEntryProperties(FolderData& folder, DotGenerator& generator, const Dot& key, bool isProtected,
                        const std::optional<std::string>& systemName,
                        const RegisterClock& clock = systemRegisterClock);

// Test aid: while one of these lives, register writes take the clock's time
// as it is, without the +1 ms rule above, so that tests can rebuild the
// histories where a clock that runs behind reorders writes. Not for product
// code.
class ScopedPlainRegisterTimesForTesting
{
public:
    ScopedPlainRegisterTimesForTesting();
    ~ScopedPlainRegisterTimesForTesting();
    ScopedPlainRegisterTimesForTesting(const ScopedPlainRegisterTimesForTesting&) = delete;
    ScopedPlainRegisterTimesForTesting& operator=(const ScopedPlainRegisterTimesForTesting&) = delete;
};

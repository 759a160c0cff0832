#pragma once

// Item and folder access, and the gathering and transfer of an item's
// dependencies (the Library members of these are declared in library.h).
//
// Gathering walks from revision ids through what the receiving side lacks:
// one step per level, each sending at most one bulk request per side for
// revisions and one for items, and descends only through missing revisions
// (a revision the receiver holds comes with everything it references).
// Transfer cuts the ordered list into chunks of at most 20 records and moves
// one chunk after another: the blobs of its revisions first, then its records
// in one write, so nothing is ever stored before what it refers to.
//
// Every step that runs off the library's queue runs through its lifetime
// guard and stops, touching nothing of the service, once it is gone; a step
// holds the service by address only, never one of its services, so none of
// them ends on a worker thread.

#include "core/future.h"
#include "core/logging.h"
#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/library/library.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ContentLoader;
class LocalDatabase;

// Keeps the records whose id was asked for: a backend that answers with
// others must not plant them in the local library or in what the library
// shows. Logs one WARNING naming how many of the kind were dropped.
template <typename Record>
std::vector<Record> keepRequestedRecords(std::vector<Record>&& records, const std::vector<qdx::core::UUID>& asked,
                                         const char* kind)
{
    const std::set<qdx::core::UUID> wanted(asked.begin(), asked.end());
    const auto size = records.size();
    std::erase_if(records, [&](const Record& record) { return wanted.count(record.id) == 0; });
    if (records.size() != size)
        LOG_WARNING("Library: the backend sent " << (size - records.size()) << " " << kind
                                                 << " record(s) that were not asked for; dropped");
    return std::move(records);
}

// The ids one gathering has taken up, shared by its steps.
template <typename Id> class SyncVisitedSet
{
public:
    // The ids not seen before, in input order; each is seen from now on, so a
    // repeat later in the same list is dropped as well.
    std::vector<Id> filterUnvisited(const std::vector<Id>& ids)
    {
        std::vector<Id> fresh;
        const std::lock_guard lock(mutex);
        for (const auto& id : ids)
            if (visited.insert(id).second)
                fresh.push_back(id);
        return fresh;
    }

private:
    std::mutex mutex;
    std::set<Id> visited;
};

// The folder document of the revision (or of the blob with this hash), read
// into folder data: the content loader's errors, JSON errors or the folder
// document's. The integrity is not checked here but before every save.
future::detail::Future<Library::FolderData> loadFolderData(const std::shared_ptr<ContentLoader>& contentLoader,
                                                           const LibraryItemRevision& revision);
future::detail::Future<Library::FolderData> loadFolderDataForBlob(const std::shared_ptr<ContentLoader>& contentLoader,
                                                                  const std::string& contentHash);

// Writes the folder as a new document blob (bucket "library",
// "application/json") and stores a new revision of the item by the user:
// references the distinct, non-nil revision ids of the entries in ascending
// order, metadata always present with its tag list (distinct, ascending).
// Throws the integrity check's error, or "Item/revision owner mismatch" when
// the user did not create the item, before anything is written; a blob that
// cannot be written fails the future. Resolves with the revision as stored.
// The caller waits for the future: the continuation uses the database by
// address.
future::detail::Future<LibraryItemRevision> saveFolderData(const std::shared_ptr<ContentLoader>& contentLoader,
                                                           const std::shared_ptr<LocalDatabase>& database,
                                                           const Library::FolderData& folder,
                                                           qdx::core::UUIDv7Generator& idGenerator,
                                                           const qdx::core::UUID& userId, const LibraryItem& item);

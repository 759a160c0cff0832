#pragma once

// What every synchronisation must leave behind, checked from the outside:
//  - closure: everything reachable from a side's root is on that side (the
//    revision, its item, its data blob, and so on down its references). The
//    local side is the database and the blob folder, the stand-in's side what
//    GET /__test/records shows;
//  - no loss: every acknowledged edit is still reachable from the root,
//    unless a later acknowledged edit removed or replaced it.

#include "core/uuid.h"
#include "services/backend/libraryRecords.h"
#include "services/store/blobStore.h"
#include "services/store/localDatabase.h"
#include "support/backendStandin.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace libraryTest
{

struct ClosureReport
{
    std::optional<qdx::core::UUID> root;
    std::set<qdx::core::UUID> reachable; // revisions, the root's included
    std::vector<std::string> dangling;   // one line per thing named but absent

    bool closed() const { return dangling.empty(); }
};

// From the user's local root: one bulk fetch of revisions, items and blob
// records per level; blob files where the store keeps them.
inline ClosureReport localClosure(LocalDatabase& database, const BlobStore& store, const qdx::core::UUID& user)
{
    ClosureReport report;
    const auto roots = database.bulkFetch({.userIds = {user}}).wait().userRoots;
    if (!roots.empty())
        report.root = roots.front().rootItemRevision;
    if (!report.root)
        return report;
    std::vector<qdx::core::UUID> level{*report.root};
    report.reachable.insert(*report.root);
    while (!level.empty())
    {
        const auto found = database.bulkFetch({.revisionIds = level}).wait().revisions;
        std::map<qdx::core::UUID, LibraryItemRevision> byId;
        for (const auto& revision : found)
            byId.emplace(revision.id, revision);
        std::vector<qdx::core::UUID> itemIds;
        std::vector<std::string> hashes;
        for (const auto& id : level)
            if (byId.count(id) == 0)
                report.dangling.push_back("local revision " + id.toString());
        for (const auto& [id, revision] : byId)
        {
            itemIds.push_back(revision.item);
            hashes.push_back(revision.dataHash);
        }
        const auto records = database.bulkFetch({.blobHashes = hashes, .itemIds = itemIds}).wait();
        std::set<qdx::core::UUID> items;
        for (const auto& item : records.items)
            items.insert(item.id);
        std::map<std::string, Blob> blobs;
        for (const auto& blob : records.blobs)
            blobs.emplace(blob.contentHash, blob);
        std::vector<qdx::core::UUID> next;
        for (const auto& [id, revision] : byId)
        {
            if (items.count(revision.item) == 0)
                report.dangling.push_back("local item " + revision.item.toString() + " of " + id.toString());
            const auto blob = blobs.find(revision.dataHash);
            if (blob == blobs.end())
                report.dangling.push_back("local blob record " + revision.dataHash + " of " + id.toString());
            else if (!std::filesystem::exists(store.blobPath(blob->second.bucketId, blob->first, false)))
                report.dangling.push_back("local blob file " + revision.dataHash + " of " + id.toString());
            for (const auto& reference : revision.references)
                if (report.reachable.insert(reference).second)
                    next.push_back(reference);
        }
        level = std::move(next);
    }
    return report;
}

// From the user's root on the stand-in, read in one request.
inline ClosureReport remoteClosure(const testSupport::BackendStandin& standin, const qdx::core::UUID& user)
{
    ClosureReport report;
    const auto records = standin.control("GET", "records");
    std::map<std::string, nlohmann::json> revisions;
    std::set<std::string> items, blobs;
    for (const auto& revision : records.at("libraryItemRevision"))
        revisions.emplace(revision.at("id").get<std::string>(), revision);
    for (const auto& item : records.at("libraryItem"))
        items.insert(item.at("id").get<std::string>());
    for (const auto& blob : records.at("blob"))
        blobs.insert(blob.at("contentHash").get<std::string>());
    for (const auto& root : records.at("userLibraryRoot"))
        if (root.at("id").get<std::string>() == user.toString() && root.contains("rootItemRevision") &&
            !root.at("rootItemRevision").is_null())
            report.root = qdx::core::parseUUID(root.at("rootItemRevision").get<std::string>());
    if (!report.root)
        return report;
    std::vector<qdx::core::UUID> stack{*report.root};
    report.reachable.insert(*report.root);
    while (!stack.empty())
    {
        const auto id = stack.back();
        stack.pop_back();
        const auto found = revisions.find(id.toString());
        if (found == revisions.end())
        {
            report.dangling.push_back("remote revision " + id.toString());
            continue;
        }
        const auto& revision = found->second;
        if (items.count(revision.at("item").get<std::string>()) == 0)
            report.dangling.push_back("remote item " + revision.at("item").get<std::string>() + " of " +
                                      id.toString());
        if (blobs.count(revision.at("dataHash").get<std::string>()) == 0)
            report.dangling.push_back("remote blob " + revision.at("dataHash").get<std::string>() + " of " +
                                      id.toString());
        if (revision.contains("references"))
            for (const auto& reference : revision.at("references"))
            {
                const auto referenced = qdx::core::parseUUID(reference.get<std::string>());
                if (report.reachable.insert(referenced).second)
                    stack.push_back(referenced);
            }
    }
    return report;
}

// The acknowledged edits, as the revisions that keep each one alive: an
// entry is kept while any of its revisions is reachable (a replace whose
// outcome a concurrent edit decides lists both candidates). An entry that
// a later acknowledged edit removed is forgotten.
class AcknowledgedEdits
{
public:
    void keep(const std::string& entry, std::set<qdx::core::UUID> revisions) { entries[entry] = std::move(revisions); }
    void also(const std::string& entry, const qdx::core::UUID& revision) { entries[entry].insert(revision); }
    void forget(const std::string& entry) { entries.erase(entry); }
    std::size_t size() const { return entries.size(); }
    const std::map<std::string, std::set<qdx::core::UUID>>& all() const { return entries; }

    // The entries none of whose revisions is reachable.
    std::vector<std::string> lost(const std::set<qdx::core::UUID>& reachable) const
    {
        std::vector<std::string> missing;
        for (const auto& [entry, revisions] : entries)
        {
            bool kept = false;
            for (const auto& revision : revisions)
                kept = kept || reachable.count(revision) != 0;
            if (!kept)
                missing.push_back(entry);
        }
        return missing;
    }

private:
    std::map<std::string, std::set<qdx::core::UUID>> entries;
};

} // namespace libraryTest

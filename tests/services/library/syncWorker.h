#pragma once

// One installation's files (database and blob folder) opened by a library of
// their own, in the test process or in a worker process of it: the crash and
// concurrency tests of the synchronisation run one in a child that they kill
// or race, and open the same files again afterwards.

#include "libraryRig.h"
#include "syncCheckers.h"

#include "../store/databaseFiles.h"
#include "../store/workerProcess.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace libraryTest
{

struct SyncSite
{
    static constexpr const char* installation = "5e1f0000-0000-4000-8000-00000000c0de";

    SyncSite(const std::filesystem::path& folderIn, const std::string& url, const std::string& token,
             const qdx::core::UUID& ownerIn)
        : folder(folderIn), owner(ownerIn)
    {
        database = accountTest::openMigrated((folder / "gravelume.db").string());
        api = std::make_shared<backendAPI::BackendAPI>(url, "GravelumeClient/v2.3.1");
        api->setAuthToken(token);
        blobs = std::make_shared<BlobStore>(database, api, (folder / "blobs").string());
        loader = std::make_shared<LocalContentLoader>(database, blobs);
        library = std::make_unique<TestLibrary>(database, api, loader, nullptr, blobs);
        const std::string replica = std::string(installation) + ":" + database->databaseId();
        library->enqueueOperation([this, replica] { library->bindForTests(owner, replica); }).wait();
        library->refresh().wait();
    }

    // The settings a worker needs to open the same files as the same user.
    static std::vector<std::pair<std::string, std::string>> settings(const std::filesystem::path& folder,
                                                                     const std::string& url,
                                                                     const std::string& token,
                                                                     const qdx::core::UUID& owner)
    {
        return {{"GRAVELUME_SYNC_WORKER_FOLDER", folder.string()},
                {"GRAVELUME_SYNC_WORKER_URL", url},
                {"GRAVELUME_SYNC_WORKER_TOKEN", token},
                {"GRAVELUME_SYNC_WORKER_OWNER", owner.toString()}};
    }
    static std::unique_ptr<SyncSite> fromSettings()
    {
        const std::filesystem::path folder = storeTest::workerSetting("GRAVELUME_SYNC_WORKER_FOLDER");
        if (folder.empty())
            throw std::runtime_error("not started as a sync worker");
        return std::make_unique<SyncSite>(folder, storeTest::workerSetting("GRAVELUME_SYNC_WORKER_URL"),
                        storeTest::workerSetting("GRAVELUME_SYNC_WORKER_TOKEN"),
                        qdx::core::parseUUID(storeTest::workerSetting("GRAVELUME_SYNC_WORKER_OWNER")));
    }

    // As the user's request to synchronise.
    void sync()
    {
        library
            ->enqueueOperation(
                [this]
                {
                    library->syncRemote();
                    library->reloadRoot();
                })
            .wait();
    }

    // A new preset with its own data blob, stored.
    qdx::core::UUID newPreset(const std::string& text)
    {
        const auto blob = loader->createTextBlob("library", "application/json", text).wait();
        LibraryItem item;
        item.id = ids.generate();
        item.createdBy = item.updatedBy = owner;
        item.type = LibraryItem::Type::Preset;
        LibraryItemRevision revision;
        revision.id = ids.generate();
        revision.createdBy = revision.updatedBy = owner;
        revision.item = item.id;
        revision.name = "Preset";
        revision.dataSchemaVersion = 1;
        revision.dataHash = blob.contentHash;
        library->storeItemAndRevision(item, revision).wait();
        return revision.id;
    }

    // The preset entries of the root folder as stored now.
    std::vector<FolderEntry> rootPresets()
    {
        std::vector<FolderEntry> presets;
        const auto root = database->getUserLibraryRoot(owner).wait();
        if (!root || !root->rootItemRevision)
            return presets;
        const auto revision = database->getLibraryItemRevision(*root->rootItemRevision).wait();
        for (const auto& entry : loadFolderData(loader, revision).wait().entries)
        {
            const auto child = database->getLibraryItemRevision(entry.revisionId).wait();
            if (database->getLibraryItem(child.item).wait().type == LibraryItem::Type::Preset)
                presets.push_back(entry);
        }
        return presets;
    }

    ClosureReport closure() { return localClosure(*database, *blobs, owner); }

    static void say(const std::string& line)
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    std::filesystem::path folder;
    qdx::core::UUID owner;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<BlobStore> blobs;
    std::shared_ptr<LocalContentLoader> loader;
    std::unique_ptr<TestLibrary> library;
    qdx::core::UUIDv7Generator ids;
};

// The acknowledgement lines of an editing process, read into the edits that
// must survive: "ack insert <rev>", "ack replace <old> <new>", "ack remove
// <rev>". A "try replace" or "try remove" line that no acknowledgement follows
// is an edit the process was killed in: it may have been committed, so its
// entry may hold either revision, or be gone.
class AcknowledgementLog
{
public:
    // Reads the lines not read before; returns how many acknowledgements they held.
    std::size_t read(const std::vector<std::string>& lines)
    {
        std::size_t found = 0;
        std::optional<std::string> inFlight;
        for (; consumed < lines.size(); ++consumed)
        {
            const auto& line = lines[consumed];
            if (line.rfind("try ", 0) == 0)
            {
                inFlight = line;
                continue;
            }
            if (line.rfind("ack ", 0) == 0 && apply(line, false))
            {
                inFlight.reset();
                ++found;
            }
        }
        if (inFlight)
            apply(*inFlight, true);
        return found;
    }
    void resetLines() { consumed = 0; }

    void inserted(const qdx::core::UUID& revision)
    {
        edits.keep(revision.toString(), {revision});
        entries[revision] = revision.toString();
    }

    AcknowledgedEdits edits;

private:
    // One "ack" line, or the "try" line of an edit that may or may not have
    // been committed; false for a line that names no edit.
    bool apply(const std::string& line, bool uncertain)
    {
        char verb[16] = {}, first[40] = {}, second[40] = {};
        const int fields = std::sscanf(line.c_str(), "%*3s %15s %36s %36s", verb, first, second);
        if (fields < 2)
            return false;
        const std::string what(verb);
        const auto a = qdx::core::parseUUID(first);
        if (what == "insert" && !uncertain)
            inserted(a);
        else if (what == "remove")
            edits.forget(entryOf(a));
        else if (what == "replace" && fields == 3)
        {
            const auto b = qdx::core::parseUUID(second);
            const auto entry = entryOf(a);
            if (!uncertain)
                edits.keep(entry, {b});
            else if (edits.all().count(entry) != 0)
            {
                // Either revision keeps the entry; an entry nobody vouched
                // for stays untracked.
                edits.also(entry, a);
                edits.also(entry, b);
            }
            entries[b] = entry;
        }
        return true;
    }

    std::string entryOf(const qdx::core::UUID& revision)
    {
        const auto found = entries.find(revision);
        return found == entries.end() ? revision.toString() : found->second;
    }

    std::map<qdx::core::UUID, std::string> entries;
    std::size_t consumed = 0;
};

} // namespace libraryTest

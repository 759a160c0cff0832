#pragma once

// For the tests of the folder update pipeline and the entry operations: Ann's
// library with a factory-like part that Bob created (system folders that an
// edit forks, one foreign folder that it may not), her own folders three
// levels deep, and the means to tell exactly what an edit wrote.

#include "libraryRig.h"

#include "../store/workerProcess.h"
#include "services/library/folderUpdate.h"
#include "support/errorText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace libraryEditTest
{
using namespace libraryTest;
using qdx::core::UUID;
using testSupport::BuiltLibrary;
using testSupport::LibraryFixture;
using Location = LibraryInsertLocation;
using Type = LibraryItem::Type;

// Passes everything on to the loader it wraps and counts the folder
// documents read.
class CountingLoader final : public ContentLoader
{
public:
    explicit CountingLoader(std::shared_ptr<ContentLoader> wrapped) : inner(std::move(wrapped)) {}

    future::detail::Future<ItemData> getDataForItemRevision(const UUID& revisionId) override
    {
        return inner->getDataForItemRevision(revisionId);
    }
    future::detail::Future<LocalDataRef> fetchBlob(const std::string& contentHash) override
    {
        return inner->fetchBlob(contentHash);
    }
    future::detail::Future<std::string> loadTextForBlob(const std::string& hash) override
    {
        ++textReads;
        return inner->loadTextForBlob(hash);
    }
    future::detail::Future<Blob> createTextBlob(const std::string& bucketId, const std::string& contentType,
                                                const std::string& text) override
    {
        return inner->createTextBlob(bucketId, contentType, text);
    }

    std::atomic<int> textReads{0};

private:
    std::shared_ptr<ContentLoader> inner;
};

// An insert as a plain edit of the pipeline, queued like an operation: the
// new entries' paths.
inline future::detail::Future<std::vector<LibraryPath>> pipelineInsert(TestLibrary& library,
                                                                       const LibraryPath& path,
                                                                       const std::vector<UUID>& revisionIds,
                                                                       LibraryInsertLocation location)
{
    return library.enqueueOperation(
        [&library, path, revisionIds, location]
        {
            const auto target = makeInsertTarget(path, location);
            std::vector<LibraryPath> paths;
            library.runFolderEdit({target.folderPath, std::nullopt,
                                   [&](FolderData& folder, DotGenerator& generator)
                                   {
                                       paths.clear();
                                       for (const auto& key :
                                            insertEntries(folder, generator, target, revisionIds))
                                       {
                                           paths.push_back(target.folderPath);
                                           paths.back().push_back(key);
                                       }
                                   }});
            return paths;
        });
}
inline future::detail::Future<LibraryPath> pipelineInsert(TestLibrary& library, const LibraryPath& path,
                                                          const UUID& revisionId,
                                                          LibraryInsertLocation location)
{
    return pipelineInsert(library, path, std::vector<UUID>{revisionId}, location)
        .then([](std::vector<LibraryPath>&& paths) { return paths.at(0); });
}

// What the library keeps: the rows of revisions and items, the files in the
// blob folder and the user's root record.
struct StoreSnapshot
{
    std::set<std::string> revisions;
    std::set<std::string> items;
    std::set<std::string> blobFiles;
    std::optional<UserLibraryRoot> root;

    friend bool operator==(const StoreSnapshot&, const StoreSnapshot&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const StoreSnapshot& s)
{
    return out << "{" << s.revisions.size() << " revisions, " << s.items.size() << " items, "
               << s.blobFiles.size() << " blob files, root counter "
               << (s.root ? std::to_string(s.root->versionCounter) : "none") << "}";
}

inline std::vector<std::string> difference(const std::set<std::string>& after,
                                           const std::set<std::string>& before)
{
    std::vector<std::string> added;
    for (const auto& id : after)
        if (before.count(id) == 0)
            added.push_back(id);
    return added;
}

// The nodes of the library below, by what the tests use them for.
struct EditNodes
{
    std::size_t presets, userPresets, crunch, crunchPreset, factoryPresets, clean, lead;
    std::size_t shared, borrowed;
    std::size_t mine, a, b, sub, c, subsub, e, d;
    std::size_t other, loose;
};

//   Library (Ann)
//   ├─ presets         Bob, system "presets", protected
//   │  ├─ userPresets  Bob, system "userPresets"
//   │  │  └─ crunch    Bob, system "crunch"      └─ crunchPreset
//   │  ├─ factoryPresets Bob, system "factoryPresets"  └─ clean
//   │  └─ lead
//   ├─ shared          Bob, no system name        └─ borrowed
//   ├─ mine            a, b (protected), sub (system "mySub": c, subsub: e), d
//   ├─ other           empty
//   └─ loose           a preset
inline LibraryFixture editLibrary(const UUID& ann, const UUID& bob, EditNodes& n, std::uint64_t seed = 11)
{
    LibraryFixture tree(ann, seed);
    const auto root = tree.root();
    n.presets =
        tree.addFolder(root, "Presets", {.systemName = "presets", .isProtected = true, .createdBy = bob});
    n.userPresets = tree.addFolder(n.presets, "User", {.systemName = "userPresets", .createdBy = bob});
    n.crunch = tree.addFolder(n.userPresets, "Crunch", {.systemName = "crunch", .createdBy = bob});
    n.crunchPreset = tree.addItem(n.crunch, Type::Preset, "Crunch 1", {.createdBy = bob});
    n.factoryPresets =
        tree.addFolder(n.presets, "Factory", {.systemName = "factoryPresets", .createdBy = bob});
    n.clean = tree.addItem(n.factoryPresets, Type::Preset, "Clean", {.createdBy = bob});
    n.lead = tree.addItem(n.presets, Type::Preset, "Lead", {.createdBy = bob});
    n.shared = tree.addFolder(root, "Shared", {.createdBy = bob});
    n.borrowed = tree.addItem(n.shared, Type::Preset, "Borrowed", {.createdBy = bob});
    n.mine = tree.addFolder(root, "Mine");
    n.a = tree.addItem(n.mine, Type::Preset, "A");
    n.b = tree.addItem(n.mine, Type::Preset, "B", {.isProtected = true});
    n.sub = tree.addFolder(n.mine, "Sub", {.systemName = "mySub"});
    n.c = tree.addItem(n.sub, Type::Preset, "C");
    n.subsub = tree.addFolder(n.sub, "Subsub");
    n.e = tree.addItem(n.subsub, Type::Preset, "E");
    n.d = tree.addItem(n.mine, Type::Preset, "D");
    n.other = tree.addFolder(root, "Other");
    n.loose = tree.addItem(root, Type::Preset, "Loose");
    return tree;
}

// Ann's library stored with her root at it, and the library bound to her,
// built with a document-counting loader and a retry pacing that records its
// pauses instead of sleeping.
struct EditRig : TransferRig
{
    EditRig()
    {
        built = editLibrary(ann(), bob(), n).build();
        testSupport::writeLibraryLocally(built, *account.database, *blobStore);
        library = makeEditLibrary();
        library->checkUser().wait();
        library->periodicUpdate(); // the check's own signal
        library->drain();
    }

    UUID bob() const { return qdx::core::parseUUID(account.bob.id); }

    std::unique_ptr<TestLibrary> makeEditLibrary()
    {
        RetryPacing pacing{[] { return 0; },
                           [this](std::chrono::milliseconds pause)
                           {
                               const std::lock_guard lock(pausesMutex);
                               pauses.push_back(pause);
                           }};
        return std::make_unique<TestLibrary>(
            account.database, account.api, loader, users, blobStore, [this] { return nowNs.load(); },
            Library::WallClock{}, std::nullopt, pacing);
    }

    LibraryPath path(std::size_t node) const { return built[node].path; }
    UUID revision(std::size_t node) const { return built[node].revision.id; }

    StoreSnapshot snapshot()
    {
        StoreSnapshot s;
        for (const auto& row : account.raw.rows("SELECT id FROM library_item_revision"))
            s.revisions.insert(*row[0]);
        for (const auto& row : account.raw.rows("SELECT id FROM library_item"))
            s.items.insert(*row[0]);
        const std::filesystem::path blobs = account.folder.file("blobs");
        if (std::filesystem::exists(blobs))
            for (const auto& file : std::filesystem::recursive_directory_iterator(blobs))
                if (file.is_regular_file())
                    s.blobFiles.insert(std::filesystem::relative(file.path(), blobs).string());
        s.root = account.database->getUserLibraryRoot(ann()).wait();
        return s;
    }

    UUID storedRoot()
    {
        return account.database->getUserLibraryRoot(ann()).wait().value().rootItemRevision.value();
    }

    // The stored folder revision at the path, read from her stored root.
    LibraryItemRevision folderRevisionAt(const LibraryPath& folderPath)
    {
        return storedRevisionBelow(storedRoot(), folderPath);
    }
    FolderData folderAt(const LibraryPath& folderPath)
    {
        return loadFolderData(contentLoader, folderRevisionAt(folderPath)).wait();
    }
    std::vector<UUID> entryRevisions(const LibraryPath& folderPath)
    {
        std::vector<UUID> ids;
        for (const auto& entry : folderAt(folderPath).entries)
            ids.push_back(entry.revisionId);
        return ids;
    }
    std::vector<Dot> entryKeys(const LibraryPath& folderPath)
    {
        std::vector<Dot> keys;
        for (const auto& entry : folderAt(folderPath).entries)
            keys.push_back(entry.key);
        return keys;
    }

    // Every revision reachable from her stored root through references.
    std::set<std::string> reachable()
    {
        std::set<std::string> seen;
        std::vector<UUID> level{storedRoot()};
        while (!level.empty())
        {
            std::vector<UUID> next;
            for (const auto& revision : account.database->bulkFetch({.revisionIds = level}).wait().revisions)
                if (seen.insert(revision.id.toString()).second)
                    next.insert(next.end(), revision.references.begin(), revision.references.end());
            level = std::move(next);
        }
        return seen;
    }

    LibraryEntry tree()
    {
        auto state = library->getState();
        if (!state.root)
            throw std::runtime_error("no root");
        return *state.root;
    }

    // The node at the path in the library's tree, loading folders on the way
    // as the browser would; none when the tree does not hold the path.
    std::optional<LibraryEntry> treeEntry(const LibraryPath& entryPath)
    {
        try
        {
            return library->getEntryForPath(entryPath, false).wait();
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
    }

    // Whether the root-changed signal was raised since the last look.
    bool signalled()
    {
        const int before = library->statusChecksQueued();
        library->periodicUpdate();
        library->drain();
        return library->statusChecksQueued() > before;
    }

    std::size_t pauseCount()
    {
        const std::lock_guard lock(pausesMutex);
        return pauses.size();
    }

    // Fails the test unless the store, the tree and the signal are as before.
    void expectNothingWritten(const StoreSnapshot& before, const LibraryEntry& treeBefore)
    {
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(tree(), treeBefore);
        EXPECT_FALSE(signalled());
    }

    std::shared_ptr<CountingLoader> loader = std::make_shared<CountingLoader>(contentLoader);
    EditNodes n{};
    BuiltLibrary built;
    std::mutex pausesMutex;
    std::vector<std::chrono::milliseconds> pauses;
};

//==============================================================================
// Another process on the rig's files: a worker run of this test program
// (storeTest::WorkerProcess) with its own library, bound to Ann under a
// replica id of its own, its tree loaded. It reads where the files are from
// the settings that editWorkerSettings gives.
inline std::vector<std::pair<std::string, std::string>> editWorkerSettings(EditRig& rig,
                                                                           const std::string& replica)
{
    return {{"GRAVELUME_EDIT_WORKER_FOLDER", rig.account.folder.path.string()},
            {"GRAVELUME_EDIT_WORKER_OWNER", rig.ann().toString()},
            {"GRAVELUME_EDIT_WORKER_OTHER", rig.bob().toString()},
            {"GRAVELUME_EDIT_WORKER_URL", rig.account.standin.baseUrl()},
            {"GRAVELUME_EDIT_WORKER_TOKEN", rig.account.ann.token},
            {"GRAVELUME_EDIT_WORKER_REPLICA", replica}};
}

struct EditWorker
{
    EditWorker()
    {
        const std::filesystem::path folder = storeTest::workerSetting("GRAVELUME_EDIT_WORKER_FOLDER");
        if (folder.empty())
            throw std::runtime_error("not started as an edit worker");
        owner = qdx::core::parseUUID(storeTest::workerSetting("GRAVELUME_EDIT_WORKER_OWNER"));
        other = qdx::core::parseUUID(storeTest::workerSetting("GRAVELUME_EDIT_WORKER_OTHER"));
        database = std::make_shared<LocalDatabase>((folder / "gravelume.db").string());
        api = std::make_shared<backendAPI::BackendAPI>(storeTest::workerSetting("GRAVELUME_EDIT_WORKER_URL"),
                                                       "GravelumeClient/v2.3.1");
        api->setAuthToken(storeTest::workerSetting("GRAVELUME_EDIT_WORKER_TOKEN"));
        blobs = std::make_shared<BlobStore>(database, api, (folder / "blobs").string());
        loader = std::make_shared<LocalContentLoader>(database, blobs);
        library = std::make_unique<TestLibrary>(database, api, loader, nullptr, blobs);
        const std::string replica =
            storeTest::workerSetting("GRAVELUME_EDIT_WORKER_REPLICA") + ":" + database->databaseId();
        library->enqueueOperation([this, replica] { library->bindForTests(owner, replica); }).wait();
        library->refresh().wait();
    }

    // What editLibrary built for the rig, with the same ids and paths.
    BuiltLibrary built(EditNodes& n) const { return editLibrary(owner, other, n).build(); }

    static void say(const std::string& line)
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    UUID owner, other;
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<BlobStore> blobs;
    std::shared_ptr<LocalContentLoader> loader;
    std::unique_ptr<TestLibrary> library;
};

} // namespace libraryEditTest

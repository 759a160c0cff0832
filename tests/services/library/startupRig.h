#pragma once

// For the tests of the start-up synchronisation, the factory library and the
// sync status: Ann's installation on the stand-in in strict mode, with a
// library whose reruns are counted instead of slept and whose status timer is
// the test's; the factory library (Bob's here) to seed on the stand-in; a
// library of Ann's
// own without the "presets" system folder; and the request log and the log
// lines the tests compare.

#include "libraryEditRig.h"
#include "syncRig.h"

#include "services/library/startupSync.h"
#include "support/factoryLibrary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace libraryTest
{

// Ann's own library without system folders: a folder with two presets and
// a loose preset.
struct OwnNodes
{
    std::size_t mine, a, b, loose;
};
inline testSupport::BuiltLibrary ownLibrary(const qdx::core::UUID& ann, OwnNodes& n, bool withPresets = false)
{
    using Type = LibraryItem::Type;
    testSupport::LibraryFixture tree(ann, 5);
    const auto root = tree.root();
    if (withPresets)
        tree.addFolder(root, "My presets", {.systemName = "presets", .isProtected = true});
    n.mine = tree.addFolder(root, "Mine");
    n.a = tree.addItem(n.mine, Type::Preset, "A");
    n.b = tree.addItem(n.mine, Type::Preset, "B");
    n.loose = tree.addItem(root, Type::Preset, "Loose");
    return tree.build();
}

// Ann's installation: nothing of her library stored yet, the library bound
// to her (its user check done, its tree empty).
struct StartupRig : TransferRig
{
    StartupRig()
    {
        library = makePacedLibrary();
        library->checkUser().wait();
    }

    std::unique_ptr<TestLibrary> makePacedLibrary()
    {
        return std::make_unique<TestLibrary>(
            account.database, account.api, contentLoader, users, blobStore, [this] { return nowNs.load(); },
            Library::WallClock{}, std::nullopt, pacing.pacing());
    }

    std::string site() { return library->bindingForTests().wait().replicaId.value(); }
    qdx::core::UUID bob() const { return qdx::core::parseUUID(account.bob.id); }

    // The factory library on the stand-in (Bob's records; nobody's root).
    testSupport::BuiltLibrary seedFactory()
    {
        auto built = testSupport::factoryLibrary(bob()).build();
        seedRemote(built);
        return built;
    }
    // Ann's own library stored here, with her root record at it.
    testSupport::BuiltLibrary storeOwn(bool withPresets = false)
    {
        auto built = ownLibrary(ann(), own, withPresets);
        testSupport::writeLibraryLocally(built, *account.database, *blobStore);
        return built;
    }

    template <typename F> auto run(F&& body)
    {
        return library->enqueueOperation(std::forward<F>(body)).wait();
    }
    template <typename T> static std::string failure(future::detail::Future<T> future)
    {
        try
        {
            future.wait();
            return "";
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    }

    std::optional<UserLibraryRoot> localRecord()
    {
        return account.database->getUserLibraryRoot(ann()).wait();
    }
    std::optional<qdx::core::UUID> localRoot()
    {
        const auto record = localRecord();
        return record ? record->rootItemRevision : std::nullopt;
    }
    std::optional<qdx::core::UUID> remoteRoot()
    {
        return library
            ->enqueueOperation([this] { return library->getRemoteUserRoot(ann()).rootItemRevision; })
            .wait();
    }

    // The stored folder at the path below the stored root.
    FolderData storedFolder(const LibraryPath& path = {})
    {
        return loadFolderData(contentLoader, storedRevisionBelow(localRoot().value(), path)).wait();
    }
    std::vector<qdx::core::UUID> revisionsOf(const FolderData& folder)
    {
        std::vector<qdx::core::UUID> ids;
        for (const auto& entry : folder.entries)
            ids.push_back(entry.revisionId);
        return ids;
    }
    // The names of the root's children in the library's tree, in order.
    std::vector<std::string> rootNames()
    {
        std::vector<std::string> names;
        const auto state = library->getState();
        if (state.root)
            for (const auto& child : state.root->children)
                names.push_back(child.name);
        return names;
    }
    std::optional<LibraryPath> systemPath(std::vector<std::string> names)
    {
        return library->resolveSystemPath(std::move(names)).wait();
    }

    // Every request to /api/v1 since the log was last cleared: "METHOD path".
    std::vector<std::string> requestLines()
    {
        std::vector<std::string> lines;
        const auto log = account.standin.control("GET", "requests");
        for (const auto& entry : log.at("requests"))
            lines.push_back(entry.at("method").get<std::string>() + " " +
                            entry.at("path").get<std::string>());
        return lines;
    }
    std::size_t countRequests(const std::string& line)
    {
        const auto lines = requestLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Whether the root-changed signal was raised since the last look: a tick
    // queues a status check only then (the interval is not over).
    bool signalled()
    {
        const int before = library->statusChecksQueued();
        library->periodicUpdate();
        library->drain();
        return library->statusChecksQueued() > before;
    }

    // The lines this file's code under test logged, without their source
    // position.
    static std::vector<std::string> linesOf(testSupport::LogLines& log, const std::string& file)
    {
        std::vector<std::string> lines;
        for (const auto& line : log.all())
            if (line.find("(" + file + ":") != std::string::npos)
                lines.push_back(line.substr(0, line.rfind(" (")));
        return lines;
    }

    RecordedPacing pacing;
    OwnNodes own{};
};

inline const std::string bulkFetchLine = "GET /api/v1/sync/bulk_fetch";
inline const std::string bulkUpdateLine = "POST /api/v1/sync/bulk_update";

} // namespace libraryTest

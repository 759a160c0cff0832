#pragma once

// The synchronisation tests' setting: the transfer rig's installation ("A":
// ann logged in, the stand-in in strict mode) with a library whose reruns
// after a conflict do not sleep but are counted, and as many further
// installations of ann's as a test wants, each with its own database, blob
// folder and installation identifier, all on the one stand-in.

#include "folderEdits.h"
#include "libraryRig.h"
#include "syncCheckers.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libraryTest
{

// The pacing of a library's reruns: no sleep, each pause recorded.
struct RecordedPacing
{
    RetryPacing pacing()
    {
        return {[] { return 0; },
                [this](std::chrono::milliseconds pause)
                {
                    const std::lock_guard lock(mutex);
                    pauses.push_back(pause);
                }};
    }
    std::size_t count()
    {
        const std::lock_guard lock(mutex);
        return pauses.size();
    }

    std::mutex mutex;
    std::vector<std::chrono::milliseconds> pauses;
};

// One more installation of ann's on the rig's stand-in.
struct Installation
{
    explicit Installation(const testSupport::BackendStandin& standin)
        : api(std::make_shared<backendAPI::BackendAPI>(standin.baseUrl(), "GravelumeClient/v2.3.1"))
    {
        users->refreshUserAuth().wait();
        if (!users->logIn("ann", "pw-ann", "").wait())
            throw std::runtime_error("installation: ann could not log in");
        library = std::make_unique<TestLibrary>(database, api, contentLoader, users, blobStore,
                                                qdx::core::IntervalTimer::Clock{}, Library::WallClock{},
                                                std::nullopt, pacing.pacing());
        library->checkUser().wait();
        binding = library->bindingForTests().wait();
    }

    qdx::core::UUID user() const { return binding.userId.value(); }
    std::string site() const { return binding.replicaId.value(); }

    FolderEditor editor() { return FolderEditor{database, contentLoader, user(), site()}; }

    template <typename F> auto run(F&& body) { return library->enqueueOperation(std::forward<F>(body)).wait(); }
    // As the user's request to synchronise: then the tree shows the new root.
    void sync()
    {
        run(
            [this]
            {
                library->syncRemote();
                library->reloadRoot();
            });
    }

    ClosureReport closure() { return localClosure(*database, *blobStore, user()); }
    std::optional<qdx::core::UUID> root() { return editor().root(); }

    testSupport::TempFolder folder;
    std::shared_ptr<LocalDatabase> database = accountTest::openMigrated(folder.file("gravelume.db"));
    std::shared_ptr<backendAPI::BackendAPI> api;
    std::shared_ptr<UserManager> users =
        std::make_shared<UserManager>(database, api, TokenProtection(folder.path / "keys"));
    std::shared_ptr<BlobStore> blobStore = std::make_shared<BlobStore>(database, api, folder.file("blobs"));
    std::shared_ptr<LocalContentLoader> contentLoader = std::make_shared<LocalContentLoader>(database, blobStore);
    RecordedPacing pacing;
    std::unique_ptr<TestLibrary> library;
    Library::Binding binding;
};

} // namespace libraryTest
